# -*- coding: utf-8 -*-
# Copyright: VELTRAX developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# veltrax.boards.script: its arguments, the result it makes of a run of
# veltrax, check mode's prediction, and the secrets it never returns.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os

import pytest

from ansible_collections.veltrax.boards.plugins.modules import script

# A secret of the tests: no result may hold it.
SECRET = 'unit-Secret-7f3Q'

LOGIN = '<LOGIN USER_LOGIN="${USER}" PASSWORD="${PW}"/>\n'
POWER_ON = LOGIN + '<SET_POWER STATE="on"/>\n<END_QUARN/>\n'
TERMINATOR_ONLY = '<!-- nothing but the end: <SET_POWER STATE="on"/> -->\n<END_QUARN/>\n'

BOARD = '10.0.0.5'


def ok_result(**fields):
    result = {'board': BOARD, 'status': 0, 'outcome': 'ok', 'error': None, 'where': None,
              'commands': 3, 'seconds': 0.04, 'tls': None, 'pin': None, 'trust': 'pin',
              'log': None}
    result.update(fields)
    return result


def args_of(fakes, **args):
    base = {'board': BOARD, 'content': POWER_ON, 'executable': fakes.path('veltrax'),
            'values': {'PW': SECRET}, 'plain_values': {'USER': 'a'}}
    base.update(args)
    return dict((k, v) for k, v in base.items() if v is not None)


def test_bad_arguments(fakes, run_module, tmp_path):
    """Each argument that cannot be played fails the task before veltrax runs,
    with a message that names the argument and never a value of values."""
    missing = str(tmp_path / 'missing.xml')
    cases = [
        ('a name in values and plain_values',
         dict(plain_values={'PW': 'x', 'USER': 'a'}),
         'values and plain_values both name PW: give each value in one of them'),
        ('a plain value name of another form', dict(plain_values={'USER-1': 'a'}),
         "plain_values: 'USER-1' is not a value name: letters, digits and _, not starting "
         "with a digit"),
        ('a plain value of two lines', dict(plain_values={'USER': 'a\nb'}),
         'plain_values: the value of USER holds a NUL, CR or LF, which no command can carry'),
        ('a script that is a directory', dict(content=None, script=str(tmp_path)),
         "cannot read the script '%s': Is a directory" % tmp_path),
        ('a script that is missing', dict(content=None, script=missing),
         "cannot read the script '%s': No such file or directory" % missing),
        ('a negative time-out', dict(reply_timeout=-1),
         'reply_timeout must be 0 or more seconds, not -1.0'),
        ('a board that cannot name its log', dict(board='a/b'),
         "board 'a/b' cannot name a log file: it is empty, '.' or '..', or holds a '/'"),
    ]
    for name, args, msg in cases:
        result, printed = run_module(script, args_of(fakes, **args))
        assert (name, result.get('failed'), result.get('msg')) == (name, True, msg)
        assert SECRET not in printed, name
        assert fakes.call('veltrax') is None, name


def test_run_results(fakes, run_module, tmp_path):
    """The task's result of a run: changed, msg and the console as the run
    leaves them, for each way a run ends."""
    refusing = dict(
        status=3, outcome='board error', commands=1,
        error={'code': 12, 'message': 'The ORVID board has returned an error'},
        where={'line': 2, 'command': 'SET_POWER'},
        reply={'status': '0x0023', 'message': 'Power control is locked'}, sent=2)
    no_message = ok_result(**refusing)
    no_message['reply'] = {'status': '0x0023', 'message': None}
    at_login = ok_result(**refusing)
    at_login.update(commands=0, where={'line': 1, 'command': 'LOGIN'})
    cases = [
        # name, task arguments, the run's result, its status, its console,
        # then changed, failed, msg and the task's stdout.
        ('ok', {}, ok_result(), 0, '', True, False, None, ''),
        ('ok, read only', dict(read_only=True), ok_result(), 0, '', False, False, None, ''),
        ('ok, the terminator alone', dict(content=TERMINATOR_ONLY), ok_result(commands=1), 0,
         '', False, False, None, ''),
        ('refused, the board\'s words', {}, ok_result(**refusing), 3, '', True, True,
         '0x0023 Power control is locked (line 2, command SET_POWER)', ''),
        ('refused without a message', {}, no_message, 3, '',
         True, True, '0x0023 (line 2, command SET_POWER)', ''),
        ('refused at the first command', {}, at_login, 3, '',
         False, True, '0x0023 Power control is locked (line 1, command LOGIN)', ''),
        ('no connection, no log kept', {},
         ok_result(status=255, outcome='connection failed', commands=0, sent=0,
                   error={'code': None, 'message': 'Connection refused'}), 255,
         'SIO_connect failure!!!\nPlease check log file for more information.\n',
         False, True, '10.0.0.5: connection failed: Connection refused',
         'SIO_connect failure!!!\n'),
        ('no connection, a log kept', dict(log_dir=str(tmp_path / 'logs')),
         ok_result(status=255, outcome='connection failed', commands=0,
                   error={'code': None, 'message': 'Connection refused'}), 255,
         'SIO_connect failure!!!\nPlease check log file for more information.\n',
         False, True, '10.0.0.5: connection failed: Connection refused',
         'SIO_connect failure!!!\nPlease check log file for more information.\n'),
    ]
    for name, args, run, status, console, changed, failed, msg, stdout in cases:
        fakes.result(run, status, console)
        result, printed = run_module(script, args_of(fakes, **args))
        assert (name, result.get('changed'), result.get('failed', False), result.get('msg'),
                result.get('stdout'), result.get('status')) == \
            (name, changed, failed, msg, stdout, status)
        for field in ('reply', 'sent'):
            assert result.get(field) == run.get(field), name
        assert SECRET not in printed, name


def test_values_reach_veltrax_only(fakes, run_module):
    """Both kinds of values reach veltrax in its environment, and no other
    value variable does; the secret is in no argument and no output, and
    content is hidden as the secret is."""
    fakes.result(ok_result())
    os.environ['VELTRAX_VALUE_STRAY'] = 'stray'
    try:
        result, printed = run_module(script, args_of(fakes))
    finally:
        del os.environ['VELTRAX_VALUE_STRAY']
    call = fakes.call('veltrax')
    values = dict((k, v) for k, v in call['env'].items() if k.startswith('VELTRAX_VALUE'))
    assert values == {'VELTRAX_VALUES': 'env', 'VELTRAX_VALUE_PW': SECRET,
                      'VELTRAX_VALUE_USER': 'a'}
    assert SECRET not in json.dumps(call['argv'])
    assert SECRET not in printed
    shown = result['invocation']['module_args']
    assert (shown['values'], shown['plain_values'], shown['content']) == \
        ({'PW': 'VALUE_SPECIFIED_IN_NO_LOG_PARAMETER'}, {'USER': 'a'},
         'VALUE_SPECIFIED_IN_NO_LOG_PARAMETER')


@pytest.mark.parametrize('name, args, changed', [
    ('a script that changes', {}, True),
    ('the terminator alone, commands in a comment', dict(content=TERMINATOR_ONLY), False),
    ('read only', dict(read_only=True), False),
])
def test_check_mode_predicts_changed(fakes, run_module, name, args, changed):
    """Check mode runs the check alone, never veltrax, and says changed as a
    run that succeeds would."""
    fakes.write('stdout', '')
    result, printed = run_module(script, args_of(fakes, **args), check_mode=True)
    assert (result.get('changed'), result.get('failed', False)) == (changed, False)
    assert fakes.call('veltrax') is None
    assert '--check' in fakes.call('veltrax-fleet')['argv']
    assert SECRET not in printed


def test_check_mode_problem(fakes, run_module):
    """A problem the check finds fails the task, changes nothing, and is its msg."""
    problem = "script.xml:1:39: the value PW is not defined for board 10.0.0.5"
    fakes.write('stdout', problem + '\n')
    fakes.write('status', '3')
    result, printed = run_module(script, args_of(fakes, values=None), check_mode=True)
    assert (result.get('changed'), result.get('failed'), result.get('msg'),
            result.get('problems')) == (False, True, problem, [problem])

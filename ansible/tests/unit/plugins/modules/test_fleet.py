# -*- coding: utf-8 -*-
# Copyright: VELTRAX developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# veltrax.boards.fleet: its arguments, what it hands veltrax-fleet, the
# compact result it makes of the JSON lines, the failure limit, and the
# secrets it never returns.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

import pytest

from ansible_collections.veltrax.boards.plugins.modules import fleet

SECRET = 'unit-Secret-9kLw'
SCRIPT = '<LOGIN USER_LOGIN="${USER}" PASSWORD="${PW}"/>\n<SET_POWER STATE="on"/>\n<END_QUARN/>\n'
WORDS = {'status': '0x0023', 'message': 'Power control is locked'}


def board(n):
    return '10.0.%d.%d' % (n // 250, n % 250 + 1)


def line(n, outcome='ok', **fields):
    """Board n's JSON line as veltrax-fleet writes it."""
    result = {'board': board(n), 'status': 0, 'outcome': outcome, 'error': None,
              'where': None, 'commands': 3, 'sent': 3, 'seconds': 0.01, 'tls': None,
              'pin': None, 'trust': 'pin', 'log': '/logs/' + board(n)}
    if outcome == 'board error':
        result.update(status=3, commands=1, sent=2, reply=WORDS,
                      error={'code': 12, 'message': 'The ORVID board has returned an error'},
                      where={'line': 2, 'command': 'SET_POWER'})
    elif outcome == 'connection failed':
        result.update(status=255, commands=0, sent=0,
                      error={'code': None, 'message': 'Connection refused'})
    elif outcome == 'not run':
        result.update(status=None, commands=0, sent=0, seconds=None,
                      error={'code': None, 'message': 'stopped after 2 failures'})
    result.update(fields)
    return result


def args_of(fakes, count, **args):
    base = {'boards': [board(n) for n in range(count)], 'content': SCRIPT,
            'executable': fakes.path('veltrax-fleet'), 'values': {'PW': SECRET},
            'plain_values': {'USER': 'admin'}}
    base.update(args)
    return dict((k, v) for k, v in base.items() if v is not None)


def test_bad_arguments(fakes, run_module):
    """Each argument that cannot be played fails the task before
    veltrax-fleet runs, with a message that names it."""
    limit_msg = ("max_failures must be a count of 1 or more (5) or a per cent from 1 to 100 "
                 "(10%%), not %s")
    cases = [
        ('max_failures 0', dict(max_failures=0), limit_msg % '0'),
        ('max_failures 101%', dict(max_failures='101%'), limit_msg % '101%'),
        ('max_failures 0%', dict(max_failures='0%'), limit_msg % '0%'),
        ('max_failures a decimal', dict(max_failures='2.5'), limit_msg % '2.5'),
        ('max_failures a word', dict(max_failures='some'), limit_msg % 'some'),
        ('max_failures a boolean', dict(max_failures=True), limit_msg % 'True'),
        ('a negative canary', dict(canary=-1), 'canary must be 0 or more boards, not -1'),
        ('a rate of 0', dict(rate=0), 'rate must be above 0 boards a second, not 0.0'),
        ('limits over two sets of values',
         dict(canary=1, board_values={board(1): {'PW': 'other'}}),
         'canary count the boards of one run, so every board must share its values: '
         'board_values gives 2 different sets'),
        ('a name in values and plain_values', dict(plain_values={'PW': 'x'}),
         'values and plain_values both name PW: give each value in one of them'),
        ('a board that is no text', dict(boards=['10.0.0.1', 7]), 'boards: 7 is not a board name'),
        ('boards neither list nor path', dict(boards={'a': 1}),
         'boards must be a list of boards or the path of a boards file'),
    ]
    for name, args, msg in cases:
        result, printed = run_module(fleet, args_of(fakes, 4, **args))
        assert (name, result.get('failed'), result.get('msg')) == (name, True, msg)
        assert SECRET not in printed, name
        assert fakes.call('veltrax-fleet') is None, name


@pytest.mark.parametrize('boards', [[], ['# a comment', '  ']])
def test_no_boards(fakes, run_module, boards):
    """A list without a board plays nothing and is ok, unchanged, of 0 boards."""
    result, printed = run_module(fleet, args_of(fakes, 0, boards=boards))
    assert (result.get('failed', False), result['changed'], result['summary'],
            result['failed_boards'], result['status']) == (False, False, {'total': 0}, [], 0)
    assert fakes.call('veltrax-fleet') is None
    assert ('msg' in result, result['stdout']) == (False, '')


def test_options_reach_veltrax_fleet(fakes, run_module):
    """The roll-out options as veltrax-fleet takes them; the values in its
    environment only."""
    fakes.lines([line(n) for n in range(4)])
    run_module(fleet, args_of(fakes, 4, canary=2, max_failures='25%', rate=0.5, jobs=3))
    call = fakes.call('veltrax-fleet')
    argv = call['argv']
    assert argv[:4] == ['--progress=never', '--jobs', '3', '--connect-timeout']
    assert [a for a in argv if a.startswith(('--canary', '--max-failures', '--rate'))] == \
        ['--canary=2', '--max-failures=25%', '--rate=0.5']
    assert argv[-1] == 'script.xml'
    assert (call['env']['VELTRAX_VALUE_PW'], call['env']['VELTRAX_VALUE_USER']) == \
        (SECRET, 'admin')
    assert SECRET not in json.dumps(argv)


def test_failed_run_is_compact(fakes, run_module):
    """A run of 1,000 boards of which 12 failed returns the counts, the failed
    boards in list order with their reasons, and a msg that names ten of them;
    not every board's line."""
    refusing = set(range(100, 1000, 100)) | {5, 7, 999}
    lines = [line(n, 'board error' if n in refusing else 'ok') for n in range(1000)]
    lines.reverse()
    fakes.lines(lines, status=3)
    result, printed = run_module(fleet, args_of(fakes, 1000))
    failed = sorted(refusing)
    assert result['summary'] == {'ok': 988, 'board_error': 12, 'total': 1000}
    assert result['failed_boards'] == [board(n) for n in failed]
    assert [(r['board'], r['reason'], r['reply'], r['log']) for r in result['failed_results']] \
        == [(board(n), '0x0023 Power control is locked (line 2, command SET_POWER)', WORDS, None)
            for n in failed]
    reason = 'board error: 0x0023 Power control is locked (line 2, command SET_POWER)'
    assert result['msg'] == (
        '12 of 1000 boards did not succeed: 12 board error; ' +
        ', '.join('%s (%s)' % (board(n), reason) for n in failed[:10]) +
        ', ... and 2 more in failed_boards')
    assert (result['failed'], result['changed'], result['unreached_boards']) == (True, True, [])
    assert 'json_lines' not in result
    # Ansible shows the task's arguments (the 1,000 boards) only from -vvv on.
    del result['invocation']
    assert len(json.dumps(result)) < 20000
    assert SECRET not in printed


def test_every_line_when_asked(fakes, run_module, tmp_path):
    """results: all returns every board's line, in list order, as written
    when the logs are kept."""
    lines = [line(n, 'connection failed' if n == 1 else 'ok') for n in (2, 0, 1)]
    fakes.lines(lines, status=3)
    result, printed = run_module(fleet, args_of(fakes, 3, results='all',
                                                log_dir=str(tmp_path / 'logs')))
    assert [json.loads(text)['board'] for text in result['json_lines']] == \
        [board(0), board(1), board(2)]
    assert json.loads(result['json_lines'][1]) == lines[2]
    assert (result['unreached_boards'], result['run_dir'], result['results_file']) == \
        ([board(1)], str(tmp_path / 'logs'), str(tmp_path / 'logs' / 'results.jsonl'))


def test_failure_limit(fakes, run_module):
    """With max_failures, the task fails only at the limit or when boards were
    not run; below it, it succeeds and still lists the failed boards."""
    cases = [
        # name, outcomes of boards 0-9 by board, max_failures, failed
        ('no limit, one failed', {3: 'board error'}, None, True),
        ('below a count', {3: 'board error', 4: 'connection failed'}, 3, False),
        ('at a count', {3: 'board error', 4: 'connection failed'}, '2', True),
        ('below a per cent', {3: 'board error'}, '11%', False),
        ('at a per cent, rounded up', {3: 'board error', 4: 'board error'}, '11%', True),
        ('boards not run', {3: 'board error', 8: 'not run', 9: 'not run'}, 5, True),
        ('every board ok', {}, 1, False),
    ]
    for name, outcomes, limit, failed in cases:
        fakes.lines([line(n, outcomes.get(n, 'ok')) for n in range(10)],
                    status=3 if outcomes else 0)
        result, printed = run_module(fleet, args_of(fakes, 10, max_failures=limit))
        assert (name, result.get('failed', False)) == (name, failed)
        assert (name, result['failed_boards']) == \
            (name, [board(n) for n in sorted(outcomes)])


@pytest.mark.parametrize('name, args, lines, changed', [
    ('ok boards of a script that changes', {}, [line(0)], True),
    ('read only', dict(read_only=True), [line(0)], False),
    ('the terminator alone', dict(content='<END_QUARN/>\n'), [line(0, commands=1)], False),
    ('failed before any command', {}, [line(0, 'connection failed')], False),
    ('failed after the login', {}, [line(0, 'board error')], True),
])
def test_changed(fakes, run_module, name, args, lines, changed):
    fakes.lines(lines)
    result, printed = run_module(fleet, args_of(fakes, 1, **args))
    assert result['changed'] == changed


@pytest.mark.parametrize('name, args, changed', [
    ('a script that changes', {}, True),
    ('read only', dict(read_only=True), False),
    ('the terminator alone', dict(content='<!-- <SET_POWER/> -->\n<END_QUARN/>\n'), False),
])
def test_check_mode_predicts_changed(fakes, run_module, name, args, changed):
    fakes.write('stdout', '')
    result, printed = run_module(fleet, args_of(fakes, 3, **args), check_mode=True)
    assert (result['changed'], result.get('failed', False)) == (changed, False)
    assert '--check' in fakes.call('veltrax-fleet')['argv']


def test_check_before_play_stops_the_run(fakes, run_module):
    """A run that the check before the play stopped (status 3, no JSON line)
    fails the task with its problems; each of its boards is not run, with its
    own problem or the one of every board as its reason, and is unreached."""
    missing = 'script.xml:1:37: A value named in the script is not defined: ${PW}'
    syntax = 'script.xml:3:1: Unknown symbol or invalid character groupings in input'
    cases = [
        ('a value missing on one board', ["board '%s': %s" % (board(0), missing)],
         ['not played: ' + missing, 'not played: the check before the play found a problem']),
        ('a syntax error', ['every board: ' + syntax], ['not played: ' + syntax] * 2),
    ]
    for name, problems, reasons in cases:
        fakes.write('stdout', ''.join(problem + '\n' for problem in problems))
        fakes.write('status', '3')
        result, printed = run_module(fleet, args_of(fakes, 2))
        assert (name, result.get('failed'), result['summary'], result['problems'],
                [r['reason'] for r in result['failed_results']], result['unreached_boards']) \
            == (name, True, {'not_run': 2, 'total': 2}, problems, reasons, [board(0), board(1)])
        assert result['msg'].startswith('2 of 2 boards did not succeed: 2 not run; %s (not run: %s)'
                                        % (board(0), reasons[0])), name

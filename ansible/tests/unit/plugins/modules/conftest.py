# -*- coding: utf-8 -*-
# Copyright: VELTRAX developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# What the modules' unit tests share: a module run in the test's process as
# Ansible runs it (its arguments in, its one JSON result out), and stand-ins
# for veltrax and veltrax-fleet that play a run from files the test writes.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import stat
import sys

import pytest

from ansible.module_utils import basic
from ansible.module_utils.common.text.converters import to_bytes

# A stand-in for veltrax or veltrax-fleet. It records its command line and the
# VELTRAX_ variables of its environment in FAKE_DIR/NAME.call, copies
# FAKE_DIR/result.json to VELTRAX_RESULT and FAKE_DIR/lines.jsonl to the file
# after --json, prints FAKE_DIR/stdout, and ends with the status in
# FAKE_DIR/status (default 0).
FAKE_PROGRAM = r'''#!%s
import json, os, shutil, sys
here = os.environ['FAKE_DIR']
name = os.path.basename(sys.argv[0])
with open(os.path.join(here, name + '.call'), 'w') as f:
    json.dump({'argv': sys.argv[1:], 'cwd': os.getcwd(),
               'env': dict((k, v) for k, v in os.environ.items() if k.startswith('VELTRAX_'))}, f)
def given(path):
    return os.path.exists(os.path.join(here, path))
if os.environ.get('VELTRAX_RESULT') and given('result.json'):
    shutil.copy(os.path.join(here, 'result.json'), os.environ['VELTRAX_RESULT'])
if '--json' in sys.argv and given('lines.jsonl'):
    shutil.copy(os.path.join(here, 'lines.jsonl'), sys.argv[sys.argv.index('--json') + 1])
if given('stdout'):
    with open(os.path.join(here, 'stdout')) as f:
        sys.stdout.write(f.read())
status = 0
if given('status'):
    with open(os.path.join(here, 'status')) as f:
        status = int(f.read())
sys.exit(status)
'''


class Fakes(object):
    """The stand-ins of one test, in a directory of its own."""

    def __init__(self, directory):
        self.directory = str(directory)
        for name in ('veltrax', 'veltrax-fleet'):
            path = self.path(name)
            with open(path, 'w') as f:
                f.write(FAKE_PROGRAM % sys.executable)
            os.chmod(path, stat.S_IRWXU)

    def path(self, name):
        return os.path.join(self.directory, name)

    def write(self, name, text):
        with open(self.path(name), 'w') as f:
            f.write(text)

    def result(self, result, status=0, stdout=''):
        """The run veltrax plays: its result, status and console."""
        self.write('result.json', json.dumps(result))
        self.write('status', str(status))
        self.write('stdout', stdout)

    def lines(self, results, status=0, stdout=''):
        """The run veltrax-fleet plays: its JSON lines, status and summary."""
        self.write('lines.jsonl', ''.join(json.dumps(r, separators=(',', ':')) + '\n'
                                          for r in results))
        self.write('status', str(status))
        self.write('stdout', stdout)

    def call(self, name):
        """How the stand-in was run, or None when it was not."""
        if not os.path.exists(self.path(name + '.call')):
            return None
        with open(self.path(name + '.call')) as f:
            return json.load(f)


@pytest.fixture
def fakes(tmp_path, monkeypatch):
    directory = tmp_path / 'bin'
    directory.mkdir()
    monkeypatch.setenv('FAKE_DIR', str(directory))
    for key in list(os.environ):
        if key.startswith('VELTRAX_'):
            monkeypatch.delenv(key)
    return Fakes(directory)


@pytest.fixture
def run_module(tmp_path, capsys):
    """Runs a module's main() with the given arguments; returns its result as
    Ansible reads it, and the whole text it printed."""
    remote_tmp = tmp_path / 'remote-tmp'
    remote_tmp.mkdir()

    def run(module, args, check_mode=False):
        args = dict(args, _ansible_remote_tmp=str(remote_tmp), _ansible_keep_remote_files=False,
                    _ansible_check_mode=check_mode)
        basic._ANSIBLE_ARGS = to_bytes(json.dumps({'ANSIBLE_MODULE_ARGS': args}))
        try:
            with pytest.raises(SystemExit):
                module.main()
        finally:
            basic._ANSIBLE_ARGS = None
        printed = capsys.readouterr().out
        return json.loads(printed), printed

    return run

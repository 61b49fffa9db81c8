#!/usr/bin/python
# -*- coding: utf-8 -*-
# Plays one QUARN script on many ORVID boards with veltrax-fleet, from the
# host the task runs on: one task for a site's boards instead of one a board.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: fleet
short_description: Play a QUARN script on many ORVID boards from one host
version_added: 1.0.0
description:
  - Runs C(veltrax-fleet) on the host the task runs on, usually a site's management host,
    to play one script on every board of a list, up to I(jobs) boards at once.
  - One task plays the whole list, so a site of thousands of boards is played at
    C(veltrax-fleet)'s own pace rather than at the pace of one Ansible task a board.
  - Values for the script's C(${NAME}) placeholders are handed to C(veltrax-fleet) in its
    environment only, never on a command line or in a file, and never appear in the task's
    output. Boards whose values differ are played by one C(veltrax-fleet) each set of values,
    all of them together never more than I(jobs) boards at once.
  - The task fails when any board did not succeed; I(failed_boards) lists them,
    I(failed_results) holds their results, and I(json_lines) every board's.
requirements:
  - C(veltrax-fleet) and C(veltrax) on the host the task runs on.
  - Python 3.6 or later on that host.
author:
  - VELTRAX developers
extends_documentation_fragment:
  - action_common_attributes
attributes:
  check_mode:
    support: full
    details: Runs C(veltrax-fleet --check), which checks the script and the values of every
      board and connects nowhere.
  diff_mode:
    support: none
  platform:
    support: full
    platforms: posix
options:
  boards:
    description:
      - The boards, each as C(veltrax -s) takes it.
      - A list of boards, or the path of a file on the host the task runs on that lists one
        board a line (blank lines and lines starting with C(#) are ignored).
      - A line may hold ranges as veltrax-fleet reads them (C(bmc[001-500].dc1)).
      - A board listed again (the same board for the pin file) is played once, for its first
        line, and has one result; a board whose name cannot name its log file is refused and
        counted as a failed board.
    type: raw
    required: true
  script:
    description:
      - The path of the script on the host the task runs on.
      - Exactly one of I(script) and I(content) is given.
    type: path
  content:
    description:
      - The script's text. It is written to a file of the task's own, readable by its owner
        only, and removed when the task ends.
      - Keep passwords out of it; use I(values) and I(board_values).
    type: str
  values:
    description:
      - Values for the script's C(${NAME}) placeholders, by name, for every board.
      - A name is letters, digits and C(_), not starting with a digit; a value is a text
        without NUL, CR or LF.
      - Without I(values) and I(board_values), placeholders are replaced only when the task's
        environment sets C(VELTRAX_VALUES); otherwise the script is sent as written.
    type: dict
  board_values:
    description:
      - Values of single boards, a dict of values by board; a board's own values win over
        I(values) name by name.
    type: dict
  jobs:
    description:
      - How many boards are played at once, at most.
    type: int
    default: 64
  trust:
    description:
      - How the boards' certificates are trusted (C(VELTRAX_TRUST)). Without it,
        C(veltrax)'s default, C(tofu).
    type: str
    choices: [tofu, strict, none]
  ca_file:
    description:
      - A PEM file of trusted certification authorities (C(VELTRAX_CA_FILE)).
    type: path
  known_boards:
    description:
      - The file of recorded board keys (C(VELTRAX_KNOWN_BOARDS)).
    type: path
  connect_timeout:
    description:
      - Seconds to wait for each connection to a board; C(0) waits for ever.
    type: float
    default: 10
  reply_timeout:
    description:
      - Seconds to wait for each handshake, write and reply; C(0) waits for ever.
    type: float
    default: 120
  retries:
    description:
      - How many times a board whose connection could not be made is tried again. A board
        that was connected to is never played twice.
    type: int
    default: 0
  retry_delay:
    description:
      - Seconds between the tries of I(retries). Without it, C(veltrax-fleet)'s default.
    type: float
  log_dir:
    description:
      - The directory of the boards' logs, one named after each board. Made, with mode 0700,
        when absent.
      - Without it, no log is kept.
    type: path
  executable:
    description:
      - The C(veltrax-fleet) program, a path or a name looked up on PATH. It runs the
        C(veltrax) beside it, or else the one on PATH.
    type: path
    default: veltrax-fleet
notes:
  - With a password among the values, run Ansible with pipelining on, or at least never with
    C(ANSIBLE_KEEP_REMOTE_FILES), so that the module's arguments never stay in a file of the
    managed host.
seealso:
  - module: veltrax.boards.script
'''

EXAMPLES = r'''
- name: Power on every board of the site, from the site's management host
  veltrax.boards.fleet:
    boards: "{{ groups[site] | map('extract', hostvars, 'board_address') | list }}"
    script: /srv/quarn/power-on.xml
    values:
      USER: admin
      PW: "{{ vault_board_password }}"
    jobs: 128
    known_boards: /etc/veltrax/known_boards
    trust: strict
    log_dir: /var/log/veltrax/power-on
  register: power_on

- name: Boards with passwords of their own, read from a list on the host
  veltrax.boards.fleet:
    boards: /srv/quarn/row-12.boards
    script: /srv/quarn/read-health.xml
    values:
      USER: admin
      PW: "{{ vault_board_password }}"
    board_values:
      10.2.12.7:
        PW: "{{ vault_legacy_password }}"
    reply_timeout: 30
  register: health

- name: Show why each board failed
  ansible.builtin.debug:
    msg: "{{ item.board }}: {{ item.outcome }}: {{ item.error.message }}"
  loop: "{{ health.failed_results }}"

- name: The boards that took longer than 10 seconds
  ansible.builtin.debug:
    msg: "{{ health.json_lines | map('from_json') | rejectattr('seconds', 'none')
             | selectattr('seconds', 'gt', 10) | map(attribute='board') | list }}"
'''

RETURN = r'''
summary:
  description:
    - The boards counted by outcome, in the words of C(veltrax-fleet)'s summary with blanks
      as C(_) (C(ok), C(board_error), C(script_error), C(value_missing),
      C(connection_failed), C(handshake_failed), C(untrusted), C(timed_out),
      C(interrupted), C(crashed), C(refused), C(not_run)), outcomes of no board left out,
      and C(total).
  returned: unless in check mode
  type: dict
  sample: {"ok": 197, "board_error": 2, "timed_out": 1, "total": 200}
failed_boards:
  description: The boards that did not succeed, in the order of I(boards).
  returned: unless in check mode
  type: list
  elements: str
  sample: ["10.2.12.7", "10.2.12.31"]
json_lines:
  description:
    - One result a board, in the order of I(boards), refused boards and boards not run
      included; each is the board's JSON line as C(veltrax-fleet --json) writes it, a text, so
      that thousands of them cost the task little. Read them with C(from_json), as in
      C(json_lines | map('from_json') | selectattr('outcome', 'eq', 'timed out')).
    - The fields of a line are those of I(failed_results).
    - Not named C(results), which Ansible takes for the results of a loop and walks at a cost
      of its own for every board.
  returned: unless in check mode
  type: list
  elements: str
  sample: ['{"board":"10.2.12.5","status":0,"outcome":"ok","error":null,"where":null,...}']
failed_results:
  description:
    - The result of each board that did not succeed, in the order of I(boards).
  returned: unless in check mode
  type: list
  elements: dict
  contains:
    board:
      description: The board.
      type: str
    status:
      description: The exit status of the board's run; null when no run was started.
      type: int
    outcome:
      description: What became of the board's run.
      type: str
    error:
      description: The first error the run reported (C(code), C(message)), or null.
      type: dict
    where:
      description: Where the error was found, or null.
      type: dict
    commands:
      description: The commands completed, the terminator command included.
      type: int
    seconds:
      description: How long the board's run took.
      type: float
    tls:
      description: The protocol version and cipher of a completed handshake, or null.
      type: dict
    pin:
      description: The board key's pin, or null.
      type: str
    trust:
      description: How the board was trusted, or null.
      type: str
    log:
      description: The board's log; null when I(log_dir) is not given.
      type: str
status:
  description:
    - The exit status of C(veltrax-fleet); with boards of different values, the highest of its
      runs. C(0) when every board succeeded, C(3) when any did not.
  returned: always
  type: int
  sample: 3
problems:
  description: In check mode, each problem the check found, with its board and position.
  returned: in check mode
  type: list
  elements: str
stdout:
  description: The summary of C(veltrax-fleet), one a run of it.
  returned: always
  type: str
msg:
  description: Why the task failed.
  returned: when failed
  type: str
  sample: "3 of 200 boards did not succeed: 2 board error, 1 timed out"
'''

import json
import os
import time

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.common.text.converters import to_text
from ansible_collections.veltrax.boards.plugins.module_utils.veltrax import (
    absolute_paths, checked_values, decimal, exit_status, failure_text, find_program,
    log_directory, private_directory, program_output, read_json_lines, remove_directory,
    script_path, start_program, tool_environment)


# The module's options; their documentation above says the same.
ARGUMENT_SPEC = dict(
    boards=dict(type='raw', required=True),
    script=dict(type='path'),
    content=dict(type='str'),
    values=dict(type='dict', no_log=True),
    board_values=dict(type='dict', no_log=True),
    jobs=dict(type='int', default=64),
    trust=dict(type='str', choices=['tofu', 'strict', 'none']),
    ca_file=dict(type='path'),
    known_boards=dict(type='path'),
    connect_timeout=dict(type='float', default=10),
    reply_timeout=dict(type='float', default=120),
    retries=dict(type='int', default=0),
    retry_delay=dict(type='float'),
    log_dir=dict(type='path'),
    executable=dict(type='path', default='veltrax-fleet'),
)


# The outcomes of a board's run, in the order of veltrax-fleet's summary.
OUTCOMES = ('ok', 'board_error', 'script_error', 'value_missing', 'connection_failed',
            'handshake_failed', 'untrusted', 'timed_out', 'interrupted', 'crashed', 'refused',
            'not_run')


class Group(object):
    """Boards that share one set of values, played by one veltrax-fleet."""

    def __init__(self, values):
        self.values = values
        self.lines = []


def board_name(line):
    """The board a line of a boards list names, or None for a blank line or a comment."""
    name = line.strip()
    if not name or name.startswith('#'):
        return None
    return name


def board_lines(module):
    """The lines of the boards list: the list given, or the file's lines."""
    boards = module.params['boards']
    if isinstance(boards, list):
        lines = []
        for board in boards:
            if not isinstance(board, str):
                module.fail_json(msg="boards: %s is not a board name" % to_text(board))
            if '\n' in board or '\r' in board:
                module.fail_json(msg="boards: '%s' holds a line end" % board.strip())
            lines.append(board)
        return lines
    if not isinstance(boards, str):
        module.fail_json(msg="boards must be a list of boards or the path of a boards file")
    try:
        with open(boards, 'rb') as f:
            return to_text(f.read(), errors='surrogate_or_replace').splitlines()
    except OSError as e:
        module.fail_json(msg="boards file %s cannot be read: %s" % (boards, e.strerror))


def board_groups(module, lines):
    """The boards split by their values: one group when every board has the
    same ones (or none are given), else one for each set of values."""
    params = module.params
    common = None
    if params['values'] is not None:
        common = checked_values(module, params['values'], 'values')
    own = params['board_values'] or {}
    if not own:
        group = Group(common)
        group.lines = lines
        return [group]
    groups = {}
    listed = set()
    for line in lines:
        name = board_name(line)
        if name is None:
            continue
        listed.add(name)
        values = dict(common or {})
        if name in own:
            if not isinstance(own[name], dict):
                module.fail_json(msg="board_values: the values of %s must be a dict" % name)
            values.update(checked_values(module, own[name], 'board_values of %s' % name))
        key = tuple(sorted(values.items()))
        if key not in groups:
            groups[key] = Group(values)
        groups[key].lines.append(line)
    strays = sorted(set(own) - listed)
    if strays:
        module.warn("board_values names boards that boards does not list: %s"
                    % ', '.join(strays))
    return list(groups.values())


def fleet_argv(module, program, boards, script, jobs, logs, json_path):
    params = module.params
    argv = [program, '--progress=never', '--jobs', str(jobs),
            '--connect-timeout', decimal(params['connect_timeout']),
            '--reply-timeout', decimal(params['reply_timeout']), '--logs', logs]
    if module.check_mode:
        argv.append('--check')
    else:
        argv += ['--json', json_path]
    if params['retries']:
        argv += ['--retries', str(params['retries'])]
        if params['retry_delay'] is not None:
            argv += ['--retry-delay', decimal(params['retry_delay'])]
    return argv + [boards, script]


def play_groups(module, program, groups, script, workdir, logs):
    """Runs one veltrax-fleet a group, never more than `jobs` boards at once in
    all; returns each run's status, JSON lines file and tag."""
    jobs = module.params['jobs']
    given_file = not isinstance(module.params['boards'], list) and len(groups) == 1
    waiting = list(enumerate(groups))
    running = {}
    runs = [None] * len(groups)
    free = jobs
    while waiting or running:
        while waiting and free > 0:
            index, group = waiting.pop(0)
            tag = 'fleet-%d' % index
            if given_file:
                boards = module.params['boards']
            else:
                boards = os.path.join(workdir, tag + '.boards')
                with open(boards, 'w') as f:
                    f.write(''.join(line + '\n' for line in group.lines))
            share = max(1, min(free, sum(1 for line in group.lines if board_name(line))))
            json_path = os.path.join(workdir, tag + '.json')
            env = tool_environment(module.params, group.values)
            argv = fleet_argv(module, program, boards, script, share, logs, json_path)
            running[index] = (start_program(argv, env, workdir, tag), share)
            runs[index] = (None, json_path, tag)
            free -= share
        if len(running) == 1 and not waiting:
            next(iter(running.values()))[0].wait()
        else:
            time.sleep(0.01)
        for index, (proc, share) in list(running.items()):
            if proc.poll() is not None:
                free += share
                del running[index]
                runs[index] = (exit_status(proc.returncode),) + runs[index][1:]
    return runs


def board_order(results, lines):
    """The order of the results in that of the boards list, as indexes. A board
    listed again has one result, for its first line; a name refused on several
    lines has a result for each."""
    positions = {}
    for index, line in enumerate(lines):
        name = board_name(line)
        if name is not None:
            positions.setdefault(name, []).append(index)
    by_board = {}
    for index, result in enumerate(results):
        by_board.setdefault(result.get('board'), []).append(index)
    placed = []
    for board, own in by_board.items():
        own.sort(key=lambda i: results[i].get('outcome') == 'refused')
        indexes = positions.get(board, [])
        for k, index in enumerate(own):
            placed.append((indexes[k] if k < len(indexes) else len(lines), index))
    placed.sort()
    return [index for _, index in placed]


def summary_of(results):
    """The boards counted by outcome, in the order of veltrax-fleet's summary,
    outcomes of no board left out, and the total."""
    counts = {}
    for result in results:
        key = (result.get('outcome') or 'unknown').replace(' ', '_')
        counts[key] = counts.get(key, 0) + 1
    rank = dict((outcome, index) for index, outcome in enumerate(OUTCOMES))
    summary = dict((key, counts[key]) for key in sorted(counts, key=lambda k: (
        rank.get(k, len(OUTCOMES)), k)))
    summary['total'] = len(results)
    return summary


def failure_message(summary, failed):
    counts = ', '.join('%d %s' % (n, key.replace('_', ' ')) for key, n in summary.items()
                       if key not in ('ok', 'total'))
    return '%d of %d boards did not succeed: %s' % (len(failed), summary['total'],
                                                    counts)


def report(module, runs, lines, workdir):
    """The task's result from the runs of veltrax-fleet."""
    status = 0
    outputs = []
    errors = []
    texts = []
    results = []
    for run_status, json_path, tag in runs:
        out, err = program_output(workdir, tag)
        outputs.append(out)
        status = max(status, run_status)
        if run_status not in (0, 3):
            errors.append(failure_text('veltrax-fleet', run_status, None, out, err))
        try:
            run_texts, run_results = read_json_lines(json_path)
        except ValueError as e:
            errors.append('veltrax-fleet wrote a JSON line that cannot be read: %s' % e)
            continue
        texts += run_texts
        results += run_results
    stdout = '\n'.join(outputs)
    if module.check_mode:
        problems = [line for line in stdout.splitlines() if line.strip()]
        result = dict(status=status, problems=problems, stdout=stdout, changed=False)
        if status != 0:
            module.fail_json(msg='; '.join(errors) or ' '.join(problems), **result)
        module.exit_json(**result)
    order = board_order(results, lines)
    results = [results[i] for i in order]
    texts = [texts[i] for i in order]
    if module.params['log_dir'] is None:
        # The logs went with the task's own directory.
        for result in results:
            result['log'] = None
        texts = [json.dumps(result, separators=(',', ':')) for result in results]
    summary = summary_of(results)
    failed_results = [r for r in results if r.get('outcome') != 'ok']
    result = dict(status=status, summary=summary,
                  failed_boards=[r.get('board') for r in failed_results],
                  failed_results=failed_results,
                  json_lines=texts,
                  stdout=stdout, changed=any((r.get('commands') or 0) > 0 for r in results))
    if errors:
        module.fail_json(msg='; '.join(errors), **result)
    if failed_results:
        module.fail_json(msg=failure_message(summary, failed_results), **result)
    module.exit_json(**result)


def main():
    module = AnsibleModule(
        argument_spec=ARGUMENT_SPEC,
        mutually_exclusive=[('script', 'content')],
        required_one_of=[('script', 'content')],
        supports_check_mode=True,
    )
    params = module.params
    absolute_paths(params, ('script', 'ca_file', 'known_boards', 'log_dir'))
    if isinstance(params['boards'], str):
        params['boards'] = os.path.abspath(os.path.expanduser(params['boards']))
    if params['jobs'] < 1:
        module.fail_json(msg="jobs must be 1 or more, not %d" % params['jobs'])
    if params['retries'] < 0:
        module.fail_json(msg="retries must be 0 or more, not %d" % params['retries'])
    for option in ('connect_timeout', 'reply_timeout', 'retry_delay'):
        if params[option] is not None and params[option] < 0:
            module.fail_json(msg="%s must be 0 or more seconds, not %s" % (option,
                                                                            params[option]))
    lines = board_lines(module)
    groups = board_groups(module, lines)
    program = find_program(module, params['executable'], 'veltrax-fleet')
    workdir = private_directory(module)
    try:
        script = script_path(module, params, workdir)
        logs = os.path.join(workdir, 'logs')
        if params['log_dir'] is not None:
            logs = log_directory(module, params['log_dir'])
        runs = play_groups(module, program, groups, script, workdir, logs)
        report(module, runs, lines, workdir)
    finally:
        remove_directory(workdir)



if __name__ == '__main__':
    main()

#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: VELTRAX developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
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
    environment only, never on a command line or in a file. Those of I(values) and
    I(board_values) never appear in the task's output; those of I(plain_values) do. Boards
    whose values differ are played by one C(veltrax-fleet) each set of values, all of them
    together never more than I(jobs) boards at once.
  - The task returns the boards counted by outcome, the boards that did not succeed with
    their outcome, reason and the board's own words, and where the run's records are; every
    board's result only with I(results=all).
  - Without I(max_failures) the task fails when any board did not succeed; with it, only when
    that many boards failed (the rest of the run is then not started), or a canary board
    failed. Either way I(failed_boards) lists the boards that did not succeed.
requirements:
  - C(veltrax-fleet) and C(veltrax) on the host the task runs on.
  - Python 3.6 or later on that host.
author:
  - VELTRAX developers (@veltrax)
extends_documentation_fragment:
  - action_common_attributes
attributes:
  check_mode:
    support: full
    details:
      - Runs C(veltrax-fleet --check), which checks the script and the values of every board
        and connects nowhere.
      - Predicts C(changed) as a real run would report it when every board succeeds (C(true)
        when there is a board and the script holds a command beside the terminator, and
        I(read_only) is not set).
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
      - An empty list, or a file without a board, plays nothing; the task is then C(ok).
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
      - Hidden from the task's output (C(no_log)), as M(ansible.builtin.copy) hides its own
        I(content). Keep passwords out of it all the same; use I(values) and I(board_values).
    type: str
  values:
    description:
      - Values for the script's C(${NAME}) placeholders, by name, for every board; secrets,
        hidden from every output (C(no_log)).
      - A name is letters, digits and C(_), not starting with a digit; a value is a text
        without NUL, CR or LF.
      - Without I(values), I(plain_values) and I(board_values), placeholders are replaced only
        when the task's environment sets C(VELTRAX_VALUES); otherwise the script is sent as
        written.
    type: dict
  plain_values:
    description:
      - Values that are no secret (user names, settings), for every board, as I(values) but
        shown in the task's output. Ansible masks every value of I(values) wherever it
        appears, so a short one there would mask unrelated text; these are not masked.
      - Both fill C(${NAME}) places; a name in both is refused.
    type: dict
  board_values:
    description:
      - Values of single boards, a dict of values by board; a board's own values win over
        I(values) and I(plain_values) name by name. Secrets, hidden from every output.
      - Its keys are board names as they stand; Ansible does not template the keys of a dict,
        so build the dict with a filter (C(dict(boards | zip(...)))) when the names come from
        variables.
    type: dict
  read_only:
    description:
      - The script only reads (a state, a version); the task is then never C(changed).
    type: bool
    default: false
  results:
    description:
      - Which boards' results the task returns. C(failed), those that did not succeed
        (I(failed_results)); C(all), also every board's JSON line (I(json_lines)), which
        costs the task a little for every board.
      - The run's C(results.jsonl) holds every board's line either way, when the run's
        records are kept (I(run_dir)).
    type: str
    choices: [failed, all]
    default: failed
  jobs:
    description:
      - How many boards are played at once, at most.
    type: int
    default: 64
  canary:
    description:
      - The first N boards of the list are played first; the rest are started only when every
        one of them succeeded, else they are not run and the task fails
        (C(veltrax-fleet --canary)).
      - Without it, or C(0), every board may start at once.
    type: int
  max_failures:
    description:
      - Once this many boards did not succeed, no further board is started
        (C(veltrax-fleet --max-failures)). A count (C(5)), or a per cent of the listed boards
        (C(10%), rounded up).
      - The task fails when the limit was reached; below it the task succeeds and
        I(failed_boards) lists the boards that did not.
      - Without it, there is no limit and the task fails when any board did not succeed.
    type: raw
  rate:
    description:
      - Boards started a second, at most (C(veltrax-fleet --rate)); decimals allowed
        (C(0.5)). Without it, boards start as fast as I(jobs) allows.
    type: float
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
      - The run's directory (C(veltrax-fleet --logs)), which holds the boards' logs, one named
        after each board, and the run's records (C(results.jsonl), C(summary.txt), C(failed),
        C(unreached)). Made, with mode 0700, when absent. A later task with the same
        I(log_dir) replaces them.
      - Boards whose values differ (I(board_values)) are played by one run each set of values,
        each with a directory of its own in I(log_dir) (C(values-1), C(values-2), ...).
      - Without it, the logs and records are not kept.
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
  - I(canary), I(max_failures) and I(rate) count the boards of one run of C(veltrax-fleet),
    so they need every board to share its values (no I(board_values) that differ).
seealso:
  - module: veltrax.boards.script
'''

EXAMPLES = r'''
- name: Power on every board of the site, from the site's management host
  veltrax.boards.fleet:
    boards: "{{ groups[site] | map('extract', hostvars, 'board_address') | list }}"
    script: /srv/quarn/power-on.xml
    plain_values:
      USER: admin
    values:
      PW: "{{ vault_board_password }}"
    jobs: 128
    canary: 3
    max_failures: 2%
    known_boards: /etc/veltrax/known_boards
    trust: strict
    log_dir: /var/log/veltrax/power-on
  register: power_on

- name: Boards with passwords of their own, read from a list on the host
  veltrax.boards.fleet:
    boards: /srv/quarn/row-12.boards
    script: /srv/quarn/read-health.xml
    read_only: true
    plain_values:
      USER: admin
    values:
      PW: "{{ vault_board_password }}"
    board_values:
      10.2.12.7:
        PW: "{{ vault_legacy_password }}"
    reply_timeout: 30
  register: health

- name: Show why each board failed, in the board's own words
  ansible.builtin.debug:
    msg: "{{ item.board }}: {{ item.outcome }}: {{ item.reason }}"
  loop: "{{ health.failed_results }}"

- name: Every board's result, for the boards that took longer than 10 seconds
  veltrax.boards.fleet:
    boards: /srv/quarn/row-12.boards
    script: /srv/quarn/read-health.xml
    read_only: true
    results: all
  register: slow

- name: The boards that took longer than 10 seconds
  ansible.builtin.debug:
    msg: "{{ slow.json_lines | map('from_json') | rejectattr('seconds', 'none')
             | selectattr('seconds', 'gt', 10) | map(attribute='board') | list }}"
'''

RETURN = r'''
summary:
  description:
    - The boards counted by outcome, in the words of C(veltrax-fleet)'s summary with blanks
      as C(_) (C(ok), C(board_error), C(script_error), C(value_missing),
      C(connection_failed), C(handshake_failed), C(untrusted), C(timed_out),
      C(interrupted), C(crashed), C(refused), C(not_run), C(skipped)), outcomes of no board
      left out, and C(total).
  returned: unless in check mode
  type: dict
  sample: {"ok": 197, "board_error": 2, "timed_out": 1, "total": 200}
failed_boards:
  description: The boards that did not succeed, in the order of I(boards).
  returned: unless in check mode
  type: list
  elements: str
  sample: ["10.2.12.7", "10.2.12.31"]
unreached_boards:
  description:
    - The boards among I(failed_boards) that no command of the script reached (C(sent) is
      C(0)), in the order of I(boards); the boards that are safe to play again.
  returned: unless in check mode
  type: list
  elements: str
  sample: ["10.2.12.31"]
failed_results:
  description:
    - The result of each board that did not succeed, in the order of I(boards); its JSON
      line as C(veltrax-fleet --json) writes it, and C(reason).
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
    reason:
      description:
        - Why the board did not succeed, as C(veltrax-fleet)'s summary says it; the board's
          own words for a command it refused, else the error's message, with its place in
          the script.
      type: str
      sample: 0x0023 Power control is locked (line 4, command SET_POWER)
    reply:
      description:
        - The board's own words when it refused a command (C(status), C(message)), or null.
      type: dict
    error:
      description: The first error the run reported (C(code), C(message)), or null.
      type: dict
    where:
      description: Where the error was found, or null.
      type: dict
    commands:
      description: The commands completed, the terminator command included.
      type: int
    sent:
      description: The script's commands written to the board, in whole or in part.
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
json_lines:
  description:
    - One result a board, in the order of I(boards), refused boards and boards not run
      included; each is the board's JSON line as C(veltrax-fleet --json) writes it, a text, so
      that thousands of them cost the task little. Read them with C(from_json), as in
      C(json_lines | map('from_json') | selectattr('outcome', 'eq', 'timed out')).
    - Not named C(results), which Ansible takes for the results of a loop and walks at a cost
      of its own for every board.
  returned: with I(results=all), unless in check mode
  type: list
  elements: str
  sample: ['{"board":"10.2.12.5","status":0,"outcome":"ok","error":null,"where":null,...}']
run_dir:
  description:
    - The run's directory, which holds every board's log and the run's records
      (C(results.jsonl), one JSON line a board); null when the records are not kept.
  returned: unless in check mode
  type: str
  sample: /var/log/veltrax/power-on
results_file:
  description:
    - The run's C(results.jsonl), every board's JSON line; null when not kept, and with
      boards of different values, whose runs each have their own in I(run_dir).
  returned: unless in check mode
  type: str
  sample: /var/log/veltrax/power-on/results.jsonl
status:
  description:
    - The exit status of C(veltrax-fleet); with boards of different values, the highest of its
      runs. C(0) when every board succeeded, C(3) when any did not.
  returned: always
  type: int
  sample: 3
problems:
  description:
    - Each problem the check found, with its board and position; in check mode, and when the
      check that starts every play found one (no board of that run was then played, and each
      is C(not run) with its problem as its reason).
  returned: always
  type: list
  elements: str
stdout:
  description: The summary of C(veltrax-fleet), one a run of it.
  returned: always
  type: str
msg:
  description:
    - Why the task failed. The counts, then the first ten boards that did not succeed, each
      with its outcome and reason, and where every board's result is.
  returned: when failed
  type: str
  sample: "3 of 200 boards did not succeed: 2 board error, 1 timed out; 10.2.12.7 (board
    error: 0x0023 Power control is locked (line 4, command SET_POWER)), ..."
'''

import json
import os
import re
import time

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.common.text.converters import to_text
from ansible.module_utils.common.validation import check_type_path
from ansible_collections.veltrax.boards.plugins.module_utils.veltrax import (
    absolute_paths, checked_values, command_names, completed_changes, decimal, error_text,
    exit_status, failure_text, find_program, log_directory, may_change, private_directory,
    program_output, read_json_lines, remove_directory, run_values, script_path, start_program,
    tool_environment)


# The module's options; their documentation above says the same.
ARGUMENT_SPEC = dict(
    boards=dict(type='raw', required=True),
    script=dict(type='path'),
    content=dict(type='str', no_log=True),
    values=dict(type='dict', no_log=True),
    plain_values=dict(type='dict'),
    board_values=dict(type='dict', no_log=True),
    read_only=dict(type='bool', default=False),
    results=dict(type='str', choices=['failed', 'all'], default='failed'),
    jobs=dict(type='int', default=64),
    canary=dict(type='int'),
    max_failures=dict(type='raw'),
    rate=dict(type='float'),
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
            'not_run', 'skipped')

# The outcomes that are no failure of the board.
SUCCEEDED = ('ok', 'skipped')

# A JSON line of a board that succeeded, as veltrax-fleet writes it: such a
# line is counted without being read, which keeps the cost of thousands of
# boards that succeeded small. Any other line is read whole.
OK_LINE = '"outcome":"ok",'

# A failure limit: a count, or a per cent of the listed boards.
FAILURE_LIMIT = re.compile(r'([1-9][0-9]*)(%?)\Z')

# The file of a run's directory that holds every board's JSON line.
RESULTS_FILE = 'results.jsonl'

# The boards that msg names, at most; the others are in failed_boards.
MSG_BOARDS = 10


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
    try:
        with open(boards, 'rb') as f:
            return to_text(f.read(), errors='surrogate_or_replace').splitlines()
    except (OSError, IOError) as e:
        module.fail_json(msg="boards file %s cannot be read: %s" % (boards, e.strerror))


def board_groups(module, lines, common):
    """The boards split by their values: one group when every board has the
    same ones (or none are given), else one for each set of values."""
    own = module.params['board_values'] or {}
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


def failure_limit(module):
    """max_failures as veltrax-fleet takes it, and its number and whether that
    is a per cent; (None, None, False) without a limit."""
    given = module.params['max_failures']
    if given is None:
        return None, None, False
    text = to_text(given).strip() if isinstance(given, (str, int)) else None
    match = FAILURE_LIMIT.match(text or '') if not isinstance(given, bool) else None
    if not match or (match.group(2) and int(match.group(1)) > 100):
        module.fail_json(msg="max_failures must be a count of 1 or more (5) or a per cent "
                             "from 1 to 100 (10%%), not %s" % to_text(given))
    return text, int(match.group(1)), bool(match.group(2))


def failures_allowed(limit, total):
    """The number of failed boards at which the run stops: a per cent of the
    boards played, rounded up, at least 1; None without a limit."""
    number, per_cent = limit
    if number is None:
        return None
    if per_cent:
        return max(1, (number * total + 99) // 100)
    return number


def rollout_checked(module, groups):
    """canary, max_failures and rate: valid, and over one run of veltrax-fleet."""
    params = module.params
    if params['canary'] is not None and params['canary'] < 0:
        module.fail_json(msg="canary must be 0 or more boards, not %d" % params['canary'])
    if params['rate'] is not None and params['rate'] <= 0:
        module.fail_json(msg="rate must be above 0 boards a second, not %s" % params['rate'])
    given = [option for option in ('canary', 'max_failures', 'rate')
             if params[option] is not None]
    if given and len(groups) > 1:
        module.fail_json(msg="%s count the boards of one run, so every board must share its "
                             "values: board_values gives %d different sets"
                             % (', '.join(given), len(groups)))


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
    if params['canary']:
        argv.append('--canary=%d' % params['canary'])
    if params['max_failures'] is not None:
        argv.append('--max-failures=%s' % to_text(params['max_failures']).strip())
    if params['rate'] is not None:
        argv.append('--rate=%s' % decimal(params['rate']))
    return argv + [boards, script]


def run_directory(logs, index, count):
    """The directory of the run of group `index`: `logs` itself for one run,
    else a directory of its own in it (values-1, values-2, ...), since each
    run writes its records (results.jsonl, summary.txt, ...) there."""
    if count == 1:
        return logs
    return os.path.join(logs, 'values-%d' % (index + 1))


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
            # The files of the task's own directory are named relative to it,
            # where veltrax-fleet runs, so that no message names its path.
            if given_file:
                boards = module.params['boards']
            else:
                boards = 'boards' if len(groups) == 1 else 'boards-%d' % (index + 1)
                with open(os.path.join(workdir, boards), 'w') as f:
                    f.write(''.join(line + '\n' for line in group.lines))
            share = max(1, min(free, sum(1 for line in group.lines if board_name(line))))
            json_path = os.path.join(workdir, tag + '.json')
            env = tool_environment(module.params, group.values)
            argv = fleet_argv(module, program, boards, script, share,
                              run_directory(logs, index, len(groups)), tag + '.json')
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
        # A board of a range is on no line of its own: it keeps the place that
        # veltrax-fleet gave it, after the boards named whole.
        indexes = positions.get(board, [])
        for k, index in enumerate(own):
            placed.append((indexes[k] if k < len(indexes) else len(lines), index))
    placed.sort()
    return [index for position, index in placed]


def outcome_key(result):
    return (result.get('outcome') or 'unknown').replace(' ', '_')


def summary_of(counts):
    """The boards counted by outcome, in the order of veltrax-fleet's summary,
    outcomes of no board left out, and the total."""
    rank = dict((outcome, index) for index, outcome in enumerate(OUTCOMES))
    summary = dict((key, counts[key]) for key in sorted(counts, key=lambda k: (
        rank.get(k, len(OUTCOMES)), k)))
    summary['total'] = sum(counts.values())
    return summary


def failure_message(summary, failed, results_file):
    """msg of a failed run: the counts, the first boards with their reasons,
    and where every board's result is."""
    counts = ', '.join('%d %s' % (n, key.replace('_', ' ')) for key, n in summary.items()
                       if key not in SUCCEEDED + ('total',))
    text = '%d of %d boards did not succeed: %s' % (len(failed), summary['total'], counts)
    named = ['%s (%s: %s)' % (r.get('board'), r.get('outcome'), r.get('reason'))
             for r in failed[:MSG_BOARDS]]
    if len(failed) > MSG_BOARDS:
        named.append('... and %d more in failed_boards' % (len(failed) - MSG_BOARDS))
    text += '; ' + ', '.join(named)
    if results_file:
        text += '; every board\'s result is in %s' % results_file
    return text


class Results(object):
    """What the runs of veltrax-fleet wrote: the boards counted by outcome,
    the results of those that did not succeed, and, when asked for, every
    board's line."""

    def __init__(self, keep_all):
        self.keep_all = keep_all
        self.counts = {}
        self.failed = []
        self.texts = []
        self.all = []
        self.ok_seen = False

    def add_file(self, path):
        texts = read_json_lines(path, parse=False)[0]
        if self.keep_all:
            self.texts += texts
            self.all += json.loads('[' + ','.join(texts) + ']')
            for result in self.all[len(self.all) - len(texts):]:
                self.count(result)
            return
        others = []
        ok = 0
        for text in texts:
            if OK_LINE in text:
                ok += 1
            else:
                others.append(text)
        if ok:
            self.counts['ok'] = self.counts.get('ok', 0) + ok
            self.ok_seen = True
        for result in json.loads('[' + ','.join(others) + ']'):
            self.count(result)

    def add_made(self, result):
        """A result of a board that veltrax-fleet did not play, made here."""
        if self.keep_all:
            self.texts.append(json.dumps(result, separators=(',', ':')))
            self.all.append(result)
        self.count(result)

    def count(self, result):
        key = outcome_key(result)
        self.counts[key] = self.counts.get(key, 0) + 1
        if key == 'ok':
            self.ok_seen = True
        elif key not in SUCCEEDED:
            self.failed.append(result)


def without_logs(results):
    """The results of a run whose logs went with the task's own directory."""
    for result in results:
        result['log'] = None


# A problem that the check before a play found, as veltrax-fleet prints it:
# "board 'NAME': WHERE: TEXT", or "every board: WHERE: TEXT".
BOARD_PROBLEM = re.compile(r"board '(.*)': (.*)\Z")
EVERY_BOARD_PROBLEM = 'every board: '


def checked_out(lines, problems):
    """The results of the boards of a run that the check before the play
    stopped: each not run, with its own problem, or the one of every board."""
    own = {}
    every = None
    for problem in problems:
        match = BOARD_PROBLEM.match(problem)
        if match:
            own.setdefault(match.group(1), match.group(2))
        elif problem.startswith(EVERY_BOARD_PROBLEM) and every is None:
            every = problem[len(EVERY_BOARD_PROBLEM):]
    results = []
    for line in lines:
        name = board_name(line)
        if name is None:
            continue
        reason = own.get(name) or every or 'the check before the play found a problem'
        results.append({'board': name, 'status': None, 'outcome': 'not run',
                        'error': {'code': None, 'message': 'not played: %s' % reason},
                        'where': None, 'commands': 0, 'sent': 0, 'seconds': None,
                        'tls': None, 'pin': None, 'trust': None, 'log': None})
    return results


def report(module, runs, groups, lines, names, workdir, limit):
    """The task's result from the runs of veltrax-fleet."""
    params = module.params
    status = 0
    outputs = []
    errors = []
    results = Results(params['results'] == 'all' and not module.check_mode)
    problems = []
    for group, (run_status, json_path, tag) in zip(groups, runs):
        out, err = program_output(workdir, tag)
        outputs.append(out)
        status = max(status, run_status)
        if run_status not in (0, 3):
            errors.append(failure_text('veltrax-fleet', run_status, None, out, err))
        if module.check_mode:
            continue
        if run_status == 3 and not os.path.exists(json_path):
            # The check before the play found a problem: no board was played.
            found = [text for text in out.splitlines() if text.strip()]
            problems += found
            for result in checked_out(group.lines, found):
                results.add_made(result)
            continue
        try:
            results.add_file(json_path)
        except ValueError as e:
            errors.append('veltrax-fleet wrote a JSON line that cannot be read: %s' % e)
    stdout = '\n'.join(outputs)
    if module.check_mode:
        problems = [line for line in stdout.splitlines() if line.strip()]
        result = dict(status=status, problems=problems, stdout=stdout, changed=False)
        if status != 0:
            module.fail_json(msg='; '.join(errors) or ' '.join(problems), **result)
        result['changed'] = not params['read_only'] and may_change(names)
        module.exit_json(**result)
    failed = results.failed
    order = board_order(failed, lines)
    failed = [failed[i] for i in order]
    kept = params['log_dir'] is not None
    if not kept:
        without_logs(failed)
    for r in failed:
        r['reason'] = error_text(r) or r.get('outcome')
    summary = summary_of(results.counts)
    changed = not params['read_only'] and (
        (results.ok_seen and may_change(names)) or
        any(completed_changes(r, names) > 0 for r in failed))
    run_dir = params['log_dir'] if kept else None
    results_file = None
    if kept and len(groups) == 1:
        results_file = os.path.join(run_dir, RESULTS_FILE)
    result = dict(status=status, summary=summary, problems=problems,
                  failed_boards=[r.get('board') for r in failed],
                  unreached_boards=[r.get('board') for r in failed if r.get('sent') == 0],
                  failed_results=failed, run_dir=run_dir, results_file=results_file,
                  stdout=stdout, changed=changed)
    if results.keep_all:
        order = board_order(results.all, lines)
        if not kept:
            without_logs(results.all)
            result['json_lines'] = [json.dumps(results.all[i], separators=(',', ':'))
                                    for i in order]
        else:
            result['json_lines'] = [results.texts[i] for i in order]
    if errors:
        module.fail_json(msg='; '.join(errors), **result)
    allowed = failures_allowed(limit, summary['total'])
    stopped = summary.get('not_run', 0) > 0
    if failed and (allowed is None or len(failed) >= allowed or stopped):
        module.fail_json(msg=failure_message(summary, failed, results_file), **result)
    module.exit_json(**result)


def no_boards(module):
    """A list without a board: nothing to play, nothing changed."""
    result = dict(status=0, stdout='', changed=False, problems=[])
    if not module.check_mode:
        result.update(summary={'total': 0}, failed_boards=[], unreached_boards=[],
                      failed_results=[], run_dir=None, results_file=None)
        if module.params['results'] == 'all':
            result['json_lines'] = []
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
    if not isinstance(params['boards'], (list, str)):
        module.fail_json(msg="boards must be a list of boards or the path of a boards file")
    if isinstance(params['boards'], str):
        # A boards file is a path as any path option is: ~ and variables expanded.
        params['boards'] = os.path.abspath(check_type_path(params['boards']))
    if params['jobs'] < 1:
        module.fail_json(msg="jobs must be 1 or more, not %d" % params['jobs'])
    if params['retries'] < 0:
        module.fail_json(msg="retries must be 0 or more, not %d" % params['retries'])
    for option in ('connect_timeout', 'reply_timeout', 'retry_delay'):
        if params[option] is not None and params[option] < 0:
            module.fail_json(msg="%s must be 0 or more seconds, not %s"
                             % (option, params[option]))
    lines = board_lines(module)
    listed = sum(1 for line in lines if board_name(line) is not None)
    max_failures, number, per_cent = failure_limit(module)
    params['max_failures'] = max_failures
    groups = board_groups(module, lines, run_values(module, params))
    rollout_checked(module, groups)
    if listed == 0:
        no_boards(module)
    program = find_program(module, params['executable'], 'veltrax-fleet')
    workdir = private_directory(module)
    try:
        script, text = script_path(module, params, workdir)
        logs = 'logs'
        if params['log_dir'] is not None:
            logs = log_directory(module, params['log_dir'])
        runs = play_groups(module, program, groups, script, workdir, logs)
        report(module, runs, groups, lines, command_names(text), workdir, (number, per_cent))
    finally:
        remove_directory(workdir)


if __name__ == '__main__':
    main()

#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: VELTRAX developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# Plays one QUARN script on one ORVID board with veltrax, from the host the
# task runs on.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: script
short_description: Play a QUARN script on one ORVID board
version_added: 1.0.0
description:
  - Runs C(veltrax) on the host the task runs on, usually the board's management host
    through C(delegate_to), or C(localhost), to play a script of QUARN commands on one
    ORVID remote-management board over TLS.
  - The run stops at the first command the board refuses, as C(veltrax) does; the task
    then fails with the board's own words (the refusing reply's status and message) and the
    command's line.
  - Values for the script's C(${NAME}) placeholders are handed to C(veltrax) in its
    environment only, never on a command line or in a file. Those of I(values) (the board's
    password, say) never appear in the task's output; those of I(plain_values) (a user name,
    a setting) do.
  - The task is C(changed) when the board completed a command beside the terminator, unless
    I(read_only) says that the script changes nothing.
  - For many boards of one site, M(veltrax.boards.fleet) plays them all from one task.
requirements:
  - C(veltrax) on the host the task runs on; in check mode also C(veltrax-fleet).
  - Python 3.6 or later on that host.
author:
  - VELTRAX developers (@veltrax)
extends_documentation_fragment:
  - action_common_attributes
attributes:
  check_mode:
    support: full
    details:
      - Checks the script and its values as C(veltrax-fleet --check) does and connects nowhere.
      - Predicts C(changed) as a real run would report it when every command succeeds
        (C(true) when the script holds a command beside the terminator and I(read_only) is
        not set).
  diff_mode:
    support: none
  platform:
    support: full
    platforms: posix
options:
  board:
    description:
      - The board, as C(veltrax -s) takes it; a host name or a dotted IPv4 address,
        and C(NAME:PORT) for another port than 443.
    type: str
    required: true
  script:
    description:
      - The path of the script on the host the task runs on.
      - Exactly one of I(script) and I(content) is given.
    type: path
  content:
    description:
      - The script's text. It is written to a file of the task's own, readable by its
        owner only, and removed when the task ends.
      - Hidden from the task's output (C(no_log)), as M(ansible.builtin.copy) hides its own
        I(content). Keep passwords out of it all the same; use I(values).
    type: str
  values:
    description:
      - Values for the script's C(${NAME}) placeholders, by name; secrets, hidden from
        every output (C(no_log)).
      - A name is letters, digits and C(_), not starting with a digit; a value is a text
        without NUL, CR or LF.
      - Handed to C(veltrax) as C(VELTRAX_VALUE_NAME) variables with C(VELTRAX_VALUES=env);
        other C(VELTRAX_VALUE_) variables of the host's environment are left out.
      - Without I(values) and I(plain_values), placeholders are replaced only when the task's
        environment sets C(VELTRAX_VALUES); otherwise the script is sent as written.
    type: dict
  plain_values:
    description:
      - Values that are no secret (user names, settings), as I(values) but shown in the
        task's output and C(-v) lines. Ansible masks every value of I(values) wherever it
        appears, so a short one there would mask unrelated text; these are not masked.
      - Both fill C(${NAME}) places; a name in both is refused.
    type: dict
  read_only:
    description:
      - The script only reads (a state, a version); the task is then never C(changed).
    type: bool
    default: false
  trust:
    description:
      - How the board's certificate is trusted (C(VELTRAX_TRUST)). Without it, C(veltrax)'s
        default, C(tofu).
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
      - Seconds to wait for the connection to the board; C(0) waits for ever.
    type: float
    default: 10
  reply_timeout:
    description:
      - Seconds to wait for the handshake, each write and each reply; C(0) waits for ever.
    type: float
    default: 120
  log_dir:
    description:
      - The directory of the run's log, which is named after the board. Made, with mode
        0700, when absent.
      - Without it, no log is kept, and I(stdout) says nothing of one.
    type: path
  verbose:
    description:
      - Records every text sent and every reply in the log and in I(stdout) (C(veltrax -v)).
        Secrets are masked in the records.
    type: bool
    default: false
  executable:
    description:
      - The C(veltrax) program, a path or a name looked up on PATH.
    type: path
    default: veltrax
notes:
  - With a password among the I(values), run Ansible with pipelining on, or at least never
    with C(ANSIBLE_KEEP_REMOTE_FILES), so that the module's arguments never stay in a file
    of the managed host.
seealso:
  - module: veltrax.boards.fleet
'''

EXAMPLES = r'''
- name: Power the server on, from the board's management host
  veltrax.boards.script:
    board: "{{ board_address }}"
    script: /srv/quarn/power-on.xml
    values:
      USER: admin
      PW: "{{ vault_board_password }}"
    known_boards: /etc/veltrax/known_boards
    trust: strict
    log_dir: /var/log/veltrax
  delegate_to: "{{ management_host }}"

- name: Read the firmware version with a script given inline
  veltrax.boards.script:
    board: 10.0.0.5
    content: |
      <LOGIN USER_LOGIN="${USER}" PASSWORD="${PW}"/>
      <GET_FW_VERSION/>
      <END_QUARN/>
    plain_values:
      USER: admin
    values:
      PW: "{{ vault_board_password }}"
    read_only: true
    reply_timeout: 30
  delegate_to: localhost
  register: firmware
'''

RETURN = r'''
board:
  description: The board, as given.
  returned: always
  type: str
  sample: 10.0.0.5
status:
  description:
    - The exit status of C(veltrax), 128 plus the signal's number for a run that a signal
      ended; C(0) when the board took every command.
    - In check mode, the status of the check, C(0) or C(3).
  returned: always
  type: int
  sample: 3
outcome:
  description: What became of the run, in the words of C(veltrax-fleet)'s summary.
  returned: when the run got past its command line
  type: str
  sample: board error
reply:
  description:
    - The board's own words when it refused a command (C(status) as written, C(message) or
      null), masked as the tool's records are; null otherwise.
  returned: when the run got past its command line
  type: dict
  sample: {"status": "0x0023", "message": "Power control is locked"}
error:
  description: The first error the run reported, or null.
  returned: when the run got past its command line
  type: dict
  contains:
    code:
      description: The error's code; null for a connection that could not be made.
      type: int
      sample: 12
    message:
      description: The error's message, or the system's reason for a failed connection.
      type: str
      sample: The ORVID board has returned an error
where:
  description:
    - Where the error was found, or null. C(line) and C(column) after a syntax error or an
      undefined value, C(line) and C(command) after a refused command.
  returned: when the run got past its command line
  type: dict
  sample: {"line": 3, "command": "SET_POWER"}
commands:
  description:
    - The commands completed, sent and answered with status 0, the terminator command
      included.
  returned: when the run got past its command line
  type: int
  sample: 4
sent:
  description:
    - The script's commands written to the board in whole or in part, the terminator
      included; C(0) when no command reached the board.
  returned: when the run got past its command line and C(veltrax) reports it
  type: int
  sample: 3
seconds:
  description: How long the run took.
  returned: when the run got past its command line
  type: float
  sample: 0.042
tls:
  description: The protocol version and cipher of a completed handshake, or null.
  returned: when the run got past its command line
  type: dict
  sample: {"version": "TLSv1.3", "cipher": "TLS_AES_256_GCM_SHA384"}
pin:
  description: The board key's pin whenever the handshake got that far, or null.
  returned: when the run got past its command line
  type: str
  sample: sha256//21cklWzwv7hgFQsqvnr22J9vMC2+e2YDGRoCjBR8xRw=
trust:
  description:
    - How the board was trusted; C(ca), C(pin), C(recorded), C(none), C(refused) or null.
  returned: when the run got past its command line
  type: str
  sample: pin
log:
  description: The run's log, or null when none is kept.
  returned: always
  type: str
  sample: /var/log/veltrax/10.0.0.5
stdout:
  description:
    - What C(veltrax) wrote on its standard output, secrets masked; without I(log_dir),
      its line that points to a log is left out, since none is kept.
  returned: always
  type: str
stderr:
  description: What C(veltrax) wrote on its standard error.
  returned: always
  type: str
problems:
  description: In check mode, each problem the check found, with its position.
  returned: in check mode
  type: list
  elements: str
msg:
  description:
    - Why the task failed, the error's position included; the board's own words for a
      command it refused, and the board's name for a connection that could not be made.
  returned: when failed
  type: str
  sample: 0x0023 Power control is locked (line 3, command SET_POWER)
'''

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.veltrax.boards.plugins.module_utils.veltrax import (
    absolute_paths, command_names, completed_changes, decimal, failure_text,
    find_companion, find_program, log_directory, may_change, private_directory, read_json,
    remove_directory, run_program, run_values, script_path, tool_environment)

# The fields of the run's result that the task returns as its own, and
# those that it returns when the tool reports them.
RESULT_FIELDS = ('status', 'outcome', 'error', 'where', 'commands', 'seconds', 'tls', 'pin',
                 'trust')
REPORTED_FIELDS = ('reply', 'sent')

# The line of veltrax's console that points to a log, which names none when
# the task keeps no log.
LOG_POINTER = 'Please check log file for more information.'


# The module's options; their documentation above says the same.
ARGUMENT_SPEC = dict(
    board=dict(type='str', required=True),
    script=dict(type='path'),
    content=dict(type='str', no_log=True),
    values=dict(type='dict', no_log=True),
    plain_values=dict(type='dict'),
    read_only=dict(type='bool', default=False),
    trust=dict(type='str', choices=['tofu', 'strict', 'none']),
    ca_file=dict(type='path'),
    known_boards=dict(type='path'),
    connect_timeout=dict(type='float', default=10),
    reply_timeout=dict(type='float', default=120),
    log_dir=dict(type='path'),
    verbose=dict(type='bool', default=False),
    executable=dict(type='path', default='veltrax'),
)


def board_checked(module, board):
    """A board name that can name the run's log file, as veltrax-fleet asks."""
    if board in ('', '.', '..') or '/' in board or '\0' in board:
        module.fail_json(msg="board '%s' cannot name a log file: it is empty, '.' or '..', "
                             "or holds a '/'" % board)
    return board


def check_script(module, program, script, names, env, workdir):
    """Check mode: the script and its values checked as veltrax-fleet --check
    does, for this one board, connecting nowhere; `changed` as a run that
    succeeds would report it."""
    fleet = find_companion(module, program, 'veltrax-fleet', 'check mode')
    boards = os.path.join(workdir, 'boards')
    with open(boards, 'w') as f:
        f.write(module.params['board'] + '\n')
    argv = [fleet, '--check', '--progress=never', '--logs', os.path.join(workdir, 'logs'),
            boards, script]
    status, out, err = run_program(argv, env, workdir, 'check')
    # Each problem is a line of standard output; standard error holds the count.
    problems = [line for line in out.splitlines() if line.strip()]
    result = dict(board=module.params['board'], status=status, log=None, stdout=out,
                  stderr=err, problems=problems, changed=False)
    if status != 0:
        failure = failure_text('veltrax-fleet', status, None, out, err)
        module.fail_json(msg=' '.join(problems) or failure, **result)
    result['changed'] = not module.params['read_only'] and may_change(names)
    module.exit_json(**result)


def run_failure(board, status, run, out, err):
    """Why a run failed; a connection that could not be made names the board,
    whose name its reason lacks."""
    text = failure_text('veltrax', status, run, out, err)
    if run.get('outcome') == 'connection failed':
        return '%s: connection failed: %s' % (board, text)
    return text


def without_log_pointer(text):
    return ''.join(line for line in text.splitlines(True) if line.rstrip('\n') != LOG_POINTER)


def play_script(module, program, script, names, env, workdir):
    """Plays the script on the board and reports the run's result."""
    params = module.params
    board = params['board']
    log = None
    if params['log_dir'] is not None:
        log = os.path.join(log_directory(module, params['log_dir']), board)
    result_path = os.path.join(workdir, 'result.json')
    env['VELTRAX_RESULT'] = result_path
    env['VELTRAX_CONNECT_TIMEOUT'] = decimal(params['connect_timeout'])
    env['VELTRAX_REPLY_TIMEOUT'] = decimal(params['reply_timeout'])
    argv = [program, '-s', board, '-f', script, '-l', log or os.path.join(workdir, 'log')]
    if params['verbose']:
        argv.append('-v')
    status, out, err = run_program(argv, env, workdir, 'run')
    if log is None:
        out = without_log_pointer(out)
    run = read_json(result_path) or {}
    result = dict(board=board, log=log, stdout=out, stderr=err)
    for field in RESULT_FIELDS:
        result[field] = run.get(field)
    for field in REPORTED_FIELDS:
        if field in run:
            result[field] = run[field]
    result['status'] = status
    result['changed'] = not params['read_only'] and completed_changes(run, names) > 0
    if status != 0:
        module.fail_json(msg=run_failure(board, status, run, out, err), **result)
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
    board_checked(module, params['board'])
    for option in ('connect_timeout', 'reply_timeout'):
        if params[option] < 0:
            module.fail_json(msg="%s must be 0 or more seconds, not %s"
                             % (option, params[option]))
    values = run_values(module, params)
    program = find_program(module, params['executable'], 'veltrax')
    workdir = private_directory(module)
    try:
        script, text = script_path(module, params, workdir)
        names = command_names(text)
        env = tool_environment(params, values)
        if module.check_mode:
            check_script(module, program, script, names, env, workdir)
        play_script(module, program, script, names, env, workdir)
    finally:
        remove_directory(workdir)


if __name__ == '__main__':
    main()

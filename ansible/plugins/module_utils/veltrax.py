# -*- coding: utf-8 -*-
# Copyright: VELTRAX developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# What the modules of veltrax.boards share: checking the values a script is
# given, the tool's environment, finding the programs, the private work
# directory, running a program, and turning a run's result into a message.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile

from ansible.module_utils.common.text.converters import to_bytes, to_text

# A value's name as a script writes it in ${NAME}.
VALUE_NAME = re.compile(r'[A-Za-z_][A-Za-z0-9_]*\Z')

# The file of the private directory that holds a script given as content.
SCRIPT_NAME = 'script.xml'

# The tool's values are read from variables of this prefix when
# VELTRAX_VALUES is "env".
VALUE_PREFIX = 'VELTRAX_VALUE_'


def checked_values(module, values, what):
    """The values of one board as texts, or a failed task naming the bad one.

    A value must be a text, or a number that stands for one, without the NUL,
    CR or LF that no command can carry. The failure names the value, never
    shows it.
    """
    checked = {}
    for name, value in (values or {}).items():
        if not isinstance(name, str) or not VALUE_NAME.match(name):
            module.fail_json(msg="%s: '%s' is not a value name: letters, digits and _, "
                                 "not starting with a digit" % (what, name))
        if isinstance(value, bool) or not isinstance(value, (str, int, float)):
            module.fail_json(msg="%s: the value of %s must be a text" % (what, name))
        text = value if isinstance(value, str) else str(value)
        if '\0' in text or '\r' in text or '\n' in text:
            module.fail_json(msg="%s: the value of %s holds a NUL, CR or LF, "
                                 "which no command can carry" % (what, name))
        checked[name] = text
    return checked


def run_values(module, params):
    """The values of a run: `values` (secret) and `plain_values` (shown) as
    one dict, or None when neither is given. A name in both is refused, so
    that no one wonders which of the two a board got."""
    if params.get('values') is None and params.get('plain_values') is None:
        return None
    secret = checked_values(module, params.get('values'), 'values')
    plain = checked_values(module, params.get('plain_values'), 'plain_values')
    both = sorted(set(secret) & set(plain))
    if both:
        module.fail_json(msg="values and plain_values both name %s: give each value in one "
                             "of them" % ', '.join(both))
    plain.update(secret)
    return plain


def decimal(seconds):
    """A number of seconds as the tool reads one: digits, at most one point."""
    text = '%.6f' % seconds
    return text.rstrip('0').rstrip('.')


def tool_environment(params, values):
    """The environment of a run: this host's, with the trust settings and,
    when values are given, exactly those values and no others.

    Values travel only in the environment of the child (VELTRAX_VALUES=env),
    never on a command line or in a file.
    """
    env = dict(os.environ)
    if values is not None:
        for key in [k for k in env if k.startswith(VALUE_PREFIX)]:
            del env[key]
        env['VELTRAX_VALUES'] = 'env'
        for name, value in values.items():
            env[VALUE_PREFIX + name] = value
    for option, variable in (('trust', 'VELTRAX_TRUST'), ('ca_file', 'VELTRAX_CA_FILE'),
                             ('known_boards', 'VELTRAX_KNOWN_BOARDS')):
        if params.get(option) is not None:
            env[variable] = params[option]
    return env


def executable_file(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def find_program(module, given, name):
    """The program to run: a path as given, or a name looked up on PATH."""
    wanted = given or name
    if '/' in wanted:
        if executable_file(wanted):
            return wanted
        module.fail_json(msg="%s is not an executable file on this host" % wanted)
    path = module.get_bin_path(wanted)
    if path is None:
        module.fail_json(msg="%s is not installed on this host: no %s on the PATH (%s); "
                             "install it, or give its path as executable"
                             % (wanted, wanted, os.environ.get('PATH', '')))
    return path


def find_companion(module, beside, name, purpose):
    """A program of the same installation: beside `beside` first, then on PATH."""
    candidate = os.path.join(os.path.dirname(beside), name)
    if executable_file(candidate):
        return candidate
    path = module.get_bin_path(name)
    if path is None:
        module.fail_json(msg="%s needs %s, which is neither beside %s nor on the PATH (%s)"
                             % (purpose, name, beside, os.environ.get('PATH', '')))
    return path


def private_directory(module):
    """A directory of this task's own (mode 0700), inside Ansible's temporary
    directory so that it goes even if the task is killed."""
    return tempfile.mkdtemp(prefix='veltrax-', dir=module.tmpdir)


def remove_directory(path):
    shutil.rmtree(path, ignore_errors=True)


def absolute_paths(params, options):
    """The paths among the options made absolute: the programs run in the
    private directory, not where the module started."""
    for option in options:
        if params.get(option) is not None:
            params[option] = os.path.abspath(params[option])


def script_path(module, params, workdir):
    """The script to play and its text: `script`, or `content` written to
    the file script.xml of the private directory, readable by its owner only;
    the programs run there, so that their messages name it script.xml. A
    script that cannot be read fails the task with its path and the reason."""
    if params.get('content') is not None:
        text = to_bytes(params['content'], errors='surrogate_or_strict')
        path = os.path.join(workdir, SCRIPT_NAME)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, 'wb') as f:
            f.write(text)
        return SCRIPT_NAME, text
    path = params['script']
    try:
        with open(path, 'rb') as f:
            text = f.read()
    except (OSError, IOError) as e:
        module.fail_json(msg="cannot read the script '%s': %s" % (path, e.strerror))
    return path, text


# A comment of a script, and the name of a command after its '<'.
SCRIPT_COMMENT = re.compile(br'<!--.*?(-->|\Z)', re.S)
COMMAND_NAME = re.compile(br'<\s*([A-Za-z_][A-Za-z0-9_.:-]*)')

# The command that ends every script.
TERMINATOR = 'END_QUARN'


def command_names(text):
    """The names of a script's commands, in order, comments left out."""
    text = SCRIPT_COMMENT.sub(b'', text)
    return [to_text(name, errors='surrogate_or_replace').upper()
            for name in COMMAND_NAME.findall(text)]


def may_change(names):
    """Whether a script may change a board: it holds a command beside the
    terminator."""
    return any(name != TERMINATOR for name in names)


def completed_changes(result, names):
    """How many commands beside the terminator a run completed: the run's
    `commands` counts the script's own terminator when the run got to it."""
    commands = result.get('commands') or 0
    if result.get('outcome') == 'ok' and names and names[-1] == TERMINATOR:
        commands -= 1
    return commands


def log_directory(module, path):
    """`log_dir`, made (mode 0700, as the tool makes its own) when absent."""
    try:
        os.makedirs(path, mode=0o700, exist_ok=True)
    except OSError as e:
        module.fail_json(msg="log_dir %s cannot be made: %s" % (path, e.strerror))
    if not os.path.isdir(path):
        module.fail_json(msg="log_dir %s is not a directory" % path)
    return path


def exit_status(returncode):
    """A child's status as the tool's results count it: 128 plus the signal's
    number for a child that a signal ended."""
    return 128 - returncode if returncode < 0 else returncode


def signal_name(status):
    try:
        return signal.Signals(status - 128).name
    except ValueError:
        return 'signal %d' % (status - 128)


def start_program(argv, env, workdir, tag):
    """Starts a program in the private directory, with its standard output
    and error in files there (a long output never blocks it) and nothing on
    its standard input. It is invoked by its name, not its path, so that its
    messages begin as when an operator runs it ("veltrax: ERROR: ...")."""
    out = open(os.path.join(workdir, tag + '.out'), 'wb')
    err = open(os.path.join(workdir, tag + '.err'), 'wb')
    try:
        return subprocess.Popen([os.path.basename(argv[0])] + argv[1:], executable=argv[0],
                                env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                close_fds=True, cwd=workdir)
    finally:
        out.close()
        err.close()


def program_output(workdir, tag):
    """The standard output and error that start_program kept, as text."""
    texts = []
    for stream in ('out', 'err'):
        with open(os.path.join(workdir, tag + '.' + stream), 'rb') as f:
            texts.append(to_text(f.read(), errors='surrogate_or_replace'))
    return texts[0], texts[1]


def run_program(argv, env, workdir, tag):
    """Runs a program to its end: its status, standard output and error."""
    proc = start_program(argv, env, workdir, tag)
    proc.wait()
    out, err = program_output(workdir, tag)
    return exit_status(proc.returncode), out, err


def read_json(path):
    """The one JSON object a run wrote, or None when it wrote none."""
    try:
        with open(path, 'rb') as f:
            return json.loads(to_text(f.read(), errors='surrogate_or_replace'))
    except (OSError, ValueError):
        return None


def read_json_lines(path, parse=True):
    """The lines of a file of one JSON object a line, and (with `parse`) the
    objects they hold; none when the file is absent. ValueError for a line
    that is no JSON."""
    try:
        with open(path, 'rb') as f:
            texts = [to_text(line, errors='surrogate_or_replace').strip() for line in f]
    except (OSError, IOError):
        return [], []
    texts = [text for text in texts if text]
    if not parse:
        return texts, None
    # One parse of them all costs far less than one a line for thousands.
    return texts, json.loads('[' + ','.join(texts) + ']')


def reply_text(reply):
    """The board's own words from a refusing reply: "0x0023 Power control is
    locked", its status alone when it gave no message; None for no reply."""
    if not isinstance(reply, dict) or not reply.get('status'):
        return None
    if reply.get('message'):
        return '%s %s' % (reply['status'], reply['message'])
    return reply['status']


def error_text(result):
    """The first error a run reported and where, as veltrax-fleet's summary
    shows it: the board's own words for a command it refused ("0x0023 Power
    control is locked (line 3, command SET_POWER)"), else the error's message.
    None when the result names no error."""
    error = result.get('error') or {}
    message = reply_text(result.get('reply')) or error.get('message')
    if not message:
        return None
    where = result.get('where') or {}
    if where.get('line') is None:
        return message
    if where.get('column') is not None:
        return '%s (line %s, column %s)' % (message, where['line'], where['column'])
    if where.get('command') is not None:
        return '%s (line %s, command %s)' % (message, where['line'], where['command'])
    return '%s (line %s)' % (message, where['line'])


def failure_text(program, status, result, stdout, stderr):
    """Why a run failed: its error and position, else what the program said on
    its standard error and in its error lines ("veltrax: ERROR: ..."), else
    how it ended."""
    text = error_text(result or {})
    if text:
        return text
    lines = [line.strip() for line in stderr.splitlines() if line.strip()]
    marker = '%s: ERROR: ' % program
    lines += [line[len(marker):] for line in stdout.splitlines() if line.startswith(marker)]
    if lines:
        return '; '.join(lines)
    if status > 128:
        return '%s was ended by %s' % (program, signal_name(status))
    return '%s ended with status %d' % (program, status)

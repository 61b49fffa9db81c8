#!/usr/bin/python3
"""End-to-end tests of the Ansible collection veltrax.boards (ansible/).

The collection is built and installed into a temporary directory; ansible-doc
must render both modules, and their documentation must match their options;
then its example playbooks and its modules are played with ansible-playbook
(forks above 1, -vvv) against boards that orvid-sim simulates on loopback, and
every registered result is compared whole with what it must be. Last, the
board password, which the plays take from an Ansible Vault, must appear in no
output of the plays and in no file they leave behind.

    tests/ansible/run_tests.py [--build DIR] [--keep]

DIR (default: build) holds veltrax, veltrax-fleet and orvid-sim (searched
below it). Each test prints one line, PASS or FAIL with the differences; the
exit status is 1 when any failed.
"""

import argparse
import difflib
import json
import re
import os
import runpy
import select
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import textwrap
import traceback

import yaml

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.join(TOP, 'tests', 'ansible')
COLLECTION = os.path.join(TOP, 'ansible')

# The board passwords of the vault: test-only texts. The first holds every
# character the tool escapes, so that its escaped form is looked for too.
PASSWORD = 'tst-Q7&<k>"9\'zP'
OTHER_PASSWORD = 'tst-other-4M2x'
VAULT_PASSWORD = 'veltrax-test-vault-only'

# Bounds of every program the tests run, in seconds.
PLAY_TIMEOUT = 300
TOOL_TIMEOUT = 60

# The reply time-out of the plays: the silent boards' runs end after it.
REPLY_TIMEOUT = 1


def escaped(text):
    """A value as the tool sends it inside a command."""
    for char, entity in (('&', '&amp;'), ('<', '&lt;'), ('>', '&gt;'), ('"', '&quot;'),
                         ("'", '&apos;')):
        text = text.replace(char, entity)
    return text


class Failures(object):
    """The tests that failed, with what differed."""

    def __init__(self):
        self.failed = []
        self.count = 0

    def run(self, name, test, *args):
        self.count += 1
        problems = []
        try:
            test(problems, *args)
        except Exception:  # a broken test is a failed test, and the others go on
            problems.append(traceback.format_exc().rstrip())
        if problems:
            self.failed.append(name)
            print('FAIL %s' % name)
            for problem in problems:
                print('  ' + problem.replace('\n', '\n  '))
        else:
            print('PASS %s' % name)
        sys.stdout.flush()


def expect_equal(problems, what, actual, expected):
    """Records a difference between two values, shown as a diff of their JSON."""
    if actual == expected:
        return
    a = json.dumps(actual, indent=2, sort_keys=True).splitlines()
    b = json.dumps(expected, indent=2, sort_keys=True).splitlines()
    diff = '\n'.join(difflib.unified_diff(b, a, 'expected', 'actual', lineterm=''))
    problems.append('%s differs:\n%s' % (what, diff))


def find_binary(build, name):
    """A program of the build, or None."""
    for root, _, files in os.walk(build):
        if name in files and os.access(os.path.join(root, name), os.X_OK):
            return os.path.join(root, name)
    return None


def free_port():
    """A loopback port that nothing listens on: bound, then closed."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Sim(object):
    """One orvid-sim serving a fleet of boards, stopped by its pid."""

    def __init__(self, binary, directory, count, rules):
        os.makedirs(directory, mode=0o700)
        self.directory = directory
        self.boards_file = os.path.join(directory, 'boards')
        self.known_file = os.path.join(directory, 'sim-known-boards')
        self.transcript = os.path.join(directory, 'transcript')
        argv = [binary, '--boards', str(count), '--boards-file', self.boards_file,
                '--known-boards', self.known_file, '--rules', rules,
                '--transcript', self.transcript]
        self.err = open(os.path.join(directory, 'stderr'), 'wb')
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self.err)
        self.ready = self.read_ready()
        with open(self.boards_file) as f:
            self.boards = [line.strip() for line in f if line.strip()]
        self.pins = {}
        with open(self.known_file) as f:
            for line in f:
                fields = line.split()
                if len(fields) == 2 and not line.startswith('#'):
                    self.pins[fields[0]] = fields[1]
        if len(self.boards) != count:
            raise RuntimeError('orvid-sim listed %d boards, not %d' % (len(self.boards), count))

    def read_ready(self):
        ready, _, _ = select.select([self.proc.stdout], [], [], 30)
        if not ready:
            self.stop()
            raise RuntimeError('orvid-sim did not get ready in 30 s')
        return self.proc.stdout.readline().decode()

    def board(self, number):
        """The address of a board by its line number in the boards file, from 1."""
        return self.boards[number - 1]

    def accepts(self):
        """The connections accepted so far."""
        with open(self.transcript, 'rb') as f:
            return sum(1 for line in f if line.rstrip().endswith(b' accept'))

    def accepts_by_board(self):
        """The connections accepted so far on each board, by its number: the
        transcript of a fleet names board B's connection N as "B:N"."""
        counts = {}
        with open(self.transcript, 'rb') as f:
            for line in f:
                fields = line.split()
                if len(fields) == 2 and fields[1] == b'accept':
                    number = int(fields[0].split(b':')[0])
                    counts[number] = counts.get(number, 0) + 1
        return counts

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.err.close()


def write_known_boards(path, sim, changed):
    """The known-boards file of the plays: the simulator's pins, except that each
    board of `changed` is recorded with another board's key."""
    other = sim.pins[sim.board(1)]
    lines = []
    for board in sim.boards:
        lines.append('%s %s\n' % (board, other if board in changed else sim.pins[board]))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, 'w') as f:
        f.writelines(lines)


class World(object):
    """The temporary directory of one run of the tests and everything in it."""

    def __init__(self, build, keep):
        self.keep = keep
        self.root = tempfile.mkdtemp(prefix='veltrax-ansible-')
        self.sims = []
        self.outputs = []
        self.plays = {}
        self.build = build
        self.veltrax = find_binary(build, 'veltrax')
        self.fleet = find_binary(build, 'veltrax-fleet')
        self.orvid_sim = find_binary(build, 'orvid-sim')
        for name in ('home', 'tmp', 'local-tmp', 'remote-tmp', 'collections', 'dist', 'out',
                     'logs', 'inventory/group_vars/all'):
            os.makedirs(self.path(name), mode=0o700)
        self.env = self.environment()

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def environment(self):
        """Ansible confined to the temporary directory, with the project's
        programs first on PATH."""
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(('ANSIBLE_', 'VELTRAX_'))}
        dirs = []
        for program in (self.veltrax, self.fleet):
            if program and os.path.dirname(program) not in dirs:
                dirs.append(os.path.dirname(program))
        env.update(PATH=':'.join(dirs + [os.environ.get('PATH', '/usr/bin:/bin')]),
                   HOME=self.path('home'), TMPDIR=self.path('tmp'),
                   ANSIBLE_CONFIG=self.path('ansible.cfg'),
                   ANSIBLE_COLLECTIONS_PATH=self.path('collections'))
        with open(self.path('ansible.cfg'), 'w') as f:
            f.write('[defaults]\nforks = 8\nretry_files_enabled = False\n'
                    'interpreter_python = %s\nlocal_tmp = %s\nremote_tmp = %s\n'
                    'host_key_checking = False\nnocows = True\n'
                    % (sys.executable, self.path('local-tmp'), self.path('remote-tmp')))
        return env

    def run(self, argv, name, timeout=PLAY_TIMEOUT, extra_env=None):
        """Runs a program to its end; its output is kept under out/ for the
        search for the password."""
        env = dict(self.env, **(extra_env or {}))
        out_path = self.path('out', name + '.out')
        err_path = self.path('out', name + '.err')
        with open(out_path, 'wb') as out, open(err_path, 'wb') as err:
            proc = subprocess.Popen(argv, env=env, stdout=out, stderr=err, cwd=self.root)
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
                raise RuntimeError('%s did not end in %d s' % (' '.join(argv), timeout))
        self.outputs += [out_path, err_path]
        with open(out_path, 'rb') as out, open(err_path, 'rb') as err:
            return proc.returncode, out.read().decode(errors='replace'), \
                err.read().decode(errors='replace')

    def play_output(self, name):
        """What a play printed on its standard output."""
        with open(self.path('out', name + '.out'), 'rb') as f:
            return f.read().decode(errors='replace')

    def reports(self, field):
        """Whether veltrax's per-run result has the field: a run to a port that
        nothing listens on, on loopback."""
        path = self.path('probe-result.json')
        subprocess.run([self.veltrax, '-s', '127.0.0.1:%d' % free_port(), '-f', '/dev/null',
                        '-l', self.path('probe-log')], env=dict(self.env, VELTRAX_RESULT=path),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=TOOL_TIMEOUT, check=False)
        try:
            with open(path) as f:
                return field in json.load(f)
        except (OSError, ValueError):
            return False

    def missing_programs(self):
        return [name for name, path in (('veltrax', self.veltrax), ('veltrax-fleet', self.fleet),
                                        ('orvid-sim', self.orvid_sim)) if path is None]

    def start_sim(self, name, count, rules):
        sim = Sim(self.orvid_sim, self.path(name), count, rules)
        self.sims.append(sim)
        return sim

    def play(self, name, playbook, extra_args=(), extra_env=None, verbosity='-vvv'):
        """ansible-playbook on the test inventory, with -vvv unless told; returns
        its status and the results its last task wrote."""
        results = self.path('out', name + '.json')
        argv = ['ansible-playbook'] + ([verbosity] if verbosity else [])
        argv += ['-f', '8', '-i', self.path('inventory'),
                '--vault-password-file', self.path('vault-password'),
                '-e', 'results_file=%s' % results, '-e', '@' + self.path('test-vars.json')]
        status, out, err = self.run(argv + list(extra_args) + [playbook], name,
                                    extra_env=extra_env)
        if not os.path.exists(results):
            raise RuntimeError('%s wrote no results (status %d):\n%s\n%s'
                               % (name, status, out[-3000:], err[-3000:]))
        with open(results) as f:
            return status, json.load(f)

    def play_once(self, name, playbook):
        """play(), run once for the tests that read the same play; its failure
        fails each of them."""
        if name not in self.plays:
            try:
                self.plays[name] = self.play(name, playbook)
            except RuntimeError as e:
                self.plays[name] = e
        if isinstance(self.plays[name], RuntimeError):
            raise self.plays[name]
        return self.plays[name]

    def close(self):
        for sim in self.sims:
            sim.stop()
        if self.keep:
            print('kept %s' % self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)


# The files of the built collection.
COLLECTION_FILES = sorted([
    'COPYING', 'MANIFEST.json', 'FILES.json', 'README.md', 'meta', 'meta/runtime.yml',
    'changelogs', 'changelogs/config.yaml', 'changelogs/fragments',
    'changelogs/fragments/1.0.0.yml', 'changelogs/fragments/results-and-values.yml',
    'plugins', 'plugins/modules',
    'plugins/modules/script.py', 'plugins/modules/fleet.py', 'plugins/module_utils',
    'plugins/module_utils/veltrax.py', 'playbooks', 'playbooks/script_per_board.yml',
    'playbooks/fleet_per_site.yml', 'examples', 'examples/inventory.yml',
    'examples/power-on.xml', 'examples/group_vars', 'examples/group_vars/all',
    'examples/group_vars/all/vars.yml', 'examples/group_vars/boards',
    'examples/group_vars/boards/vars.yml',
])


def test_build_and_install(problems, world):
    """ansible-galaxy builds the collection with exactly its files, and installs it."""
    status, out, err = world.run(['ansible-galaxy', 'collection', 'build', COLLECTION,
                                  '--output-path', world.path('dist')], 'galaxy-build')
    expect_equal(problems, 'build status', status, 0)
    tarball = world.path('dist', 'veltrax-boards-1.0.0.tar.gz')
    with tarfile.open(tarball) as tar:
        names = sorted(name.rstrip('/') for name in tar.getnames())
    expect_equal(problems, 'files of the collection', names, COLLECTION_FILES)
    status, out, err = world.run(['ansible-galaxy', 'collection', 'install', '-p',
                                  world.path('collections'), tarball], 'galaxy-install')
    expect_equal(problems, 'install status', (status, err), (0, ''))


def option_table(options):
    """Each option's type, and its required, choices and default where set: the
    part that a module's documentation and its argument table must agree on."""
    table = {}
    for name, option in options.items():
        entry = {'type': option.get('type', 'str')}
        for key in ('required', 'choices', 'default'):
            if option.get(key) not in (None, False):
                entry[key] = option[key]
        table[name] = entry
    return table


def test_docs(problems, world, name):
    """ansible-doc renders the module; its documented options are its options;
    its examples use only them and its RETURN parses."""
    fqcn = 'veltrax.boards.' + name
    status, out, err = world.run(['ansible-doc', fqcn], 'doc-' + name)
    expect_equal(problems, 'ansible-doc status', status, 0)
    if not out.startswith('> VELTRAX.BOARDS.%s ' % name.upper()):
        problems.append('ansible-doc output begins %r' % out[:80])
    status, out, err = world.run(['ansible-doc', '-j', fqcn], 'doc-json-' + name)
    expect_equal(problems, 'ansible-doc -j status', status, 0)
    doc = json.loads(out)[fqcn]
    source = load_module(world, name)
    expect_equal(problems, 'documented options', option_table(doc['doc']['options']),
                 option_table(source['ARGUMENT_SPEC']))
    examples = yaml.safe_load(doc['examples'])
    for task in [task for task in examples if fqcn in task]:
        unknown = sorted(set(task[fqcn]) - set(source['ARGUMENT_SPEC']))
        expect_equal(problems, 'unknown options in the example %r' % task['name'], unknown, [])
    expect_equal(problems, 'RETURN is a mapping', isinstance(doc['return'], dict), True)


def load_module(world, name):
    """The names a module of the installed collection defines, for its ARGUMENT_SPEC."""
    collections = world.path('collections')
    if collections not in sys.path:
        sys.path.insert(0, collections)
    path = os.path.join(collections, 'ansible_collections', 'veltrax', 'boards', 'plugins',
                        'modules', name + '.py')
    return runpy.run_path(path, run_name='veltrax_boards_' + name)


# The boards of the site plays: the line numbers of the simulator's boards.
SITE_A = (1, 2, 3, 4)           # ok, refusing, changed key, silent
SITE_B = (5, 6, 7, 8)           # ok, no password, ok, ok
CHANGED_KEY = 3
NO_PASSWORD = 6


def write_inventory(world, sim):
    """Two sites of four boards, each with a management host that is this
    machine (a local connection), and the vault that holds the password."""
    def site(numbers, mgmt):
        hosts = {}
        for n in numbers:
            hosts['board%d' % n] = {'board_address': sim.board(n)}
            if n == NO_PASSWORD:
                hosts['board%d' % n]['veltrax_values'] = {'USER': 'admin'}
        return {'vars': {'management_host': mgmt}, 'hosts': hosts}

    local = {'ansible_connection': 'local'}
    inventory = {'all': {'children': {
        'management': {'hosts': {'mgmt-a': dict(local, site='site_a'),
                                 'mgmt-b': dict(local, site='site_b')}},
        'boards': {'children': {'site_a': site(SITE_A, 'mgmt-a'),
                                'site_b': site(SITE_B, 'mgmt-b')}}}}}
    with open(world.path('inventory', 'hosts.yml'), 'w') as f:
        json.dump(inventory, f, indent=2)
    with open(world.path('inventory', 'group_vars', 'all', 'vars.yml'), 'w') as f:
        json.dump({'veltrax_values': {'USER': 'admin', 'PW': '{{ vault_board_password }}'},
                   'veltrax_trust': 'strict',
                   'veltrax_known_boards': world.path('known_boards'),
                   'veltrax_log_dir': world.path('logs', 'site'),
                   'veltrax_reply_timeout': REPLY_TIMEOUT,
                   'veltrax_script': os.path.join(HERE, 'data', 'power.xml')}, f, indent=2)
    fd = os.open(world.path('vault-password'), os.O_WRONLY | os.O_CREAT, 0o600)
    with os.fdopen(fd, 'w') as f:
        f.write(VAULT_PASSWORD + '\n')
    vault = world.path('inventory', 'group_vars', 'all', 'vault.yml')
    plain = json.dumps({'vault_board_password': PASSWORD,
                        'vault_other_password': OTHER_PASSWORD}) + '\n'
    proc = subprocess.run(['ansible-vault', 'encrypt', '--vault-password-file',
                           world.path('vault-password'), '--output', vault, '-'],
                          input=plain.encode(), env=world.env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=TOOL_TIMEOUT)
    if proc.returncode != 0:
        raise RuntimeError('ansible-vault encrypt failed: %s' % proc.stderr.decode())


def script_line(number):
    with open(os.path.join(HERE, 'data', 'power.xml')) as f:
        return f.read().splitlines()[number - 1]


# The fields of veltrax's per-run result that not every build reports:
# whether the build under test does, found at the start.
TOOL_FIELDS = {'reply': False, 'sent': False}

# The board's own words of the rules' refusing boards.
LOCKED = {'status': '0x0023', 'message': 'Power control is locked'}


def refusal_text(where):
    """How a refusal of the rules' boards reads, with its place."""
    if TOOL_FIELDS['reply']:
        return '0x0023 Power control is locked (%s)' % where
    return 'The ORVID board has returned an error (%s)' % where


def board_result(sim, n, log_dir, **fields):
    """What the script module returns for board n: an ok run, changed by
    `fields`. `commands` counts the script's commands that the board took, its
    terminator included; a terminator sent after an error is not one of them;
    `sent` counts the commands written to it, the default as many."""
    board = sim.board(n)
    result = {'board': board, 'status': 0, 'outcome': 'ok', 'error': None, 'where': None,
              'commands': 4, 'tls': {'version': 'TLSv1.3', 'cipher': 'TLS_AES_256_GCM_SHA384'},
              'pin': sim.pins[board], 'trust': 'pin', 'log': os.path.join(log_dir, board),
              'stdout': '', 'stderr': '', 'changed': True, 'failed': False, 'reply': None}
    result.update(fields)
    result.setdefault('sent', result['commands'])
    for field, reported in TOOL_FIELDS.items():
        if not reported:
            del result[field]
    return result


def comparable(result):
    """A registered result without what varies from run to run (seconds), the
    lines Ansible adds, and the invocation, which is compared on its own."""
    result = dict(result)
    for key in ('stdout_lines', 'stderr_lines', 'invocation', 'seconds', 'warnings',
                'deprecations'):
        result.pop(key, None)
    return result


def seconds_problem(result):
    seconds = result.get('seconds')
    if not isinstance(seconds, (int, float)) or seconds < 0 or seconds > PLAY_TIMEOUT:
        return 'seconds of %s is %r' % (result.get('board'), seconds)
    return None


def expected_site_results(world, sim):
    """Every board's result of the per-board play, the tool's console whole."""
    logs = world.path('logs', 'site')
    script = os.path.join(HERE, 'data', 'power.xml')
    missing_column = script_line(2).index('${PW}') + 1
    return {
        'board1': board_result(sim, 1, logs),
        'board2': board_result(
            sim, 2, logs, status=3, outcome='board error', commands=2, sent=3, failed=True,
            error={'code': 12, 'message': 'The ORVID board has returned an error'},
            where={'line': 4, 'command': 'SET_POWER'}, reply=LOCKED,
            msg=refusal_text('line 4, command SET_POWER'),
            stdout='Sending (13):\n<END_QUARN/>\n\n'
                   'veltrax: ERROR: The ORVID board has returned an error\n'
                   'veltrax: in reply to the command at line 4 of %s: %s\n'
                   % (script, script_line(4))),
        'board3': board_result(
            sim, 3, logs, status=3, outcome='untrusted', commands=0, failed=True,
            changed=False, tls=None, trust='refused',
            error={'code': 14, 'message': "The board's certificate is not trusted"},
            msg="The board's certificate is not trusted",
            stdout="veltrax: ERROR: The board's certificate is not trusted\n"),
        'board4': board_result(
            sim, 4, logs, status=3, outcome='timed out', commands=1, sent=2, failed=True,
            error={'code': 16, 'message': 'The ORVID board did not answer in time'},
            msg='The ORVID board did not answer in time',
            stdout='veltrax: ERROR: The ORVID board did not answer in time\n'),
        'board5': board_result(sim, 5, logs),
        'board6': board_result(
            sim, 6, logs, status=3, outcome='value missing', commands=0, failed=True,
            changed=False,
            error={'code': 17, 'message': 'A value named in the script is not defined'},
            where={'line': 2, 'column': missing_column},
            msg='A value named in the script is not defined (line 2, column %d)'
                % missing_column,
            stdout='veltrax: ERROR: A value named in the script is not defined\n'
                   'veltrax: at line 2, column %d of %s\n'
                   'veltrax: ERROR: There were no commands executed from this script\n'
                   % (missing_column, script)),
        'board7': board_result(sim, 7, logs),
        'board8': board_result(sim, 8, logs),
    }


def test_script_per_board(problems, world, sim):
    """The example playbook of one task a board: every outcome, with forks above 1."""
    accepted = sim.accepts()
    status, results = world.play('per-board', os.path.join(HERE, 'playbooks', 'per_board.yml'))
    expect_equal(problems, 'ansible-playbook status', status, 2)
    expected = expected_site_results(world, sim)
    for host in sorted(expected):
        result = results.get(host, {})
        expect_equal(problems, host, comparable(result), expected[host])
        problem = seconds_problem(result)
        if problem:
            problems.append(problem)
    # The changed-key board got a TCP connection and a handshake, nothing else;
    # every board was connected to once.
    expect_equal(problems, 'connections accepted', sim.accepts() - accepted, 8)


def test_check_mode(problems, world, sim):
    """--check plays nothing: nothing is changed, no board is connected to, and the
    board without its password fails with the problem."""
    accepted = sim.accepts()
    status, results = world.play('per-board-check',
                                 os.path.join(HERE, 'playbooks', 'per_board.yml'), ['--check'])
    expect_equal(problems, 'ansible-playbook status', status, 2)
    for host in sorted(results):
        result = results[host]
        want_failed = host == 'board%d' % NO_PASSWORD
        # changed as a run of the script would report it when it succeeds.
        expect_equal(problems, host + ' changed, failed, status',
                     (result.get('changed'), result.get('failed', False), result.get('status')),
                     (not want_failed, want_failed, 3 if want_failed else 0))
    expect_equal(problems, 'connections accepted', sim.accepts() - accepted, 0)


def board_results(fleet_result):
    """The fleet module's results, one JSON line a board, read."""
    return [json.loads(line) for line in fleet_result.get('json_lines', [])]


def test_fleet_per_site(problems, world, sim):
    """The example playbook of one task a site: each management host plays its
    site's boards, both at once."""
    status, results = world.play('per-site', os.path.join(HERE, 'playbooks', 'per_site.yml'),
                                 extra_env={'ANSIBLE_PIPELINING': 'true'})
    expect_equal(problems, 'ansible-playbook status', status, 2)
    expect_equal(problems, 'summaries', {host: results[host].get('summary') for host in results},
                 {'mgmt-a': {'ok': 1, 'board_error': 1, 'untrusted': 1, 'timed_out': 1,
                             'total': 4},
                  'mgmt-b': {'ok': 4, 'total': 4}})
    expect_equal(problems, 'failed boards',
                 {host: results[host].get('failed_boards') for host in results},
                 {'mgmt-a': [sim.board(2), sim.board(3), sim.board(4)], 'mgmt-b': []})
    expect_equal(problems, 'changed, failed',
                 {host: (results[host].get('changed'), results[host].get('failed', False))
                  for host in results},
                 {'mgmt-a': (True, True), 'mgmt-b': (True, False)})
    # The failed boards' results, each with its reason; the ok boards' lines
    # are not returned.
    expected = expected_site_results(world, sim)
    for host, numbers in (('mgmt-a', SITE_A), ('mgmt-b', SITE_B)):
        got = [(r.get('board'), r.get('outcome'), r.get('status'), r.get('commands'),
                (r.get('error') or {}).get('code'), r.get('reason'))
               for r in results[host].get('failed_results', [])]
        want = []
        for n in numbers:
            e = expected['board%d' % n] if n != NO_PASSWORD else board_result(sim, n, '')
            if e['outcome'] != 'ok':
                want.append((e['board'], e['outcome'], e['status'], e['commands'],
                             (e['error'] or {}).get('code'), e['msg']))
        expect_equal(problems, host + ' failed results', got, want)
        expect_equal(problems, host + ' json_lines', 'json_lines' in results[host], False)
    reasons = ', '.join('%s (%s: %s)' % (e[0], e[1], e[5]) for e in [
        (sim.board(2), 'board error', 0, 0, 0, refusal_text('line 4, command SET_POWER')),
        (sim.board(3), 'untrusted', 0, 0, 0, "The board's certificate is not trusted"),
        (sim.board(4), 'timed out', 0, 0, 0, 'The ORVID board did not answer in time')])
    # Each site's run keeps its records in a directory of its own.
    run_dir = world.path('logs', 'site', 'site_a')
    results_file = os.path.join(run_dir, 'results.jsonl')
    expect_equal(problems, 'mgmt-a msg', results['mgmt-a'].get('msg'),
                 '3 of 4 boards did not succeed: 1 board error, 1 untrusted, 1 timed out; '
                 + reasons + "; every board's result is in " + results_file)
    expect_equal(problems, 'run directories and results files',
                 {host: (results[host].get('run_dir'), results[host].get('results_file'))
                  for host in results},
                 {'mgmt-a': (run_dir, results_file),
                  'mgmt-b': (world.path('logs', 'site', 'site_b'),
                             world.path('logs', 'site', 'site_b', 'results.jsonl'))})
    with open(results_file) as f:
        expect_equal(problems, 'the boards of mgmt-a\'s results.jsonl',
                     sorted(json.loads(line)['board'] for line in f),
                     sorted(sim.board(n) for n in SITE_A))


def login_records(board, declaration_end):
    """The records of a verbose run of the cases' login script on an ok board:
    the login shows its placeholders, the password masked, and counts the
    bytes sent, the password's escaped form included."""
    sent = '<LOGIN USER_LOGIN="admin" PASSWORD="%s"/>\n' % escaped(PASSWORD)
    reply = 'Receiving (48):\n<RESPONSE STATUS="0x0000" MESSAGE="No error"/>\n\n\n'
    return ('IP Address is: %s\n' % board +
            'Sending (23):\n<?xml version="1.0"?>%s\n' % declaration_end +
            'Sending (%d):\n<LOGIN USER_LOGIN="${USER}" PASSWORD="********"/>\n\n' % len(sent) +
            reply + 'Sending (19):\n<GET_POWER_STATE/>\n\n' + reply +
            'Sending (13):\n<END_QUARN/>\n\n' + reply)


def test_cases(problems, world, sim):
    """The modules' own cases: content with records, bad parameters, the fleet
    over a boards file."""
    status, results = world.play_once('cases', os.path.join(HERE, 'playbooks', 'cases.yml'))
    expect_equal(problems, 'ansible-playbook status', status, 0)
    board = sim.board(1)
    logs = world.path('logs', 'cases')
    expect_equal(problems, 'content_verbose', comparable(results['content_verbose']),
                 board_result(sim, 1, logs, commands=3,
                              stdout=login_records(board, '\r\n')))
    with open(os.path.join(logs, board)) as f:
        expect_equal(problems, 'the log of content_verbose', f.read(),
                     login_records(board, '\n') + 'No errors detected\n')
    for name, want in expected_case_messages(world).items():
        got = results[name]
        expect_equal(problems, name, (got.get('failed'), got.get('changed'), got.get('msg')),
                     (True, False, want))
    # A password written with character references, which the board reads as
    # s3cret!x and quotes: the module's output shows it masked, never in clear.
    numeric = results['numeric_references']
    stdout = numeric.get('stdout', '')
    expect_equal(problems, 'numeric_references failed, shown in clear, quote masked',
                 (numeric.get('failed'), 's3cret' in stdout, 'MESSAGE="********"' in stdout),
                 (False, False, True))
    fleet_file = results['fleet_file']
    expect_equal(problems, 'fleet over the boards file', fleet_file.get('summary'),
                 {'ok': 5, 'board_error': 1, 'untrusted': 1, 'timed_out': 1, 'total': 8})
    # A script that only reads is never changed; one that ran is.
    expect_equal(problems, 'read_only_run failed, changed, commands',
                 tuple(results['read_only_run'].get(k) for k in ('failed', 'changed', 'commands')),
                 (False, False, 3))
    # A short plain value masks nothing: the board's words come whole, and the
    # value is shown among the task's arguments (-vvv).
    plain = results['plain_short']
    expect_equal(problems, 'plain_short failed, changed, msg',
                 (plain.get('failed'), plain.get('changed'), plain.get('msg')),
                 (True, True, refusal_text('line 4, command SET_POWER')))
    shown = re.findall(r'"plain_values": \{\s*"USER": "a"\s*\}', world.play_output('cases'))
    expect_equal(problems, 'plain_values shown in the -vvv output', len(shown), 1)
    no_connection = results['no_connection']
    expect_equal(problems, 'no_connection stdout', no_connection.get('stdout'),
                 'SIO_connect failure!!!\n')
    expect_equal(problems, 'fleet_empty', tuple(results['fleet_empty'].get(k) for k in (
        'failed', 'changed', 'summary', 'failed_boards', 'status', 'msg')),
        (False, False, {'total': 0}, [], 0, None))


def test_cases_check_mode(problems, world):
    """The modules' cases in check mode: every value given, the script module
    passes; a value missing, either module fails; neither changes anything."""
    status, results = world.play_once('cases', os.path.join(HERE, 'playbooks', 'cases.yml'))
    check_ok = comparable(results['check_ok'])
    expect_equal(problems, 'check_ok status, changed, problems',
                 (check_ok.get('status'), check_ok.get('changed'), check_ok.get('problems')),
                 (0, True, []))
    for name in ('check_missing', 'fleet_check'):
        got = results[name]
        expect_equal(problems, name + ' changed, failed, status',
                     (got.get('changed'), got.get('failed'), got.get('status')), (False, True, 3))
    # changed predicted as a run that succeeds would report it.
    for name, changed in (('check_terminator', False), ('check_read_only', False),
                          ('fleet_check_ok', True)):
        got = results[name]
        expect_equal(problems, name + ' changed, failed, status',
                     (got.get('changed'), got.get('failed', False), got.get('status')),
                     (changed, False, 0))


def expected_case_messages(world):
    """The messages of the cases that fail before anything runs."""
    return {
        'script_and_content': 'parameters are mutually exclusive: script|content',
        'no_program': 'veltrax-nowhere is not installed on this host: no veltrax-nowhere on '
                      'the PATH (%s); install it, or give its path as executable'
                      % world.env['PATH'],
        'bad_name': "values: 'PW-1' is not a value name: letters, digits and _, not starting "
                    "with a digit",
        'bad_value': 'values: the value of PW holds a NUL, CR or LF, which no command can '
                     'carry',
        'bad_board': "board '../board' cannot name a log file: it is empty, '.' or '..', or "
                     "holds a '/'",
        'both_values': 'values and plain_values both name USER: give each value in one of '
                       'them',
        'script_directory_run': "cannot read the script '%s': Is a directory"
                                % os.path.join(HERE, 'data'),
        'no_connection': '%s: connection failed: Connection refused' % world.dead_board,
    }


# The fleet of the fleet module's test: 200 simulated boards.
FLEET_SIZE = 200
FLEET_REFUSING = range(11, 21)
FLEET_CHANGED_KEY = range(21, 26)
FLEET_SILENT = range(26, 31)
FLEET_NO_PASSWORD = range(31, 36)
FLEET_OTHER_PASSWORD = range(36, 41)


def fleet_outcome(n):
    if n in FLEET_REFUSING:
        return 'board error'
    if n in FLEET_CHANGED_KEY:
        return 'untrusted'
    if n in FLEET_SILENT:
        return 'timed out'
    if n in FLEET_NO_PASSWORD:
        # Their run is stopped by the check before the play: no board of it is
        # played.
        return 'not run'
    return 'ok'


def test_fleet(problems, world, fleet_sim, dead_port):
    """The fleet module over 200 boards mixing outcomes, with per-board values
    (five boards without the password, whose run the check before the play
    stops), a duplicate, a name that cannot name a log and a board that refuses
    connections: its counts, failed boards and per-board results."""
    status, result = world.play('fleet', os.path.join(HERE, 'playbooks', 'fleet.yml'))
    expect_equal(problems, 'ansible-playbook status', status, 0)
    dead = '127.0.0.1:%d' % dead_port
    expect_equal(problems, 'summary', result.get('summary'),
                 {'ok': 175, 'board_error': 10, 'untrusted': 5, 'timed_out': 5,
                  'refused': 1, 'not_run': 5, 'connection_failed': 1, 'total': 202})
    failed = [fleet_sim.board(n) for n in range(1, FLEET_SIZE + 1) if fleet_outcome(n) != 'ok']
    expect_equal(problems, 'failed boards', result.get('failed_boards'),
                 failed + ['bad/name', dead])
    got = [(r.get('board'), r.get('outcome')) for r in board_results(result)]
    want = [(fleet_sim.board(n), fleet_outcome(n)) for n in range(1, FLEET_SIZE + 1)]
    # The board listed again is played once, for its first line.
    want += [('bad/name', 'refused'), (dead, 'connection failed')]
    expect_equal(problems, 'outcome of each board', sorted(got), sorted(want))
    expect_equal(problems, 'changed, failed', (result.get('changed'), result.get('failed')),
                 (True, True))
    # The failed boards' lines, each with the reason the summary gives.
    failed_lines = [r for r in board_results(result) if r.get('outcome') != 'ok']
    for line in failed_lines:
        where = line.get('where') or {}
        if line['outcome'] == 'board error':
            line['reason'] = refusal_text('line %d, command %s' % (where['line'],
                                                                   where['command']))
        else:
            line['reason'] = line['error']['message']
    expect_equal(problems, 'failed results', result.get('failed_results'), failed_lines)
    column = script_line(2).index('${PW}') + 1
    missing = ('not played: %s:2:%d: A value named in the script is not defined: ${PW}'
               % (os.path.join(HERE, 'data', 'power.xml'), column))
    expect_equal(problems, 'the reasons of the boards without the password',
                 [r['reason'] for r in failed_lines if r['outcome'] == 'not run'],
                 [missing] * len(FLEET_NO_PASSWORD))
    # Each board got the password of its own values, or none: the simulator's
    # transcript names the board (B) of every record it received ("B:N recv").
    logins = {}
    with open(fleet_sim.transcript, 'rb') as f:
        for line in f.read().decode(errors='replace').splitlines():
            fields = line.split(' ', 2)
            if len(fields) == 3 and fields[1] == 'recv' and '<LOGIN ' in fields[2]:
                board = int(fields[0].split(':')[0])
                for name, password in (('main', PASSWORD), ('other', OTHER_PASSWORD)):
                    if 'PASSWORD=\\"%s\\"' % escaped(password) in fields[2]:
                        logins[board] = name
    want = {}
    for n in range(1, FLEET_SIZE + 1):
        if n not in FLEET_CHANGED_KEY and n not in FLEET_NO_PASSWORD:
            want[n] = 'other' if n in FLEET_OTHER_PASSWORD else 'main'
    expect_equal(problems, 'the password each board got', logins, want)


# The fleet of 1,000 boards and its refusing boards (big_fleet.rules).
BIG_FLEET_SIZE = 1000
BIG_FLEET_REFUSING = (101, 302, 503, 704, 905)

# The most that the output of the failed task of 1,000 boards may be.
FAILED_TASK_OUTPUT_LIMIT = 20000


def test_big_fleet_failure(problems, world, big_sim):
    """A fleet task of 1,000 boards of which five refuse: what the play prints
    of the failed task stays small, and names the five boards with the board's
    own words; the result holds every board's line only in the run's file."""
    status, result = world.play('big-fleet', os.path.join(HERE, 'playbooks', 'big_fleet.yml'),
                                verbosity=None)
    expect_equal(problems, 'ansible-playbook status', status, 0)
    refusing = [big_sim.board(n) for n in BIG_FLEET_REFUSING]
    expect_equal(problems, 'summary, failed boards, failed',
                 (result.get('summary'), result.get('failed_boards'), result.get('failed')),
                 ({'ok': BIG_FLEET_SIZE - 5, 'board_error': 5, 'total': BIG_FLEET_SIZE},
                  refusing, True))
    reason = refusal_text('line 4, command SET_POWER')
    expect_equal(problems, 'msg', result.get('msg'),
                 '5 of 1000 boards did not succeed: 5 board error; ' +
                 ', '.join('%s (board error: %s)' % (board, reason) for board in refusing))
    fatal = [line for line in world.play_output('big-fleet').splitlines()
             if line.startswith('fatal: [mgmt-a]: FAILED! => ')]
    expect_equal(problems, 'fatal lines', len(fatal), 1)
    for line in fatal:
        if len(line) >= FAILED_TASK_OUTPUT_LIMIT:
            problems.append('the failed task printed %d characters' % len(line))
        for board in refusing:
            if '%s (board error: %s)' % (board, reason) not in line:
                problems.append('the failed task does not name %s with its reason' % board)
    expect_equal(problems, 'json_lines returned', 'json_lines' in result, False)


# The fleets of the roll-out tests and their refusing boards (rollouts.rules).
ROLLOUT_SIZE = 200
ROLLOUT_REFUSING = (2, 3)


def readme_examples():
    """The tasks that the collection's README shows, by their names."""
    with open(os.path.join(COLLECTION, 'README.md')) as f:
        text = f.read()
    examples = {}
    for block in re.findall(r'```yaml\n(.*?)```', text, re.S):
        tasks = yaml.safe_load(textwrap.dedent(block))
        if isinstance(tasks, list) and tasks and isinstance(tasks[0], dict):
            examples[tasks[0].get('name')] = tasks[0]
    return examples


# The README's examples that the tests play as they stand.
README_THRESHOLD = 'Power on the site; up to 5 boards may fail'
README_RESCUE = 'Power on the site, once more for the boards that no command reached'


def write_play(world, name, tasks, registered):
    """A playbook of tasks on mgmt-a, then the registered results written to
    results_file; returns its path."""
    write = {'name': 'Write the results',
             'ansible.builtin.copy': {
                 'dest': '{{ results_file }}', 'mode': '0600',
                 'content': "{{ dict(results | zip(results | map('extract', vars)))"
                            " | to_nice_json }}"},
             'vars': {'results': registered}, 'delegate_to': 'localhost'}
    play = [{'name': name, 'hosts': 'mgmt-a', 'gather_facts': False,
             'tasks': tasks + [write]}]
    path = world.path(name.replace(' ', '-') + '.yml')
    with open(path, 'w') as f:
        yaml.safe_dump(play, f, sort_keys=False)
    return path


def reasons_of(result):
    return [(r.get('board'), r.get('outcome'), r.get('reason'))
            for r in result.get('failed_results', [])]


def test_rollouts(problems, world, sim):
    """The roll-out options played: a failure limit not reached succeeds and
    lists the failed boards; a canary that fails leaves the rest not run; a
    start rate; and the README's threshold with failed_when, as written."""
    with open(os.path.join(HERE, 'playbooks', 'rollouts.yml')) as f:
        tasks = yaml.safe_load(f)[0]['tasks']
    tasks.append(readme_examples()[README_THRESHOLD])
    playbook = write_play(world, 'rollouts', tasks, ['below_limit', 'canary', 'rate', 'power_on'])
    status, results = world.play('rollouts', playbook)
    expect_equal(problems, 'ansible-playbook status', status, 0)
    boards = sim.boards
    refusing = [sim.board(n) for n in ROLLOUT_REFUSING]
    login = '0x005f Login failed (line 2, command LOGIN)'
    for name in ('below_limit', 'power_on'):
        got = results[name]
        expect_equal(problems, name, (got.get('failed', False), got.get('summary'),
                                      reasons_of(got), got.get('unreached_boards')),
                     (False, {'ok': ROLLOUT_SIZE - 2, 'board_error': 2, 'total': ROLLOUT_SIZE},
                      [(board, 'board error', login) for board in refusing], []))
    canary = results['canary']
    expect_equal(problems, 'canary', (canary.get('failed'), canary.get('summary'),
                                      reasons_of(canary), canary.get('unreached_boards')),
                 (True, {'ok': 1, 'board_error': 2, 'not_run': ROLLOUT_SIZE - 3,
                         'total': ROLLOUT_SIZE},
                  [(board, 'board error', login) for board in refusing] +
                  [(board, 'not run', 'a canary board failed') for board in boards[3:]],
                  boards[3:]))
    rate = results['rate']
    expect_equal(problems, 'rate', (rate.get('failed', False), rate.get('summary')),
                 (False, {'ok': 10, 'total': 10}))


def test_readme_rescue(problems, world, sim):
    """The README's block and rescue, as written: the first run stops after
    two failed boards, the rescue plays again exactly the boards that no
    command reached, and no board is connected to twice."""
    playbook = write_play(world, 'rescue', [readme_examples()[README_RESCUE]],
                          ['power_on', 'power_on_again'])
    before = sim.accepts_by_board()
    status, results = world.play('rescue', playbook,
                                 ['-e', json.dumps({'site_boards': sim.boards})])
    expect_equal(problems, 'ansible-playbook status', status, 0)
    first, again = results['power_on'], results['power_on_again']
    refusing = [sim.board(n) for n in ROLLOUT_REFUSING]
    unreached = first.get('unreached_boards') or []
    not_run = [r['board'] for r in first.get('failed_results', []) if r['outcome'] == 'not run']
    expect_equal(problems, 'the first run: failed, refusing boards, unreached = not run',
                 (first.get('failed'), first.get('failed_boards', [])[:2], unreached),
                 (True, refusing, not_run))
    if not unreached:
        problems.append('the first run left no board unreached: the limit stopped nothing')
    expect_equal(problems, 'the reasons of the boards not run',
                 sorted(set(r['reason'] for r in first.get('failed_results', [])
                            if r['outcome'] == 'not run')), ['stopped after 2 failures'])
    expect_equal(problems, 'the rescue: failed, summary',
                 (again.get('failed', False), again.get('summary')),
                 (False, {'ok': len(unreached), 'total': len(unreached)}))
    after = sim.accepts_by_board()
    connections = dict((n, after.get(n, 0) - before.get(n, 0))
                       for n in range(1, ROLLOUT_SIZE + 1))
    expect_equal(problems, 'boards connected to other than once',
                 dict((n, c) for n, c in connections.items() if c != 1), {})


def write_test_vars(world, sim, fleet_sim, dead_port, big_sim):
    """The variables of the plays that hold no secret."""
    fleet_boards = [fleet_sim.board(n) for n in range(1, FLEET_SIZE + 1)]
    fleet_boards += [fleet_sim.board(1), 'bad/name', '127.0.0.1:%d' % dead_port]
    password_boards = [fleet_sim.board(n) for n in range(1, FLEET_SIZE + 1)
                       if n not in FLEET_NO_PASSWORD and n not in FLEET_OTHER_PASSWORD]
    test_vars = {
        'first_board': sim.board(1),
        'refusing_board': sim.board(2),
        'dead_board': '127.0.0.1:%d' % dead_port,
        'script_directory': os.path.join(HERE, 'data'),
        'boards_file': sim.boards_file,
        'cases_log_dir': world.path('logs', 'cases'),
        'fleet_boards': fleet_boards,
        'password_boards': password_boards + ['bad/name', '127.0.0.1:%d' % dead_port],
        'other_password_boards': [fleet_sim.board(n) for n in FLEET_OTHER_PASSWORD],
        'fleet_known_boards': world.path('fleet_known_boards'),
        'fleet_log_dir': world.path('logs', 'fleet'),
        'big_fleet_boards': big_sim.boards,
        'site_boards': world.rollout_sim.boards,
        'power_on_script': os.path.join(HERE, 'data', 'power.xml'),
        'big_fleet_known_boards': world.path('big_known_boards'),
    }
    with open(world.path('test-vars.json'), 'w') as f:
        json.dump(test_vars, f, indent=2)


def test_secrets(problems, world, sims):
    """The password appears in no output of the plays, in no file left behind,
    and Ansible's temporary directories hold nothing; the boards did get it."""
    # The passwords' letters before their first special character: every form a
    # leak could take (as sent, escaped for a command, in JSON, in Python's
    # repr) keeps them.
    marks = [re.match(r'[A-Za-z0-9-]*', password).group(0)
             for password in (PASSWORD, OTHER_PASSWORD)]
    transcripts = [sim.transcript for sim in sims]
    for transcript in transcripts:
        with open(transcript, 'rb') as f:
            if escaped(PASSWORD).encode() not in f.read():
                problems.append('%s lacks the password: the boards never got it' % transcript)
    vault = world.path('inventory', 'group_vars', 'all', 'vault.yml')
    for root, _, files in os.walk(world.root):
        for name in files:
            path = os.path.join(root, name)
            if path in transcripts or path == vault or os.path.islink(path):
                continue
            with open(path, 'rb') as f:
                data = f.read()
            for mark in marks:
                if mark.encode() in data:
                    problems.append('%s holds a password (%s)' % (
                        os.path.relpath(path, world.root),
                        'an output of a play' if path in world.outputs else 'a file left behind'))
    for directory in ('remote-tmp', 'local-tmp', 'tmp'):
        left = []
        for root, _, files in os.walk(world.path(directory)):
            left += [os.path.relpath(os.path.join(root, name), world.root) for name in files]
        expect_equal(problems, 'files left in %s' % directory, left, [])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--build', default=os.path.join(TOP, 'build'))
    parser.add_argument('--keep', action='store_true', help='keep the temporary directory')
    args = parser.parse_args()
    world = World(os.path.abspath(args.build), args.keep)
    failures = Failures()
    try:
        failures.run('the collection builds and installs', test_build_and_install, world)
        failures.run('ansible-doc veltrax.boards.script', test_docs, world, 'script')
        failures.run('ansible-doc veltrax.boards.fleet', test_docs, world, 'fleet')
        missing = world.missing_programs()
        if missing:
            print('FAIL the plays: no %s under %s; build the project first'
                  % (', '.join(missing), world.build))
            failures.failed.append('the plays')
            return 1
        sim = world.start_sim('sim-sites', 8, os.path.join(HERE, 'data', 'boards.rules'))
        write_known_boards(world.path('known_boards'), sim, [sim.board(CHANGED_KEY)])
        fleet_sim = world.start_sim('sim-fleet', FLEET_SIZE,
                                    os.path.join(HERE, 'data', 'fleet.rules'))
        write_known_boards(world.path('fleet_known_boards'), fleet_sim,
                           [fleet_sim.board(n) for n in FLEET_CHANGED_KEY])
        big_sim = world.start_sim('sim-big', BIG_FLEET_SIZE,
                                  os.path.join(HERE, 'data', 'big_fleet.rules'))
        write_known_boards(world.path('big_known_boards'), big_sim, [])
        world.rollout_sim = world.start_sim('sim-rollouts', ROLLOUT_SIZE,
                                            os.path.join(HERE, 'data', 'rollouts.rules'))
        rescue_sim = world.start_sim('sim-rescue', ROLLOUT_SIZE,
                                     os.path.join(HERE, 'data', 'rollouts.rules'))
        dead_port = free_port()
        world.dead_board = '127.0.0.1:%d' % dead_port
        for field in TOOL_FIELDS:
            TOOL_FIELDS[field] = world.reports(field)
        write_inventory(world, sim)
        write_test_vars(world, sim, fleet_sim, dead_port, big_sim)
        failures.run('script per board: ok, refusing, changed key, silent, no password',
                     test_script_per_board, world, sim)
        failures.run('script per board in check mode', test_check_mode, world, sim)
        failures.run('fleet per site', test_fleet_per_site, world, sim)
        failures.run('the modules\' cases', test_cases, world, sim)
        failures.run('the modules\' cases in check mode', test_cases_check_mode, world)
        failures.run('fleet over 200 boards', test_fleet, world, fleet_sim, dead_port)
        failures.run('a failed fleet of 1,000 boards prints little', test_big_fleet_failure,
                     world, big_sim)
        failures.run('the roll-out options and the README\'s threshold', test_rollouts, world,
                     world.rollout_sim)
        failures.run('the README\'s rescue of the boards not reached', test_readme_rescue, world,
                     rescue_sim)
        failures.run('the password stays secret', test_secrets, world, world.sims)
    finally:
        world.close()
    print('%d tests, %d failed' % (failures.count, len(failures.failed)))
    return 1 if failures.failed else 0


if __name__ == '__main__':
    sys.exit(main())

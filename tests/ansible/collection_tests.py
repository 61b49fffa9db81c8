#!/usr/bin/python3
"""ansible-test sanity and units on the collection veltrax.boards (ansible/),
offline.

ansible-test wants the collection at ansible_collections/veltrax/boards, so a
copy of ansible/ is made there in a temporary directory. Each sanity test runs
in a virtual environment of its own, which ansible-test fills with pip from
the internet; here each is made from the system's site packages instead
(Debian's pylint, pycodestyle, voluptuous, yamllint and PyYAML), and nothing
is installed into it.

    tests/ansible/collection_tests.py sanity|units [--keep] [ansible-test options ...]

The unit tests (ansible/tests/unit) run on Debian's pytest. The one sanity
test that cannot run so is skipped: changelog, whose antsibull-changelog
Debian does not package. The exit status is that of ansible-test: 0 when
every test passed.
"""

import os
import shutil
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COLLECTION = os.path.join(TOP, 'ansible')

# The tests that need a package that this machine's Debian does not offer.
SKIPPED = ('changelog',)


def offline_environments():
    """Makes ansible-test's sanity environments from the system's site
    packages, and installs nothing into them."""
    from ansible_test._internal import venv
    from ansible_test._internal.commands import sanity
    make = venv.create_virtual_environment

    def from_system(args, python, path, system_site_packages=False, pip=False):
        return make(args, python, path, True, pip)

    def install_nothing(*args, **kwargs):
        return None

    sanity.create_virtual_environment = from_system
    sanity.run_pip = install_nothing


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ('sanity', 'units'):
        sys.stderr.write('usage: %s sanity|units [--keep] [ansible-test options ...]\n'
                         % sys.argv[0])
        return 2
    kind = sys.argv[1]
    argv = sys.argv[2:]
    keep = '--keep' in argv
    argv = [arg for arg in argv if arg != '--keep']
    root = tempfile.mkdtemp(prefix='veltrax-%s-' % kind)
    try:
        tree = os.path.join(root, 'ansible_collections', 'veltrax', 'boards')
        shutil.copytree(COLLECTION, tree, symlinks=True,
                        ignore=shutil.ignore_patterns('__pycache__', '*.pyc', '*.tar.gz'))
        # ansible-test keeps its environments under ~/.ansible/test: a home of
        # this run's own, so that none of an earlier run is taken.
        os.environ['HOME'] = os.path.join(root, 'home')
        os.makedirs(os.environ['HOME'])
        os.chdir(tree)
        offline_environments()
        from ansible_test._internal import main as ansible_test
        version = '%d.%d' % sys.version_info[:2]
        command = ['ansible-test', kind, '--python', version, '--local', '--color', 'no']
        if kind == 'sanity':
            for test in SKIPPED:
                command += ['--skip-test', test]
        try:
            ansible_test(command + argv)
        except SystemExit as e:
            return e.code if isinstance(e.code, int) else 1
        return 0
    finally:
        if keep:
            print('%s: kept %s' % (kind, root))
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())

"""Running programs outside the test process: the installer, the virtual
environment maker and the type checker.

Such a program runs as a user would run it: without the test run's preloads
(the sanitizer runtimes) and without its module path.  A program or package
the machine lacks skips the test, with the reason; under CI (CI=true in the
environment, as CI services and `make test CI=true` set it) it fails the test
instead, since .ci/run installs everything these tests need.
"""
import os
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
PY3 = sys.version_info[0] >= 3
# tools/make-venv's status for a piece the machine lacks.
VENV_MISSING = 2


def in_ci():
    return os.environ.get('CI') == 'true'


def clean_env(**extra):
    """The environment without the test run's preloads and module path."""
    env = dict((k, v) for k, v in os.environ.items()
               if k not in ('LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'PYTHONPATH',
                            'PYTHONUSERBASE', 'PYTHONNOUSERSITE', 'PYTHONMALLOC'))
    env.update(extra)
    return env


def run(args, cwd, env=None):
    """(status, output as text) of args run in cwd, stderr with stdout."""
    proc = subprocess.Popen(args, cwd=cwd, env=env if env is not None else clean_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = proc.communicate()[0]
    return proc.returncode, out.decode('utf-8', 'replace')


def lacking(test, reason):
    """Ends test for a missing program or package: a failure under CI, a skip
    otherwise."""
    if in_ci():
        test.fail('CI needs this: ' + reason)
    test.skipTest(reason)


def find_program(name):
    for place in os.environ.get('PATH', '').split(os.pathsep):
        path = os.path.join(place, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def make_venv(test, directory):
    """A virtual environment of this interpreter in directory, ready for an
    offline pip install (tools/make-venv); its python.  Python 3 only."""
    status, out = run([sys.executable, os.path.join(ROOT, 'tools', 'make-venv'), directory], ROOT)
    if status == VENV_MISSING:
        lacking(test, out.strip())
    test.assertEqual(status, 0, out)
    return os.path.join(directory, 'bin', 'python')


def mypy(test):
    """The mypy program (Debian's mypy package), or the lack handled."""
    found = find_program('mypy')
    if not found:
        lacking(test, 'mypy is not installed (Debian: apt-get install mypy)')
    return found

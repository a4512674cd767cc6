"""setup.py installs a module that imports from outside the source tree: on
2.7 with pip into a prefix and with `setup.py install --user`, on Python 3
with pip into a virtual environment, offline, the type stubs beside it."""
import os
import shutil
import sys
import sysconfig
import tempfile
import unittest

import support
from external import PY3, ROOT, clean_env, make_venv, mypy, run

# What a fresh clone gives setup.py: its sources, headers, stubs and README.
SOURCE_PARTS = ['setup.py', 'README.md', 'engine', 'module', 'ztrel-stubs']
# Run by the installed module: where it came from and that it works.
CHECK = ("import pickle, ztrel; t = ztrel.ztGraph([(1, 2), (2, 3)]); "
         "assert pickle.loads(pickle.dumps(t)) == t and sorted(t.tclosure().items()) == "
         "[(1, 2), (1, 3), (2, 3)]; assert ztrel.ztSet.__doc__.startswith('ztSet(init)'); "
         "print(ztrel.__file__)")
# Offline, with the setuptools already there, and nothing left in the user's
# pip cache (the wheel pip builds on 3 would be kept there).
PIP_INSTALL = ['-m', 'pip', 'install', '--no-index', '--no-build-isolation',
               '--disable-pip-version-check', '--no-cache-dir']
# A program typed against the installed stubs: line 3 uses what a set lacks.
TYPED = ("from ztrel import ztSet\n"
         "n: int = ztSet([1]).member(1)\n"
         "ztSet([1]).keys()\n")


class InstallFixture(unittest.TestCase):
    """A copy of the sources in a temporary directory, and a directory
    elsewhere to import from."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='ztrel-install-')
        self.src = os.path.join(self.tmp, 'src')
        os.mkdir(self.src)
        for part in SOURCE_PARTS:
            path = os.path.join(ROOT, part)
            if os.path.isdir(path):
                shutil.copytree(path, os.path.join(self.src, part))
            else:
                shutil.copy(path, self.src)
        self.elsewhere = os.path.join(self.tmp, 'elsewhere')
        os.mkdir(self.elsewhere)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def assertImportsFrom(self, python, place, env):
        rc, out = run([python, '-c', CHECK], self.elsewhere, env)
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.strip().startswith(place), out)


@unittest.skipIf(PY3, 'Python 3 installs into a virtual environment: VenvInstallTests')
class InstallTests(InstallFixture):
    def test_pip_install_into_a_prefix(self):
        prefix = os.path.join(self.tmp, 'prefix')
        rc, out = run([sys.executable] + PIP_INSTALL + ['--prefix', prefix, '.'], self.src)
        self.assertEqual(rc, 0, out)
        site = os.path.join(prefix, 'lib', 'python2.7', 'site-packages')
        self.assertTrue(os.path.exists(os.path.join(site, 'ztrel.so')), out)
        self.assertFalse(os.path.exists(os.path.join(site, 'ztrel-stubs')), out)
        self.assertImportsFrom(sys.executable, site, clean_env(PYTHONPATH=site))

    def test_setup_install_user(self):
        user = os.path.join(self.tmp, 'user')
        rc, out = run([sys.executable, 'setup.py', 'install', '--user'], self.src,
                      clean_env(PYTHONUSERBASE=user))
        self.assertEqual(rc, 0, out)
        self.assertImportsFrom(sys.executable, user, clean_env(PYTHONUSERBASE=user))


@unittest.skipUnless(PY3, 'the venv install is the Python 3 way; 2.7 has InstallTests')
class VenvInstallTests(InstallFixture):
    def test_pip_install_into_a_venv(self):
        python = make_venv(self, os.path.join(self.tmp, 'venv'))
        rc, out = run([python] + PIP_INSTALL + ['.'], self.src)
        self.assertEqual(rc, 0, out)
        rc, site = run([python, '-c', "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                       self.elsewhere)
        site = site.strip()
        self.assertEqual(rc, 0, site)
        module = 'ztrel' + sysconfig.get_config_var('EXT_SUFFIX')
        self.assertTrue(os.path.exists(os.path.join(site, module)), out)
        self.assertTrue(os.path.exists(os.path.join(site, 'ztrel-stubs', '__init__.pyi')), out)
        self.assertImportsFrom(python, site, clean_env())
        # A type checker pointed at the venv finds the stubs there (PEP 561).
        program = os.path.join(self.elsewhere, 'typed.py')
        with open(program, 'w') as f:
            f.write(TYPED)
        # mypy asks the venv's python for its search path by running a script
        # of its own, whose directory would come first on that path and shadow
        # the standard library (3.12 and 3.13 then fail to start);
        # PYTHONSAFEPATH keeps the script's directory off the path.
        rc, out = run([mypy(self), '--python-executable', python, '--no-error-summary',
                       '--cache-dir', os.path.join(self.tmp, 'mypy-cache'), program], self.elsewhere,
                      clean_env(PYTHONSAFEPATH='1'))
        self.assertEqual([line.split(': error:')[0] for line in out.splitlines() if ': error:' in line],
                         ['typed.py:3'], out)


if __name__ == '__main__':
    support.main()

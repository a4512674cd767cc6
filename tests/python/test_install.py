"""setup.py installs a module that imports from outside the source tree."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import support

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
# What a fresh clone gives setup.py: its sources, headers and README.
SOURCE_PARTS = ['setup.py', 'README.md', 'engine', 'module']
# Run by the installed module: where it came from and that it works.
CHECK = ("import pickle, ztrel; t = ztrel.ztGraph([(1, 2), (2, 3)]); "
         "assert pickle.loads(pickle.dumps(t)) == t and sorted(t.tclosure().items()) == "
         "[(1, 2), (1, 3), (2, 3)]; assert ztrel.ztSet.__doc__.startswith('ztSet(init)'); "
         "print(ztrel.__file__)")


def clean_env(**extra):
    """The environment without the test run's preloads and module path: the
    compiler and the installed module run as a user would run them."""
    env = dict((k, v) for k, v in os.environ.items()
               if k not in ('LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'PYTHONPATH',
                            'PYTHONUSERBASE', 'PYTHONNOUSERSITE'))
    env.update(extra)
    return env


def run(args, cwd, env):
    """The command's exit status and its output, as text."""
    proc = subprocess.Popen(args, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = proc.communicate()[0]
    return proc.returncode, out.decode('utf-8', 'replace')


class InstallTests(unittest.TestCase):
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

    def assertImportsFrom(self, place, env):
        rc, out = run([sys.executable, '-c', CHECK], self.elsewhere, env)
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.strip().startswith(place), out)

    def test_pip_install_into_a_prefix(self):
        prefix = os.path.join(self.tmp, 'prefix')
        rc, out = run([sys.executable, '-m', 'pip', 'install', '--no-index', '--no-build-isolation',
                       '--disable-pip-version-check', '--prefix', prefix, '.'], self.src, clean_env())
        self.assertEqual(rc, 0, out)
        site = os.path.join(prefix, 'lib', 'python%d.%d' % sys.version_info[:2], 'site-packages')
        self.assertTrue(os.path.exists(os.path.join(site, support.MODULE_FILE)), out)
        self.assertImportsFrom(site, clean_env(PYTHONPATH=site))

    def test_setup_install_user(self):
        user = os.path.join(self.tmp, 'user')
        rc, out = run([sys.executable, 'setup.py', 'install', '--user'], self.src,
                      clean_env(PYTHONUSERBASE=user))
        self.assertEqual(rc, 0, out)
        self.assertImportsFrom(user, clean_env(PYTHONUSERBASE=user))


if __name__ == '__main__':
    support.main()

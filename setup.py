"""Builds and installs the ztrel extension module, for CPython 2.7 or 3.8 and later.

    python2.7 -m pip install .            (or: python2.7 setup.py install --user)
    python3 -m pip install --no-index --no-build-isolation .   (in a virtual environment)

The sources and flags are those of the CMake build (CMakeLists.txt): every
.cpp under engine/ and module/, compiled as C++17 with g++ (or $CXX), and
linked with it, which brings in the C++ runtime.  distutils would use the C
compiler and the C flags the interpreter was built with, so build_ext below
swaps in the C++ compiler and compiles the sources in parallel.  Nothing is
fetched: only this interpreter's setuptools is used (on Python 3, with
--no-build-isolation, the environment's setuptools and wheel).

On Python 3 the type stubs, the stub-only package ztrel-stubs, are installed
beside the module.
"""
import glob
import io
import os
import re
import sys
import sysconfig
from multiprocessing.pool import ThreadPool

# setuptools first: from 3.12 the interpreter has no distutils of its own, and
# on every host setuptools then supplies the distutils that the rest imports.
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.install import install
from distutils.command.install import install as plain_install

HERE = os.path.dirname(os.path.abspath(__file__))
PY3 = sys.version_info[0] >= 3
BUILD_DIR = 'setup-py%d.%d.%d' % sys.version_info[:3] if PY3 else 'setup'

# The flags of CMakeLists.txt (a RelWithDebInfo build without the debug
# information): C++17, -O3 with link-time optimisation, the warnings, hidden
# symbols so that the module's init function is the only export.
CXX_FLAGS = ['-std=c++17', '-O3', '-flto=auto', '-DNDEBUG', '-fPIC', '-pthread',
             '-Wall', '-Wextra', '-fno-strict-aliasing',
             '-fvisibility=hidden', '-fvisibility-inlines-hidden']


def read(*parts):
    with io.open(os.path.join(HERE, *parts), encoding='utf-8') as f:
        return f.read()


def version():
    return re.search(r'#define ZTREL_VERSION "([^"]+)"', read('module', 'version.h')).group(1)


def sources():
    found = []
    for part in ('engine', 'module'):
        found += sorted(glob.glob(os.path.join(part, '*.cpp')))
    return found


class BuildCxx(build_ext):
    """build_ext with the C++ compiler, the project's flags and parallel jobs."""

    def build_extensions(self):
        cxx = os.environ.get('CXX', 'g++').split()
        compiler = self.compiler
        # The interpreter's headers are system headers, as in the CMake
        # build: -isystem takes precedence over the -I that distutils adds.
        include = ['-isystem', sysconfig.get_paths()['include']]
        compiler.set_executables(compiler_so=cxx + CXX_FLAGS + include,
                                 linker_so=cxx + ['-shared', '-pthread', '-O3', '-flto=auto'])
        compiler.compile = self.parallel_compile(compiler)
        build_ext.build_extensions(self)

    @staticmethod
    def parallel_compile(compiler):
        def compile(sources, output_dir=None, macros=None, include_dirs=None,
                    debug=0, extra_preargs=None, extra_postargs=None, depends=None):
            macros, objects, extra_postargs, pp_opts, build = compiler._setup_compile(
                output_dir, macros, include_dirs, sources, depends, extra_postargs)
            cc_args = compiler._get_cc_args(pp_opts, debug, extra_preargs)

            def one(obj):
                if obj in build:
                    src, ext = build[obj]
                    compiler._compile(obj, src, ext, cc_args, extra_postargs, pp_opts)

            pool = ThreadPool(min(8, len(objects)) or 1)
            try:
                pool.map(one, objects)
            finally:
                pool.close()
            return objects
        return compile

    def get_libraries(self, ext):
        # The interpreter that loads the module supplies its symbols; like
        # the CMake build, the module does not link libpython.
        return ext.libraries


class PlainInstall(install):
    """Installs the module file itself, never an egg, also when setup.py is
    run by hand: `setup.py install --user` then needs no existing site
    directory and no .pth file.  pip's own calls install this way already."""

    def run(self):
        plain_install.run(self)


# The stubs describe the Python 3 interface; 2.7 has no use for them.
STUBS = {'packages': ['ztrel-stubs'], 'package_data': {'ztrel-stubs': ['__init__.pyi']}} if PY3 else {}

setup(
    name='ztrel',
    version=version(),
    description='Hashed sets, dicts and graphs for Python that compute as relations',
    long_description=read('README.md'),
    long_description_content_type='text/markdown',
    python_requires='>=2.7, !=3.0.*, !=3.1.*, !=3.2.*, !=3.3.*, !=3.4.*, !=3.5.*, !=3.6.*, !=3.7.*',
    # The module file is ztrel.so on 2.7 and ztrel plus the interpreter's
    # EXT_SUFFIX (ztrel.cpython-311-x86_64-linux-gnu.so) on 3, as build_ext names it.
    ext_modules=[Extension('ztrel', sources=sources(),
                           include_dirs=['engine', 'module'],
                           depends=glob.glob('engine/*.h') + glob.glob('module/*.h'))],
    cmdclass={'build_ext': BuildCxx, 'install': PlainInstall},
    # A directory of its own under build/, apart from the CMake build's files:
    # build/setup for 2.7, build/setup-py3.11.7 for a Python 3, so that two
    # interpreters of one version (Debian's 3.11.2, pyenv's 3.11.7) never
    # share object files.
    options={'build': {'build_base': os.path.join('build', BUILD_DIR)}},
    zip_safe=False,
    **STUBS
)

"""Builds and installs the ztrel extension module.

    python2.7 -m pip install .            (or: python2.7 setup.py install --user)

The sources and flags are those of the CMake build (CMakeLists.txt): every
.cpp under engine/ and module/, compiled as C++17 with g++ (or $CXX), and
linked with it, which brings in the C++ runtime.  distutils would use the C
compiler and the C flags the interpreter was built with, so build_ext below
swaps in the C++ compiler and compiles the sources in parallel.  Nothing is
fetched: only this interpreter's setuptools is used.
"""
import glob
import os
import re
import sys
from multiprocessing.pool import ThreadPool

from distutils.command.install import install as plain_install
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.install import install

HERE = os.path.dirname(os.path.abspath(__file__))

# The flags of CMakeLists.txt (a RelWithDebInfo build without the debug
# information): C++17, -O3 with link-time optimisation, the warnings, hidden
# symbols so that initztrel is the only export.
CXX_FLAGS = ['-std=c++17', '-O3', '-flto=auto', '-DNDEBUG', '-fPIC', '-pthread',
             '-Wall', '-Wextra', '-fno-strict-aliasing',
             '-fvisibility=hidden', '-fvisibility-inlines-hidden']


def version():
    with open(os.path.join(HERE, 'module', 'version.h')) as f:
        return re.search(r'#define ZTREL_VERSION "([^"]+)"', f.read()).group(1)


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
        include = ['-isystem', self.python_include()]
        compiler.set_executables(compiler_so=cxx + CXX_FLAGS + include,
                                 linker_so=cxx + ['-shared', '-pthread', '-O3', '-flto=auto'])
        compiler.compile = self.parallel_compile(compiler)
        build_ext.build_extensions(self)

    @staticmethod
    def python_include():
        from distutils import sysconfig
        return sysconfig.get_python_inc()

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


setup(
    name='ztrel',
    version=version(),
    description='Hashed sets, dicts and graphs for Python 2.7 that compute as relations',
    long_description=open(os.path.join(HERE, 'README.md')).read(),
    python_requires='>=2.7, <3',
    ext_modules=[Extension('ztrel', sources=sources(),
                           include_dirs=['engine', 'module'],
                           depends=glob.glob('engine/*.h') + glob.glob('module/*.h'))],
    cmdclass={'build_ext': BuildCxx, 'install': PlainInstall},
    # A directory of its own under build/, apart from the CMake build's files.
    options={'build': {'build_base': os.path.join('build', 'setup')}},
    zip_safe=False,
)

"""Every >>> example runs: README.md, docs/*.md and the docstrings of the
module, its functions, the three types and every method."""
import doctest
import glob
import io
import os
import re
import unittest

import support
from support import PY3
import ztrel

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
TEXT_FILES = [os.path.join(ROOT, 'README.md')] + sorted(glob.glob(os.path.join(ROOT, 'docs', '*.md')))
FUNCTIONS = ['ztSet', 'ztDict', 'ztGraph', 'ztUndump', 'ztKeyPut']
METHODS = ['member', 'add', 'delete_arc', 'has_key', 'choose_key', 'Clean', 'neighbors', 'dump',
           'dget', 'dtest', 'reachable', 'subset', 'items', 'keys', 'values', 'ident', 'remap',
           'restrict', 'tclosure', 'Soil', 'Wash', '__reduce__', '__setstate__']
FLAGS = doctest.ELLIPSIS

# A markdown fence whose info string names a host, ```py2 or ```py3, holds
# examples that run only there: what the two hosts show differently.  Any
# other fence runs on both.
HOST_FENCE = 'py3' if PY3 else 'py2'
HOST_BLOCK = re.compile(r'(?ms)^```(py2|py3)[ \t]*\n.*?^```[ \t]*$')


def for_this_host(text):
    """The text without the fenced blocks marked for the other host."""
    return HOST_BLOCK.sub(lambda m: m.group(0) if m.group(1) == HOST_FENCE else '', text)


# Methods whose docstring need not show an example: they return None and
# only set a mark.
NO_EXAMPLE = ('Soil', 'Wash', '__setstate__')


def docstrings():
    """(name, what, docstring) of everything help() shows."""
    yield 'ztrel', 'module', ztrel.__doc__
    for f in FUNCTIONS:
        yield f, 'function', getattr(ztrel, f).__doc__
    for kind in support.KINDS:
        t = kind()
        yield type(t).__name__, 'type', t.__doc__
        for m in METHODS:
            yield m, 'method', getattr(t, m).__doc__


class DocTests(unittest.TestCase):
    def run_examples(self, name, text):
        # A markdown fence ends an example's expected output.
        text = re.sub(r'(?m)^```.*$', '', for_this_host(text))
        test = doctest.DocTestParser().get_doctest(text, {}, name, name, 0)
        runner = doctest.DocTestRunner(optionflags=FLAGS)
        report = []
        runner.run(test, out=report.append)
        self.assertEqual(runner.failures, 0, ''.join(report))
        return runner.tries

    def test_text_files(self):
        for path in TEXT_FILES:
            with io.open(path, encoding='utf-8') if PY3 else open(path) as f:
                tries = self.run_examples(os.path.relpath(path, ROOT), f.read())
            self.assertGreater(tries, 0, path)  # each file shows examples

    def test_host_blocks(self):
        # Of two blocks marked for one host each, this host's runs and the
        # other's is left out; unmarked examples run on both.
        text = ('```\n>>> 1\n1\n```\n'
                '```py2\n>>> 2\n2\n>>> 3\n3\n```\n'
                '```py3\n>>> 4\n4\n>>> 5\n5\n>>> 6\n6\n```\n'
                '```\n>>> 7\n7\n```\n')
        self.assertEqual(self.run_examples('host blocks', text), 5 if PY3 else 4)
        other = text.replace('```py2', '```py0').replace('```py3', '```py2').replace('```py0', '```py3')
        self.assertEqual(self.run_examples('host blocks swapped', other), 4 if PY3 else 5)

    def test_docstrings(self):
        for name, _, doc in docstrings():
            self.run_examples(name, doc)

    def test_help_answers(self):
        # A function's or method's docstring starts with its call and shows
        # an example; every docstring of a call that can fail names an error.
        for name, what, doc in docstrings():
            self.assertTrue(doc, name)
            if what in ('function', 'method'):
                self.assertIn(name + '(', doc.splitlines()[0], name)
                if name not in NO_EXAMPLE:
                    self.assertIn('>>>', doc, name)
                self.assertIn('Raises', doc, name)

    def test_help_renders(self):
        import pydoc
        text = pydoc.plain(pydoc.render_doc(ztrel))
        for f in FUNCTIONS:
            self.assertIn(getattr(ztrel, f).__doc__.splitlines()[0], text)
        text = pydoc.plain(pydoc.render_doc(ztrel.ztGraph().tclosure))
        self.assertIn('transitive closure', text)


if __name__ == '__main__':
    support.main()

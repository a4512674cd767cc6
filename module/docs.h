// docs.h: the docstrings that help() shows for the module, its functions,
// the three types and every method.  Their >>> examples are run by
// tests/python/test_docs.py, so they must stay true.
#ifndef ZTREL_MODULE_DOCS_H
#define ZTREL_MODULE_DOCS_H

// Builds Python help text as constexpr character arrays in one namespace, joined from adjacent
// string literals at compile time. Wording that several entries share sits in macros, because a
// literal can be joined to a macro's literals but not to another array. Each macro supplies its
// own line breaks, so the text around it must end or continue its line to suit. The arrays have
// static storage, so a pointer to one stays valid for the whole run, and internal linkage, so
// several sources can include them. Expected output in the examples is compared as text, which
// makes spacing, quotes and listing order matter.
#define ZT_ARGS_NOTE "Called with several arguments, it receives them as one tuple.\n"

namespace docs {

// In the first example the pairs join on 'bob', the value of one and the key of the other, so
// composition leaves only ('ann', 'cy'). The union keeps the shared 2 once. Its three elements are
// printed without sorted(), so a change to hashing or cell order would change the expected line.
constexpr const char module[] =
    "Hashed sets, dicts and graphs that compute as relations.\n"
    "\n"
    "ztSet(init), ztDict(init) and ztGraph(init) make tables: a set of\n"
    "elements, a mapping of each key to one value, and a mapping of each key\n"
    "to any number of values (a set of pairs: a relation, a directed graph).\n"
    "init is nothing, an integer (a size hint, never an element), a list or\n"
    "tuple of elements or (key, value) pairs, another table, or any other\n"
    "iterable but a string, read once into a list.\n"
    "\n"
    "Operators build new tables: + and | union, & intersection, - difference,\n"
    "* composition (a set acts as its identity relation), ~ transposition.\n"
    "hash(t) freezes t and the tables it holds as values; frozen tables can be\n"
    "keys and elements of tables, and a table used as a lookup key (p in t,\n"
    "t[p]) is hashed, so frozen, too.  < orders by size first and is not\n"
    "transitive (see docs/api.md).\n"
    "ztUndump and ztKeyPut build records; see the dump, dget and dtest methods.\n"
    "\n"
    "Reference: docs/api.md; guide: docs/guide.md.\n"
    "\n"
    ">>> from ztrel import ztSet, ztGraph\n"
    ">>> parent = ztGraph([('ann', 'bob'), ('bob', 'cy')])\n"
    ">>> parent * parent\n"
    "ztGraph([('ann', 'cy')])\n"
    ">>> ztSet([1, 2]) + ztSet([2, 3])\n"
    "ztSet([1, 2, 3])\n";

// What the three factories share, after their first line.
#define ZT_INIT_DOC                                                             \
    "\n"                                                                        \
    "init is one of: nothing (an empty table); an integer, a size hint for\n"   \
    "that many entries, never an element; a list or tuple; a table of any\n"    \
    "kind, whose items are copied; any other iterable but a str or unicode,\n"  \
    "read once into a list that is then used (see below).  Several arguments\n" \
    "are one tuple: f(a, b, c) is f((a, b, c)).\n"                              \
    "The hint lies in the C int range (beyond it, 2**31 raises the TypeError\n" \
    "below) and its room is allocated at once: 28 to 56 bytes per hinted\n"     \
    "entry for a set, 44 to 88 for a dict or graph (ztSet(10**8): 3.5 GiB).\n"  \
    "Raises TypeError \"initializer must be integer or list or tuple or\n"      \
    "zt-Table\" for anything else (a str, None), the parser's TypeError for\n"  \
    "an item that is not a pair (dicts and graphs), the hashing error for an\n" \
    "unhashable key, and what an iterable raises while it is read.\n"           \
    "\n"

// The first line must end in a newline: ZT_INIT_DOC opens with another, which makes the blank line
// after the signature, and closes with a blank line before the text that follows. In the examples
// ztSet(1, 2) is read as ztSet((1, 2)) and holds two elements, while ztSet(10) takes 10 as a size
// hint and stays empty. The quoted 3.5 GiB for 10**8 entries is about 37.6 bytes each, inside the
// stated range of 28 to 56.
constexpr const char ztSet[] = "ztSet(init) -> a new ztSet: a set of elements.\n" ZT_INIT_DOC
                               "Equal elements are kept once.  Another iterable gives its\n"
                               "elements, as set() takes them: a dict gives its keys.\n"
                               "\n"
                               ">>> from ztrel import ztSet\n"
                               ">>> ztSet([1, 1, 2]), ztSet(1, 2), ztSet(10)\n"
                               "(ztSet([1, 2]), ztSet([1, 2]), ztSet([]))\n"
                               ">>> ztSet(x * x for x in range(3)), ztSet({1: 'a'})\n"
                               "(ztSet([0, 1, 4]), ztSet([1]))\n";

// Unlike ztSet, which takes a Python dict's keys, this factory takes its items, so {1: 'a'}
// becomes the pair (1, 'a'). In the first example 'b' replaces the unequal 'a' under key 1, so the
// result has one item and is also dirty, which its repr does not show. A set has no values to
// give, so the element 5 becomes (5, 5).
constexpr const char ztDict[] =
    "ztDict(init) -> a new ztDict: each key maps to one value.\n" ZT_INIT_DOC
    "Items are (key, value) pairs; for a key named twice the last value\n"
    "stays (and the dict is dirty when the values differ).  From a set, each\n"
    "element maps to itself.  Another iterable is read as dict() reads it:\n"
    "a dict gives its items, an object with a keys method (k, init[k]) for\n"
    "each k of init.keys(), any other iterable its pairs.\n"
    "\n"
    ">>> from ztrel import ztDict, ztSet\n"
    ">>> ztDict([(1, 'a'), (1, 'b')])\n"
    "ztDict([(1, 'b')])\n"
    ">>> ztDict(ztSet([5]))\n"
    "ztDict([(5, 5)])\n"
    ">>> ztDict({1: 'a'}), ztDict((k, k * k) for k in range(3))\n"
    "(ztDict([(1, 'a')]), ztDict([(0, 0), (1, 1), (2, 4)]))\n";

// Of the three pairs given, the second (1, 2) is a duplicate and is dropped, so len() is 2
// although there is only one key. The neighbors are sorted so that the example does not depend on
// the order of the cells.
constexpr const char ztGraph[] =
    "ztGraph(init) -> a new ztGraph: each key maps to any number of values.\n" ZT_INIT_DOC
    "Items are (key, value) pairs; every distinct pair is kept, so len()\n"
    "counts pairs.  Another iterable is read as dict() reads it: a dict\n"
    "gives its items, an object with a keys method (k, init[k]) for each k\n"
    "of init.keys(), any other iterable its pairs.\n"
    "\n"
    ">>> from ztrel import ztGraph\n"
    ">>> g = ztGraph([(1, 2), (1, 3), (1, 2)])\n"
    ">>> len(g), sorted(g.neighbors(1))\n"
    "(2, [2, 3])\n"
    ">>> ztGraph(enumerate('ab'))\n"
    "ztGraph([(0, 'a'), (1, 'b')])\n";

// The one-key case does not unpack: under ('a',) the tuple (1, 2) is stored whole as the value of
// 'a'. With ('a', 'b') the same tuple is split by position into 1 and 2. This mirrors dump, which
// returns a bare value for a one-key tuple, so the two stay inverse only if both keep that special
// case.
constexpr const char ztUndump[] =
    "ztUndump(keys, values) -> a new ztDict mapping keys[i] to values[i].\n"
    "\n"
    "keys is a non-empty tuple.  With one key the values argument itself is\n"
    "the value; with several it must be a tuple of as many values.  The\n"
    "reverse of d.dump(keys).\n"
    "Raises TypeError \"ztUndump called with no args\", \"ztUndump requires 2\n"
    "args, first must be tuple\", \"ztUndump -- nonunary tuple with non-tuple\",\n"
    "\"ztUndump -- tuple lengths don't match\"; ValueError \"ztUndump: tuple\n"
    "must be non-empty\".\n"
    "\n"
    ">>> from ztrel import ztUndump\n"
    ">>> ztUndump(('a',), (1, 2))\n"
    "ztDict([('a', (1, 2))])\n"
    ">>> sorted(ztUndump(('a', 'b'), (1, 2)).items())\n"
    "[('a', 1), ('b', 2)]\n";

// For ann, dump(('city',)) gives 'Oslo', so index maps 'Oslo' to ('p1', ann) and 'Oslo' is
// returned. The record for bob has no 'city', so nobody maps 'p2' to it and index is left alone.
// Filing a record key of None under (None,) keeps the result unambiguous: a returned None means
// that the record lacked a key.
constexpr const char ztKeyPut[] =
    "ztKeyPut(record, keys, index, id, nullbag) -> the record key, or None.\n"
    "\n"
    "Files the pair (id, record) in index under record.dump(keys) (a record\n"
    "key of None is filed under (None,)) and returns that key.  When the record\n"
    "lacks one of the keys, maps id to record in nullbag and returns None.\n"
    "record, index and nullbag are ztDicts or ztGraphs; a graph index keeps\n"
    "every record filed under one key, a dict index the last one.\n"
    "Raises TypeError \"KeyPut requires 5 arguments\", \"KeyPut requires dict,\n"
    "dumper, index, psuedokey, nullbag\", \"first arg of KeyPut must be ztDict\n"
    "or ztGraph\" (also third, fifth), \"second arg of KeyPut must be tuple\",\n"
    "\"dictionary dump requires nonempty tuple arg\", and \"table has been\n"
    "hashed, it is now immutable\" for a frozen index or nullbag.\n"
    "\n"
    ">>> from ztrel import ztDict, ztGraph, ztKeyPut\n"
    ">>> index, nobody = ztGraph(), ztDict()\n"
    ">>> ann = ztDict([('name', 'ann'), ('city', 'Oslo')])\n"
    ">>> ztKeyPut(ann, ('city',), index, 'p1', nobody)\n"
    "'Oslo'\n"
    ">>> index.keys()\n"
    "['Oslo']\n"
    ">>> print(ztKeyPut(ztDict([('name', 'bob')]), ('city',), index, 'p2', nobody))\n"
    "None\n"
    ">>> nobody.keys()\n"
    "['p2']\n";

// The argument must be a string literal, since it is joined to the literals that follow; a comma
// inside it does no harm. The method list is kept by hand: its 21 names are the methods documented
// below except __reduce__ and __setstate__, so a method added or renamed there has to be changed
// here too. Each line but the last needs its trailing backslash.
#define ZT_TYPE_DOC(what)                                                               \
    what "\n"                                                                           \
         "\n"                                                                           \
         "Made by the module function of the same name.  The types share these\n"       \
         "methods; one that does not apply to a kind raises TypeError:\n"               \
         "  member add delete_arc has_key neighbors choose_key subset\n"                \
         "  items keys values ident tclosure reachable remap restrict\n"                \
         "  dump dget dtest Clean Soil Wash\n"                                          \
         "Protocols: len(t), t[k], t[k] = v, del t[k], iter(t) (a snapshot list,\n"     \
         "made first), x in t, hash(t) (freezes t), comparison (by size first;\n"       \
         "not transitive), repr, pickle and copy.\n"                                    \
         "Operators: + | & - * ~ (see help(ztrel)).  help(t.add) and so on show each\n" \
         "method.\n"

// The type texts carry the suffix Type because ztSet, ztDict and ztGraph already name the factory
// texts in this namespace. The three differ only in their first line.
constexpr const char setType[] = ZT_TYPE_DOC("ztSet: a hashed set of elements.");
constexpr const char dictType[] = ZT_TYPE_DOC("ztDict: a hashed mapping of each key to one value.");
constexpr const char graphType[] =
    ZT_TYPE_DOC("ztGraph: a hashed relation, each key mapped to any number of values.");

// The meaning of two arguments depends on the kind: a set sees one tuple element, a dict or graph
// a key and a value. In the example key 1 exists both times, but member(1, 3) is 0 because the
// stored value is 2; has_key(1) would be 1 in either case.
constexpr const char member[] =
    "t.member(element) or t.member(key, value) -> 1 or 0.\n"
    "\n"
    "Set: 1 when the element is stored (member(1, 2) tests the tuple (1, 2)).\n"
    "Dict: 1 when key maps to a value equal to value.  Graph: 1 when the pair\n"
    "is stored.\n"
    "Raises TypeError \"membership test requires argument(s)\", the parser's\n"
    "TypeError when a dict or graph is not given a key and a value, and the\n"
    "hashing error.\n"
    "\n"
    ">>> from ztrel import ztDict\n"
    ">>> d = ztDict([(1, 2)])\n"
    ">>> d.member(1, 2), d.member(1, 3)\n"
    "(1, 0)\n";

// On a set, add(9, 10) stores one element, the tuple, not two numbers. The message for a missing
// argument is word for word the one quoted for member, so a test that matches on it cannot tell
// the two methods apart.
constexpr const char add[] =
    "t.add(element) or t.add(key, value) -> None.\n"
    "\n"
    "Set: stores the element (add(9, 10) adds the tuple (9, 10)).  Dict: maps\n"
    "key to value, replacing its value (the dict becomes dirty when the old\n"
    "value is unequal).  Graph: adds the pair.\n"
    "Raises TypeError \"membership test requires argument(s)\", \"table has\n"
    "been hashed, it is now immutable\", the parser's TypeError, the hashing\n"
    "error.\n"
    "\n"
    ">>> from ztrel import ztSet\n"
    ">>> s = ztSet()\n"
    ">>> s.add(9, 10)\n"
    ">>> s.items()\n"
    "[(9, 10)]\n";

// The quoted times come to roughly 3 to 17 ns for each of the 10**5 values. Because later values
// move up, removing a key's n values one by one from the front moves about n * (n - 1) / 2 in
// total: 3 + 2 + 1 = 6 for four values. A deletion always leaves the table dirty, even when the
// pair is added again afterwards.
constexpr const char delete_arc[] =
    "t.delete_arc(key, value) -> None.\n"
    "\n"
    "Removes the pair (key, value) of a dict or graph; the table becomes dirty.\n"
    "Every value of key stored after the removed one moves up, so the cost\n"
    "grows with the number of values of key (0.3 to 1.7 ms with 10**5).\n"
    "Raises TypeError \"delete_arc requires two arguments\", \"delete_arc not\n"
    "defined on sets\", \"table has been hashed, it is now immutable\"; KeyError\n"
    "(the key) when the pair is absent.\n"
    "\n"
    ">>> from ztrel import ztGraph\n"
    ">>> g = ztGraph([(1, 2), (1, 3)])\n"
    ">>> g.delete_arc(1, 2)\n"
    ">>> g\n"
    "ztGraph([(1, 3)])\n";

// ZT_ARGS_NOTE follows two spaces here, so it continues the line, and its own newline ends it.
// has_key(1, 2) looks for the tuple (1, 2), which is the key of the pair ((1, 2), 0). The last
// example uses an empty graph on purpose: the lookup cannot succeed, yet probe is frozen and the
// later add fails. doctest ignores the stack between the Traceback header and the exception line,
// so the dots can stand for it.
constexpr const char has_key[] =
    "t.has_key(key) -> 1 or 0.\n"
    "\n"
    "1 when key is an element of a set or a key of a dict or graph (with any\n"
    "value).  The same test as `key in t`.  A table given as key is hashed,\n"
    "and so frozen, whether or not it is found.  " ZT_ARGS_NOTE
    "Raises TypeError \"table method has_key requires an argument\", the\n"
    "hashing error.\n"
    "\n"
    ">>> from ztrel import ztGraph\n"
    ">>> ztGraph([(1, 2)]).has_key(1), ztGraph([((1, 2), 0)]).has_key(1, 2)\n"
    "(1, 1)\n"
    ">>> from ztrel import ztSet\n"
    ">>> probe = ztSet([1])\n"
    ">>> ztGraph().has_key(probe)\n"
    "0\n"
    ">>> probe.add(2)\n"
    "Traceback (most recent call last):\n"
    "  ...\n"
    "TypeError: table has been hashed, it is now immutable\n";

// The identity example uses a tuple because CPython shares small integers: an `is` test on 1 would
// pass even if the key had been copied. An empty table raises instead of returning None, since
// None could itself be a key.
constexpr const char choose_key[] =
    "t.choose_key() -> a key of t.\n"
    "\n"
    "The key of the first item in listing order: the same while t is unchanged.\n"
    "It is the stored key object itself, not a copy.\n"
    "Raises IndexError \"table is empty\", the parser's TypeError for an\n"
    "argument.\n"
    "\n"
    ">>> from ztrel import ztDict\n"
    ">>> ztDict([(1, 2)]).choose_key()\n"
    "1\n"
    ">>> key = (1, 2)\n"
    ">>> ztDict([(key, 0)]).choose_key() is key\n"
    "True\n";

// Replacing 2 by the unequal 3 is what makes d dirty; storing an equal value would not. Callers
// should compare the result with None, because a clean table may be empty and have a len() of 0.
// The example needs print() since the interactive prompt shows nothing for a bare None.
constexpr const char Clean[] =
    "t.Clean() -> t itself (not a copy) when t is clean, None when it is dirty.\n"
    "\n"
    "A table is dirty once a dict value was replaced by an unequal one,\n"
    "something was deleted, t.Soil() was called, or t was computed from a\n"
    "dirty table; t.Wash() makes it clean.\n"
    "Raises the parser's TypeError for an argument.\n"
    "\n"
    ">>> from ztrel import ztDict\n"
    ">>> d = ztDict([(1, 2)])\n"
    ">>> d.Clean() is d\n"
    "True\n"
    ">>> d[1] = 3\n"
    ">>> print(d.Clean())\n"
    "None\n";

// An absent key gives an empty list here, whereas dump raises KeyError for one. The pair (2, 4) is
// in the example to show that values of other keys stay out. The expected [2, 3] is not sorted, so
// it relies on the order in which the values of key 1 are stored.
constexpr const char neighbors[] =
    "t.neighbors(key) -> a new list of the values of key.\n"
    "\n"
    "Empty when key is absent; one value at most for a dict.  " ZT_ARGS_NOTE
    "Raises TypeError \"table method neighbors requires an argument\",\n"
    "\"neighbors not defined for table of this type\" (sets), the hashing\n"
    "error.\n"
    "\n"
    ">>> from ztrel import ztGraph\n"
    ">>> ztGraph([(1, 2), (1, 3), (2, 4)]).neighbors(1)\n"
    "[2, 3]\n";

// Several arguments are gathered into a tuple, so d.dump('a', 'b') equals d.dump(('a', 'b')), but
// a single key must be written ('b',). Results can look alike: one key whose value is the tuple
// (1, 2) and two keys holding 1 and 2 both give (1, 2), so a caller needs to know how many keys it
// asked for.
constexpr const char dump[] =
    "t.dump(keys) -> the values of t under the tuple keys.\n"
    "\n"
    "A tuple of t[k] for each k in keys, or the bare value for a one-key\n"
    "tuple.  t is a dict or graph.  " ZT_ARGS_NOTE
    "Raises TypeError \"dump only defined for ztDicts\", \"dictionary dump\n"
    "requires tuple argument\", \"dictionary dump arg must be tuple\",\n"
    "\"dictionary dump requires nonempty tuple arg\"; KeyError (the key) for a\n"
    "key that t lacks.\n"
    "\n"
    ">>> from ztrel import ztDict\n"
    ">>> d = ztDict([('a', 1), ('b', 2)])\n"
    ">>> d.dump(('a', 'b')), d.dump(('b',)), d.dump('a', 'b')\n"
    "((1, 2), 2, (1, 2))\n";

// The record's dump under ('a',) is 1, and index holds 'one' under 1, hence ['one']. There are two
// kinds of miss: None means the record lacks a key, an empty list means that the record key was
// formed but index files nothing under it.
constexpr const char dget[] =
    "index.dget(record, keys) -> a list of what index files under\n"
    "record.dump(keys), or None when the record lacks one of the keys.\n"
    "\n"
    "record is a ztDict or ztGraph, keys a tuple; index a dict or graph.\n"
    "Raises TypeError \"dget requires 2 arguments\", \"dget requires dict,\n"
    "dumper\", \"first arg of dget must be ztDict or ztGraph\", \"second arg of\n"
    "dget must be tuple\", \"neighbors not defined for table of this type\".\n"
    "\n"
    ">>> from ztrel import ztDict\n"
    ">>> index = ztDict([(1, 'one')])\n"
    ">>> index.dget(ztDict([('a', 1)]), ('a',))\n"
    "['one']\n";

// Only the presence of the key is tested, so a set can serve as index here while dget refuses one.
// Both 0 and None are false in Python; code that must tell an unfiled record from one lacking a
// key has to compare with None.
constexpr const char dtest[] =
    "index.dtest(record, keys) -> 1 or 0: whether index has the key\n"
    "record.dump(keys); None when the record lacks one of the keys.\n"
    "\n"
    "index may be of any kind.  Raises the errors of dget (with its name in\n"
    "the messages), except on a set index.\n"
    "\n"
    ">>> from ztrel import ztDict, ztSet\n"
    ">>> ztSet([1]).dtest(ztDict([('a', 1)]), ('a',))\n"
    "1\n";

// The pair (4, 5) cannot be reached from 1 and stays out, and so does 1 itself, as no path leads
// back to it. With pairs (1, 2) and (2, 1) the result would hold both 1 and 2. ZT_ARGS_NOTE starts
// a line of its own here because the text before it ends in a newline.
constexpr const char reachable[] =
    "t.reachable(key) -> a new ztSet of the nodes reachable from key.\n"
    "\n"
    "The nodes at the end of a path of one or more pairs of the dict or graph;\n"
    "key itself only when it lies on a cycle.  Dirty when t is dirty.\n" ZT_ARGS_NOTE
    "Raises TypeError \"reachable not defined for this table type\" (sets),\n"
    "\"reachable requires key argument\", the hashing error.\n"
    "\n"
    ">>> from ztrel import ztGraph\n"
    ">>> ztGraph([(1, 2), (2, 3), (4, 5)]).reachable(1)\n"
    "ztSet([2, 3])\n";

// The test is not symmetric between kinds. A dict holding (1, 9) is a subset of the set holding 1,
// because only its key is tested; that set is not a subset of the dict, because its element stands
// for the pair (1, 1).
constexpr const char subset[] =
    "t.subset(u) -> 1 when every item of t is in the table u, else 0.\n"
    "\n"
    "A set's element e counts as the pair (e, e) against a dict or graph; a\n"
    "set u tests only the keys of t.\n"
    "Raises TypeError \"Subset test requires argument\", \"Subset defined only\n"
    "between zt-tables\".\n"
    "\n"
    ">>> from ztrel import ztSet\n"
    ">>> ztSet([1]).subset(ztSet([1, 2])), ztSet([1, 2]).subset(ztSet([1]))\n"
    "(1, 0)\n";

// The example has a single item, so it holds whatever the cell order is. Examples with more items
// should be sorted unless the order itself is what they show.
constexpr const char items[] =
    "t.items() -> a new list of the items in listing order.\n"
    "\n"
    "A set's elements; a dict's or graph's (key, value) pairs.  The order is\n"
    "that of the table's cells, not of insertion.\n"
    "Raises the parser's TypeError for an argument.\n"
    "\n"
    ">>> from ztrel import ztDict\n"
    ">>> ztDict([(1, 'a')]).items()\n"
    "[(1, 'a')]\n";

// Both pairs share the key 1, so the list has one entry although len() of the graph is 2. It
// therefore cannot be matched up by position with values(), which gives one entry per item.
constexpr const char keys[] =
    "t.keys() -> a new list of the keys of a dict or graph, each once.\n"
    "\n"
    "Raises TypeError \"keys/values not defined for sets\", the parser's\n"
    "TypeError for an argument.\n"
    "\n"
    ">>> from ztrel import ztGraph\n"
    ">>> ztGraph([(1, 2), (1, 3)]).keys()\n"
    "[1]\n";

// Values are not reduced to distinct ones: pairs (1, 7) and (2, 7) give 7 twice. A set is accepted
// here and gives its elements, although keys() raises TypeError for it.
constexpr const char values[] =
    "t.values() -> a new list of the values, one per item (a set's elements).\n"
    "\n"
    "Raises the parser's TypeError for an argument.\n"
    "\n"
    ">>> from ztrel import ztGraph\n"
    ">>> ztGraph([(1, 2), (1, 3)]).values()\n"
    "[2, 3]\n";

// The result can be a dict and not a graph because each element has exactly one value, itself. It
// spells out the identity relation that a set stands for in composition and in remap.
constexpr const char ident[] =
    "s.ident() -> a new ztDict mapping each element of the set s to itself.\n"
    "\n"
    "Raises TypeError \"graph identity not defined for table of this type\"\n"
    "(not a set), the parser's TypeError for an argument.\n"
    "\n"
    ">>> from ztrel import ztSet\n"
    ">>> ztSet([1, 2]).ident()\n"
    "ztDict([(1, 1), (2, 2)])\n";

// The pair (10, 1) looks up d[1] and gives (10, 'a'). Adding (10, 2) would also map 10 to 'b', and
// since a dict holds one value per key the whole result is None; two equal values would not
// conflict. A pair whose value is not a key of d is passed over. As None also reports a dirty
// table, a caller can check Clean() on both tables to tell the causes apart.
constexpr const char remap[] =
    "d.remap(eq) -> a new ztDict mapping k to d[v] for each pair (k, v) of\n"
    "the table eq whose v is a key of d; or None.\n"
    "\n"
    "A set eq counts as its identity relation.  None when d or eq is dirty, or\n"
    "when two pairs of one k lead to unequal values.\n"
    "Raises TypeError \"remap only defined for ztDicts\", \"remap requires\n"
    "equality table argument\", \"remap defined only between zt-tables\".\n"
    "\n"
    ">>> from ztrel import ztDict, ztGraph\n"
    ">>> d = ztDict([(1, 'a'), (2, 'b')])\n"
    ">>> d.remap(ztGraph([(10, 1)]))\n"
    "ztDict([(10, 'a')])\n"
    ">>> print(d.remap(ztGraph([(10, 1), (10, 2)])))\n"
    "None\n";

// The trailing underscore belongs to the C++ name only, since restrict is a keyword in C; the
// method is called restrict. Only the keys of u count and its values are ignored: with u holding
// 1, the item (1, 2) stays and (3, 4) goes.
constexpr const char restrict_[] =
    "t.restrict(u) -> a new table of t's kind with the items of t whose key is\n"
    "a key (or element) of the table u.\n"
    "\n"
    "Raises TypeError \"restriction function requires one ztTable argument\",\n"
    "\"restrict function requires ztTable argument\".\n"
    "\n"
    ">>> from ztrel import ztDict, ztSet\n"
    ">>> ztDict([(1, 2), (3, 4)]).restrict(ztSet([1]))\n"
    "ztDict([(1, 2)])\n";

// The pairs (1, 2) and (2, 3) meet at 2, which adds (1, 3); the given pairs stay, being paths of
// length one. A node is paired with itself only if it lies on a cycle, as with reachable. Unlike
// reachable, this accepts graphs only, not dicts.
constexpr const char tclosure[] =
    "g.tclosure() -> a new ztGraph, the transitive closure of the graph g.\n"
    "\n"
    "Holds (a, c) when g has a path of one or more pairs from a to c.  Dirty\n"
    "when g is dirty.\n"
    "Raises TypeError \"transitive closure not defined for this table type\"\n"
    "(not a graph), the parser's TypeError for an argument.\n"
    "\n"
    ">>> from ztrel import ztGraph\n"
    ">>> sorted(ztGraph([(1, 2), (2, 3)]).tclosure().items())\n"
    "[(1, 2), (1, 3), (2, 3)]\n";

// Soiling changes no item, but it has effects: Clean() then returns None, remap returns None, and
// tables computed from t become dirty too.
constexpr const char Soil[] =
    "t.Soil() -> None.  Marks t dirty (allowed on a frozen table).\n"
    "\n"
    "Raises the parser's TypeError for an argument.\n";

// Washing only resets the mark; replaced or deleted items do not come back. Tables computed
// earlier from t while it was dirty are separate objects and keep their own marks.
constexpr const char Wash[] =
    "t.Wash() -> None.  Marks t clean (allowed on a frozen table).\n"
    "\n"
    "Raises the parser's TypeError for an argument.\n";

// The factory gets no arguments and the items travel as state, so pickle can register the new
// table before it restores what the table holds, which is what lets a table reach itself through a
// value. The second example slices off the factory with [1:] and shows the empty argument tuple
// and the mark 0 for a clean table. The name has no underscores because C++ reserves identifiers
// with a double underscore.
constexpr const char reduce[] =
    "t.__reduce__() -> how pickle and copy rebuild t.\n"
    "\n"
    "(factory, (), (dirty, t.items())): the module function of t's kind\n"
    "makes an empty table, and __setstate__ puts t's items and dirty mark in.\n"
    "The result is a new, unfrozen table.  A table that its own state reaches\n"
    "again where it is hashed (a key or element) cannot be rebuilt: see\n"
    "__setstate__ and docs/api.md (Python protocols).\n"
    "Raises the parser's TypeError for an argument.\n"
    "\n"
    ">>> import pickle\n"
    ">>> from ztrel import ztGraph\n"
    ">>> pickle.loads(pickle.dumps(ztGraph([(1, 2), (1, 3)])))\n"
    "ztGraph([(1, 2), (1, 3)])\n"
    ">>> ztGraph([(1, 2)]).__reduce__()[1:]\n"
    "((), (0, [(1, 2)]))\n";

// The items go in before the mark is set because putting them can dirty the table, when a key
// comes twice with unequal values; setting the mark last lets the saved one win. In the example 5
// is stored, then the mark 1 makes Clean() return None, which is visible because it is printed
// inside a tuple. A bare integer leaves the items alone. 2**40 fails because the largest C int on
// the usual platforms is 2**31 - 1.
constexpr const char setstate[] =
    "t.__setstate__(dirty) or t.__setstate__((dirty, items)) -> None.\n"
    "\n"
    "Sets the dirty mark (used by unpickling and copying): dirty when the\n"
    "integer is nonzero.  Given the pair (dirty, items) that __reduce__\n"
    "makes, it first puts the items (a list of elements, or of (key, value)\n"
    "pairs) as t[k] = v does.\n"
    "Raises the parser's TypeError unless given one integer or an (integer,\n"
    "list) tuple; OverflowError for an integer outside the C int range (such\n"
    "as 2**40); ValueError \"table reached again through a table that holds\n"
    "it while being restored\" when t was hashed before its items came; the\n"
    "errors of t[k] = v.\n"
    "\n"
    ">>> from ztrel import ztSet\n"
    ">>> t = ztSet()\n"
    ">>> t.__setstate__((1, [5]))\n"
    ">>> t, t.Clean()\n"
    "(ztSet([5]), None)\n"
    ">>> t.__setstate__(2**40)\n"
    "Traceback (most recent call last):\n"
    "  ...\n"
    "OverflowError: signed integer is greater than maximum\n";

}  // namespace docs

#endif

"""Replays a fuzz input in the stock interpreter, naming each operation:
    PYTHONPATH=build python2.7 fuzz/replay.py build-fuzz/findings/crash-...
    PYTHONPATH=build-py3.13.0 python3.13 fuzz/replay.py build-py3.13.0-fuzz/findings/crash-...
The driver's checks other than the harness's own are not run here."""
from __future__ import print_function

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness

RECORD = 8

data = open(sys.argv[1], 'rb').read()
for r in range(min(len(data) // RECORD, 64)):
    rec = data[r * RECORD:(r + 1) * RECORD]
    b = bytearray(rec)
    op = harness.OPS[b[0] % len(harness.OPS)]
    print('%2d %-16s %s' % (r, getattr(op, '__name__', '?'), ' '.join('%3d' % x for x in b)))
    harness.step(rec)
    print('   ', [(type(t).__name__, len(t)) if t is not None else None for t in harness.T])
harness.end()

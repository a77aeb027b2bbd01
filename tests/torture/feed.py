#!/usr/bin/env python3
"""Feeds a file to standard output and counts what the reader took.

usage: feed.py FILE COUNT-FILE

Writes FILE in 64 KiB pieces; when the reader goes away (EPIPE) or the
file ends it writes the number of bytes the pipe accepted into COUNT-FILE.
"""
import os
import signal
import sys

signal.signal(signal.SIGPIPE, signal.SIG_IGN)
src, count_path = sys.argv[1], sys.argv[2]
fed = 0
with open(src, "rb") as f:
    while True:
        piece = f.read(65536)
        if not piece:
            break
        try:
            view = memoryview(piece)
            while view:
                n = os.write(1, view)
                fed += n
                view = view[n:]
        except (BrokenPipeError, OSError):
            break
with open(count_path, "w") as out:
    out.write("%d\n" % fed)

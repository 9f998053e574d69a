#!/usr/bin/env python3
"""Follows a growing text file (a reference program's output) and prints each line as it arrives
with the wall-clock time of its arrival (Unix seconds, to 0.1 s) and the seconds since the start:
for programs that print no timings of their own steps. Stops when the process PID has ended and
the file has no more lines.

Usage: bench/stamp_lines.py FILE PID > stamped.txt"""

import os
import sys
import time


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


def main():
    path, pid = sys.argv[1], int(sys.argv[2])
    start = time.time()
    while not os.path.exists(path):
        if not alive(pid):
            return
        time.sleep(0.1)
    with open(path) as f:
        part = ""
        while True:
            chunk = f.readline()
            if chunk:
                part += chunk
                if part.endswith("\n"):
                    now = time.time()
                    sys.stdout.write("%.1f %8.1f %s" % (now, now - start, part))
                    sys.stdout.flush()
                    part = ""
                continue
            if not alive(pid):
                if part:
                    now = time.time()
                    sys.stdout.write("%.1f %8.1f %s\n" % (now, now - start, part))
                return
            time.sleep(0.1)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Watches a download folder from outside and reports the rate at which bytes reach the disk.

  rate_watch.py FOLDER TOTAL FROM SECONDS

Samples the blocks allocated under FOLDER (files written sparse grow as data arrives) every
0.1 s from its start, until TOTAL bytes are there or FROM + SECONDS have passed, and prints
`RATE <bytes per second>` over the window [FROM, FROM + SECONDS] (seconds since its start);
`SHORT <seconds>` when the download was complete before the window ended.
"""
import os
import sys
import time


def allocated(folder):
    total = 0
    for root, _, files in os.walk(folder):
        for name in files:
            try:
                total += os.stat(os.path.join(root, name)).st_blocks * 512
            except OSError:
                pass
    return total


def main():
    folder, total, start, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
    t0 = time.monotonic()
    first = None
    while True:
        now = time.monotonic() - t0
        got = allocated(folder)
        if first is None and now >= start:
            first = (now, got)
        if got >= total and (first is None or now < start + seconds):
            print("SHORT %.1f" % now, flush=True)
            return 1
        if first is not None and now >= start + seconds:
            print("RATE %d" % ((got - first[1]) / (now - first[0])), flush=True)
            return 0
        time.sleep(0.1)


if __name__ == "__main__":
    sys.exit(main())

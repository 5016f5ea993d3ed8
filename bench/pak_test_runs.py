#!/usr/bin/env python3
"""Runs `pak test -q ARCHIVE` of each archive with each pak binary, ROUNDS
times in interleaved order, and prints per binary and archive the wall,
user and system time of the process (quartiles, from wait4) and its peak
resident set. For the spread of one command on a shared machine: the
interleaving spreads drift over every binary alike.

  bench/pak_test_runs.py ROUNDS ARCHIVE[,ARCHIVE...] NAME=PAK [NAME=PAK...]
"""
import os
import statistics
import sys
import time


def run(binary, archive):
    """Wall seconds, user and system seconds, and peak RSS in kB."""
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.execv(binary, [binary, "test", "-q", archive])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{binary} test {archive}: status {status}")
    return wall, usage.ru_utime, usage.ru_stime, usage.ru_maxrss


def quartiles(values):
    q1, median, q3 = statistics.quantiles(sorted(values), n=4)
    ms = [1000 * v for v in (min(values), q1, median, q3, max(values))]
    return "min {:7.1f}  q1 {:7.1f}  median {:7.1f}  q3 {:7.1f}  max {:7.1f} ms".format(*ms)


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    rounds = int(sys.argv[1])
    archives = sys.argv[2].split(",")
    binaries = dict(arg.split("=", 1) for arg in sys.argv[3:])
    results = {}
    for _ in range(rounds):
        for archive in archives:
            for name, binary in binaries.items():
                results.setdefault((name, archive), []).append(run(binary, archive))
    for (name, archive), rows in sorted(results.items()):
        print(f"{name} {os.path.basename(archive)}: {len(rows)} runs, peak RSS {max(r[3] for r in rows) / 1000:.1f} MB")
        for label, column in (("wall", 0), ("user", 1), ("sys ", 2)):
            print(f"  {label} {quartiles([r[column] for r in rows])}")


if __name__ == "__main__":
    main()

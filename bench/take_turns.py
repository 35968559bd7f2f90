#!/usr/bin/env python3
"""Runs two commands in turn, RUNS times each, their output to /dev/null, and
prints one line per command: the medians of its wall time, its CPU time (user
plus system), its user and its system time, in seconds.

Both are started the same way (spawned from this process, timed from just
before the spawn until the exit is reaped, CPU times from that exit's own
accounting), so neither pays a start-up cost the other does not.
With --cpus LIST (as taskset takes it, e.g. 3 or 2-3) both run pinned there.

Usage: take_turns.py RUNS [--cpus LIST] -- CMD_A... -- CMD_B...
"""
import os
import statistics
import sys
import time


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def run_once(argv):
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    t0 = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"take_turns: {argv[0]} failed ({status})")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_utime, usage.ru_stime


def main():
    args = sys.argv[1:]
    runs = int(args.pop(0))
    if args[:1] == ["--cpus"]:
        os.sched_setaffinity(0, cpu_list(args[1]))
        args = args[2:]
    if args[:1] != ["--"] or args[1:].count("--") != 1:
        sys.exit(__doc__)
    cut = args.index("--", 1)
    commands = [args[1:cut], args[cut + 1 :]]
    times = [[], []]
    for _ in range(runs):
        for k, argv in enumerate(commands):
            times[k].append(run_once(argv))
    for k in range(2):
        medians = [statistics.median(t[i] for t in times[k]) for i in range(4)]
        print(" ".join(f"{m:.4f}" for m in medians))


main()

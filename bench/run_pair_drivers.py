#!/usr/bin/env python3
"""Parallel efficiency of the drivers over atom pairs: runs bench_pair_drivers on 1, 2, 4 and 8
processes (caffeine and cholesterol, def2-SVP) and prints, per molecule and driver, the wall
seconds, the wall efficiency T1 / (P TP) and the CPU efficiency C1 / (sum of the CPU seconds of
the P processes; a process waiting in message passing polls, so waiting counts as CPU) and the
balance of the nodes' own work (CPU less message passing, summed, over P times the largest: what
a machine of its own would reach). On a loaded machine the wall and CPU figures swing with the
other work; the balance does not.

With --base OTHER_BENCH (repeatable) the same runs are made with other builds of the benchmark,
alternating with this one (paired runs), and all are printed; a build without the "parallel" lines is
compared through its "fit build" line only. The load average is printed before and after.

Usage: bench/run_pair_drivers.py BUILD_DIR [--base PATH]... [--nodes 1,2,4,8] [--repeat 2]"""

import argparse
import os
import re
import shutil
import subprocess


def run(bench, nodes):
    """The figures of one run: {(molecule, driver): (wall, cpu or None)}."""
    mpiexec = shutil.which("mpiexec.mpich") or "mpiexec"
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    out = subprocess.run([mpiexec, "-n", str(nodes), bench], env=env, capture_output=True,
                         text=True, check=True).stdout
    figures, molecule = {}, None
    for line in out.splitlines():
        m = re.match(r"^(\w+): \d+ atoms", line)
        if m:
            molecule = m.group(1)
        m = re.match(r"^  parallel (.+?) +P=\d+ wall (\S+) s cpu (\S+) s balance (\S+)", line)
        if m:
            figures[(molecule, m.group(1))] = (float(m.group(2)), float(m.group(3)),
                                               float(m.group(4)))
        m = re.match(r"^  fit build \(b and J, two vectors\), \d+ process(?:es)?: (\S+) s wall", line)
        if m:
            figures[(molecule, "fit build b + J")] = (float(m.group(1)), None, None)
    return figures


def load():
    return open("/proc/loadavg").read().split()[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--base", action="append", default=[])
    parser.add_argument("--nodes", default="1,2,4,8")
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    nodes = [int(n) for n in args.nodes.split(",")]
    builds = {"this": os.path.join(args.build, "bench", "bench_pair_drivers")}
    for i, base in enumerate(args.base):
        builds["base" if len(args.base) == 1 else "base %d" % (i + 1)] = base
    print("load average before: %s (%d cores)" % (load(), os.cpu_count()))
    best = {name: {} for name in builds}
    for _ in range(args.repeat):
        for p in nodes:
            for name, bench in builds.items():
                for key, figures in run(bench, p).items():
                    old = best[name].get((key, p))
                    if old is None or figures[0] < old[0]:
                        best[name][(key, p)] = figures
    print("load average after: %s" % load())
    for name in builds:
        print("\n%s (%s)" % (name, builds[name]))
        keys = sorted({k for (k, _) in best[name]})
        print("  %-12s %-26s %s" % ("molecule", "driver",
                                    "  ".join("P=%d wall  eff cpu-eff bal" % p for p in nodes)))
        for key in keys:
            row = []
            one = best[name].get((key, 1))
            for p in nodes:
                wall, cpu, balance = best[name].get((key, p), (None, None, None))
                if wall is None:
                    row.append("%25s" % "-")
                    continue
                eff = one[0] / (p * wall) if one else float("nan")
                ceff = one[1] / cpu if one and cpu and one[1] else float("nan")
                bal = 100 * balance if balance is not None else float("nan")
                row.append("%7.4f %4.0f%% %5.0f%% %4.0f%%" % (wall, 100 * eff, 100 * ceff, bal))
            print("  %-12s %-26s %s" % (key[0], key[1], "  ".join(row)))


if __name__ == "__main__":
    main()

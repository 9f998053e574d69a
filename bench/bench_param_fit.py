#!/usr/bin/env python3
"""One full pass of an NDDO parameter fit (task NDDO: every molecule evaluated with its central
differences by every parameter) on 1, 2, 4 and 8 processes: 16 molecules (water, methane and
carbon monoxide clusters of 1 to 12 molecules) and 20 parameters of H, C and O, the standard
model of data/basis/hco.nddo. No other program fits this model: the figures are the wall time of
the timer "function" of the pass, its speed-up, and the balance of the node totals that
param_balance prints (the largest node total over the mean: 1 is a perfect split), then the CPU
seconds of each node in the pass (the measured split).

Usage: bench/bench_param_fit.py BUILD_DIR [--nodes 1,2,4,8]"""

import argparse
import os
import re
import tempfile

import bench_runs

here = os.path.dirname(os.path.abspath(__file__))
PARAMETERS = ("1h0 1ah0 1bh0 1au0 1av0 1at0 1ct0 6h0 6h1 6ah0 6bh0 6bh1 6au0 "
              "8h0 8h1 8ah0 8bh0 8bh1 8au0 8au1")


def cluster(unit, count):
    """`count` copies of the unit (Z, x, y, z in bohr) on a cubic grid 6 bohr apart."""
    atoms = []
    side = 1
    while side ** 3 < count:
        side += 1
    for k in range(count):
        i, j, l = k % side, (k // side) % side, k // (side * side)
        atoms += [(z, x + 6.0 * i, y + 6.0 * j, w + 6.0 * l) for z, x, y, w in unit]
    return atoms


WATER = [(8, 0, 0, 0.22), (1, 0, 1.43, -0.9), (1, 0, -1.43, -0.9)]
METHANE = [(6, 0, 0, 0), (1, 1.19, 1.19, 1.19), (1, -1.19, -1.19, 1.19), (1, -1.19, 1.19, -1.19),
           (1, 1.19, -1.19, -1.19)]
CO = [(6, 0, 0, 0), (8, 0, 0, 2.15)]
MOLECULES = ([("w%d" % n, cluster(WATER, n)) for n in (1, 2, 3, 4, 6, 8, 10, 12)] +
             [("m%d" % n, cluster(METHANE, n)) for n in (1, 2, 4, 6)] +
             [("c%d" % n, cluster(CO, n)) for n in (1, 2, 4, 8)])


def molecule_file(work, name, atoms):
    n3 = 3 * len(atoms)
    lines = ["$molecule units=bohr", " cartesian"] + [" %d %.4f %.4f %.4f" % a for a in atoms]
    text = "\n".join(lines) + "\n$end\n$energy e=0\n"
    if len(atoms) > 1:
        text += " h=" + ",".join("0.5" if i == j else "0" for i in range(n3)
                                 for j in range(i + 1)) + "\n"
    path = os.path.join(work, name + ".mol")
    with open(path, "w") as f:
        f.write(text + "$end\n")
    return path


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--nodes", default="1,2,4,8")
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="bench-param-fit-")
    fits = "".join(" %s %s\n" % (name, molecule_file(work, name, atoms))
                   for name, atoms in MOLECULES)
    text = ("$control task=nddo basis=%s $end\n$file w=1,1,1,1,1,1\n%s$end\n"
            "$optimize tol=1e9 iter=1\n %s\n$end\n"
            % (os.path.join(here, "..", "data", "basis", "hco.nddo"), fits, PARAMETERS))
    print("NDDO fit, one full pass: %d molecules, 20 parameters" % len(MOLECULES))
    print("%6s %10s %10s %9s %9s %9s  %s" % ("nodes", "pass wall", "run wall", "speed-up",
                                               "eff. %", "balance", "CPU per node"))
    first = None
    for nodes in [int(n) for n in a.nodes.split(",")]:
        run, wall = bench_runs.run_molvane(a.build, "fit", text, nodes, work)
        if run.returncode != 0:
            print("%6d failed: %s %s" % (nodes, run.stdout[-600:], run.stderr[-300:]))
            continue
        passes = [float(m.group(1)) for m in
                  re.finditer(r"^ time: function +:.* (\d+\.\d)$", run.stdout, re.M)]
        per_node = re.search(r"^ time: function +: +[0-9.]+ +\[([^]]*)\]", run.stdout, re.M)
        cpu = [float(x) for x in per_node.group(1).split()] if per_node else []
        totals = [float(m.group(1)) for m in
                  re.finditer(r"^ n=\s*\d+ t=\s*([0-9.]+)$", run.stdout, re.M)]
        balance = max(totals) / (sum(totals) / len(totals)) if totals else float("nan")
        t = passes[0] if passes else float("nan")
        first = first or t
        print("%6d %10.1f %10.1f %9.2f %9.1f %9.3f  %s" % (
            nodes, t, wall, first / t, 100 * first / (t * nodes), balance,
            " ".join("%.1f" % x for x in cpu)))


if __name__ == "__main__":
    main()

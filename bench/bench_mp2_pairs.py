#!/usr/bin/env python3
"""The pair-sorted MP2 energy (theory MP2 with `$integral direct=1`: no four-index record) of
benzene and of (H2O)_8 (bench/data/h2o8.xyz, a cube of monomers) in cc-pVDZ with the frozen core,
on 1, 2, 4 and 8 processes, side by side with the stored route of the same program and with psi4
1.3.2 (`scf_type pk`, `mp2_type conv`, `freeze_core true`) on as many threads when /usr/bin/psi4
exists.

Each configuration runs once. Printed per run: the wall time of the whole program; the wall
seconds of "Integral Transformation (ij)" (the pair transformation), "Pair Block Sort" (with
the blocks and values sorted: every first-level group streams the input once) and "Integral
Transformation (ab)" (the gathering of the pairs and the energy); the energy against the stored
route's and psi4's; psi4's wall time and its ratio to the pair-sorted run.

Usage: bench/bench_mp2_pairs.py BUILD_DIR [--molecules benzene,h2o8] [--nodes 1,2,4,8]
       [--no-psi4] [--no-stored]"""

import argparse
import os
import re
import tempfile

import bench_runs
from bench_mp2 import run_psi4, seconds
from bench_runs import molvane_input

STEPS = ("Integral Transformation (ij)", "Pair Block Sort", "Integral Transformation (ab)")


def run_molvane(build, name, direct, nodes, work):
    text = molvane_input(name, "theory=mp2 task=energy basis=cc-pvdz.in",
                         "$scf convergence=1e-8 $end\n$integral direct=%d $end\n" % direct)
    p, wall = bench_runs.run_molvane(build, name, text, nodes, work)
    out = p.stdout
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    total = re.search(r"^ +(\d+) blocks, +(\d+) integrals total", out, re.M)
    walls = {k: t[1] for k, t in bench_runs.timers(out).items()}
    return {"rc": p.returncode, "wall": wall, "steps": [walls.get(s) for s in STEPS],
            "words": int(total.group(1)) + int(total.group(2)) if total else None,
            "energy": float(energy.group(1)) if energy else float("nan")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--molecules", default="benzene,h2o8")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--no-stored", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    nodes = [int(n) for n in a.nodes.split(",")]
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    with tempfile.TemporaryDirectory() as work:
        for name in a.molecules.split(","):
            print("\n%s MP2/cc-pVDZ, frozen core (wall seconds; sorted words = blocks + values)"
                  % name)
            print(" procs  pairs  transf.   sort  energy  sorted MB  stored       E(pairs) - "
                  "E(stored)   E - psi4   psi4 s  psi4/pairs")
            for n in nodes:
                r = run_molvane(build, name, 1, n, work)
                s = None if a.no_stored else run_molvane(build, name, 0, n, work)
                p = run_psi4("energy", n, work, name, frozen_core=True) if psi4 else None
                t, so, e = r["steps"]
                print(" %5d %6.1f %s %s %s %10s %s %21s %10s %s %s%s" % (
                    n, r["wall"], seconds(t), seconds(so), seconds(e),
                    "%.1f" % (8 * r["words"] / 2**20) if r["words"] else "-",
                    seconds(s["wall"]) if s else "      -",
                    "%.2e" % (r["energy"] - s["energy"]) if s else "-",
                    "%.2e" % (r["energy"] - p["energy"]) if p else "-",
                    "%8.1f" % p["wall"] if p else "       -",
                    "%8.2f" % (p["wall"] / r["wall"]) if p else "       -",
                    "" if r["rc"] == 0 else "  (exit %d)" % r["rc"]))


if __name__ == "__main__":
    main()

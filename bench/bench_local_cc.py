#!/usr/bin/env python3
"""Local MP2 (theory LMP2_N5, default cutoff) and local CCD (LCCD) of benzene/cc-pVDZ with the
C 1s orbitals frozen, on 1, 2, 4 and 8 processes; beside them psi4 1.3.2's conventional MP2
(`energy('mp2')`, mp2_type conv, freeze_core true) on as many threads when /usr/bin/psi4 exists
(the bar for LMP2_N5) and this program's canonical CCD of the same run (the bar for LCCD, per
pass).

Printed per run: the wall time, the shares of the reference ("SCF Equations"), the
localisation ("Localization"), the integral transformation and the rest (integrals, domains and
solver), the passes, the rest per pass, and the energy.

Usage: bench/bench_local_cc.py BUILD_DIR [--nodes 1,2,4,8] [--no-psi4] [--no-ccd]"""

import argparse
import os
import re
import tempfile

import bench_runs
from bench_runs import molvane_input


def run(build, theory, nodes, work):
    text = molvane_input("benzene", "theory=%s task=energy basis=cc-pvdz.in" % theory,
                         "$scf convergence=1e-8 $end\n")
    p, wall = bench_runs.run_molvane(build, "benzene", text, nodes, work)
    out = p.stdout
    t = bench_runs.timers(out)
    scf = t.get("SCF Equations", (0.0, 0.0))[1]
    local = t.get("Localization", (0.0, 0.0))[1]
    transf = t.get("Integral Transformation", t.get("integral transformation", (0.0, 0.0)))[1]
    passes = len(re.findall(r"^ (?:It=[ \d]\d|it\.[ \d]{2}\d): E ?=", out, re.M))
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    return {"rc": p.returncode, "wall": wall, "scf": scf, "local": local, "transf": transf, "passes": passes,
            "energy": float(energy.group(1)) if energy else float("nan")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--no-ccd", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    nodes = [int(n) for n in a.nodes.split(",")]
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    options = {"basis": "cc-pvdz", "scf_type": "pk", "reference": "rhf", "puream": True,
               "freeze_core": True, "mp2_type": "conv", "e_convergence": 1e-10,
               "d_convergence": 1e-8}
    theories = ("lmp2_n5",) if a.no_ccd else ("lmp2_n5", "lccd", "ccd")
    with tempfile.TemporaryDirectory() as work:
        for theory in theories:
            print("\nbenzene %s/cc-pVDZ, frozen core" % theory.upper())
            print(" procs      wall     SCF  localisation  transformation    rest  passes  s/pass"
                  "            energy%s" % ("   psi4 MP2 threads: wall, energy"
                                            if psi4 and theory == "lmp2_n5" else ""))
            for n in nodes:
                r = run(build, theory, n, work)
                rest = r["wall"] - r["scf"] - r["local"] - r["transf"]
                line = " %5d %8.1f s %5.1f s %11.1f s %13.1f s %5.1f s %6d %7s  %16.10f%s" % (
                    n, r["wall"], r["scf"], r["local"], r["transf"], rest, r["passes"],
                    "%.2f" % (rest / r["passes"]) if r["passes"] else "-", r["energy"],
                    "" if r["rc"] == 0 else "  (exit %d)" % r["rc"])
                if psi4 and theory == "lmp2_n5":
                    e, wall = bench_runs.run_psi4("benzene", n, work, repr(options),
                                                  'print("E= %.12f" % psi4.energy("mp2"))')
                    line += "   %d: %.1f s, %.10f" % (n, wall, e)
                print(line, flush=True)


if __name__ == "__main__":
    main()

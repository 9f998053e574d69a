#!/usr/bin/env python3
"""Closed-shell coupled-cluster gradients: water in cc-pVTZ (N = 58), every electron correlated
(psi4 1.3.2 has no frozen-core coupled-cluster gradient), theory CCSD (or `--theory ccsd4t`,
psi4's CCSD(T)) task GRADIENT with the AO particle ladder (`$ci v4=0`, the default) and the
stored all-virtual integrals (`$ci v4=1`) on 1, 2 and 4 processes, beside psi4 1.3.2
`gradient('ccsd')` (ccenergy, cclambda, ccdensity) on as many threads when /usr/bin/psi4 exists.

Printed per run: the wall time of the whole program and the wall times of the integral
transformation, the amplitudes ("CCSD Energy"), the multipliers ("CCSD Response"), the density
blocks ("CCSD D.M."), the back-transformation into the Lagrangian (the first "density matrix
transformation") and the derivative integrals ("Two-Electron Gradient"); the energy against psi4's of the same invocation; psi4's wall time.

Usage: bench/bench_cc_gradient.py BUILD_DIR [--nodes 1,2,4] [--v4 0,1] [--basis cc-pvtz]
                                  [--molecule h2o] [--theory ccsd] [--no-psi4]"""

import argparse
import os
import re
import tempfile

import bench_runs
from bench_runs import molvane_input

COLUMNS = ("integral transformation", "CCSD Energy", "CCSD Response", "CCSD D.M.",
           "density matrix transformation", "Two-Electron Gradient")


def run_molvane(build, a, v4, nodes, work):
    groups = "$scf convergence=1e-9 core=0 $end\n$ci v4=%d $end\n" % v4
    text = molvane_input(a.molecule, "theory=%s task=gradient basis=%s.in" % (a.theory, a.basis),
                         groups)
    p, wall = bench_runs.run_molvane(build, a.molecule, text, nodes, work)
    t = bench_runs.timers(p.stdout)
    energy = re.search(r"^eng> E=(\S+)", p.stdout, re.M)
    return {"rc": p.returncode, "wall": wall, "timers": [t[c][1] if c in t else None
                                                         for c in COLUMNS],
            "energy": float(energy.group(1)) if energy else float("nan")}


def run_psi4(a, threads, work):
    options = {"basis": a.basis, "scf_type": "pk", "reference": "rhf", "puream": True,
               "freeze_core": False, "e_convergence": 1e-10, "d_convergence": 1e-10,
               "r_convergence": 1e-9}
    method = "ccsd(t)" if a.theory == "ccsd4t" else "ccsd"
    e, wall = bench_runs.run_psi4(a.molecule, threads, work, repr(options),
                                  'psi4.gradient("%s")\nprint("E= %%.12f" %% '
                                  'psi4.variable("CURRENT ENERGY"))' % method)
    return {"energy": e, "wall": wall}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--nodes", default="1,2,4")
    ap.add_argument("--v4", default="0,1")
    ap.add_argument("--basis", default="cc-pvtz")
    ap.add_argument("--molecule", default="h2o")
    ap.add_argument("--theory", default="ccsd")
    ap.add_argument("--no-psi4", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    nodes = [int(n) for n in a.nodes.split(",")]
    ladders = [int(v) for v in a.v4.split(",")]
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    with tempfile.TemporaryDirectory() as work:
        results = {}
        for n in nodes:
            for v4 in ladders:
                results[v4, n] = run_molvane(build, a, v4, n, work)
            if psi4:
                results["psi4", n] = run_psi4(a, n, work)
        ref = results["psi4", nodes[0]]["energy"] if psi4 else float("nan")
        print("\n%s %s/%s gradient, every electron correlated" %
              (a.molecule, a.theory.upper(), a.basis))
        print(" v4 procs      wall  transf.  ampl.  mult.  dens.  back-tr.(W)  d.int."
              "            energy  - psi4")
        for v4 in ladders:
            for n in nodes:
                r = results[v4, n]
                t = ["%6.1f" % x if x is not None else "     -" for x in r["timers"]]
                print(" %2d %5d %8.1f s %s %s %s %s %11s %s  %16.10f %8.1e%s" %
                      (v4, n, r["wall"], t[0], t[1], t[2], t[3], t[4], t[5], r["energy"],
                       r["energy"] - ref, "" if r["rc"] == 0 else "  (exit %d)" % r["rc"]))
        if psi4:
            print(" psi4 gradient('%s'): " % ("ccsd(t)" if a.theory == "ccsd4t" else "ccsd") +
                  ", ".join("%d threads: %.1f s" % (n, results["psi4", n]["wall"])
                            for n in nodes))


if __name__ == "__main__":
    main()

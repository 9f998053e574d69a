#!/usr/bin/env python3
"""Brueckner CCD (theory CC0D) of water, cc-pVTZ with every electron correlated, on 1, 2, 4 and 8
processes beside psi4 1.3.2 `energy('bccd')` (ccenergy, freeze_core false) on as many threads
when /usr/bin/psi4 exists; and MP2 and CID in an optimised virtual space (theories OMP2, OCID)
of benzene/cc-pVDZ.

Printed per CC0D run: the wall time, the passes, the wall seconds per pass and the part of them
spent in the integral transformation that every pass repeats (the timer "integral
transformation", the vvvv class included), and the energy; psi4's wall time and energy. Per OMP2
run (OCID likewise): the wall time, the cycles, the seconds per cycle, the split of a cycle
between the (vo|vo) transformation after each rotation and the subspace solve ("Linear
Equations"), the energy.

OCID runs only with --ocid: its CI takes the particle ladder from the AO integrals in every pass
(some 7 s per pass for benzene on one process, 10 to 15 passes per cycle).

Usage: bench/bench_cc0d.py BUILD_DIR [--nodes 1,2,4,8] [--no-psi4] [--no-omp2] [--ocid]"""

import argparse
import os
import re
import tempfile

import bench_runs
from bench_runs import molvane_input


def run_cc0d(build, nodes, work):
    text = molvane_input("h2o", "theory=cc0d task=energy basis=cc-pvtz.in",
                         "$scf core=0 convergence=1e-8 $end\n")
    p, wall = bench_runs.run_molvane(build, "h2o", text, nodes, work)
    out = p.stdout
    passes = len(re.findall(r"^ it\. *\d+:$", out, re.M))
    transf = bench_runs.timers(out).get("integral transformation", (0.0, 0.0))
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    return {"rc": p.returncode, "wall": wall, "passes": passes, "transf": transf[1],
            "energy": float(energy.group(1)) if energy else float("nan")}


def run_omp2(build, nodes, work, theory="omp2"):
    text = molvane_input("benzene", "theory=%s task=energy basis=cc-pvdz.in" % theory,
                         "$scf convergence=1e-6 $end\n")
    p, wall = bench_runs.run_molvane(build, "benzene", text, nodes, work)
    out = p.stdout
    cycles = len(re.findall(r"^ Cycle +\d+:", out, re.M))
    # Timers printed once per cycle: the report's first line of each.
    vovo = sum(float(x) for x in re.findall(
        r"^ time: integral transformation \(vo\|vo\) *: +\S+(?: +\[[^]]*\])? +\S+% +(\S+)$", out,
        re.M))
    linear = sum(float(x) for x in re.findall(
        r"^ time: Linear Equations *: +\S+(?: +\[[^]]*\])? +\S+% +(\S+)$", out, re.M))
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    return {"rc": p.returncode, "wall": wall, "cycles": cycles, "vovo": vovo, "linear": linear,
            "energy": float(energy.group(1)) if energy else float("nan")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--no-omp2", action="store_true")
    ap.add_argument("--ocid", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    nodes = [int(n) for n in a.nodes.split(",")]
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    options = {"basis": "cc-pvtz", "scf_type": "pk", "reference": "rhf", "puream": True,
               "freeze_core": False, "e_convergence": 1e-10, "d_convergence": 1e-8,
               "r_convergence": 1e-8, "brueckner_orbs_r_convergence": 1e-7}
    with tempfile.TemporaryDirectory() as work:
        print("\nwater CC0D (Brueckner CCD)/cc-pVTZ, all electrons")
        print(" procs      wall  passes  s/pass  transformation/pass            energy   psi4 "
              "threads: wall, energy")
        for n in nodes:
            r = run_cc0d(build, n, work)
            line = " %5d %8.1f s %7d %7s %20s  %16.10f%s" % (
                n, r["wall"], r["passes"],
                "%.2f" % (r["wall"] / r["passes"]) if r["passes"] else "-",
                "%.2f s" % (r["transf"] / r["passes"]) if r["passes"] else "-", r["energy"],
                "" if r["rc"] == 0 else "  (exit %d)" % r["rc"])
            if psi4:
                e, wall = bench_runs.run_psi4("h2o", n, work, repr(options),
                                              'print("E= %.12f" % psi4.energy("bccd"))')
                line += "   %d: %.1f s, %.10f" % (n, wall, e)
            print(line, flush=True)
        if a.no_omp2:
            return
        for theory in ("omp2", "ocid") if a.ocid else ("omp2",):
            print("\nbenzene %s/cc-pVDZ, frozen core" % theory.upper())
            print(" procs      wall  cycles  s/cycle  (vo|vo)/cycle  linear equations/cycle"
                  "            energy")
            for n in nodes:
                r = run_omp2(build, n, work, theory)
                c = max(r["cycles"], 1)
                print(" %5d %8.1f s %7d %8.2f %14.2f %23.2f  %16.10f%s" % (
                    n, r["wall"], r["cycles"], r["wall"] / c, r["vovo"] / c, r["linear"] / c,
                    r["energy"], "" if r["rc"] == 0 else "  (exit %d)" % r["rc"]), flush=True)


if __name__ == "__main__":
    main()

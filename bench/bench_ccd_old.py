#!/usr/bin/env python3
"""CCD of benzene, cc-pVDZ with frozen core (N = 114, No = 15, Nv = 93), theory CCD_OLD (the
spin-blocked pair records on the stored integrals) beside theory CCD (the amplitude iteration of
the closed-shell front end, AO particle ladder) on 1, 2, 4 and 8 processes, with psi4 1.3.2
`energy('ccsd')` (ccenergy; psi4 has no conventional CCD) on as many threads when /usr/bin/psi4
exists.

Printed per run: the wall time of the whole program and per pass (CCD_OLD: the timer
"Coupled Cluster Equations" less the transformation timers, over its passes; CCD: the wall
times of the classes "vvoooo terms", "vvvooo terms" and "vvvvoo terms" over its passes), the
passes, the ladder's batch size (the line " noo=%2d") and the passes over the stored integral
record per CCD_OLD pass (ceil(No(No+1)/2 / noo)), the CPU share of "CI contributions <ab||cd>"
in the CCD_OLD passes, the energy, and psi4's wall time.

With --open: the ethanol cation (doublet, cc-pVDZ, frozen core), unrestricted CCD_OLD (the
pp, qq and pq records distributed over the processes) on the given process counts, with its wall
time per pass (the closing contribution timers over the passes), the largest pool use of a
process (" Memory used"), beside psi4's UHF `energy('ccsd')` on as many threads.

Usage: bench/bench_ccd_old.py BUILD_DIR [--nodes 1,2,4,8] [--no-psi4] [--open]"""

import argparse
import math
import os
import re
import tempfile

import bench_runs
from bench_runs import molvane_input

NO = 15


def run_molvane(build, theory, nodes, work):
    text = molvane_input("benzene", "theory=%s task=energy basis=cc-pvdz.in" % theory,
                         "$scf convergence=1e-9 $end\n")
    p, wall = bench_runs.run_molvane(build, "benzene", text, nodes, work)
    out = p.stdout
    t = bench_runs.timers(out)
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    if theory == "ccd_old":
        passes = len(re.findall(r"^ Iteration +\d+:$", out, re.M))
        noo = re.search(r"^ noo= *(\d+)$", out, re.M)
        total = t.get("Coupled Cluster Equations")
        transf = sum(t.get(k, (0, 0))[1] for k in ("integral transformation (nn|nj)",
                                                    "integral transformation (ai|bj)"))
        per_pass = (total[1] - transf) / passes if total and passes else None
        ladder = t.get("CI contributions <ab||cd>")
        share = ladder[0] / (total[0] or 1) if ladder and total else None
        noo = int(noo.group(1)) if noo else None
    else:
        passes = len(re.findall(r"^ it\. *\d+: E =", out, re.M))
        walls = [t[k][1] for k in ("vvoooo terms", "vvvooo terms", "vvvvoo terms") if k in t]
        per_pass = sum(walls) / passes if walls and passes else None
        share, noo = None, None
    return {"rc": p.returncode, "wall": wall, "passes": passes, "per_pass": per_pass,
            "noo": noo, "share": share,
            "energy": float(energy.group(1)) if energy else float("nan")}


def run_open(build, nodes, work):
    text = molvane_input("ethanol", "theory=ccd_old task=energy basis=cc-pvdz.in",
                         "$scf convergence=1e-9 restrict=0 iterations=100 $end\n"
                         "$system memory=1000 $end\n",
                         molecule="charge=1 multiplicity=2")
    p, wall = bench_runs.run_molvane(build, "ethanol", text, nodes, work)
    out = p.stdout
    passes = len(re.findall(r"^ Iteration +\d+:$", out, re.M))
    closing = bench_runs.closing_timers(out)
    parts = [closing[k] for k in ("CI contributions <ij||kl>", "CI contributions <ac||ik>",
                                  "CI contributions <ab||cd>", "CC contributions") if k in closing]
    terms = sum(parts) if parts else None
    memory = [int(k) for k in re.findall(r"^ Memory used = +(\d+) KB$", out, re.M)]
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    return {"rc": p.returncode, "wall": wall, "passes": passes,
            "per_pass": terms / passes if terms and passes else None,
            "memory": max(memory) / 1024 if memory else None,
            "energy": float(energy.group(1)) if energy else float("nan")}


def main_open(build, nodes, psi4):
    options = {"basis": "cc-pvdz", "scf_type": "pk", "reference": "uhf", "puream": True,
               "freeze_core": True, "e_convergence": 1e-10, "d_convergence": 1e-10,
               "r_convergence": 1e-9}
    with tempfile.TemporaryDirectory() as work:
        print("\nethanol cation UCCD/cc-pVDZ, frozen core")
        print(" procs      wall  s/pass  passes  pool MB/proc            energy")
        for n in nodes:
            r = run_open(build, n, work)
            print(" %5d %8.1f s %7s %7d %13s  %16.10f%s" %
                  (n, r["wall"], "%.2f" % r["per_pass"] if r["per_pass"] is not None else "-",
                   r["passes"], "%.0f" % r["memory"] if r["memory"] else "-", r["energy"],
                   "" if r["rc"] == 0 else "  (exit %d)" % r["rc"]), flush=True)
            if psi4:
                e, wall = bench_runs.run_psi4("ethanol", n, work, repr(options),
                                              'print("E= %.12f" % psi4.energy("ccsd"))',
                                              charge_multiplicity="1 2")
                print(" psi4 ccenergy UHF-CCSD, %d threads: %.1f s, E = %.10f" % (n, wall, e),
                      flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--open", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    nodes = [int(n) for n in a.nodes.split(",")]
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    if a.open:
        return main_open(build, nodes, psi4)
    options = {"basis": "cc-pvdz", "scf_type": "pk", "reference": "rhf", "puream": True,
               "freeze_core": True, "e_convergence": 1e-10, "d_convergence": 1e-10,
               "r_convergence": 1e-9}
    with tempfile.TemporaryDirectory() as work:
        results = {}
        for n in nodes:
            for theory in ("ccd_old", "ccd"):
                results[theory, n] = run_molvane(build, theory, n, work)
            if psi4:
                e, wall = bench_runs.run_psi4("benzene", n, work, repr(options),
                                              'print("E= %.12f" % psi4.energy("ccsd"))')
                results["psi4", n] = {"energy": e, "wall": wall}
        print("\nbenzene CCD/cc-pVDZ, frozen core")
        print(" theory   procs      wall  s/pass  passes  noo  record passes/pass  ladder"
              "            energy")
        for theory in ("ccd_old", "ccd"):
            for n in nodes:
                r = results[theory, n]
                batches = (math.ceil(NO * (NO + 1) / 2 / r["noo"]) if r["noo"] else None)
                print(" %-8s %5d %8.1f s %7s %7d %4s %19s %7s  %16.10f%s" %
                      (theory, n, r["wall"],
                       "%.2f" % r["per_pass"] if r["per_pass"] is not None else "-",
                       r["passes"], r["noo"] or "-", batches or "-",
                       "%.0f%%" % (100 * r["share"]) if r["share"] is not None else "-",
                       r["energy"], "" if r["rc"] == 0 else "  (exit %d)" % r["rc"]))
        if psi4:
            print(" psi4 ccenergy CCSD: " + ", ".join(
                "%d threads: %.1f s, E = %.10f" % (n, results["psi4", n]["wall"],
                                                   results["psi4", n]["energy"]) for n in nodes))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""CASSCF (theory CASSCF) of benzene/cc-pVDZ, CAS(6,6) over the pi orbitals (`occupied=3
virtual=3`), with the full CI (diagm=1) and the Davidson CI (diagm=0) on 1, 2, 4 and 8
processes, beside psi4 1.3.2 `energy('casscf')` (mcscf_type conv, restricted_docc [18], active
[6]) on 8 threads when /usr/bin/psi4 exists; and N2/cc-pVDZ CAS(10,8) (NT = 3136) and CAS(8,8)
(NT = 4900), one state and three averaged, on one process, the one-state runs beside psi4's
casscf on one thread (their CI, of 1024 determinants and more, takes the target states alone
from the Davidson solver and solves the CI response iteratively instead of finding every root).
Benzene runs with a 1000 MB pool, so
that every node keeps the plain integrals (172 MB) and transforms its share of them to the
occupied-pair integrals in each macro-iteration, from which the Hessian products take their Fock
columns instead of one pass over the stored integrals each.

Printed per run: the wall time, the macro-iterations, the micro-iterations (Hessian products)
per macro-iteration, the wall seconds of the timers "Integral Transformation" and
"Configuration Interaction", the memory high-water mark of process 0 where the report gives it,
the energy, and the megabytes the busiest node sent and received (the report's message-passing
table, on several processes); psi4's wall time and energy.

Usage: bench/bench_casscf.py BUILD_DIR [--nodes 1,2,4,8] [--diagm 1,0] [--no-psi4] [--no-n2]"""

import argparse
import os
import re
import tempfile

import bench_runs
from bench_runs import molvane_input

N2 = """$molecule
 cartesian
  7 0.0 0.0 0.0
  7 0.0 0.0 1.0977
$end
"""


def summary(p, wall):
    out = p.stdout
    macro = len(re.findall(r"^ Iteration +\d+:", out, re.M))
    micro = len(re.findall(r"^ subspace +\d+:", out, re.M))
    t = bench_runs.timers(out)
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    memory = re.search(r"^ *memory.*?(\d+) bytes", out, re.M | re.I)
    # The message-passing table (several processes): the most any node sent and received.
    rows = re.findall(r"^ +\d+ +(\d+) +\d+ +\d+\.\d +(\d+) +\d+ +\d+\.\d$",
                      out.split(" Message passing statistics:")[-1], re.M)
    traffic = (max(int(r[0]) for r in rows) / 1024, max(int(r[1]) for r in rows) / 1024) if (
        " Message passing statistics:" in out and rows) else (0.0, 0.0)
    return {"rc": p.returncode, "wall": wall, "macro": macro,
            "micro": micro / max(macro - 1, 1),
            "transf": t.get("Integral Transformation", (0.0, 0.0))[1],
            "ci": t.get("Configuration Interaction", (0.0, 0.0))[1],
            "memory": int(memory.group(1)) if memory else None, "traffic": traffic,
            "energy": float(energy.group(1)) if energy else float("nan")}


def line(n, r):
    return " %5d %8.1f s %6d %8.1f %10.1f s %8.1f s  %16.10f %7.0f %7.0f%s" % (
        n, r["wall"], r["macro"], r["micro"], r["transf"], r["ci"], r["energy"], r["traffic"][0],
        r["traffic"][1], "" if r["rc"] == 0 else "  (exit %d)" % r["rc"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--no-n2", action="store_true")
    ap.add_argument("--diagm", default="1,0")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    nodes = [int(n) for n in a.nodes.split(",")]
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    with tempfile.TemporaryDirectory() as work:
        print("\nbenzene CASSCF(6,6)/cc-pVDZ")
        print(" procs      wall  macro  micro/it  transformation        CI            energy"
              "  MB sent  MB recv")
        for diagm in [int(x) for x in a.diagm.split(",")]:
            print(" diagm=%d" % diagm)
            for n in nodes:
                text = molvane_input("benzene", "theory=casscf task=energy basis=cc-pvdz.in",
                                     "$scf convergence=1e-8 $end\n$mcscf occupied=3 virtual=3 "
                                     "convergence=1e-6 diagm=%d $end\n$system memory=1000 $end\n"
                                     % diagm)
                p, wall = bench_runs.run_molvane(build, "benzene", text, n, work)
                print(line(n, summary(p, wall)), flush=True)
        if psi4:
            options = {"basis": "cc-pvdz", "scf_type": "pk", "mcscf_type": "conv",
                       "puream": True, "restricted_docc": [18], "frozen_docc": [0],
                       "active": [6], "e_convergence": 1e-8, "d_convergence": 1e-8,
                       "mcscf_e_convergence": 1e-10, "mcscf_r_convergence": 1e-6}
            e, wall = bench_runs.run_psi4("benzene", 8, work, repr(options),
                                          'print("E= %.12f" % psi4.energy("casscf"))')
            print(" psi4 8 threads: %.1f s, %.10f" % (wall, e), flush=True)
        if a.no_n2:
            return
        print("\nN2/cc-pVDZ on one process")
        print(" space        states  procs      wall  macro  micro/it  transformation        CI"
              "            energy  MB sent  MB recv")
        bench_runs.generated["n2"] = [["N", "0.0", "0.0", "0.0"], ["N", "0.0", "0.0", "1.0977"]]
        for label, group, core in (("CAS(10,8)", "occupied=5 virtual=3", 2),
                                   ("CAS(8,8)", "occupied=4 virtual=4", 3)):
            for states in (1, 3):
                control = "theory=casscf task=energy basis=cc-pvdz.in"
                if states > 1:
                    control += " state=0,3 weight=0.3333333333,0.3333333333,0.3333333334"
                text = ("$control %s $end\n$scf convergence=1e-8 $end\n$mcscf %s "
                        "convergence=1e-6 $end\n$system memory=2000 $end\n" % (control, group)
                        + N2)
                p, wall = bench_runs.run_molvane(build, "n2", text, 1, work)
                print(" %-12s %6d%s" % (label, states, line(1, summary(p, wall))), flush=True)
                if psi4 and states == 1:
                    options = {"basis": "cc-pvdz", "scf_type": "pk", "mcscf_type": "conv",
                               "puream": True, "restricted_docc": [core], "frozen_docc": [0],
                               "active": [8], "e_convergence": 1e-8, "d_convergence": 1e-8,
                               "mcscf_e_convergence": 1e-10, "mcscf_r_convergence": 1e-6}
                    e, wall = bench_runs.run_psi4("n2", 1, work, repr(options),
                                                  'print("E= %.12f" % psi4.energy("casscf"))')
                    print("   psi4 1 thread: %.1f s, %.10f" % (wall, e), flush=True)


if __name__ == "__main__":
    main()

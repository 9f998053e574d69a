#!/usr/bin/env python3
"""Density-fitted closed-shell CCSD of benzene, cc-pVDZ with the fitting set cc-pVDZ-RI of
data/basis/cc-pvdz-ri.in, frozen core (N = 114, No = 15, Nv = 93), theory RICCSD task ENERGY on
1, 2, 4 and 8 processes, with psi4 1.3.2 dfocc DF-CCSD (`scf_type df`, `cc_type df`,
`qc_module occ`, psi4's cc-pVDZ-RI for `df_basis_scf` and `df_basis_cc`) on as many threads side
by side when /usr/bin/psi4 exists.

Printed per run: the wall time of the whole program, of the integral assembly (the four
"transform." timers of the density-fitted transformation, the last of them the all-virtual
block), per CCSD pass (timer "CCSD Energy" over the passes; the response equations and the
density that follow are not in it), the passes, the energy and its difference from psi4's, the
parallel efficiency of the wall time per pass; psi4's wall time and its CCSD iterations.
`--iterations` is not offered: the front end iterates at most 64 times.

Usage: bench/bench_riccsd_energy.py BUILD_DIR [--nodes 1,2,4,8] [--no-psi4]"""

import argparse
import os
import re
import tempfile

import bench_runs
from bench_runs import molvane_input

STEPS = ("transform. (m|nn) ->  (m|no)", "transform. (m|no) ->  (m|oo)",
         "transform. (m|oo) ->  (k|oo)", "transform. (m|oo) -> (oo|oo)")


def run_molvane(build, nodes, work):
    text = molvane_input("benzene", "theory=riccsd task=energy basis=cc-pvdz-ri.in",
                         "$scf convergence=1e-9 $end\n")
    p, wall = bench_runs.run_molvane(build, "benzene", text, nodes, work)
    out = p.stdout
    t = bench_runs.timers(out)
    passes = len(re.findall(r"^ it\. *\d+: E =", out, re.M))
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    cc_wall = t.get("CCSD Energy", (0, 0))[1]
    steps = [t[s][1] for s in STEPS if s in t]
    return {"rc": p.returncode, "wall": wall, "passes": passes,
            "assembly": sum(steps) if len(steps) == len(STEPS) else None,
            "vvvv": t[STEPS[-1]][1] if STEPS[-1] in t else None,
            "per_pass": cc_wall / passes if cc_wall and passes else None,
            "energy": float(energy.group(1)) if energy else float("nan")}


def run_psi4(threads, work):
    options = {"basis": "cc-pvdz", "df_basis_scf": "cc-pvdz-ri", "df_basis_cc": "cc-pvdz-ri",
               "scf_type": "df", "cc_type": "df", "qc_module": "occ", "reference": "rhf",
               "puream": True, "freeze_core": True, "e_convergence": 1e-10,
               "d_convergence": 1e-8, "r_convergence": 1e-9}
    e, wall = bench_runs.run_psi4("benzene", threads, work, repr(options),
                                  'print("E= %.12f" % psi4.energy("ccsd"))')
    return {"energy": e, "wall": wall}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--no-psi4", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    nodes = [int(n) for n in a.nodes.split(",")]
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    with tempfile.TemporaryDirectory() as work:
        ours = {n: run_molvane(build, n, work) for n in nodes}
        theirs = {n: run_psi4(n, work) for n in nodes} if psi4 else {}
    ref = theirs[nodes[0]]["energy"] if psi4 else float("nan")
    print("\nbenzene RICCSD/cc-pVDZ, cc-pVDZ-RI, frozen core")
    print(" procs      wall  assembly   (vvvv)  s/pass  effic.  passes            energy"
          "  - psi4    psi4 wall")
    base = ours[nodes[0]]["per_pass"]
    for n in nodes:
        r = ours[n]
        effic = (100 * base * nodes[0] / (n * r["per_pass"])
                 if base and r["per_pass"] else float("nan"))
        fmt = lambda x, d=1: ("%.*f" % (d, x)) if x is not None else "-"
        print(" %5d %8.1f s %9s %8s %7s %5.0f %% %7d  %16.10f %8.1e %10s%s" %
              (n, r["wall"], fmt(r["assembly"]), fmt(r["vvvv"]), fmt(r["per_pass"], 2), effic,
               r["passes"], r["energy"], r["energy"] - ref,
               "%.1f s" % theirs[n]["wall"] if psi4 else "-",
               "" if r["rc"] == 0 else "  (exit %d)" % r["rc"]))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Dirac-Coulomb MP2 with its gradient on stored spinor integrals (`theory=mp2 four=2
task=gradient`, all electrons correlated: `$scf core=0,0`) of HCl and Ar (bench/data/hcl.xyz,
ar.xyz) with decontracted cc-pVTZ (tests/tools/rel_basis.py into a scratch directory: HCl 75
functions, N = 150 spinors; Ar 59, N = 118) on 1, 2, 4 and 8 processes with memory pools of 2 GB and 8 GB (the occupied
batches of the two passes over the integral record), side by side with psi4 1.3.2
`gradient('mp2')` (mp2_type conv, scf_type pk, basis cc-pvtz-decon, the same number of threads),
the nearest model psi4 has (its conventional MP2 gradient has no frozen core).

Printed per run: the wall time of the whole program, the timers of the MP2 steps ("Rnnno",
"E2", "HF response", "Pnnno", wall seconds), the energy, psi4's wall time and our wall time over
psi4's.

Usage: bench/bench_dhf_mp2.py BUILD_DIR [--nodes 1,2,4,8] [--pools 2000,8000]
                              [--molecules hcl,ar] [--no-psi4]"""

import argparse
import os
import re
import shutil
import tempfile

import bench_runs
from bench_dhf_energy import run_rel, write_rel_basis

numbers = {"H": 1, "Cl": 17, "Ar": 18}
steps = ("Rnnno", "E2", "HF response", "Pnnno")


def run_molvane(build, name, nodes, pool, work):
    rc, out, wall, _ = run_rel(build, name, nodes, work, work, "task=gradient theory=mp2 four=2",
                               "$scf core=0,0 $end\n", pool)
    t = bench_runs.timers(out)
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    return {"rc": rc, "wall": wall,
            "steps": [t.get(s, (0, float("nan")))[1] for s in steps],
            "energy": float(energy.group(1)) if energy else float("nan")}


def run_psi4(name, threads, work):
    options = """{"basis": "cc-pvtz-decon", "scf_type": "pk", "puream": True,
                  "mp2_type": "conv", "e_convergence": 1e-10,
                  "d_convergence": 1e-8}"""
    call = 'psi4.gradient("mp2")\nprint("E= %.12f" % psi4.core.get_variable("CURRENT ENERGY"))'
    energy, wall = bench_runs.run_psi4(name, threads, work, options, call)
    return {"wall": wall, "energy": energy}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--nodes", default="1,2,4,8")
    parser.add_argument("--pools", default="2000,8000")
    parser.add_argument("--molecules", default="hcl,ar")
    parser.add_argument("--no-psi4", action="store_true")
    a = parser.parse_args()
    build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="bench-dhf-mp2-")
    write_rel_basis(work)
    print("%-4s %5s %6s %9s %9s %9s %9s %9s %18s %9s %7s" % (
        "mol", "procs", "pool", "wall s", "Rnnno", "E2", "response", "Pnnno", "energy", "psi4 s",
        "ratio"))
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    for name in a.molecules.split(","):
        for nodes in [int(x) for x in a.nodes.split(",")]:
            p = run_psi4(name, nodes, work) if psi4 else {"wall": float("nan")}
            for pool in [int(x) for x in a.pools.split(",")]:
                r = run_molvane(build, name, nodes, pool, work)
                print("%-4s %5d %6d %9.1f %9.1f %9.1f %9.1f %9.1f %18.10f %9.1f %7.1f%s" % (
                    name, nodes, pool, r["wall"], *r["steps"], r["energy"], p["wall"],
                    r["wall"] / p["wall"], "" if r["rc"] == 0 else "  (exit %d)" % r["rc"]),
                    flush=True)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

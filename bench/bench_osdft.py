#!/usr/bin/env python3
"""The open-shell singlet (HOMO/LUMO) of benzene, PBE/def2-SVP (theory OSDFT, task ENERGY), on
1, 2, 4 and 8 processes, beside the program's own unrestricted Kohn-Sham SCF of the triplet
(theory DFT, mult=3, its default Newton steps: with BFGS steps, as the open-shell singlet model
takes them, the benzene triplet does not converge) and psi4 1.3.2's UKS of
the triplet (reference uks, density-fitted PBE on the (99, 590) grid, the settings of the
reference energies) on as many threads: the nearest calculation psi4 can do.

Columns: passes and wall seconds of the open-shell singlet SCF (timer "SCF Equations", last
column) and per pass; the same of the triplet UKS SCF and the ratio of the seconds per pass
(OSDFT / UKS: the model evaluates four densities in one three-index pass and one sweep of the
accurate grid, the UKS SCF one density pair on the coarse grid until near convergence);
psi4's whole run and the ratio psi4 / OSDFT of the whole runs. With `--cis` the CIS-DFT model of
three states (theory DFCIS) follows: its iterations and the seconds per iteration (timer
"CIS-DFT Energies").

Usage: bench/bench_osdft.py BUILD_DIR [MOLECULE] [--nodes 1,2,4,8] [--no-psi4] [--cis]"""

import argparse
import os
import re
import tempfile

import bench_runs
from bench_runs import molvane_input

PASS = re.compile(r"^ +\d+ +-?\d+\.\d{10} +-?\d+\.\d{10} +\d+\.\d{8}", re.M)


def scf_seconds(out):
    t = bench_runs.timers(out).get("SCF Equations")
    return t[1] if t else float("nan")


def run_osdft(build, name, nodes, work):
    text = molvane_input(name, "task=energy theory=osdft basis=def2-svp.in",
                         "$dft functional=pbe $end\n")
    p, wall = bench_runs.run_molvane(build, name, text, nodes, work)
    its = len(PASS.findall(p.stdout[p.stdout.find(" Open-Shell Singlet"):]))
    e = re.search(r"^eng> E=(\S+)", p.stdout, re.M)
    return {"rc": p.returncode, "its": its, "scf": scf_seconds(p.stdout), "wall": wall,
            "energy": float(e.group(1)) if e else float("nan")}


def run_uks(build, name, nodes, work):
    text = molvane_input(name, "task=energy basis=def2-svp.in", "", "multiplicity=3")
    p, wall = bench_runs.run_molvane(build, name, text, nodes, work)
    its = len(PASS.findall(p.stdout[p.stdout.find(" SCF Equations:"):]))
    return {"rc": p.returncode, "its": its, "scf": scf_seconds(p.stdout), "wall": wall}


def run_cis(build, name, nodes, work):
    text = molvane_input(name, "task=energy theory=dfcis fit=v state=1,3 basis=def2-svp.in",
                         "$dft functional=pbe $end\n")
    p, wall = bench_runs.run_molvane(build, name, text, nodes, work)
    its = len(re.findall(r"^ Iteration +\d+:", p.stdout, re.M))
    t = bench_runs.timers(p.stdout).get("CIS-DFT Energies")
    return {"rc": p.returncode, "its": its, "cis": t[1] if t else float("nan"), "wall": wall}


def run_psi4(name, threads, work):
    options = bench_runs.psi4_df_options(1e-8, 1e-6, basis="def2-svp",
                                         df_basis_scf="def2-svp-jfit", reference="uks")
    return bench_runs.run_psi4(name, threads, work, options,
                               'print("E= %.12f" % psi4.energy("pbe"))',
                               charge_multiplicity="0 3")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("molecule", nargs="?", default="benzene")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--cis", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    with tempfile.TemporaryDirectory() as work:
        print("%s PBE/def2-SVP: open-shell singlet (OSDFT) beside the triplet UKS; wall seconds"
              % a.molecule)
        print(" procs  OSDFT its    SCF  s/pass   UKS its    SCF  s/pass  OSDFT/UKS per pass"
              "  OSDFT run  psi4 UKS run  psi4/OSDFT")
        for n in (int(x) for x in a.nodes.split(",")):
            o = run_osdft(build, a.molecule, n, work)
            u = run_uks(build, a.molecule, n, work)
            po, pu = o["scf"] / max(o["its"], 1), u["scf"] / max(u["its"], 1)
            line = " %5d %10d %6.1f %7.2f %9d %6.1f %7.2f %19.2f %10.1f" % (
                n, o["its"], o["scf"], po, u["its"], u["scf"], pu, po / pu, o["wall"])
            if psi4:
                _, wall = run_psi4(a.molecule, n, work)
                line += " %13.1f %11.2f" % (wall, wall / o["wall"])
            if o["rc"] != 0 or u["rc"] != 0:
                line += "  (exit %d, %d)" % (o["rc"], u["rc"])
            print(line, flush=True)
        if a.cis:
            print("\n%s CIS-DFT, three states: iterations and wall seconds" % a.molecule)
            print(" procs  its  CIS-DFT  s/iteration")
            for n in (int(x) for x in a.nodes.split(",")):
                r = run_cis(build, a.molecule, n, work)
                print(" %5d %4d %8.1f %12.2f%s" % (n, r["its"], r["cis"], r["cis"] / max(r["its"], 1),
                                                  "" if r["rc"] == 0 else "  (exit %d)" % r["rc"]),
                      flush=True)


if __name__ == "__main__":
    main()

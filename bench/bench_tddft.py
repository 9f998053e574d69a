#!/usr/bin/env python3
"""TDDFT excitation energies of caffeine, PBE/def2-SVP, six singlets (theory TDDFT, task ENERGY)
on 1, 2, 4 and 8 processes, beside psi4 1.3.2's tdscf_excitations (full response, e_tol 1e-8,
r_tol 1e-3: its residuals stall near 1e-4) on as many threads, SCF excluded on both sides: the
program's timer "Excitation Energies" (wall, last column) and psi4's time around
tdscf_excitations. Also the Davidson iterations and the final subspace size of the program, the
excitation energies of both and the psi4 / program ratio of the wall times.

With `--task gradient` (no psi4: it has no TDDFT gradients) the runs take the analytic gradient
of state 1: the wall seconds of the excitation stage ("Excitation Energies"), of the Z-vector
stage ("Response Equations": its kernel evaluations are the Z-vector iterations plus three, and
the seconds per evaluation are the stage over that count) and of the gradient terms, and the
whole run; beside it two energy runs on as many processes stand for the 2 3N + 1 energies of
central differences, whose wall time the last columns give with its ratio to the gradient run.

With `--psi4-only` only psi4's rows are run (on as many threads as --nodes lists), so that its
long runs can go beside the program's in another invocation.

Usage: bench/bench_tddft.py BUILD_DIR [MOLECULE] [--nodes 1,2,4,8] [--no-psi4 | --psi4-only]
       [--task energy|gradient]"""

import argparse
import os
import re
import tempfile

import bench_runs
from bench_runs import molvane_input


def run_molvane(build, name, nodes, work):
    text = molvane_input(name, "task=energy theory=tddft basis=def2-svp.in")
    p, wall = bench_runs.run_molvane(build, name, text, nodes, work)
    out = p.stdout
    its = re.findall(r"^ iteration +(\d+): K = +(\d+)$", out, re.M)
    de = [float(x) for x in re.findall(r"^ state +\d+: E = .*, DE = +(\S+),", out, re.M)]
    t = re.search(r"^ time: Excitation Energies +:.* (\d+\.\d)$", out, re.M)
    return {"rc": p.returncode, "wall": wall, "td": float(t.group(1)) if t else float("nan"),
            "its": len(its), "K": int(its[-1][1]) if its else 0, "de": de}


def run_gradient(build, name, nodes, work):
    text = molvane_input(name, "task=gradient theory=tddft state=1,6 basis=def2-svp.in")
    p, wall = bench_runs.run_molvane(build, name, text, nodes, work)
    t = {k: v[1] for k, v in bench_runs.timers(p.stdout).items()}
    gradient = sum(t.get(k, 0.0) for k in ("One-Electron Gradient", "ECP Gradient",
                                            "Coulomb-type Gradient", "Ex. - Corr.  Gradient"))
    iters = len(re.findall(r"^ iter=[ \d]\d: g=", p.stdout, re.M))
    return {"rc": p.returncode, "wall": wall, "td": t.get("Excitation Energies", float("nan")),
            "z": t.get("Response Equations", float("nan")), "grad": gradient, "iters": iters}


def gradient_table(a, build, work):
    n3 = 3 * len(bench_runs.atoms(a.molecule))
    print("%s PBE/def2-SVP, TDDFT gradient of state 1 of six; wall seconds" % a.molecule)
    print(" procs  excitation  Z-vector  iters  s/kernel  gradient  whole run  energy run"
          "  differences (%d runs)  ratio" % (2 * n3 + 1))
    for n in (int(x) for x in a.nodes.split(",")):
        r = run_gradient(build, a.molecule, n, work)
        energies = [run_molvane(build, a.molecule, n, work)["wall"] for _ in range(2)]
        fd = (2 * n3 + 1) * sum(energies) / 2
        print(" %5d %11.1f %9.1f %6d %9.2f %9.1f %10.1f %11.1f %22.0f %6.1f%s" % (
            n, r["td"], r["z"], r["iters"], r["z"] / (r["iters"] + 3), r["grad"], r["wall"],
            sum(energies) / 2, fd, fd / r["wall"], "" if r["rc"] == 0 else "  (exit %d)" % r["rc"]),
            flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("molecule", nargs="?", default="caffeine")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--psi4-only", action="store_true")
    ap.add_argument("--task", default="energy", choices=("energy", "gradient"))
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    with tempfile.TemporaryDirectory() as work:
        if a.task == "gradient":
            return gradient_table(a, build, work)
        print("%s PBE/def2-SVP, TDDFT six states; seconds after the SCF" % a.molecule)
        if a.psi4_only:
            print(" threads  psi4 (s)  excitation energies")
            for n in (int(x) for x in a.nodes.split(",")):
                p = run_psi4_timed(a.molecule, n, work)
                print(" %7d %9.1f  %s" % (n, p["T"], " ".join("%.6f" % x for x in p["X"])),
                      flush=True)
            return
        print(" procs  its    K  program (s)  psi4 (s)  psi4/program  excitation energies")
        for n in (int(x) for x in a.nodes.split(",")):
            r = run_molvane(build, a.molecule, n, work)
            line = " %5d %4d %4d %11.1f" % (n, r["its"], r["K"], r["td"])
            if not a.no_psi4 and os.path.exists("/usr/bin/psi4"):
                p = run_psi4_timed(a.molecule, n, work)
                line += " %9.1f %13.2f" % (p["T"], p["T"] / r["td"])
                line += "  program " + " ".join("%.6f" % x for x in r["de"])
                line += "  psi4 " + " ".join("%.6f" % x for x in p["X"])
            else:
                line += "  " + " ".join("%.6f" % x for x in r["de"])
            print(line + ("" if r["rc"] == 0 else "  (exit %d)" % r["rc"]), flush=True)


def run_psi4_timed(name, threads, work):
    """psi4's SCF and tdscf_excitations; the seconds of the latter ("T") and its energies."""
    return bench_runs.run_psi4_tdscf(
        name, threads, work,
        bench_runs.psi4_df_options(1e-10, 1e-8, basis="def2-svp", df_basis_scf="def2-svp-jfit",
                                   save_jk=True),
        "pbe", "states_per_irrep=[6], e_tol=1e-8, r_tol=1e-3")


if __name__ == "__main__":
    main()

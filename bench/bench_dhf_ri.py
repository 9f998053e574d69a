#!/usr/bin/env python3
"""Density-fitted Dirac-Coulomb Hartree-Fock (`theory=hf four=2 fit=v`) of HCl (bench/data/hcl.xyz)
with decontracted cc-pVDZ and its cc-pVDZ-JKFIT fitting set in separate large- and
small-component functions (tests/scf/data/cc-pvdz-rel2-split.in: 96 spinors, the space BAGEL
uses), point nuclei and BAGEL's speed of light, on 1, 2 and 4 processes, side by side with BAGEL
1.2.2 (`BAGEL`, the input of tests/e2e/data/bagel_dhf_ri/hcl.json: "hf" then "dhf" with
"df_basis": "cc-pvdz-jkfit", thresh 1e-10) on as many threads (BAGEL_NUM_THREADS and
OMP_NUM_THREADS) in the same run.

Printed per process count: our wall seconds of the whole run and of the three-index step
("Coulomb-type Integrals"), the iterations, the seconds per iteration of the fitted two-electron
matrix (wall and CPU of all processes: the timers "Coulomb Matrix",
"Transformation (m|nn) -> (m|no)" and "Exchange Matrix" over the iterations) and of the whole
SCF loop ("SCF Equations"), the energy; then BAGEL's wall seconds, iterations, its mean
"Fock build" seconds per Dirac-Hartree-Fock iteration, its energy, and BAGEL's Fock build over
ours (wall per iteration). A wall time on a shared machine counts the waits for a core; the CPU
column does not.

Usage: bench/bench_dhf_ri.py BUILD_DIR [--nodes 1,2,4] [--no-bagel] [--binary PATH]
(--binary: another molvane to time, e.g. an older build kept for a before/after table)."""

import argparse
import os
import re
import shutil
import subprocess
import tempfile
import time

import bench_runs

here = os.path.dirname(os.path.abspath(__file__))
source = os.path.join(here, "..")
light = {"MOLVANE_TEST_LIGHT_SCALE": repr(137.035999139 / 137.0359895)}
FITTED_BUILD = ("Coulomb Matrix", "Transformation (m|nn) -> (m|no)", "Exchange Matrix")


def run_ours(binary, nodes, work):
    atoms = "".join("  %d %s %s %s\n" % ({"Cl": 17, "H": 1}[a[0]], *a[1:])
                    for a in bench_runs.atoms("hcl"))
    text = ("$system memory=2000 $end\n$control task=energy theory=hf four=2 fit=v nucleus=point "
            "basis=cc-pvdz-rel2-split.in $end\n$scf iterations=100 $end\n"
            "$molecule\n cartesian\n%s$end\n" % atoms)
    path = os.path.join(work, "hcl.inp")
    with open(path, "w") as f:
        f.write(text)
    env = dict(os.environ, basis=os.path.join(source, "tests", "scf", "data"),
               OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", **light)
    mpiexec = shutil.which("mpiexec.mpich") or "mpiexec"
    start = time.time()
    p = subprocess.run([mpiexec, "-n", str(nodes), binary, path], cwd=work, env=env,
                       capture_output=True, text=True)
    wall = time.time() - start
    out = p.stdout
    if p.returncode != 0:
        print(out[-1500:] + p.stderr[-1500:])
    t = bench_runs.timers(out)
    nan = (float("nan"), float("nan"))
    its = max(len(re.findall(r"^ it=[ \d]\d: E=", out, re.M)), 1)
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    return {"wall": wall, "its": its, "ints": t.get("Coulomb-type Integrals", nan)[1],
            "fock": sum(t.get(k, nan)[1] for k in FITTED_BUILD) / its,
            "fock_cpu": sum(t.get(k, nan)[0] for k in FITTED_BUILD) / its,
            "scf": t.get("SCF Equations", nan)[1] / its,
            "energy": float(energy.group(1)) if energy else float("nan")}


def run_bagel(threads, work):
    """BAGEL on the committed HCl input; its basis file is read from ../bagel_dhf/basis.json."""
    data = os.path.join(source, "tests", "e2e", "data")
    run_dir = os.path.join(work, "bagel", "run")
    os.makedirs(os.path.join(work, "bagel", "bagel_dhf"), exist_ok=True)
    os.makedirs(run_dir, exist_ok=True)
    shutil.copy(os.path.join(data, "bagel_dhf", "basis.json"),
                os.path.join(work, "bagel", "bagel_dhf", "basis.json"))
    shutil.copy(os.path.join(data, "bagel_dhf_ri", "hcl.json"), run_dir)
    env = dict(os.environ, BAGEL_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads),
               OPENBLAS_NUM_THREADS="1")
    start = time.time()
    p = subprocess.run(["BAGEL", "hcl.json"], cwd=run_dir, env=env, capture_output=True,
                       text=True)
    wall = time.time() - start
    out = p.stdout
    dirac = out[out.find("Dirac RHF iteration"):] if "Dirac RHF iteration" in out else ""
    fock = [float(x) for x in re.findall(r"o Fock build\s+(\d+\.\d+)", dirac)]
    energies = re.findall(r"^\s+\d+\s+(-\d+\.\d+)\s+\d+\.\d+\s+\d+\.\d+$", dirac, re.M)
    return {"wall": wall, "its": len(fock), "fock": sum(fock) / len(fock) if fock else float("nan"),
            "energy": float(energies[-1]) if energies else float("nan")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--nodes", default="1,2,4")
    parser.add_argument("--no-bagel", action="store_true")
    parser.add_argument("--binary", default="")
    a = parser.parse_args()
    binary = os.path.abspath(a.binary or os.path.join(a.build, "molvane"))
    work = tempfile.mkdtemp(prefix="bench-dhf-ri-")
    print("%5s %8s %7s %4s %10s %10s %9s %16s | %8s %4s %10s %16s %7s" % (
        "procs", "wall s", "ints s", "its", "fock s/it", "fock cpu/it", "scf s/it", "energy",
        "BAGEL s", "its", "fock s/it", "BAGEL energy", "ratio"))
    for nodes in [int(x) for x in a.nodes.split(",")]:
        r = run_ours(binary, nodes, work)
        b = {"wall": float("nan"), "its": 0, "fock": float("nan"), "energy": float("nan")} \
            if a.no_bagel else run_bagel(nodes, work)
        print("%5d %8.2f %7.2f %4d %10.4f %10.4f %9.4f %16.10f | %8.1f %4d %10.3f %16.8f %7.1f" % (
            nodes, r["wall"], r["ints"], r["its"], r["fock"], r["fock_cpu"], r["scf"],
            r["energy"], b["wall"], b["its"], b["fock"], b["energy"], b["fock"] / r["fock"]),
            flush=True)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

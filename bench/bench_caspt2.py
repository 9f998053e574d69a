#!/usr/bin/env python3
"""CASPT2 of N2/cc-pVDZ (R = 2.0749 bohr), CAS(6,6) over 2 sigma-g .. 3 sigma-u with the N 1s
frozen, one state and three, on 1, 2, 4 and 8 processes, beside BAGEL 1.2.2's CASPT2 of the same
active space and frozen core ("smith", "method": "caspt2", "ms": "true", "xms": "false", "shift":
0.0, df_basis cc-pvdz-jkfit; nclosed 4, nact 6) on as many processes. BAGEL's model is the
internally contracted one with another zeroth-order Hamiltonian: the same cost class, other
numbers. Per run: the wall seconds of the program's timers "CASPT2 Integrals" (the transformed
rows and the pair energy) and "CASPT2 Classes" (the eight classes), of its MCSCF reference and of
the whole run, the size of the report (bytes), and BAGEL's "METHOD: SMITH" and whole-run seconds.

Usage: bench/bench_caspt2.py BUILD_DIR [--nodes 1,2,4,8] [--states 1,3] [--no-bagel]"""

import argparse
import json
import os
import re
import shutil
import subprocess
import tempfile
import time

import bench_runs

Z = 1.03745  # half the bond length, bohr


def molvane_text(states):
    return ("$control task=energy theory=caspt2 state=0,%d basis=cc-pvdz.in $end\n" % states
            + "$scf convergence=1e-9 $end\n"
            + "$mcscf core=2 occupied=3 virtual=3 convergence=1e-7 iterations=200 $end\n"
            + "$molecule units=bohr\n cartesian\n  7 0.0 0.0 %.5f\n  7 0.0 0.0 %.5f\n$end\n"
            % (-Z, Z))


def run_molvane(build, states, nodes, work):
    p, wall = bench_runs.run_molvane(build, "n2_caspt2", molvane_text(states), nodes, work)
    t = bench_runs.timers(p.stdout)
    energies = [float(x) for x in re.findall(r"^ CASPT2 State +\d+: Energy = +(-?\d+\.\d+)$",
                                             p.stdout, re.M)]
    return {"rc": p.returncode, "wall": wall, "bytes": len(p.stdout),
            "blocks": t.get("CASPT2 Integrals", (0, float("nan")))[1],
            "classes": t.get("CASPT2 Classes", (0, float("nan")))[1],
            "mcscf": t.get("MCSCF Calculation", (0, float("nan")))[1], "e": energies}


def run_bagel(states, nodes, work):
    deck = {"bagel": [
        {"title": "molecule", "basis": "cc-pvdz", "df_basis": "cc-pvdz-jkfit", "angstrom": False,
         "geometry": [{"atom": "N", "xyz": [0.0, 0.0, -Z]}, {"atom": "N", "xyz": [0.0, 0.0, Z]}]},
        {"title": "casscf", "nstate": states, "nclosed": 4, "nact": 6},
        {"title": "smith", "method": "caspt2", "ms": "true", "xms": "false", "sssr": "false",
         "shift": 0.0, "frozen": True, "nstate": states, "nclosed": 4, "nact": 6}]}
    path = os.path.join(work, "n2_bagel_%d.json" % states)
    with open(path, "w") as f:
        json.dump(deck, f)
    env = dict(os.environ, OMP_NUM_THREADS="1", BAGEL_NUM_THREADS="1")
    start = time.time()
    mpiexec = shutil.which("mpiexec.mpich") or "mpiexec"
    p = subprocess.run([mpiexec, "-n", str(nodes), "BAGEL", path], cwd=work, env=env,
                       capture_output=True, text=True)
    wall = time.time() - start
    smith = re.search(r"METHOD: SMITH +(\d+\.\d+)", p.stdout)
    energies = [float(x) for x in re.findall(r"\* CASPT2 energy : state +\d+ +(-?\d+\.\d+)",
                                             p.stdout)]
    return {"rc": p.returncode, "wall": wall,
            "smith": float(smith.group(1)) if smith else float("nan"), "e": energies}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--states", default="1,3")
    ap.add_argument("--no-bagel", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    bagel = not a.no_bagel and shutil.which("BAGEL")
    with tempfile.TemporaryDirectory() as work:
        print("N2/cc-pVDZ CAS(6,6), N 1s frozen; wall seconds")
        print(" states procs  blocks  classes  MCSCF   run  report (B)   BAGEL smith   run"
              "   energies (program; BAGEL)")
        for states in (int(x) for x in a.states.split(",")):
            for n in (int(x) for x in a.nodes.split(",")):
                r = run_molvane(build, states, n, work)
                line = " %6d %5d %7.2f %8.2f %6.1f %5.1f %11d" % (
                    states, n, r["blocks"], r["classes"], r["mcscf"], r["wall"], r["bytes"])
                energies = " ".join("%.8f" % e for e in r["e"])
                if bagel:
                    b = run_bagel(states, n, work)
                    line += " %13.2f %5.1f" % (b["smith"], b["wall"])
                    energies += "; " + " ".join("%.8f" % e for e in b["e"])
                print(line + "   " + energies + ("" if r["rc"] == 0 else "  (exit %d)" % r["rc"]),
                      flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Dirac-Coulomb Hartree-Fock on stored spinor integrals (`theory=hf four=2`) of HCl and Ar
(bench/data/hcl.xyz, ar.xyz) with decontracted cc-pVTZ (written by tests/tools/rel_basis.py into
a scratch directory: HCl 75 functions, N = 150 spinors; Ar 59, N = 118) on 1, 2, 4 and 8
processes, side by side with psi4 1.3.2 RHF (`scf_type pk`, basis cc-pvtz-decon, e_convergence
1e-10, d_convergence 1e-8, the same number of threads), the nearest model psi4 has. The spinor
record holds about 64 times the values of the real one.

Printed per run: the wall time of the whole program, of the integral step (timer "Two-Electron
Integrals") and per Fock build (timer "Fock Matrix" over the iterations), the milliseconds per
SCF iteration, the iterations, the stored complex values of the largest node, the energy, psi4's
wall time and iterations, and our wall time over psi4's. The program's timers print tenths of a
second, too coarse for iterations of a few milliseconds: the bench times the iterations itself,
from the arrival of the report's iteration lines " it=..." (node 0 flushes each), as the span
from the first line to the last over the iterations between them (the first iteration, with its
set-up, is left out).

Unless --no-fitted, each run is followed by the density-fitted model on the same molecule, basis
and processes (`theory=hf four=2 fit=v`: the cc-pVTZ-JKFIT set of the basis file), printed
beside the stored one: its wall time, its three-index integral step ("Coulomb-type Integrals"),
the seconds per iteration of its two-electron matrix ("Coulomb Matrix",
"Transformation (m|nn) -> (m|no)" and "Exchange Matrix"; the stored model's is "Fock Matrix"),
the milliseconds per SCF iteration (timed from the iteration lines as above), the stored
model's time per SCF iteration over the fitted one's (the speed-up; the aim is at least 3), the
fitted energy minus the stored one, and the share of "Exchange Matrix" in the fitted loop. The
program has no per-step message timer, so the communication of the exchange (one message per
pair of nodes and batch of occupied spinors, and the sum of K) is shown two ways (from the
timers' tenths of a second, so coarse): "x idle%", the part of the exchange's processes x wall
seconds not spent on CPU (blocking waits that do not spin), and "x loss%" = 1 - t(1)/(n t(n)) of the exchange wall time
against the run on one process (communication, imbalance and repeated work together; needs 1 in
--nodes); the run's message seconds (send + receive of the busiest node, the traffic table) are
printed as "msg s".

Usage: bench/bench_dhf_energy.py BUILD_DIR [--nodes 1,2,4,8] [--molecules hcl,ar] [--no-psi4]
                                 [--no-fitted]"""

import argparse
import os
import re
import shutil
import subprocess
import tempfile
import time

import bench_runs

here = os.path.dirname(os.path.abspath(__file__))
numbers = {"H": 1, "Cl": 17, "Ar": 18}


ITERATION = re.compile(r"^ it=[ \d]\d: E=")


def run_rel(build, name, nodes, work, basis_dir, control, groups="", memory=2000):
    """molvane on NAME in cc-pvtz-rel2.in of `basis_dir` with the $control keys `control` and the
    groups `groups`; returns the exit code, the report, the wall seconds and the seconds per SCF
    iteration, timed here from the arrival of the iteration lines (the program flushes each):
    the span from the first line to the last over the iterations between them (nan with fewer
    than two lines)."""
    atoms = "".join("  %d %s %s %s\n" % (numbers[a[0]], *a[1:]) for a in bench_runs.atoms(name))
    text = ("$system memory=%d $end\n$control %s basis=cc-pvtz-rel2.in $end\n%s"
            "$molecule\n cartesian\n%s$end\n" % (memory, control, groups, atoms))
    lines, arrivals = [], []

    def on_line(line, seconds):
        lines.append(line)
        if ITERATION.match(line):
            arrivals.append(seconds)

    rc, wall = bench_runs.stream_molvane(build, name, text, nodes, work, on_line,
                                         basis=basis_dir)
    per = (arrivals[-1] - arrivals[0]) / (len(arrivals) - 1) if len(arrivals) > 1 \
        else float("nan")
    return rc, "".join(lines), wall, per


def run_molvane(build, name, nodes, work, basis_dir):
    rc, out, wall, per = run_rel(build, name, nodes, work, basis_dir,
                                 "task=energy theory=hf four=2")
    t = bench_runs.timers(out)
    its = len(re.findall(r"^ it=[ \d]\d: E=", out, re.M))
    per_node = [int(m.group(1)) for m in
                re.finditer(r"^ +\d+ blocks, +(\d+) integrals on node", out, re.M)]
    total = re.search(r"^ +\d+ blocks, +(\d+) integrals total", out, re.M)
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    n = re.search(r"^ HF: No=\d+ N=(\d+)", out, re.M)
    return {"rc": rc, "wall": wall, "its": its,
            "step": t.get("Two-Electron Integrals", (0, float("nan")))[1],
            "fock": t.get("Fock Matrix", (0, float("nan")))[1] / max(its, 1),
            "scf": per,
            "values": max(per_node) if per_node else int(total.group(1)) if total else 0,
            "energy": float(energy.group(1)) if energy else float("nan"),
            "n": int(n.group(1)) if n else 0}


FITTED_BUILD = ("Coulomb Matrix", "Transformation (m|nn) -> (m|no)", "Exchange Matrix")


def message_seconds(out):
    """Send plus receive seconds of the busiest node in the traffic table (0 on one process)."""
    rows = re.findall(r"^ +\d+ +\d+ +\d+ +(\d+\.\d) +\d+ +\d+ +(\d+\.\d)$", out, re.M)
    return max((float(a) + float(b) for a, b in rows), default=0.0)


def run_fitted(build, name, nodes, work, basis_dir):
    """The density-fitted model (fitting set of the basis file) on the same molecule and basis."""
    rc, out, wall, per = run_rel(build, name, nodes, work, basis_dir,
                                 "task=energy theory=hf four=2 fit=v")
    t = bench_runs.timers(out)
    its = len(re.findall(r"^ it=[ \d]\d: E=", out, re.M))
    nan = (0.0, float("nan"))
    exchange_cpu, exchange_wall = t.get("Exchange Matrix", nan)
    scf_wall = t.get("SCF Equations", nan)[1]
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    if rc != 0:
        print(out[-1500:])
    return {"rc": rc, "wall": wall, "its": its,
            "step": t.get("Coulomb-type Integrals", nan)[1],
            "scf": per,
            "build": sum(t.get(k, nan)[1] for k in FITTED_BUILD) / max(its, 1),
            "exchange": exchange_wall, "exchange_share": exchange_wall / scf_wall if scf_wall else
            float("nan"), "exchange_idle": 1 - exchange_cpu / (nodes * exchange_wall) if
            exchange_wall else float("nan"),
            "messages": message_seconds(out),
            "energy": float(energy.group(1)) if energy else float("nan")}


def run_psi4(name, threads, work):
    details = {}
    options = """{"basis": "cc-pvtz-decon", "scf_type": "pk", "puream": True,
                  "e_convergence": 1e-10, "d_convergence": 1e-8}"""
    energy, wall = bench_runs.run_psi4(name, threads, work, options,
                                       'print("E= %.12f" % psi4.energy("scf"))', details)
    return {"wall": wall, "energy": energy, "its": details["its"]}


def write_rel_basis(work):
    """Decontracted cc-pVTZ of H, Cl and Ar with fixed small components, as cc-pvtz-rel2.in in
    `work` (tests/tools/rel_basis.py)."""
    source = os.path.join(here, "..", "data", "basis", "cc-pvtz.in")
    subprocess.run(["python3", os.path.join(here, "..", "tests", "tools", "rel_basis.py"), source,
                    os.path.join(work, "cc-pvtz-rel2.in"), "--four", "2", "--elements", "1,17,18"],
                   check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--nodes", default="1,2,4,8")
    parser.add_argument("--molecules", default="hcl,ar")
    parser.add_argument("--no-psi4", action="store_true")
    parser.add_argument("--no-fitted", action="store_true")
    a = parser.parse_args()
    build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="bench-dhf-")
    write_rel_basis(work)
    print("%-4s %5s %4s %9s %9s %9s %9s %4s %13s %18s %9s %4s %7s" % (
        "mol", "procs", "N", "wall s", "ints s", "fock s/it", "scf ms/it", "its", "values/node",
        "energy", "psi4 s", "its", "ratio"))
    if not a.no_fitted:
        print("%-10s %9s %9s %9s %9s %4s %9s %9s %7s %7s %7s %7s" % (
            "  fitted:", "wall s", "ints s", "fock s/it", "scf ms/it", "its", "speed-up",
            "E-Estored", "x share", "x idle%", "x loss%", "msg s"))
    exchange_one = {}
    for name in a.molecules.split(","):
        for nodes in [int(x) for x in a.nodes.split(",")]:
            r = run_molvane(build, name, nodes, work, work)
            p = run_psi4(name, nodes, work) if not a.no_psi4 and os.path.exists("/usr/bin/psi4") \
                else {"wall": float("nan"), "its": 0}
            print("%-4s %5d %4d %9.1f %9.1f %9.3f %9.2f %4d %13d %18.10f %9.1f %4d %7.1f%s" % (
                name, nodes, r["n"], r["wall"], r["step"], r["fock"], 1e3 * r["scf"], r["its"],
                r["values"], r["energy"], p["wall"], p["its"], r["wall"] / p["wall"],
                "" if r["rc"] == 0 else "  (exit %d)" % r["rc"]), flush=True)
            if a.no_fitted:
                continue
            f = run_fitted(build, name, nodes, work, work)
            if nodes == 1:
                exchange_one[name] = f["exchange"]
            loss = 1 - exchange_one[name] / (nodes * f["exchange"]) \
                if name in exchange_one and nodes > 1 and f["exchange"] else float("nan")
            row = "%-10s %9.1f %9.1f %9.3f %9.2f %4d %9.2f %9.2e %6.1f%% %6.1f%% %6.1f%% %7.1f%s"
            print(row % (
                "  fitted:", f["wall"], f["step"], f["build"], 1e3 * f["scf"], f["its"],
                r["scf"] / f["scf"], f["energy"] - r["energy"], 100 * f["exchange_share"],
                100 * f["exchange_idle"], 100 * loss, f["messages"],
                "" if f["rc"] == 0 else "  (exit %d)" % f["rc"]), flush=True)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

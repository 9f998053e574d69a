#!/usr/bin/env python3
"""The Kohn-Sham energy of caffeine, PBE/def2-SVP (task ENERGY), on 1, 2, 4 and 8 processes,
with psi4 1.3.2 on one core side by side when /usr/bin/psi4 exists.

For each run: SCF iterations, first-order (Newton) builds, F and F1 counts, the energy, the
wall time and the CPU time (all processes) of the whole run, the wall time per SCF iteration
(timer "SCF Equations" over the iterations), the parallel efficiency of the wall time, and the
wall time of each SCF timer (the last column of the timer lines), with the Newton steps ("scf
equations": first-order builds and subspace algebra) and their exchange-correlation response
from the exit report; on several processes, per timer, the least and the most wall time any node
waited for the others (the exit report's " wait:" lines). Modes: the default
(exchange-correlation of the fitted density, Newton steps) and `fit=j` with `fitxc=0`
(exchange-correlation of the density matrices, fitted Coulomb: psi4's own model) with Newton
steps (`procedure=nr`; this mode's default BFGS takes three to four times the iterations, and
`--bfgs` adds a run of it). psi4 runs
density-fitted PBE with the exchange-correlation of the density matrix on a (99, 590) grid, as
the reference energies were made (def2-SVP, def2-SVP J-fit set), on one thread (one core against
one core; `--psi4-threads` adds a run on more); the ratios psi4 / program of the one-core runs
close the table, by wall and by CPU time (the CPU time is the steadier figure on a busy machine).
Both programs run with the memory of a chemist's run on this machine: ours with a pool of
`--memory` MB per process (default 1024; the three-index integrals are then held for the whole
SCF, as psi4 holds its density-fitted integrals in its 4 GB), psi4 with 4 GB.

With `--task gradient` the runs take the analytic gradient after the SCF (default mode only):
the table adds the wall time of every gradient timer and the share of the whole run spent after
the SCF, and psi4 computes its gradient with the same settings.

With `--ceiling` each mode also runs as many one-process runs side by side as the largest process
count, each in its own directory, and prints their wall times against the fastest one-process run
alone: the ratio alone / mean is the efficiency a run whose work is perfectly shared and which
sends no message could reach on this machine at that moment (the cores of a shared or virtual
machine slow each other down through their shared caches, memory and power, or run at a fraction
of their speed for a while), and alone / slowest that of a run that deals its work evenly in
advance.

With `--repeat K` every process count runs K times, the counts alternated (1, 8, 1, 8, ...): a
core of a shared or virtual machine may run a third slower from one run to the next, so one run
per count can put the efficiency anywhere between 55 and 80 %. The table then shows each count's
fastest run, and a line per count lists all the wall times, with the efficiencies of the fastest
and of the median runs.

Usage: bench/bench_dft_energy.py BUILD_DIR [MOLECULE] [--nodes 1,2,4,8] [--no-psi4]
       [--psi4-threads T] [--bfgs] [--task energy|gradient] [--memory MB] [--repeat K]
       [--ceiling]"""

import argparse
import os
import re
import tempfile
import threading

import bench_runs
from bench_runs import molvane_input

def run_molvane(build, name, groups, nodes, work, task="energy", control=""):
    text = molvane_input(name, "task=%s basis=def2-svp.in%s" % (task, control), groups)
    p, wall = bench_runs.run_molvane(build, name, text, nodes, work)
    out = p.stdout
    its = len(re.findall(r"^ [ \d]{2}\d +-?\d+\.\d{10} +-?\d+\.\d{10} ", out, re.M))
    steps = len(re.findall(r"^ [ \d]{2}\d {33}|^ [ \d]{2}\d  warning:", out, re.M))
    counts = re.search(r"^ +(\d+) F, +(\d+) F1$", out, re.M)
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    scf = out[out.find(" SCF Equations:"):out.find(" F, ")]
    timers = {m.group(1).strip(): float(m.group(2))
              for m in re.finditer(r"^ time: (.{32}) :.* (\d+\.\d)$", scf, re.M)}
    # The gradient's timers follow the SCF report, and the exit report holds the Newton steps'
    # (first-order builds with the subspace algebra) and their exchange-correlation response.
    after = out[out.find(" F, "):]
    for m in re.finditer(r"^ time: (.*Gradient|scf equations|Ex\. - Corr\.  Response) *:.* "
                         r"(\d+\.\d)$", after, re.M):
        timers[m.group(1).strip()] = float(m.group(2))
    # Several processes: the wall seconds each node waited for the others, per timer and for the
    # whole run (the closing table's " wait:" lines).
    waits = {m.group(1).strip(): [float(x) for x in m.group(2).split()]
             for m in re.finditer(r"^ wait: (.{32}) : +\S+ +\[([^]]*)\]$", out, re.M)}
    return {"rc": p.returncode, "its": its, "steps": steps,
            "F": counts.group(1) if counts else "?", "F1": counts.group(2) if counts else "?",
            "energy": float(energy.group(1)) if energy else float("nan"), "wall": wall,
            "cpu": p.cpu, "timers": timers, "waits": waits}


def side_by_side(build, name, groups, count, work, task, control):
    """Wall times of `count` one-process runs started together, each in its own directory."""
    walls = [0.0] * count

    def one(k):
        own = os.path.join(work, "side%d" % k)
        os.makedirs(own, exist_ok=True)
        walls[k] = run_molvane(build, name, groups, 1, own, task, control)["wall"]

    threads = [threading.Thread(target=one, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return walls


def run_psi4(name, threads, work, task="energy"):
    options = bench_runs.psi4_df_options(1e-10, 1e-8, basis="def2-svp",
                                         df_basis_scf="def2-svp-jfit")
    call = ('print("E= %.12f" % psi4.energy("pbe"))' if task == "energy" else
            'g = psi4.gradient("pbe")\nprint("E= %.12f" % psi4.variable("CURRENT ENERGY"))')
    details = {}
    e, wall = bench_runs.run_psi4(name, threads, work, options, call, details)
    return {"energy": e, "wall": wall, "cpu": details["cpu"], "its": details["its"]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("molecule", nargs="?", default="caffeine")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--psi4-threads", type=int, default=0)
    ap.add_argument("--bfgs", action="store_true")
    ap.add_argument("--task", default="energy", choices=("energy", "gradient"))
    ap.add_argument("--memory", type=int, default=1024)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--ceiling", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    nodes = [int(n) for n in a.nodes.split(",")]
    # (name, control keys, groups)
    modes = [("default", "", ""),
             ("fit=j fitxc=0", " fit=j", "$scf fitxc=0 procedure=nr $end\n")]
    if a.bfgs:
        modes.append(("fitxc=0 bfgs", " fit=j", "$scf fitxc=0 $end\n"))
    if a.task == "gradient":
        modes = modes[:1]
    one_core = {}
    with tempfile.TemporaryDirectory() as work:
        for mode, control, groups in modes:
            print("\n%s PBE/def2-SVP, task %s, %s" % (a.molecule, a.task, mode))
            print(" procs   its  Newton    F    F1          energy        wall       CPU"
                  "   s/it  efficiency")
            base = None
            results = {}
            walls = {n: [] for n in nodes}
            for _ in range(max(a.repeat, 1)):
                for n in nodes:
                    r = run_molvane(build, a.molecule,
                                    groups + "$system memory=%d $end\n" % a.memory, n, work,
                                    a.task, control)
                    walls[n].append(r["wall"])
                    if n not in results or r["wall"] < results[n]["wall"]:
                        results[n] = r
            for n in nodes:
                r = results[n]
                if n == 1:
                    one_core[mode] = r
                base = base or r["wall"] * n
                per_it = r["timers"].get("SCF Equations", 0) / max(r["its"], 1)
                print(" %5d %5d %7d %4s %5s %17.10f %9.2f s %7.1f s %6.2f %8.0f %%%s" %
                      (n, r["its"], r["steps"], r["F"], r["F1"], r["energy"], r["wall"], r["cpu"],
                       per_it, 100 * base / (n * r["wall"]),
                       "" if r["rc"] == 0 else "  (exit %d)" % r["rc"]))
            if a.repeat > 1:
                median = {n: sorted(w)[len(w) // 2] for n, w in walls.items()}
                print(" wall times of %d alternated runs (s), efficiency of the fastest / median:"
                      % a.repeat)
                for n in nodes:
                    print(" %5d  %-44s %4.0f %% / %4.0f %%" % (
                        n, " ".join("%.2f" % w for w in walls[n]),
                        100 * results[nodes[0]]["wall"] * nodes[0] / (n * results[n]["wall"]),
                        100 * median[nodes[0]] * nodes[0] / (n * median[n])))
            if a.ceiling and max(nodes) > 1:
                alone = results[1]["wall"] if 1 in results else run_molvane(
                    build, a.molecule, groups + "$system memory=%d $end\n" % a.memory, 1, work,
                    a.task, control)["wall"]
                side = side_by_side(build, a.molecule,
                                    groups + "$system memory=%d $end\n" % a.memory, max(nodes),
                                    work, a.task, control)
                print(" %d one-process runs side by side (s): %s" %
                      (len(side), " ".join("%.2f" % w for w in sorted(side))))
                print(" the machine's ceiling against %.2f s alone: %.0f %% (mean), %.0f %% "
                      "(slowest)" % (alone, 100 * alone * len(side) / sum(side),
                                     100 * alone / max(side)))
            names = sorted({t for r in results.values() for t in r["timers"]})
            print(" wall time per timer (s):")
            print(" %-32s" % "" + "".join("%9d" % n for n in results))
            for t in names:
                print(" %-32s" % t + "".join("%9.1f" % r["timers"].get(t, 0) for r in results.values()))
            # Who stood idle where: per timer the least and the most any node waited for the others
            # (a spread between them is the step's imbalance, robust on a busy machine).
            waited = [(n, r["waits"]) for n, r in results.items() if r["waits"]]
            if waited:
                print(" wall seconds waited per node, least / most:")
                print(" %-32s" % "" + "".join("%15d" % n for n, _ in waited))
                for t in sorted({t for _, w in waited for t in w}):
                    print(" %-32s" % t + "".join(
                        "%15s" % ("%.2f / %.2f" % (min(w[t]), max(w[t])) if t in w else "")
                        for _, w in waited))
            if a.task == "gradient":
                print(" %-32s" % "after the SCF / SCF wall" + "".join(
                    "%8.0f%%" % (100 * sum(v for k, v in r["timers"].items() if "Gradient" in k) /
                                 max(r["timers"].get("SCF Equations", 0), 1e-9))
                    for r in results.values()))
        if not a.no_psi4 and os.path.exists("/usr/bin/psi4"):
            for threads in [1] + ([a.psi4_threads] if a.psi4_threads > 1 else []):
                p = run_psi4(a.molecule, threads, work, a.task)
                print("\npsi4 1.3.2, density-fitted PBE %s, %d thread%s: E = %.10f, wall %.2f s, "
                      "CPU %.1f s, %d iterations" % (a.task, threads, "s" if threads > 1 else "",
                                                     p["energy"], p["wall"], p["cpu"], p["its"]))
                if threads == 1:
                    # Time per iteration: the whole wall time over the iterations for both.
                    for mode, r in one_core.items():
                        print(" psi4 / program, one core, %-14s wall %5.2f x   CPU %5.2f x   "
                              "iterations %d against %d, %.2f s/it against %.2f" %
                              (mode + ":", p["wall"] / r["wall"], p["cpu"] / max(r["cpu"], 1e-9),
                               r["its"], p["its"], r["wall"] / max(r["its"], 1),
                               p["wall"] / max(p["its"], 1)))


if __name__ == "__main__":
    main()

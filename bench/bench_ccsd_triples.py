#!/usr/bin/env python3
"""The connected triples of closed-shell CCSD(T) (theory CCSD4T, frozen core, cc-pVDZ by
default) on 1, 2, 4 and 8 processes, beside psi4 1.3.2 `energy('ccsd(t)')` (ccenergy/cctriples,
and `qc_module fnocc`) on as many threads when /usr/bin/psi4 exists. Benzene by default
(N = 114, No = 15, Nv = 93); `--molecule ethanol` (N = 72, No = 10, Nv = 59) is the quick one.

Each configuration runs once. Printed per run: the wall and CPU seconds of the triples step
(timer "vvvvooo terms": energy and every derivative record), their rate in GFLOP/s from the
operation count of the products (W: 5 products of 2 Nv^4 and 5 of 2 No Nv^3 flops per triple,
the adjoint twice as many), the store traffic per triple (the three input and three output rows
of index k read, the three output rows written) and the balance of the k distribution (the most
triples on one process over the mean), the whole run's wall time, E(4)3 + the singles part
against psi4's (T) and the total energy against psi4's. psi4's triples time is that of its triples
step alone, from the arrival of the triples' first line in psi4's output file to that of the (T)
energy line (the file is watched while psi4 runs; both modules form their triples inside a module
call that also solves CCSD, so a wrapper around a module call cannot time them); its (T) forms
the energy only, ours also the records of the relaxed density.

Usage: bench/bench_ccsd_triples.py BUILD_DIR [--molecule NAME] [--nodes 1,2,4,8] [--no-psi4]"""

import argparse
import os
import re
import tempfile
import time

import bench_runs
from bench_runs import counts, molvane_input, value


def timer(out, name, column):
    """Column `column` of the report line of timer `name` (0: CPU total, -1: wall), or None."""
    m = re.search(r"^ time: %s +: +(\S+)(?: +\[(?: +\S+)+ \])? +\S+%% +(\S+)$" % re.escape(name),
                  out, re.M)
    return float(m.groups()[column]) if m else None


def run_molvane(build, name, basis, nodes, work):
    text = molvane_input(name, "theory=ccsd4t task=energy basis=%s.in" % basis,
                         "$scf convergence=1e-9 $end\n")
    p, wall = bench_runs.run_molvane(build, name, text, nodes, work)
    out = p.stdout
    return {"rc": p.returncode, "wall": wall, "counts": counts(out),
            "t_cpu": timer(out, "vvvvooo terms", 0), "t_wall": timer(out, "vvvvooo terms", -1),
            "e3": value(out, r"^ E\(4\)3 = +(\S+)"), "e3b": value(out, r"^       \+ +(\S+)"),
            "energy": value(out, r"^eng> E=(\S+)")}


# psi4's triples step alone, from the arrival of its lines in psi4's output file (watched while
# psi4 runs, to 0.05 s): from the banner of the triples (ccenergy's CCTRIPLES, which ccenergy
# calls from within its own module, or fnocc's "Computing (T) correction...") to the line of the
# (T) energy.
TRIPLES_START = {"ccenergy": r"^ +\* +CCTRIPLES +\*", "fnocc": r"Computing \(T\) correction"}
TRIPLES_END = r"\(T\) energy +=? *-?\d"


def run_psi4(name, basis, threads, work, module):
    options = {"basis": basis, "scf_type": "pk", "reference": "rhf", "puream": True,
               "freeze_core": True, "e_convergence": 1e-10, "d_convergence": 1e-10,
               "r_convergence": 1e-9, "qc_module": module}
    tag = "triples_" + module
    start = time.time()
    out, seen = bench_runs.run_psi4_watched(
        name, threads, work, tag, repr(options),
        'print("E= %.12f" % psi4.energy("ccsd(t)"))\n', (TRIPLES_START[module], TRIPLES_END))
    wall = time.time() - start
    path = os.path.join(work, "psi4_%s_%s.out" % (tag, name))
    log = open(path).read() if os.path.exists(path) else ""
    begin, end = seen[TRIPLES_START[module]], seen[TRIPLES_END]
    return {"energy": value(out, r"^E= (\S+)"), "wall": wall,
            "t": value(log, r"\(T\) energy +=? *(-?\d\S*)"),
            "t_wall": end - begin if begin is not None and end is not None else None}


def nan_if_none(x):
    return float("nan") if x is None else x


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--molecule", default="benzene")
    ap.add_argument("--basis", default="cc-pvdz")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--no-psi4", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    nodes = [int(n) for n in a.nodes.split(",")]
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    load_before = bench_runs.load_average()
    with tempfile.TemporaryDirectory() as work:
        results = {}
        for n in nodes:
            results[n] = run_molvane(build, a.molecule, a.basis, n, work)
            if psi4:
                for module in ("ccenergy", "fnocc"):
                    results[module, n] = run_psi4(a.molecule, a.basis, n, work, module)
    load_after = bench_runs.load_average()
    c = next((r["counts"] for k, r in results.items() if isinstance(k, int) and r["counts"]),
             None)
    print("\n%s CCSD(T)/%s, frozen core: triples step (load average %s before, %s after)" %
          (a.molecule, a.basis, load_before, load_after))
    if c:
        N, Nc, No, Nv = c
        triples = No * (No - 1) // 2 * No
        flops = 3 * triples * (5 * 2.0 * Nv ** 4 + 5 * 2.0 * No * Nv ** 3)
        traffic = 9 * 8 * (No * Nv * Nv + Nv ** 3 + No * No * Nv)
        print(" N=%d, Nc=%d, No=%d, Nv=%d: %d triples, %.2e flops, %.1f MB of rows k per triple" %
              (N, Nc, No, Nv, triples, flops, traffic / 1e6))
    print(" procs  triples wall   CPU  GFLOP/s/proc  balance   run wall   E(4)3 + singles"
          "   - psi4 (T)   E - psi4")
    for n in nodes:
        r = results[n]
        most = max(sum(sum(1 for k in range(No) if k % n == p) for i in range(No) for j in range(i))
                   for p in range(n)) if c else 0
        balance = most / (triples / n) if c else float("nan")
        rate = (flops / n * balance / 1e9 / r["t_wall"] if c and r["t_wall"] else float("nan"))
        t = r["e3"] + r["e3b"]
        ref = results.get(("ccenergy", n))
        print(" %5d %10.1f s %6.1f %13.2f %8.2f %9.1f s %17.10f %12.1e %10.1e%s" %
              (n, r["t_wall"] or float("nan"), r["t_cpu"] or float("nan"), rate, balance,
               r["wall"], t, t - ref["t"] if ref else float("nan"),
               r["energy"] - ref["energy"] if ref else float("nan"),
               "" if r["rc"] == 0 else "  (exit %d)" % r["rc"]))
    if psi4:
        for module in ("ccenergy", "fnocc"):
            print(" psi4 %-8s (T) wall: " % module + ", ".join(
                "%d threads: %.1f s (run %.1f s, (T) %.10f)" % (
                    n, nan_if_none(results[module, n]["t_wall"]), results[module, n]["wall"],
                    results[module, n]["t"]) for n in nodes))


if __name__ == "__main__":
    main()

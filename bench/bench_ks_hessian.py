#!/usr/bin/env python3
"""The analytic Kohn-Sham Hessian (task HESSIAN, the default PBE model, def2-SVP; default
benzene) on 1, 2, 4 and 8 processes, beside our finite differences of analytic gradients
(`derivative=numeric`, central differences: one reference and 2 x 3N displaced gradients) and
psi4 1.3.2's `hessian('pbe',
dertype=1)` on as many threads (density-fitted, spherical, (99, 590) grid, C1 as the program
runs it), all in the same run.

Printed per process count: the 1-minute load average; the analytic run's wall seconds (outside
clock) and its stage timers (wall, the report's closing table): the SCF, the gradient, the
one-electron, Coulomb-type and exchange-correlation second derivatives, the first-order Fock
matrices ("Coulomb-type 1st Derivatives", "Ex. - Corr.  1st Derivatives"), the XC response of the
CPHF iterations ("Ex. - Corr.  Response"), the dot products and "ANALYTIC SECOND DERIVATIVES";
the numeric Hessian's wall seconds; psi4's; numeric / analytic and psi4 / analytic.

A whole numeric Hessian of benzene takes about 45 minutes on one process and psi4's about two
hours, so by default both are projected from measured parts (marked "~"): ours runs the reference
and --steps displaced gradients (`$d2edr2 steps=0,K $end`), the seconds of a displaced step
timed from the program's " Step" lines (the report unbuffered by stdbuf) to its end, projected to
the reference + 6N steps; psi4 times one PBE gradient in the process and multiplies it by the
number of gradients of its finite-difference Hessian, read once from an RHF/STO-3G run of
`hessian('scf', dertype=1)` on the same structure (its line "Number of geometries (including
reference) is N"; the count does not depend on the model). --full runs both whole.

Measured 2026-12-15, one process count per run, psi4's projection with its 61 gradients:
 P load analytic  SCF grad  XC2  XC1 XCresp hess | numeric num/an |  psi4 psi4/an
 1  5.3     22.1  4.6  0.6  2.4  2.4    7.5 16.5 |   ~1303   58.9 | ~3421   155
 2 10.0     17.5  3.9  0.4  1.7  2.0    5.2 12.4 |    ~947   54.0 | ~4119   235
and under load 21 to 24 (the first run, --nodes 1,2, 12 minutes in all, most of it psi4):
 1 21.0     37.8  6.7  0.9  3.6  5.0   11.9 29.4 |   ~2755   72.8 | ~6932   183
 2 23.5     31.7  8.7  1.0  3.3  2.9    9.4 20.4 |   ~1436   45.3 |~14379   454
psi4 on 2 threads ran slower than on one on the shared machine; 4 and 8 processes were not run
(other builders on the cores).

The machine may be shared: the load is printed; rerun quietly with
  python3 bench/bench_ks_hessian.py build --nodes 1,2,4,8 --psi4-gradients 61

--psi4-gradients N skips the counting run (61 for benzene in C1).

Usage: bench/bench_ks_hessian.py BUILD_DIR [MOLECULE] [--nodes 1,2,4,8] [--steps 2] [--full]
                                  [--no-psi4] [--no-numeric] [--psi4-gradients N]"""

import argparse
import os
import re
import tempfile

import bench_runs
from bench_runs import molvane_input

STAGES = [("SCF", "SCF Equations"), ("grad", "Ex. - Corr.  Gradient"),
          ("1e2", "One-Electron 2nd Derivatives"), ("J2", "Coulomb-type 2nd Derivatives"),
          ("XC2", "Ex. - Corr.  2nd Derivatives"), ("J1", "Coulomb-type 1st Derivatives"),
          ("XC1", "Ex. - Corr.  1st Derivatives"), ("XCresp", "Ex. - Corr.  Response"),
          ("dot", "Dot Products"), ("hess", "ANALYTIC SECOND DERIVATIVES")]


def run_analytic(build, name, nodes, work):
    text = molvane_input(name, "task=hessian basis=def2-svp.in")
    p, wall = bench_runs.run_molvane(build, name, text, nodes, work)
    return {"rc": p.returncode, "wall": wall, "timers": bench_runs.closing_timers(p.stdout)}


def run_numeric(build, name, nodes, work, steps):
    """Our finite-difference Hessian: (wall seconds, projected or not, exit code). With steps
    > 0 the reference and `steps` displaced gradients run, timed from the " Step" lines."""
    groups = "$d2edr2 steps=0,%d $end\n" % steps if steps else ""
    text = molvane_input(name, "task=hessian basis=def2-svp.in derivative=numeric", groups)
    first = []

    def on_line(line, seconds):
        if not first and line.startswith(" Step "):
            first.append(seconds)

    rc, wall = bench_runs.stream_molvane(build, name, text, nodes, work, on_line, True)
    if not steps:
        return wall, False, rc
    if not first:
        return float("nan"), True, rc
    n = 3 * len(bench_runs.atoms(name))
    return first[0] + 2 * n * (wall - first[0]) / steps, True, rc


PSI4_COUNT = '''psi4.set_options({"basis": "sto-3g", "scf_type": "pk"})
psi4.hessian("scf", dertype=1)
'''
PSI4_GRADIENT = '''t = time.time()
psi4.gradient("pbe")
print("T= %.3f" % (time.time() - t))
'''
PSI4_HESSIAN = '''t = time.time()
psi4.hessian("pbe", dertype=1)
print("T= %.3f" % (time.time() - t))
'''


def psi4_gradient_count(name, work):
    bench_runs.run_psi4_timed(name, 1, work, "count", "{}", PSI4_COUNT)
    path = os.path.join(work, "psi4_count_%s.out" % name)
    text = open(path).read() if os.path.exists(path) else ""
    m = re.search(r"Number of geometries \(including reference\) is (\d+)", text)
    return int(m.group(1)) if m else 0


def run_psi4(name, threads, work, full, count):
    """psi4's finite-difference Hessian in seconds (projected from one gradient unless full)."""
    options = bench_runs.psi4_df_options(1e-8, 1e-8, basis="def2-svp")
    out = bench_runs.run_psi4_timed(name, threads, work, "hessian",
                                    options, PSI4_HESSIAN if full else PSI4_GRADIENT)
    m = re.search(r"T= (\S+)", out)
    t = float(m.group(1)) if m else float("nan")
    return t if full else t * count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("molecule", nargs="?", default="benzene")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--steps", type=int, default=2)
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--no-numeric", action="store_true")
    ap.add_argument("--psi4-gradients", type=int, default=0)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    steps = 0 if a.full else a.steps
    print("%s PBE/def2-SVP Hessian: analytic, numeric (derivative=numeric), psi4 "
          "hessian('pbe', dertype=1); wall seconds, ~ projected" % a.molecule)
    with tempfile.TemporaryDirectory(prefix="bench-ks-hessian-") as work:
        count = a.psi4_gradients
        if psi4 and not a.full and not count:
            count = psi4_gradient_count(a.molecule, work)
        if count:
            print("psi4's finite-difference Hessian takes %d gradients (C1)" % count)
        print(" P  load analytic " + " ".join("%6s" % s for s, _ in STAGES) +
              " |  numeric num/an |     psi4 psi4/an")
        for nodes in (int(x) for x in a.nodes.split(",")):
            load = os.getloadavg()[0]
            r = run_analytic(build, a.molecule, nodes, work)
            line = "%2d %5.1f %8.1f " % (nodes, load, r["wall"]) + " ".join(
                "%6.1f" % r["timers"].get(t, float("nan")) for _, t in STAGES) + " |"
            if r["rc"] != 0:
                line += " (exit %d)" % r["rc"]
            if not a.no_numeric:
                wall, projected, rc = run_numeric(build, a.molecule, nodes, work, steps)
                line += " %s%7.1f %7.1f |" % ("~" if projected else " ", wall, wall / r["wall"])
                if rc != 0:
                    line += " (exit %d)" % rc
            if psi4:
                t = run_psi4(a.molecule, nodes, work, a.full, count)
                line += " %s%7.1f %8.1f" % (" " if a.full else "~", t, t / r["wall"])
            print(line, flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The density-fitted MP2 energy of caffeine, RIMP2/cc-pVDZ with the cc-pVDZ-RI fitting set
(theory RIMP2, task ENERGY, the default frozen core), stored and integral-direct, on 1, 2, 4 and
8 processes, each beside psi4 1.3.2's DF-MP2 (`scf_type df`, `mp2_type df`, the same orbital
basis and fitting set for both fits, built into psi4 from data/basis/cc-pvdz-ri.in, freeze_core)
on as many threads when /usr/bin/psi4 exists.

Per process count: the 1-minute load average, the energy, the wall seconds of the whole run and
of its MP2 part ("RI-MP2 Calculation": the energy and the CPHF relaxation of
the density, which psi4's energy('mp2') does not do), the wall seconds of the three energy steps
("Transformation (m|nn) -> (m|no)", "Transformation (m|no) -> (m|vo)", "RI-MP2 Energy"), the
direct run's whole and MP2 wall seconds; psi4's whole wall time, the wall time of its MP2 step
alone (energy('mp2') on the converged reference) and psi4 MP2 / RIMP2 MP2 (stored). The machine
is shared: compare the ratios of a line, not lines of different loads.

With --gradient the program's runs are gradients, stored and direct, and the line ends with the
wall seconds of "CPHF Equations" (the relaxation's products: one Coulomb matrix, one
back-transformation and one exchange contraction each), of "Coulomb-type Gradient" and of the
direct run's "CPHF Equations"; psi4 still times its DF-MP2 energy step.

Measured (--gradient --nodes 1,2, 2026-12-15, load average 15 to 17 on the 8 shared cores):
 procs  wall   MP2 | direct wall   MP2 | psi4 wall  MP2 | CPHF grad. | direct CPHF
     1 58.19 36.10 |      140.56 76.10 |     41.50 13.12 | 19.70 5.90 |       49.80
     2 41.04 24.80 |       96.53 54.40 |     95.47 26.28 | 14.00 3.10 |       34.50
The CPHF products (13 for caffeine) before and after the block metric of the exchange went to
one product per shell, one process each, the two runs side by side: 23.6 and 19.7 CPU seconds.

Usage: bench/bench_rimp2.py BUILD_DIR [MOLECULE] [--nodes 1,2,4,8] [--no-psi4] [--no-direct]
       [--gradient] [--convergence 1e-6]"""

import argparse
import os
import re
import sys
import tempfile

import bench_runs
from bench_runs import molvane_input

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "scf", "tools"))
from fitted_xc_model import gbs_block, read_basis_groups  # noqa: E402

STEPS = ["Transformation (m|nn) -> (m|no)", "Transformation (m|no) -> (m|vo)", "RI-MP2 Energy"]


def run_molvane(build, name, convergence, nodes, work, direct, task="energy"):
    groups = "$scf convergence=%g $end\n" % convergence
    if direct:
        groups += "$integral direct=1 $end\n"
    text = molvane_input(name, "task=%s theory=rimp2 basis=cc-pvdz-ri.in" % task, groups)
    p, wall = bench_runs.run_molvane(build, name, text, nodes, work)
    energy = re.search(r"^eng> E=(\S+)", p.stdout, re.M)
    timers = {k: w for k, (_, w) in bench_runs.timers(p.stdout).items()}
    return {"rc": p.returncode, "wall": wall, "timers": timers,
            "energy": float(energy.group(1)) if energy else float("nan")}


def run_psi4(name, threads, convergence, work):
    groups = read_basis_groups(os.path.join(here, "..", "data", "basis", "cc-pvdz-ri.in"))
    zs = sorted({bench_runs.numbers[a[0]] for a in bench_runs.atoms(name)})
    options = bench_runs.psi4_df_options(1e-8, convergence, mp2_type="df", freeze_core=True)
    fit = gbs_block("molvane-cc-pvdz-ri", groups["basis2"], zs)
    call = ("import time\n"
            "psi4.basis_helper(%r, name='molvane-cc-pvdz', key='BASIS')\n"
            "psi4.basis_helper(%r, name='molvane-cc-pvdz-ri', key='DF_BASIS_SCF')\n"
            "psi4.basis_helper(%r, name='molvane-cc-pvdz-ri', key='DF_BASIS_MP2')\n"
            "e, wfn = psi4.energy('scf', return_wfn=True)\n"
            "t = time.time()\n"
            "e = psi4.energy('mp2', ref_wfn=wfn)\n"
            "open('psi4_mp2_seconds', 'w').write('%%.3f' %% (time.time() - t))\n"
            'print("E= %%.12f" %% e)' %
            (gbs_block("molvane-cc-pvdz", groups["basis"], zs), fit, fit))
    e, wall = bench_runs.run_psi4(name, threads, work, options, call)
    path = os.path.join(work, "psi4_mp2_seconds")
    mp2 = float(open(path).read()) if os.path.exists(path) else float("nan")
    return e, wall, mp2


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("molecule", nargs="?", default="caffeine")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--convergence", type=float, default=1e-6)
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--no-direct", action="store_true")
    ap.add_argument("--gradient", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    print("%s RI-MP2/cc-pVDZ, cc-pVDZ-RI fitting set, frozen core" % a.molecule)
    print(" procs  load          energy    wall     MP2 | (m|no)  (m|vo)  energy | direct wall"
          "     MP2 | psi4 wall     MP2 psi4/RIMP2 (MP2)")
    with tempfile.TemporaryDirectory() as work:
        for n in (int(x) for x in a.nodes.split(",")):
            load = os.getloadavg()[0]
            task = "gradient" if a.gradient else "energy"
            r = run_molvane(build, a.molecule, a.convergence, n, work, False, task)
            mp2 = r["timers"].get("RI-MP2 Calculation", float("nan"))
            line = (" %5d %5.1f %15.8f %7.2f %7.2f | %6.2f %7.2f %7.2f |" %
                    (n, load, r["energy"], r["wall"], mp2,
                     *[r["timers"].get(t, float("nan")) for t in STEPS]))
            d = None
            if not a.no_direct:
                d = run_molvane(build, a.molecule, a.convergence, n, work, True, task)
                line += " %11.2f %7.2f |" % (d["wall"],
                                              d["timers"].get("RI-MP2 Calculation", float("nan")))
            if psi4:
                e, wall, p_mp2 = run_psi4(a.molecule, n, a.convergence, work)
                line += " %9.2f %7.2f %9.2f" % (wall, p_mp2, p_mp2 / mp2)
            if a.gradient:
                line += " CPHF %7.2f gradient %7.2f |" % (
                    r["timers"].get("CPHF Equations", float("nan")),
                    r["timers"].get("Coulomb-type Gradient", float("nan")))
                if d:
                    line += " direct CPHF %7.2f |" % d["timers"].get("CPHF Equations",
                                                                    float("nan"))
            if r["rc"] != 0:
                line += "  (exit %d)" % r["rc"]
            print(line)
            sys.stdout.flush()


if __name__ == "__main__":
    main()

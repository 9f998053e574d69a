#!/usr/bin/env python3
"""The hybrid Kohn-Sham energy of caffeine, B3LYP/def2-SVP with the def2-svp-jk fitting set
(theory RIDFT, task ENERGY), on 1, 2, 4 and 8 processes, each beside psi4 1.3.2's density-fitted
B3LYP on as many threads (same orbital basis and fitting set, built into psi4 from
data/basis/def2-svp-jk.in; (99, 590) grid) when /usr/bin/psi4 exists.

Per run: SCF iterations, the energy, the wall time of the run, the wall time per SCF iteration
of "Coulomb Matrix", "Transformation (m|nn) -> (m|no)", "Exchange Matrix" and "Numerical
Integration" (the timers' wall column over the iterations), the stored three-index record per
process and its sparsity, psi4's wall time and the ratio psi4 / molvane. The machine is shared:
the 1-minute load average is printed before each pair, and each pair runs back to back.

With --direct each process count also runs the integral-direct form (`$integral direct=1 $end`)
right after the stored one, on the same input: its per-iteration columns, the time of
"Coulomb-type Integrals" per iteration (the three-index integrals recomputed, inside the other
columns) and the ratios of its wall and CPU times (all processes) to the stored run's.

Usage: bench/bench_ridft_energy.py BUILD_DIR [MOLECULE] [--nodes 1,2,4,8] [--no-psi4]
       [--functional b3lyp] [--direct]"""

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

TIMERS = ["Coulomb Matrix", "Transformation (m|nn) -> (m|no)", "Exchange Matrix",
          "Numerical Integration"]


def run_molvane(build, name, functional, nodes, work, groups=""):
    text = molvane_input(name, "task=energy theory=ridft basis=def2-svp-jk.in",
                         "$dft functional=%s $end\n" % functional + groups)
    p, wall = bench_runs.run_molvane(build, name, text, nodes, work)
    out = p.stdout
    its = len(re.findall(r"^ [ \d]{2}\d +-?\d+\.\d{10} +-?\d+\.\d{10} ", out, re.M))
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    timers = {m.group(1).strip(): float(m.group(2))
              for m in re.finditer(r"^ time: (.{32}) :.* (\d+\.\d)$", out, re.M)}
    per_node = [int(m.group(1)) for m in
                re.finditer(r"^ +\d+ blocks, +(\d+) integrals on node +\d+$", out, re.M)]
    total = re.search(r"^ +\d+ blocks, +(\d+) integrals total$", out, re.M)
    if not per_node and total:
        per_node = [int(total.group(1))]
    sparsity = re.search(r"^ sparsity=(\S+)$", out, re.M)
    return {"rc": p.returncode, "its": its, "wall": wall, "cpu": p.cpu, "timers": timers,
            "energy": float(energy.group(1)) if energy else float("nan"),
            "record_mb": max(per_node) * 8 / 2**20 if per_node else float("nan"),
            "sparsity": sparsity.group(1) if sparsity else "?"}


def run_psi4(name, functional, threads, work):
    groups = read_basis_groups(os.path.join(here, "..", "data", "basis", "def2-svp-jk.in"))
    zs = sorted({bench_runs.numbers[a[0]] for a in bench_runs.atoms(name)})
    options = bench_runs.psi4_df_options(1e-8, 1e-6)
    call = ("psi4.basis_helper(%r, name='molvane-svp', key='BASIS')\n"
            "psi4.basis_helper(%r, name='molvane-svp-jk', key='DF_BASIS_SCF')\n"
            'print("E= %%.12f" %% psi4.energy(%r))' %
            (gbs_block("molvane-svp", groups["basis"], zs),
             gbs_block("molvane-svp-jk", groups["basis2"], zs), functional))
    return bench_runs.run_psi4(name, threads, work, options, call)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("molecule", nargs="?", default="caffeine")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--functional", default="b3lyp")
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--direct", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    print("%s %s/def2-SVP, def2-svp-jk fitting set, theory RIDFT" %
          (a.molecule, a.functional.upper()))
    print(" procs  load  its          energy     wall |  per iteration (s): Coulomb  (m|no)"
          "  exchange      XC | record/proc sparsity |  psi4 wall  psi4/molvane")
    with tempfile.TemporaryDirectory() as work:
        for n in (int(x) for x in a.nodes.split(",")):
            load = os.getloadavg()[0]
            r = run_molvane(build, a.molecule, a.functional, n, work)
            per = [r["timers"].get(t, 0.0) / max(r["its"], 1) for t in TIMERS]
            line = (" %5d %5.1f %4d %15.8f %8.2f |  %26.2f %7.2f %9.2f %7.2f | %8.1f MB %8s |" %
                    (n, load, r["its"], r["energy"], r["wall"], *per, r["record_mb"],
                     r["sparsity"]))
            if psi4:
                e, wall = run_psi4(a.molecule, a.functional, n, work)
                if e == e:
                    line += " %9.2f  %8.2f   (psi4 E = %.8f)" % (wall, wall / r["wall"], e)
                else:  # no energy: a failed run has no ratio (psi4_<molecule>.out tells why)
                    line += " %9.2f    failed" % wall
            if r["rc"] != 0:
                line += "  (exit %d)" % r["rc"]
            print(line)
            sys.stdout.flush()
            if a.direct:
                load = os.getloadavg()[0]
                d = run_molvane(build, a.molecule, a.functional, n, work,
                                "$integral direct=1 $end\n")
                per = [d["timers"].get(t, 0.0) / max(d["its"], 1) for t in TIMERS]
                integrals = d["timers"].get("Coulomb-type Integrals", 0.0) / max(d["its"], 1)
                line = (" %5d %5.1f %4d %15.8f %8.2f |  %26.2f %7.2f %9.2f %7.2f | direct: "
                        "integrals %.2f s/it, wall %.2f x, CPU %.2f x stored, E - E(stored) = %.1e" %
                        (n, load, d["its"], d["energy"], d["wall"], *per, integrals,
                         d["wall"] / r["wall"], d["cpu"] / max(r["cpu"], 1e-9),
                         d["energy"] - r["energy"]))
                if d["rc"] != 0:
                    line += "  (exit %d)" % d["rc"]
                print(line)
                sys.stdout.flush()


if __name__ == "__main__":
    main()

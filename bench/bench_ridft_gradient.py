#!/usr/bin/env python3
"""The hybrid Kohn-Sham gradient of caffeine, B3LYP/def2-SVP with the def2-svp-jk fitting set
(theory RIDFT, task GRADIENT), on 1, 2, 4 and 8 processes, each beside psi4 1.3.2's
density-fitted gradient('b3lyp') on as many threads (same orbital basis and fitting set, built
into psi4 from data/basis/def2-svp-jk.in; (99, 590) grid) when /usr/bin/psi4 exists.

Per run: SCF iterations, the wall time of the run, of the SCF ("SCF Equations") and of the
gradient step after it (the preparation's "Transformation (m|oo) -> (m|no)" and
"Transformation (m|no) -> (m|nn)", "One-Electron Gradient", "Coulomb-type Gradient",
"Ex. - Corr.  Gradient", each printed), psi4's wall time and the ratio psi4 / molvane. The
machine is shared: the 1-minute load average is printed before each pair, and each pair runs
back to back.

Usage: bench/bench_ridft_gradient.py BUILD_DIR [MOLECULE] [--nodes 1,2,4,8] [--no-psi4]
       [--functional b3lyp]"""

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

TIMERS = ["Transformation (m|oo) -> (m|no)", "Transformation (m|no) -> (m|nn)",
          "One-Electron Gradient", "ECP Gradient", "Coulomb-type Gradient",
          "Ex. - Corr.  Gradient"]


def run_molvane(build, name, functional, nodes, work):
    text = molvane_input(name, "task=gradient theory=ridft basis=def2-svp-jk.in",
                         "$dft functional=%s $end\n" % functional)
    p, wall = bench_runs.run_molvane(build, name, text, nodes, work)
    out = p.stdout
    its = len(re.findall(r"^ [ \d]{2}\d +-?\d+\.\d{10} +-?\d+\.\d{10} ", out, re.M))
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    timers = {m.group(1).strip(): float(m.group(2))
              for m in re.finditer(r"^ time: (.{32}) :.* (\d+\.\d)$", out, re.M)}
    return {"rc": p.returncode, "its": its, "wall": wall, "timers": timers,
            "energy": float(energy.group(1)) if energy else float("nan"),
            "gradient": re.search(r"^eng> G=", out, re.M) is not None}


def run_psi4(name, functional, threads, work):
    groups = read_basis_groups(os.path.join(here, "..", "data", "basis", "def2-svp-jk.in"))
    zs = sorted({bench_runs.numbers[a[0]] for a in bench_runs.atoms(name)})
    options = bench_runs.psi4_df_options(1e-8, 1e-6)
    call = ("psi4.basis_helper(%r, name='molvane-svp', key='BASIS')\n"
            "psi4.basis_helper(%r, name='molvane-svp-jk', key='DF_BASIS_SCF')\n"
            'print("E= %%.12f" %% psi4.gradient(%r).get(0, 0))' %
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
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    print("%s %s/def2-SVP, def2-svp-jk fitting set, theory RIDFT, task GRADIENT" %
          (a.molecule, a.functional.upper()))
    print(" procs  load  its     wall      SCF gradient | (m|oo)>(m|no) (m|no)>(m|nn) one-el"
          "    ECP Coulomb     XC |  psi4 wall  psi4/molvane")
    with tempfile.TemporaryDirectory() as work:
        for n in (int(x) for x in a.nodes.split(",")):
            load = os.getloadavg()[0]
            r = run_molvane(build, a.molecule, a.functional, n, work)
            per = [r["timers"].get(t, 0.0) for t in TIMERS]
            scf = r["timers"].get("SCF Equations", 0.0)
            line = (" %5d %5.1f %4d %8.2f %8.2f %8.2f | %13.2f %13.2f %6.2f %6.2f %7.2f %6.2f |" %
                    (n, load, r["its"], r["wall"], scf, sum(per), *per))
            if psi4:
                e, wall = run_psi4(a.molecule, a.functional, n, work)
                if e == e:
                    line += " %9.2f  %8.2f" % (wall, wall / r["wall"])
                else:  # no energy: a failed run has no ratio (psi4_<molecule>.out tells why)
                    line += " %9.2f    failed" % wall
            if r["rc"] != 0 or not r["gradient"]:
                line += "  (exit %d)" % r["rc"]
            print(line)
            sys.stdout.flush()


if __name__ == "__main__":
    main()

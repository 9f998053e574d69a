#!/usr/bin/env python3
"""The density-fitted Hartree-Fock energy of benzene, RIHF/cc-pVDZ with the cc-pVDZ-JKFIT
fitting set (theory RIHF, task ENERGY, stored three-index integrals), on 1, 2, 4 and 8
processes, each beside psi4 1.3.2's `scf_type df` HF on as many threads (the same orbital basis
and fitting set, built into psi4 from data/basis/cc-pvdz.in) when /usr/bin/psi4 exists, and
beside the program's conventional Hartree-Fock (theory HF, stored four-index integrals) on as
many processes.

Per process count: the 1-minute load average before the three runs (back to back), the RIHF
passes, energy, wall and CPU seconds of the whole run, the wall seconds per pass of "Coulomb
Matrix", "Transformation (m|nn) -> (m|no)" and "Exchange Matrix" (the timers' wall column over
the passes) and of the integral step ("Coulomb-type Integrals"), the largest process's stored
three-index record in MB; psi4's wall time and passes and psi4 / RIHF; the conventional HF's wall
time and HF / RIHF. With --direct, the integral-direct run (`$integral direct=1 $end`, the
three-index integrals recomputed in every pass) follows the stored one: its wall and CPU seconds,
the wall seconds per pass of "Transformation (m|nn) -> (m|no)" (which then includes the
integrals and the Coulomb fit vector formed from them) and direct / stored in wall time. The
machine is shared: compare the ratios of a line, not lines of different loads.

With --bagel (default molecule caffeine) the stored RIHF run goes beside BAGEL 1.2.2's
density-fitted RHF ("hf", basis cc-pvdz and df_basis cc-pvdz-jkfit from BAGEL's own library,
thresh = the convergence) on as many threads (BAGEL_NUM_THREADS, OMP_NUM_THREADS and
OPENBLAS_NUM_THREADS all P) instead of psi4 and the conventional HF: per process count the load,
our passes, energy, wall and CPU seconds, BAGEL's wall seconds, iterations and energy, the energy
difference (the two fitting sets' files differ in their last digits) and BAGEL / RIHF in wall
time. Pin the whole script (taskset) to the cores both programs are to share.

Usage: bench/bench_rihf_energy.py BUILD_DIR [MOLECULE] [--nodes 1,2,4,8] [--no-psi4] [--no-hf]
       [--direct] [--bagel] [--convergence 1e-6]"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import bench_runs
from bench_runs import molvane_input

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "scf", "tools"))
from fitted_xc_model import gbs_block, read_basis_groups  # noqa: E402

TIMERS = ["Coulomb Matrix", "Transformation (m|nn) -> (m|no)", "Exchange Matrix"]


def timers(out):
    """Wall seconds per timer name."""
    return {name: wall for name, (_, wall) in bench_runs.timers(out).items()}


def run_molvane(build, name, theory, convergence, nodes, work, direct=False):
    text = molvane_input(name, "task=energy theory=%s basis=cc-pvdz.in" % theory,
                         "$scf convergence=%g $end\n" % convergence +
                         ("$integral direct=1 $end\n" if direct else ""))
    p, wall = bench_runs.run_molvane(build, name, text, nodes, work)
    out = p.stdout
    its = len(re.findall(r"^ [ \d]{2}\d +-?\d+\.\d{10} +-?\d+\.\d{10} ", out, re.M))
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    per_node = [int(m.group(1)) for m in
                re.finditer(r"^ +\d+ blocks, +(\d+) integrals on node +\d+$", out, re.M)]
    total = re.search(r"^ +\d+ blocks, +(\d+) integrals total$", out, re.M)
    if not per_node and total:
        per_node = [int(total.group(1))]
    return {"rc": p.returncode, "its": its, "wall": wall, "cpu": p.cpu, "timers": timers(out),
            "energy": float(energy.group(1)) if energy else float("nan"),
            "record_mb": max(per_node) * 8 / 2**20 if per_node else float("nan")}


def run_psi4(name, threads, convergence, work):
    groups = read_basis_groups(os.path.join(here, "..", "data", "basis", "cc-pvdz.in"))
    zs = sorted({bench_runs.numbers[a[0]] for a in bench_runs.atoms(name)})
    options = bench_runs.psi4_df_options(1e-8, convergence)
    call = ("psi4.basis_helper(%r, name='molvane-cc-pvdz', key='BASIS')\n"
            "psi4.basis_helper(%r, name='molvane-cc-pvdz-jkfit', key='DF_BASIS_SCF')\n"
            'print("E= %%.12f" %% psi4.energy("scf"))' %
            (gbs_block("molvane-cc-pvdz", groups["basis"], zs),
             gbs_block("molvane-cc-pvdz-jkfit", groups["basis2"], zs)))
    details = {}
    e, wall = bench_runs.run_psi4(name, threads, work, options, call, details)
    return e, wall, details.get("its", 0)


def run_bagel(name, threads, convergence, work):
    """BAGEL's DF-RHF of bench/data/NAME.xyz (bohr, psi4's constant, as our input) on `threads`
    threads: wall seconds, iterations and the last iteration's energy."""
    geometry = [{"atom": a[0], "xyz": [float(x) / bench_runs.PSI4_BOHR for x in a[1:]]}
                for a in bench_runs.atoms(name)]
    deck = {"bagel": [
        {"title": "molecule", "basis": "cc-pvdz", "df_basis": "cc-pvdz-jkfit", "angstrom": False,
         "geometry": geometry},
        {"title": "hf", "thresh": convergence}]}
    path = os.path.join(work, "%s_bagel.json" % name)
    with open(path, "w") as f:
        json.dump(deck, f)
    env = dict(os.environ, BAGEL_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads),
               OPENBLAS_NUM_THREADS=str(threads))
    start, cpu = time.time(), bench_runs.children_cpu()
    p = subprocess.run(["BAGEL", path], cwd=work, env=env, capture_output=True, text=True)
    wall = time.time() - start
    out = p.stdout
    rows = re.findall(r"^ +(\d+) +(-\d+\.\d+) +\d+\.\d+ +\d+\.\d+$", out, re.M)
    return {"rc": p.returncode, "wall": wall, "cpu": bench_runs.children_cpu() - cpu,
            "its": len(rows), "energy": float(rows[-1][1]) if rows else float("nan"),
            "converged": "SCF iteration converged" in out}


def bagel_lines(a, build, work):
    print("%s RIHF/cc-pVDZ (cc-pVDZ-JKFIT, stored) beside BAGEL DF-RHF (cc-pvdz, cc-pvdz-jkfit)"
          ", convergence %g" % (a.molecule, a.convergence))
    print(" procs  load its          energy    wall     cpu | BAGEL wall     cpu its"
          "          energy   E(BAGEL)-E | BAGEL/RIHF")
    for n in (int(x) for x in a.nodes.split(",")):
        load = os.getloadavg()[0]
        r = run_molvane(build, a.molecule, "rihf", a.convergence, n, work)
        b = run_bagel(a.molecule, n, a.convergence, work)
        line = (" %5d %5.1f %3d %15.8f %7.2f %7.2f | %10.2f %7.2f %3d %15.8f %12.2e | %10.2f" %
                (n, load, r["its"], r["energy"], r["wall"], r["cpu"], b["wall"], b["cpu"],
                 b["its"], b["energy"], b["energy"] - r["energy"], b["wall"] / r["wall"]))
        if r["rc"] != 0:
            line += "  (exit %d)" % r["rc"]
        if b["rc"] != 0 or not b["converged"]:
            line += "  (BAGEL exit %d%s)" % (b["rc"], "" if b["converged"] else ", not converged")
        print(line)
        sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("molecule", nargs="?")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--convergence", type=float, default=1e-6)
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--no-hf", action="store_true")
    ap.add_argument("--direct", action="store_true")
    ap.add_argument("--bagel", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    if a.bagel:
        if not shutil.which("BAGEL"):
            sys.exit("bench_rihf_energy: --bagel needs BAGEL on the PATH")
        a.molecule = a.molecule or "caffeine"
        with tempfile.TemporaryDirectory() as work:
            bagel_lines(a, build, work)
        return
    a.molecule = a.molecule or "benzene"
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    print("%s RIHF/cc-pVDZ, cc-pVDZ-JKFIT fitting set, stored three-index integrals" % a.molecule)
    print(" procs  load its          energy    wall     cpu | per pass (s): Coulomb  (m|no)"
          " exchange | integrals  record/proc |%s psi4 wall its psi4/RIHF | HF wall HF/RIHF" %
          (" direct wall cpu (m|no)/pass energy-diff direct/stored |" if a.direct else ""))
    with tempfile.TemporaryDirectory() as work:
        for n in (int(x) for x in a.nodes.split(",")):
            load = os.getloadavg()[0]
            r = run_molvane(build, a.molecule, "rihf", a.convergence, n, work)
            per = [r["timers"].get(t, 0.0) / max(r["its"], 1) for t in TIMERS]
            line = (" %5d %5.1f %3d %15.8f %7.2f %7.2f | %20.3f %7.3f %8.3f | %8.2f %8.1f MB |" %
                    (n, load, r["its"], r["energy"], r["wall"], r["cpu"], *per,
                     r["timers"].get("Coulomb-type Integrals", 0.0), r["record_mb"]))
            if a.direct:
                d = run_molvane(build, a.molecule, "rihf", a.convergence, n, work, direct=True)
                mno = d["timers"].get(TIMERS[1], 0.0) / max(d["its"], 1)
                line += (" %7.2f %7.2f %8.3f %9.1e %6.2f |" %
                         (d["wall"], d["cpu"], mno, d["energy"] - r["energy"], d["wall"] / r["wall"]))
                if d["rc"] != 0:
                    line += "  (direct exit %d)" % d["rc"]
            if psi4:
                e, wall, its = run_psi4(a.molecule, n, a.convergence, work)
                line += (" %9.2f %3d %9.2f |" % (wall, its, wall / r["wall"]) if e == e else
                         " %9.2f  failed |" % wall)
            if not a.no_hf:
                h = run_molvane(build, a.molecule, "hf", a.convergence, n, work)
                line += " %7.2f %7.2f" % (h["wall"], h["wall"] / r["wall"])
            if r["rc"] != 0:
                line += "  (exit %d)" % r["rc"]
            print(line)
            sys.stdout.flush()


if __name__ == "__main__":
    main()

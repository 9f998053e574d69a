#!/usr/bin/env python3
"""The pair-screened references beside the full-fit ones: per process count, the time per SCF
iteration of le-DFT (theory LEDFT, PBE) and RIDFT (PBE), of LEHF_N3 and RIHF, def2-SVP with the
def2-svp-jk fitting set, and, when /usr/bin/psi4 exists, psi4 1.3.2's DF-PBE and DF-HF
(scf_type df, the same orbital basis and fitting set) on as many threads (or --psi4-threads at
most), once per process count and model beside the first run of that model: its whole-run wall
time over its iterations, and the wall time per iteration between its first and last iteration
lines.

Per run: SCF iterations, the energy, the wall time of the run and the wall time per iteration of
"SCF Equations" (the iterations' own time, set-up and integrals excluded). The machine is shared:
the 1-minute load average is printed before each group, which runs back to back.

Figures (shared machine, load 13): caffeine on 1 process, s/iteration: le-DFT 1.60 (16
passes, not converged: the model is unbounded here), RIDFT 2.21, LEHF_N3 2.23, RIHF 0.92; psi4
DF-PBE 19.5, DF-HF 3.6 (1 thread, whole run / iterations). LEHF_N3 - RIHF = +1.5e-3 Eh.
The localised-orbital references (load 21, caffeine, 1 process): RILHF 1.92 s/iteration beside
RIHF's 1.37 (17 passes each, +1.4e-7 Eh with the default domain threshold 1e-8), LEHF 3.67
beside LEHF_N3's 3.11 (the same energy to 1e-8 Eh); 3 processes give the same energies.
Cholesterol, 5 passes each (--iterations 4), heavily loaded shared machine (load 20-42): on 2
processes le-DFT 9.05, LEHF_N3 28.5 s/iteration beside psi4 DF-HF on 2 threads in the same run
175 s/iteration between its iteration lines (17 iterations, 4156 s whole run), RILHF 30.5; on 4
processes le-DFT 20.2, LEHF_N3 67.6, RILHF 35.7 (load 35-42: the load, not the process count,
set these).

Usage: bench/bench_le_energy.py BUILD_DIR [MOLECULE] [--nodes 1,2,4,8] [--no-psi4] [--psi4 hf,pbe]
                                [--memory MB] [--theories LEHF,RILHF,...]
                                [--psi4-threads T] [--iterations K] [--psi4-iterations K]"""

import argparse
import os
import re
import sys
import tempfile
import time

import bench_runs
from bench_runs import molvane_input

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "scf", "tools"))
from fitted_xc_model import gbs_block, read_basis_groups  # noqa: E402

RUNS = [("le-DFT", "theory=ledft", "$dft functional=pbe $end\n",
         r"^ [ \d]{2}\d +-?\d+\.\d{10} +-?\d+\.\d{10} "),
        ("RIDFT", "theory=ridft", "$dft functional=pbe $end\n",
         r"^ [ \d]{2}\d +-?\d+\.\d{10} +-?\d+\.\d{10} "),
        ("LEHF_N3", "theory=lehf_n3", "", r"^ it=[ \d]{2}\d: E="),
        ("RIHF", "theory=rihf", "", r"^ (?:it=[ \d]{2}\d: E=|[ \d]{2}\d +-?\d+\.\d{10} )"),
        ("RILHF", "theory=rilhf", "", r"^ [ \d]{2}\d +-?\d+\.\d{10} +-?\d+\.\d{10} "),
        ("LEHF", "theory=lehf", "", r"^ [ \d]{2}\d +-?\d+\.\d{10} +-?\d+\.\d{10} ")]


def run_molvane(build, name, control, groups, iteration, nodes, memory, work, iterations=0):
    limit = "$scf iterations=%d $end\n" % iterations if iterations > 0 else ""
    text = molvane_input(name, "task=energy %s basis=def2-svp-jk.in" % control,
                         "$system memory=%d $end\n" % memory + limit + groups)
    p, wall = bench_runs.run_molvane(build, name, text, nodes, work)
    its = len(re.findall(iteration, p.stdout, re.M))
    scf = bench_runs.timers(p.stdout).get("SCF Equations", (0.0, 0.0))[1]
    return p.returncode, its, bench_runs.value(p.stdout, r"^eng> E=(\S+)"), wall, scf


def run_psi4(name, method, threads, work, iterations=0):
    """psi4's DF run: energy, whole-run wall, SCF iterations and the wall time per iteration
    between its first and last iteration lines (set-up and guess left out, as SCF Equations
    leaves them out of this program's figure; 0 with fewer than two numbered iterations). With
    `iterations` > 0 psi4 stops after that many iterations without failing (the energy is then
    not converged; the time per iteration stands)."""
    groups = read_basis_groups(os.path.join(here, "..", "data", "basis", "def2-svp-jk.in"))
    zs = sorted({bench_runs.numbers[a[0]] for a in bench_runs.atoms(name)})
    call = ("psi4.basis_helper(%r, name='molvane-svp', key='BASIS')\n"
            "psi4.basis_helper(%r, name='molvane-svp-jk', key='DF_BASIS_SCF')\n"
            'print("E= %%.12f" %% psi4.energy(%r))' %
            (gbs_block("molvane-svp", groups["basis"], zs),
             gbs_block("molvane-svp-jk", groups["basis2"], zs), method))
    patterns = [r"^ +@\S+ iter +%d:" % k for k in range(1, 101)]
    start = time.time()
    limit = {"maxiter": iterations, "fail_on_maxiter": False} if iterations > 0 else {}
    out, seen = bench_runs.run_psi4_watched(name, threads, work, method, bench_runs.psi4_df_options(
        1e-8, 1e-6, **limit), call, patterns, poll=0.2)
    wall = time.time() - start
    e = bench_runs.value(out, r"^E= (\S+)")
    times = [t for t in (seen[q] for q in patterns) if t is not None]
    per = (times[-1] - times[0]) / (len(times) - 1) if len(times) > 1 else 0.0
    return e, wall, len(times), per


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("molecule", nargs="?", default="cholesterol")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--psi4", default="hf,pbe",
                    help="psi4's models to run (hf, pbe): its DF-PBE of cholesterol takes hours")
    ap.add_argument("--iterations", type=int, default=0,
                    help="stop this program's runs after this many iterations (its passes are one "
                    "more; the energies are then not converged)")
    ap.add_argument("--psi4-iterations", type=int, default=0,
                    help="stop psi4's runs after this many iterations (for its time per iteration "
                    "on large molecules; the energies are then not converged)")
    ap.add_argument("--psi4-threads", type=int, default=0,
                    help="at most this many psi4 threads (default: as many as processes)")
    ap.add_argument("--memory", type=int, default=2000,
                    help="memory pool per process in MB (cholesterol's fit needs more than the default)")
    ap.add_argument("--theories", default=",".join(r[0] for r in RUNS),
                    help="the runs to make, by label (e.g. LEHF,RIHF for the localised reference "
                    "beside psi4's DF-HF)")
    a = ap.parse_args()
    chosen = a.theories.split(",")
    unknown = [t for t in chosen if t not in [r[0] for r in RUNS]]
    if unknown:
        ap.error("unknown theories %s (known: %s)" % (",".join(unknown),
                                                     ",".join(r[0] for r in RUNS)))
    build = os.path.abspath(a.build)
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    print("%s def2-SVP, def2-svp-jk fitting set" % a.molecule)
    print(" procs  load  theory    its          energy     wall  s/iteration |"
          "  psi4 thr  its     wall  s/it(run)  s/it(iter)")
    # psi4's model of each run; psi4 runs once per process count and model, after the first run
    # of that model.
    model = {"le-DFT": "pbe", "RIDFT": "pbe"}
    with tempfile.TemporaryDirectory() as work:
        os.environ["PSI_SCRATCH"] = work  # psi4's scratch files go with the work directory
        for n in (int(x) for x in a.nodes.split(",")):
            print(" %5d %5.1f" % (n, os.getloadavg()[0]))
            done = set()
            for label, control, groups, iteration in (r for r in RUNS if r[0] in chosen):
                rc, its, e, wall, scf = run_molvane(build, a.molecule, control, groups, iteration,
                                                    n, a.memory, work, a.iterations)
                line = "             %-8s %4d %15.8f %8.2f %12.3f |" % (label, its, e, wall,
                                                                       scf / max(its, 1))
                method = model.get(label, "hf")
                if psi4 and method in a.psi4.split(",") and method not in done:
                    done.add(method)
                    threads = min(n, a.psi4_threads) if a.psi4_threads > 0 else n
                    pe, pwall, pits, per = run_psi4(a.molecule, "pbe" if method == "pbe" else
                                                    "scf", threads, work,
                                                    a.psi4_iterations)
                    line += "  %-4s %3d %4d %8.2f %10.3f %11.3f  (E = %.8f)" % (
                        "PBE" if method == "pbe" else "HF", threads, pits, pwall,
                        pwall / max(pits, 1), per, pe)
                if rc != 0:
                    line += "  (exit %d)" % rc
                print(line)
                sys.stdout.flush()

if __name__ == "__main__":
    main()

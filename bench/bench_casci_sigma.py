#!/usr/bin/env python3
"""The CAS sigma vector beside psi4 1.3.2's detci.

For m = 12 and 14 active orbitals (water/cc-pVDZ, O 1s frozen, 4 + 4 electrons in the m lowest
remaining orbitals: 245,025 and 1,002,001 determinants) and P = 1, 2, 4 and 8 processes:
mpiexec -n P BUILD/bench/bench_casci_sigma m (time per sigma and per diagonal, wall and the
largest CPU time of one process, the message volume of node 0 and of all nodes, the CPU time
outside message passing; "sigma*" with the tables kept; "rows" with c and sigma dealt by rows as
the Davidson run holds them; the whole Davidson iteration per pass) and, when psi4
exists, detci CAS-CI of the same window (fci true, frozen_docc [1], frozen_uocc for the rest)
on P threads, with its wall time over its CI iterations divided by their number.
psi4 runs the Ms = 0 space with its spin-flip symmetry (ms0), which halves its work.
With --across-hosts each run is repeated with the host area refused (the forms the kernels take
when the processes span several hosts: vectors as messages).

Usage: bench/bench_casci_sigma.py BUILD_DIR [--orbitals 12,14] [--processes 1,2,4,8] [--no-psi4]
       [--davidson 12] [--across-hosts]"""

import argparse
import os
import re
import shutil
import subprocess

import bench_runs


def detci_per_iteration(m, threads, env):
    settings = "set fci true\nset frozen_docc [1]\nset frozen_uocc [%d]" % (24 - 1 - m)
    total, its, _ = bench_runs.run_water_detci(settings, threads, env)
    return total / max(its, 1), its


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--orbitals", default="12,14")
    parser.add_argument("--processes", default="1,2,4,8")
    parser.add_argument("--no-psi4", action="store_true", help="leave out psi4's detci")
    parser.add_argument("--davidson", default="12",
                        help="orbital counts whose whole Davidson iteration is timed too")
    parser.add_argument("--across-hosts", action="store_true",
                        help="repeat each run with the host area refused")
    args = parser.parse_args()
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    program = os.path.join(args.build, "bench", "bench_casci_sigma")
    for m in [int(x) for x in args.orbitals.split(",")]:
        for p in [int(x) for x in args.processes.split(",")]:
            whole = str(m) in args.davidson.split(",")
            out = subprocess.run(["mpiexec.mpich", "-n", str(p), program, str(m), "4",
                                  "1" if whole else "0"],
                                 capture_output=True, text=True, env=env, check=True).stdout
            print(out.rstrip())
            if args.across_hosts and p > 1:
                apart = subprocess.run(["mpiexec.mpich", "-n", str(p), program, str(m), "4",
                                        "1" if whole else "0", "1"],
                                       capture_output=True, text=True, env=env, check=True).stdout
                print(apart.rstrip())
            if not args.no_psi4 and shutil.which("psi4"):
                per, its = detci_per_iteration(m, p, dict(env, OMP_NUM_THREADS=str(p)))
                sigma = float(re.search(r"sigma\s+wall\s+([\d.]+)", out).group(1))
                rows = float(re.search(r"rows\s+wall\s+([\d.]+)", out).group(1))
                print(" detci on %d threads: %.3f s per iteration (%d iterations); "
                      "Molvane sigma / detci iteration %.2f, by rows %.2f"
                      % (p, per, its, sigma / per, rows / per))
                if whole:
                    passes = sum(1 for l in out.splitlines() if l.startswith(" L="))
                    davidson = float(re.search(r"davidson wall\s+([\d.]+)", out).group(1))
                    print(" Davidson %.3f s per pass (%d passes), / detci iteration %.2f"
                          % (davidson / max(passes, 1), passes, davidson / max(passes, 1) / per))
            print(flush=True)


if __name__ == "__main__":
    main()

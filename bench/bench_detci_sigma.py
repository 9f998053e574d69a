#!/usr/bin/env python3
"""One sigma step of the excitation-class CI beside psi4 1.3.2's detci.

Water/cc-pVDZ with the O 1s frozen, 4 + 4 electrons: (m, n) = (12, 8), the full space of the 12
lowest remaining orbitals (245,025 determinants, the CAS benchmark's space), and (23, 3), CI(3) in
all 23 correlated orbitals. For P = 1, 2, 4 and 8 processes: mpiexec -n P
BUILD/bench/bench_detci_sigma m n (wall and largest CPU time of one process per sigma step, node
0's message volume, kernel calls) and, when psi4 exists, detci on P threads on the same space
(fci true with frozen_uocc for the first; ex_level 3 for the second; frozen_docc [1]), its wall
time over its CI iterations divided by their number. The kernels broadcast the integrals and the
source block at every call; the "strings" line is the whole product as the solver forms it
(detci_sigma_strings after one broadcast), compared with the kernels' sigma.

Usage: bench/bench_detci_sigma.py BUILD_DIR [--spaces 12:8,23:3] [--processes 1,2,4,8]"""

import argparse
import os
import re
import shutil
import subprocess

import bench_runs


def detci_per_iteration(m, n, threads, env):
    if n >= 8:
        settings = "set fci true\nset frozen_docc [1]\nset frozen_uocc [%d]" % (24 - 1 - m)
    else:
        settings = "set ex_level %d\nset frozen_docc [1]" % n
    total, its, _ = bench_runs.run_water_detci(settings, threads, env)
    return total / max(its, 1), its


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--spaces", default="12:8,23:3")
    parser.add_argument("--processes", default="1,2,4,8")
    args = parser.parse_args()
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    program = os.path.join(args.build, "bench", "bench_detci_sigma")
    for space in args.spaces.split(","):
        m, n = (int(x) for x in space.split(":"))
        for p in [int(x) for x in args.processes.split(",")]:
            out = subprocess.run(["mpiexec.mpich", "-n", str(p), program, str(m), str(n)],
                                 capture_output=True, text=True, env=env, check=True).stdout
            print(out.rstrip())
            if shutil.which("psi4"):
                per, its = detci_per_iteration(m, n, p, dict(env, OMP_NUM_THREADS=str(p)))
                sigma = float(re.search(r"sigma\s+wall\s+([\d.]+)", out).group(1))
                strings = float(re.search(r"strings\s+wall\s+([\d.]+)", out).group(1))
                print(" detci on %d threads: %.3f s per iteration (%d iterations); "
                      "Molvane sigma / detci iteration %.2f, string product / detci iteration "
                      "%.2f" % (p, per, its, sigma / per, strings / per))
            print(flush=True)


if __name__ == "__main__":
    main()

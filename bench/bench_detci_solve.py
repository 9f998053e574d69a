#!/usr/bin/env python3
"""The excitation-class CI solver beside psi4 1.3.2's detci.

Spaces (Na Nb m n, the shapes of the molecules' active spaces): water/6-31G full CI with all
electrons (5 5 13 10, 1.66 million determinants) and with the O 1s frozen (4 4 12 8), water/6-31G
CI(4) with the O 1s frozen (4 4 12 4) and N2/cc-pVDZ CI(4) with the N 1s frozen (5 5 26 4). For
P = 1, 2, 4 and 8 processes: mpiexec -n P BUILD/bench/bench_detci_solve Na Nb m n (one product
through the store: wall and busiest CPU, node 0's KB sent and store KB read and written; solves of
one and three states) and, when psi4 exists, detci on P threads on the same molecule and space
(fci or ex_level 4, num_roots 1 and 3): its CI wall seconds over its iterations times its
roots (about one product per root and iteration).

Usage: bench/bench_detci_solve.py BUILD_DIR [--spaces water_fci_all,water_fci,water_ci4,n2_ci4]
       [--processes 1,2,4,8] (or --nodes)"""

import argparse
import os
import re
import shutil
import subprocess

import bench_runs

N2 = """0 1
N 0.0 0.0 0.0
N 0.0 0.0 1.0977"""

# name: (program arguments, psi4 molecule, psi4 settings)
SPACES = {
    "water_fci_all": ("5 5 13 10", bench_runs._WATER, "set basis 6-31g\nset fci true"),
    "water_fci": ("4 4 12 8", bench_runs._WATER,
                  "set basis 6-31g\nset fci true\nset frozen_docc [1]"),
    "water_ci4": ("4 4 12 4", bench_runs._WATER,
                  "set basis 6-31g\nset ex_level 4\nset frozen_docc [1]"),
    "n2_ci4": ("5 5 26 4", N2, "set basis cc-pvdz\nset ex_level 4\nset frozen_docc [2]"),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--spaces", default="water_fci_all,water_fci,water_ci4,n2_ci4")
    parser.add_argument("--processes", "--nodes", dest="processes", default="1,2,4,8")
    args = parser.parse_args()
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    program = os.path.join(args.build, "bench", "bench_detci_solve")
    for name in args.spaces.split(","):
        arguments, molecule, settings = SPACES[name]
        for p in [int(x) for x in args.processes.split(",")]:
            out = subprocess.run(["mpiexec.mpich", "-n", str(p), program] + arguments.split(),
                                 capture_output=True, text=True, env=env, check=True).stdout
            print(name)
            print("\n".join(l for l in out.splitlines() if not l.startswith(" it.")))
            if not shutil.which("psi4"):
                continue
            product = float(re.search(r"product\s+wall\s+([\d.]+)", out).group(1))
            for roots in (1, 3):
                total, lines, _ = bench_runs.run_detci(
                    molecule, settings + "\nset num_roots %d" % roots, p,
                    dict(env, OMP_NUM_THREADS=str(p)))
                its = max(lines // roots, 1)
                # An iteration forms about one product per root.
                per = total / (its * roots)
                print(" detci, %d root%s, %d threads: %.3f s in %d iterations, %.3f s per "
                      "product; Molvane product / detci product %.2f"
                      % (roots, "s" if roots > 1 else " ", p, total, its, per, product / per))
            print(flush=True)


if __name__ == "__main__":
    main()

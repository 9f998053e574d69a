#!/usr/bin/env python3
"""General CI (bench_gci) beside psi4 1.3.2's detci RAS CI.

Spaces of water/cc-pVDZ with the O 1s frozen (Nc = 1): the (2,2) active space with No = 3 and the
(4,4) one with No = 2. For P = 1, 2, 4 and 8 processes: mpiexec -n P BUILD/bench/bench_gci
(NT, NII, the "CI Matrix" timer, the gci_run wall time; ci.HI is 16 NII / P bytes per process
plus 8) and, when psi4 exists, detci on P threads with ras1 = No, ras2 = Nf, ras3 = the rest,
ex_level 2: its determinant count (a larger space than GCI's whenever it differs from NT: psi4
also admits, for example, two alpha holes with one beta particle) and its CI wall seconds.

Usage: bench/bench_gci.py BUILD_DIR [--spaces cas22,cas44] [--processes 1,2,4,8]"""

import argparse
import os
import re
import shutil
import subprocess

import bench_runs

# name: (bench_gci arguments, (ras1, ras2, ras3))
SPACES = {
    "cas22": ("5 1 3 2 1 1", (3, 2, 18)),
    "cas44": ("5 1 2 4 2 1", (2, 4, 17)),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--spaces", default="cas22,cas44")
    parser.add_argument("--processes", default="1,2,4,8")
    args = parser.parse_args()
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    program = os.path.join(args.build, "bench", "bench_gci")
    here = os.path.dirname(os.path.abspath(__file__))
    for name in args.spaces.split(","):
        arguments, (r1, r2, r3) = SPACES[name]
        for p in [int(x) for x in args.processes.split(",")]:
            command = ["mpiexec.mpich", "-n", str(p), program,
                       os.path.join(here, "data", "h2o.xyz"),
                       os.path.join(here, "..", "data", "basis", "cc-pvdz.in")] + arguments.split()
            out = subprocess.run(command, capture_output=True, text=True, env=env,
                                 check=True).stdout
            print(name, "on", p, "processes")
            for line in out.splitlines():
                if re.match(r"^ (NT=|NII|time: CI Matrix|Nc=)|^ Nc=", line) or "gci_run wall" in line:
                    print(line)
            if not shutil.which("psi4"):
                continue
            settings = ("set frozen_docc [1]\nset ras1 [%d]\nset ras2 [%d]\nset ras3 [%d]\n"
                        "set ex_level 2" % (r1, r2, r3))
            total, its, text = bench_runs.run_water_detci(settings, p,
                                                          dict(env, OMP_NUM_THREADS=str(p)))
            count = re.findall(r"The CI space requires (\d+)", text)
            print(" psi4 detci RAS on %d threads: %s determinants, %d iterations, CI wall %.3f s"
                  % (p, count[-1] if count else "?", its, total))


if __name__ == "__main__":
    main()

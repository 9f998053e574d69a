#!/usr/bin/env python3
"""The UCI(n) kernels beside psi4 1.3.2's detci.

For OH (bond 0.97 Angstrom) and the water cation (bench/data/h2o.xyz, charge 1) in cc-pVDZ
with the frozen 1s, n = 3 and 4: BUILD/bench/bench_cin_u_kernels n Noa Nob Nva Nvb (one product
sigma = (H - E_ref) c over the UCI(n) determinants at that shape, per-kernel CPU seconds) and,
when psi4 exists, detci on the same molecule (reference rohf, ex_level n, one root, one thread)
with its wall time over its CI iterations. Both work on the same determinant space (M_s =
(Na - Nb)/2, up to n excitations from the reference), but detci's excitation level over a
ROHF reference admits more determinants than ours: both counts are printed.

Usage: bench/bench_cin_u_kernels.py BUILD_DIR"""

import os
import re
import shutil
import subprocess
import sys

import bench_runs

MOLECULES = {
    # name: (psi4 geometry, Noa, Nob, Nva, Nvb) with cc-pVDZ and one frozen core orbital
    "OH": ("0 2\nO 0.0 0.0 0.0\nH 0.0 0.0 0.97\n", 4, 3, 14, 15),
    "H2O+": ("1 2\n" + "\n".join(" ".join(a) for a in bench_runs.atoms("h2o")) + "\n",
             4, 3, 19, 20),
}


def detci(geometry, n, env):
    total, its, text = bench_runs.run_detci(
        geometry.strip(), "set reference rohf\nset freeze_core true\nset ex_level %d" % n, 1, env)
    ndet = re.search(r"CI space requires (\d+) ", text)
    return total, its, ndet.group(1) if ndet else "?"


def main():
    build = sys.argv[1]
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    for name, (geometry, Noa, Nob, Nva, Nvb) in MOLECULES.items():
        for n in (3, 4):
            out = subprocess.run(
                [os.path.join(build, "bench", "bench_cin_u_kernels"), str(n), str(Noa), str(Nob),
                 str(Nva), str(Nvb)], capture_output=True, text=True, env=env, check=True).stdout
            print(out, end="")
            size = re.search(r": (\d+) determinants", out).group(1)
            sigma = float(re.search(r"levels 0 \.\. \d+: ([\d.]+) s", out).group(1))
            line = " %s UCI(%d): Molvane sigma %.3f s CPU (%s determinants)" % (name, n, sigma,
                                                                               size)
            if shutil.which("psi4"):
                total, its, ndet = detci(geometry, n, env)
                per = total / max(its, 1)
                line += ("; detci %.3f s over %d iterations, %.3f s per iteration (%s "
                         "determinants); Molvane / detci per product %.2f" % (
                             total, its, per, ndet, sigma / per))
            print(line)
            sys.stdout.flush()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The excitation-level CI(n) kernels beside psi4 1.3.2's detci.

For n = 2, 3 and 4 (or the levels given): BUILD/bench/bench_cin_kernels n (one product
sigma = H_N c over levels 0 .. n in spin orbitals at the shape of water/cc-pVDZ with a frozen
core, No = 8, Nv = 38, CPU seconds, on random integrals with the zeros of spin orbitals) and,
when /usr/bin/psi4 exists, detci on water/cc-pVDZ (frozen core, ex_level n, one root, one
thread) with its CPU and wall time over its CI iterations (setup included). The spin-orbital
vector holds every M_s sector; the CI(n) solver of a closed-shell ground state multiplies
vectors that are zero outside M_s = 0, detci's determinant space (its determinant count equals
our M_s = 0 count). The ratio is taken with the M_s = 0 product; the product of a vector over
every sector is printed beside it.

Usage: bench/bench_cin_kernels.py BUILD_DIR [n ...]"""

import os
import re
import shutil
import subprocess
import sys

import bench_runs


def main():
    build = sys.argv[1]
    levels = [int(a) for a in sys.argv[2:]] or [2, 3, 4]
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    for n in levels:
        out = subprocess.run([os.path.join(build, "bench", "bench_cin_kernels"), str(n)],
                             capture_output=True, text=True, env=env, check=True).stdout
        size = re.search(r": (\d+) coefficients", out).group(1)
        ms0 = re.search(r"(\d+) of them M_s = 0", out).group(1)
        sigma = float(re.search(r"levels 0 \.\. \d+: M_s = 0 vector ([\d.]+) s", out).group(1))
        every = float(re.search(r"every M_s sector ([\d.]+) s", out).group(1))
        scratch = re.search(r"scratch at most ([\d.]+) MB", out).group(1)
        line = (" n = %d: Molvane sigma %.3f s CPU on the M_s = 0 vector (%s of %s coefficients; "
                "every M_s sector %.3f s; scratch %s MB)") % (n, sigma, ms0, size, every, scratch)
        if shutil.which("psi4"):
            total, its, text = bench_runs.run_water_detci(
                'set freeze_core true\npsi4.set_options({"ex_level": %d})' % n, 1, env)
            ndet = re.search(r"CI space requires (\d+) ", text)
            cpu = float(re.search(r"^CPU TIMING (\S+)", text, re.M).group(1))
            its = max(its, 1)
            line += ("; detci %.3f s CPU (%.3f s wall) over %d iterations, %.3f s CPU per "
                     "iteration%s") % (cpu, total, its, cpu / its,
                                       " (%s determinants)" % ndet.group(1) if ndet else "")
            line += "; Molvane / detci per product %.2f (every M_s sector %.2f)" % (
                sigma / (cpu / its), every / (cpu / its))
        print(line)
        sys.stdout.flush()


if __name__ == "__main__":
    main()

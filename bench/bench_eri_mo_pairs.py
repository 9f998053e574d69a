#!/usr/bin/env python3
"""Integrals transformed to occupied-orbital pairs beside psi4 1.3.2's MintsHelper.mo_eri.

Runs BUILD/bench/bench_eri_mo_pairs (benzene/cc-pVDZ, 21 occupied orbitals) on 1, 2, 4 and 8
processes and, when /usr/bin/psi4 exists, psi4's mo_eri(Cocc, C, Cocc, C) on the same structure
(bohr, no reorientation) with as many threads; prints both times and psi4 / Molvane.

Usage: bench/bench_eri_mo_pairs.py BUILD_DIR [PROCESS_COUNTS...]"""

import os
import re
import subprocess
import sys
import tempfile

import bench_runs

here = os.path.dirname(os.path.abspath(__file__))

MO_ERI = """n = wfn.basisset().nbf()
q, _ = np.linalg.qr(np.random.RandomState(17).uniform(-1, 1, (n, n)))
C = psi4.core.Matrix.from_array(q)
Cocc = psi4.core.Matrix.from_array(q[:, :21].copy())
start = time.time()
mints.mo_eri(Cocc, C, Cocc, C)
print("T= %.3f" % (time.time() - start))
"""


def main():
    build = sys.argv[1]
    counts = [int(x) for x in sys.argv[2:]] or [1, 2, 4, 8]
    for p in counts:
        env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
        out = subprocess.run(["mpiexec.mpich", "-n", str(p),
                              os.path.join(build, "bench", "bench_eri_mo_pairs")],
                             capture_output=True, text=True, env=env, check=True).stdout.strip()
        line = out
        if os.path.exists("/usr/bin/psi4"):
            ours = float(re.search(r"([\d.]+) s wall", out).group(1))
            threads = dict(os.environ, OMP_NUM_THREADS=str(p), OPENBLAS_NUM_THREADS=str(p))
            with tempfile.TemporaryDirectory() as work:
                with open(os.path.join(work, "moeri.py"), "w") as f:
                    f.write(bench_runs.psi4_mints_script("benzene", p, "8 GB", "psi4_moeri.out",
                                                           MO_ERI))
                r = subprocess.run(["/usr/bin/psi4", "-n", str(p), "moeri.py"], cwd=work,
                                   env=threads, capture_output=True, text=True)
            m = re.search(r"T= (\S+)", r.stdout)
            if m:
                line += "; psi4 mo_eri %s s, psi4 / Molvane %.2f" % (m.group(1),
                                                                      float(m.group(1)) / ours)
        print(line)
        sys.stdout.flush()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The response eigensolver beside psi4 1.3.2's Davidson solver.

Runs BUILD/bench/bench_resp_solvers (one streamed eigen call on a subspace of 100 vectors of
length L against a plain read of its records, then a whole Davidson solve of 10 roots to a
residual of 1e-6 on L / 10 elements) and, when /usr/bin/psi4 exists, psi4's in-memory
`davidson_solver` (numpy vectors, one thread) on the same operator, diag(1 .. L/10) + 0.01 U U^T
with u_k(i) = sin(0.7 (k + 1) i), to the same residual. Prints both solves' wall seconds, their
lowest eigenvalue and psi4 / Molvane.

Usage: bench/bench_resp_davidson.py BUILD_DIR [L]   (default L = 1000000)"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

PSI4_ENGINE = """
import time, numpy as np
from psi4.driver.p4util.solvers import davidson_solver, SolverEngine
L = %d
d = np.arange(1, L + 1, dtype=float)
U = np.array([np.sin(0.7 * (k + 1) * d) for k in range(4)])
class Engine(SolverEngine):
    def compute_products(self, X):
        return [d * x + 0.01 * U.T.dot(U.dot(x)) for x in X], len(X)
    def precondition(self, R, w):
        den = w - d
        den[np.abs(den) < 1e-4] = 1e-4
        return R / den
    def new_vector(self):
        return np.zeros(L)
    @staticmethod
    def vector_dot(X, Y):
        return X.dot(Y)
    @staticmethod
    def vector_axpy(a, X, Y):
        Y += a * X
        return Y
    @staticmethod
    def vector_scale(a, X):
        X *= a
        return X
    @staticmethod
    def vector_copy(X):
        return X.copy()
guess = []
for k in range(10):
    v = np.zeros(L)
    v[k] = 1.0
    guess.append(v)
t0 = time.time()
vals, vecs, stats = davidson_solver(Engine(), guess, e_tol=1e-8, r_tol=1e-6, nroot=10,
                                    max_vecs_per_root=20, maxiter=100, verbose=0)
with open("result.txt", "w") as f:
    f.write("%%.3f %%d %%d %%.10f %%s\\n" %% (time.time() - t0, len(stats),
                                         stats[-1]["product_count"], vals[0], stats[-1]["done"]))
"""


def main():
    build = sys.argv[1]
    L = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    out = subprocess.run([os.path.join(build, "bench", "bench_resp_solvers"), str(L), "100"],
                         capture_output=True, text=True, env=env, check=True).stdout
    print(out, end="")
    m = re.search(r"Davidson, L = (\d+).*?(\d+) iterations, (\d+) vectors, ([\d.]+) s.*lowest "
                  r"(\S+)", out)
    if not shutil.which("psi4") or not m:
        return
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "davidson.in"), "w") as f:
            f.write(PSI4_ENGINE % int(m.group(1)))
        subprocess.run(["psi4", "-n", "1", "davidson.in", "davidson.out"], cwd=work, env=env,
                       check=True, capture_output=True)
        t, its, products, lowest, done = open(os.path.join(work, "result.txt")).read().split()
    print(" psi4 davidson_solver, L = %s: %s iterations, %s products, %s s (converged %s), "
          "lowest %s; psi4 / Molvane %.2f" % (m.group(1), its, products, t, done, lowest,
                                             float(t) / float(m.group(4))))


if __name__ == "__main__":
    main()

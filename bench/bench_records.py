#!/usr/bin/env python3
"""The record work of one closed-shell CCSD iteration (benzene/cc-pVDZ with frozen core: o = 15,
v = 93) on 1, 2, 4 and 8 processes of build/bench/bench_records, beside numpy doing the same
array operations on the same data in the same run: the DIIS combination of 5 slots, five
spin-adapted dot products and the orbital-energy denominators. Prints wall seconds, GB/s of
record data and the speed-up over numpy, the machine's load before and after, and checks that
the results agree with numpy's.

    python3 bench/bench_records.py [--build build] [--nodes 1,2,4,8] [--repeats 5]
"""

import argparse
import os
import shutil
import subprocess
import time

import numpy as np

K = 5


def numpy_step_times(no, nv, repeats):
    """Best wall seconds of the three steps in numpy, and their results."""
    n = no * no * nv * nv
    g = np.arange(n, dtype=np.float64)
    shape = (no, no, nv, nv)  # row j, block i, b, a (a fastest)
    T = [(0.01 * np.sin(0.37 * g + k)).reshape(shape) for k in range(K)]
    G = [(0.01 * np.sin(0.37 * g + 10 + k)).reshape(shape) for k in range(K)]
    X = (0.01 * np.sin(0.37 * g + 20)).reshape(shape)
    eo = -1.5 + 0.05 * np.arange(no)
    ev = 0.2 + 0.03 * np.arange(nv)
    c = [0.1, -0.2, 0.3, 0.4, 0.4]
    best = {"combine": 1e300, "dots": 1e300, "denominators": 1e300}
    for _ in range(repeats):
        t0 = time.perf_counter()
        Z = c[0] * T[0]
        for k in range(1, K):
            Z += c[k] * T[k]
        t1 = time.perf_counter()
        dots = []
        for k in range(K):
            W = 2.0 * G[K - 1] - G[K - 1].swapaxes(2, 3)
            dots.append(float(np.vdot(G[k], W)))
        t2 = time.perf_counter()
        D = (ev[None, None, None, :] + ev[None, None, :, None] - eo[None, :, None, None]
             - eo[:, None, None, None])
        Z = X / D
        t3 = time.perf_counter()
        best["combine"] = min(best["combine"], t1 - t0)
        best["dots"] = min(best["dots"], t2 - t1)
        best["denominators"] = min(best["denominators"], t3 - t2)
    return best, dots, float(np.vdot(Z, Z))


def run_program(build, nodes, no, nv, repeats):
    mpiexec = shutil.which("mpiexec.mpich") or "mpiexec"
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    p = subprocess.run([mpiexec, "-n", str(nodes), os.path.join(build, "bench", "bench_records"),
                        str(no), str(nv), str(repeats)], env=env, capture_output=True, text=True,
                       check=True)
    steps, dots, norm = {}, [], 0.0
    for line in p.stdout.splitlines():
        w = line.split()
        if w and w[0] == "step":
            steps[w[1]] = (float(w[3]), float(w[5]), float(w[7]))
        elif w and w[0] == "dots":
            dots = [float(x) for x in w[1:]]
        elif w and w[0] == "norm":
            norm = float(w[1])
    return steps, dots, norm


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--no", type=int, default=15)
    ap.add_argument("--nv", type=int, default=93)
    a = ap.parse_args()
    volumes = {"combine": K + 1.0, "dots": 2.0 * K, "denominators": 2.0}
    gb = 8.0 * a.no * a.no * a.nv * a.nv / 1e9
    print("load before: %.2f %.2f %.2f (%d cores)" % (os.getloadavg() + (os.cpu_count(),)))
    ref, ref_dots, ref_norm = numpy_step_times(a.no, a.nv, a.repeats)
    print("o = %d, v = %d, %d doubles per record, best of %d" %
          (a.no, a.nv, a.no * a.no * a.nv * a.nv, a.repeats))
    print("%-8s %-13s %10s %8s %10s" % ("", "step", "wall s", "GB/s", "vs numpy"))
    for step in volumes:
        print("%-8s %-13s %10.5f %8.2f %10s" % ("numpy", step, ref[step],
                                                volumes[step] * gb / ref[step], "1.00"))
    worst = 0.0
    for nodes in [int(x) for x in a.nodes.split(",")]:
        steps, dots, norm = run_program(a.build, nodes, a.no, a.nv, a.repeats)
        for step in volumes:
            wall, cpu, rate = steps[step]
            print("%-8s %-13s %10.5f %8.2f %10.2f" % ("%d proc" % nodes, step, wall, rate,
                                                     ref[step] / wall))
        total = sum(steps[s][0] for s in volumes)
        print("%-8s %-13s %10.5f %8s %10.2f" % ("%d proc" % nodes, "all three", total, "",
                                               sum(ref.values()) / total))
        worst = max([worst, abs(norm - ref_norm) / abs(ref_norm)] +
                    [abs(x - y) / max(abs(y), 1e-300) for x, y in zip(dots, ref_dots)])
    print("largest relative difference from numpy's results: %.1e" % worst)
    print("load after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()

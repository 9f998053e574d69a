#!/usr/bin/env python3
"""Closed-shell contraction kernels of build/bench/bench_cc_kernels on 1, 2, 4 and 8 processes,
beside numpy (OpenBLAS) evaluating the same contractions with einsum/tensordot on the same number
of threads, in the same run: the ladder XabcdYcdij, the ring XacikYcbkj (1, 1, 2; also
XacikYcbkj_copy, with X from a copy gathered beforehand as the coupled-cluster passes hold it),
the hole term XalikYbkjl (1, 1, 1) and XabckYckij, and the open-shell members XabcdYcdij_u
(mixed-spin block, every pair) and XacikYcbkj_u (1, 1, 1). Prints wall seconds, GFLOP/s of the
kernel's own products, the CPU seconds of the busiest node, megabytes read from the record store,
the megabytes one call's messages deliver (received, summed over all nodes: a broadcast of n bytes
counts P - 1 times, a sum onto one node or a message to one node once), the message calls of the
busiest node, the speed-up over numpy, the machine's load before and after, and the largest
relative difference of the results' sums of squares. With --messages, each kernel also runs (a
second run of the program, rows marked "/msg") without the host area that the nodes of one host
share, in the forms the kernels take when the nodes span several hosts.

    python3 bench/bench_cc_kernels.py [--build build] [--nodes 1,2,4,8] [--no 15 --nv 93]
                                      [--kernels XalikYbkjl,XabckYckij] [--messages]
"""

import argparse
import os
import shutil
import subprocess
import sys

import numpy  # noqa: F401  (the contractions run in a child process of this interpreter)


def numpy_times(no, nv, repeats, threads, ladder, kernels):
    """Best wall seconds and sums of squares of the four contractions in numpy on `threads`."""
    code = r'''
import sys, time
import numpy as np
no, nv, repeats, ladder = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
wanted = None if sys.argv[5] == "all" else set(sys.argv[5].split(","))
def rec(shape, salt):
    g = np.arange(int(np.prod(shape)), dtype=np.float64)
    return (0.01 * np.sin(0.37 * g + salt)).reshape(shape)
o, v = no, nv
T = rec((o, o, v, v), 2); T22 = rec((o, o, v, v), 3)
Rvooo = rec((o, o, o, v), 4); Yvooo = rec((o, o, o, v), 5); Rvvvo = rec((o, v, v, v), 6)
def ladder_step():
    X = Rvvvv.reshape(v * v, v * v)                   # (d c), (b a)
    S = (T.reshape(o * o, v * v) @ X).reshape(o, o, v, v)   # S[j,i,b,a]
    w = np.where(np.tril(np.ones((o, o))) > 0, 1.0, 0.0) + np.tril(np.ones((o, o)), -1)
    return S * w[:, :, None, None]
def ring_step():
    Xm = T22.swapaxes(2, 3)                           # [k,i,p,r]
    Ym = T.swapaxes(2, 3)                             # [j,k,r,q]
    Yh = 2 * Ym - Ym.swapaxes(2, 3)
    Z = np.einsum("kipr,jkrq->jipq", Xm, Yh, optimize=True)
    return Z.swapaxes(2, 3)
def hole_step():
    return np.einsum("kila,ljkb->jiba", Rvooo, Yvooo, optimize=True)
def abck_step():
    return np.tensordot(Yvooo, Rvvvo, axes=([2, 3], [0, 1]))   # [j,i,b,a]
def ladder_u_step():
    return (T.reshape(o * o, v * v) @ Rvvvv.reshape(v * v, v * v)).reshape(o, o, v, v)
def ring_u_step():
    Z = np.einsum("kipr,jkrq->jipq", T22.swapaxes(2, 3), T.swapaxes(2, 3), optimize=True)
    return Z.swapaxes(2, 3)
steps = [("XacikYcbkj", ring_step), ("XacikYcbkj_copy", ring_step), ("XalikYbkjl", hole_step),
         ("XabckYckij", abck_step), ("XacikYcbkj_u", ring_u_step)]
if ladder:
    Rvvvv = rec((v, v, v, v), 1)
    steps.insert(0, ("XabcdYcdij", ladder_step))
    steps.append(("XabcdYcdij_u", ladder_u_step))
for name, f in steps:
    if wanted is not None and name not in wanted:
        continue
    best = 1e300
    for _ in range(repeats):
        t0 = time.perf_counter(); Z = f(); best = min(best, time.perf_counter() - t0)
    print(name, best, float(np.vdot(Z, Z)))
'''
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    p = subprocess.run([sys.executable, "-c", code, str(no), str(nv), str(repeats),
                        "1" if ladder else "0", kernels], env=env, capture_output=True, text=True,
                       check=True)
    out = {}
    for line in p.stdout.splitlines():
        w = line.split()
        out[w[0]] = (float(w[1]), float(w[2]))
    return out


def run_program(build, nodes, no, nv, repeats, ladder, kernels, messages=False):
    mpiexec = shutil.which("mpiexec.mpich") or "mpiexec"
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    p = subprocess.run([mpiexec, "-n", str(nodes), os.path.join(build, "bench", "bench_cc_kernels"),
                        str(no), str(nv), str(repeats), "0" if ladder else "1", kernels,
                        "1" if messages else "0"], env=env, capture_output=True, text=True,
                       check=True)
    out = {}
    for line in p.stdout.splitlines():
        w = line.split()
        if w and w[0] == "kernel":
            out[w[1]] = dict(wall=float(w[3]), cpu=float(w[5]), gflops=float(w[7]),
                             read_mb=float(w[9]), norm=float(w[11]), node_cpu=float(w[13]),
                             sent_mb=float(w[15]), received_mb=float(w[17]), calls=float(w[19]))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--no", type=int, default=15)
    ap.add_argument("--nv", type=int, default=93)
    ap.add_argument("--no-ladder", action="store_true", help="skip the vvvv record (v^4 doubles)")
    ap.add_argument("--kernels", default="all",
                    help="comma-separated kernel names (default all), e.g. XalikYbkjl,XabckYckij")
    ap.add_argument("--messages", action="store_true",
                    help="also run every kernel without the host area (rows marked /msg)")
    a = ap.parse_args()
    wanted = None if a.kernels == "all" else set(a.kernels.split(","))
    ladder = not a.no_ladder and (wanted is None or bool(wanted & {"XabcdYcdij", "XabcdYcdij_u"}))
    print("load before: %.2f %.2f %.2f (%d cores)" % (os.getloadavg() + (os.cpu_count(),)))
    print("o = %d, v = %d, best of %d" % (a.no, a.nv, a.repeats))
    print("%-6s %-19s %9s %8s %9s %9s %9s %6s %9s %9s %8s" %
          ("procs", "kernel", "wall s", "GF/s", "node CPU", "store MB", "recv MB", "calls",
           "numpy s", "np GF/s", "speed-up"))
    worst = 0.0
    for nodes in [int(x) for x in a.nodes.split(",")]:
        ref = numpy_times(a.no, a.nv, a.repeats, nodes, ladder, a.kernels)
        got = list(run_program(a.build, nodes, a.no, a.nv, a.repeats, ladder, a.kernels).items())
        if a.messages:
            got += [(name + "/msg", r) for name, r in
                    run_program(a.build, nodes, a.no, a.nv, a.repeats, ladder, a.kernels,
                                True).items()]
        for name, r in got:
            t_np, norm_np = ref[name.split("/")[0]]
            flops = r["gflops"] * r["wall"]
            print("%-6d %-19s %9.4f %8.2f %9.4f %9.1f %9.2f %6d %9.4f %9.2f %8.2f" %
                  (nodes, name, r["wall"], r["gflops"], r["node_cpu"], r["read_mb"],
                   r["received_mb"], r["calls"], t_np, flops / t_np, t_np / r["wall"]))
            worst = max(worst, abs(r["norm"] - norm_np) / max(abs(norm_np), 1e-300))
    print("largest relative difference of the sums of squares from numpy's: %.1e" % worst)
    print("load after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()

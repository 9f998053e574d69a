#!/usr/bin/env python3
"""The AO-to-MO transformation of the stored integrals (sint_transform_nnnj +
sint_transform_second for the occupied orbitals) and the stored two-electron gradient
(bench_sint) on 1, 2, 4 and 8 processes, with psi4 1.3.2 MintsHelper.mo_eri(Cocc, C, Cocc, C)
on as many threads side by side when /usr/bin/psi4 exists.

psi4's mo_eri builds the whole AO tensor (n^4 doubles) in memory first: 1.35 GB for
benzene/cc-pVDZ (114 functions); psi4 is skipped where it would pass --psi4-limit GB (default
4). C is a random orthonormal matrix (numpy's QR) in psi4, as in bench_sint; psi4's time is
that of the mo_eri call alone (its integrals and the transformation), ours that of the two
transformation steps from the stored record, and with the integral step beside it. Each configuration runs --repeat times (default 1) and the
fastest is kept; the machine's load average is printed with each run.

Usage: bench/bench_sint.py BUILD_DIR [--nodes 1,2,4,8] [--repeat 1] [--no-psi4]"""

import argparse
import os
import re
import shutil
import subprocess
import tempfile
import time

import bench_runs

here = os.path.dirname(os.path.abspath(__file__))
# (structure, our basis file, psi4's basis name, doubly occupied orbitals)
cases = [("benzene", "cc-pvdz.in", "cc-pvdz", 21)]


def load():
    return os.getloadavg()[0]


def run_ours(build, nodes, name, basis, count, work):
    mpiexec = shutil.which("mpiexec.mpich") or "mpiexec"
    env = dict(os.environ, TMPDIR=work, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    p = subprocess.run([mpiexec, "-n", str(nodes), os.path.join(build, "bench", "bench_sint"),
                        os.path.join(here, "data", name + ".xyz"),
                        os.path.join(here, "..", "data", "basis", basis), str(count)],
                       capture_output=True, text=True, env=env)
    out = p.stdout
    def num(pattern):
        m = re.search(pattern, out)
        return float(m.group(1)) if m else float("nan")
    return {"rc": p.returncode, "out": out,
            "n": int(num(r"shells, (\d+) functions") if "functions" in out else 0),
            "step": num(r"integral step +(\S+) s"),
            "first": num(r"sint_transform_nnnj +(\S+) s"),
            "second": num(r"sint_transform_second +(\S+) s"),
            "both": num(r"transformation +(\S+) s"),
            "passes": num(r"mb \d+, (\d+) passes"),
            "gbs": num(r"passes, +(\S+) GB/s"),
            "sums": num(r"the sums alone +(\S+) s"),
            "grad": num(r"two_electron_gradient +(\S+) s"),
            "direct": num(r"eri_grad_direct +(\S+) s"),
            "diff": num(r"gradients differ by (\S+)")}


def run_psi4(name, basis, count, threads, work):
    geometry = "\n".join(" ".join(a) for a in bench_runs.atoms(name))
    script = os.path.join(work, "psi4_moeri.py")
    with open(script, "w") as f:
        f.write('''import time
import numpy as np
import psi4
psi4.set_memory("4 GB")
psi4.set_num_threads(%d)
psi4.core.set_output_file("psi4_moeri.out", False)
mol = psi4.geometry("""0 1
%s
no_reorient
no_com
symmetry c1
""")
psi4.set_options({"basis": "%s", "puream": True})
wfn = psi4.core.Wavefunction.build(mol, psi4.core.get_global_option("BASIS"))
mints = psi4.core.MintsHelper(wfn.basisset())
n = wfn.basisset().nbf()
np.random.seed(11)
q = np.linalg.qr(np.random.uniform(-1, 1, (n, n)))[0]
C = psi4.core.Matrix.from_array(q)
Cocc = psi4.core.Matrix.from_array(np.ascontiguousarray(q[:, :%d]))
start = time.time()
r = mints.mo_eri(Cocc, C, Cocc, C)
print("T= %%.3f n= %%d" %% (time.time() - start, n))
''' % (threads, geometry, basis, count))
    p = subprocess.run(["/usr/bin/psi4", script], cwd=work, capture_output=True, text=True,
                       env=dict(os.environ, OMP_NUM_THREADS=str(threads)))
    m = re.search(r"T= (\S+)", p.stdout)
    return float(m.group(1)) if m else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--nodes", default="1,2,4,8")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--no-psi4", action="store_true")
    parser.add_argument("--psi4-limit", type=float, default=4.0)
    args = parser.parse_args()
    nodes = [int(x) for x in args.nodes.split(",")]
    psi4 = not args.no_psi4 and os.path.exists("/usr/bin/psi4")
    for name, basis, psi4_basis, count in cases:
        print("\n%s/%s, %d occupied orbitals" % (name, psi4_basis, count))
        print(" P  load  step(s)  first(s) second(s)  both(s) passes  GB/s  sums(s)  "
              "grad(s) direct(s) grad/direct  psi4 mo_eri(s)  ours/psi4  (step+ours)/psi4")
        base = None
        for p in nodes:
            best = None
            for _ in range(args.repeat):
                with tempfile.TemporaryDirectory() as work:
                    before = load()
                    r = run_ours(args.build, p, name, basis, count, work)
                    r["load"] = max(before, load())
                if r["rc"] != 0:
                    print(" %d  bench_sint failed:\n%s" % (p, r["out"]))
                    break
                if best is None or r["both"] < best["both"]:
                    best = r
            if best is None or best["rc"] != 0:
                continue
            ref = float("nan")
            tensor_gb = best["n"] ** 4 * 8 / 1e9
            if psi4 and tensor_gb <= args.psi4_limit:
                times = []
                for _ in range(args.repeat):
                    with tempfile.TemporaryDirectory() as work:
                        times.append(run_psi4(name, psi4_basis, count, p, work))
                ref = min(times)
            print("%2d %5.1f %8.2f %9.2f %9.2f %8.2f %6d %5.2f %8.2f %8.2f %9.2f %11.2f %14s %10s %17s" % (
                p, best["load"], best["step"], best["first"], best["second"], best["both"],
                int(best["passes"]), best["gbs"], best["sums"], best["grad"], best["direct"],
                best["grad"] / best["direct"],
                "%.2f" % ref if ref == ref else "(%.1f GB)" % tensor_gb,
                "%.2f" % (best["both"] / ref) if ref == ref else "-",
                "%.2f" % ((best["step"] + best["both"]) / ref) if ref == ref else "-"))
        print(" (gradients stored - direct: largest difference %.1e)" % best["diff"]
              if best else "")


if __name__ == "__main__":
    main()

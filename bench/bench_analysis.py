#!/usr/bin/env python3
"""The analyses of the print option against psi4 1.3.2 on the same cores.

`plot`: the density plot of a planar molecule (default benzene_planar, PBE/def2-SVP: one plane of
(2nx+1)(2ny+1) points at 0.005 bohr, five functions per point from the fitted density with
second derivatives) on 1, 2, 4 and 8 processes: points per second of the timer "plot" (wall),
beside psi4's cubeprop density cube (cubic_grid_spacing 0.1 bohr, overage 2 bohr, its own
PBE/def2-SVP density) on as many threads, points per second of the cubeprop call.
`localize`: the Foster-Boys localisation of the occupied PBE/def2-SVP orbitals (default benzene
and caffeine) on 1, 2, 4 and 8 processes, the timer "Localization" (wall) and the functional,
beside psi4's Boys localizer on its own orbitals of the same model (wall of the localize call,
and its functional).
The timer "Localization" counts tenths of a second, and a benzene or caffeine localisation takes
less: so per molecule a table more times both localisers in the process on the same orbitals,
psi4's occupied PBE/def2-SVP set written with psi4's AO dipole matrices to a file that
bench_localize (build/bench) reads: on P processes of each --nodes count it stores them as
records and calls the program's localize_orbitals --repeat times (the dipole matrices of the set,
the sweeps from the Cholesky start and from its mixed form, the localised vectors), best of 3
runs; psi4 builds and runs its Boys localizer --repeat times on as many threads, the mean. Both
functionals are printed. --in-process prints this table alone, without the whole runs.
`charges`: the cost of the atomic partitions of the fitted density (print=charges, PBE/def2-SVP,
default benzene and caffeine) beside one exchange-correlation pass of the SCF, on each --nodes
count (default 1,2). First in the process (bench_xc_integration --no-kernels: the grids built
from the atomic fitted densities, best of 3 calls each): the partitions and one SCF pass on the
accurate grid, the grid the partitions walk, and on the coarse grid. Then whole runs (unless
--in-process) without and with the word (the fastest of --runs runs each): the difference of the
report's REAL times (noisy on a loaded machine), the partitions in the run with the word (the
timer "Numerical Integration", which also times them, from its line at the end of the SCF to its
closing line), and the seconds of one XC pass, ("Numerical Integration" - "Grid Construction")
over the passes that integrate on a grid already built (the "F" count of the SCF less its
" Grid:" lines; the grid construction integrates once itself, under both timers). That mean
mixes the coarse passes of the first iterations with the accurate ones of the last (caffeine:
three of 41 476 points, two of 258 208), so it lies well below a pass on the accurate grid.
The program's report goes to a file (a benzene plot is about 600 MB of "f>" lines).

Measured 2026-12-16 at load average 40 to 60 on the 8 shared cores (figures indicative):
 localisation in process on psi4's orbitals (one psi4 T=1 SCF), 20 calls, best of 3 runs
                          ours P=1 / 2 / 4            psi4 T=1 / 2 / 4
 benzene  (N=114, n=21)   1.57 / 2.52 / 3.72 ms        19.2 / 32.6 / 153.7 ms
 caffeine (N=246, n=51)  18.8 / 22.4 / 34.1 ms        143.2 / 428.4 / 371.8 ms
 (ours is serial on node 0 but for the product of the localised vectors; psi4's call includes
 building its localizer. F on the same orbitals: benzene ours 181.3495948012, psi4 181.3524889582,
 two Kekule arrangements of the banana bonds that the slightly distorted structure splits;
 caffeine ours 1167.9787818858, psi4 1167.9762600268.)
 charges in process, caffeine (grids from the atomic densities: 184 108 / 32 452 points), CPU:
 P=1 partitions 0.443 s, XC pass accurate 0.774 s, coarse 0.109 s: 0.57 of the accurate pass
 P=2            0.159 s               0.341 s          0.048 s: 0.47
 P=4            0.120 s               0.209 s          0.057 s: 0.57
 benzene P=1 0.110 / 0.234 s (0.47), P=2 0.054 / 0.109 s (0.49). The partitions before the
 one-pass sums: caffeine P=1 0.51 to 0.55 s CPU (the counts bit for bit the same).
 Whole runs at this load are noise (REAL with the word below REAL without it on 2 processes).
Rerun quietly: bench/bench_analysis.py build localize, and ... build charges --runs 3

Usage: bench/bench_analysis.py BUILD_DIR [plot|localize|charges] [--molecules benzene,caffeine]
                                [--nodes 1,2,4,8] [--no-psi4] [--repeat 20] [--runs 2]
                                [--in-process]"""

import argparse
import os
import re
import shutil
import subprocess
import tempfile
import time

import bench_runs
from bench_runs import molvane_input


def timer(text, name):
    """Wall seconds of timer `name`, or None."""
    t = bench_runs.timers(text).get(name)
    return t[1] if t else None


def run_to_file(build, name, text, nodes, work):
    path = os.path.join(work, "%s.inp" % name)
    with open(path, "w") as f:
        f.write(text)
    out = os.path.join(work, "%s.out" % name)
    env = dict(os.environ, basis=os.path.join(bench_runs.here, "..", "data", "basis"))
    mpiexec = shutil.which("mpiexec.mpich") or "mpiexec"
    start = time.time()
    with open(out, "w") as f:
        rc = subprocess.run([mpiexec, "-n", str(nodes), os.path.join(build, "molvane"), path],
                            cwd=work, env=env, stdout=f).returncode
    wall = time.time() - start
    # Everything but the "f>" lines.
    with open(out) as f:
        text = "".join(l for l in f if not l.startswith("f> "))
    os.remove(out)
    return rc, text, wall


def psi4_script(name, threads, work, body):
    geometry = "\n".join(" ".join(a) for a in bench_runs.atoms(name))
    script = os.path.join(work, "psi4_%s.py" % name)
    with open(script, "w") as f:
        f.write('''import time
import numpy as np
import psi4
psi4.set_memory("4 GB")
psi4.set_num_threads(%d)
psi4.core.set_output_file("psi4_%s.out", False)
psi4.geometry("""0 1
%s
no_reorient
no_com
symmetry c1
""")
psi4.set_options({"basis": "def2-svp", "scf_type": "df", "puream": True,
                  "e_convergence": 1e-8, "d_convergence": 1e-8})
e, wfn = psi4.energy("pbe", return_wfn=True)
%s
''' % (threads, name, geometry, body))
    p = subprocess.run(["/usr/bin/psi4", script], cwd=work, capture_output=True, text=True,
                       env=dict(os.environ, OMP_NUM_THREADS=str(threads),
                                MKL_NUM_THREADS=str(threads)))
    return p.stdout


PSI4_CUBE = '''psi4.set_options({"cubeprop_tasks": ["density"], "cubic_grid_spacing": [0.1, 0.1, 0.1],
                  "cubic_grid_overage": [2.0, 2.0, 2.0]})
start = time.time()
psi4.cubeprop(wfn)
wall = time.time() - start
head = open("Dt.cube").read().splitlines()[3:6]
points = int(head[0].split()[0]) * int(head[1].split()[0]) * int(head[2].split()[0])
print("CUBE", points, wall)
'''
PSI4_BOYS = '''C = wfn.Ca_subset("AO", "OCC")
start = time.time()
loc = psi4.core.Localizer.build("BOYS", wfn.basisset(), C)
loc.localize()
wall = time.time() - start
mints = psi4.core.MintsHelper(wfn.basisset())
L = np.asarray(loc.L)
F = sum(float((np.einsum("mk,mn,nk->k", L, np.asarray(d), L) ** 2).sum()) for d in mints.ao_dipole())
print("BOYS", wall, F)
'''
# The orbitals and AO dipole matrices for bench_localize, then the localizer REPEAT times on each
# thread count of THREADS.
PSI4_BOYS_REPEATED = PSI4_BOYS + '''Cn = np.asarray(C)
with open("orbitals.bin", "wb") as f:
    np.array(Cn.shape, dtype=np.int64).tofile(f)
    np.ascontiguousarray(Cn.T).tofile(f)
    for d in mints.ao_dipole():
        np.ascontiguousarray(np.asarray(d)).tofile(f)
import ctypes
try:
    openblas = ctypes.CDLL("libopenblas.so.0")  # the one psi4 has loaded: its BLAS threads
except OSError:
    openblas = None
for threads in THREADS:
    psi4.set_num_threads(threads)
    if openblas:
        openblas.openblas_set_num_threads(threads)
    start = time.time()
    for k in range(REPEAT):
        loc = psi4.core.Localizer.build("BOYS", wfn.basisset(), C)
        loc.localize()
    print("BOYSREP", threads, (time.time() - start) / REPEAT)
'''


def localize_in_process(build, name, work, repeat, nodes):
    """Ours and psi4's localisation in the process on psi4's orbitals, on each count of `nodes`
    (processes for ours, threads for psi4's): lines."""
    out = psi4_script(name, max(nodes), work, PSI4_BOYS_REPEATED.replace("REPEAT", str(repeat)).replace(
        "THREADS", repr(nodes)))
    psi4_t = {int(t): float(s) for t, s in re.findall(r"^BOYSREP (\d+) (\S+)", out, re.M)}
    psi4_f = re.search(r"^BOYS \S+ (\S+)", out, re.M)
    path = os.path.join(work, "orbitals.bin")
    if not (psi4_t and os.path.exists(path)):
        return ["%-9s in process: psi4 wrote no orbitals" % name]
    mpiexec = shutil.which("mpiexec.mpich") or "mpiexec"
    lines = []
    for p in nodes:
        r = subprocess.run([mpiexec, "-n", str(p), os.path.join(build, "bench", "bench_localize"),
                            path, str(repeat)], capture_output=True, text=True,
                           env=dict(os.environ, OPENBLAS_NUM_THREADS="1", TMPDIR=work))
        ours = re.search(r"^LOC (\S+)", r.stdout, re.M)
        f = re.search(r"^ localize: xx=(\S+),", r.stdout, re.M)
        n = re.search(r"^N=(\d+) n=(\d+)", r.stdout, re.M)
        if not ours:
            lines.append("%-9s P=%d in process: bench_localize failed (%d)" % (name, p, r.returncode))
            continue
        t, tp = float(ours.group(1)), psi4_t.get(p, float("nan"))
        lines.append("%-9s P=%d in process, psi4's orbitals (N=%s n=%s), %d calls: ours %9.3f ms "
                     "F=%s | psi4 T=%d %9.3f ms F=%.10f | psi4/ours %.1f" % (
                         name, p, n.group(1) if n else "?", n.group(2) if n else "?", repeat,
                         1e3 * t, f.group(1) if f else "?", p, 1e3 * tp,
                         float(psi4_f.group(1)) if psi4_f else float("nan"), tp / t))
    return lines


def charges_cost(build, name, work, runs, nodes):
    """The partitions against one XC pass of the SCF on `nodes` processes: a line."""
    best = {}
    for word in ("", " print=charges"):
        for _ in range(runs):
            rc, text, _ = run_to_file(build, name, molvane_input(
                name, "task=energy basis=def2-svp.in" + word), nodes, work)
            real = bench_runs.value(text, r"^ REAL time = +(\S+) sec")
            if word not in best or real < best[word][0]:
                best[word] = (real, text, rc)
    (r0, t0, rc0), (r1, t1, rc1) = best[""], best[" print=charges"]
    m = re.search(r"^ +(\d+) F, +\d+ F1", t0, re.M)
    passes = (int(m.group(1)) if m else 0) - len(re.findall(r"^ Grid: +\d+ points", t0, re.M))
    c0, c1 = bench_runs.closing_timers(t0), bench_runs.closing_timers(t1)
    # The timer's line at the end of the SCF and its closing line: the partitions in between.
    scf = bench_runs.timers(t1).get("Numerical Integration", (0, 0))[1]
    inside = c1.get("Numerical Integration", 0) - scf
    total = c0.get("Numerical Integration", 0) - c0.get("Grid Construction", 0)
    xc = total / passes if passes > 0 else float("nan")
    # The same seconds shared out by the points of each pass: the grid of every SCF iteration
    # (its energy line) is that of the " Grid:" line above it, and the iteration right after a
    # " Grid:" line integrates inside the construction.
    grid, after, points = 0, False, []
    for line in t0.splitlines():
        g = re.match(r"^ Grid: +(\d+) points", line)
        if g:
            grid, after = int(g.group(1)), True
        elif re.match(r"^ +\d+ +-\d+\.\d{10} +-?\d+\.\d{10} +\d+\.\d{8} ", line):
            if not after:
                points.append(grid)
            after = False
    accurate = total * max(points) / sum(points) if points and sum(points) else float("nan")
    return ("%-9s P=%d rc=%d,%d  REAL %7.2f -> %7.2f s: %6.2f s | partitions (timer) %5.1f s | one "
            "XC pass, mean %6.2f s (%d passes) | on the accurate grid, by points %6.2f s | "
            "partitions / XC pass: mean %5.2f, accurate %5.2f" % (
                name, nodes, rc0, rc1, r0, r1, r1 - r0, inside, xc, passes, accurate, inside / xc,
                inside / accurate))


def charges_in_process(build, name, nodes):
    """bench_xc_integration's partitions against its SCF passes on `nodes` processes: a line."""
    mpiexec = shutil.which("mpiexec.mpich") or "mpiexec"
    p = subprocess.run([mpiexec, "-n", str(nodes), os.path.join(build, "bench", "bench_xc_integration"),
                        "--no-kernels", os.path.join(bench_runs.here, "data", name + ".xyz")],
                       capture_output=True, text=True, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    m = re.search(r"^CHARGES \S+ \d+ " + " ".join([r"(\S+)"] * 6), p.stdout, re.M)
    if not m:
        return "%-9s P=%d in process: bench_xc_integration failed (%d)" % (name, nodes, p.returncode)
    pw, pc, fw, fc, cw, cc = (float(x) for x in m.groups())
    return ("%-9s P=%d in process, wall / CPU: partitions %6.3f / %6.3f s | XC pass accurate grid "
            "%6.3f / %6.3f s, coarse %6.3f / %6.3f s | partitions / accurate pass %5.2f (CPU %5.2f)"
            % (name, nodes, pw, pc, fw, fc, cw, cc, pw / fw, pc / fc))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("what", nargs="?", default="plot", choices=["plot", "localize", "charges"])
    ap.add_argument("--molecules", default=None)
    ap.add_argument("--nodes", default=None)
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--repeat", type=int, default=20)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--in-process", action="store_true")
    a = ap.parse_args()
    node_counts = [int(x) for x in (a.nodes or ("1,2" if a.what == "charges" else "1,2,4,8")).split(",")]
    build = os.path.abspath(a.build)
    molecules = (a.molecules or ("benzene_planar" if a.what == "plot" else "benzene,caffeine")).split(",")
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    print("load before: %s" % open("/proc/loadavg").read().split()[:3])
    if a.what == "charges":
        for name in molecules:
            for nodes in node_counts:
                print(charges_in_process(build, name, nodes), flush=True)
                if a.in_process:
                    continue
                with tempfile.TemporaryDirectory(prefix="bench-analysis-") as work:
                    print(charges_cost(build, name, work, a.runs, nodes), flush=True)
        print("load after: %s" % open("/proc/loadavg").read().split()[:3])
        return
    for name in molecules:
        if a.what == "localize" and psi4:
            with tempfile.TemporaryDirectory(prefix="bench-analysis-") as work:
                for line in localize_in_process(build, name, work, a.repeat, node_counts):
                    print(line, flush=True)
        if a.what == "localize" and a.in_process:
            continue
        for nodes in node_counts:
            with tempfile.TemporaryDirectory(prefix="bench-analysis-") as work:
                control = "task=energy basis=def2-svp.in print=%s" % a.what
                rc, text, wall = run_to_file(build, name, molvane_input(name, control), nodes, work)
                if a.what == "plot":
                    m = re.search(r"^f># nx=(\d+) ny=(\d+) nz=(\d+)", text, re.M)
                    points = (2 * int(m.group(1)) + 1) * (2 * int(m.group(2)) + 1) * \
                        (2 * int(m.group(3)) + 1) if m else 0
                    t = timer(text, "plot")
                    line = "%-9s P=%d  rc=%d  points %9d  plot %8.1f s  %10.0f points/s" % (
                        name, nodes, rc, points, t or 0, points / t if t else 0)
                else:
                    m = re.search(r"^ localize: xx=(\S+),", text, re.M)
                    t = timer(text, "Localization")
                    line = "%-9s P=%d  rc=%d  Localization %8.2f s  F=%s" % (
                        name, nodes, rc, t or 0, m.group(1) if m else "?")
                if psi4:
                    out = psi4_script(name, nodes, work, PSI4_CUBE if a.what == "plot" else PSI4_BOYS)
                    if a.what == "plot":
                        m = re.search(r"^CUBE (\d+) (\S+)", out, re.M)
                        if m:
                            line += "  | psi4 T=%d cube %9d points %8.1f s %10.0f points/s" % (
                                nodes, int(m.group(1)), float(m.group(2)),
                                int(m.group(1)) / float(m.group(2)))
                    else:
                        m = re.search(r"^BOYS (\S+) (\S+)", out, re.M)
                        if m:
                            line += "  | psi4 T=%d Boys %8.3f s  F=%.10f" % (
                                nodes, float(m.group(1)), float(m.group(2)))
                print(line, flush=True)
    print("load after: %s" % open("/proc/loadavg").read().split()[:3])


if __name__ == "__main__":
    main()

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
The program's report goes to a file (a benzene plot is about 600 MB of "f>" lines).

Usage: bench/bench_analysis.py BUILD_DIR [plot|localize] [--molecules benzene,caffeine]
                                [--nodes 1,2,4,8] [--no-psi4]"""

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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("what", nargs="?", default="plot", choices=["plot", "localize"])
    ap.add_argument("--molecules", default=None)
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--no-psi4", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    molecules = (a.molecules or ("benzene_planar" if a.what == "plot" else "benzene,caffeine")).split(",")
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    print("load before: %s" % open("/proc/loadavg").read().split()[:3])
    for name in molecules:
        for nodes in [int(x) for x in a.nodes.split(",")]:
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

#!/usr/bin/env python3
"""Dynamic polarisabilities and NMR shieldings of benzene, PBE/def2-SVP, on 1, 2, 4 and 8
processes, SCF excluded.

Polarisabilities at w = 0 (task POLARIZABILITY, the timer "Dynamic Polarizabilities", wall)
beside psi4 1.3.2's properties('pbe', properties=['dipole_polarizabilities']) on as many
threads: psi4's time around properties() after a converged energy() minus that energy's time
(properties() runs its own SCF, which starts from nothing again), so psi4's figure is its
response part estimated; the ratio psi4 / program and both xx, yy, zz.
NMR (task NMR) with 0, 100 and 1000 extra points: the wall time of the run minus that of
task ENERGY on the same count (the shielding part), beside the SCF time of that run.

Measured (one process, machine shared with other builds): polarisabilities 11.7 s against
psi4's 81.1 s (6.9 x), alpha 73.832 73.834 27.924 against psi4's 73.925 73.927 27.821; NMR
0.2 / 2.0 / 14.6 s with 0 / 100 / 1000 points against 8.5 s for the SCF run.

Usage: bench/bench_polarizability.py BUILD_DIR [MOLECULE] [--nodes 1,2,4,8] [--no-psi4]"""

import argparse
import math
import os
import re
import tempfile

import bench_runs
from bench_runs import molvane_input


def run(build, name, control, groups, nodes, work):
    p, wall = bench_runs.run_molvane(build, name, molvane_input(name, control, groups), nodes,
                                     work)
    return p.returncode, wall, p.stdout


def points(count):
    """`count` extra points on a spiral around the origin (Angstrom)."""
    xyz = []
    for k in range(count):
        t = 0.37 * k
        xyz += [2.5 * math.cos(t), 2.5 * math.sin(t), -2.0 + 4.0 * k / max(count, 1)]
    return "$nmr points=%s $end\n" % ",".join("%.4f" % x for x in xyz) if count else ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("molecule", nargs="?", default="benzene")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--no-psi4", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    with tempfile.TemporaryDirectory() as work:
        print("%s PBE/def2-SVP; seconds after the SCF" % a.molecule)
        print(" procs  polariz (s)  psi4 (s)  psi4/program  a_xx a_yy a_zz (program | psi4)")
        for n in (int(x) for x in a.nodes.split(",")):
            rc, _, out = run(build, a.molecule, "task=polarizability wavelength=0 basis=def2-svp.in",
                             "", n, work)
            t = bench_runs.timers(out).get("Dynamic Polarizabilities", (0, float("nan")))[1]
            # The first axx, ayy, azz: the dipole-dipole block (printed as minus alpha).
            diag = [float(x) for x in re.findall(r" a(?:xx|yy|zz)= *(-?\d+\.\d+)", out)]
            mine = [-x for x in diag[:3]]
            line = " %5d %12.1f" % (n, t)
            if not a.no_psi4 and os.path.exists("/usr/bin/psi4"):
                T, ref = run_psi4_timed(a.molecule, n, work)
                line += " %9.1f %13.2f" % (T, T / t)
                line += "  " + " ".join("%.3f" % x for x in mine) + " | " + " ".join(
                    "%.3f" % x for x in ref)
            else:
                line += "  " + " ".join("%.3f" % x for x in mine)
            print(line + ("" if rc == 0 else "  (exit %d)" % rc), flush=True)
        print(" procs  points  NMR (s)  SCF run (s)")
        for n in (int(x) for x in a.nodes.split(",")):
            _, base, _ = run(build, a.molecule, "task=energy basis=def2-svp.in", "", n, work)
            for count in (0, 100, 1000):
                rc, wall, _ = run(build, a.molecule, "task=nmr basis=def2-svp.in", points(count),
                                  n, work)
                print(" %5d %7d %8.1f %12.1f%s" % (n, count, wall - base, base,
                                                   "" if rc == 0 else "  (exit %d)" % rc),
                      flush=True)


def run_psi4_timed(name, threads, work):
    """psi4's response time (properties() minus energy()) and its alpha_xx, yy, zz."""
    out = bench_runs.run_psi4_timed(name, threads, work, "pol", bench_runs.psi4_df_options(
        1e-10, 1e-8, basis="def2-svp", df_basis_scf="def2-svp-jfit", reference="rks"), """
t = time.time()
psi4.energy("pbe")
scf = time.time() - t
t = time.time()
psi4.properties("pbe", properties=["dipole_polarizabilities"])
print("T= %.3f" % (time.time() - t - scf))
print("A= " + " ".join("%.6f" % psi4.core.variable("DIPOLE POLARIZABILITY " + x)
                       for x in ("XX", "YY", "ZZ")))
""")
    t = re.search(r"T= (\S+)", out)
    x = re.search(r"A= (.*)", out)
    return (float(t.group(1)) if t else float("nan"),
            [float(v) for v in x.group(1).split()] if x else [])


if __name__ == "__main__":
    main()

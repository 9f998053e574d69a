#!/usr/bin/env python3
"""Conventional MP2 of benzene, cc-pVDZ with every electron correlated (`$scf core=0`: psi4's
analytic conventional MP2 gradients have no frozen core), theory MP2 on stored integrals, task
ENERGY and GRADIENT on 1, 2, 4 and 8 processes, with psi4 1.3.2 (`scf_type pk`, `mp2_type conv`,
`energy('mp2')` and `gradient('mp2')`) on as many threads side by side when /usr/bin/psi4 exists.

Each configuration runs once. Printed per run: the wall time of the whole program; the wall
seconds of the timers "Integral Transformation", "Energy and Density Matrix", "Response
Contributions" (and per Z-vector iteration, one pass over the stored integrals each), "Density
Matrix Transformation" and "Two-Electron Gradient"; the disk the run used (its exit report); the
energy against psi4's; psi4's wall time and the ratio. For the gradient also psi4's orbital
response, timed from the arrival of its line "Solving orbital Z-vector equations..." in psi4's
output file to that of the next ("Forming relaxed response density matrices..."; psi4 prints no
timer of its own), beside our "Response Contributions".

Usage: bench/bench_mp2.py BUILD_DIR [--nodes 1,2,4,8] [--tasks energy,gradient] [--no-psi4]
                          [--molecule benzene] [--basis cc-pvdz]"""

import argparse
import os
import re
import tempfile
import time

import bench_runs
from bench_runs import molvane_input

STEPS = ("Integral Transformation", "Energy and Density Matrix", "Response Contributions",
         "Density Matrix Transformation", "Two-Electron Gradient")


def run_molvane(build, task, nodes, work, name="benzene", basis="cc-pvdz"):
    text = molvane_input(name, "theory=mp2 task=%s basis=%s.in" % (task, basis),
                         "$scf convergence=1e-8 core=0 $end\n")
    p, wall = bench_runs.run_molvane(build, name, text, nodes, work)
    out = p.stdout
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    disk = re.search(r"^ +Disk +used = +(\d+) KB", out, re.M)
    walls = {name: t[1] for name, t in bench_runs.timers(out).items()}
    return {"rc": p.returncode, "wall": wall, "steps": [walls.get(s) for s in STEPS],
            "zvector": len(re.findall(r"^ iter +\d+: g = ", out, re.M)),
            "disk": int(disk.group(1)) / 1024 if disk else None,
            "energy": float(energy.group(1)) if energy else float("nan")}


ZVECTOR = (r"Solving orbital Z-vector equations", r"Forming relaxed response density matrices")


def run_psi4(task, threads, work, name="benzene", frozen_core=False, basis="cc-pvdz"):
    options = {"basis": basis, "scf_type": "pk", "mp2_type": "conv", "reference": "rhf",
               "puream": True, "freeze_core": frozen_core, "e_convergence": 1e-10,
               "d_convergence": 1e-8}
    call = ('psi4.%s("mp2")\nprint("E= %%.12f" %% psi4.variable("MP2 TOTAL ENERGY"))' % task)
    start = time.time()
    out, seen = bench_runs.run_psi4_watched(name, threads, work, task, repr(options), call,
                                            ZVECTOR)
    wall = time.time() - start
    m = re.search(r"E= (\S+)", out)
    a, b = seen[ZVECTOR[0]], seen[ZVECTOR[1]]
    return {"energy": float(m.group(1)) if m else float("nan"), "wall": wall,
            "zvector": b - a if a is not None and b is not None else None}


def seconds(x):
    return "%7.1f" % x if x is not None else "      -"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--tasks", default="energy,gradient")
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--molecule", default="benzene")
    ap.add_argument("--basis", default="cc-pvdz")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    nodes = [int(n) for n in a.nodes.split(",")]
    tasks = a.tasks.split(",")
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    with tempfile.TemporaryDirectory() as work:
        results = {}
        for task in tasks:
            for n in nodes:
                results[task, n] = run_molvane(build, task, n, work, a.molecule, a.basis)
                if psi4:
                    results["psi4", task, n] = run_psi4(task, n, work, a.molecule,
                                                        basis=a.basis)
        print("\n%s MP2/%s, all electrons, stored integrals (wall seconds)" %
              (a.molecule, a.basis))
        print(" task     procs    wall  transf.  energy  Z-vec. (/it)  densit.  2e-grad"
              "   disk MB            energy   psi4 s  psi4/ours")
        for task in tasks:
            for n in nodes:
                r = results[task, n]
                t, e, z, d, g = r["steps"]
                per = z / r["zvector"] if z is not None and r["zvector"] else None
                p = results.get(("psi4", task, n))
                print(" %-8s %5d %7.1f %s %s %s (%5s) %s %s %9s %17.10f %s %s%s" %
                      (task, n, r["wall"], seconds(t), seconds(e), seconds(z),
                       "%.2f" % per if per is not None else "-", seconds(d), seconds(g),
                       "%.0f" % r["disk"] if r["disk"] is not None else "-", r["energy"],
                       "%8.1f" % p["wall"] if p else "       -",
                       "%8.2f" % (p["wall"] / r["wall"]) if p else "       -",
                       "" if r["rc"] == 0 else "  (exit %d)" % r["rc"]))
        if psi4:
            for task in tasks:
                print(" psi4 %s energies: " % task + ", ".join(
                    "%.10f" % results["psi4", task, n]["energy"] for n in nodes))
            if "gradient" in tasks:
                for n in nodes:
                    z = results["gradient", n]["steps"][2]
                    print(" orbital response on %d: ours %s s (Response Contributions), psi4 %s s"
                          " (its Z-vector lines)" % (n, seconds(z).strip(), seconds(
                              results["psi4", "gradient", n]["zvector"]).strip()))


if __name__ == "__main__":
    main()

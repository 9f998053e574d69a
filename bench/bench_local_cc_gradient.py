#!/usr/bin/env python3
"""Gradients of the local and two-space CCD methods: ethanol/cc-pVDZ (or --molecule), every
electron correlated (psi4 1.3.2 has no frozen-core coupled-cluster gradient), task GRADIENT of
the canonical CCD, LCCD (Foster-Boys orbitals), CCD&MP2 with STO-3G as second basis (CCD in the
virtual directions STO-3G represents, MP2 in the rest; the response of that split), on 1, 2
and 4 processes; beside them psi4 1.3.2 `gradient('ccsd')` (conv, ccenergy, cclambda,
ccdensity), the nearest calculation psi4 has, on as many threads when /usr/bin/psi4 exists.

Printed per run: the wall time and the wall times of the integral transformation, the
localisation, the back-transformation ("density matrix transformation", its first report), the
localisation or split response ("Localization(1)", "Second-basis response") and the derivative
integrals ("Two-Electron Gradient"); the energy.

Usage: bench/bench_local_cc_gradient.py BUILD_DIR [--nodes 1,2,4] [--molecule ethanol]
                                       [--theories ccd,lccd,ccd&mp2] [--no-psi4]"""

import argparse
import os
import re
import tempfile

import bench_runs
from bench_runs import molvane_input

COLUMNS = (("transf.", ("Integral Transformation", "integral transformation")),
           ("local.", ("Localization",)),
           ("back-tr.", ("density matrix transformation",)),
           ("resp.", ("Localization(1)", "Second-basis response")),
           ("d.int.", ("Two-Electron Gradient",)))


def basis_folder(work):
    """cc-pVDZ and STO-3G of data/basis as the sets dz and min of one file."""
    library = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "basis")
    groups = []
    for name, fname in (("dz", "cc-pvdz.in"), ("min", "sto-3g.in")):
        text = open(os.path.join(library, fname)).read()
        start = text.index("$basis\n") + len("$basis\n")
        groups.append(" set=%s\n%s" % (name, text[start:text.index("$end", start)]))
    folder = os.path.join(work, "bases")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "two.in"), "w") as f:
        f.write("cc-pVDZ and STO-3G.\n$basis\n" + "".join(groups) + "$end\n")
    return folder


def run_molvane(build, a, theory, nodes, work):
    two = theory == "ccd&mp2"
    text = molvane_input(a.molecule, "theory=%s task=gradient basis=%s" %
                         (theory, "two.in" if two else "cc-pvdz.in"),
                         "$scf convergence=1e-9 core=0 $end\n")
    if two:
        text = text.replace(" cartesian\n", " cartesian\n set=dz&min\n", 1)
    p, wall = bench_runs.run_molvane(build, a.molecule, text, nodes, work,
                                     basis_folder(work) if two else None)
    t = bench_runs.timers(p.stdout)
    columns = []
    for _, names in COLUMNS:
        found = [t[n][1] for n in names if n in t]
        columns.append(sum(found) if found else None)
    energy = re.search(r"^eng> E=(\S+)", p.stdout, re.M)
    return {"rc": p.returncode, "wall": wall, "timers": columns,
            "energy": float(energy.group(1)) if energy else float("nan")}


def run_psi4(a, threads, work):
    options = {"basis": "cc-pvdz", "scf_type": "pk", "reference": "rhf", "puream": True,
               "freeze_core": False, "e_convergence": 1e-10, "d_convergence": 1e-10,
               "r_convergence": 1e-9}
    e, wall = bench_runs.run_psi4(a.molecule, threads, work, repr(options),
                                  'psi4.gradient("ccsd")\nprint("E= %.12f" % '
                                  'psi4.variable("CURRENT ENERGY"))')
    return {"energy": e, "wall": wall}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--nodes", default="1,2,4")
    ap.add_argument("--molecule", default="ethanol")
    ap.add_argument("--theories", default="ccd,lccd,ccd&mp2")
    ap.add_argument("--no-psi4", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    nodes = [int(n) for n in a.nodes.split(",")]
    theories = a.theories.split(",")
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    with tempfile.TemporaryDirectory() as work:
        print("\n%s/cc-pVDZ gradients, every electron correlated" % a.molecule)
        print(" theory     procs      wall " + " ".join("%8s" % c for c, _ in COLUMNS) +
              "            energy")
        for theory in theories:
            for n in nodes:
                r = run_molvane(build, a, theory, n, work)
                t = ["%8.1f" % x if x is not None else "       -" for x in r["timers"]]
                print(" %-10s %5d %8.1f s %s  %16.10f%s" %
                      (theory.upper(), n, r["wall"], " ".join(t), r["energy"],
                       "" if r["rc"] == 0 else "  (exit %d)" % r["rc"]))
        if psi4:
            for n in nodes:
                r = run_psi4(a, n, work)
                print(" psi4 gradient('ccsd') %d threads: %.1f s, E=%.10f" %
                      (n, r["wall"], r["energy"]))


if __name__ == "__main__":
    main()

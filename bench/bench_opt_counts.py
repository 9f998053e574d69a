#!/usr/bin/env python3
"""Gradients to a minimum: the internal-coordinate optimiser against psi4 1.3.2's default optimiser
(optking, RFO in redundant internals) from the same starting structures, HF/cc-pVDZ.

    bench/bench_opt_counts.py BUILD [NAME ...]

For every start of bench/opt_counts/psi4/NAME_scf.in it runs BUILD/molvane (one process,
task=optimize theory=hf, default options) and prints the gradients each program took, the final
energies and the largest difference of the interatomic distances of the two final structures
(Angstrom), and the gradient at which psi4's default test would have stopped the same run.
psi4's figures are committed in bench/opt_counts/psi4_results.txt, written from the
psi4 outputs of the committed inputs (run offline: `psi4 -n 1 NAME_scf.in NAME_scf.out`, then
`bench_opt_counts.py --psi4-results OUTPUT_DIR`)."""

import itertools
import math
import os
import re
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
inputs = os.path.join(here, "opt_counts", "psi4")
results = os.path.join(here, "opt_counts", "psi4_results.txt")
numbers = {"H": 1, "C": 6, "N": 7, "O": 8}


def start(name):
    """[symbol, x, y, z] of the start in NAME_scf.in (Angstrom)."""
    text = open(os.path.join(inputs, name + "_scf.in")).read()
    block = text.split("0 1\n", 1)[1].split("symmetry", 1)[0]
    return [l.split() for l in block.splitlines() if l.strip()]


def distances(atoms):
    xyz = [[float(v) for v in a[1:4]] for a in atoms]
    return [math.dist(a, b) for a, b in itertools.combinations(xyz, 2)]


def psi4_results(out_dir):
    """Writes the committed table from psi4 outputs: name, gradients, energy, final structure."""
    lines = ["# psi4 1.3.2, optimize('scf'), cc-pVDZ, defaults; inputs in opt_counts/psi4"]
    for path in sorted(os.listdir(inputs)):
        name = path[:-len("_scf.in")] if path.endswith("_scf.in") else None
        out = os.path.join(out_dir, name + "_scf.out") if name else None
        if not out or not os.path.exists(out):
            continue
        text = open(out).read()
        grads = text.count("Total Gradient:")
        energy = float(re.findall(r"Final energy is +(-?[\d.]+)", text)[-1])
        geom = text.split("Final optimized geometry and variables:", 1)[1]
        rows = re.findall(r"^\s+([A-Z][a-z]?)\s+(-?[\d.]+)\s+(-?[\d.]+)\s+(-?[\d.]+)\s*$", geom,
                          re.M)[:len(start(name))]
        lines.append("%s %d %.10f %s" % (name, grads, energy,
                                         " ".join(" ".join(r) for r in rows)))
    open(results, "w").write("\n".join(lines) + "\n")


def committed():
    table = {}
    for line in open(results):
        if line.startswith("#"):
            continue
        w = line.split()
        atoms = [w[3 + 4 * k:7 + 4 * k] for k in range((len(w) - 3) // 4)]
        table[w[0]] = (int(w[1]), float(w[2]), atoms)
    return table


def run_molvane(build, name):
    text = "$control task=optimize theory=hf basis=cc-pvdz.in $end\n$molecule\n cartesian\n"
    text += "".join("  %d %s %s %s\n" % (numbers[a[0]], a[1], a[2], a[3]) for a in start(name))
    text += "$end\n"
    work = tempfile.mkdtemp(prefix="bench-opt-")
    path = os.path.join(work, name + ".inp")
    open(path, "w").write(text)
    env = dict(os.environ, basis=os.path.join(here, "..", "data", "basis"),
               OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", TMPDIR=work)
    t = time.time()
    p = subprocess.run(["mpiexec.mpich", "-n", "1", os.path.join(os.path.abspath(build), "molvane"), path], cwd=work,
                       env=env, capture_output=True, text=True)
    seconds = time.time() - t
    grads = len(re.findall(r"^ Energy: ", p.stdout, re.M))
    final = [l[4:].split() for l in p.stdout.splitlines()
             if l.startswith("MOL>") and re.match(r"MOL> +\d+ ", l)]
    atoms = [[next(k for k, v in numbers.items() if v == int(r[0]))] + r[1:4] for r in final]
    energy = re.findall(r"^MOL> Energy = +(-?[\d.]+)", p.stdout, re.M)
    return (grads, float(energy[-1]) if energy else float("nan"), atoms, seconds, p.returncode,
            psi4_criteria(p.stdout))


def psi4_criteria(report):
    """The gradient after which psi4's default test (max force < 3e-4 and either |dE| < 1e-6 or
    max displacement < 1.2e-3) would have stopped this run: the largest internal gradient, the
    energy change from the step before and the largest internal change of the step taken from
    there, per evaluation; None when no evaluation passes."""
    steps = report.split("\n Geometry Optimization Step ")[2:]
    for k, step in enumerate(steps):
        g = re.search(r"max\. gradient += +([\d.]+) \(internal\)", step)
        d = re.findall(r"max\. displacement = +([\d.]+) \(internal\)", step)
        de = re.search(r"Energy change: +(-?[\d.]+) \(actual\)", step)
        if not g or not d:
            return None
        if float(g.group(1)) < 3e-4 and ((de and abs(float(de.group(1))) < 1e-6) or
                                         float(d[-1]) < 1.2e-3):
            return k + 1
    return None


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--psi4-results":
        psi4_results(sys.argv[2])
        return
    build = sys.argv[1]
    table = committed()
    names = sys.argv[2:] or sorted(table)
    print("%-16s %8s %8s %8s %16s %16s %10s %8s" % ("start", "molvane", "at psi4", "psi4",
                                                    "E molvane", "E psi4", "max|dr| A",
                                                    "seconds"))
    total = [0, 0]
    for name in names:
        grads, energy, atoms, seconds, rc, loose = run_molvane(build, name)
        pg, pe, patoms = table[name]
        dr = max(abs(a - b) for a, b in zip(distances(atoms), distances(patoms))) if atoms else -1
        total[0] += grads
        total[1] += pg
        print("%-16s %8d %8s %8d %16.8f %16.8f %10.1e %8.1f%s" % (
            name, grads, loose if loose else "-", pg, energy, pe, dr, seconds,
            "" if rc == 0 else " FAILED"))
    print("%-16s %8d %8s %8d" % ("total", total[0], "", total[1]))
    print("'at psi4': the gradient at which psi4's default convergence test would have stopped "
          "the same run")


if __name__ == "__main__":
    main()

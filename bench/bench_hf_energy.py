#!/usr/bin/env python3
"""The Hartree-Fock energy of benzene, HF/cc-pVDZ (theory HF, task ENERGY), with stored integrals
and integral-direct (`$integral direct=1 $end`) on 1, 2, 4 and 8 processes, with psi4 1.3.2 on as
many threads side by side when /usr/bin/psi4 exists: `scf_type pk` beside the stored runs,
`scf_type direct` beside the direct ones.

Each configuration runs `--repeat` times (default 2) and the fastest run is kept. Printed per
run: the wall time of the whole program (outside clock), the wall time of the integral step
(timer "Two-Electron Integrals"; the direct runs make only the estimates, "integral estimates"),
the wall time per Fock build (timer "Fock Matrix" over the passes of the SCF), the passes, the
integrals computed per pass (direct: the mean of the last column of the pass lines; the passes
between whole builds compute only what the change of the density reaches), the energy
and its difference from the psi4 reference of /work/shared/reference/energies.json (copied
below; for other molecules from psi4's energy in the same run), the largest node's stored record in MB (8 bytes per block index and per integral, from
the program's "blocks, integrals on node" lines), the parallel efficiency of the wall time, and
psi4's wall time and energy on the same number of threads (settings of the reference energies:
exact four-index integrals, spherical functions, RHF, e_convergence 1e-10, d_convergence 1e-8,
the geometry as given; here in C1 as the program runs it), and our wall time against psi4's. psi4's
direct SCF first converges with density-fitted integrals (its default DF_SCF_GUESS) and then
takes its direct iterations: both counts are printed. On a loaded machine the wall times follow
the share of the cores each program gets; the CPU seconds of all processes of both (ours, psi4's)
and their ratio are printed as well, the steadier figure there.

Usage: bench/bench_hf_energy.py BUILD_DIR [MOLECULE] [--nodes 1,2,4,8] [--repeat 2] [--no-psi4]
                                [--modes stored,direct]"""

import argparse
import os
import re
import tempfile

import bench_runs
from bench_runs import molvane_input

# psi4 1.3.2, scf_type pk (energies.json).
reference = {"benzene": -230.722021638236}


def timer(out, name):
    """Wall seconds of timer `name`, or None."""
    t = bench_runs.timers(out).get(name)
    return t[1] if t else None


def run_molvane(build, name, groups, nodes, work):
    text = molvane_input(name, "theory=hf task=energy basis=cc-pvdz.in", groups)
    p, wall = bench_runs.run_molvane(build, name, text, nodes, work)
    out = p.stdout
    its = len(re.findall(r"^ +\d+ +-?\d+\.\d{10} +-?\d+\.\d{10} +\d+\.\d{8} ", out, re.M))
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    # One line per node, or only the total on one process.
    record = [8 * (int(m.group(1)) + int(m.group(2))) / 2 ** 20 for m in
              re.finditer(r"^ +(\d+) blocks, +(\d+) integrals (on node +\d+|total)$", out, re.M)]
    if len(record) > 1:
        record = record[:-1]
    fock = timer(out, "Fock Matrix")
    integrals = [int(m.group(1)) for m in
                 re.finditer(r"^ +\d+ +-?\d+\.\d{10} +-?\d+\.\d{10} +\d+\.\d{8} +\d+\.\d{8}"
                             r" +\d+\.\d +(\d+)$", out, re.M)]
    return {"rc": p.returncode, "its": its, "wall": wall, "cpu": p.cpu,
            "integrals": sum(integrals) / len(integrals) if integrals else None,
            "energy": float(energy.group(1)) if energy else float("nan"),
            "step": timer(out, "Two-Electron Integrals") or timer(out, "integral estimates"),
            "fock": fock / its if fock is not None and its else None,
            "record": max(record) if record else None,
            "converged": " converged!" in out.splitlines()}


def run_psi4(name, threads, work, scf_type):
    options = """{"basis": "cc-pvdz", "scf_type": "%s", "reference": "rhf", "puream": True,
                  "e_convergence": 1e-10, "d_convergence": 1e-8}""" % scf_type
    details = {}
    e, wall = bench_runs.run_psi4(name, threads, work, options,
                                  'print("E= %.12f" % psi4.energy("scf"))', details)
    log = open(os.path.join(work, "psi4_%s.out" % name)).read()
    return {"energy": e, "wall": wall, "cpu": details["cpu"],
            "df": len(re.findall(r"@DF-RHF iter", log)),
            "its": len(re.findall(r"@RHF iter", log))}


def best(runs, key="wall"):
    return min(runs, key=lambda r: r[key])


def seconds(x, width=7):
    return ("%*.1f" % (width, x)) if x is not None else "%*s" % (width, "-")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("molecule", nargs="?", default="benzene")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--modes", default="stored,direct")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    nodes = [int(n) for n in a.nodes.split(",")]
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    modes = [m for m in [("stored", "", "pk"), ("direct", "$integral direct=1 $end\n", "direct")]
             if m[0] in a.modes.split(",")]
    want = reference.get(a.molecule)
    with tempfile.TemporaryDirectory() as work:
        results = {}
        for n in nodes:  # every configuration on n cores before the next n
            for mode, groups, scf_type in modes:
                results[mode, n] = best([run_molvane(build, a.molecule, groups, n, work)
                                         for _ in range(a.repeat)])
                if psi4:
                    results["psi4", mode, n] = best([run_psi4(a.molecule, n, work, scf_type)
                                                     for _ in range(a.repeat)])
        print("\n%s HF/cc-pVDZ, best of %d runs" % (a.molecule, a.repeat))
        print(" mode    procs     wall  effic.  integrals  s/Fock  passes  integrals/pass"
              "   record/node          energy   - psi4 ref   psi4 wall (passes)  psi4/ours"
              "      cpu  psi4 cpu  psi4/ours")
        for mode, _, scf_type in modes:
            base = results[mode, nodes[0]]["wall"] * nodes[0]
            for n in nodes:
                r = results[mode, n]
                record = "%9.1f MB" % r["record"] if r["record"] is not None else "%12s" % "-"
                # Without a stored reference: psi4's energy of this run.
                ref = want if want is not None else (results["psi4", mode, n]["energy"]
                                                     if psi4 else None)
                diff = "%12.1e" % (r["energy"] - ref) if ref is not None else "%12s" % "-"
                per_pass = "%14.0f" % r["integrals"] if r["integrals"] else "%14s" % "-"
                if psi4:
                    q = results["psi4", mode, n]
                    passes = "%d" % q["its"] if scf_type == "pk" else "%d DF + %d" % (q["df"],
                                                                                  q["its"])
                    p = "%9.1f s (%s) %9.2f %8.1f s %8.1f s %9.2f" % (
                        q["wall"], passes, q["wall"] / r["wall"], r["cpu"], q["cpu"],
                        q["cpu"] / r["cpu"])
                else:
                    p = "%11s %8.1f s" % ("-", r["cpu"])
                notes = ("" if r["rc"] == 0 else "  (exit %d)" % r["rc"]) + \
                        ("" if r["converged"] else "  (not converged)")
                print(" %-6s %6d %8.2f s %5.0f %% %9s s %7.3f %7d %s  %s %16.10f %s  %s%s" %
                      (mode, n, r["wall"], 100 * base / (n * r["wall"]), seconds(r["step"]),
                       r["fock"] if r["fock"] is not None else float("nan"), r["its"], per_pass,
                       record, r["energy"], diff, p, notes))
        if psi4:
            for mode, _, scf_type in modes:
                print(" psi4 %s energies: " % scf_type +
                      ", ".join("%d: %.10f" % (n, results["psi4", mode, n]["energy"])
                                for n in nodes))


if __name__ == "__main__":
    main()

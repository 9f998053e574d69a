#!/usr/bin/env python3
"""Closed-shell CCSD of benzene, cc-pVDZ with frozen core (N = 114, No = 15, Nv = 93), theory
CCSD task ENERGY, with the AO particle ladder (`$ci v4=0`, the default) and the stored
all-virtual integrals (`$ci v4=1`) on 1, 2, 4 and 8 processes, with psi4 1.3.2 `energy('ccsd')`
(ccenergy, and `qc_module fnocc`) on as many threads side by side when /usr/bin/psi4 exists.

Each configuration runs once (the runs are long). Printed per run: the wall time of the whole
program, of the integral transformation (timer "integral transformation") and per CCSD pass
(timer "CCSD Energy" over the passes), the share of the classes "vvvvoo terms", "vvvooo terms"
and "vvoooo terms" in the CPU time of the passes, the passes, the energy against psi4's
(-231.5449927574 Eh, ccenergy, frozen core, r_convergence 1e-9), the parallel efficiency of the
wall time per pass, and psi4's wall time. `--iterations K` stops the amplitude iteration after K
passes (a quick look at the time per pass; the energy is then not converged).

With `--cation` the same for the benzene radical cation (charge 1, doublet) run unrestricted
(N = 114, No = 15, 14, Nv = 93, 94; psi4 with `reference uhf`, ccenergy only): the open-shell
amplitude iteration on the aa, bb and ab blocks. Its energy column is then the difference from
psi4's run on one thread in the same invocation (no committed reference).

Usage: bench/bench_ccsd_energy.py BUILD_DIR [--nodes 1,2,4,8] [--v4 0,1] [--iterations K]
                                  [--no-psi4] [--cation]"""

import argparse
import os
import re
import tempfile

import bench_runs
from bench_runs import molvane_input

reference = -231.5449927574  # psi4 1.3.2 ccenergy, frozen core


def timer(out, name, column):
    """Column `column` of timer `name` (0: CPU, -1: wall seconds), or None."""
    t = bench_runs.timers(out).get(name)
    return t[column] if t else None


def run_molvane(build, v4, nodes, iterations, work, cation):
    groups = "$scf convergence=1e-9 $end\n$ci v4=%d%s $end\n" % (
        v4, " iterations=%d" % iterations if iterations else "")
    text = molvane_input("benzene", "theory=ccsd task=energy basis=cc-pvdz.in", groups,
                         "charge=1 multiplicity=2" if cation else "")
    p, wall = bench_runs.run_molvane(build, "benzene", text, nodes, work)
    out = p.stdout
    passes = len(re.findall(r"^ it\. *\d+: E =", out, re.M))
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    cc_cpu = timer(out, "CCSD Energy", 0)
    shares = {c: (timer(out, c, 0) or 0) / cc_cpu if cc_cpu else None
              for c in ("vvvvoo terms", "vvvooo terms", "vvoooo terms")}
    cc_wall = timer(out, "CCSD Energy", -1)
    return {"rc": p.returncode, "wall": wall, "passes": passes,
            "transformation": timer(out, "integral transformation", -1),
            "per_pass": cc_wall / passes if cc_wall and passes else None, "shares": shares,
            "energy": float(energy.group(1)) if energy else float("nan")}


def run_psi4(threads, work, module, cation):
    options = {"basis": "cc-pvdz", "scf_type": "pk", "reference": "uhf" if cation else "rhf",
               "puream": True, "freeze_core": True, "e_convergence": 1e-10,
               "d_convergence": 1e-10, "r_convergence": 1e-9, "qc_module": module}
    e, wall = bench_runs.run_psi4("benzene", threads, work, repr(options),
                                  'print("E= %.12f" % psi4.energy("ccsd"))',
                                  charge_multiplicity="1 2" if cation else "0 1")
    return {"energy": e, "wall": wall}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--v4", default="0,1")
    ap.add_argument("--iterations", type=int, default=0)
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--cation", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    nodes = [int(n) for n in a.nodes.split(",")]
    ladders = [int(v) for v in a.v4.split(",")]
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    modules = ("ccenergy",) if a.cation else ("ccenergy", "fnocc")
    with tempfile.TemporaryDirectory() as work:
        results = {}
        for n in nodes:
            for v4 in ladders:
                results[v4, n] = run_molvane(build, v4, n, a.iterations, work, a.cation)
            if psi4:
                for module in modules:
                    results[module, n] = run_psi4(n, work, module, a.cation)
        ref = reference
        if a.cation:
            ref = results["ccenergy", nodes[0]]["energy"] if psi4 else float("nan")
        print("\nbenzene%s CCSD/cc-pVDZ, frozen core" % (" cation UHF" if a.cation else ""))
        print(" v4 procs      wall  transf.  s/pass  effic.  passes  vvvvoo vvvooo vvoooo"
              "            energy  - psi4")
        for v4 in ladders:
            base = results[v4, nodes[0]]["per_pass"]
            for n in nodes:
                r = results[v4, n]
                s = r["shares"]
                shares = " ".join("%5.0f%%" % (100 * s[c]) if s[c] is not None else "     -"
                                  for c in ("vvvvoo terms", "vvvooo terms", "vvoooo terms"))
                effic = (100 * base * nodes[0] / (n * r["per_pass"])
                         if base and r["per_pass"] else float("nan"))
                print(" %2d %5d %8.1f s %7s %7s %5.0f %% %7d  %s  %16.10f %8.1e%s" %
                      (v4, n, r["wall"],
                       "%.1f" % r["transformation"] if r["transformation"] is not None else "-",
                       "%.2f" % r["per_pass"] if r["per_pass"] is not None else "-", effic,
                       r["passes"], shares, r["energy"], r["energy"] - ref,
                       "" if r["rc"] == 0 else "  (exit %d)" % r["rc"]))
        if psi4:
            for module in modules:
                print(" psi4 %-8s " % module + ", ".join(
                    "%d threads: %.1f s, E = %.10f" % (n, results[module, n]["wall"],
                                                       results[module, n]["energy"])
                    for n in nodes))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Closed-shell CCSD of benzene, cc-pVDZ with frozen core (N = 114, No = 15, Nv = 93), theory
CCSD task ENERGY, with the AO particle ladder (`$ci v4=0`, the default) and the stored
all-virtual integrals (`$ci v4=1`) on 1, 2, 4 and 8 processes, with psi4 1.3.2 `energy('ccsd')`
(ccenergy, and `qc_module fnocc`) on as many threads side by side when /usr/bin/psi4 exists.

Each configuration runs once (the runs are long). Printed per run: the wall time of the whole
program, the wall time until the report's E(CCSD) (E(CC2)) line — the energy psi4's
`energy()` gives; our run goes on with the multipliers, the relaxed density and the orbital
response — of the integral transformation (timer "integral transformation") and per CCSD pass
(timer "CCSD Energy" over the passes), the share of the classes "vvvvoo terms", "vvvooo terms"
and "vvoooo terms" in the CPU time of the passes, the passes, the energy against psi4's
(-231.5449927574 Eh, ccenergy, frozen core, r_convergence 1e-9), the parallel efficiency of the
wall time per pass, and psi4's wall time. `--iterations K` stops the amplitude iteration after K
passes (a quick look at the time per pass; the energy is then not converged).

`--theory ccsd,cc2` runs CC2 as well (or alone): the same columns with the timer "CC2 Energy"
per pass and the share of "T1-dressed (vo|vo)" (the dressed doubles integrals) in place of
"vvvvoo terms", psi4 `energy('cc2')` (ccenergy only; -231.5126258563 Eh, the settings above).
Beside each ccenergy run its time per amplitude iteration: the wall time of the correlated call
after the SCF less cctransort (its tstart/tstop, whole seconds), over the iterations of its
table.

With `--cation` the same for the benzene radical cation (charge 1, doublet) run unrestricted
(N = 114, No = 15, 14, Nv = 93, 94; psi4 with `reference uhf`, ccenergy only): the open-shell
amplitude iteration on the aa, bb and ab blocks. Its energy column is then the difference from
psi4's run on one thread in the same invocation (no committed reference).

Usage: bench/bench_ccsd_energy.py BUILD_DIR [--nodes 1,2,4,8] [--v4 0,1] [--iterations K]
                                  [--theory ccsd,cc2] [--no-psi4] [--cation]"""

import argparse
import os
import re
import tempfile

import bench_runs
from bench_runs import molvane_input

# psi4 1.3.2 ccenergy, frozen core, the settings of run_psi4.
reference = {"ccsd": -231.5449927574, "cc2": -231.5126258563}
# The timer over the passes and the class in the first share column.
pass_timer = {"ccsd": "CCSD Energy", "cc2": "CC2 Energy"}
first_class = {"ccsd": "vvvvoo terms", "cc2": "T1-dressed (vo|vo)"}


def timer(out, name, column):
    """Column `column` of timer `name` (0: CPU, -1: wall seconds), or None."""
    t = bench_runs.timers(out).get(name)
    return t[column] if t else None


def run_molvane(build, theory, v4, nodes, iterations, work, cation):
    groups = "$scf convergence=1e-9 $end\n$ci v4=%d%s $end\n" % (
        v4, " iterations=%d" % iterations if iterations else "")
    text = molvane_input("benzene", "theory=%s task=energy basis=cc-pvdz.in" % theory, groups,
                         "charge=1 multiplicity=2" if cation else "")
    lines, seen = [], {}

    def on_line(line, seconds):
        lines.append(line)
        if "to_energy" not in seen and re.match(r" E\(CC(SD|2)\) =", line):
            seen["to_energy"] = seconds

    rc, wall = bench_runs.stream_molvane(build, "benzene", text, nodes, work, on_line)
    out = "".join(lines)
    passes = len(re.findall(r"^ it\. *\d+: E =", out, re.M))
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    cc_cpu = timer(out, pass_timer[theory], 0)
    shares = {c: (timer(out, c, 0) or 0) / cc_cpu if cc_cpu else None
              for c in (first_class[theory], "vvvooo terms", "vvoooo terms")}
    cc_wall = timer(out, pass_timer[theory], -1)
    return {"rc": rc, "wall": wall, "to_energy": seen.get("to_energy"), "passes": passes,
            "transformation": timer(out, "integral transformation", -1),
            "per_pass": cc_wall / passes if cc_wall and passes else None, "shares": shares,
            "energy": float(energy.group(1)) if energy else float("nan")}


# The correlated call timed apart from the SCF; its time goes into psi4's output file.
PSI4_CALL = """import time
e_scf, wfn = psi4.energy("scf", return_wfn=True)
t0 = time.time()
e = psi4.energy("%s", ref_wfn=wfn)
psi4.core.print_out("\\nCORRELATED CALL %%.3f\\n" %% (time.time() - t0))
print("E= %%.12f" %% e)
"""


def psi4_per_iteration(output):
    """ccenergy's seconds per amplitude iteration from psi4's output file: the correlated call
    less cctransort (the last tstart/tstop pair, the SCF's being the first; whole seconds) over
    the rows of the iteration table after row 0 (the MP2 start); None when a piece is missing."""
    log = open(output).read() if os.path.exists(output) else ""
    call = re.search(r"^CORRELATED CALL (\S+)", log, re.M)
    starts, stops = bench_runs.psi4_stamps(log)
    its = re.findall(r"^ +\d+ +-?\d+\.\d+ +\d\.\d+e[-+]\d+ ", log, re.M)
    if not (call and len(starts) > 1 and len(stops) > 1 and len(its) > 1):
        return None
    return (float(call.group(1)) - (stops[-1] - starts[-1]).total_seconds()) / (len(its) - 1)


def run_psi4(theory, threads, work, module, cation):
    options = {"basis": "cc-pvdz", "scf_type": "pk", "reference": "uhf" if cation else "rhf",
               "puream": True, "freeze_core": True, "e_convergence": 1e-10,
               "d_convergence": 1e-10, "r_convergence": 1e-9, "qc_module": module}
    e, wall = bench_runs.run_psi4("benzene", threads, work, repr(options), PSI4_CALL % theory,
                                  charge_multiplicity="1 2" if cation else "0 1")
    per_iteration = None
    if module == "ccenergy":
        per_iteration = psi4_per_iteration(os.path.join(work, "psi4_benzene.out"))
    return {"energy": e, "wall": wall, "per_iteration": per_iteration}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--v4", default="0,1")
    ap.add_argument("--iterations", type=int, default=0)
    ap.add_argument("--theory", default="ccsd")
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--cation", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    nodes = [int(n) for n in a.nodes.split(",")]
    ladders = [int(v) for v in a.v4.split(",")]
    theories = a.theory.split(",")
    if any(t not in reference for t in theories) or (a.cation and theories != ["ccsd"]):
        ap.error("--theory takes ccsd and cc2 (the cation ccsd alone)")
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    with tempfile.TemporaryDirectory() as work:
        results = {}
        for n in nodes:
            for theory in theories:
                for v4 in ladders:
                    results[theory, v4, n] = run_molvane(build, theory, v4, n, a.iterations, work,
                                                         a.cation)
                if psi4:
                    for module in modules_of(theory, a.cation):
                        results[theory, module, n] = run_psi4(theory, n, work, module, a.cation)
        for theory in theories:
            report(theory, results, nodes, ladders, psi4, a.cation)


def modules_of(theory, cation):
    return ("ccenergy",) if cation or theory == "cc2" else ("ccenergy", "fnocc")


def report(theory, results, nodes, ladders, psi4, cation):
    modules = modules_of(theory, cation)
    ref = reference[theory]
    if cation:
        ref = results[theory, "ccenergy", nodes[0]]["energy"] if psi4 else float("nan")
    print("\nbenzene%s %s/cc-pVDZ, frozen core" % (" cation UHF" if cation else "", theory.upper()))
    print(" v4 procs      wall  to E(%s)  transf.  s/pass  effic.  passes  %6s vvvooo vvoooo"
          "            energy  - psi4" % ("CC2" if theory == "cc2" else "CCSD",
                                           "dressd" if theory == "cc2" else "vvvvoo"))
    for v4 in ladders:
        base = results[theory, v4, nodes[0]]["per_pass"]
        for n in nodes:
            r = results[theory, v4, n]
            s = r["shares"]
            shares = " ".join("%5.0f%%" % (100 * x) if x is not None else "     -"
                              for x in s.values())
            effic = (100 * base * nodes[0] / (n * r["per_pass"])
                     if base and r["per_pass"] else float("nan"))
            print(" %2d %5d %8.1f s %9s %7s %7s %5.0f %% %7d  %s  %16.10f %8.1e%s" %
                  (v4, n, r["wall"],
                   "%.1f s" % r["to_energy"] if r["to_energy"] is not None else "-",
                   "%.1f" % r["transformation"] if r["transformation"] is not None else "-",
                   "%.2f" % r["per_pass"] if r["per_pass"] is not None else "-", effic,
                   r["passes"], shares, r["energy"], r["energy"] - ref,
                   "" if r["rc"] == 0 else "  (exit %d)" % r["rc"]))
    if psi4:
        for module in modules:
            print(" psi4 %-8s " % module + ", ".join(
                "%d threads: %.1f s (%s s/iteration), E = %.10f" % (
                    n, results[theory, module, n]["wall"],
                    "%.2f" % results[theory, module, n]["per_iteration"]
                    if results[theory, module, n]["per_iteration"] is not None else "-",
                    results[theory, module, n]["energy"]) for n in nodes))


if __name__ == "__main__":
    main()

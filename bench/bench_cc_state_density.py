#!/usr/bin/env python3
"""The state's part of a CCSDSD gradient beside psi4's: the response source and the state
density of the first CCSDSD root (`state=1,3`), every electron correlated, on 1, 2, 4 and 8
processes (`--nodes`), beside the ccdensity step of psi4 1.3.2 `gradient('eom-ccsd')`
(`roots_per_irrep [1]`, C1, the same structure and basis, `freeze_core false`) on 8 threads
(`--psi4-threads`) in the same run; default benzene/cc-pVDZ (`--molecule`, `--basis`).

Our runs are those of bench_cc_gradient.py (theory CCSDSD, task GRADIENT, the vvvv integrals
stored): the state's right and left solves, the source (from the state solve's last line to the
multipliers' header) and the state density (from the "CCSD D.M." line to the next line), timed
from the arrival of the report's lines, and the multipliers ("CCSD Response"). psi4's modules are
timed by wrapping their calls: cceom (the state), cclambda and ccdensity, each call listed (both
run twice for EOM-CCSD: the ground state's and the excited state's multipliers and densities).
The last lines put our source + state density beside psi4's ccdensity (all its calls) with the
ratio; a ratio of 1 or less meets the target, 0.5 is the aim.

With --committed, the source and the state density alone at the benzene all-electron shape
(o = 21, v = 93, vvvv stored): BUILD_DIR/bench/bench_cc_density on synthetic records (`only`
ccsdsd_s,ccsdsd_d, best of 2) on each --nodes count, beside psi4's benzene figures committed in
bench/cc_state_density/psi4_results.txt (from the input psi4_benzene_eom_ccsd.py there, run offline:
the full psi4 gradient is about half an hour on two threads). Run both on the same cores and load.

Usage: bench/bench_cc_state_density.py BUILD_DIR [--nodes 1,2,4,8] [--psi4-threads 8]
                                       [--molecule benzene] [--basis cc-pvdz] [--state 1,3]
                                       [--no-psi4] [--committed]"""

import argparse
import os
import re
import shutil
import subprocess
import tempfile

import bench_cc_gradient
import bench_runs


def calls(steps, name):
    """The wall seconds of each call of psi4 module `name`, in order."""
    return [s for n, s in steps if n == name]


def fmt(x):
    return "%7.2f" % x if x is not None else "      -"


def committed_psi4():
    """The committed psi4 benzene rows: {key: value text} of bench/cc_state_density/psi4_results.txt
    (lines "key: value"; "#" lines are comments)."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cc_state_density",
                        "psi4_results.txt")
    rows = {}
    for line in open(path):
        if line.strip() and not line.startswith("#"):
            key, value = line.split(":", 1)
            rows[key.strip()] = value.strip()
    return rows


def microbench(build, nodes):
    """bench_cc_density's source and state density at the benzene all-electron shape on `nodes`
    processes: {step: (wall, cpu)}."""
    mpiexec = shutil.which("mpiexec.mpich") or "mpiexec"
    program = os.path.join(build, "bench", "bench_cc_density")
    out = subprocess.run([mpiexec, "-n", str(nodes), program, "21", "93", "2", "1", "0",
                          "ccsdsd_s,ccsdsd_d"], capture_output=True, text=True).stdout
    return {m.group(1): (float(m.group(2)), float(m.group(3)))
            for m in re.finditer(r"^step (\S+) +wall +(\S+) cpu +(\S+)", out, re.M)}


def main_committed(build, nodes):
    psi4 = committed_psi4()
    dens = [float(x) for x in psi4["ccdensity"].split()]
    load_before = bench_runs.load_average()
    rows = {n: microbench(build, n) for n in nodes}
    load_after = bench_runs.load_average()
    print("\nbenzene CCSDSD/cc-pVDZ state=1 source and state density at o = 21, v = 93 (vvvv "
          "stored), bench_cc_density best of 2 (load average %s before, %s after); wall (cpu) "
          "seconds" % (load_before, load_after))
    print(" procs   residual          source            st.dens.          src+dens  / psi4")
    for n in nodes:
        r = rows[n]

        def cell(k):
            return "%7.2f (%7.2f)" % r[k] if k in r else "%17s" % "-"

        both = (r["ccsdsd_source"][0] + r["ccsdsd_density"][0]
                if "ccsdsd_source" in r and "ccsdsd_density" in r else None)
        print(" %5d %s %s %s %8s %6s" % (n, cell("ccsd_residual"), cell("ccsdsd_source"),
                                         cell("ccsdsd_density"), fmt(both),
                                         "%.3f" % (both / sum(dens)) if both else "-"))
    print(" psi4 (committed, %s): ccdensity %s = %.1f s; %s" % (
        psi4["conditions"], " + ".join("%.1f" % x for x in dens), sum(dens), psi4["modules"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--psi4-threads", type=int, default=8)
    ap.add_argument("--molecule", default="benzene")
    ap.add_argument("--basis", default="cc-pvdz")
    ap.add_argument("--state", default="1,3")
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--committed", action="store_true")
    a = ap.parse_args()
    a.theory = "ccsdsd"
    build = os.path.abspath(a.build)
    nodes = [int(n) for n in a.nodes.split(",")]
    if a.committed:
        main_committed(build, nodes)
        return
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    load_before = bench_runs.load_average()
    with tempfile.TemporaryDirectory() as work:
        ours = {n: bench_cc_gradient.run_molvane(build, a, 1, n, work) for n in nodes}
        p = bench_cc_gradient.run_psi4(a, a.psi4_threads, work) if psi4 else None
    load_after = bench_runs.load_average()
    print("\n%s CCSDSD/%s state=%s gradient, every electron correlated (load average %s before, "
          "%s after); wall seconds" % (a.molecule, a.basis, a.state, load_before, load_after))
    print(" procs    wall   state  source st.dens.  src+dens   mult.            energy")
    for n in nodes:
        r = ours[n]
        both = (r["source"] + r["state dens."]
                if r.get("source") is not None and r.get("state dens.") is not None else None)
        print(" %5d %7.1f %s %s  %s   %s %s  %16.10f%s" % (
            n, r["wall"], fmt(r.get("state")), fmt(r.get("source")), fmt(r.get("state dens.")),
            fmt(both), fmt(r["timers"].get("CCSD Response")), r["energy"],
            "" if r["rc"] == 0 else "  (exit %d)" % r["rc"]))
    if p is None:
        return
    steps = p["steps"]
    dens = calls(steps, "ccdensity")
    print(" psi4 gradient('eom-ccsd') on %d threads: %.1f s, energy %.10f; cceom %s; cclambda %s; "
          "ccdensity %s" % (a.psi4_threads, p["wall"], p["energy"],
                            " + ".join("%.1f" % s for s in calls(steps, "cceom")) or "-",
                            " + ".join("%.1f" % s for s in calls(steps, "cclambda")) or "-",
                            " + ".join("%.1f" % s for s in dens) or "-"))
    total = sum(dens)
    for n in nodes:
        r = ours[n]
        if r.get("source") is None or r.get("state dens.") is None or not total:
            continue
        mine = r["source"] + r["state dens."]
        print(" %d processes: source + state density %.2f s against ccdensity %.2f s: ratio %.2f "
              "(energy - psi4 %.1e)" % (n, mine, total, mine / total, r["energy"] - p["energy"]))


if __name__ == "__main__":
    main()

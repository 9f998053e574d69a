#!/usr/bin/env python3
"""The AO-to-MO transformation of the correlated methods (build/bench/bench_motrans) for
benzene/cc-pVDZ with frozen core (N = 114, Nc = 6, No = 15, Nv = 93) on 1, 2, 4 and 8 processes,
beside psi4 1.3.2's conventional MP2 (`mp2_type conv`, `scf_type pk`, `freeze_core true`) on as
many threads in the same run.

Ours: motrans_closed at levels 3 and 4 (every "integral transformation (..|..)" step timer), the
MP2 sum from ci.Rvvoo, one pass of the AO particle ladder (corr_ladder_stored_integrals over the
No(No+1)/2 pairs) and the MO ladder cc_term_XabcdYcdij on ci.Rvvvv with the same amplitudes (the
two results must agree: their largest difference over their largest element is printed), and per
process the pool, record store and resident high-water marks.
psi4: its seconds after the SCF, from the time stamps of its modules in its output (the end of
the SCF to the end of the MP2 module, whole seconds). The MP2 and SCF energies are checked
against psi4's: the differences are printed, and a difference of the MP2 correlation energy past
--tolerance (default 1e-8 Eh) is flagged.

With --cation the benzene radical cation (charge 1, doublet; No = 15, 14, Nv = 93, 94) run
unrestricted: motrans_open at level 4 and the UMP2 sum from the spin blocks beside psi4
`reference uhf`, `mp2_type conv` (with `stability_analysis follow`: from its default start psi4's
UHF ends 2.6 mEh above the solution ours reaches from the core Hamiltonian).

Both SCFs converge tightly (ours: orbital gradient 1e-10 on integrals stored to 1e-14; psi4:
d_convergence 1e-10), since the MP2 energy follows an orbital error to first order. The cation
has two UHF minima 2.5e-7 Eh apart; psi4 reaches either, depending on its thread count: where
the SCF energies differ by more than 1e-8 Eh the row says so instead of comparing E(2).

Before each run the script asks bench_motrans what its records need (--sizes) and refuses a run
whose records and stored integrals the scratch file system ($TMPDIR, default /tmp) cannot hold
(the program's record store takes 80 % of the free space, shared by the processes), saying what
it needs.

Usage: bench/bench_motrans.py BUILD_DIR [--nodes 1,2,4,8] [--cation] [--no-psi4]
                              [--tolerance 1e-8]"""

import argparse
import os
import re
import shutil
import subprocess
import tempfile
import time

import bench_runs

here = os.path.dirname(os.path.abspath(__file__))
GB = 1e9
# The share of the scratch file system's free space the record store takes (runtime/dic.h).
STORE_SHARE = 0.8


def bench_command(build, nodes, cation, *more):
    mpiexec = shutil.which("mpiexec.mpich") or "mpiexec"
    return ([mpiexec, "-n", str(nodes), os.path.join(build, "bench", "bench_motrans")] +
            (["--open"] if cation else []) + list(more))


def bench_env(work):
    return dict(os.environ, TMPDIR=work, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")


def room(build, nodes, cation, work):
    """None when the scratch file system holds the run on `nodes` processes, else the reason."""
    p = subprocess.run(bench_command(build, 1, cation, "--sizes", str(nodes)),
                       capture_output=True, text=True, env=bench_env(work))
    m = re.search(r"records (\d+) bytes on the busiest process, (\d+) bytes in all; stored "
                  r"integrals at most (\d+) bytes", p.stdout)
    if not m:
        return "bench_motrans --sizes failed:\n" + p.stdout + p.stderr
    busiest, records, integrals = (float(x) for x in m.groups())
    fs = os.statvfs(work)
    free = fs.f_bavail * fs.f_frsize
    per_process = STORE_SHARE * free / nodes
    need = busiest + integrals / nodes
    if need <= per_process:
        return None
    return ("needs %.1f GB of scratch on the busiest process (records %.1f GB, stored integrals "
            "at most %.1f GB), %.1f GB for all %d; %s has %.1f GB free, of which the store takes "
            "%.1f GB per process" % (need / GB, busiest / GB, integrals / nodes / GB,
                                      (records + integrals) / GB, nodes, work, free / GB,
                                      per_process / GB))


def sections(out):
    """The report split at the lines "-- <what>": {what: text}."""
    parts = re.split(r"^-- (.+)$", out, flags=re.M)
    return {parts[k]: parts[k + 1] for k in range(1, len(parts) - 1, 2)}


def run_ours(build, nodes, cation, work):
    load = os.getloadavg()[0]
    start = time.time()
    p = subprocess.run(bench_command(build, nodes, cation), capture_output=True, text=True,
                       env=bench_env(work))
    out = p.stdout
    r = {"rc": p.returncode, "out": out + p.stderr, "load": max(load, os.getloadavg()[0]),
         "run": time.time() - start}
    parts = sections(out)
    r["timers"] = {what: bench_runs.timers(text) for what, text in parts.items()
                   if what.startswith("motrans")}
    results = parts.get("results", "")
    r["costs"] = {m.group(1): (float(m.group(2)), float(m.group(3))) for m in re.finditer(
        r"^ (\S.*?) +(\d+\.\d+) s  \(CPU +(\d+\.\d+) s", results, re.M)}
    r["scf"] = bench_runs.value(out, r"^ SCF energy (\S+)")
    r["converged"] = "SCF not converged" not in out
    r["e2"] = bench_runs.value(out, r"^ E\(2\) = (\S+),")
    r["ratio"] = bench_runs.value(out, r"AO ladder pass / MO ladder (\S+),")
    r["chain_ratio"] = bench_runs.value(out, r"AO chain / MO ladder and exchange (\S+);")
    r["ladder_diff"] = bench_runs.value(out, r"results differ by (\S+) ")
    r["ladder_largest"] = bench_runs.value(out, r"\(largest element (\S+)\)$")
    r["memory"] = [tuple(float(x) for x in m.groups()) for m in re.finditer(
        r"^ process \d+: pool +(\S+) MB, store +(\S+) MB, resident +(\S+) MB", out, re.M)]
    return r


def run_psi4(threads, cation, work):
    options = {"basis": "cc-pvdz", "scf_type": "pk", "mp2_type": "conv",
               "reference": "uhf" if cation else "rhf", "puream": True, "freeze_core": True,
               "e_convergence": 1e-10, "d_convergence": 1e-10}
    if cation:
        # From its default start psi4 ends on a UHF solution 2.6 mEh above ours; following the
        # instability it reaches the same one.
        options["stability_analysis"] = "follow"
    call = ('psi4.energy("mp2")\n'
            'print("E= %.12f" % psi4.variable("MP2 CORRELATION ENERGY"))\n'
            'print("S= %.12f" % psi4.variable("SCF TOTAL ENERGY"))\n')
    details = {}
    load = os.getloadavg()[0]
    e2, wall = bench_runs.run_psi4("benzene", threads, work, repr(options), call, details,
                                   "1 2" if cation else "0 1")
    return {"e2": e2, "wall": wall, "scf": bench_runs.value(details["stdout"], r"^S= (\S+)"),
            "after_scf": bench_runs.psi4_seconds_after_scf(details["log"]),
            "load": max(load, os.getloadavg()[0])}


def seconds(x):
    return "%8.2f" % x if x is not None and x == x else "       -"


def report(results, psi4, nodes, cation, tolerance):
    ran = [n for n in nodes if "ours" in results[n]]
    title = ("benzene cation UHF/cc-pVDZ, frozen core: motrans_open level 4 and the UMP2 sum"
             if cation else
             "benzene/cc-pVDZ, frozen core: motrans_closed levels 3 and 4 and the MP2 sum")
    print("\n" + title + " (wall seconds; load = 1-minute load average)")
    if cation:
        print(" procs load  level 4  UMP2 sum  l4+UMP2 | psi4 after SCF load  psi4/ours |"
              "  dE(2) vs psi4  dSCF vs psi4")
    else:
        print(" procs load  level 3  level 4  MP2 sum  l3+MP2 | psi4 after SCF load  psi4/ours |"
              "  dE(2) vs psi4  dSCF vs psi4 |  AO pass MO ladder  AO/MO chain/MO rel.diff")
    for n in ran:
        r, p = results[n]["ours"], results[n].get("psi4")
        c = {k: v[0] for k, v in r["costs"].items()}
        ours = c.get("level 4 + UMP2 sum" if cation else "level 3 + MP2 sum")
        after = p["after_scf"] if p else None
        ratio = after / ours if after is not None and ours else None
        de = r["e2"] - p["e2"] if p else float("nan")
        ds = r["scf"] - p["scf"] if p else float("nan")
        flag = ""
        if p and not abs(ds) <= 1e-8:
            flag = "  <-- psi4's SCF ended on another solution: E(2) not comparable"
        elif p and not abs(de) <= tolerance:
            flag = "  <-- MP2 energy differs from psi4's"
        fail = ("" if r["rc"] == 0 else "  (exit %d)" % r["rc"]) + (
            "" if r["converged"] else "  (our SCF did not converge)")
        psi4_part = "%s %4.1f %9s" % (seconds(after), p["load"] if p else float("nan"),
                                      "%.2f" % ratio if ratio else "-")
        if cation:
            print(" %5d %4.1f %s %s %s | %s | %14.2e %13.2e%s%s" % (
                n, r["load"], seconds(c.get("motrans_open level 4")), seconds(c.get("UMP2 sum")),
                seconds(ours), psi4_part, de, ds, flag, fail))
        else:
            print(" %5d %4.1f %s %s %s %s | %s | %14.2e %13.2e | %s %s %6.2f %8.2f %7.1e%s%s" % (
                n, r["load"], seconds(c.get("motrans_closed level 3")),
                seconds(c.get("motrans_closed level 4")), seconds(c.get("MP2 sum")),
                seconds(ours), psi4_part, de, ds, seconds(c.get("AO ladder pass")),
                seconds(c.get("MO ladder XabcdYcdij")), r["ratio"], r["chain_ratio"],
                r["ladder_diff"] / r["ladder_largest"], flag, fail))
    if not ran:
        return
    # Every step timer, wall seconds (CPU of node 0 in brackets), per process count.
    for what in results[ran[0]]["ours"]["timers"]:
        names = [t for t in results[ran[0]]["ours"]["timers"][what]
                 if t.startswith("integral transformation")]
        print("\n %s, every timer: wall s (CPU s summed over the processes)" % what)
        print(" %-38s" % "timer" + "".join(" %17s" % ("%d procs" % n) for n in ran))
        for t in names:
            cells = []
            for n in ran:
                v = results[n]["ours"]["timers"].get(what, {}).get(t)
                cells.append(" %17s" % ("%.1f (%.1f)" % (v[1], v[0]) if v else "-"))
            print(" %-38s" % t + "".join(cells))
    print("\n memory per process (MB, largest over the processes): pool, record store, resident")
    for n in ran:
        mem = results[n]["ours"]["memory"]
        if mem:
            print(" %5d procs: %8.1f %9.1f %9.1f" % (n, *(max(m[k] for m in mem)
                                                         for k in range(3))))
    print("\n energies (ours, psi4 when run):")
    for n in ran:
        r, p = results[n]["ours"], results[n].get("psi4")
        print(" %5d procs: SCF %.10f  E(2) %.12f" % (n, r["scf"], r["e2"]) +
              ("   psi4 SCF %.10f  E(2) %.12f" % (p["scf"], p["e2"]) if p else ""))
    if not psi4:
        print(" (psi4 not run)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--cation", action="store_true")
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--tolerance", type=float, default=1e-8)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    nodes = [int(n) for n in a.nodes.split(",")]
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    results = {}
    for n in nodes:
        results[n] = {}
        with tempfile.TemporaryDirectory() as work:
            refused = room(build, n, a.cation, work)
            if refused:
                print("%d processes: not run: %s" % (n, refused), flush=True)
                continue
            r = run_ours(build, n, a.cation, work)
        results[n]["ours"] = r
        if r["rc"] != 0:
            print("%d processes: bench_motrans exited with %d:\n%s" % (n, r["rc"], r["out"][-3000:]),
                  flush=True)
        if psi4:
            with tempfile.TemporaryDirectory() as work:
                results[n]["psi4"] = run_psi4(n, a.cation, work)
    report(results, psi4, nodes, a.cation, a.tolerance)


if __name__ == "__main__":
    main()

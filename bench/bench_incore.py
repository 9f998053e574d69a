#!/usr/bin/env python3
"""The in-core path (`$integral direct=-1 $end`, one process) beside psi4 1.3.2 on one thread in
the same run: ethanol "HF" (psi4 `scf_type pk`) and "RIMP2" (psi4 DF-MP2: `scf_type df`,
`mp2_type df`, every electron correlated), water "RIHF" (psi4 `scf_type df`), all in cc-pVDZ
with the cc-pVDZ-RI fitting set, both programs reading the basis and basis2 groups of
data/basis/cc-pvdz-ri.in; psi4 converges to e_convergence 1e-10, d_convergence 1e-8 (the
settings of tests/incore/data/incore_reference.json), so the energies agree to 1e-8.

Printed per case: the wall seconds of the whole program (outside clock, mpiexec included, and
the report's "REAL time"), of its integral step ("Two-Electron
Integrals") and of its SCF ("SCF Equations"), the SCF passes, the seconds of "RI-MP2 Energy",
the pool high-water mark of the report's " Memory used =" line (MB) beside the size of the
canonical integral list, m(m+1)/2 doubles with m = N(N+1)/2 (the exact-integral runs), the
energy; psi4's wall seconds of the whole process (its set-up included) and of the energy call
alone, its energy, and psi4 whole / ours whole.

RIOPT (task=riopt, theory RIHF, water cc-pVDZ with cc-pVDZ-RI): one iteration evaluates the
fitting error nx + 1 times (the gradient and nx differences of it, nx = the "x=" lines); the
seconds between successive "iter=" lines over nx + 1 are the seconds per evaluation. The run
stops after --riopt-iterations iterations (0: to its end).

Measured 2026-12-15, the machine nearly quiet (load average 6 on the 8 cores):
 case           wall s REAL s ints s SCF s passes pool MB list MB | psi4 wall s call s psi4/ours
 ethanol HF       1.06   0.90   0.60  0.30     13    28.6    26.4 |        2.59   1.87      2.44
 ethanol RIMP2    0.35   0.22      -  0.10     13     8.3       - |        1.82   0.82      5.19
 h2o     RIHF     0.16   0.04      -  0.00     11     1.7       - |        0.85   0.28      5.21
(under load 26 to 30: 1.94, 0.94, 0.43 s against psi4's 4.40, 3.52, 2.66 s). Energies against
psi4: HF 0, RIMP2 4e-9, RIHF 2e-10 Eh. RIOPT: 30 exponents, 31 evaluations per iteration,
0.0061 s per evaluation (32 iterations without convergence, 6.3 s in all; 0.014 s under load).

The machine may be shared: the 1-minute load average is printed before each case; rerun
quietly with: python3 bench/bench_incore.py build

Usage: bench/bench_incore.py BUILD_DIR [--no-psi4] [--no-riopt] [--riopt-iterations N]"""

import argparse
import os
import re
import sys
import tempfile

import bench_runs
from bench_runs import molvane_input

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "scf", "tools"))
from fitted_xc_model import gbs_block, read_basis_groups  # noqa: E402

BASIS = os.path.join(here, "..", "data", "basis", "cc-pvdz-ri.in")
CASES = [("ethanol", "hf"), ("ethanol", "rimp2"), ("h2o", "rihf")]
INCORE = "$integral direct=-1 $end\n"


def high_water_mb(out):
    """Process 0's pool high-water mark in MB from the " Memory used =" line, or NaN."""
    m = re.search(r"^ Memory used = +(\d+) KB", out, re.M)
    return int(m.group(1)) / 1024 if m else float("nan")


def run_molvane(build, name, theory, work):
    text = molvane_input(name, "theory=%s task=energy basis=cc-pvdz-ri.in" % theory, INCORE)
    p, wall = bench_runs.run_molvane(build, name, text, 1, work)
    out = p.stdout
    t = {k: w for k, (_, w) in bench_runs.timers(out).items()}
    passes = len(re.findall(r"^ +\d+ +-?\d+\.\d{10} +-?\d+\.\d{10} +\d+\.\d{8} +\d+\.\d$", out,
                            re.M))
    return {"rc": p.returncode, "wall": wall, "timers": t, "passes": passes,
            "real": bench_runs.value(out, r"^ REAL time = +(\S+) sec"),
            "nbf": bench_runs.value(out, r"^ \| Dimension of wavefunction basis +(\d+)"),
            "energy": bench_runs.value(out, r"^eng> E=(\S+)"), "pool": high_water_mb(out),
            "e2": bench_runs.value(out, r"^E2 = +(\S+)")}


def run_psi4(name, theory, work):
    """psi4 on one thread: (energy, whole wall seconds, seconds of the energy call)."""
    groups = read_basis_groups(BASIS)
    zs = sorted({bench_runs.numbers[a[0]] for a in bench_runs.atoms(name)})
    fit = gbs_block("molvane-cc-pvdz-ri", groups["basis2"], zs)
    options = {"scf_type": "pk" if theory == "hf" else "df", "puream": True,
               "e_convergence": 1e-10, "d_convergence": 1e-8}
    if theory == "rimp2":
        options.update(mp2_type="df", freeze_core=False)
    call = ("import time\n"
            "psi4.basis_helper(%r, name='molvane-cc-pvdz', key='BASIS')\n"
            "psi4.basis_helper(%r, name='molvane-cc-pvdz-ri', key='DF_BASIS_SCF')\n"
            "psi4.basis_helper(%r, name='molvane-cc-pvdz-ri', key='DF_BASIS_MP2')\n"
            "t = time.time()\n"
            "e = psi4.energy(%r)\n"
            "open('psi4_call_seconds', 'w').write('%%.3f' %% (time.time() - t))\n"
            'print("E= %%.12f" %% e)' %
            (gbs_block("molvane-cc-pvdz", groups["basis"], zs), fit, fit,
             "mp2" if theory == "rimp2" else "scf"))
    e, wall = bench_runs.run_psi4(name, 1, work, repr(options), call)
    path = os.path.join(work, "psi4_call_seconds")
    seconds = float(open(path).read()) if os.path.exists(path) else float("nan")
    if os.path.exists(path):
        os.remove(path)
    return e, wall, seconds


def run_riopt(build, work, iterations):
    """Seconds per evaluation of RIOPT on water: (nx, [seconds per evaluation per iteration],
    total wall, whether it ran to its end)."""
    seen = {"x": 0, "stamps": [], "ending": "no convergence"}

    def on_line(line, seconds):
        if line.startswith(" CONVERGED!"):
            seen["ending"] = "converged"
        elif line.startswith("x="):
            seen["x"] += 1
        elif line.startswith("iter="):
            seen["stamps"].append(seconds)
            if iterations and len(seen["stamps"]) > iterations:
                seen["ending"] = False
                return True
        return False

    text = molvane_input("h2o", "theory=rihf task=riopt basis=cc-pvdz-ri.in")
    _, wall = bench_runs.stream_molvane(build, "riopt", text, 1, work, on_line)
    nx, stamps = seen["x"], seen["stamps"]
    per = [(b - a) / (nx + 1) for a, b in zip(stamps, stamps[1:])] if nx else []
    return nx, per, wall, seen["ending"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--no-riopt", action="store_true")
    ap.add_argument("--riopt-iterations", type=int, default=0)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    print("in-core path, cc-pVDZ / cc-pVDZ-RI, one process; psi4 1.3.2 on one thread")
    print(" case          load   wall s  REAL s  ints s   SCF s passes  MP2 s  pool MB  list MB"
          "           energy | psi4 wall s  call s           energy  psi4/ours")
    with tempfile.TemporaryDirectory(prefix="bench-incore-") as work:
        for name, theory in CASES:
            load = os.getloadavg()[0]
            r = run_molvane(build, name, theory, work)
            t = r["timers"]
            pairs = r["nbf"] * (r["nbf"] + 1) / 2
            listed = pairs * (pairs + 1) / 2 * 8 / 2**20 if theory == "hf" else float("nan")
            line = " %-7s %-5s %5.1f %8.2f %6.2f %7.2f %7.2f %6d %6.2f %8.1f %8.1f %16.10f |" % (
                name, theory.upper(), load, r["wall"], r["real"],
                t.get("Two-Electron Integrals", float("nan")),
                t.get("SCF Equations", float("nan")), r["passes"],
                t.get("RI-MP2 Energy", float("nan")), r["pool"], listed, r["energy"])
            if psi4:
                e, wall, call = run_psi4(name, theory, work)
                line += " %11.2f %7.2f %16.10f %10.2f" % (wall, call, e, wall / r["wall"])
            if r["rc"] != 0:
                line += "  (exit %d)" % r["rc"]
            print(line, flush=True)
        if not a.no_riopt:
            load = os.getloadavg()[0]
            nx, per, wall, finished = run_riopt(build, work, a.riopt_iterations)
            print("\nRIOPT water cc-pVDZ / cc-pVDZ-RI (theory RIHF), load %.1f: nx = %d exponents, "
                  "%d evaluations per iteration" % (load, nx, nx + 1))
            print(" seconds per evaluation, iteration by iteration: %s" %
                  " ".join("%.4f" % s for s in per))
            print(" mean %.4f s per evaluation over %d iterations; wall %.2f s, %s" % (
                sum(per) / max(len(per), 1), len(per) + 1, wall,
                "stopped after %d iterations" % a.riopt_iterations if finished is False
                else finished))


if __name__ == "__main__":
    main()

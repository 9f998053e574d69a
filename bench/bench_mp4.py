#!/usr/bin/env python3
"""Closed-shell MP4SDTQ (theory MP4SDTQ, frozen core, cc-pVDZ by default) on 1, 2, 4 and 8
processes, beside psi4 1.3.2 `energy('mp4')` (`qc_module fnocc`) on as many threads in the same
run when /usr/bin/psi4 exists. Benzene by default (N = 114, No = 15, Nv = 93); `--molecule
ethanol` (N = 72, No = 10, Nv = 59) is the quick one.

Each configuration runs once (`--repeat K`: the best of K). Printed per run: the whole run's
wall and CPU seconds, the integral transformation, the driver's cost classes (timers "vvoooo
terms", "vvvooo terms", "vvvvoo terms"; the quadruples block, evaluated four times, and the
ladders and rings of the density part fall into these) and the triples ("vvvvooo terms": the
energy with every derivative record the density needs), each as wall seconds and share of the
run; E(4)3 against psi4's MP4(T) correction and E against psi4's MP4 total. psi4's figure is the
wall time of its whole run (SCF, transformation, MP4).

Usage: bench/bench_mp4.py BUILD_DIR [--molecule NAME] [--nodes 1,2,4,8] [--repeat K] [--no-psi4]"""

import argparse
import os
import tempfile

import bench_runs
from bench_runs import counts, molvane_input, value

CLASSES = ("vvoooo terms", "vvvooo terms", "vvvvoo terms", "vvvvooo terms")


def run_molvane(build, name, basis, nodes, work):
    text = molvane_input(name, "theory=mp4sdtq task=energy basis=%s.in" % basis,
                         "$scf convergence=1e-9 $end\n")
    p, wall = bench_runs.run_molvane(build, name, text, nodes, work)
    out = p.stdout
    found = bench_runs.timers(out)
    return {"rc": p.returncode, "wall": wall, "cpu": p.cpu, "counts": counts(out),
            "timers": found, "motrans": found.get("integral transformation", (0, float("nan")))[1],
            "e43": value(out, r"^ E\(4\)3 = +(\S+)"), "energy": value(out, r"^eng> E=(\S+)")}


def run_psi4(name, basis, threads, work):
    options = {"basis": basis, "scf_type": "pk", "reference": "rhf", "puream": True,
               "freeze_core": True, "e_convergence": 1e-10, "d_convergence": 1e-10,
               "r_convergence": 1e-9, "qc_module": "fnocc"}
    details = {}
    energy, wall = bench_runs.run_psi4(
        name, threads, work, repr(options),
        'e = psi4.energy("mp4")\nprint("E= %.12f" % e)\n'
        'open("mp4_t.txt", "w").write("%.12f" % psi4.variable("MP4(T) CORRECTION ENERGY"))',
        details)
    path = os.path.join(work, "mp4_t.txt")
    t = float(open(path).read()) if os.path.exists(path) else float("nan")
    if os.path.exists(path):
        os.remove(path)
    return {"energy": energy, "wall": wall, "cpu": details.get("cpu", float("nan")), "t": t}


def best(runs):
    return min(runs, key=lambda r: r["wall"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--molecule", default="benzene")
    ap.add_argument("--basis", default="cc-pvdz")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--no-psi4", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    nodes = [int(n) for n in a.nodes.split(",")]
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    load_before = bench_runs.load_average()
    results = {}
    with tempfile.TemporaryDirectory() as work:
        for n in nodes:
            # Ours and psi4's alternate, so that both see the same load.
            ours, theirs = [], []
            for _ in range(a.repeat):
                ours.append(run_molvane(build, a.molecule, a.basis, n, work))
                if psi4:
                    theirs.append(run_psi4(a.molecule, a.basis, n, work))
            results[n] = best(ours)
            if psi4:
                results["psi4", n] = best(theirs)
    load_after = bench_runs.load_average()
    c = next((r["counts"] for k, r in results.items() if isinstance(k, int) and r["counts"]),
             None)
    print("\n%s MP4SDTQ/%s, frozen core (load average %s before, %s after)%s" %
          (a.molecule, a.basis, load_before, load_after,
           ": N=%d, Nc=%d, No=%d, Nv=%d" % c if c else ""))
    print(" procs    run wall     CPU  transf.   vvoooo   vvvooo   vvvvoo  triples (share)"
          "   psi4 wall  ratio      E(4)3 - (T)   E - psi4")
    for n in nodes:
        r = results[n]
        t = r["timers"]
        w = [t.get(k, (0.0, float("nan")))[1] for k in CLASSES]
        ref = results.get(("psi4", n))
        print(" %5d %9.1f s %7.1f %8.1f %8.1f %8.1f %8.1f %8.1f (%3.0f%%) %9.1f s %6.2f %16.1e %10.1e%s" %
              (n, r["wall"], r["cpu"], r["motrans"], w[0], w[1], w[2], w[3],
               100 * w[3] / r["wall"] if r["wall"] else float("nan"),
               ref["wall"] if ref else float("nan"),
               r["wall"] / ref["wall"] if ref else float("nan"),
               r["e43"] - ref["t"] if ref and "t" in ref else float("nan"),
               r["energy"] - ref["energy"] if ref else float("nan"),
               "" if r["rc"] == 0 else "  (exit %d)" % r["rc"]))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""CIS excited states of benzene, HF/cc-pVDZ, ten singlets (theory CIS, task ENERGY, stored
integrals) on 1, 2, 4 and 8 processes, beside psi4 1.3.2's tdscf_excitations(tda=True) (scf_type
pk, e_tol 1e-8) on as many threads, SCF excluded on both sides: the program's timer "CI-Singles"
(wall, last column; it holds the Davidson passes and the relaxed densities) and psi4's time
around tdscf_excitations. Also the Davidson passes, the wall seconds per pass (the timer
"Integral Transformation", the Davidson's Fock-type builds, over the passes), the Z-vector share
(the timer "Fock Matrix", the builds of the relaxation, over "CI-Singles"), the size of the
stored integral record per process ("Disk used" of node 0's report) and the psi4 / program ratio.

Usage: bench/bench_cis.py BUILD_DIR [MOLECULE] [--nodes 1,2,4,8] [--no-psi4]"""

import argparse
import os
import re
import tempfile

import bench_runs
from bench_runs import molvane_input


def run_molvane(build, name, nodes, work):
    text = molvane_input(name, "task=energy theory=cis state=1,10 basis=cc-pvdz.in",
                         "$scf convergence=1e-8 $end\n")
    p, wall = bench_runs.run_molvane(build, name, text, nodes, work)
    # The CIS part of the report (the SCF has a "Fock Matrix" timer of its own).
    out = p.stdout[p.stdout.find(" Configuration Interaction"):]
    t = bench_runs.timers(out)
    passes = len(re.findall(r"^ E:", out, re.M))
    rows = re.findall(r"^ +\d+ +-?\d+\.\d{8} +(\d+\.\d{8}) +\d+\.\d{6} +\d+\.\d{8} +\d+\.\d{6}$",
                      out, re.M)
    disk = re.search(r"Disk +used = +(\d+) KB", out)
    cis = t.get("CI-Singles", (0.0, float("nan")))[1]
    davidson = t.get("Integral Transformation", (0.0, float("nan")))[1]
    zvector = t.get("Fock Matrix", (0.0, float("nan")))[1]
    return {"rc": p.returncode, "cis": cis, "passes": passes,
            "per_pass": davidson / max(passes, 1), "z_share": zvector / cis if cis else 0.0,
            "disk_mb": int(disk.group(1)) / 1024.0 if disk else float("nan"),
            "de": [float(x) for x in rows]}


def run_psi4_timed(name, threads, work):
    """psi4's SCF and tdscf_excitations(tda=True); the seconds of the latter and its energies."""
    options = repr({"basis": "cc-pvdz", "scf_type": "pk", "save_jk": True,
                    "e_convergence": 1e-10, "d_convergence": 1e-8})
    return bench_runs.run_psi4_tdscf(name, threads, work, options, "scf",
                                     "states_per_irrep=[10], tda=True, e_tol=1e-8")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("molecule", nargs="?", default="benzene")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--no-psi4", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    with tempfile.TemporaryDirectory() as work:
        print("%s HF/cc-pVDZ, CIS ten states; wall seconds after the SCF" % a.molecule)
        print(" procs passes  s/pass  Z share  store/node (MB)  program (s)  psi4 (s)  "
              "psi4/program  excitation energies")
        for n in (int(x) for x in a.nodes.split(",")):
            r = run_molvane(build, a.molecule, n, work)
            line = " %5d %6d %7.2f %8.2f %16.0f %12.1f" % (n, r["passes"], r["per_pass"],
                                                           r["z_share"], r["disk_mb"], r["cis"])
            if not a.no_psi4 and os.path.exists("/usr/bin/psi4"):
                p = run_psi4_timed(a.molecule, n, work)
                line += " %9.1f %13.2f" % (p["T"], p["T"] / r["cis"])
                line += "  program " + " ".join("%.6f" % x for x in r["de"])
                line += "  psi4 " + " ".join("%.6f" % x for x in p["X"])
            else:
                line += "  " + " ".join("%.6f" % x for x in r["de"])
            print(line + ("" if r["rc"] == 0 else "  (exit %d)" % r["rc"]), flush=True)


if __name__ == "__main__":
    main()

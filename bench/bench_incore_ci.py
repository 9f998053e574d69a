#!/usr/bin/env python3
"""The in-core CI drivers beside psi4 1.3.2's detci, one process and one thread each: water
(bench/data/h2o.xyz) in cc-pVDZ with the frozen O 1s, CISD with 16 roots (psi4: ex_level 2,
num_roots 16, singlets) and CI(3) of the ground state (ex_level 3), and the OH
radical (0.97 Angstrom) UCI(3) (psi4: reference rohf, ex_level 3; the excitation level over a
ROHF reference admits more determinants than UCI(3) over the UHF one, so the energies differ).

Printed per case: the wall time of the whole program (integrals, unrestricted SCF, the
transformation and the driver), the Davidson passes, the vector memory of the driver (CISD 48
vectors and their sigma vectors of length 1 + O V + Po Pv; CI(n) 8 nstates vectors of the whole
length), the ground-state energy, and detci's wall time over its whole run with its energy (the
spin-orbital CISD follows 16 roots of every M_s, which cover fewer distinct states than detci's
16 singlet roots).

Usage: bench/bench_incore_ci.py BUILD_DIR [--no-psi4]"""

import argparse
import math
import os
import re
import shutil
import subprocess
import tempfile
import time

import bench_runs
from bench_runs import molvane_input

OH = "O 0.0 0.0 0.0\nH 0.0 0.0 0.97\n"


def molvane(build, name, theory, work):
    groups = "$integral direct=-1 $end\n$scf restrict=0 $end\n"
    if name == "oh":
        text = ("$control theory=%s task=energy basis=cc-pvdz.in $end\n$molecule units=angstrom "
                "multiplicity=2\n cartesian\n  8 0.0 0.0 0.0\n  1 0.0 0.0 0.97\n$end\n" % theory
                + groups)
    else:
        text = molvane_input(name, "theory=%s task=energy basis=cc-pvdz.in" % theory, groups)
    p, wall = bench_runs.run_molvane(build, name, text, 1, work)
    out = p.stdout
    passes = len(re.findall(r"^(ITERATION +\d+:| iteration +\d+:)$", out, re.M))
    energy = re.search(r"^eng> E=(\S+)", out, re.M)
    return {"rc": p.returncode, "wall": wall, "passes": passes,
            "energy": float(energy.group(1)) if energy else float("nan")}


def detci(geometry, settings, work):
    script = os.path.join(work, "detci.py")
    with open(script, "w") as f:
        f.write('import psi4, time\npsi4.set_memory("2 GB")\npsi4.set_num_threads(1)\n'
                'psi4.core.set_output_file("detci.out", False)\n'
                'psi4.geometry("""%s\nno_reorient\nno_com\nsymmetry c1\n""")\n'
                'psi4.set_options(%s)\nt = time.time()\ne = psi4.energy("detci")\n'
                'print("E= %%.12f T= %%.3f" %% (e, time.time() - t))\n' % (geometry, settings))
    start = time.time()
    out = subprocess.run(["/usr/bin/psi4", script], cwd=work, capture_output=True, text=True,
                         env=dict(os.environ, OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")).stdout
    m = re.search(r"E= (\S+) T= (\S+)", out)
    return (float(m.group(1)), time.time() - start) if m else (float("nan"), float("nan"))


def vector_mb(theory):
    """The driver's vector memory (MB) for water cc-pVDZ (O = 8, V = 38) and OH (O = 7, V = 31;
    UCI(3) over 4 + 3 occupied and 18 + 19 virtual orbitals)."""
    o, v = 8, 38
    if theory == "cisd":
        return 96 * (1 + o * v + o * (o - 1) // 2 * v * (v - 1) // 2) * 8 / 1e6
    if theory == "ci(3)":
        return 8 * sum(math.comb(o, k) * math.comb(v, k) for k in range(4)) * 8 / 1e6
    na, nb, va, vb = 4, 3, 18, 19
    nt = sum(math.comb(na, ka) * math.comb(va, ka) * math.comb(nb, kb) * math.comb(vb, kb)
             for ka in range(4) for kb in range(4 - ka))
    return 8 * nt * 8 / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--no-psi4", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    psi4 = not a.no_psi4 and shutil.which("psi4")
    water = "0 1\n" + "\n".join(" ".join(x) for x in bench_runs.atoms("h2o"))
    common = ("{'basis': 'cc-pvdz', 'scf_type': 'pk', 'puream': True, 'freeze_core': True, "
              "'e_convergence': 1e-10, 'd_convergence': 1e-10, 'r_convergence': 1e-6, "
              "'qc_module': 'detci', ")
    cases = [("h2o", "cisd", water, common + "'reference': 'rhf', 'ex_level': 2, "
              "'num_roots': 16}"),
             ("h2o", "ci(3)", water, common + "'reference': 'rhf', 'ex_level': 3}"),
             ("oh", "uci(3)", "0 2\n" + OH, common + "'reference': 'rohf', 'ex_level': 3}")]
    print("\nin-core CI, cc-pVDZ, frozen core, one process / one thread")
    print(" case            molvane wall  passes  vectors MB          energy    detci wall"
          "          energy")
    with tempfile.TemporaryDirectory() as work:
        for name, theory, geometry, settings in cases:
            r = molvane(build, name, theory, work)
            line = " %-4s %-8s %12.1f s %7d %10.1f %16.10f" % (
                name, theory, r["wall"], r["passes"], vector_mb(theory), r["energy"])
            if psi4:
                e, wall = detci(geometry, settings, work)
                line += " %11.1f s %16.10f" % (wall, e)
            print(line, flush=True)


if __name__ == "__main__":
    main()

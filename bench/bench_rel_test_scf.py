#!/usr/bin/env python3
"""The four-component test SCF (`four=4`: the two-block Kohn-Sham SCF, then 24 test iterations)
of water, HCl, HBr and bromomethane (bench/data/*.xyz), PBE with decontracted cc-pVDZ (all-electron
Br) and cc-pVDZ-JKFIT, written into the work directory by tests/tools/rel_basis.py. There is no
four-component program on Debian to set beside it; the figures are the time per test iteration
against the basis size N (4N complex spinors, a 4N x 4N Hermitian spin-orbit problem).

Printed per molecule and process count: N, the wall seconds of the whole run, of the test SCF
(timer "Four-Component Test SCF") and per test iteration (that over 25: the set-up diagonalisation
and 24 iterations), the shares of its "Diagonalization" (the spin-free 2N eigensolver and the
serial 4N Jacobi), "Coulomb-type Integrals", "Numerical Integration" and "Matrix Multiply", the
last r(diis), and the exponent of the time per iteration against N between consecutive molecules.

Measured on a shared machine (8 cores, load average about 45 from other work: the 2-process rows
mostly measure the contention):
 molecule procs    N    run  test SCF  per it.  diag  J-int  grid  mult  last r(diis)  exponent
 h2o          1   40    6.0       3.6    0.144   28%     8%   39%    3%      1.00e-10         -
 h2o          2   40    8.0       4.5    0.180   20%     4%   20%   13%      1.00e-10         -
 hcl          1   48    4.9       3.2    0.128   34%    12%   19%    0%      1.00e-10      -0.6
 hcl          2   48   11.0       7.9    0.316   13%     5%    6%   25%      1.00e-10       3.1
 hbr          1   84   14.5      11.1    0.444   42%    16%    9%    4%      3.00e-10       2.2
 hbr          2   84   30.6      23.6    0.944   27%    10%    4%   25%      3.00e-10       2.0
 ch3br        1  124   27.8      19.2    0.768   47%    11%   11%    3%      2.50e-09       1.4
 ch3br        2  124   50.0      40.7    1.628   43%     6%    6%   14%      1.80e-09       1.4
The serial 4N Hermitian eigensolver grows as N^3 and takes the largest share from HBr on.

Usage: bench/bench_rel_test_scf.py BUILD_DIR [--molecules h2o,hcl,hbr,ch3br] [--nodes 1,2]"""

import argparse
import math
import os
import re
import subprocess
import sys
import tempfile

import bench_runs

here = os.path.dirname(os.path.abspath(__file__))
source = os.path.join(here, "..")
numbers = {"H": 1, "C": 6, "O": 8, "Cl": 17, "Br": 35}


def write_basis(work):
    tool = os.path.join(source, "tests", "tools", "rel_basis.py")
    subprocess.run([sys.executable, tool, os.path.join(source, "data", "basis", "cc-pvdz.in"),
                    os.path.join(work, "cc-pvdz-rel2.in"), "--four", "2", "--elements",
                    "1-18,35"], check=True)


def molvane_input(name):
    atoms = bench_runs.atoms(name)
    text = ("$system memory=1024 $end\n$control task=energy four=4 basis=cc-pvdz-rel2.in $end\n"
            "$scf iterations=40 $end\n$molecule\n cartesian\n")
    text += "".join("  %d %s %s %s\n" % (numbers[a[0]], a[1], a[2], a[3]) for a in atoms)
    return text + "$end\n"


def test_scf(build, name, nodes, work):
    p, wall = bench_runs.run_molvane(build, name, molvane_input(name), nodes, work,
                                     basis_dir=work)
    out = p.stdout
    last = out.rfind("\nI=")
    t = bench_runs.timers(out[last:]) if last >= 0 else {}
    total = t.get("Four-Component Test SCF", (0, float("nan")))[1]
    shares = [t.get(k, (0, 0.0))[1] / total if total > 0 else float("nan")
              for k in ("Diagonalization", "Coulomb-type Integrals", "Numerical Integration",
                        "Matrix Multiply")]
    norms = re.findall(r"^r\(diis\)= *(\S+)$", out, re.M)
    e_block = out[out.rfind("\ne:\n") + 4:]
    rows = 0
    for line in e_block.splitlines():
        if not re.fullmatch(r" +-?\d+\.\d+", line):
            break
        rows += 1
    return {"rc": p.returncode, "wall": wall, "scf": total, "per": total / 25, "shares": shares,
            "r": float(norms[-1]) if norms else float("nan"), "n": rows // 2}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--molecules", default="h2o,hcl,hbr,ch3br")
    ap.add_argument("--nodes", default="1,2")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    print("four=4, PBE, decontracted cc-pVDZ / cc-pVDZ-JKFIT; wall seconds")
    print(" molecule procs    N    run  test SCF  per it.  diag  J-int  grid  mult  last r(diis)"
          "  exponent")
    with tempfile.TemporaryDirectory() as work:
        write_basis(work)
        previous = {}
        for name in a.molecules.split(","):
            for n in (int(x) for x in a.nodes.split(",")):
                r = test_scf(build, name, n, work)
                exponent = "-"
                if n in previous and r["n"] > previous[n][0] and previous[n][1] > 0:
                    exponent = "%.1f" % (math.log(r["per"] / previous[n][1])
                                         / math.log(r["n"] / previous[n][0]))
                previous[n] = (r["n"], r["per"])
                print(" %-8s %5d %4d %6.1f %9.1f %8.3f %4.0f%% %5.0f%% %4.0f%% %4.0f%%  %12.2e  %8s%s"
                      % (name, n, r["n"], r["wall"], r["scf"], r["per"],
                         *(100 * x for x in r["shares"]), r["r"], exponent,
                         "  (exit %d)" % r["rc"] if r["rc"] else ""), flush=True)


if __name__ == "__main__":
    main()

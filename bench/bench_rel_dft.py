#!/usr/bin/env python3
"""The relativistic Kohn-Sham models of HBr and bromomethane (bench/data/hbr.xyz, ch3br.xyz), PBE
with decontracted cc-pVDZ (all-electron Br) and cc-pVDZ-JKFIT, on 1, 2, 4 and 8 processes,
beside psi4 1.3.2's X2C-PBE (scf_type df, cc-pvdz-decon for the orbitals and
basis_relativistic, cc-pvdz-jkfit, its default grid, e_convergence 1e-8, d_convergence 1e-6)
of the same molecule on as many threads, in the same run.

`--task gradient` (default): per process count the program's scalar-relativistic model
(four=1) and its two-block model (four=2, $scf iterations=40), each task=gradient: the wall
seconds of the SCF (timer "SCF Equations") and of the whole run (SCF and gradient), four=1 its
macro- and micro-iterations and its F and F1 counts, four=2 its iterations and the share of the
serial 2N x 2N eigensolver (timer "Diagonalization" over "SCF Equations"); psi4's X2C energy
(it has no X2C gradient) with its wall seconds, and psi4 / program of the whole runs.

`--task hessian` (no psi4: it has no analytic Kohn-Sham Hessian): the four=1 analytic Hessian
(timer "ANALYTIC SECOND DERIVATIVES" and the whole run) beside derivative=numeric (6N
gradients) on as many processes, and their ratio.

The basis files are written into the work directory by tests/tools/rel_basis.py from
data/basis/cc-pvdz.in.

Measured on a shared machine (8 cores, load average 11 to 28 from other work during the runs:
the 4- and 8-process rows mostly measure the contention), --task gradient:
  HBr    1: four=1 SCF 1.1 s, run 2.2 s, 6 macro-, 18 micro-iterations (6 F, 18 F1); four=2 SCF
            1.6 s, run 2.8 s, 18 iterations, eigensolver 12 %; psi4 8.5 s (3.9x, 3.1x)
         2: 2.4 s, 2.7 s, psi4 14.8 s (6.1x, 5.5x); 4: 6.7 s, 10.0 s, psi4 35.1 s (5.2x, 3.5x);
         8: 22.8 s, 51.9 s, psi4 53.5 s (2.3x, 1.0x)
  CH3Br  1: four=1 SCF 3.3 s, run 4.5 s, 6 macro-, 20 micro-iterations (6 F, 20 F1); four=2 SCF
            4.5 s, run 5.7 s, 25 iterations, eigensolver 13 %; psi4 9.5 s (2.1x, 1.7x)
         2: 3.5 s, 4.7 s, psi4 30.9 s (8.9x, 6.6x); 4: 7.5 s, 21.1 s, psi4 153.9 s (20x, 7.3x);
         8: 61.3 s, 181.2 s, psi4 143.7 s (2.3x, 0.8x)
Energies: HBr four=1 -2610.92179257, four=2 -2607.00383039, psi4 X2C -2606.50252167; CH3Br
-2650.19622994, -2646.27819707, -2645.77590160.
--task hessian (analytic stages, analytic run, numeric run, ratio): HBr 1: 1.3, 2.5, 7.3 s
(2.9x); 2: 1.5, 3.0, 11.7 s (3.9x); CH3Br 1: 6.2, 10.4, 57.7 s (5.5x); 2: 6.9, 10.4, 41.2 s
(4.0x).

`--task df4`: the four-component fitted-density model (four=3, task=gradient, $scf
iterations=40) per process count: the wall seconds of the SCF (timer "SCF Equations"), of the
whole run, its iterations and seconds per iteration, and the shares of the SCF taken by the fit
metric's factorisation (once per SCF, "Inversion of V-Matrix"), the grid adaptation (every Fock
build, "Grid Construction") and the serial 2N x 2N eigensolver ("Diagonalization"); beside
psi4's non-relativistic PBE energy (scf_type df, cc-pvdz-decon, cc-pvdz-jkfit), the nearest
calculation psi4 has, on as many threads.
Measured (load average 36 to 50 from other work: the 2- to 8-process rows mostly measure the
contention), HBr, 13 iterations, n = 2N = 168 spinors:
  procs  SCF   run  s/it  metric grid eigen   psi4  four=3/psi4
    1    2.2   3.4  0.17    0%   23%   18%     6.5   0.5
    2    2.4   3.6  0.18    0%   21%   17%    29.1   0.1
    4   13.2  17.0  1.02    0%   46%    6%   122.4   0.1
    8   19.9  24.2  1.53    0%   50%    4%   101.4   0.2
  E four=3 -2611.12185027 (four=2 -2607.00383039; the difference is that of the spinor space
  with tied small components against the two-block model's independent ones, as for the
  Dirac-Coulomb SCF against BAGEL), psi4 non-relativistic PBE -2574.35587557. The fit metric is
  factorised once per SCF (its share rounds to 0 %).

Usage: bench/bench_rel_dft.py BUILD_DIR [--molecules hbr,ch3br] [--nodes 1,2,4,8] [--no-psi4]
       [--task gradient|hessian|df4]"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

import bench_runs

here = os.path.dirname(os.path.abspath(__file__))
source = os.path.join(here, "..")
numbers = {"H": 1, "C": 6, "Br": 35}


def write_bases(work):
    tool = os.path.join(source, "tests", "tools", "rel_basis.py")
    for four in (1, 2):
        subprocess.run([sys.executable, tool, os.path.join(source, "data", "basis", "cc-pvdz.in"),
                        os.path.join(work, "cc-pvdz-rel%d.in" % four), "--four", str(four),
                        "--elements", "1-18,35"], check=True)


def molvane_input(name, control, groups=""):
    atoms = bench_runs.atoms(name)
    text = "$system memory=1024 $end\n$control %s $end\n%s$molecule\n cartesian\n" % (control,
                                                                                    groups)
    text += "".join("  %d %s %s %s\n" % (numbers[a[0]], a[1], a[2], a[3]) for a in atoms)
    return text + "$end\n"


def run_molvane(build, name, text, nodes, work):
    return bench_runs.run_molvane(build, name, text, nodes, work, basis_dir=work)


def energy(out):
    return bench_runs.value(out, r"^eng> E=(\S+)")


def scalar(build, name, nodes, work):
    p, wall = run_molvane(build, name, molvane_input(
        name, "task=gradient four=1 basis=cc-pvdz-rel1.in"), nodes, work)
    t = bench_runs.timers(p.stdout)
    macro = len(re.findall(r"^ [ \d]{2}\d[ -]+\d+\.\d{10}", p.stdout, re.M))
    micro = len(re.findall(r"^ [ \d]{2}\d {17,}", p.stdout, re.M))
    f = re.search(r"^ +(\d+) F, +(\d+) F1$", p.stdout, re.M)
    return {"rc": p.returncode, "wall": wall, "scf": t.get("SCF Equations", (0, float("nan")))[1],
            "macro": macro, "micro": micro, "F": f.group(1) if f else "?",
            "F1": f.group(2) if f else "?", "E": energy(p.stdout)}


def two_block(build, name, nodes, work):
    p, wall = run_molvane(build, name, molvane_input(
        name, "task=gradient four=2 basis=cc-pvdz-rel2.in", "$scf iterations=40 $end\n"), nodes,
                          work)
    t = bench_runs.timers(p.stdout)
    scf = t.get("SCF Equations", (0, float("nan")))[1]
    diag = t.get("Diagonalization", (0, float("nan")))[1]
    its = len(re.findall(r"^ [ \d]{2}\d[ -]+\d+\.\d{10}", p.stdout, re.M))
    return {"rc": p.returncode, "wall": wall, "scf": scf, "its": its,
            "share": diag / scf if scf > 0 else float("nan"), "E": energy(p.stdout),
            "converged": " converged!" in p.stdout}


def four_component(build, name, nodes, work):
    p, wall = run_molvane(build, name, molvane_input(
        name, "task=gradient four=3 basis=cc-pvdz-rel2.in", "$scf iterations=40 $end\n"), nodes,
                          work)
    t = bench_runs.closing_timers(p.stdout)
    scf = t.get("SCF Equations", float("nan"))
    its = len(re.findall(r"^ It=[ \d]\d: E=", p.stdout, re.M))
    share = {k: t.get(k, 0.0) / scf if scf > 0 else float("nan")
             for k in ("Inversion of V-Matrix", "Grid Construction", "Diagonalization")}
    return {"rc": p.returncode, "wall": wall, "scf": scf, "its": its, "share": share,
            "E": energy(p.stdout), "converged": " converged!" in p.stdout}


def psi4_pbe(name, threads, work):
    options = repr({"basis": "cc-pvdz-decon", "scf_type": "df", "df_basis_scf": "cc-pvdz-jkfit",
                    "puream": True, "e_convergence": 1e-8, "d_convergence": 1e-6})
    return bench_runs.run_psi4(name, threads, work, options, 'print("E=", energy("pbe"))')


def df4_table(a, build, work):
    print("PBE, decontracted cc-pVDZ / cc-pVDZ-JKFIT; wall seconds; four=3 task=gradient (2N "
          "complex spinors), psi4 the non-relativistic PBE energy (scf_type df)")
    print(" molecule procs | four=3: SCF   run  its  per it | shares of the SCF: metric  grid  "
          "eigen | psi4 PBE  four=3/psi4 | E four=3, psi4")
    for name in a.molecules.split(","):
        for n in (int(x) for x in a.nodes.split(",")):
            d = four_component(build, name, n, work)
            sh = d["share"]
            line = " %-8s %5d | %11.1f %5.1f %4d %7.2f | %25.0f%% %4.0f%% %5.0f%% |" % (
                name, n, d["scf"], d["wall"], d["its"], d["scf"] / max(d["its"], 1),
                100 * sh["Inversion of V-Matrix"], 100 * sh["Grid Construction"],
                100 * sh["Diagonalization"])
            e_psi4 = float("nan")
            if not a.no_psi4 and os.path.exists("/usr/bin/psi4"):
                e_psi4, t = psi4_pbe(name, n, work)
                line += " %8.1f %12.1f |" % (t, d["wall"] / t)
            else:
                line += " %8s %12s |" % ("-", "-")
            line += " %.8f, %.8f" % (d["E"] if d["E"] is not None else float("nan"), e_psi4)
            notes = [w for w, bad in (("exit %d" % d["rc"], d["rc"] != 0),
                                      ("not converged", not d["converged"])) if bad]
            print(line + ("  (" + "; ".join(notes) + ")" if notes else ""), flush=True)


def psi4_x2c(name, threads, work):
    options = repr({"basis": "cc-pvdz-decon", "basis_relativistic": "cc-pvdz-decon",
                    "relativistic": "x2c", "scf_type": "df", "df_basis_scf": "cc-pvdz-jkfit",
                    "puream": True, "e_convergence": 1e-8, "d_convergence": 1e-6})
    return bench_runs.run_psi4(name, threads, work, options, 'print("E=", energy("pbe"))')


def gradient_table(a, build, work):
    print("PBE, decontracted cc-pVDZ / cc-pVDZ-JKFIT; wall seconds; task=gradient for the "
          "program, the X2C energy for psi4")
    print(" molecule procs | four=1: SCF   run  macro micro    F   F1 | four=2: SCF   run  its "
          "eigen | psi4 X2C   psi4/four=1 psi4/four=2 | E four=1, four=2, psi4")
    for name in a.molecules.split(","):
        for n in (int(x) for x in a.nodes.split(",")):
            s = scalar(build, name, n, work)
            d = two_block(build, name, n, work)
            line = " %-8s %5d | %11.1f %5.1f %6d %5d %4s %4s | %11.1f %5.1f %4d %4.0f%% |" % (
                name, n, s["scf"], s["wall"], s["macro"], s["micro"], s["F"], s["F1"], d["scf"],
                d["wall"], d["its"], 100 * d["share"])
            e_psi4 = float("nan")
            if not a.no_psi4 and os.path.exists("/usr/bin/psi4"):
                e_psi4, t = psi4_x2c(name, n, work)
                line += " %8.1f %13.1f %11.1f |" % (t, t / s["wall"], t / d["wall"])
            else:
                line += " %8s %13s %11s |" % ("-", "-", "-")
            line += " %.8f, %.8f, %.8f" % (s["E"], d["E"], e_psi4)
            notes = [w for w, bad in (("four=1 exit %d" % s["rc"], s["rc"] != 0),
                                      ("four=2 exit %d" % d["rc"], d["rc"] != 0),
                                      ("four=2 not converged", not d["converged"])) if bad]
            print(line + ("  (" + "; ".join(notes) + ")" if notes else ""), flush=True)


def hessian_table(a, build, work):
    print("PBE, decontracted cc-pVDZ / cc-pVDZ-JKFIT, four=1 Hessian; wall seconds")
    print(" molecule procs  Hessian stages  analytic run  numeric run (6N gradients)  ratio")
    for name in a.molecules.split(","):
        for n in (int(x) for x in a.nodes.split(",")):
            control = "task=hessian four=1 basis=cc-pvdz-rel1.in"
            p, wall = run_molvane(build, name, molvane_input(name, control), n, work)
            t = bench_runs.timers(p.stdout).get("ANALYTIC SECOND DERIVATIVES", (0, float("nan")))
            q, numeric = run_molvane(build, name, molvane_input(
                name, control + " derivative=numeric"), n, work)
            bad = [x for x, rc in (("analytic", p.returncode), ("numeric", q.returncode)) if rc]
            print(" %-8s %5d %15.1f %13.1f %27.1f %6.1f%s" % (
                name, n, t[1], wall, numeric, numeric / wall,
                "  (exit: %s)" % ", ".join(bad) if bad else ""), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--molecules", default="hbr,ch3br")
    ap.add_argument("--nodes", default="1,2,4,8")
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--task", default="gradient", choices=("gradient", "hessian", "df4"))
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    with tempfile.TemporaryDirectory() as work:
        write_bases(work)
        if a.task == "hessian":
            return hessian_table(a, build, work)
        if a.task == "df4":
            return df4_table(a, build, work)
        gradient_table(a, build, work)


if __name__ == "__main__":
    main()

"""CASSCF end to end (theory CASSCF through the post-Hartree-Fock dispatcher, stored integrals)
against psi4 1.3.2 CASSCF energies (../correlation/reference/casscf_psi4.json made by
casscf_psi4.py beside it, and the water CAS of mcscf_psi4.json).

Parts: `water` cc-pVDZ, one core and six active orbitals, on 1, 2 and 3 processes (the report's
lines in order, every line of the report the same everywhere) with the full CI and the Davidson
CI (diagm=0); `average` two singlets weighted 0.5, 0.5 with both CI solvers (every line the same
on 1 and 3 processes); `roots` four singlets of the full CI in the converged
orbitals against psi4 detci in them (casscf_roots_psi4.json); `ch2` CAS(2,2) of
CH2, whose singlet both solvers must find (the Davidson CI keeps the roots of the right spin);
`minimal` water/STO-3G with no virtual orbital, and cc-pVDZ with no core orbital; `gradient` the
analytic gradient against central differences of the energies (1e-3 bohr) and on 3 processes;
`bagel` the correlation part E(CASSCF) - E(RHF) and the gradient against BAGEL 1.2.2
(casscf_bagel.json, its output casscf_bagel.out from `BAGEL casscf_bagel.json`: density-fitted
integrals, so within the fitting error); `casmp2` the CAS CI reference step after CASSCF (the
CASSCF state energies again, then a stop: no MP2 energy in this build); `tcscf` the
two-configuration CI of water's HOMO and LUMO against psi4 detci in the RHF orbitals, its second
pass in natural orbitals; `stops` what the dispatcher and the driver refuse or report; `n2`
N2/cc-pVDZ CAS(10,8) on 1, 2 and 3 processes, every line the same (its pi orbitals are degenerate:
their orientation, and so every pass, follows the last bits of the SCF)."""

import json
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
reference = os.path.join(source, "tests", "correlation", "reference")
with open(os.path.join(reference, "casscf_psi4.json")) as f:
    psi4 = json.load(f)["energies"]
with open(os.path.join(reference, "casscf_roots_psi4.json")) as f:
    roots_psi4 = json.load(f)
with open(os.path.join(reference, "mcscf_psi4.json")) as f:
    mcscf_energies = json.load(f)["energies"]
    psi4["water_cas"], psi4["water_nc0"] = mcscf_energies["water_cas"], mcscf_energies["water_nc0"]

WATER = """$molecule units=bohr
 cartesian
  8 0.0 0.0 -0.12942
  1 0.0 -1.49413 1.02743
  1 0.0 1.49413 1.02743
$end
"""
CH2 = """$molecule
 cartesian
  6 0.0 0.0 0.0
  1 0.0 -0.859 0.664
  1 0.0 0.859 0.664
$end
"""
N2 = """$molecule
 cartesian
  7 0.0 0.0 0.0
  7 0.0 0.0 1.0977
$end
"""
OH = """$molecule multiplicity=2
 cartesian
  8 0.0 0.0 0.0
  1 0.0 0.0 0.9697
$end
"""
CAS = "occupied=4 virtual=2 convergence=1e-7"


def casscf(molecule, mcscf_group=CAS, control="", groups="", nodes=1, task="energy",
           basis="cc-pvdz.in", theory="casscf"):
    text = ("$control task=%s theory=%s basis=%s %s $end\n" % (task, theory, basis, control)
            + "$scf convergence=1e-10 $end\n$mcscf %s $end\n" % mcscf_group + groups + molecule)
    return e2e.run(text, nodes=nodes, env={"basis": basis_dir}, timeout=600)


def energy_lines(r):
    """The " E = " lines of the macro-iterations."""
    return [l for l in r.lines if l.startswith(" E = ")]


def same_lines(label, r, rn, n):
    """Process counts: every line of the report the same (e2e.report_lines: the SCF passes, every
    macro-iteration line, the CI vectors, the energies and properties), times and per-node lines
    aside. The stored-integral Fock builds give the same bits on any number of processes, and so
    does every CAS-SCF pass from the same orbitals."""
    d = e2e.first_difference(r, rn)
    c.check(rn.returncode == 0 and d is None,
            "%s: the same lines on %d processes%s" % (label, n, "" if d is None else " %r" % (d,)),
            rn)


def check_energy(label, r, want, tol=1e-8):
    e = e2e.eng_energy(r)
    c.check(r.returncode == 0 and e is not None and abs(e - want) < tol,
            "%s: Energy %s against psi4 %.10f" % (label, e, want), r)


if e2e.part("water"):
    runs = e2e.on_nodes(lambda n: casscf(WATER, nodes=n))
    r = runs[0]
    c.check(r.returncode == 0, "water: exit 0", r)
    c.check(e2e.lines_in_order(r, [r" CAS-SCF Calculation:",
                                   r" Nc=  1, No= 6, Na= 4, Nb= 4, Nv= 17, NT= 225, NX=   125",
                                   r" Iteration  0:   time = +\d+\.\d",
                                   r" E = +-76\.\d{8}  G = \d\.\d{10}",
                                   r" subspace  1: x = \d\.\d{8} g = \d\.\d{8}",
                                   r" converged\.", r" +E +-76\.07833",
                                   r" \|222200\| +0\.98\d+", r" <S\^2> = +0\.000000",
                                   r" Iteration +\d+: .*", r" time: Integral Transformation .*",
                                   r" time: Configuration Interaction .*",
                                   r" time: CAS-SCF Calculation .*"]),
            "water: the report's lines in order", r)
    check_energy("water", r, psi4["water_cas"])
    for n, rn in zip((2, 3), runs[1:]):
        same_lines("water", r, rn, n)
    davidson = [casscf(WATER, CAS + " diagm=0", nodes=n) for n in (1, 3)]
    for n, r in zip((1, 3), davidson):
        check_energy("water, Davidson CI, %d processes" % n, r, psi4["water_cas"])
        c.check(any(l.startswith(" L=  ") for l in r.lines), "water: Davidson lines", r)
    same_lines("water, Davidson CI", davidson[0], davidson[1], 3)

if e2e.part("n2"):
    runs = [casscf(N2, "occupied=5 virtual=3 convergence=1e-7", nodes=n) for n in (1, 2, 3)]
    c.check(runs[0].returncode == 0 and " converged." in runs[0].lines
            and any(l.startswith(" Nc=  2, No= 8, Na= 5, Nb= 5") for l in runs[0].lines),
            "N2: CAS(10,8) converged", runs[0])
    for n, rn in zip((2, 3), runs[1:]):
        same_lines("N2", runs[0], rn, n)

if e2e.part("average"):
    runs = {}
    for diagm, n in ((1, 1), (0, 1), (1, 3)):
        r = runs[diagm, n] = casscf(WATER, CAS + " diagm=%d" % diagm,
                                    control="state=0,2 weight=0.5,0.5", nodes=n)
        check_energy("average, diagm=%d, %d processes" % (diagm, n), r, psi4["water_average"])
        last = energy_lines(r)[-1].split()
        c.check(len(last) == 7, "average: two state energies per line", r)
    same_lines("average", runs[1, 1], runs[1, 3], 3)

if e2e.part("roots"):
    # Four singlets of the full CI in the converged orbitals, the first one optimised (weights
    # 1, 0, 0, 0), against psi4 detci's roots of the Ms = 0 determinants in the orbitals this
    # input converges to (singlets and triplets mixed there: each of ours is one of them, in
    # order; the last " E = " line prints eight decimals).
    want = roots_psi4["molvane_orbitals"]
    runs = [casscf(WATER, "occupied=4 virtual=2 convergence=1e-10", nodes=n,
                   control="state=0,4 weight=1,0,0,0") for n in (1, 3)]
    same_lines("roots", runs[0], runs[1], 3)
    for n, r in zip((1, 3), runs):
        last = [float(x) for x in energy_lines(r)[-1].split()[2:6]] if energy_lines(r) else []
        found = [min(range(len(want)), key=lambda k: abs(want[k] - e)) for e in last]
        c.check(r.returncode == 0 and len(last) == 4 and found[0] == 0 and found == sorted(found)
                and all(abs(want[k] - e) < 1e-8 for k, e in zip(found, last)),
                "roots, %d processes: %s among psi4 detci's %s" % (n, last, want), r)
        check_energy("roots, %d processes" % n, r, roots_psi4["casscf"])

if e2e.part("ch2"):
    for diagm in (1, 0):
        r = casscf(CH2, "occupied=1 virtual=1 convergence=1e-7 diagm=%d" % diagm)
        check_energy("CH2 singlet, diagm=%d" % diagm, r, psi4["ch2_singlet"])

if e2e.part("minimal"):
    r = casscf(WATER, basis="sto-3g.in")
    c.check(any(l.startswith(" Nc=  1, No= 6, Na= 4, Nb= 4, Nv=  0, NT= 225, NX=     6")
                for l in r.lines), "minimal: no virtual orbital", r)
    check_energy("minimal", r, psi4["water_sto3g"])
    # No core orbital: the core Fock matrix is H and only virtual-active rotations remain.
    r = casscf(WATER, "occupied=5 virtual=1 convergence=1e-7", nodes=2)
    c.check(any(l.startswith(" Nc=  0, No= 6") for l in r.lines), "no core: Nc=0", r)
    check_energy("no core", r, psi4["water_nc0"])


def water_at(shift):
    """The water input with atom shift[0] moved by shift[2] bohr along axis shift[1]."""
    rows = [[8, 0.0, 0.0, -0.12942], [1, 0.0, -1.49413, 1.02743], [1, 0.0, 1.49413, 1.02743]]
    if shift:
        rows[shift[0]][1 + shift[1]] += shift[2]
    return "$molecule units=bohr\n cartesian\n" + "".join(
        "  %d %.10f %.10f %.10f\n" % tuple(r) for r in rows) + "$end\n"


if e2e.part("gradient"):
    tight = "occupied=4 virtual=2 convergence=1e-9"

    def energy_at(shift):
        r = casscf(water_at(shift), tight)
        return e2e.eng_energy(r) if r.returncode == 0 else None

    runs = [casscf(WATER, tight, task="gradient", nodes=n) for n in (1, 3)]
    print(e2e.check_gradient_differences(c, "CASSCF", runs[0], energy_at, [(0, 2), (1, 1)], 3,
                                         1e-3, tol=1e-6))
    g1, g3 = e2e.eng_gradient(runs[0]), e2e.eng_gradient(runs[1])
    c.check(len(g3) == 3 and all(abs(a - b) < 1e-8 for x, y in zip(g1, g3)
                                 for a, b in zip(x, y)),
            "gradient: the same on 3 processes", runs[1])

def bagel_reference():
    """BAGEL's RHF and CASSCF energies and its gradient rows from casscf_bagel.out."""
    with open(os.path.join(reference, "casscf_bagel.out")) as f:
        lines = f.read().splitlines()
    converged = e2e.index(lines, lambda l: "SCF iteration converged" in l)
    hf = [float(l.split()[1]) for l in lines[:converged]
          if re.fullmatch(r" +\d+ +-\d+\.\d+ +\d+\.\d+ +\d+\.\d+", l)][-1]
    cas = [float(l.split()[3]) for l in lines if re.match(r" +\d+ +0 \* +-\d+\.\d+", l)][-1]
    at = e2e.index(lines, lambda l: "Nuclear energy gradient" in l)
    values = [float(l.split()[1]) for l in lines[at:at + 13] if re.fullmatch(r" +[xyz] +\S+", l)]
    return hf, cas, [values[k:k + 3] for k in range(0, 9, 3)]


if e2e.part("bagel"):
    hf, cas, forces = bagel_reference()
    r = casscf(WATER, "occupied=4 virtual=2 convergence=1e-9", task="gradient")
    total = [float(l.split("=")[1]) for l in r.lines if l.startswith(" Total   Energy =")]
    mine = e2e.eng_energy(r) - total[0] if total and r.returncode == 0 else None
    c.check(mine is not None and abs(mine - (cas - hf)) < 5e-6,
            "BAGEL: E(CASSCF) - E(RHF) %s against %.8f" % (mine, cas - hf), r)
    g = e2e.eng_gradient(r)
    worst = max(abs(a - b) for x, y in zip(g, forces) for a, b in zip(x, y)) if g else 1.0
    c.check(len(g) == 3 and worst < 5e-5, "BAGEL: the gradient within %.1e" % worst, r)

if e2e.part("casmp2"):
    for n in (1, 3):
        r = casscf(WATER, theory="casmp2", nodes=n)
        c.check(r.returncode != 0 and any("this build computes no MP2 energy" in l
                                          for l in r.lines), "CASMP2: stops after its step", r)
        # The listing of the last CASSCF pass and that of the step: the same total energy.
        heads = [l for l in r.lines if re.fullmatch(r" +E +-\d+\.\d{5}", l)]
        c.check(len(heads) == 2 and heads[0] == heads[1] and abs(float(heads[1].split()[1])
                                                                 - psi4["water_cas"]) < 1e-5,
                "CASMP2: the CAS CI energy again (%s)" % heads, r)
    r = casscf(WATER, theory="casmp2", task="gradient")
    c.check(r.returncode != 0 and any("theory CASMP2 has no analytic gradient" in l
                                      for l in r.lines)
            and not any(l.startswith(" CAS-SCF") for l in r.lines), "CASMP2: a gradient refused",
            r)

if e2e.part("tcscf"):
    runs = e2e.on_nodes(lambda n: casscf(WATER, theory="tcscf", nodes=n))
    r = runs[0]
    e_lines = [l for l in r.lines if l.startswith("E=")]
    c.check(r.returncode == 0 and len(e_lines) == 2 and " Two-Configuration SCF:" in r.lines,
            "TCSCF: two passes", r)
    first = [float(x) for x in e_lines[0][2:].split(",")]
    second = [float(x) for x in e_lines[-1][2:].split(",")]
    c.check(all(abs(a - b) < 2e-8 for a, b in zip(first, psi4["water_tcscf_ci"])),
            "TCSCF: the singlets %s against psi4 detci %s" % (first[:3], psi4["water_tcscf_ci"]),
            r)
    c.check(all(abs(a - b) < 1e-8 for a, b in zip(first, second)),
            "TCSCF: the second pass repeats the energies", r)
    c.check(first[3] > first[0] and first[3] < first[1], "TCSCF: the triplet unsorted, fourth", r)
    c.check(abs(e2e.eng_energy(r) - psi4["water_tcscf_ci"][0]) < 1e-8,
            "TCSCF: Energy is the lowest singlet", r)
    for n, rn in zip((2, 3), runs[1:]):
        c.check([l for l in rn.lines if l.startswith("E=")] == e_lines,
                "TCSCF: the same lines on %d processes" % n, rn)
    r = casscf(OH, theory="tcscf")
    c.check(r.returncode != 0 and any("it needs as many alpha as beta electrons" in l
                                      for l in r.lines), "TCSCF: an open shell refused", r)

if e2e.part("stops"):
    r = casscf(WATER, groups="$integral direct=1 $end\n")
    c.check(r.returncode != 0 and any("needs the stored two-electron integrals" in l
                                      for l in r.lines)
            and not any("CAS-SCF" in l for l in r.lines), "direct integrals: refused", r)
    r = casscf(WATER, control="state=0,2 weight=1.5,-0.5")
    c.check(r.returncode != 0 and any("a state weight is negative" in l for l in r.lines),
            "negative weight: refused", r)
    r = casscf(WATER, "occupied=1 virtual=1", control="state=0,5")
    c.check(r.returncode != 0 and any("5 states asked for ($control state), but the active space "
                                      "holds 4 determinants" in l for l in r.lines),
            "more states than determinants: refused", r)
    r = casscf(WATER, control="state=2,2")
    c.check(r.returncode != 0 and any("the chosen state 2 is not one of the 2" in l
                                      for l in r.lines), "state beyond the states: refused", r)
    r = casscf(WATER, "occupied=5 virtual=19 diagm=1")
    c.check(r.returncode != 0 and any("bytes, more than the memory holds: give $mcscf diagm=0"
                                      in l for l in r.lines), "a full CI too large: refused", r)
    # One pass: an evaluation, no step, and a line saying the run did not converge.
    r = casscf(WATER, CAS + " iterations=1")
    c.check(r.returncode == 0 and len(energy_lines(r)) == 1
            and not any(l.startswith(" subspace") for l in r.lines)
            and any(l.startswith(" CAS-SCF not converged in 1 iterations") for l in r.lines),
            "one pass: no step, not converged", r)
    # A converged start: the first pass stores no direction, says " converged." and evaluates
    # once more.
    r = casscf(WATER, "occupied=4 virtual=2 convergence=1.0")
    c.check(r.returncode == 0 and len(energy_lines(r)) == 2 and " converged." in r.lines
            and not any(l.startswith(" subspace") for l in r.lines),
            "a converged start: two passes, no step", r)

c.finish()

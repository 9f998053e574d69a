"""MCSCF on the excitation-class CI end to end (theory MCSCF through the post-Hartree-Fock
dispatcher, cc-pVDZ, stored integrals) against psi4 1.3.2 CASSCF and RASSCF energies
(../correlation/reference/mcscf_psi4.json, made by mcscf_psi4.py beside it with the settings
inside).

Parts: `water` full-level CASSCF (one optimised core orbital, six active) on 1, 2 and 3
processes (the report's lines in order, the same ITERATION lines everywhere, the energy against
psi4, the dipole of the MCSCF density against psi4's, ../correlation/reference/mc_second_psi4.json); `gradient` the analytic gradient at full level and at level 2 against central
differences of the energies (1e-3 bohr) and on 3 processes; `level2` the same space at excitation level 2 against psi4's RASSCF, and all ten electrons
active (no core orbital) against psi4's CASSCF; `average` OH with
its two Pi states weighted 0.5, 0.5 against psi4's state-averaged CASSCF; `stops` what the
driver refuses."""

import json
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
with open(os.path.join(source, "tests", "correlation", "reference", "mcscf_psi4.json")) as f:
    psi4 = json.load(f)["energies"]
# psi4's dipole of the same CASSCF density (mc_second_psi4.py beside it).
with open(os.path.join(source, "tests", "correlation", "reference", "mc_second_psi4.json")) as f:
    dipole = json.load(f)["roots"]["water_cas_dipole_au"]

WATER = """$molecule units=bohr
 cartesian
  8 0.0 0.0 -0.12942
  1 0.0 -1.49413 1.02743
  1 0.0 1.49413 1.02743
$end
"""
OH = """$molecule multiplicity=2
 cartesian
  8 0.0 0.0 0.0
  1 0.0 0.0 0.9697
$end
"""
ITERATION = re.compile(r"^ ITERATION [ \d]\d: E = [ -]*\d+\.\d{10} \([ -]*\d\.\d{10}\), "
                       r"g = \d\.\d{8}, time = [ \d]{3}\d\.\d$")


def mcscf(molecule, mcscf_group, control="", groups="", nodes=1):
    text = ("$control task=energy theory=mcscf basis=cc-pvdz.in %s $end\n" % control
            + "$scf convergence=1e-10 $end\n$mcscf %s $end\n" % mcscf_group + groups + molecule)
    return e2e.run(text, nodes=nodes, env={"basis": basis_dir}, timeout=600)


def iterations(r):
    """The ITERATION lines without their times (a zero change may print as -0)."""
    return [re.sub(r"time = .*", "", l).replace("(-0.0000000000)", "( 0.0000000000)")
            for l in r.lines if ITERATION.match(l)]


def final_energy(r):
    lines = iterations(r)
    return float(lines[-1].split("E =")[1].split("(")[0]) if lines else None


CAS = "occupied=4 virtual=2 convergence=1e-7 iterations=200"

if e2e.part("water"):
    runs = e2e.on_nodes(lambda n: mcscf(WATER, CAS, nodes=n))
    r = runs[0]
    c.check(r.returncode == 0, "water: exit 0", r)
    it = ITERATION.pattern[1:-1]
    c.check(e2e.lines_in_order(r, [r" MCSCF Calculation:",
                                   r" Nc =   1, No =  6, Na =  4, Nb =  4, Nv =  17, NT=225",
                                   r" Configuration Interaction:", it, it, r" o:",
                                   r" Configuration Interaction:", it,
                                   r" time: Integral Transformation .*",
                                   r" time: Configuration Interaction .*",
                                   r" time: MCSCF Calculation .*"]),
            "water: the report's lines in order", r)
    e = final_energy(r)
    c.check(e is not None and abs(e - psi4["water_cas"]) < 1e-8,
            "water: E %s against psi4 %.10f" % (e, psi4["water_cas"]), r)
    c.check(abs(e2e.eng_energy(r) - psi4["water_cas"]) < 1e-8, "water: Energy is the MCSCF one", r)
    c.check(not any("not converged" in l for l in r.lines), "water: converged", r)
    # The moments after the MCSCF are those of its density, not of the SCF's.
    d = [float(x) for l in r.lines if l.startswith("eng> D=") for x in l[7:].split()]
    c.check(len(d) == 3 and all(abs(a - b) < 1e-7 for a, b in zip(d, dipole)),
            "water: the dipole %s of the MCSCF density against psi4 %s" % (d, dipole), r)
    # The preconditioner weighted by the active occupations: 22 passes (psi4 1.3.2 takes 19;
    # plain orbital-energy gaps took 78).
    c.check(len(iterations(r)) <= 30, "water: %d ITERATION lines, at most 30"
            % len(iterations(r)), r)
    for n, rn in zip((2, 3), runs[1:]):
        c.check(rn.returncode == 0 and iterations(rn) == iterations(r) and len(iterations(r)) > 2,
                "water: the same ITERATION lines on %d processes" % n, rn)

if e2e.part("level2"):
    r = mcscf(WATER, CAS + " excitation=2")
    e = final_energy(r)
    c.check(r.returncode == 0 and e is not None and abs(e - psi4["water_ras2"]) < 1e-8,
            "level 2: E %s against psi4 RASSCF %.10f" % (e, psi4["water_ras2"]), r)
    c.check(len(iterations(r)) <= 60, "level 2: %d ITERATION lines, at most 60 (106 with plain "
            "orbital-energy gaps)" % len(iterations(r)), r)
    # No core orbital: the core Fock operator is H and the core blocks are empty.
    r = mcscf(WATER, "occupied=5 virtual=1 convergence=1e-7 iterations=200")
    e = final_energy(r)
    c.check(r.returncode == 0 and e is not None and abs(e - psi4["water_nc0"]) < 1e-8,
            "no core: E %s against psi4 CASSCF %.10f" % (e, psi4["water_nc0"]), r)

if e2e.part("average"):
    runs = [mcscf(OH, "occupied=4 virtual=1 convergence=1e-7 iterations=200",
                  control="state=0,2 weight=0.5,0.5", nodes=n) for n in (1, 3)]
    e = final_energy(runs[0])
    c.check(runs[0].returncode == 0 and e is not None and abs(e - psi4["oh_average"]) < 1e-8,
            "OH: averaged E %s against psi4 %.10f" % (e, psi4["oh_average"]), runs[0])
    c.check(iterations(runs[1]) == iterations(runs[0]), "OH: the same on 3 processes", runs[1])

def water_at(shift, level=""):
    """The water input with atom shift[0] moved by shift[2] bohr along axis shift[1]."""
    rows = [[8, 0.0, 0.0, -0.12942], [1, 0.0, -1.49413, 1.02743], [1, 0.0, 1.49413, 1.02743]]
    if shift:
        rows[shift[0]][1 + shift[1]] += shift[2]
    return "$molecule units=bohr\n cartesian\n" + "".join(
        "  %d %.10f %.10f %.10f\n" % tuple(r) for r in rows) + "$end\n"


if e2e.part("gradient"):
    cases = (("full level", "", (1, 2)), ("level 2", " excitation=2", (1, 1)))
    for label, level, coordinate in cases:
        def energy_at(shift):
            r = mcscf(water_at(shift), CAS + level)
            return e2e.eng_energy(r) if r.returncode == 0 else None
        text = ("$control task=gradient theory=mcscf basis=cc-pvdz.in $end\n"
                "$scf convergence=1e-10 $end\n$mcscf %s $end\n" % (CAS + level) + WATER)
        runs = [e2e.run(text, nodes=n, env={"basis": basis_dir}) for n in (1, 3)]
        print(e2e.check_gradient_differences(c, label, runs[0], energy_at, [coordinate], 3,
                                             1e-3, tol=1e-6))
        g1, g3 = e2e.eng_gradient(runs[0]), e2e.eng_gradient(runs[1])
        c.check(len(g3) == 3 and all(abs(a - b) < 1e-9 for x, y in zip(g1, g3)
                                     for a, b in zip(x, y)),
                "%s: the same gradient on 3 processes" % label, runs[1])

if e2e.part("stops"):
    r = mcscf(OH, "occupied=4 virtual=1", control="state=0,2 weight=1.5,-0.5")
    c.check(r.returncode != 0 and any("a state weight is negative" in l for l in r.lines),
            "negative weight: refused", r)
    r = mcscf(WATER, "occupied=1 virtual=1", control="state=0,5")
    c.check(r.returncode != 0 and any("5 states asked for ($control state), but the active space "
                                      "holds 4 determinants" in l for l in r.lines),
            "more states than determinants: refused", r)
    r = mcscf(WATER, "occupied=4 virtual=2 iterations=0")
    c.check(r.returncode != 0 and any("iterations=0, at least one pass" in l for l in r.lines),
            "no pass: refused", r)
    # A gradient far from convergence (g above 1e-3 after three passes) is refused.
    r = e2e.run("$control task=gradient theory=mcscf basis=cc-pvdz.in $end\n$mcscf occupied=4 "
                "virtual=2 iterations=3 $end\n" + WATER, env={"basis": basis_dir})
    c.check(r.returncode != 0 and " SCF is far from convergence" in r.lines
            and any(l.startswith(" MCSCF not converged in 3 passes") for l in r.lines),
            "gradient far from convergence: refused", r)
    # One permitted pass: no orbital step after it, and the run says it did not converge.
    r = mcscf(WATER, "occupied=4 virtual=2 iterations=1")
    c.check(r.returncode == 0 and len(iterations(r)) == 1 and " o:" not in r.lines
            and any(l.startswith(" MCSCF not converged in 1 passes: g =") for l in r.lines),
            "one pass: no step, no final pass, not converged", r)
    r = mcscf(WATER, CAS, groups="$integral direct=1 $end\n")
    c.check(r.returncode != 0 and any("needs the stored two-electron integrals" in l
                                      for l in r.lines), "direct integrals: refused", r)
    r = mcscf(WATER, CAS, control="state=2,2")
    c.check(r.returncode != 0 and any("the chosen state 2 is not one of the 2" in l
                                      for l in r.lines), "state beyond the states: refused", r)

c.finish()

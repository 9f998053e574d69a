"""CASPT2 end to end (theory CASPT2 through the post-Hartree-Fock dispatcher: the MCSCF reference,
then the second-order effective Hamiltonian, cc-pVDZ, stored integrals).

Parts: `mp2` the limit of an active space of one doubly occupied orbital on closed-shell water:
the CI is one determinant and the state energy is the frozen-core MP2 energy of psi4 1.3.2
(../correlation/reference/mp2_psi4.json, made by mp2_psi4.py beside it: scf_type pk,
mp2_type conv, freeze_core true, C1), on 1 and 3 processes; `water` full valence (frozen O 1s,
six active orbitals) with two states on 1, 2 and 3 processes: the report's lines in order, the
same report on every process count, "Energy" the lowest eigenvalue of H2; `pairs` the trace of
print=pairs (STO-3G): the determinant and pair lines, line for line the same on 1, 2 and 3
processes and absent without the word, and the one-electron case (water cation, one active
orbital with one alpha electron) whose f -> v pair line reads s=1,t=0,u=0; `stops` what the
driver refuses before the reference."""

import json
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
with open(os.path.join(source, "tests", "e2e", "data", "hf_reference.json")) as f:
    hf_reference = json.load(f)
with open(os.path.join(source, "tests", "correlation", "reference", "mp2_psi4.json")) as f:
    psi4_mp2 = json.load(f)["h2o"]["mp2_total"]

WATER = """$molecule units=bohr
 cartesian
  8 0.0 0.0 -0.12942
  1 0.0 -1.49413 1.02743
  1 0.0 1.49413 1.02743
$end
"""
NUMBER = re.compile(r"-?\d+\.\d+")


def caspt2(molecule, mcscf_group, control="", nodes=1, task="energy", basis="cc-pvdz.in"):
    text = ("$control task=%s theory=caspt2 basis=%s %s $end\n" % (task, basis, control)
            + "$scf convergence=1e-10 $end\n$mcscf %s $end\n" % mcscf_group + molecule)
    return e2e.run(text, nodes=nodes, env={"basis": basis_dir}, timeout=600)


def report(r):
    """The second-order report: from its title to the last state line, without timers."""
    lines, inside = [], False
    for l in r.lines:
        inside = inside or l == " Second Order Correlation Energy with MCSCF Reference:"
        if inside and not l.startswith(" time:"):
            lines.append(l)
    ends = [k for k, l in enumerate(lines) if l.startswith(" CASPT2 State")]
    return lines[:ends[-1] + 1] if ends else []


def same_report(a, b, tolerance=1e-9):
    """The same lines, numbers equal to the tolerance (the last printed digit may differ by the
    order of the node sums)."""
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if NUMBER.sub("#", x) != NUMBER.sub("#", y):
            return False
        if any(abs(float(p) - float(q)) > tolerance
               for p, q in zip(NUMBER.findall(x), NUMBER.findall(y))):
            return False
    return True


def states(r):
    return [float(l.split("=")[1]) for l in r.lines if l.startswith(" CASPT2 State")]


if e2e.part("mp2"):
    molecule = e2e.reference_molecule(hf_reference, "h2o")
    for n in (1, 3):
        r = caspt2(molecule, "core=1 occupied=1 virtual=0 convergence=1e-8", nodes=n)
        c.check(r.returncode == 0, "mp2 limit on %d: exit 0" % n, r)
        e = e2e.eng_energy(r)
        c.check(e is not None and abs(e - psi4_mp2) < 1e-9,
                "mp2 limit on %d: Energy %s against psi4 %.12f" % (n, e, psi4_mp2), r)
        # One determinant: no active-active class and, for the RHF orbitals, no singles.
        c.check(e2e.lines_in_order(r, [r" NK = +1, MT = +1", r"E2\(vvoo\) = +-0\.\d{8}"]),
                "mp2 limit on %d: one determinant, a pair energy" % n, r)

if e2e.part("water"):
    runs = e2e.on_nodes(lambda n: caspt2(
        WATER, "core=1 occupied=4 virtual=2 convergence=1e-8 iterations=200", control="state=0,2",
        nodes=n))
    r = runs[0]
    c.check(r.returncode == 0, "water: exit 0", r)
    matrix = r"[ -]*\d+\.\d+( +[ -]*\d+\.\d+)?"
    c.check(e2e.lines_in_order(r, [
        r" MCSCF Calculation:", r" Second Order Correlation Energy with MCSCF Reference:",
        r"e,ea,eb:", r" Configuration Interaction:", r"E2\(vvoo\) = +-?\d+\.\d{8}", r"E0:",
        r"VFFF\(a\):", r"VFFF\(b\):", r"VFFF\(OK\):", r"H2vf:", r"OFFF\(a\):", r"OFFF\(b\):",
        r"H2fo:", r"VFVF\(aa\):", r"VFVF\(bb\):", r"VFVF\(ab\):", r"VFVF\(OK\):", r"H2vfvf:",
        r"OFOF\(aa\):", r"OFOF\(bb\):", r"OFOF\(ab\):", r"OFOF\(OK\):", r"H2fofo:", r"H2vffo:",
        r"VOVF\(a\):", r"VOVF\(b\):", r"H2vovf:", r"VOOF\(a\):", r"VOOF\(b\):", r"H2vofo:",
        r"  o ->  v :", r"  f ->  v :", r"  o ->  f :", r" ff -> vv :", r" of -> vv :",
        r" oo -> fv :", r" of -> fv :", r" oo -> ff :", r"H2:", matrix, matrix,
        r" CASPT2 State  0: Energy = +-\d+\.\d{10}", r" CASPT2 State  1: Energy = +-\d+\.\d{10}"]),
            "water: the report's lines in order", r)
    # A closed shell: the alpha and beta diagonal Fock elements equal the spin average.
    lines = report(r)
    start = lines.index("e,ea,eb:") + 1 if "e,ea,eb:" in lines else len(lines)
    rows = []
    for l in lines[start:]:
        if not l.split() or not NUMBER.fullmatch(l.split()[0]):
            break
        rows.append(l.split())
    # (to the CI's convergence: the MCSCF's spin densities differ by its residual)
    c.check(len(rows) == 24 and all(max(map(float, x)) - min(map(float, x)) < 1e-9 for x in rows),
            "water: the e,ea,eb columns agree for a closed shell", r)
    # Full valence, no inactive orbital: the pair energy and the o-hole classes vanish.
    c.check(any(l == "E2(vvoo) =   0.00000000" for l in r.lines), "water: E2(vvoo) = 0", r)
    e = states(r)
    c.check(len(e) == 2 and e[0] < e[1], "water: two ascending state energies %s" % e, r)
    c.check(e and abs(e2e.eng_energy(r) - e[0]) < 1e-9, "water: Energy is that of state 0", r)
    for n, rn in zip((2, 3), runs[1:]):
        c.check(rn.returncode == 0 and same_report(report(r), report(rn)),
                "water: the report on %d processes is that of one" % n, rn)

if e2e.part("pairs"):
    runs = e2e.on_nodes(lambda n: caspt2(
        WATER, "core=1 occupied=2 virtual=1 convergence=1e-8", control="state=0,2 print=pairs",
        nodes=n, basis="sto-3g.in"))
    traced = [l for l in report(runs[0]) if re.match(r"^ +\d+: \|", l) or l.startswith("       |")]
    c.check(runs[0].returncode == 0 and len(traced) > 100, "pairs: the trace is printed", runs[0])
    tail = [report(r)[report(r).index("E0:"):] if "E0:" in report(r) else [] for r in runs]
    for n, t in zip((2, 3), tail[1:]):
        c.check(t and t == tail[0], "pairs: the trace on %d processes is that of one" % n, runs[n - 1])
    plain = caspt2(WATER, "core=1 occupied=2 virtual=1 convergence=1e-8", control="state=0,2",
                   basis="sto-3g.in")
    c.check(plain.returncode == 0 and not any(re.match(r"^ +\d+: \|", l) for l in plain.lines),
            "pairs: no trace without print=pairs", plain)
    cation = WATER.replace("units=bohr", "units=bohr charge=1 mult=2")
    r = caspt2(cation, "core=1 occupied=1 virtual=0 convergence=1e-8", control="print=pairs",
               basis="sto-3g.in")
    c.check(r.returncode == 0 and e2e.lines_in_order(r, [
        r"VFFF\(a\):", r"    0: \|2\|\|", r"       \|1\|\|  s=1,t=0,u=0, s=-1 p= 1",
        r"VFFF\(b\):", r"VFFF\(OK\):"]), "pairs: one alpha electron in one orbital", r)

if e2e.part("stops"):
    r = caspt2(WATER, "occupied=1 virtual=1", control="state=0,5")
    c.check(r.returncode != 0 and any("5 states asked for ($control state), but the active space "
                                      "holds 4 determinants" in l for l in r.lines),
            "more states than determinants: refused", r)
    r = caspt2(WATER, "occupied=1 virtual=1", control="state=2,2")
    c.check(r.returncode != 0 and any("the chosen state 2 is not one of the 2" in l
                                      for l in r.lines), "a state past the states: refused", r)
    r = caspt2(WATER, "occupied=1 virtual=1", task="gradient")
    c.check(r.returncode != 0 and any("theory CASPT2 has no analytic gradient" in l
                                      for l in r.lines), "gradient: refused", r)
    c.check(not any("Second Order Correlation Energy" in l for l in r.lines),
            "gradient: refused before any work", r)

c.finish()

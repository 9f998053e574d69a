"""Unrestricted correlated relaxed densities and analytic gradients end to end (theory keyword,
unrestricted transformation, amplitudes, multipliers, spin-blocked density blocks, open-shell
back-transformation, unrestricted orbital relaxation, two-particle density, derivative integrals)
on a distorted methyl radical: against psi4 1.3.2's all-electron UHF-CCSD gradient
(../correlation/reference/cc_open_gradient_psi4.json, made by cc_open_gradient_psi4.py beside it;
psi4 refuses frozen-core coupled-cluster gradients); with the default frozen C 1s, CID, CISD, CCD,
CCD4S, CCD4ST and CCSD against central differences of the program's own energies (steps of 1e-3
and 2e-3 bohr), with the AO ladder and with stored all-virtual integrals (`$ci v4=1`); water run
unrestricted against the closed-shell gradients; the printed report and its natural occupations on
1, 2 and 3 processes. UHF CCSD(T) (CCSD4T) against psi4's all-electron gradient
(cc_open_triples_psi4.json, made by cc_open_triples_psi4.py), the CCSD4T family with the C 1s
frozen against central differences. UHF MP3 (the relaxed density its driver leaves, no
multipliers) against psi4's all-electron occ gradients (mp3_gradient_psi4.json, made by
mp3_gradient_psi4.py: the methyl radical with reference uhf, water with reference rhf, here run
unrestricted and closed-shell), with the C 1s frozen against central differences."""

import json
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
with open(os.path.join(source, "tests", "e2e", "data", "hf_reference.json")) as f:
    hf_reference = json.load(f)
with open(os.path.join(source, "tests", "correlation", "reference",
                       "cc_open_gradient_psi4.json")) as f:
    psi4_file = json.load(f)
psi4 = psi4_file["results"]
with open(os.path.join(source, "tests", "correlation", "reference",
                       "cc_open_triples_psi4.json")) as f:
    triples_file = json.load(f)
triples_psi4 = triples_file["gradients"]
assert triples_file["atoms_bohr"] == psi4_file["atoms_bohr"]
with open(os.path.join(source, "tests", "correlation", "reference",
                       "mp3_gradient_psi4.json")) as f:
    mp3_file = json.load(f)
mp3_psi4 = mp3_file["results"]
assert mp3_file["atoms_bohr"]["ch3"] == psi4_file["atoms_bohr"]
# The distorted methyl radical of the psi4 reference, in bohr.
molecules = {"bohr_in_angstrom": hf_reference["bohr_in_angstrom"], "molecules": {
    "ch3": {"multiplicity": 2,
            "atoms_bohr": [[{"C": 6, "H": 1}[a[0]]] + a[1:] for a in psi4_file["atoms_bohr"]]},
    "h2o": hf_reference["molecules"]["h2o"],
    "h2o_bohr": {"multiplicity": 1,
                 "atoms_bohr": [[8 if a[0] == "O" else 1] + a[1:]
                                for a in mp3_file["atoms_bohr"]["h2o"]]}}}

REPORT = [r" Integral Transformation:", r" CCSD:", r" E\(CCSD\) = .*", r" E1\(CCSD\):",
          r" Density Matrix Transformation:", r" HF Response Contributions:",
          r" iter\.  0: g = \d\.\d{8}", r" Kinetic Energy = .*", r" Dipole  Moment = .*",
          r" Quadrupole Moment = .*", r" occupation numbers:", r"eng>\$Energy"]
# C x, H1 y, H1 z (atom, axis).
COORDINATES = ((0, 0), (1, 1), (1, 2))
STEP = 1e-3


def run(theory, task="energy", basis="sto-3g", groups="", nodes=1, shift=None, name="ch3"):
    text = "$control theory=%s task=%s basis=%s.in $end\n" % (theory, task, basis)
    text += "$scf convergence=1e-10 $end\n" + groups
    text += e2e.reference_molecule(molecules, name, shift)
    return e2e.run(text, nodes=nodes, env={"basis": basis_dir})


def flat_gradient(r):
    return [x for row in e2e.eng_gradient(r) for x in row]


def check_differences(label, r, theory, basis, groups, coordinates=COORDINATES, tol=5e-8):
    """The analytic gradient of run r against central differences; returns the table row."""
    def energy_at(shift):
        return e2e.eng_energy(run(theory, basis=basis, groups=groups, shift=shift))

    return e2e.check_gradient_differences(c, label, r, energy_at, coordinates, 4, STEP, tol)


def against_psi4(theory, reference):
    """Every electron correlated against psi4's analytic gradients (reference(basis): total and
    gradient): STO-3G on 1 process, cc-pVDZ with the AO ladder on 2 and with the stored
    all-virtual integrals on 3."""
    for basis, groups, nodes in (("sto-3g", "", 1), ("cc-pvdz", "", 2),
                                 ("cc-pvdz", "$ci v4=1 $end\n", 3)):
        label = "ch3/%s %s all-electron %son %d" % (basis, theory.upper(), groups.strip() + " ",
                                                      nodes)
        want = reference(basis)
        r = run(theory, "gradient", basis, "$scf core=0 $end\n" + groups, nodes)
        c.has_line(r, " N=%3d, Nc= 0, No= 5, 4, Nv=%3d,%3d" %
                   ((8, 3, 4) if basis == "sto-3g" else (29, 24, 25)), "%s: no frozen core" % label)
        e, g = e2e.eng_energy(r), flat_gradient(r)
        ref = [x for row in want["gradient"] for x in row]
        c.check(e is not None and abs(e - want["total"]) < 1e-8,
                "%s: E %s against psi4 %.10f" % (label, e, want["total"]), r)
        c.check(len(g) == 12 and max(abs(x - y) for x, y in zip(g, ref)) < 1e-7,
                "%s: gradient %s against psi4 %s" % (label, g, ref), r)


if e2e.part("psi4"):
    # Every electron correlated against psi4's analytic UHF-CCSD gradients, with the AO ladder
    # and with stored all-virtual integrals.
    against_psi4("ccsd", lambda basis: psi4["ch3/%s" % basis]["ccsd"])

if e2e.part("triples"):
    # UHF CCSD(T) (CCSD4T), every electron correlated, against psi4's analytic gradients
    # (cc_open_triples_psi4.json): STO-3G on 1 process, cc-pVDZ with the AO ladder on 2 and the
    # stored all-virtual integrals on 3; then CCSD4T, CCSD4T#1 and CCSD4T#2 with the C 1s frozen
    # against central differences (STO-3G).
    against_psi4("ccsd4t", lambda basis: triples_psi4["ch3/%s" % basis])
    table = []
    for k, theory in enumerate(("ccsd4t", "ccsd4t#1", "ccsd4t#2")):
        groups = "$ci v4=%d $end\n" % (k % 2)
        label = "sto-3g %s v4=%d" % (theory.upper(), k % 2)
        r = run(theory, "gradient", "sto-3g", groups, nodes=1 + k)
        table.append(check_differences(label, r, theory, "sto-3g", groups))
    print("\n".join(table))

if e2e.part("mp3"):
    # UHF MP3, every electron correlated, against psi4's analytic occ gradients: the methyl
    # radical in STO-3G on 1 process and cc-pVDZ on 2, water (reference rhf in psi4) run
    # unrestricted on 3 and, through the closed-shell front end, on 1; then the C 1s frozen (the
    # default) against central differences.
    for name, basis, nodes, restrict, counts in (
            ("ch3", "sto-3g", 1, 0, "  8, Nc= 0, No= 5, 4, Nv=  3,  4"),
            ("ch3", "cc-pvdz", 2, 0, " 29, Nc= 0, No= 5, 4, Nv= 24, 25"),
            ("h2o_bohr", "cc-pvdz", 3, 0, " 24, Nc= 0, No= 5, 5, Nv= 19, 19"),
            ("h2o_bohr", "cc-pvdz", 1, 1, " 24, Nc= 0, No= 5, Nv= 19")):
        want = mp3_psi4["%s/%s" % (name[:3], basis)]
        label = "%s/%s %sMP3 all-electron on %d" % (name[:3], basis, "RU"[1 - restrict] + "HF-",
                                                     nodes)
        r = run("mp3", "gradient", basis, "$scf core=0 restrict=%d $end\n" % restrict, nodes,
                name=name)
        c.has_line(r, " N=" + counts, "%s: no frozen core" % label)
        e, g = e2e.eng_energy(r), flat_gradient(r)
        ref = [x for row in want["gradient"] for x in row]
        c.check(e is not None and abs(e - want["total"]) < 1e-8,
                "%s: E %s against psi4 %.10f" % (label, e, want["total"]), r)
        c.check(len(g) == len(ref) and max(abs(x - y) for x, y in zip(g, ref)) < 1e-7,
                "%s: gradient %s against psi4 %s" % (label, g, ref), r)
    r = run("mp3", "gradient", "sto-3g", nodes=3)
    print(check_differences("sto-3g MP3", r, "mp3", "sto-3g", ""))

if e2e.part("report"):
    # CCSD/cc-pVDZ with the C 1s frozen (the default) on 1, 2 and 3 processes: the report, the
    # same lines and gradient everywhere.
    runs = e2e.on_nodes(lambda n: run("ccsd", "gradient", "cc-pvdz", nodes=n))
    r = runs[0]
    c.check(r.returncode == 0 and e2e.lines_in_order(r, REPORT), "ch3 CCSD: the report in order",
            r)
    c.has_line(r, " N= 29, Nc= 1, No= 4, 3, Nv= 24, 25", "ch3 CCSD: the transformation's counts")
    occ = e2e.occupations(r)
    c.check(len(occ) == 29 and abs(sum(occ) - 9.0) < 1e-8 and occ == sorted(occ, reverse=True)
            and 0.0 <= occ[-1] and occ[0] < 2.0 + 1e-4,
            "ch3 CCSD: 29 natural occupations in [0, 2 + 1e-4], largest first, Tr(D S) = 9: %s"
            % occ, r)
    # The DIIS coefficients of the amplitude iterations may differ in their last digit with the
    # summation order of the processes: every other line is the same.
    def report(r):
        return [l for l in e2e.report_to_occupations(r, " CCSD:") if not l.startswith(" diis:")]

    g, lines = flat_gradient(r), report(r)
    for n, rn in zip((2, 3), runs[1:]):
        gn = flat_gradient(rn)
        c.check(rn.returncode == 0 and report(rn) == lines and len(lines) > 40,
                "ch3 CCSD: the same lines on %d processes" % n, rn)
        c.check(len(gn) == 12 and max(abs(x - y) for x, y in zip(g, gn)) < 1e-9,
                "ch3 CCSD: the same gradient on %d processes" % n, rn)

if e2e.part("differences"):
    # Every keyword with the C 1s frozen against central differences, STO-3G, the AO ladder and
    # the stored all-virtual integrals in turn; the table goes to the test's output.
    table = []
    for k, theory in enumerate(("ccsd", "ccd", "cid", "cid", "cisd", "ccd4s", "ccd4st")):
        groups = "$ci v4=%d $end\n" % (k % 2)
        label = "sto-3g %s v4=%d" % (theory.upper(), k % 2)
        r = run(theory, "gradient", "sto-3g", groups, nodes=1 + k % 3)
        table.append(check_differences(label, r, theory, "sto-3g", groups))
    print("\n".join(table))

if e2e.part("closed"):
    # Water run unrestricted gives the closed-shell gradients (O 1s frozen).
    for k, (theory, basis) in enumerate((("ccsd", "cc-pvdz"), ("ccsd", "sto-3g"),
                                         ("ccd", "sto-3g"), ("cid", "sto-3g"),
                                         ("cisd", "sto-3g"), ("ccd4s", "sto-3g"),
                                         ("ccd4st", "sto-3g"), ("mp3", "sto-3g"))):
        nodes = 1 + k % 3
        label = "water/%s %s restrict=0 on %d" % (basis, theory.upper(), nodes)
        closed = run(theory, "gradient", basis, nodes=nodes, name="h2o")
        open_ = run(theory, "gradient", basis, "$scf restrict=0 $end\n", nodes, name="h2o")
        g0, g1 = flat_gradient(closed), flat_gradient(open_)
        c.check(len(g0) == 9 and len(g1) == 9 and max(abs(x - y) for x, y in zip(g0, g1)) < 1e-8,
                "%s: gradient %s against the closed shell %s" % (label, g1, g0), open_)
        e0, e1 = e2e.eng_energy(closed), e2e.eng_energy(open_)
        c.check(e0 is not None and e1 is not None and abs(e0 - e1) < 1e-9,
                "%s: energy %s against %s" % (label, e1, e0), open_)

if e2e.part("stops"):
    # Amplitudes that are no solutions give no gradient (an energy they still give).
    r = run("ccsd", "gradient", "sto-3g", "$ci iterations=3 $end\n", nodes=2)
    c.check(r.returncode != 0 and not e2e.eng_gradient(r), "3 iterations: no gradient", r)
    c.contains(r, "\n The CCSD amplitude equations did not converge: no gradient",
               "3 iterations: message")
    # The fourth-order keywords have no unrestricted method, and a keyword that names nothing
    # would give the reference energy: both refused before the reference.
    for theory, text in (("mp4sdq", "theory MP4SDQ has no unrestricted form"),
                         ("ccsd(t)", "theory CCSD(T) names no method of this program")):
        r = run(theory, "energy", "sto-3g", nodes=2)
        c.check(r.returncode != 0, "%s: non-zero exit" % theory, r)
        c.contains(r, text, "%s: message" % theory)
        c.check("Hartree-Fock Equations" not in r.stdout, "%s: stops before the SCF" % theory, r)

c.finish()

"""The second steps end to end through the post-Hartree-Fock dispatcher, against psi4 1.3.2
(../correlation/reference/mc_second_psi4.json, made by mc_second_psi4.py beside it with the
settings inside; ms0 false, so that psi4 lists the triplets with Ms = 0 as we do).

Parts: `cispt2` water with the O 1s frozen in STO-3G and in 6-31G: E0 + the "E1:" values against
psi4's detci roots above the reference (ex_level 1), ra and rb zero, each state's E the sum of
its printed terms, "Energy" the E of the chosen state, the same lines on 1, 2 and 3 processes;
`mrcisd` water/cc-pVDZ after the MCSCF of tests/e2e/test_mcscf.py: the class sizes, the "E:" row
against psi4's CASSCF roots (the lowest one also the MCSCF energy), the couplings' shape, the stop
that says no MRCI energy is computed, the same lines on 1, 2 and 3 processes, and all electrons
active (no inactive orbital: the vo and fo classes empty); `stops` what is refused before the
SCF."""

import json
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
data_dir = os.path.join(source, "tests", "correlation", "data")
with open(os.path.join(source, "tests", "correlation", "reference", "mc_second_psi4.json")) as f:
    psi4 = json.load(f)["roots"]

WATER = """$molecule units=bohr
 cartesian
  8 0.0 0.0 -0.12942
  1 0.0 -1.49413 1.02743
  1 0.0 1.49413 1.02743
$end
"""
WATER_631G = ("$molecule units=bohr\n cartesian\n  8 0.1 -0.2 0.15\n  1 1.5 0.9 -0.4\n"
              "  1 -1.3 1.1 0.3\n$end\n")
NO_MRCI = "it computes no MRCI energy"


def row_after(r, title):
    """The numbers of the line after the line `title`."""
    k = r.lines.index(title) if title in r.lines else -1
    return [float(x) for x in r.lines[k + 1].split()] if k >= 0 else []


def value(r, name):
    """Every " name = value" line's value, in order."""
    pattern = re.compile(r"^ %s *= +(-?\d+\.\d+)$" % re.escape(name))
    return [float(m.group(1)) for m in map(pattern.match, r.lines) if m]


def cispt2(basis, molecule, state="2,5", nodes=1, groups="", env_dir=None, scf=""):
    text = ("$control task=energy theory=cispt2 basis=%s state=%s $end\n"
            "$scf convergence=1e-10%s $end\n" % (basis, state, scf) + groups + molecule)
    return e2e.run(text, nodes=nodes, env={"basis": env_dir or basis_dir})


def report(r):
    """The lines from " E0 =" on, up to the energy block."""
    k = next((i for i, l in enumerate(r.lines) if l.startswith(" E0 =")), len(r.lines))
    out = []
    for line in r.lines[k:]:
        if line.startswith("eng>") or line.startswith(" time:") or line.startswith("  E  ="):
            break
        out.append(line)
    return out


def same_report(a, b):
    """Whether two reports agree: the same text lines, and the rows of numbers (the energies and
    the vectors, whose signs may differ where two components tie in magnitude) the same in
    magnitude to 1e-9."""
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        try:
            u, v = [float(t) for t in x.split()], [float(t) for t in y.split()]
        except ValueError:
            if x != y:
                return False
            continue
        if len(u) != len(v) or any(abs(abs(p) - abs(q)) > 1e-9 for p, q in zip(u, v)):
            return False
    return True


if e2e.part("cispt2"):
    for label, basis, molecule, where, roots in (
            ("STO-3G", "sto-3g.in", WATER, basis_dir, psi4["cis_sto3g"]),
            ("6-31G", "basis_6-31g_ho.in", WATER_631G, data_dir, psi4["cis_631g"])):
        runs = e2e.on_nodes(lambda n: cispt2(basis, molecule, nodes=n, env_dir=where))
        r = runs[0]
        c.check(r.returncode == 0, "%s: exit 0" % label, r)
        e0 = value(r, "E0")
        e1 = row_after(r, "E1:")
        c.check(len(e0) == 1 and len(e1) == 5, "%s: E0 and five E1 values" % label, r)
        if len(e0) == 1 and len(e1) == 5:
            c.check(abs(e0[0] - roots[0]) < 1e-8, "%s: E0 %.8f against psi4's reference %.10f"
                    % (label, e0[0], roots[0]), r)
            for k in range(5):
                c.check(abs(e0[0] + e1[k] - roots[k + 1]) < 1e-8,
                        "%s: E0 + E1[%d] = %.10f against psi4 root %d %.10f"
                        % (label, k, e0[0] + e1[k], k + 1, roots[k + 1]), r)
        c.check(all(x == 0 for x in value(r, "ra") + value(r, "rb"))
                and len(value(r, "ra")) == 5, "%s: ra and rb zero for five states" % label, r)
        terms = [value(r, n) for n in ("Eaa", "Ebb", "Eab", "Eaaa", "Ebbb", "Eaab", "Eabb")]
        e2, e = value(r, "E2"), value(r, "E")
        for q in range(len(e)):
            total = sum(t[q] for t in terms)
            c.check(abs(total - e2[q]) < 2e-8 and abs(e0[0] + e1[q] + e2[q] - e[q]) < 2e-8,
                    "%s: state %d, E2 and E the sums of their terms" % (label, q + 1), r)
        c.check(len(e) == 5 and abs(e2e.eng_energy(r) - e[2]) < 1e-8,
                "%s: Energy is the E of state IE = 2" % label, r)
        for n, rn in zip((2, 3), runs[1:]):
            c.check(rn.returncode == 0 and same_report(report(rn), report(r))
                    and len(report(r)) > 20,
                    "%s: the same report on %d processes" % (label, n), rn)
    # With four active alpha electrons and two virtual orbitals in STO-3G the triples of one
    # spin are empty.
    r = cispt2("sto-3g.in", WATER, state="0,1")
    c.check(value(r, "Eaaa") == [0.0] and value(r, "Ebbb") == [0.0]
            and value(r, "Eaab")[0] < 0, "STO-3G: Eaaa and Ebbb zero, Eaab not", r)


def mrcisd(mcscf_group, nodes=1, task="energy"):
    text = ("$control task=%s theory=mrcisd basis=cc-pvdz.in state=0,3 $end\n" % task
            + "$scf convergence=1e-10 $end\n$mcscf %s $end\n" % mcscf_group + WATER)
    return e2e.run(text, nodes=nodes, env={"basis": basis_dir}, timeout=600)


def mrcisd_report(r):
    """From "NT    =" to the line before the stop."""
    k = next((i for i, l in enumerate(r.lines) if l.startswith("NT    =")), len(r.lines))
    out = []
    for line in r.lines[k:]:
        if NO_MRCI in line:
            break
        out.append(line)
    return out


ITERATION = re.compile(r"^ ITERATION [ \d]\d: E = +(-?\d+\.\d{10}) ")

if e2e.part("mrcisd"):
    runs = e2e.on_nodes(
        lambda n: mrcisd("occupied=4 virtual=2 convergence=1e-9 iterations=300", nodes=n))
    r = runs[0]
    c.check(r.returncode != 0 and any(NO_MRCI in l for l in r.lines),
            "water: the report, then a stop that says no MRCI energy is computed", r)
    sizes = ["NT    =      225", "NTvfa =     5100", "NTvfb =     5100", "NTvoa =     3825",
             "NTvob =     3825", "NTfoa =       90", "NTfob =       90"]
    c.check(e2e.lines_in_order(r, [re.escape(s) for s in sizes] + ["E:", "T:", "Gvfa:", "Gvfb:"]),
            "water: the class sizes from the binomials, then E:, T:, Gvfa:, Gvfb:", r)
    e = row_after(r, "E:")
    mcscf_e = [float(m.group(1)) for m in map(ITERATION.match, r.lines) if m]
    c.check(len(e) == 3 and mcscf_e and abs(e[0] - mcscf_e[-1]) < 1e-9,
            "water: the lowest E: %s is the MCSCF energy %s" % (e[:1], mcscf_e[-1:]), r)
    # The excited roots of a CI at fixed orbitals change to first order with the orbitals:
    # both sides converged to an orbital gradient of 1e-9.
    for k, tol in ((0, 1e-8), (1, 2e-8), (2, 2e-8)):
        c.check(len(e) == 3 and abs(e[k] - psi4["water_cas_roots"][k]) < tol,
                "water: E: root %d against psi4 CASSCF %.10f" % (k, psi4["water_cas_roots"][k]), r)
    # Gvfa: the 17 virtual orbitals as rows, 5100 / 17 = 300 columns each.
    k = r.lines.index("Gvfa:") if "Gvfa:" in r.lines else -1
    rows = r.lines[k + 1:k + 18]
    c.check(k >= 0 and r.lines[k + 18] == "Gvfb:" and all(len(l.split()) == 300 for l in rows),
            "water: Gvfa has 17 rows of 300 couplings", r)
    for n, rn in zip((2, 3), runs[1:]):
        c.check(rn.returncode == r.returncode and same_report(mrcisd_report(rn), mrcisd_report(r))
                and len(mrcisd_report(r)) > 200, "water: the same report on %d processes" % n, rn)
    # All ten electrons active: no inactive orbital, so the vo and fo classes are empty.
    r = mrcisd("occupied=5 virtual=1 convergence=1e-7 iterations=300")
    c.check(e2e.lines_in_order(r, [re.escape(s) for s in (
        "NT    =       36", "NTvfa =     1620", "NTvfb =     1620", "NTvoa =        0",
        "NTvob =        0", "NTfoa =        0", "NTfob =        0")]),
            "no inactive orbital: the vo and fo classes empty", r)

if e2e.part("stops"):
    def refused(r, text, label):
        c.check(r.returncode != 0 and any(text in l for l in r.lines)
                and not any("Hartree-Fock Equations" in l for l in r.lines),
                "%s: refused before the SCF" % label, r)

    refused(mrcisd("occupied=4 virtual=2", task="hessian"), "theory MRCISD", "MRCISD task=hessian")
    refused(mrcisd("occupied=4 virtual=2", task="gradient"), "has no analytic gradient",
            "MRCISD gradient")
    refused(cispt2("sto-3g.in", WATER, state="3,3"), "the chosen state 3 is not one of the 3",
            "CISPT2 state 3 of 3")
    refused(cispt2("sto-3g.in", WATER, state="0,17"),
            "17 states asked for ($control state), but there are 16 single excitations",
            "CISPT2 more states than singles")
    refused(cispt2("sto-3g.in", WATER, groups="$integral direct=1 $end\n"),
            "needs the stored two-electron integrals", "CISPT2 direct integrals")
    refused(cispt2("sto-3g.in", WATER, scf=" restrict=0"),
            "needs a restricted reference", "CISPT2 unrestricted")

c.finish()

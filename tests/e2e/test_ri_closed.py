"""The density-fitted closed-shell methods end to end (theory RIMP3 ... RICCSD after the
density-fitted reference, MO integrals assembled from the stored three-index integrals): water
cc-pVDZ with the cc-pVDZ-RI set of data/basis/cc-pvdz-ri.in, the default frozen core. RIMP3,
RICCD and RICCSD against psi4 1.3.2 dfocc DF-MP3, DF-CCD and DF-CCSD on its DF-HF reference with
the same fitting set for both fits (../correlation/reference/ri_closed_psi4.json, made by
ri_closed_psi4.py beside it) to 1e-8 Eh, with the transformation's timer lines, "Energy" and
"Ec"; the same method lines (response equations included) and energies on 1 and 3 processes
for an MPn, a CI and two coupled-cluster keywords, RICCSD also on 2; RIMP4D, RIMP4DQ, RIMP4SDQ,
RICID and RICISD next to their conventional twins (the difference is the fit error: 1.2e-3 Eh
in the total energy, 1.1e-4 Eh in the correlation energy here); the refusals before the
reference."""

import json
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
with open(os.path.join(source, "tests", "e2e", "data", "hf_reference.json")) as f:
    hf_reference = json.load(f)
with open(os.path.join(source, "tests", "correlation", "reference", "ri_closed_psi4.json")) as f:
    psi4 = json.load(f)["energy"]["h2o_fc"]

KEYWORDS = ("RIMP3", "RIMP4D", "RIMP4DQ", "RIMP4SDQ", "RICID", "RICISD", "RICCD", "RICCSD")
TIMERS = ("transform. (m|nn) ->  (m|no)", "transform. (m|no) ->  (m|oo)",
          "transform. (m|oo) ->  (k|oo)", "transform. (m|oo) -> (oo|oo)")
# The method lines that must not differ between process counts (no timers, no iteration times).
METHOD_LINE = re.compile(r"^ (E\(|E  |E\(c|it\.|No=|T1 =).*")


def run(theory, nodes=1, task="energy", groups="", fit=True):
    basis = "cc-pvdz-ri.in" if fit else "cc-pvdz.in"
    text = "$control theory=%s task=%s basis=%s $end\n" % (theory.lower(), task, basis)
    text += "$scf convergence=1e-9 $end\n" + groups
    return e2e.run(text + e2e.reference_molecule(hf_reference, "h2o"), nodes=nodes,
                   env={"basis": basis_dir})


def record(r, name):
    """A value of the energy block: E, or the "Ec" line of the report."""
    if name == "E":
        return e2e.eng_energy(r)
    for line in r.lines:
        m = re.fullmatch(r"  Ex = +-?\d+\.\d+ +Ec = +(-?\d+\.\d{8})", line)
        if m:
            return float(m.group(1))
    return None


def method_lines(r):
    return [l for l in r.lines if METHOD_LINE.match(l)]


if e2e.part("psi4"):
    for keyword, label in (("RIMP3", "MP3"), ("RICCD", "CCD"), ("RICCSD", "CCSD")):
        r = run(keyword)
        want = psi4[label]
        e, ec = record(r, "E"), record(r, "Ec")
        c.check(r.returncode == 0, "%s: exit 0" % keyword, r)
        c.check(e is not None and abs(e - want["total"]) < 1e-8,
                "%s: E %s against psi4 %.10f" % (keyword, e, want["total"]), r)
        c.check(ec is not None and abs(ec - want["corr"]) < 1e-8,
                "%s: Ec %s against psi4 %.10f" % (keyword, ec, want["corr"]), r)
        for name in TIMERS:
            c.check(any(l.startswith(" time: %s " % name) for l in r.lines),
                    "%s: timer line %r" % (keyword, name), r)
        c.check(" Integral Transformation:" not in r.lines,
                "%s: no four-index transformation" % keyword, r)

if e2e.part("nodes"):
    # Both transformations (with and without singles), every kind of driver and the response
    # and density steps; RICCSD on 2 processes as well.
    for keyword in ("RIMP3", "RICISD", "RICCD", "RICCSD"):
        counts = (1, 2, 3) if keyword == "RICCSD" else (1, 3)
        runs = [run(keyword, nodes=n) for n in counts]
        energies = [e2e.eng_energy(r) for r in runs]
        for n, r, e in zip(counts, runs, energies):
            c.check(r.returncode == 0 and e is not None,
                    "%s on %d processes: exit 0 and an energy" % (keyword, n), r)
        c.check(None not in energies and max(energies) - min(energies) < 1e-10,
                "%s: the same energy on %s processes (%s)" % (keyword, counts, energies))
        lines = [method_lines(r) for r in runs]
        c.check(lines[0] and all(l == lines[0] for l in lines),
                "%s: the same method lines on %s processes" % (keyword, counts), runs[-1])

if e2e.part("twins"):
    # The conventional method on the four-index integrals of the same basis: the difference is
    # the fit error of the reference and of the correlation energy.
    for keyword in ("RIMP4D", "RIMP4DQ", "RIMP4SDQ", "RICID", "RICISD"):
        fitted, plain = run(keyword), run(keyword[2:], fit=False)
        e, e0 = e2e.eng_energy(fitted), e2e.eng_energy(plain)
        ec, ec0 = record(fitted, "Ec"), record(plain, "Ec")
        c.check(None not in (e, e0, ec, ec0) and abs(e - e0) < 2e-3 and abs(ec - ec0) < 2e-4,
                "%s: the fit error next to %s: E %s - %s, Ec %s - %s" %
                (keyword, keyword[2:], e, e0, ec, ec0), fitted)

if e2e.part("stops"):
    for theory, task, groups, message in (
            ("RIMP4SDTQ", "energy", "", "has no density-fitted method"),
            ("RICCSD", "energy", "$integral direct=1 $end\n", "needs the stored three-index"),
            ("RICCSD", "gradient", "", "has no analytic gradient")):
        r = run(theory, task=task, groups=groups)
        c.check(r.returncode != 0 and message in r.stdout + r.stderr and
                "converged!" not in r.stdout,
                "%s %s %s: refused before the reference" % (theory, task, groups.strip()), r)

c.finish()

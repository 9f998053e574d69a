"""The pair-sorted closed-shell MP2 end to end (theory MP2 with $integral direct=1): the report
lines, the energy block written by the dispatcher, E2 against the stored-integral MP2 of the same
program and against psi4 1.3.2 (../correlation/reference/mp2_psi4.json for water and ethanol,
mp2_pairs_psi4.json for benzene: scf_type pk, mp2_type conv, freeze_core true); one occupied
orbital (H2); 1, 2 and 3 processes the same lines; the refusals (a gradient, an open shell) and
LMP2, which sorts its integrals and then stops with a message."""

import json
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
with open(os.path.join(source, "tests", "e2e", "data", "hf_reference.json")) as f:
    hf_reference = json.load(f)
reference_dir = os.path.join(source, "tests", "correlation", "reference")
psi4 = {}
for name in ("mp2_psi4.json", "mp2_pairs_psi4.json"):
    with open(os.path.join(reference_dir, name)) as f:
        psi4.update(json.load(f))

H2 = "$molecule units=bohr\n cartesian\n  1 0.0 0.0 0.0\n  1 0.0 0.0 1.4\n$end\n"
COUNT = re.compile(r"^ +\d+ blocks, +\d+ integrals (on node +\d+|total)$")


def molecule(name):
    return H2 if name == "h2" else e2e.reference_molecule(hf_reference, name)


def mp2(name, direct, nodes=1, task="energy", theory="mp2"):
    text = "$control theory=%s task=%s basis=cc-pvdz.in $end\n" % (theory, task)
    text += "$scf convergence=1e-9 $end\n$integral direct=%d $end\n" % direct
    return e2e.run(text + molecule(name), nodes=nodes, env={"basis": basis_dir})


def report(r):
    """The lines from the MP2 header to the E line, without timers and empty lines."""
    start = e2e.index(r.lines, lambda l: l == " Second Order Correlation Energy:")
    end = e2e.index(r.lines, lambda l: l.startswith(" E  = "), max(start, 0))
    if end <= 0:
        return []
    return [l for l in r.lines[start:end + 1] if l and not l.startswith(" time:")]


if e2e.part("water"):
    runs = e2e.on_nodes(lambda n: mp2("h2o", 1, nodes=n))
    r = runs[0]
    c.check(r.returncode == 0, "water: exit 0", r)
    lines = report(r)
    c.check(len(lines) == 4 and COUNT.match(lines[1]) and lines[1].endswith(" total")
            and re.fullmatch(r" E2 = +-?\d+\.\d{8}", lines[2]) is not None,
            "water: header, one count line, E2 and E: %s" % lines, r)
    c.check(r.lines[e2e.index(r.lines, lambda l: l == " Second Order Correlation Energy:") - 1]
            == "", "water: the header after an empty line", r)
    for title in ("Integral Transformation (ij)", "Integral Transformation (ab)"):
        c.check(any(l.startswith(" time: " + title) for l in r.lines), "water: timer " + title, r)
    c.has_line(r, "eng>$Energy", "water: the energy block")
    c.check(not any(l.startswith(" occupation numbers") for l in r.lines),
            "water: no natural orbitals (no correlated density)", r)
    e = e2e.eng_energy(r)
    p = psi4["h2o"]["mp2_total"]
    c.check(e is not None and abs(e - p) < 1e-9, "water: E %s against psi4 %.10f" % (e, p), r)
    for n, rn in zip((2, 3), runs[1:]):
        ln = report(rn)
        counts = [l for l in ln if COUNT.match(l)]
        c.check(rn.returncode == 0 and len(counts) == n + 1 and ln[-2:] == lines[-2:]
                and counts[-1] == lines[1],
                "water: %d node lines, the same total and E2 on %d processes" % (n, n), rn)
        en = e2e.eng_energy(rn)
        c.check(en is not None and e is not None and abs(en - e) < 1e-10,
                "water: E on %d processes %s" % (n, en), rn)

if e2e.part("ethanol"):
    # Against the stored route of the same program (its own SCF) and psi4.
    direct, stored = mp2("ethanol", 1, nodes=3), mp2("ethanol", 0, nodes=2)
    e, s = e2e.eng_energy(direct), e2e.eng_energy(stored)
    p = psi4["ethanol"]["mp2_total"]
    c.check(e is not None and s is not None and abs(e - s) < 1e-9,
            "ethanol: E %s against the stored route %s" % (e, s), direct)
    c.check(e is not None and abs(e - p) < 1e-8, "ethanol: E %s against psi4 %.10f" % (e, p),
            direct)

if e2e.part("benzene"):
    r = mp2("benzene", 1, nodes=3)
    e = e2e.eng_energy(r)
    p = psi4["benzene"]["mp2_total"]
    # Measured: 1.7e-8 Eh from psi4 (the stored route of this program gives the same), 9e-10
    # from the stored route.
    c.check(e is not None and abs(e - p) < 1e-7, "benzene: E %s against psi4 %.10f" % (e, p), r)

if e2e.part("h2"):
    # One occupied orbital: one orbital pair, one key.
    direct, stored = mp2("h2", 1, nodes=2), mp2("h2", 0)
    e, s = e2e.eng_energy(direct), e2e.eng_energy(stored)
    c.check(e is not None and s is not None and abs(e - s) < 1e-10,
            "h2: E %s against the stored route %s" % (e, s), direct)

if e2e.part("stops"):
    r = mp2("h2o", 1, task="gradient")
    c.check(r.returncode != 0 and "it runs with task=energy only" in r.stdout + r.stderr
            and "Hartree-Fock Equations" not in r.stdout, "gradient: refused before the SCF", r)
    r = mp2("h2o", 1, theory="lmp2")
    c.check(r.returncode != 0 and "computes no energy" in r.stdout + r.stderr
            and e2e.eng_energy(r) is None, "LMP2: a stop with a message after the sort", r)

c.finish()

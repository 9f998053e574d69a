"""Conventional MP2 end to end (theory MP2 through the post-Hartree-Fock dispatcher: stored
integrals, the energy, the Z-vector relaxation, the relaxed density's properties and natural
orbitals, the analytic gradient) against psi4 1.3.2 (../correlation/reference/mp2_psi4.json
and mp2_psi4_gradient.json, made by mp2_psi4.py beside them): water on 1, 2 and 3 processes
with the default frozen core, the all-electron gradients of water and the methyl radical, the
restricted open shell against differences of its own energy, and the keywords without a method.

The geometries are given in bohr, converted with psi4's constant."""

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
with open(os.path.join(reference_dir, "mp2_psi4.json")) as f:
    psi4 = json.load(f)
with open(os.path.join(reference_dir, "mp2_psi4_gradient.json")) as f:
    psi4_gradient = json.load(f)

ITERATION = re.compile(r"^ iter +\d+: g = \d\.\d{10}$")
# The lines of the MP2 report in the order they must come, as regular expressions.
REPORT = [r" Second Order Correlation Energy:", r" E0     = +-?\d+\.\d{8}",
          r" E2\(aa\) = +-?\d+\.\d{8}", r" E2\(bb\) = +-?\d+\.\d{8}",
          r" E2\(ab\) = +-?\d+\.\d{8}", r" E2     = +-?\d+\.\d{8}", r" E      = +-?\d+\.\d{8}",
          r" Kinetic Energy = +-?\d+\.\d{8}", r" Dipole  Moment = \{.*\} \(.*\)",
          r" Quadrupole Moment = \{.*", r" occupation numbers:"]


def molecule(name, shift=None):
    return e2e.reference_molecule(hf_reference, name, shift)


def mp2(name, task="energy", groups="", nodes=1, shift=None):
    text = "$control theory=mp2 task=%s basis=cc-pvdz.in $end\n" % task
    text += "$scf convergence=1e-9 $end\n" + groups
    return e2e.run(text + molecule(name, shift), nodes=nodes, env={"basis": basis_dir})


def value(r, label):
    for line in r.lines:
        m = re.fullmatch(r" %s *= +(-?\d+\.\d{8})" % re.escape(label), line)
        if m:
            return float(m.group(1))
    return None


def max_difference(a, b):
    return max(abs(x - y) for x, y in zip(a, b)) if len(a) == len(b) and a else 1.0


if e2e.part("water"):
    runs = e2e.on_nodes(lambda n: mp2("h2o", "gradient", nodes=n))
    r = runs[0]
    c.check(r.returncode == 0, "water: exit 0", r)
    c.check(e2e.lines_in_order(r, REPORT), "water: the report's lines in order", r)
    c.check(any(ITERATION.match(l) for l in r.lines), "water: Z-vector iterations", r)
    for title in ("Integral Transformation", "Energy and Density Matrix", "Response Contributions",
                  "Density Matrix Transformation"):
        c.check(any(title in l for l in r.lines), "water: timer %s" % title, r)
    p = psi4["h2o"]
    e, e2 = value(r, "E"), value(r, "E2")
    c.check(e is not None and abs(e - p["mp2_total"]) < 1e-8,
            "water: E %s against psi4 %.10f" % (e, p["mp2_total"]), r)
    c.check(e2 is not None and abs(e2 - p["mp2_corr"]) < 1e-8, "water: E2 %s" % e2, r)
    aa, bb, ab = value(r, "E2(aa)"), value(r, "E2(bb)"), value(r, "E2(ab)")
    c.check(None not in (aa, bb, ab) and aa == bb and abs(aa + bb - p["same_spin"]) < 1e-8
            and abs(ab - p["opposite_spin"]) < 1e-8, "water: spin components", r)
    c.check(e is not None and abs(e2e.eng_energy(r) - e) < 1e-7, "water: eng> E= is E", r)
    occ = e2e.occupations(r)
    c.check(len(occ) == 24 and abs(sum(occ) - 10.0) < 1e-8 and occ == sorted(occ, reverse=True)
            and 1.9 < occ[0] < 2.01 and occ[5] < 0.05,
            "water: 24 natural occupations, largest first, summing to 10: %s" % occ, r)
    g = e2e.eng_gradient(r)
    c.check(len(g) == 3 and all(abs(sum(row[k] for row in g)) < 1e-9 for k in range(3)),
            "water: gradient sums to zero", r)
    lines = e2e.report_to_occupations(r, REPORT[0])
    for n, rn in zip((2, 3), runs[1:]):
        c.check(rn.returncode == 0 and e2e.report_to_occupations(rn, REPORT[0]) == lines and
                len(lines) > 20, "water: the same MP2 lines on %d processes" % n, rn)

if e2e.part("gradients"):
    # psi4's analytic conventional MP2 gradients correlate every electron: `$scf core=0`.
    for name in ("h2o", "ch3"):
        r = mp2(name, "gradient", groups="$scf core=0 $end\n")
        g = [x for row in e2e.eng_gradient(r) for x in row]
        want = [x for row in psi4_gradient[name]["gradient"] for x in row]
        c.check(r.returncode == 0 and max_difference(g, want) < 1e-6,
                "%s: all-electron gradient against psi4 (%.1e)" % (name, max_difference(g, want)),
                r)
        e = e2e.eng_energy(r)
        c.check(e is not None and abs(e - psi4_gradient[name]["mp2_total"]) < 1e-8,
                "%s: all-electron energy %s" % (name, e), r)

if e2e.part("rohf"):
    # The restricted open shell: the gradient along one C-H bond coordinate against central
    # differences of the program's own energy (step 1e-3 bohr).
    rohf = "$scf restrict=1 $end\n"
    r = mp2("ch3", "gradient", groups=rohf)
    c.check(r.returncode == 0 and value(r, "E2 (ij -> ab)") is not None,
            "ch3 ROHF: the seven families", r)
    g = e2e.eng_gradient(r)
    h = 1e-3
    for atom, axis in ((1, 0), (0, 2)):
        e = [e2e.eng_energy(mp2("ch3", groups=rohf, shift=(atom, axis, s))) for s in (h, -h)]
        fd = (e[0] - e[1]) / (2 * h) if None not in e else None
        c.check(fd is not None and len(g) == 4 and abs(fd - g[atom][axis]) < 1e-6,
                "ch3 ROHF: gradient (%d,%d) %s against difference %s" %
                (atom, axis, g[atom][axis] if len(g) == 4 else None, fd), r)

if e2e.part("stops"):
    for keyword in ("mp4", "pt3"):
        text = "$control theory=%s task=energy basis=cc-pvdz.in $end\n" % keyword
        r = e2e.run(text + molecule("h2o"), env={"basis": basis_dir})
        c.check(r.returncode != 0 and "names no correlated method of its own" in r.stdout + r.stderr
                and "Hartree-Fock Equations" not in r.stdout,
                "%s: refused before the reference" % keyword, r)

c.finish()

"""Density-fitted MP2 end to end (theory RIMP2 through the post-Hartree-Fock dispatcher, stored
three-index integrals, the default frozen core) against psi4 1.3.2 DF-MP2 on its DF-HF reference
(../correlation/reference/rimp2_psi4.json, made by rimp2_psi4.py beside it: cc-pVDZ with the
cc-pVDZ-RI set of data/basis/cc-pvdz-ri.in for both fits): water on 1, 2 and 3 processes, the
methyl radical unrestricted (spin components), ethanol, all electrons correlated, the
integral-direct form against the stored one (energies, relaxed dipoles and gradients), and the
stops; the closed shell's CPHF-relaxed
density: its dipole against psi4's properties('mp2') (stored in debye, 1 au = 2.541746 D), its
natural occupations summing to the electron count; the closed-shell gradient against psi4's
gradient('mp2') and central differences of the program's own energies.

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
with open(os.path.join(source, "tests", "correlation", "reference", "rimp2_psi4.json")) as f:
    psi4 = json.load(f)

TIMERS = ("Transformation (m|nn) -> (m|no)", "Transformation (m|no) -> (m|vo)", "RI-MP2 Energy",
          "Transformation (m|vo) -> (m|no)", "Transformation (m|no) -> (m|nn)", "Coulomb  Matrix",
          "Exchange Matrix", "CPHF Equations", "RI-MP2 Calculation")
TIGHT = "$scf convergence=1e-8 $end\n"
DEBYE = 2.541746
CPHF_LINE = re.compile(r"^ subspace +\d+: g = +\d+\.\d{8}, time = +\d+\.\d$")


def molecule(name):
    return e2e.reference_molecule(hf_reference, name)


def rimp2(name, task="energy", groups="", nodes=1):
    text = "$control theory=rimp2 task=%s basis=cc-pvdz-ri.in $end\n" % task
    return e2e.run(text + TIGHT + groups + molecule(name), nodes=nodes, env={"basis": basis_dir})


def value(r, label):
    for line in r.lines:
        m = re.fullmatch(r" %s *= +(-?\d+\.\d{8})" % re.escape(label), line)
        if m:
            return float(m.group(1))
    return None


def block(r, labels):
    """The printed MP2 lines (the labels' lines, in order, without timers)."""
    return [l for l in r.lines if re.fullmatch(r" (%s) *= +-?\d+\.\d{8}" % "|".join(
        re.escape(x) for x in labels), l)]


def dipole(r):
    return e2e.energy_block_values(r).get("D", [])


def gradient(r):
    return [x for row in e2e.eng_gradient(r) for x in row]


def check_gradient(r, key, label):
    want = [x for row in psi4["gradient"][key] for x in row]
    got = gradient(r)
    c.check(len(got) == len(want) and max(abs(a - b) for a, b in zip(got, want)) < 1e-6,
            "%s: gradient %s against psi4 %s" % (label, got, want), r)
    c.check(len(got) > 0 and all(abs(sum(got[k::3])) < 1e-9 for k in range(3)),
            "%s: the gradient sums to zero" % label, r)


def check_closed(r, key, label, electrons=None):
    if electrons:
        want = [x / DEBYE for x in psi4["dipole"][key]]
        got = dipole(r)
        c.check(len(got) == 3 and max(abs(a - b) for a, b in zip(got, want)) < 1e-6,
                "%s: relaxed dipole %s against psi4 %s" % (label, got, want), r)
        at = e2e.index(r.lines, lambda l: l == " CPHF Equations:")
        its = [l for l in r.lines[at + 1:] if l.startswith(" subspace")] if at >= 0 else []
        c.check(at > 0 and its and all(CPHF_LINE.match(l) for l in its),
                "%s: the CPHF lines %s" % (label, its[:2]), r)
        occ = e2e.occupations(r)
        c.check(len(occ) > 10 and abs(sum(occ) - electrons) < 1e-8,
                "%s: natural occupations sum to %d (%s)" % (label, electrons, sum(occ)), r)
    p = psi4["energy"][key]
    e, e2 = value(r, "E"), value(r, "E2")
    c.check(r.returncode == 0, "%s: exit 0" % label, r)
    c.check(e2 is not None and abs(e2 - p["mp2_corr"]) < 1e-8,
            "%s: E2 %s against psi4 %.10f" % (label, e2, p["mp2_corr"]), r)
    c.check(e is not None and abs(e - p["mp2_total"]) < 1e-7,
            "%s: E %s against psi4 %.10f" % (label, e, p["mp2_total"]), r)
    eng = e2e.eng_energy(r)
    c.check(eng is not None and e is not None and abs(eng - p["mp2_total"]) < 1e-7 and
            abs(eng - e) < 1e-8, "%s: the energy block holds E (%s)" % (label, eng), r)


if e2e.part("water"):
    runs = e2e.on_nodes(lambda n: rimp2("h2o", "gradient", nodes=n))
    r = runs[0]
    check_closed(r, "h2o_fc", "water", 10)
    for n, rn in zip((1, 2, 3), runs):
        check_gradient(rn, "h2o_fc", "water on %d processes" % n)
    lines = block(r, ("E2", "E"))
    c.check(len(lines) == 2 and lines[0].startswith(" E2 = ") and lines[1].startswith(" E  = "),
            "water: the lines ' E2 = ' and ' E  = ' %s" % lines, r)
    at = [e2e.index(r.lines, lambda l, t=t: l.startswith(" time: " + t)) for t in TIMERS]
    c.check(all(k >= 0 for k in at), "water: the timers %s" % (TIMERS,), r)
    for n, rn in zip((2, 3), runs[1:]):
        c.check(rn.returncode == 0 and block(rn, ("E2", "E")) == lines and
                abs(e2e.eng_energy(rn) - e2e.eng_energy(r)) < 1e-10 and
                max(abs(a - b) for a, b in zip(dipole(rn), dipole(r))) < 1e-9 and
                max(abs(a - b) for a, b in zip(gradient(rn), gradient(r))) < 1e-9,
                "water: the same lines, energy, dipole and gradient on %d processes" % n, rn)
    # One coordinate against central differences of the program's own energies (1e-3 bohr).
    h = 1e-3
    e = [e2e.eng_energy(e2e.run("$control theory=rimp2 task=energy basis=cc-pvdz-ri.in $end\n" +
                                TIGHT + e2e.reference_molecule(hf_reference, "h2o", (1, 2, s)),
                                env={"basis": basis_dir})) for s in (h, -h)]
    fd = (e[0] - e[1]) / (2 * h) if None not in e else None
    c.check(fd is not None and abs(fd - gradient(r)[5]) < 1e-6,
            "water: gradient (1, z) %s against the difference %s" % (gradient(r)[5], fd), r)
    # Every electron correlated.
    r = rimp2("h2o", "gradient", groups="$scf core=0 $end\n", nodes=2)
    check_closed(r, "h2o_ae", "water, core=0", 10)
    check_gradient(r, "h2o_ae", "water, core=0")

if e2e.part("ch3"):
    p = psi4["energy"]["ch3_fc"]
    labels = ("E2aa", "E2bb", "E2ab", "E2", "E")
    runs = [rimp2("ch3", nodes=n) for n in (1, 3)]
    r = runs[0]
    v = {k: value(r, k) for k in labels}
    c.check(r.returncode == 0 and None not in v.values(), "ch3: the five lines %s" % v, r)
    if None not in v.values():
        c.check(abs(v["E2"] - p["mp2_corr"]) < 1e-8 and abs(v["E"] - p["mp2_total"]) < 1e-7,
                "ch3: E2 %.8f, E %.8f against psi4 %.10f, %.10f" %
                (v["E2"], v["E"], p["mp2_corr"], p["mp2_total"]), r)
        c.check(abs(v["E2aa"] + v["E2bb"] - p["same_spin"]) < 1e-8 and
                abs(v["E2ab"] - p["opposite_spin"]) < 1e-8,
                "ch3: same spin %.8f and opposite spin %.8f against psi4 %.10f, %.10f" %
                (v["E2aa"] + v["E2bb"], v["E2ab"], p["same_spin"], p["opposite_spin"]), r)
    c.check(block(runs[1], labels) == block(r, labels) and len(block(r, labels)) == 5,
            "ch3: the same lines on 3 processes", runs[1])
    # The unrestricted gradient against central differences of the program's own energies
    # (1e-3 bohr) along two coordinates.
    r = rimp2("ch3", "gradient", nodes=2)
    check_gradient(r, "ch3_fc", "ch3")
    g = gradient(r)
    h = 1e-3
    for atom, axis in ((1, 0), (2, 1)):
        e = [e2e.eng_energy(e2e.run("$control theory=rimp2 task=energy basis=cc-pvdz-ri.in $end\n" +
                                    TIGHT + e2e.reference_molecule(hf_reference, "ch3",
                                                                   (atom, axis, s)),
                                    env={"basis": basis_dir})) for s in (h, -h)]
        fd = (e[0] - e[1]) / (2 * h) if None not in e else None
        c.check(fd is not None and len(g) == 12 and abs(fd - g[3 * atom + axis]) < 1e-6,
                "ch3: gradient (%d, %d) %s against the difference %s" %
                (atom, axis, g[3 * atom + axis] if len(g) == 12 else None, fd), r)
    # The unrestricted path on a closed shell is the closed one.
    u = rimp2("h2o", groups="$scf restrict=0 $end\n", nodes=2)
    closed = psi4["energy"]["h2o_fc"]["mp2_corr"]
    c.check(value(u, "E2aa") is not None and value(u, "E2aa") == value(u, "E2bb") and
            abs(value(u, "E2") - closed) < 1e-8,
            "water unrestricted: E2aa = E2bb, E2 %s against %.10f" % (value(u, "E2"), closed), u)

if e2e.part("ethanol"):
    r = rimp2("ethanol", "gradient", nodes=3)
    check_closed(r, "ethanol_fc", "ethanol", 26)
    check_gradient(r, "ethanol_fc", "ethanol")

if e2e.part("direct"):
    # The integral-direct form against the stored one: the same lines, energy, relaxed dipole and
    # gradient, on 1, 2 and 3 processes; the closed-shell gradient against psi4 to 1e-7 Eh/bohr
    # (psi4 1.3.2 runs the unrestricted one in its occ module, 2e-7 away from the extrapolated
    # differences below, which the program's gradient meets to 2e-8: 1e-6 there). Both drop
    # integrals below the threshold cutij in their own ways (by shell triples, by fit lists), so
    # the comparison runs at 1e-14, where the gradients agree to their printed digits (at the
    # default 1e-10 they differ by about 1e-10 Eh/bohr).
    cut = "$integral cutij=1e-14 $end\n"
    direct = "$integral direct=1 cutij=1e-14 $end\n"
    for name, key, labels in (("h2o", "h2o_fc", ("E2", "E")),
                              ("ch3", "ch3_fc", ("E2aa", "E2bb", "E2ab", "E2", "E"))):
        stored = rimp2(name, "gradient", groups=cut)
        want = [x for row in psi4["gradient"][key] for x in row]
        for n, r in zip((1, 2, 3), e2e.on_nodes(
                lambda n: rimp2(name, "gradient", groups=direct, nodes=n))):
            a, b = [value(stored, k) for k in labels], [value(r, k) for k in labels]
            g, gs = gradient(r), gradient(stored)
            c.check(r.returncode == 0 and None not in a + b and
                    block(r, labels) == block(stored, labels) and
                    abs(e2e.eng_energy(r) - e2e.eng_energy(stored)) < 1e-10,
                    "%s direct on %d processes: %s against stored %s" % (name, n, b, a), r)
            c.check(len(dipole(r)) == 3 and
                    max(abs(x - y) for x, y in zip(dipole(r), dipole(stored))) < 1e-10,
                    "%s direct on %d processes: relaxed dipole %s against stored %s" %
                    (name, n, dipole(r), dipole(stored)), r)
            c.check(len(g) == len(want) == len(gs) and
                    max(abs(x - y) for x, y in zip(g, gs)) < 1e-10 and
                    max(abs(x - y) for x, y in zip(g, want)) < (1e-7 if name == "h2o" else 1e-6),
                    "%s direct on %d processes: gradient %s against stored %s and psi4 %s" %
                    (name, n, g, gs, want), r)
            c.check(len([l for l in r.lines if CPHF_LINE.match(l)]) ==
                    len([l for l in stored.lines if CPHF_LINE.match(l)]) > 0,
                    "%s direct on %d processes: the CPHF lines" % (name, n), r)
        if name == "ch3":
            # Atom 1, x, against the Richardson extrapolation of central differences with steps
            # 1e-3 and 2e-3 bohr (energies printed to 1e-11 Eh).
            e = {}
            for h in (1e-3, -1e-3, 2e-3, -2e-3):
                e[h] = e2e.eng_energy(e2e.run(
                    "$control theory=rimp2 task=energy basis=cc-pvdz-ri.in $end\n"
                    "$scf convergence=1e-10 $end\n" + cut +
                    e2e.reference_molecule(hf_reference, "ch3", (1, 0, h)),
                    env={"basis": basis_dir}))
            fd = None
            if None not in e.values():
                d1, d2 = (e[1e-3] - e[-1e-3]) / 2e-3, (e[2e-3] - e[-2e-3]) / 4e-3
                fd = (4 * d1 - d2) / 3
            c.check(fd is not None and len(g) == 12 and abs(fd - g[3]) < 2e-8,
                    "ch3 direct: gradient (1, x) %s against the extrapolated difference %s" %
                    (g[3] if len(g) == 12 else None, fd), r)
    # Without a gradient the (m|no) records are freed and the relaxed density is the same.
    r = rimp2("h2o", groups=direct, nodes=3)
    c.check(r.returncode == 0 and len(dipole(r)) == 3 and
            max(abs(x - y) for x, y in zip(dipole(r), dipole(rimp2("h2o", groups=cut)))) < 1e-10,
            "h2o direct energy on 3 processes: relaxed dipole %s" % dipole(r), r)

if e2e.part("stops"):
    # A CPHF threshold below rounding level: the iterations end cleanly (at most 24 products, no
    # step once the residual has vanished) and the gradient is that of psi4.
    r = e2e.run("$control theory=rimp2 task=gradient basis=cc-pvdz-ri.in $end\n"
                "$scf convergence=1e-30 iterations=12 $end\n" +
                e2e.reference_molecule(hf_reference, "h2o"), env={"basis": basis_dir})
    its = [l for l in r.lines if CPHF_LINE.match(l)]
    want = sum(psi4["gradient"]["h2o_fc"], [])
    c.check(r.returncode == 0 and 9 < len(its) <= 24 and len(gradient(r)) == 9 and
            max(abs(a - b) for a, b in zip(gradient(r), want)) < 1e-6,
            "water: CPHF threshold 1e-30 (%d lines), gradient %s" % (len(its), gradient(r)), r)
    r = rimp2("ch3", groups="$scf restrict=1 $end\n")
    c.check(r.returncode != 0 and "needs a closed-shell or an unrestricted reference ($scf "
            "restrict=0)" in r.stdout + r.stderr and "E2" not in r.stdout,
            "ch3 restricted open shell: refused before the reference", r)

c.finish()

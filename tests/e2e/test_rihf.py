"""Density-fitted Hartree-Fock end to end (theory RIHF through the post-Hartree-Fock dispatcher)
against psi4 1.3.2 scf_type df with cc-pVDZ and its JK fitting set (data/rihf_reference.json,
written by tests/scf/tools/rihf_psi4_reference.py): the printed report of water on 1, 2 and 3
processes, quasi-Newton and DIIS; the methyl radical unrestricted and restricted open-shell
(whose gradient psi4 does not have: central differences); ethanol and benzene; theory RIDFT with
functional=hf as the same model; the loop's edge cases and the gate before the gradient of an SCF
that stopped at its iteration limit.

The geometries of data/hf_reference.json are given in bohr, converted with psi4's constant."""

import json
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
data = os.path.join(source, "tests", "e2e", "data")
with open(os.path.join(data, "hf_reference.json")) as f:
    geometry = json.load(f)
with open(os.path.join(data, "rihf_reference.json")) as f:
    psi4 = json.load(f)

QN_LINE = re.compile(r"^ +(\d+) +(-?\d+\.\d{10}) +(-?\d+\.\d{10}) +(\d+\.\d{8}) +(\d+\.\d{8}) "
                     r"+(\d+\.\d)$")
DIIS_LINE = re.compile(r"^ +(\d+) +(-?\d+\.\d{10}) +(-?\d+\.\d{10}) +(\d+\.\d{8}) +(\d+\.\d)$")
QN_HEADER = " it.       energy       energy change    gradient     change       time"
DIIS_HEADER = " it.       energy       energy change    gradient     time"
TIMERS = ("Coulomb Matrix", "Transformation (m|nn) -> (m|no)", "Transformation (m|no) -> (m|oo)",
          "Exchange Matrix", "SCF Equations")
GRADIENT_TIMERS = ("Transformation (m|oo) -> (m|no)", "Transformation (m|no) -> (m|nn)",
                   "One-Electron Gradient", "Coulomb-type Gradient")
TIGHT = "$scf convergence=1e-8 $end\n"


def molecule(name, shift=None):
    return e2e.reference_molecule(geometry, name, shift)


def rihf(name, task="energy", groups=TIGHT, nodes=1, theory="rihf", shift=None):
    text = "$control theory=%s task=%s basis=cc-pvdz.in $end\n" % (theory, task)
    return e2e.run(text + molecule(name, shift) + groups, nodes=nodes, env={"basis": basis_dir})


def energy(r):
    e = e2e.eng_energy(r)
    return float("nan") if e is None else e


def gradient(r):
    return [x for row in e2e.eng_gradient(r) for x in row]


def iterations(r, diis=False):
    return [m for m in ((DIIS_LINE if diis else QN_LINE).match(l) for l in r.lines) if m]


def check_report(r, label, diis=False, spin=False, task="energy"):
    """The printed report of one density-fitted Hartree-Fock evaluation."""
    c.check(r.returncode == 0, "%s: exit 0" % label, r)
    c.has_line(r, DIIS_HEADER if diis else QN_HEADER, "%s: header" % label)
    c.check(("\n" + (DIIS_HEADER if diis else QN_HEADER)) in r.stdout,
            "%s: empty line before the header" % label, r)
    its = iterations(r, diis)
    c.check(len(its) >= 3, "%s: iteration lines" % label, r)
    for m in its:
        if diis:
            v = (int(m.group(1)), float(m.group(2)), float(m.group(3)), float(m.group(4)),
                 float(m.group(5)))
            text = " %3d%18.10f%15.10f%13.8f%9.1f" % v
        else:
            v = (int(m.group(1)), float(m.group(2)), float(m.group(3)), float(m.group(4)),
                 float(m.group(5)), float(m.group(6)))
            text = " %3d%18.10f%15.10f%13.8f%13.8f%9.1f" % v
            c.check(v[4] <= 0.25, "%s: step at most 0.25 in %r" % (label, m.group(0)), r)
        c.check(m.group(0) == text, "%s: format of %r" % (label, m.group(0)), r)
    c.check([int(m.group(1)) for m in its] == list(range(len(its))), "%s: passes 0.." % label, r)
    c.has_line(r, " converged!", "%s: converged" % label)
    c.check(" no convergence!" not in r.lines, "%s: no 'no convergence'" % label, r)
    if diis:
        diis_lines = [l for l in r.lines if l.startswith(" diis:")]
        c.check(len(diis_lines) == len(its) and
                all(re.fullmatch(r" diis:( +-?\d+\.\d{5})+", l) for l in diis_lines),
                "%s: one ' diis:' line per pass" % label, r)
    for t in TIMERS + (GRADIENT_TIMERS if task == "gradient" else ()):
        c.check(any(l.startswith(" time: " + t) for l in r.lines), "%s: timer %s" % (label, t), r)
    start = e2e.index(r.lines, lambda l: l.startswith(" Total   Energy = "))
    c.check(start > 0 and re.fullmatch(r" Total   Energy = +-?\d+\.\d{8}", r.lines[start])
            and r.lines[start + 1].startswith(" Kinetic Energy = ")
            and r.lines[start + 2].startswith(" Dipole  Moment = {")
            and r.lines[start + 3].startswith(" Quadrupole Moment = {"),
            "%s: the reference report" % label, r)
    spin_lines = [i for i, l in enumerate(r.lines) if l.startswith(" Spin Squared = ")]
    if spin:
        c.check(len(spin_lines) == 1 and spin_lines[0] + 1 == start,
                "%s: spin squared line before the report" % label, r)
    else:
        c.check(not spin_lines, "%s: no spin squared line" % label, r)
    c.has_line(r, "eng>$Energy", "%s: energy block" % label)


def close(a, b, tol):
    return len(a) == len(b) and len(a) > 0 and max(abs(x - y) for x, y in zip(a, b)) < tol


if e2e.part("water"):
    want_e, want_g = psi4["energy"]["h2o"], sum(psi4["gradient"]["h2o"], [])
    runs = {}
    for nodes, r in zip((1, 2, 3), e2e.on_nodes(
            lambda nodes: rihf("h2o", "gradient", nodes=nodes))):
        runs[nodes] = r
        check_report(r, "water, %d nodes" % nodes, task="gradient")
        c.check(abs(energy(r) - want_e) < 1e-7, "water energy on %d nodes: %.12f against psi4 "
                "%.12f" % (nodes, energy(r), want_e), r)
        c.check(close(gradient(r), want_g, 1e-6), "water gradient on %d nodes: %s against psi4 %s"
                % (nodes, gradient(r), want_g), r)
        c.check(all(abs(sum(gradient(r)[k::3])) < 1e-9 for k in range(3)),
                "water gradient sums to zero on %d nodes" % nodes, r)
    one = iterations(runs[1])
    for nodes in (2, 3):
        other = iterations(runs[nodes])
        c.check(len(one) == len(other) and all(abs(float(a.group(2)) - float(b.group(2))) < 1e-10
                                               for a, b in zip(one, other)),
                "water: the same iterations on 1 and %d nodes" % nodes, runs[nodes])
        c.check(abs(energy(runs[1]) - energy(runs[nodes])) < 1e-10 and
                close(gradient(runs[1]), gradient(runs[nodes]), 1e-10),
                "water: 1 and %d nodes agree" % nodes, runs[nodes])
    # Without the gradient the same energy and exchange energy.
    r = rihf("h2o", nodes=3)
    ex = [re.search(r" Ex = +(-?\d+\.\d+)", x.stdout) for x in (r, runs[3])]
    c.check(abs(energy(r) - energy(runs[3])) < 1e-10 and all(ex) and
            ex[0].group(1) == ex[1].group(1), "water: task energy gives the same E and Ex", r)
    # The same model as theory RIDFT with the Hartree-Fock functional.
    r = rihf("h2o", "gradient", TIGHT + "$dft functional=hf $end\n", nodes=2, theory="ridft")
    c.check(abs(energy(r) - energy(runs[1])) < 1e-9 and close(gradient(r), gradient(runs[1]), 1e-8),
            "water: RIDFT functional=hf %.12f %s against RIHF %.12f %s"
            % (energy(r), gradient(r), energy(runs[1]), gradient(runs[1])), r)

if e2e.part("diis"):
    want_e, want_g = psi4["energy"]["h2o"], sum(psi4["gradient"]["h2o"], [])
    diis = TIGHT + "$scf procedure=diis $end\n"
    runs = {}
    for nodes, r in zip((1, 2, 3),
                        e2e.on_nodes(lambda nodes: rihf("h2o", "gradient", diis, nodes=nodes))):
        runs[nodes] = r
        check_report(r, "water DIIS, %d nodes" % nodes, diis=True, task="gradient")
        c.check(abs(energy(r) - want_e) < 1e-7, "water DIIS energy on %d nodes: %.12f"
                % (nodes, energy(r)), r)
        c.check(close(gradient(r), want_g, 1e-6), "water DIIS gradient on %d nodes: %s"
                % (nodes, gradient(r)), r)
    for nodes in (2, 3):
        # The same passes; the weights of nearly dependent error vectors differ in the last
        # printed digit.
        one, other = iterations(runs[1], True), iterations(runs[nodes], True)
        c.check(len(one) == len(other) and all(abs(float(a.group(2)) - float(b.group(2))) < 1e-10
                                               for a, b in zip(one, other)) and
                abs(energy(runs[1]) - energy(runs[nodes])) < 1e-10 and
                close(gradient(runs[1]), gradient(runs[nodes]), 1e-10),
                "water DIIS: 1 and %d nodes agree" % nodes, runs[nodes])
    for ref, groups in (("uhf", ""), ("rohf", "$scf restrict=1 $end\n")):
        r = rihf("ch3", groups=diis + groups, nodes=3)
        check_report(r, "ch3 %s DIIS" % ref, diis=True, spin=ref == "uhf")
        want = psi4["energy"]["ch3_" + ref]
        c.check(abs(energy(r) - want) < 1e-7, "ch3 %s DIIS energy %.12f against psi4 %.12f"
                % (ref, energy(r), want), r)

if e2e.part("ch3"):
    want_e, want_g = psi4["energy"]["ch3_uhf"], sum(psi4["gradient"]["ch3_uhf"], [])
    grads = {}
    for nodes in (1, 3):
        r = rihf("ch3", "gradient", nodes=nodes)
        check_report(r, "ch3 UHF, %d nodes" % nodes, spin=True, task="gradient")
        c.check(abs(energy(r) - want_e) < 1e-7, "ch3 UHF energy on %d nodes: %.12f against psi4 "
                "%.12f" % (nodes, energy(r), want_e), r)
        g = grads[nodes] = gradient(r)
        c.check(close(g, want_g, 1e-6), "ch3 UHF gradient on %d nodes: %s" % (nodes, g), r)
    c.check(close(grads[1], grads[3], 1e-10), "ch3 UHF gradient: 1 and 3 nodes agree", None)

    # Restricted open shell: the energy against psi4, the gradient against central differences
    # of the energy along the first C-H bond (x of atom 1) and across it (y of atom 2).
    rohf = TIGHT.replace("1e-8", "1e-9") + "$scf restrict=1 $end\n"
    r = rihf("ch3", "gradient", rohf, nodes=3)
    check_report(r, "ch3 ROHF", task="gradient")
    want = psi4["energy"]["ch3_rohf"]
    c.check(abs(energy(r) - want) < 1e-7, "ch3 ROHF energy %.12f against psi4 %.12f"
            % (energy(r), want), r)
    g, h = gradient(r), 1e-3
    for atom, axis in ((1, 0), (2, 1)):
        plus, minus = (energy(rihf("ch3", groups=rohf, nodes=3, shift=(atom, axis, s)))
                       for s in (h, -h))
        fd = (plus - minus) / (2 * h)
        c.check(len(g) == 12 and abs(g[3 * atom + axis] - fd) < 2e-5,
                "ch3 ROHF gradient %.8f against differences %.8f (atom %d axis %d)"
                % (g[3 * atom + axis] if g else 0, fd, atom, axis), r)

if e2e.part("larger"):
    want_e, want_g = psi4["energy"]["ethanol"], sum(psi4["gradient"]["ethanol"], [])
    r = rihf("ethanol", "gradient", nodes=3)
    check_report(r, "ethanol", task="gradient")
    c.check(abs(energy(r) - want_e) < 1e-7, "ethanol energy %.12f against psi4 %.12f"
            % (energy(r), want_e), r)
    c.check(close(gradient(r), want_g, 1e-6), "ethanol gradient %s" % gradient(r), r)
    r = rihf("benzene", nodes=3)
    check_report(r, "benzene")
    want_e = psi4["energy"]["benzene"]
    c.check(abs(energy(r) - want_e) < 1e-7, "benzene energy %.12f against psi4 %.12f"
            % (energy(r), want_e), r)

if e2e.part("cases"):
    # iterations = 0: one pass (counter 0) with the complete exchange; DIIS runs two passes.
    r = rihf("h2o", groups="$scf iterations=0 $end\n", nodes=3)
    its = iterations(r)
    c.check(r.returncode == 0 and [int(m.group(1)) for m in its] == [0],
            "iterations=0: one pass with counter 0", r)
    c.check(" converged!" not in r.lines and " no convergence!" in r.lines,
            "iterations=0: no convergence", r)
    r = rihf("h2o", groups="$scf iterations=0 procedure=diis $end\n", nodes=3)
    its = iterations(r, diis=True)
    c.check(r.returncode == 0 and [int(m.group(1)) for m in its] == [0, 1],
            "DIIS iterations=0: two passes", r)
    # iterations = 3: passes 0 .. 3, the last without a step.
    r = rihf("h2o", groups="$scf iterations=3 $end\n", nodes=2)
    c.check([int(m.group(1)) for m in iterations(r)] == [0, 1, 2, 3],
            "iterations=3: passes 0 to 3", r)
    # A gradient after an SCF stopped far from convergence: no gradient and a non-zero exit.
    for groups in ("$scf iterations=2 $end\n", "$scf iterations=2 procedure=diis $end\n"):
        r = rihf("h2o", "gradient", groups, nodes=3)
        c.check(r.returncode != 0, "%s: non-zero exit" % groups.strip(), r)
        c.has_line(r, " no convergence!", "%s: no convergence" % groups.strip())
        c.contains(r, "\n SCF is far from convergence\n", "%s: the gate" % groups.strip())
        c.check(not gradient(r) and "Coulomb-type Gradient" not in r.stdout,
                "%s: no gradient" % groups.strip(), r)
    # Close to convergence: the gradient follows with the warning line.
    r = rihf("h2o", "gradient", "$scf iterations=9 $end\n", nodes=3)
    c.check(r.returncode == 0 and len(gradient(r)) == 9 and " no convergence!" in r.lines and
            sum("did not converge" in l for l in r.lines) == 1,
            "iterations=9: a gradient with one warning", r)
    # DIIS keeps its three-index integrals: no direct form.
    r = rihf("h2o", groups="$integral direct=1 $end\n$scf procedure=diis $end\n", nodes=3)
    c.check(r.returncode != 0 and "cannot run with direct integrals" in r.stdout,
            "direct=1 with DIIS: its message", r)

if e2e.part("direct"):
    # The three-index integrals recomputed in every pass: the stored run's energy and gradient,
    # closed shell, unrestricted and restricted open shell (the stored run on the last process
    # count); the same pass lines (all but the time) on every process count.
    direct = "$integral direct=1 $end\n"
    for name, groups, counts in (("h2o", "", (1, 2, 3)), ("ch3", "", (2, 3)),
                                 ("ch3", "$scf restrict=1 $end\n", (1, 2))):
        first = None
        stored = rihf(name, "gradient", TIGHT + groups, nodes=counts[-1])
        for nodes in counts:
            label = "direct %s%s, %d nodes" % (name, " ROHF" if groups else "", nodes)
            r = rihf(name, "gradient", TIGHT + groups + direct, nodes=nodes)
            c.check(r.returncode == 0 and stored.returncode == 0, label + ": exit 0", r)
            c.has_line(r, " converged!", label + ": converged")
            c.check(abs(energy(r) - energy(stored)) < 1e-8, "%s: energy %.12f, stored %.12f"
                    % (label, energy(r), energy(stored)), r)
            c.check(len(gradient(r)) == len(gradient(stored)) > 0 and
                    close(gradient(r), gradient(stored), 1e-7),
                    "%s: gradient %s, stored %s" % (label, gradient(r), gradient(stored)), r)
            c.check("Transformation (m|oo) -> (m|no)" in r.stdout and
                    "Transformation (m|no) -> (m|nn)" not in r.stdout,
                    label + ": the direct gradient's transformations", r)
            # As numbers: a change of +-1e-14 prints as 0.0000000000 or -0.0000000000.
            passes = [tuple(float(x) for x in m.groups()[:5]) for m in iterations(r)]
            first = passes if first is None else first
            c.check(len(passes) > 2 and passes == first,
                    "%s: the pass lines of %d nodes" % (label, counts[0]), r)

c.finish()

"""Hartree-Fock end to end (theory HF through the post-Hartree-Fock dispatcher) against
psi4 1.3.2 (data/hf_reference.json): the printed report of water/cc-pVDZ on 1, 2 and 3
processes, stored and direct integrals, the unrestricted methyl radical, analytic gradients,
the larger molecules, core potentials (HI/def2-SVP), and the stops (a correlated method this
build does not have, a reference that does not suit the method, gradients that do not exist
or belong to an SCF far from convergence).

The geometries are given in bohr, converted with psi4's constant, so that the gradients compare
to 1e-7 (the program's own constant differs in the eighth digit)."""

import json
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
with open(os.path.join(source, "tests", "e2e", "data", "hf_reference.json")) as f:
    reference = json.load(f)

ITERATION = re.compile(r"^ +(\d+) +(-?\d+\.\d{10}) +(-?\d+\.\d{10}) +(\d+\.\d{8}) +(\d+\.\d{8}) "
                       r"+(\d+\.\d)( +\d+)?$")
TIMERS = ("Fock Matrix", "Matrix Multiply", "Plane Rotations", "Diagonalization", "SCF Equations")


def molecule(name, shift=None):
    return e2e.reference_molecule(reference, name, shift)


def hf(name, task="energy", theory="hf", groups="", nodes=1, shift=None):
    basis = reference["molecules"][name].get("basis", "cc-pvdz.in")
    text = "$control theory=%s task=%s basis=%s $end\n" % (theory, task, basis)
    return e2e.run(text + molecule(name, shift) + groups, nodes=nodes, env={"basis": basis_dir})


def numbers(r, tag):
    """The numbers of the energy block's `tag` entry (E, D or G and its continuation lines)."""
    out, inside = [], False
    for line in r.lines:
        if line.startswith("eng> %s=" % tag):
            inside = True
            line = line[len("eng> %s=" % tag):]
        elif not (inside and line.startswith("eng>   ")):
            inside = False
            continue
        out += [float(x) for x in line.replace("eng>", "").split()]
    return out


def iterations(r):
    return [m for m in (ITERATION.match(l) for l in r.lines) if m]


def check_report(r, label, spin=False):
    """The printed report of one SCF evaluation."""
    c.check(r.returncode == 0, "%s: exit 0" % label, r)
    c.check(any(re.fullmatch(r" s=\d\.\de[-+]\d\d", l) for l in r.lines), "%s: s=" % label, r)
    c.contains(r, "\n Hartree-Fock Equations:\n", "%s: SCF title" % label)
    c.check(any(l.startswith(" it.       energy         change         gradient     change"
                             "       time") for l in r.lines), "%s: header" % label, r)
    its = iterations(r)
    c.check(len(its) >= 3, "%s: iteration lines" % label, r)
    for m in its:
        values = (int(m.group(1)), float(m.group(2)), float(m.group(3)), float(m.group(4)),
                  float(m.group(5)), float(m.group(6)))
        formatted = " %3d%18.10f%15.10f%13.8f%13.8f%9.1f" % values + (m.group(7) or "")
        c.check(m.group(0) == formatted, "%s: format of %r" % (label, m.group(0)), r)
        c.check(values[4] <= 0.5, "%s: step at most 0.5 in %r" % (label, m.group(0)), r)
    c.check([int(m.group(1)) for m in its] == list(range(len(its))), "%s: passes 0.." % label, r)
    c.has_line(r, " converged!", "%s: converged" % label)
    for t in TIMERS:
        c.check(any(l.startswith(" time: " + t) for l in r.lines), "%s: timer %s" % (label, t), r)
    total = [l for l in r.lines if l.startswith(" Total   Energy = ")]
    c.check(len(total) == 1 and re.fullmatch(r" Total   Energy = +-?\d+\.\d{8}", total[0]),
            "%s: total energy line" % label, r)
    c.check(any(re.fullmatch(r" Kinetic Energy = +\d+\.\d{8}", l) for l in r.lines),
            "%s: kinetic energy line" % label, r)
    c.check(any(re.fullmatch(r" Dipole  Moment = \{ *-?\d+\.\d{5}, *-?\d+\.\d{5}, *-?\d+\.\d{5}\} "
                             r"\( *\d+\.\d{5}\)", l) for l in r.lines), "%s: dipole line" % label, r)
    c.contains(r, " Quadrupole Moment = {", "%s: quadrupole" % label)
    c.contains(r, "\n  E  = ", "%s: results" % label)
    c.has_line(r, "eng>$Energy", "%s: energy block" % label)
    spin_lines = [i for i, l in enumerate(r.lines) if l.startswith(" Spin Squared = ")]
    if spin:
        c.check(len(spin_lines) == 1 and r.lines[spin_lines[0] + 1].startswith(" Total   Energy")
                and re.fullmatch(r" Spin Squared = +\d+\.\d{6} \( *-?\d+\.\d{6}\)",
                                 r.lines[spin_lines[0]]), "%s: spin squared line" % label, r)
    else:
        c.check(not spin_lines, "%s: no spin squared line" % label, r)


def energy(r):
    e = numbers(r, "E")
    return e[0] if e else float("nan")


if e2e.part("water"):
    want = reference["molecules"]["h2o"]
    runs = {}
    for nodes, r in zip((1, 2, 3), e2e.on_nodes(lambda nodes: hf("h2o", nodes=nodes))):
        runs[nodes] = r
        check_report(r, "water, %d nodes" % nodes)
        c.check(abs(energy(r) - want["energy"]) < 1e-8, "water energy on %d nodes: %.12f"
                % (nodes, energy(r)), r)
        dipole = numbers(r, "D")
        c.check(len(dipole) == 3 and all(abs(a - b) < 1e-6 for a, b in zip(dipole, want["dipole"])),
                "water dipole on %d nodes: %s" % (nodes, dipole), r)
    one = iterations(runs[1])
    for nodes in (2, 3):
        other = iterations(runs[nodes])
        c.check(len(one) == len(other) and all(abs(float(a.group(2)) - float(b.group(2))) < 1e-10
                                               for a, b in zip(one, other)),
                "water: the same iterations on 1 and %d nodes" % nodes, runs[nodes])
        c.check(abs(energy(runs[1]) - energy(runs[nodes])) < 1e-10,
                "water: 1 and %d nodes agree" % nodes, runs[nodes])
    for nodes in (1, 3):
        r = hf("h2o", groups="$integral direct=1 $end\n", nodes=nodes)
        check_report(r, "water direct, %d nodes" % nodes)
        c.check(abs(energy(r) - want["energy"]) < 1e-9 and abs(energy(r) - energy(runs[1])) < 1e-9,
                "water direct energy on %d nodes: %.12f" % (nodes, energy(r)), r)
        c.check(any(l.startswith(" it.") and l.endswith("integrals") for l in r.lines),
                "water direct: integral count column", r)

if e2e.part("ch3"):
    want = reference["molecules"]["ch3"]
    for nodes, groups in ((1, ""), (3, ""), (3, "$integral direct=1 $end\n")):
        label = "ch3, %d nodes%s" % (nodes, ", direct" if groups else "")
        r = hf("ch3", groups=groups, nodes=nodes)
        check_report(r, label, spin=True)
        c.check(abs(energy(r) - want["energy"]) < (1e-9 if groups else 1e-8),
                "%s: energy %.12f" % (label, energy(r)), r)
        spin = [l for l in r.lines if l.startswith(" Spin Squared = ")]
        if spin:
            s2, excess = (float(x) for x in re.findall(r"-?\d+\.\d+", spin[0]))
            c.check(abs(s2 - want["s2"]) < 1e-6 and abs(excess - (s2 - 0.75)) < 2e-6,
                    "%s: <S^2> %r" % (label, spin[0]), r)

if e2e.part("gradient"):
    want = reference["molecules"]["h2o"]
    grads = {}
    for nodes in (1, 3):
        r = hf("h2o", "gradient", groups="$scf convergence=1e-8 $end\n", nodes=nodes)
        check_report(r, "water gradient, %d nodes" % nodes)
        g = grads[nodes] = numbers(r, "G")
        ref = [x for row in want["gradient"] for x in row]
        c.check(len(g) == 9 and max(abs(a - b) for a, b in zip(g, ref)) < 1e-7,
                "water gradient on %d nodes: %s" % (nodes, g), r)
        c.check(len(g) == 9 and all(abs(sum(g[k::3])) < 1e-9 for k in range(3)),
                "water gradient sums to zero on %d nodes" % nodes, r)
        c.check(not any("did not converge" in l for l in r.lines), "converged: no warning", r)
    c.check(len(grads[1]) == 9 and all(abs(a - b) < 1e-10 for a, b in zip(grads[1], grads[3])),
            "water gradient: 1 and 3 nodes agree", None)

    # An SCF stopped by its iteration limit: far from convergence, no gradient; close to it, a
    # gradient with a warning.
    r = hf("h2o", "gradient", groups="$scf iterations=3 $end\n", nodes=3)
    c.check(r.returncode != 0, "3 iterations: non-zero exit", r)
    c.has_line(r, " no convergence!")
    c.contains(r, "\n SCF is far from convergence\n")
    c.check(not numbers(r, "G"), "3 iterations: no gradient", r)
    r = hf("h2o", "gradient", groups="$scf iterations=6 $end\n", nodes=3)
    c.check(r.returncode == 0, "6 iterations: exit 0", r)
    c.has_line(r, " no convergence!")
    c.check(sum("The gradient below belongs to an SCF that did not converge" in l
                for l in r.lines) == 1, "6 iterations: one warning line", r)
    c.check(len(numbers(r, "G")) == 9, "6 iterations: a gradient", r)

if e2e.part("larger"):
    want = reference["molecules"]["ethanol"]
    r = hf("ethanol", "gradient", groups="$scf convergence=1e-8 $end\n", nodes=3)
    check_report(r, "ethanol gradient")
    c.check(abs(energy(r) - want["energy"]) < 1e-8, "ethanol energy %.12f" % energy(r), r)
    g, ref = numbers(r, "G"), [x for row in want["gradient"] for x in row]
    c.check(len(g) == len(ref) and max(abs(a - b) for a, b in zip(g, ref)) < 1e-7,
            "ethanol gradient", r)
    r = hf("benzene", nodes=3)
    check_report(r, "benzene")
    c.check(abs(energy(r) - reference["molecules"]["benzene"]["energy"]) < 1e-8,
            "benzene energy %.12f" % energy(r), r)

if e2e.part("ecp"):
    # Core potentials: the energy against psi4; the gradient sums to zero and matches central
    # differences of the energy (steps 1e-3 and 5e-4 bohr, extrapolated) along the bond.
    want = reference["molecules"]["hi"]
    tight = "$scf convergence=1e-9 $end\n$integral cutij=1e-14 $end\n"
    r = hf("hi", "gradient", groups=tight, nodes=3)
    check_report(r, "HI gradient")
    c.contains(r, " time: ECP Gradient", "HI: core-potential gradient")
    c.check(abs(energy(r) - want["energy"]) < 1e-8, "HI energy %.12f" % energy(r), r)
    g = numbers(r, "G")
    c.check(len(g) == 6 and all(abs(g[k] + g[k + 3]) < 1e-9 for k in range(3)),
            "HI gradient sums to zero: %s" % g, r)
    fd = []
    for h in (1e-3, 5e-4):
        plus, minus = (energy(hf("hi", groups=tight, nodes=3, shift=(1, 2, s))) for s in (h, -h))
        fd.append((plus - minus) / (2 * h))
    extrapolated = (4 * fd[1] - fd[0]) / 3
    c.check(len(g) == 6 and abs(g[5] - extrapolated) < 1e-7,
            "HI gradient %.9f against differences %.9f" % (g[5] if g else 0, extrapolated), r)

if e2e.part("stops"):
    r = hf("h2o", theory="s_ccsd", nodes=3)
    c.check(r.returncode != 0, "S_CCSD: non-zero exit", r)
    c.contains(r, "\n The small-molecule method S_CCSD is not available in this build\n")
    c.check("Hartree-Fock Equations" not in r.stdout, "S_CCSD: stops before the SCF", r)
    r = hf("ch3", theory="ccsd", groups="$scf restrict=1 $end\n", nodes=3)
    c.check(r.returncode != 0, "CCSD on a restricted open shell: non-zero exit", r)
    c.contains(r, "\n theory CCSD needs a closed-shell reference or an unrestricted reference; "
                  "this reference is restricted open-shell\n")
    r = hf("h2o", "gradient", theory="mp4", nodes=3)
    c.check(r.returncode != 0, "MP4 gradient: non-zero exit", r)
    c.contains(r, "\n theory MP4 has no analytic gradient\n")

c.finish()

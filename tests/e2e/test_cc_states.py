"""The excited and ionised states after the closed-shell reference end to end: CISDI
(theory=cisdi), CCSDI (theory=ccsdi) and CCSDSD (theory=ccsdsd, one excited state of CCSD from a
CIS root) through the dispatcher, and the checks of `state` and `$ci iterations` before the
reference.

The relaxed density of the CISDI state (water/STO-3G at the distorted geometry of the
correlation tests): its dipole equals the derivative of the state energy with respect to an
external field, by central differences at 0.001 au along x, y and z.

CCSDSD: water/cc-pVDZ with the O 1s frozen against psi4 1.3.2 energy('eom-ccsd')
(../correlation/reference/eom_ccsd_psi4.json): the state from CIS root IE is psi4's root IE.
The CCSDSD state's gradient, all electrons, against psi4 1.3.2 gradient('eom-ccsd')
(../correlation/reference/eom_ccsd_gradient_psi4.json): water/STO-3G at the distorted geometry
on 1 and 3 processes, water/cc-pVDZ at the reference geometry on 3; with the O 1s frozen (psi4
refuses that) the cc-pVDZ gradient on 2 processes against central differences of the state
energy; and the dipole of its relaxed density (O 1s frozen) against the derivative of psi4's
EOM-CCSD state energy in a field (../correlation/reference/eom_ccsd_field_psi4.json).

Two electrons (H2 and He in cc-pVDZ): the one-hole and two-hole-one-particle configurations span
every one-electron state, so the CISDI state IE is the IE-th eigenvalue of the core Hamiltonian
plus the nuclear repulsion (../correlation/reference/ip_two_electron_psi4.json, psi4 1.3.2
integrals); the same lines on 1, 2 and 3 processes. CCSDI prints its iteration and leaves
E_HF + E as "Energy". The geometries are given in bohr, converted with psi4's constant."""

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
                       "ip_two_electron_psi4.json")) as f:
    exact = json.load(f)
with open(os.path.join(source, "tests", "correlation", "reference", "eom_ccsd_psi4.json")) as f:
    eom = json.load(f)
with open(os.path.join(source, "tests", "correlation", "reference",
                       "eom_ccsd_gradient_psi4.json")) as f:
    eom_gradient = json.load(f)
with open(os.path.join(source, "tests", "correlation", "reference",
                       "eom_ccsd_field_psi4.json")) as f:
    eom_field = json.load(f)

STATE_LINE = re.compile(r"^ st\. +\d+: e=-?\d+\.\d{10}, g=\d[e.][-+0-9e]*$")
TOTAL = re.compile(r"^ State +(\d+): Total Energy = +(-?\d+\.\d{8})$")
CCSDI_LINE = re.compile(r"^ iter=( *\d+): E=( *-?\d+\.\d{9}), g=( *\d+\.\d{8})$")


def run(name, theory, state, basis="cc-pvdz", groups="", nodes=1, task="energy"):
    text = "$control theory=%s task=%s basis=%s.in%s $end\n" % (
        theory, task, basis, " state=%s" % state if state else "")
    text += "$scf convergence=1e-10 $end\n" + groups
    return e2e.run(text + e2e.correlated_molecule(hf_reference, name), nodes=nodes,
                   env={"basis": basis_dir})


def lines_in_order(r, patterns):
    at = 0
    for pattern in patterns:
        while at < len(r.lines) and not re.fullmatch(pattern, r.lines[at]):
            at += 1
        if at == len(r.lines):
            return False
    return True


def state_lines(r):
    """The state lines, residual norms below 1e-12 (sums in another order) read as 0."""
    out = []
    for l in r.lines:
        if STATE_LINE.match(l):
            head, g = l.split("g=")
            out.append(head + ("g=0" if float(g) < 1e-12 else "g=" + g))
        elif l.startswith(" Iteration ") or TOTAL.match(l):
            out.append(l)
    return out


if e2e.part("two"):
    for name, ie, ne in (("he", 1, 2), ("h2", 1, 2), ("h2", 2, 3)):
        label = "%s CISDI state=%d,%d" % (name, ie, ne)
        want = exact[name]["states"][ie - 1]
        printed = []
        for nodes, r in zip((1, 2, 3), e2e.on_nodes(
                lambda nodes: run(name, "cisdi", "%d,%d" % (ie, ne), nodes=nodes))):
            c.check(r.returncode == 0, "%s on %d: exit 0" % (label, nodes), r)
            totals = [TOTAL.match(l) for l in r.lines if TOTAL.match(l)]
            c.check(len(totals) == 1 and int(totals[0].group(1)) == ie,
                    "%s on %d: one State line for state %d" % (label, nodes, ie), r)
            e = e2e.eng_energy(r)
            c.check(e is not None and abs(e - want) < 1e-9,
                    "%s on %d: Energy %s against the exact %.10f" % (label, nodes, e, want), r)
            c.check(" no convergence!" not in r.lines, "%s on %d: converged" % (label, nodes), r)
            printed.append(state_lines(r))
        c.check(printed[0] and printed[0] == printed[1] == printed[2],
                "%s: the same state lines on 1, 2 and 3 processes" % label)

if e2e.part("ccsdi"):
    for nodes in (1, 3):
        label = "He CCSDI on %d" % nodes
        r = run("he", "ccsdi", "1,2", nodes=nodes)
        c.check(r.returncode == 0, "%s: exit 0" % label, r)
        iters = [CCSDI_LINE.match(l) for l in r.lines if CCSDI_LINE.match(l)]
        c.check(len(iters) > 2 and int(iters[0].group(1)) == 0,
                "%s: the iteration lines" % label, r)
        scf = None
        for line in r.lines:
            m = re.match(r"^ +\d+ +(-?\d+\.\d{10}) ", line)
            if m:
                scf = float(m.group(1))
        e = e2e.eng_energy(r)
        if iters and scf is not None and e is not None:
            last = float(iters[-1].group(2))
            c.check(abs(e - (scf + last)) < 2e-9 and float(iters[-1].group(3)) <= 1e-10,
                    "%s: Energy %.10f = E(HF) %.10f + E %.9f of the converged state" %
                    (label, e, scf, last), r)
        c.check(" occupation numbers:" not in r.lines and "Density Matrix" not in r.stdout,
                "%s: no correlated density" % label, r)

CCSDSD_LINE = re.compile(r"^ it\.( *\d+): E =( *-?\d+\.\d{10}), G =( *\d+\.\d{10})$")

if e2e.part("ccsdsd"):
    for ie, counts in ((1, (1, 2, 3)), (2, (2,)), (3, (3,))):
        want = eom["roots"][ie - 1]
        printed = []
        for nodes in counts:
            label = "water/cc-pvdz CCSDSD state=%d,4 on %d" % (ie, nodes)
            r = run("h2o", "ccsdsd", "%d,4" % ie, groups="$ci ndiis=5,8 $end\n", nodes=nodes)
            c.check(r.returncode == 0, "%s: exit 0" % label, r)
            e = e2e.eng_energy(r)
            c.check(e is not None and abs(e - want) < 1e-7,
                    "%s: Energy %s against psi4 %.10f" % (label, e, want), r)
            c.check(lines_in_order(r, [r" CIS:", r" K=.*", r" state=%d" % ie,
                                       r" T1=1\.00000000, T2=\d\.\d{8}, E2=-?\d\.\d{8}",
                                       r" it\.  0: E = .*",
                                       r" Total Energy = +%.8f" % e if e else "x"]),
                    "%s: the CIS, state, guess, iteration and total lines in order" % label, r)
            its = [l for l in r.lines if CCSDSD_LINE.match(l)]
            printed.append(its)
        c.check(all(p == printed[0] and p for p in printed),
                "CCSDSD state %d: the same iteration lines on %s processes" % (ie, counts))

DIPOLE = re.compile(r"^ Dipole  Moment = \{ *(-?\d+\.\d{5}), *(-?\d+\.\d{5}), *(-?\d+\.\d{5})\}")
DISTORTED_WATER = ("$molecule units=bohr\n cartesian\n  8 0.1 -0.2 0.15\n  1 1.5 0.9 -0.4\n"
                   "  1 -1.3 1.1 0.3\n$end\n")

if e2e.part("field"):
    def field_run(f, nodes=1):
        text = ("$control theory=cisdi task=energy basis=sto-3g.in state=1,2 field=%g,%g,%g $end\n"
                % tuple(f) + "$scf convergence=1e-11 $end\n" + DISTORTED_WATER)
        return e2e.run(text, nodes=nodes, env={"basis": basis_dir})

    r = field_run((0, 0, 0), nodes=2)
    dipoles = [DIPOLE.match(l) for l in r.lines if DIPOLE.match(l)]
    c.check(r.returncode == 0 and dipoles, "CISDI water: the dipole of the relaxed density", r)
    mu = [float(x) for x in dipoles[-1].groups()] if dipoles else [0, 0, 0]
    for axis in range(3):
        e = []
        for sign in (1, -1):
            f = [0.0, 0.0, 0.0]
            f[axis] = sign * 1e-3
            e.append(e2e.eng_energy(field_run(f)))
        if None in e:
            c.check(False, "CISDI water: the energies in a field along axis %d" % axis)
            continue
        slope = (e[0] - e[1]) / 2e-3
        c.check(abs(slope - mu[axis]) < 2e-5,
                "CISDI water: dipole %.5f against dE/dF %.7f along axis %d" %
                (mu[axis], slope, axis), r)

def ccsdsd_water(task, scf, nodes, basis="sto-3g", shift=None):
    """CCSDSD state 1 of water, with `scf` added to the $scf group: in STO-3G the distorted
    water, else the reference geometry (`shift` = (atom, axis, step) moves one coordinate)."""
    molecule = (DISTORTED_WATER if basis == "sto-3g" else
                e2e.reference_molecule(hf_reference, "h2o", shift))
    text = ("$control theory=ccsdsd task=%s basis=%s.in state=1,3 $end\n"
            "$scf convergence=1e-11%s $end\n" % (task, basis, scf) + molecule)
    r = e2e.run(text, nodes=nodes, env={"basis": basis_dir})
    label = "CCSDSD water/%s state=1,3%s %s on %d" % (basis, scf, task, nodes)
    c.check(r.returncode == 0, "%s: exit 0" % label, r)
    return r, label


def check_against_psi4(basis, nodes):
    """The all-electron gradient of `basis` on `nodes` processes against psi4's."""
    want = eom_gradient[basis]
    r, label = ccsdsd_water("gradient", " core=0", nodes, basis)
    c.has_line(r, " N=%3d, Nc= 0, No= 5, Nv=%3d" % ((7, 2) if basis == "sto-3g" else (24, 19)),
               "%s: no frozen core" % label)
    e = e2e.eng_energy(r)
    c.check(e is not None and abs(e - want["energy"]) < 1e-9,
            "%s: Energy %s against psi4 %.10f" % (label, e, want["energy"]), r)
    g = e2e.eng_gradient(r)
    worst = max((abs(a - b) for row, ref in zip(g, want["gradient"]) for a, b in zip(row, ref)),
                default=1.0)
    c.check(len(g) == 3 and worst < 1e-7,
            "%s: gradient against psi4 (largest difference %.1e)" % (label, worst), r)


if e2e.part("gradient"):
    for nodes in (1, 3):
        check_against_psi4("sto-3g", nodes)

if e2e.part("gradient_dz"):
    check_against_psi4("cc-pvdz", 3)
    # With the O 1s frozen: central differences of the state energy along O z and H1 y (H1 z
    # follows from them: the gradient sums to zero over the atoms and the hydrogens mirror each
    # other).
    r, label = ccsdsd_water("gradient", "", 2, "cc-pvdz")
    g = e2e.eng_gradient(r)
    c.check(len(g) == 3 and abs(g[1][1] + g[2][1]) < 1e-9 and abs(g[1][2] - g[2][2]) < 1e-9,
            "%s: the hydrogens' gradients mirror each other" % label, r)

    def energy_at(shift):
        return e2e.eng_energy(ccsdsd_water("energy", "", 1, "cc-pvdz", shift)[0])

    print(e2e.check_gradient_differences(c, label, r, energy_at, ((0, 2), (1, 1)), 3, 1e-3,
                                         1e-6))

if e2e.part("ccsdsd_field"):
    want = eom_field["dipole"]
    for nodes in (1, 2):
        r, label = ccsdsd_water("energy", "", nodes)
        c.check(any(DIPOLE.match(l) for l in r.lines), "%s: the dipole line" % label, r)
        d = [l for l in r.lines if l.startswith("eng> D=")]
        mu = [float(x) for x in d[0][7:].split()] if d else [0.0, 0.0, 0.0]
        worst = max(abs(x - y) for x, y in zip(mu, want))
        c.check(worst < 1e-7, "%s: dipole %s against psi4's field derivative %s" %
                (label, mu, want), r)

if e2e.part("stops"):
    for theory in ("cisdi", "ccsdi", "ccsdsd"):
        for state in (None, "2,2", "0,3"):
            label = "%s state=%s" % (theory, state)
            r = run("h2o", theory, state, basis="sto-3g")
            c.check(r.returncode != 0 and "Hartree-Fock Equations" not in r.stdout,
                    "%s: stops before the reference" % label, r)
            c.contains(r, "give state=IE,NE with 1 <= IE < NE", "%s: the message" % label)
    r = run("h2o", "cisdi", "1,2", basis="sto-3g", groups="$ci iterations=1 $end\n")
    c.check(r.returncode != 0 and "Hartree-Fock Equations" not in r.stdout,
            "cisdi iterations=1: stops before the reference", r)
    c.contains(r, "theory CISDI needs $ci iterations >= 2", "cisdi iterations=1: the message")
    r = run("h2o", "ccsdi", "1,2", basis="sto-3g", task="gradient")
    c.check(r.returncode != 0 and "Hartree-Fock Equations" not in r.stdout,
            "ccsdi gradient: stops before the reference", r)
    c.contains(r, "theory CCSDI has no relaxed density and no analytic gradient",
               "ccsdi gradient: the message")
    r = run("h2o", "cisdi", "1,40", basis="sto-3g")
    c.contains(r, "asks for more states than CISDI has start vectors (12:",
               "cisdi state=1,40: the message")

c.finish()

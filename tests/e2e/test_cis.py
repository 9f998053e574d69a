"""CIS excited states end to end (theory CIS and CISM through the post-Hartree-Fock dispatcher,
cc-pVDZ, stored integrals) against psi4 1.3.2 (../correlation/reference/cis_psi4.json, made by
cis_psi4.py beside it with the settings inside: tdscf_excitations with tda=True, and the
spin-flip matrix of psi4's UHF orbitals built with numpy).

Parts: `water` six singlets on 1, 2 and 3 processes (the report's lines in order, the same lines
everywhere, the energies against psi4, Energy the chosen state); `references` formaldehyde
singlets, the methyl radical on a UHF reference, the unrestricted states of water (its singlets
and its triplets); `field` the dipole change of every state (water; triplet CH2 on UHF) against -d omega/dF by central
differences at fields of 0.001 au along x, y and z; `spinflip` CISM of triplet CH2 and NH and
of water (its triplets) on 1 and 3 processes; `stops` what the method refuses."""

import json
import math
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
with open(os.path.join(source, "tests", "correlation", "reference", "cis_psi4.json")) as f:
    psi4 = json.load(f)
BOHR = 0.52917721067

HEADER = [" st.      Total       Excitation   Wavelength   Transition    Dipole  ",
          " No.      Energy      Energy         (nm)       Moment        Change  "]
ROW = re.compile(r"^ [ \d]{2}\d [ -]*\d+\.\d{8} [ -]*\d+\.\d{8} [ -]*\d+\.\d{6} [ -]*\d+\.\d{8}"
                 r" [ -]*\d+\.\d{6}$")
ITERATION = re.compile(r"^ iteration [ \d]\d: subspace = [ \d]{2}\d, rmax = \d\.\de[-+]\d\d, "
                       r"time = [ \d]{3}\d\.\d$")
CONFIGURATION = {False: re.compile(r"^ [ \d]{2}\d -> [ \d]{3}\d : [ -]*\d\.\d{7}$"),
                 True: re.compile(r"^ [ \d]{2}\d([ab]) -> [ \d]{3}\d\1 : [ -]*\d\.\d{7}$")}
SPIN_FLIP = re.compile(r"^ K=[ \d]{2}\d: E=(?:[ -]*\d+\.\d{8},)+ g=(?:\d[e][-+]\d\d,)*"
                       r"\de[-+]\d\d$")


def molecule(name):
    atoms = psi4["geometries_angstrom"][name]
    lines = ["$molecule units=bohr multiplicity=%d" % psi4["multiplicity"][name], " cartesian"]
    lines += ["  %d %.12f %.12f %.12f" % (a[0], a[1] / BOHR, a[2] / BOHR, a[3] / BOHR)
              for a in atoms]
    return "\n".join(lines) + "\n$end\n"


def cis(name, theory="cis", states="1,6", groups="", control="", nodes=1):
    text = ("$control task=energy theory=%s state=%s basis=cc-pvdz.in %s $end\n"
            % (theory, states, control) + "$scf convergence=1e-9 $end\n" + groups)
    return e2e.run(text + molecule(name), nodes=nodes, env={"basis": basis_dir}, timeout=600)


def table(r):
    """The spectrum rows: (state, total, omega, nm, |mu_T|, |d mu|)."""
    return [[float(x) for x in l.split()] for l in r.lines if ROW.match(l)]


def spin_flip_energies(r):
    lines = [l for l in r.lines if SPIN_FLIP.match(l)]
    return [float(x) for x in lines[-1].split("E=")[1].split(" g=")[0].split(",")[:-1]] \
        if lines else []


def block(r):
    """The CIS report without its timer and time columns; residuals below 1e-13 (a subspace
    that holds the exact solution leaves the rounding of the Fock sums, which depends on the
    number of processes) read as 0."""
    start = e2e.index(r.lines, lambda l: l == " Configuration Interaction with Single Substitutions:")
    end = e2e.index(r.lines, lambda l: l.startswith(" occupation numbers:"))
    noise = lambda m: "0" if float(m.group(0)) < 1e-13 else m.group(0)
    return [re.sub(r"\d\.?\d*e-\d\d", noise, re.sub(r"time = .*", "", l))
            for l in r.lines[start:end] if not l.startswith(" time:")] if start >= 0 else []


def close(a, b, tol):
    return len(a) == len(b) and len(a) > 0 and all(abs(x - y) < tol for x, y in zip(a, b))


def in_order(r, tests):
    at = 0
    for test in tests:
        at = e2e.index(r.lines, test, at)
        if at < 0:
            return False
        at += 1
    return True


if e2e.part("water"):
    runs = e2e.on_nodes(lambda n: cis("h2o", nodes=n))
    r = runs[0]
    c.check(r.returncode == 0, "water: exit 0", r)
    c.check(in_order(r, [lambda l: l == " Configuration Interaction with Single Substitutions:",
                         lambda l: re.fullmatch(r" N = +24, Na = +5, Nb = +5, Nvo = +95", l),
                         lambda l: ITERATION.match(l), lambda l: l.startswith(" E:"),
                         lambda l: l.startswith(" r:"), lambda l: ITERATION.match(l),
                         lambda l: l.startswith(" r:"), lambda l: l == HEADER[0],
                         lambda l: l == HEADER[1], lambda l: ROW.match(l),
                         lambda l: l == " dominant configurations:",
                         lambda l: re.fullmatch(r" st.  1 : E = +\d\.\d{7}", l),
                         lambda l: CONFIGURATION[False].match(l)]),
            "water: the report's lines in order", r)
    for timer in ("Integral Transformation", "Fock Matrix", "Matrix Multiply", "CI-Singles"):
        c.check(any(l.startswith(" time: " + timer) for l in r.lines), "water: timer " + timer, r)
    rows = table(r)
    want = psi4["singlets"]["h2o"]["excitations"]
    c.check(close([x[2] for x in rows], want, 1e-7),
            "water: singlets %s against psi4 %s" % ([x[2] for x in rows], want), r)
    c.check(len(rows) == 6 and all(abs(x[3] - 1e7 / (x[2] * 219474.6)) < 2e-6 for x in rows),
            "water: wavelengths", r)
    c.check(len(rows) == 6 and abs(e2e.eng_energy(r) - rows[0][1]) < 1e-7,
            "water: Energy is state 1", r)
    c.check(len(rows) == 6 and rows[1][4] < 1e-6 and rows[0][4] > 0.1,
            "water: the second singlet (A2) is dark, the first is not", r)
    for n, rn in zip((2, 3), runs[1:]):
        c.check(rn.returncode == 0 and block(rn) == block(r) and len(block(r)) > 40,
                "water: the same CIS lines on %d processes" % n, rn)
    r2 = cis("h2o", states="2,3")
    rows2 = table(r2)
    c.check(r2.returncode == 0 and len(rows2) == 3 and abs(e2e.eng_energy(r2) - rows2[1][1]) < 1e-7,
            "water: state=2,3 gives Energy of state 2", r2)

if e2e.part("references"):
    r = cis("h2co")
    got = [x[2] for x in table(r)]
    want = psi4["singlets"]["h2co"]["excitations"]
    c.check(close(got, want, 1e-7), "formaldehyde: singlets %s against psi4 %s" % (got, want), r)
    r = cis("ch3", groups="$scf restrict=0 $end\n")
    got = [x[2] for x in table(r)]
    want = psi4["unrestricted"]["ch3"]["excitations"]
    c.check(close(got, want, 1e-7), "ch3 UHF: %s against psi4 %s" % (got, want), r)
    c.check(any(CONFIGURATION[True].match(l) for l in r.lines), "ch3 UHF: a/b configurations", r)
    # UHF of water: its singlets and (Ms = 0) triplets; the seventh of each lies above the
    # eleventh of their union.
    r = cis("h2o", states="1,11", groups="$scf restrict=0 $end\n")
    got = [x[2] for x in table(r)]
    want = sorted(psi4["singlets"]["h2o"]["excitations"] +
                  psi4["triplets"]["h2o"]["excitations"])[:11]
    c.check(close(got, want, 1e-7), "water UHF: singlets and triplets %s" % got, r)

if e2e.part("field"):
    # Closed shell and unrestricted (triplet CH2; states without degenerate partners, whose
    # energies a field would split).
    h = 0.001
    for name, groups in (("h2o", ""), ("ch2", "$scf restrict=0 $end\n")):
        base = cis(name, states="1,3", groups=groups)
        changes = [x[5] for x in table(base)]
        derivative = [[0.0] * 3 for _ in range(3)]
        for axis in range(3):
            omega = []
            for sign in (1, -1):
                f = [0.0] * 3
                f[axis] = sign * h
                r = cis(name, states="1,3", groups=groups, control="field=%g,%g,%g" % tuple(f))
                omega.append([x[2] for x in table(r)])
            if all(len(o) == 3 for o in omega):
                for j in range(3):
                    derivative[j][axis] = -(omega[0][j] - omega[1][j]) / (2 * h)
        fd = [math.sqrt(sum(x * x for x in d)) for d in derivative]
        c.check(close(changes, fd, 1e-4),
                "%s: |dipole change| %s against |d omega/dF| %s" % (name, changes, fd), base)

if e2e.part("spinflip"):
    for name in ("ch2", "nh"):
        runs = [cis(name, theory="cism", groups="$scf restrict=0 $end\n", nodes=n) for n in (1, 3)]
        got = spin_flip_energies(runs[0])
        want = psi4["spin_flip"][name]["excitations"]
        c.check(runs[0].returncode == 0 and close(got, want, 1e-8),
                "%s CISM: %s against the dense matrix %s" % (name, got, want), runs[0])
        c.check(any(re.fullmatch(r" CIS: N= +\d+, Na= +\d+, Nb= +\d+, Nvo= +\d+", l)
                    for l in runs[0].lines), "%s CISM: header" % name, runs[0])
        c.check(spin_flip_energies(runs[1]) == got, "%s CISM: the same on 3 processes" % name,
                runs[1])
        c.check(abs(e2e.eng_energy(runs[0]) - (psi4["spin_flip"][name]["scf"] + want[0])) < 1e-7,
                "%s CISM: Energy is state 1" % name, runs[0])
    r = cis("h2o", theory="cism")
    got = spin_flip_energies(r)
    c.check(close(got, psi4["triplets"]["h2o"]["excitations"], 1e-7),
            "water CISM: the triplets %s" % got, r)

if e2e.part("stops"):
    r = cis("ch3", groups="$scf restrict=1 $end\n")
    c.check(r.returncode != 0 and any("CIS needs a closed-shell RHF or a UHF reference" in l
                                      for l in r.lines), "ch3 ROHF: refused", r)
    r = cis("h2o", groups="$integral direct=1 $end\n")
    c.check(r.returncode != 0 and any("needs the stored two-electron integrals" in l
                                      for l in r.lines), "direct integrals: refused", r)
    text = "$control task=gradient theory=cis basis=cc-pvdz.in $end\n" + molecule("h2o")
    r = e2e.run(text, env={"basis": basis_dir})
    c.check(r.returncode == 0 and len(e2e.eng_gradient(r)) == 3,
            "gradient: state 1's gradient (test_cis_gradient.py checks its values)", r)

c.finish()

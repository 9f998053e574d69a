"""Dirac-Coulomb MP2 (`theory=mp2 four=2`, stored spinor integrals, frozen core) end to end, with
decontracted STO-3G (tests/scf/data/sto-3g-rel2.in: HCl Nc=10 No=8 Nv=42, water Nc=2 No=8 Nv=32)
for the gradients and decontracted cc-pVDZ (tests/scf/data/cc-pvdz-rel2.in, with d shells) for H2
and the limit; both written by tests/tools/rel_basis.py (see tests/e2e/test_dhf.py). The
derivative integrals of d shells, which the MP2 gradient shares with the Hartree-Fock one, are
checked by e2e.dhf.gradient.

Parts:
`processes` water gradient on 1, 2 and 3 processes: the printed lines in order (the MP2 title,
            E0, E2 and E with E = E0 + E2, the response steps ending at the first g <= convergence,
            the timers), the same response steps, energy and gradient to 1e-10; dE/dy of an H
            against the central difference (as in `gradient`).
`h2`        H2 (no core spinors, two active ones) on 3 processes, one of which owns no
            transformed row: the gradient run of one process; an energy run still forms the
            densities (its response and "Pnnno" steps) and gives the same energy.
`limit`     the speed of light x 1e4 (MOLVANE_TEST_LIGHT_SCALE), point nuclei: water equals psi4
            1.3.2 `energy('mp2')` (mp2_type conv, freeze_core true, scf_type pk, e_convergence
            1e-11, d_convergence 1e-9, basis cc-pvdz-decon, puream, the geometry below in bohr
            with 0.529177249 A/bohr): SCF -76.0303801707, E2 -0.2190369910 to 1e-8.
`gradient`  the analytic MP2 gradient of HCl on 3 processes (its printed lines as in
            `processes`): dE/dz of H against the central difference of E0 + E2 (+-1e-3 bohr, the
            energies on one process) to 1e-6 Eh/bohr. The differences were 1.6e-7 (HCl) and
            1.3e-7 (water); 10% off the G(D) term of W moves them to 1.7e-4 and 7e-5.
BAGEL 1.2.2 gives no Dirac-Coulomb MP2 to compare with (tests/e2e/data/bagel_dhf/README.md)."""

import os
import re

import e2e

c = e2e.Checker()
energy = e2e.eng_energy
index = e2e.index
basis_dir = os.path.join(e2e.args().source, "tests", "scf", "data")
bohr = 0.529177249

molecules = {
    "hcl": [(17, 0.0, 0.0, 0.0), (1, 0.0, 0.0, 1.2746)],
    "h2": [(1, 0.0, 0.0, 0.0), (1, 0.0, 0.0, 0.74)],
    "h2o": [(8, 0.0, 0.0, 0.117790), (1, 0.0, 0.755453, -0.471161),
            (1, 0.0, -0.755453, -0.471161)],
}


def molecule(name, shift=None):
    atoms = [list(a) for a in molecules[name]]
    if shift is not None:
        atom, axis, step = shift
        atoms[atom][1 + axis] += step * bohr
    return "$molecule\n cartesian\n" + "".join(
        "  %d %.10f %.10f %.10f\n" % tuple(a) for a in atoms) + "$end\n"


def mp2(name, groups="", nodes=1, task="energy", shift=None, env=None, control="",
        basis="cc-pvdz-rel2.in", memory=800):
    return e2e.run("$system memory=%d $end\n$control task=%s theory=mp2 four=2 basis=%s %s $end\n"
                   % (memory, task, basis, control) + groups + molecule(name, shift),
                   nodes=nodes, env=dict({"basis": basis_dir}, **(env or {})), timeout=900)


small = "sto-3g-rel2.in"
number = r" *-?\d+\.\d{8}"
response = re.compile(r"^ it=[ \d]\d: g=\d+\.\d{10}$")


def check_report(r, what, counts, convergence):
    """The MP2 lines of a run in order; returns (E0, E2, E, response lines)."""
    ls = r.lines
    c.check(r.returncode == 0, what + ": exit 0", r)
    t = index(ls, lambda l: l == " MP2: Nc=%d No=%d Nv=%d N=%d" % counts)
    c.check(t > 0 and ls[t - 1] == "", what + ": the MP2 title after an empty line", r)
    c.check(t > 0 and ls[t + 1].startswith(" time: Rnnno "), what + ": the Rnnno timer", r)
    lines = ls[t + 2:t + 5] if t > 0 else []
    values = [re.match(r"^ (E0|E2|E ) = (%s)$" % number, l) for l in lines]
    c.check(len(values) == 3 and all(values) and [v.group(1) for v in values] == ["E0", "E2", "E "],
            what + ": the E0, E2 and E lines", r)
    if not (len(values) == 3 and all(values)):
        return None, None, None, []
    e0, e2, e = (float(v.group(2)) for v in values)
    c.check(abs(e0 + e2 - e) <= 1.5e-8, what + ": E = E0 + E2 to print precision", r)
    c.check(ls[t + 5].startswith(" time: E2 "), what + ": the E2 timer", r)
    its = []
    k = t + 6
    while k < len(ls) and response.match(ls[k]):
        its.append(ls[k])
        k += 1
    gs = [float(l.split("g=")[1]) for l in its]
    c.check(gs and gs[-1] <= convergence and all(g > convergence for g in gs[:-1]),
            what + ": the response ends at the first g <= %g" % convergence, r)
    timers = ["HF response", "Pnnno", "MP2"]
    c.check(all(k + j < len(ls) and ls[k + j].startswith(" time: %s " % n)
                for j, n in enumerate(timers)), what + ": the timers after the response", r)
    return e0, e2, e, its


def difference_check(name, r, coordinate, conv, tolerance=1e-6):
    """The gradient of run `r` against the central difference of E0 + E2 at one coordinate
    (atom, axis), the displaced energies on one process."""
    groups = "$scf convergence=%g $end\n" % conv
    atom, axis = coordinate
    g = e2e.eng_gradient(r)
    c.check(r.returncode == 0 and len(g) == len(molecules[name]), name + ": gradient run", r)
    ep = energy(mp2(name, groups, shift=(atom, axis, 1e-3), basis=small))
    em = energy(mp2(name, groups, shift=(atom, axis, -1e-3), basis=small))
    fd = (ep - em) / 2e-3 if None not in (ep, em) else None
    an = g[atom][axis] if len(g) > atom else None
    c.check(fd is not None and an is not None and abs(fd - an) < tolerance,
            "%s: dE/dx(%d, %d) analytic %r, central difference %r" % (name, atom, axis, an, fd))


if e2e.part("processes"):
    conv = 1e-9
    runs = dict(zip((1, 2, 3), e2e.on_nodes(lambda n: mp2(
        "h2o", "$scf convergence=%g $end\n" % conv, nodes=n, task="gradient", basis=small))))
    reports = {n: check_report(r, "water on %d processes" % n, (2, 8, 32, 42), conv)
               for n, r in runs.items()}
    e1, g1 = energy(runs[1]), e2e.eng_gradient(runs[1])
    c.check(e1 is not None and reports[1][2] is not None and abs(e1 - reports[1][2]) < 1e-8,
            "water: the energy record holds E0 + E2", runs[1])
    c.check(len(g1) == 3 and all(abs(sum(a[k] for a in g1)) < 1e-9 for k in range(3))
            and abs(g1[1][1]) > 1e-3, "water: a nonzero gradient summing to 0", runs[1])
    for n in (2, 3):
        en, gn = energy(runs[n]), e2e.eng_gradient(runs[n])
        c.check(None not in (e1, en) and abs(e1 - en) <= 1e-10 and len(gn) == 3
                and all(abs(x - y) <= 1e-10 for a, b in zip(g1, gn) for x, y in zip(a, b)),
                "water: the same energy and gradient on 1 and %d processes" % n, runs[n])
        a, b = reports[1][3], reports[n][3]
        c.check(len(a) == len(b) and all(
            abs(float(x.split("g=")[1]) - float(y.split("g=")[1])) <= 1e-9 for x, y in zip(a, b)),
            "water: the same response steps on 1 and %d processes" % n, runs[n])
    difference_check("h2o", runs[1], (1, 1), conv)


if e2e.part("h2"):
    runs = {n: mp2("h2", "$scf convergence=1e-8 $end\n", nodes=n, task="gradient") for n in (1, 3)}
    for n, r in runs.items():
        check_report(r, "H2 on %d processes" % n, (0, 2, 26, 28), 1e-8)
    e1, e3 = energy(runs[1]), energy(runs[3])
    g1, g3 = e2e.eng_gradient(runs[1]), e2e.eng_gradient(runs[3])
    c.check(None not in (e1, e3) and abs(e1 - e3) <= 1e-10 and len(g1) == len(g3) == 2
            and all(abs(x - y) <= 1e-10 for a, b in zip(g1, g3) for x, y in zip(a, b))
            and abs(g1[1][2]) > 1e-4, "H2: the same energy and gradient on 1 and 3 processes",
            runs[3])
    r = mp2("h2", "$scf convergence=1e-8 $end\n", nodes=2)
    check_report(r, "H2 energy", (0, 2, 26, 28), 1e-8)
    c.check(energy(r) is not None and e1 is not None and abs(energy(r) - e1) <= 1e-10,
            "H2: the energy run (densities formed too) gives the gradient run's energy", r)

if e2e.part("limit"):
    psi4_scf, psi4_e2 = -76.0303801707, -0.2190369910
    r = mp2("h2o", "$scf convergence=1e-9 $end\n", nodes=2, control="nucleus=point",
            env={"MOLVANE_TEST_LIGHT_SCALE": "1e4"})
    e0, e2, e, _ = check_report(r, "water at c x 1e4", (2, 8, 70, 80), 1e-9)
    total = energy(r)
    c.check(total is not None and abs(total - psi4_scf - psi4_e2) < 1e-8,
            "water at c x 1e4: E %r against psi4 MP2 %r" % (total, psi4_scf + psi4_e2), r)
    c.check(e2 is not None and abs(e2 - psi4_e2) < 1e-8,
            "water at c x 1e4: E2 %r against psi4 %r" % (e2, psi4_e2), r)

if e2e.part("gradient"):
    conv = 1e-9
    r = mp2("hcl", "$scf convergence=%g $end\n" % conv, nodes=3, task="gradient", basis=small)
    check_report(r, "HCl on 3 processes", (10, 8, 42, 60), conv)
    difference_check("hcl", r, (1, 2), conv)

c.finish()

"""The four-component fitted-density Kohn-Sham model (`four=3`) end to end, PBE with decontracted
cc-pVDZ and cc-pVDZ-JKFIT (tests/scf/data/cc-pvdz-rel2.in, written by tests/tools/rel_basis.py).

Parts: `hcl` HCl with task=gradient on 1, 2 and 3 processes: per Fock build "H=", "J=", " grid:",
"E=" before every iteration line " It=..: E=... g=..."; "w:" with min(it + 1, 8) weights and "e:"
with the 2N spinor energies after every iteration line but the last; " converged!" after the
line of iteration i, then the line of i + 1 ends the loop; the gradient timers; exit 0; the same
iteration energies on every process count to 1e-10 and the same energy and gradient; the spinor
energies in Kramers pairs to 1e-8. `limits` one iteration ends with " no convergence!" (exit 0,
no "w:"), an iteration limit of 0 is refused, a gradient after two iterations is refused by the
gate. `refusals` exact exchange, core potentials, an applied field and an open shell are refused
before any SCF work. `shift` E(four=3) - E(four=2) of water and HCl (the same basis, fit and functional)
within 1e-3 and 5e-2 Eh, printed with MOLVANE_E2E_VERBOSE.

Measured (this basis, the geometries below, default grid): E(four=3) - E(four=2) water
-2.107e-4 Eh (-76.39938715 against -76.39917641), HCl -2.533e-2 Eh (-462.11337077 against
-462.08803621). Spin-orbit coupling, of second order for these closed shells, is not what
dominates: the two-block model gives every orbital independent large- and small-component
coefficients, while here every spinor function carries its small component with a fixed
coefficient, the space of the Dirac-Coulomb SCF; its relativistic shift differs from that of
the independent space (BAGEL's) by the same 2.0e-4 and 2.4e-2 Eh (tests/e2e/test_dhf.py). No
four-component Kohn-Sham program is available on Debian; the non-relativistic limit and the
gradient against central differences are checked in tests/engine/test_rel_df4.cpp."""

import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "tests", "scf", "data")
energy = e2e.eng_energy
index = e2e.index

molecules = {
    "hcl": [(17, 0.0, 0.0, 0.0), (1, 0.0, 0.0, 1.2746)],
    "h2o": [(8, 0.0, 0.0, 0.117790), (1, 0.0, 0.755453, -0.471161), (1, 0.0, -0.755453, -0.471161)],
}
tight = "$scf convergence=1e-8 iterations=40 $end\n"


def molecule(name):
    return "$molecule\n cartesian\n" + "".join(
        "  %d %.10f %.10f %.10f\n" % a for a in molecules[name]) + "$end\n"


def rel_run(name, control="four=3", groups=tight, nodes=1, task="energy", basis=None, env=None):
    four = re.search(r"four=(\d)", control).group(1)
    if basis is None:
        basis = "cc-pvdz-rel%s.in" % min(int(four), 2)
    text = "$control task=%s basis=%s %s $end\n" % (task, basis, control)
    full_env = {"basis": basis_dir}
    full_env.update(env or {})
    return e2e.run(text + groups + molecule(name), nodes=nodes, env=full_env, timeout=900)


it_line = re.compile(r"^ It=([ \d]\d): E=(-?\d\.\d{15}e[+-]\d{2}) g=( ?\d\.\de[+-]\d{2})$")


def iterations(r):
    """(line number, iteration, energy) of every iteration line."""
    out = []
    for i, l in enumerate(r.lines):
        m = it_line.match(l)
        if m:
            out.append((i, int(m.group(1)), float(m.group(2))))
    return out


def numbers(lines, start, count):
    """The numbers of the `count` lines from `start`."""
    return [float(x) for l in lines[start:start + count] for x in l.split()]


if e2e.part("hcl"):
    runs = dict(zip((1, 2, 3), e2e.on_nodes(lambda n: rel_run("hcl", nodes=n, task="gradient"))))
    its = {}
    for n, r in runs.items():
        what = "HCl four=3 on %d processes" % n
        ls = r.lines
        c.check(r.returncode == 0, what + ": exit 0", r)
        it = iterations(r)
        its[n] = it
        c.check(len(it) >= 10 and [k for _, k, _ in it] == list(range(len(it))),
                what + ": iterations 0, 1, ... (at least ten)", r)
        if not it:
            continue
        n2 = None
        for j, (line, k, e) in enumerate(it):
            # The Fock build of this iteration: H=, J=, grid:, E= right before its line.
            c.check(line >= 4 and all(ls[line - 4 + i].startswith(p)
                                      for i, p in enumerate(("H=", "J=", " grid: ", "E="))),
                    what + ": the Fock build lines before iteration %d" % k, r)
            last = j == len(it) - 1
            if not last:
                w = index(ls, lambda l: l == "w:", line)
                e_start = index(ls, lambda l: l == "e:", line)
                weights = numbers(ls, w + 1, 1) if w > 0 else []
                c.check(w == line + 1 and len(weights) == min(k + 1, 8)
                        and abs(sum(weights) - 1) < 1e-6,
                        what + ": iteration %d mixes %d DIIS pairs" % (k, min(k + 1, 8)), r)
                c.check(e_start > w and e_start < it[j + 1][0], what + ": e: after w:", r)
                if n2 is None and e_start > 0:
                    n2 = index(ls, lambda l: not re.match(r"^ +-?\d", l), e_start + 1) - e_start - 1
            else:
                c.check(index(ls[line:], lambda l: l in ("w:", "e:")) < 0,
                        what + ": no w: or e: after the last iteration", r)
        conv = index(ls, lambda l: l == " converged!")
        c.check(len(it) >= 2 and it[-2][0] < conv < index(ls, lambda l: l.startswith("H="), it[-2][0])
                and " no convergence!" not in ls,
                what + ": converged! after the last but one iteration", r)
        for t in ("One-Electron Gradient", "Coulomb-type Gradient", "Ex. - Corr.  Gradient"):
            c.check(index(ls, lambda l, t=t: l.startswith(" time: " + t), it[-1][0]) > it[-1][0],
                    what + ": the timer %s" % t, r)
        # The spinor energies of the last diagonalisation: Kramers pairs.
        e_last = max(i for i, l in enumerate(ls) if l == "e:")
        spinors = numbers(ls, e_last + 1, n2 or 0)
        c.check(n2 and len(spinors) == n2 and n2 % 2 == 0
                and all(abs(spinors[i] - spinors[i + 1]) < 1e-8 for i in range(0, n2, 2)),
                what + ": %s spinor energies in Kramers pairs" % n2, r)
    e1, g1 = energy(runs[1]), e2e.eng_gradient(runs[1])
    c.check(len(g1) == 2 and all(abs(g1[0][k] + g1[1][k]) < 1e-9 for k in range(3)),
            "HCl four=3: the gradient in the energy block, summing to zero", runs[1])
    for n in (2, 3):
        en, gn = energy(runs[n]), e2e.eng_gradient(runs[n])
        c.check(len(its[n]) == len(its[1])
                and all(abs(a[2] - b[2]) <= 1e-10 for a, b in zip(its[1], its[n])),
                "HCl four=3: the same iterations on 1 and %d processes" % n, runs[n])
        c.check(None not in (e1, en) and abs(e1 - en) <= 1e-10 and len(gn) == len(g1)
                and all(abs(x - y) <= 1e-9 for a, b in zip(g1, gn) for x, y in zip(a, b)),
                "HCl four=3: the same energy and gradient on 1 and %d processes" % n, runs[n])

if e2e.part("limits"):
    r = rel_run("h2o", groups="$scf iterations=1 $end\n")
    c.check(r.returncode == 0 and len(iterations(r)) == 1 and " no convergence!" in r.lines
            and "w:" not in r.lines and energy(r) is not None,
            "one iteration: one line, no convergence!, exit 0", r)
    r = rel_run("h2o", groups="$scf iterations=0 $end\n")
    c.check(r.returncode != 0 and "needs at least one iteration" in r.stdout + r.stderr
            and not iterations(r), "an iteration limit of 0 is refused", r)
    r = rel_run("hcl", groups="$scf iterations=2 $end\n", task="gradient")
    c.check(r.returncode != 0 and "SCF is far from convergence" in r.stdout
            and " time: One-Electron Gradient" not in r.stdout,
            "a gradient after two iterations of HCl is refused", r)

if e2e.part("refusals"):
    ecp_dir = e2e.four_column_basis_dir("def2-4c.in", "def2-svp-jk.in")
    hi = "$molecule\n cartesian\n  53 0.0 0.0 0.0\n  1 0.0 0.0 1.61\n$end\n"
    for control, groups, mol, env, text in (
            ("four=3 basis=cc-pvdz-rel2.in", "$dft functional=b3lyp $end\n", molecule("h2o"), {},
             "exact exchange"),
            ("four=3 basis=cc-pvdz-rel2.in field=0,0,0.01", "", molecule("h2o"), {},
             "no applied field term"),
            ("four=3 basis=def2-4c.in", "", hi, {"basis": ecp_dir}, "no form with core potentials"),
            ("four=3 basis=cc-pvdz-rel2.in", "",
             molecule("h2o").replace("$molecule", "$molecule\n charge=1 mult=2"), {},
             "Na = 5 and Nb = 4 must be equal")):
        full_env = {"basis": basis_dir}
        full_env.update(env)
        r = e2e.run("$control task=energy %s $end\n" % control + groups + mol, env=full_env)
        c.check(r.returncode != 0 and text in r.stdout + r.stderr and not iterations(r),
                "refused before the SCF: %s %s" % (control, groups.strip()), r)

if e2e.part("shift"):
    for name, bound in (("h2o", 1e-3), ("hcl", 5e-2)):
        e3 = energy(rel_run(name))
        e2 = energy(rel_run(name, "four=2"))
        ok = None not in (e2, e3)
        c.check(ok and abs(e3 - e2) < bound,
                "%s: E(four=3) %r - E(four=2) %r = %r within %r" % (
                    name, e3, e2, e3 - e2 if ok else None, bound))

c.finish()

"""The le-DFT SCF end to end (theory LEDFT, task ENERGY): Coulomb and exchange-correlation through
the pair-atomic fit, quasi-Newton rotations.

Parts: `water` PBE/def2-SVP with the def2-svp-jk fitting set on 1, 2 and 3 processes (the report
line by line, the same energy to 1e-10, the energy of this model pinned to 1e-8 Eh and its
distance from the full fit of theory RIDFT with the same functional, fitting set and grid, which
is the error of the pair fit: -5.0e-2 Eh for water, -2.3e-3 Eh for neon, where the one-atom pair
fit is the full fit with the charge condition); `cases` iterations=2 (pass 1 the last, " no
convergence!"), a run that reaches its limit, the restricted open shell (two fitted densities,
three matrices) and the unrestricted methyl radical, and the refusals (gradient, core
potentials, exact exchange, fitted model potentials)."""

import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
molecule = e2e.dft_reference_group

# This program's le-DFT (PBE, def2-SVP, def2-svp-jk) and RIDFT (PBE) energies on the default
# grid, convergence 1e-6.
LEDFT = {"h2o": -76.3212373699, "ne": -128.6884155096}
RIDFT = {"h2o": -76.2710491972, "ne": -128.6861313634}


def ledft(name, groups="", task="energy", nodes=1, theory="ledft", mult=""):
    text = ("$control task=%s theory=%s basis=def2-svp-jk.in $end\n" % (task, theory) +
            "$dft functional=pbe $end\n" + molecule(name, mult) + groups)
    return e2e.run(text, nodes=nodes, env={"basis": basis_dir}, timeout=900)


energy = e2e.eng_energy
index = e2e.index
iteration = re.compile(r"^ [ \d]{2}\d[ -]{1,}\d+\.\d{10} *-?\d+\.\d{10} *\d+\.\d{8} *\d+\.\d{8}"
                       r" *\d+\.\d$")
timers = ["Coulomb-type Integrals", "Numerical Integration", "SCF Equations"]


def check_report(r, what):
    ls = r.lines
    c.check(r.returncode == 0, what + "exit 0", r)
    fit = index(ls, lambda l: l.startswith(" time: Two-Center Fit"))
    head = index(ls, lambda l: l == " le-DFT:", fit)
    c.check(fit > 0 and head > fit and ls[head - 1] == "", what + "pair fit, then \\n le-DFT:", r)
    c.check(ls[head + 1] ==
            " it.       energy       energy change    g            x            time",
            what + "the header", r)
    c.check(re.match(r"^ grid: [ \d]{7}\d$", ls[head + 2]) is not None, what + "grid line", r)
    its = [i for i, l in enumerate(ls) if iteration.match(l)]
    c.check(its and its[0] == head + 3 and its[:-1] == list(range(its[0], its[-2] + 1)),
            what + "the iteration lines", r)
    c.check(its and float(ls[its[0]].split()[2]) == 0.0, what + "no change on the first line", r)
    steps = [float(ls[i].split()[4]) for i in its]
    c.check(steps and max(steps) <= 0.25, what + "steps at most 0.25", r)
    conv = [i for i, l in enumerate(ls) if l == " converged!"]
    c.check(len(conv) == 1 and its and conv[0] == its[-1] - 1,
            what + "converged! once, before the last pass", r)
    found = [index(ls, lambda l, t=t: l.startswith(" time: %-33s:" % t), its[-1] if its else 0)
             for t in timers]
    c.check(all(x > 0 for x in found) and found == sorted(found), what + "the timers in order", r)


if e2e.part("water"):
    energies, reports = [], []
    for nodes, r in zip((1, 2, 3), e2e.on_nodes(lambda nodes: ledft("h2o", nodes=nodes))):
        check_report(r, "water on %d nodes: " % nodes)
        energies.append(energy(r))
        first = index(r.lines, lambda l: l == " le-DFT:")
        last = index(r.lines, lambda l: l.startswith(" time:"), first)
        reports.append([l[:-9] if iteration.match(l) else l for l in r.lines[first:last]])
    c.check(all(e is not None for e in energies) and max(energies) - min(energies) <= 1e-10,
            "water: the same energy on 1-3 nodes %r" % energies)
    c.check(reports[0] == reports[1] == reports[2], "water: the same iteration lines on 1-3 nodes")
    for name in ("h2o", "ne"):
        e = energy(ledft(name)) if name == "ne" else energies[0]
        c.check(e is not None and abs(e - LEDFT[name]) <= 1e-8,
                "%s: le-DFT %r, pinned %r" % (name, e, LEDFT[name]))
        full = energy(ledft(name, theory="ridft"))
        c.check(full is not None and abs(full - RIDFT[name]) <= 1e-8,
                "%s: RIDFT %r, pinned %r" % (name, full, RIDFT[name]))
        if e is not None and full is not None:
            c.check(abs((e - full) - (LEDFT[name] - RIDFT[name])) <= 2e-8,
                    "%s: the pair fit moves the energy by %+.2e Eh" % (name, e - full))

if e2e.part("cases"):
    # iterations=2: the stop is decided after pass 0, pass 1 is the last.
    r = ledft("h2o", "$scf iterations=2 $end\n", nodes=2)
    its = [i for i, l in enumerate(r.lines) if iteration.match(l)]
    c.check(r.returncode == 0 and [r.lines[i][:4] for i in its] == ["   0", "   1"],
            "iterations=2: passes 0 and 1", r)
    c.check(its and r.lines[its[-1] + 1] == " no convergence!", "iterations=2: no convergence!", r)
    # A run that reaches its limit says so.
    r = ledft("h2o", "$scf iterations=4 convergence=1e-12 $end\n", nodes=1)
    its = [i for i, l in enumerate(r.lines) if iteration.match(l)]
    c.check(r.returncode == 0 and len(its) == 4 and r.lines[its[-1] + 1] == " no convergence!",
            "no convergence! after the last of four passes", r)
    c.check(" converged!" not in r.lines, "no converged! at the limit", r)
    # The restricted open shell (two densities from one set of orbitals) and the unrestricted
    # methyl radical converge to nearly the same energy.
    e = {}
    for restrict in (1, 0):
        r = ledft("ch3", "$scf restrict=%d $end\n" % restrict, nodes=3, mult=" mult=2\n")
        check_report(r, "ch3 restrict=%d: " % restrict)
        e[restrict] = energy(r)
    c.check(None not in e.values() and 0 <= e[1] - e[0] <= 5e-3,
            "ch3: ROKS %r above UKS %r" % (e[1], e[0]))
    # Refusals before any SCF work.
    cases = [("", "gradient", "le-DFT has no analytic gradient"),
             ("$dft functional=b3lyp $end\n", "energy", "needs the exchange matrix"),
             ("$dft functional=vgga $end\n", "energy", "fitted model potentials")]
    for groups, task, text in cases:
        r = ledft("h2o", groups, task=task, nodes=2)
        c.check(r.returncode != 0 and r.stdout.count(text) == 1,
                "%r %s: non-zero exit and the message %r" % (groups, task, text), r)
        c.check(not any(iteration.match(l) for l in r.lines), "%r: no SCF iteration" % groups, r)

c.finish()

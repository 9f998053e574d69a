"""The pair-screened density-fitted Hartree-Fock reference end to end (theory LEHF_N3, task
ENERGY): Coulomb and exchange in the robust form of the pair-atomic fit and the stored
three-index integrals.

Parts: `water` def2-SVP with the def2-svp-jk fitting set on 1, 2 and 3 processes (the report, the
same energy to 1e-10) against RIHF with the same fitting set: the robust pair fit moves the
energy by +3.3e-5 Eh (gate 1e-4); neon, where the pair fit is the full fit with the charge
condition, within 5.0e-8 of RIHF (gate 1e-7: the condition changes the fit, the robust form
leaves a second-order difference); `lemp2` LEMP2_N3 of water on 1, 2 and 3 processes (the same
energy to 1e-10; E2 -0.20110018 against RIMP2's -0.20118464: the robust pair fit moves it by
+8.4e-5 Eh, gate 2e-4) and of neon against RIMP2 (gate 1e-7, measured 4.7e-8 in the total, the
Hartree-Fock part's difference); `gradient` the LEHF_N3 and LEMP2_N3 (frozen core and all
electrons) gradients of water (the derivatives of the integrals, of the pair fit and of the
metric; for LEMP2_N3 the relaxed density and the " HF response:" lines) the same on 1, 2 and 3
processes (1e-10; frozen core) and against central differences of the energy (steps 0.002 and
0.004 bohr; measured 2.5e-9, 1.9e-9 and 1.5e-9, gate 2e-8), the relaxed LEMP2_N3 dipole against
the field derivative of the energy (fields +-5e-4, measured 5.6e-7, gate 2e-6); `cases`
iterations=0 (one pass), an iteration limit (" no convergence!" after the last pass), and the
stops before the reference (open shells, direct integrals), and the LEMP2_N3 energy in small
pools."""

import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
molecule = e2e.dft_reference_group


def run(name, theory="lehf_n3", groups="", task="energy", nodes=1, mult="", group=None):
    text = ("$control task=%s theory=%s basis=def2-svp-jk.in $end\n" % (task, theory) +
            (group or molecule(name, mult)) + groups)
    return e2e.run(text, nodes=nodes, env={"basis": basis_dir}, timeout=900)


# Water (Angstrom) with one coordinate moved by `shift` = (atom, axis, bohr).
BOHR = 0.52917721067
WATER = [[8, 0.0, 0.0, 0.117790], [1, 0.0, 0.755453, -0.471161], [1, 0.0, -0.755453, -0.471161]]


def water(shift=None):
    atoms = [list(a) for a in WATER]
    if shift:
        atoms[shift[0]][1 + shift[1]] += shift[2] * BOHR
    return "$molecule\n cartesian\n" + "".join(
        "  %d %.12f %.12f %.12f\n" % tuple(a) for a in atoms) + "$end\n"


energy = e2e.eng_energy
iteration = re.compile(r"^ it=[ \d]{2}\d: E=-?\d+\.\d{12} g=\d+\.\d{8} x=\d+\.\d{8} t= *\d+\.\d$")

if e2e.part("water"):
    energies = []
    for nodes, r in zip((1, 2, 3), e2e.on_nodes(lambda nodes: run("h2o", nodes=nodes))):
        what = "water on %d nodes: " % nodes
        c.check(r.returncode == 0, what + "exit 0", r)
        head = e2e.index(r.lines, lambda l: l == " HF: No=5,5 N=24 M=113")
        its = [i for i, l in enumerate(r.lines) if iteration.match(l)]
        c.check(head > 0 and its and its[0] == head + 1, what + "header, then the passes", r)
        conv = [i for i, l in enumerate(r.lines) if l == " converged!"]
        c.check(len(conv) == 1 and len(its) > 1 and conv[0] == its[-2] + 1 and
                its[-1] == conv[0] + 1, what + "converged! once, before the last pass", r)
        energies.append(energy(r))
    c.check(None not in energies and max(energies) - min(energies) <= 1e-10,
            "water: the same energy on 1-3 nodes %r" % energies)
    for name, gate in (("h2o", 1e-4), ("ne", 1e-7)):
        e = energies[0] if name == "h2o" else energy(run(name))
        full = energy(run(name, theory="rihf"))
        c.check(e is not None and full is not None and abs(e - full) <= gate,
                "%s: LEHF_N3 %r against RIHF %r (%+.1e)" % (name, e, full, (e or 0) - (full or 0)))

if e2e.part("lemp2"):
    e2_line = re.compile(r"^ E2 = +(-?\d+\.\d{8})$")
    totals, e2s = [], []
    for nodes, r in zip((1, 2, 3), e2e.on_nodes(
            lambda nodes: run("h2o", theory="lemp2_n3", nodes=nodes))):
        what = "LEMP2_N3 water on %d nodes: " % nodes
        c.check(r.returncode == 0, what + "exit 0", r)
        mp2 = e2e.index(r.lines, lambda l: l == " MP2:")
        e2 = [float(m.group(1)) for m in (e2_line.match(l) for l in r.lines) if m]
        c.check(mp2 > 0 and len(e2) == 1 and r.lines[mp2 - 1] == "", what + "MP2: and one E2", r)
        totals.append(energy(r))
        e2s.append(e2[0] if e2 else None)
    c.check(None not in totals and max(totals) - min(totals) <= 1e-10,
            "LEMP2_N3 water: the same energy on 1-3 nodes %r" % totals)
    full = run("h2o", theory="rimp2")
    full_e2 = [float(m.group(1)) for m in (e2_line.match(l) for l in full.lines) if m]
    c.check(full_e2 and e2s[0] is not None and 0 < e2s[0] - full_e2[0] < 2e-4,
            "LEMP2_N3 water E2 %r against RIMP2 %r" % (e2s[0], full_e2))
    e, ref = energy(run("ne", theory="lemp2_n3")), energy(run("ne", theory="rimp2"))
    c.check(e is not None and ref is not None and abs(e - ref) <= 1e-7,
            "neon: LEMP2_N3 %r against RIMP2 %r (%+.1e)" % (e, ref, (e or 0) - (ref or 0)))

if e2e.part("gradient"):
    response = re.compile(r"^ it=[ \d]\d: g= +\d+\.\d{8}, time= +\d+\.\d$")
    for theory, core in (("lehf_n3", ""), ("lemp2_n3", ""), ("lemp2_n3", "core=0 ")):
        tight = "$scf convergence=1e-10 %s$end\n" % core
        label = "%s water %s" % (theory.upper(), core)
        runs = [run("h2o", theory, tight, "gradient", n, group=water())
                for n in ((1,) if core else (1, 2, 3))]
        grads = [[x for row in e2e.eng_gradient(r) for x in row] for r in runs]
        for n, r, g in zip((2, 3), runs[1:], grads[1:]):
            c.check(len(g) == 9 and max(abs(x - y) for x, y in zip(g, grads[0])) <= 1e-10,
                    "%s: the gradient on %d processes as on 1" % (label, n), r)
        if theory == "lemp2_n3":
            head = e2e.index(runs[0].lines, lambda l: l == " HF response:")
            c.check(head > 0 and response.match(runs[0].lines[head + 1]),
                    "%s: the response lines" % label, runs[0])
        e2e.check_gradient_differences(
            c, label, runs[0],
            lambda shift: energy(run("h2o", theory, tight, group=water(shift))),
            ((0, 2), (1, 1)) if core else ((0, 2), (1, 1), (1, 2)), 3, 0.002, tol=2e-8)
        if theory == "lemp2_n3" and not core:
            # The relaxed dipole: the field derivative of the energy.
            dipole = [float(x) for l in runs[0].lines if l.startswith("eng> D=")
                      for x in l[7:].split()]
            e = [energy(e2e.run("$control task=energy theory=lemp2_n3 basis=def2-svp-jk.in "
                                "field=0,0,%g $end\n" % f + water() + tight,
                                env={"basis": basis_dir})) for f in (5e-4, -5e-4)]
            c.check(len(dipole) == 3 and None not in e and
                    abs((e[0] - e[1]) / 1e-3 - dipole[2]) < 2e-6,
                    "%s: the relaxed dipole %r against the field derivative %r" %
                    (label, dipole, None if None in e else (e[0] - e[1]) / 1e-3), runs[0])

if e2e.part("cases"):
    r = run("h2o", groups="$scf iterations=0 $end\n", nodes=2)
    its = [l for l in r.lines if iteration.match(l)]
    c.check(r.returncode == 0 and len(its) == 1 and its[0].startswith(" it=  0:"),
            "iterations=0: one pass", r)
    r = run("h2o", groups="$scf iterations=2 convergence=1e-12 $end\n")
    its = [i for i, l in enumerate(r.lines) if iteration.match(l)]
    c.check(r.returncode == 0 and len(its) == 3 and
            re.match(r"^ no convergence! g=\d\.\d{8}$", r.lines[its[-1] + 1]) and
            " converged!" not in r.lines, "iterations=2: three passes, then no convergence!", r)
    for groups, theory, mult, text in (
            ("", "lehf_n3", " mult=2\n", "theory LEHF_N3 runs on a closed-shell reference only"),
            ("$scf restrict=0 $end\n", "lemp2_n3", " mult=2\n",
             "theory LEMP2_N3 needs a closed-shell reference"),
            ("$integral direct=1 $end\n", "lehf_n3", "",
             "theory LEHF_N3 needs the stored three-index integrals")):
        name = "ch3" if mult else "h2o"
        r = run(name, theory=theory, groups=groups, nodes=2, mult=mult)
        c.check(r.returncode != 0 and text in r.stdout, "%s %r: the stop %r" % (theory, groups, text),
                r)
        c.check(not any(iteration.match(l) for l in r.lines), "%s %r: no pass" % (theory, groups),
                r)
    # The robust RI-MP2 energy holds the fitted rows of a node's occupied orbitals in batches as
    # large as its pool allows: pools that once stopped it (the rows of all a node's orbitals at
    # once) now give the energy. A pool too small for one row beside the broadcast pair stops
    # with the node, what it needs and has (tests/correlation/test_loc_chain.cpp): the reference
    # needs more than that here.
    for memory, nodes in (("16", 1), ("64,12", 2), ("64,8", 3)):
        r = run("benzene", theory="lemp2_n3", nodes=nodes,
                groups="$system memory=%s $end\n" % memory)
        c.check(r.returncode == 0 and " E2 = " in r.stdout and
                "LEMP2_N3: the memory pool is too small" not in r.stdout,
                "LEMP2_N3 memory=%s on %d: the energy in batches, exit 0" % (memory, nodes), r)

c.finish()

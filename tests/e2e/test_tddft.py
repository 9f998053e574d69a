"""TDDFT excitation energies end to end (task ENERGY, theory TDDFT, PBE/def2-SVP).

Parts: `water` the default run (six singlets) on 1, 2 and 3 processes: its report line by line
and the same lines and energies (1e-10) on every count, Energy = ESCF + the followed state's
excitation energy; `psi4` water (also unrestricted: singlets and triplets) and formaldehyde
against psi4 1.3.2's full-response excitation energies, the NH2 radical's SCF against psi4's 2B1
state (data/tddft_psi4_reference.json, made by tests/properties/tools/tddft_psi4_reference.py
with the settings inside; psi4's kernel is that of the density matrix, the program's that of the
fitted density; the differences printed with MOLVANE_E2E_VERBOSE) and NH2's SCF and excitation
energies against NWChem 7.0.2's unrestricted full response (data/tddft_nwchem_reference.json,
made by tests/properties/tools/tddft_nwchem_reference.py); `unrestricted` water with
`$scf restrict=0 $end`: the singlets of the restricted run among its states, the beta letters in
the configurations;
`refusals` what the route stops on before its SCF, with one message each."""

import json
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "data", "tddft_psi4_reference.json")) as f:
    reference = json.load(f)
with open(os.path.join(here, "data", "tddft_nwchem_reference.json")) as f:
    nwchem = json.load(f)["results"]
numbers = {"H": 1, "C": 6, "N": 7, "O": 8}
index = e2e.index


def molecule(name):
    m = reference["molecules"][name]
    mult = " mult=%d\n" % m["multiplicity"] if m["multiplicity"] != 1 else ""
    return "$molecule\n" + mult + " cartesian\n" + "".join(
        "  %d %.6f %.6f %.6f\n" % (numbers[a[0]], a[1], a[2], a[3]) for a in m["atoms"]) + "$end\n"


def tddft_run(name, groups="", control="", nodes=1, task="energy"):
    text = ("$control task=%s theory=tddft basis=def2-svp.in %s $end\n" % (task, control) +
            molecule(name) + groups)
    return e2e.run(text, nodes=nodes, env={"basis": basis_dir}, timeout=600)


number = r"-?\d+\.\d+"
summary = re.compile(r"^ state [ \d]{3}\d: E = [ -]*\d+\.\d{8}, DE = [ -]*\d\.\d{6}, "
                     r"R = [ -]*\d\.\d{6},[ -]*\d\.\d{6},[ -]*\d\.\d{6}$")
row = re.compile(r"^ \| +\d+ \| +[\d.]+ +[\d.]+ \| +[\d.]+ \| +[\d.]+ \| +[\d.]+ \|$")
configuration = re.compile(r"^ [ \d]{2}\d ([ab]) -> [ \d]{3}\d \1 : [ -]*\d\.\d{7}$")


def states(r):
    """The summary lines' (E, DE, R) of a run."""
    out = []
    for line in r.lines:
        if summary.match(line):
            v = [float(x) for x in re.findall(number, line)]
            out.append((v[0], v[1], v[2:5]))
    return out


def table(r):
    """The spectrum rows: (state, au, eV, nm, |R|, f)."""
    return [[float(x) for x in line.strip(" |").split("|") for x in x.split()]
            for line in r.lines if row.match(line)]


def check_report(r, what, n=6):
    ls = r.lines
    c.check(r.returncode == 0, what + ": exit 0", r)
    top = index(ls, lambda l: l == " Time-Dependent Density Functional Theory for Excited States:")
    c.check(top > 1 and ls[top - 1] == "" and ls[top - 2] == "", what + ": the title", r)
    c.check(top > index(ls, lambda l: l == " converged!"), what + ": after the converged SCF", r)
    c.check(re.match(r"^ Na = [ \d]{2}\d, Nb = [ \d]{2}\d, La = [ \d]{6}\d, Lb = [ \d]{6}\d, "
                     r"L = [ \d]{6}\d, Kmax = [ \d]{2}\d$", ls[top + 1]) is not None,
            what + ": the sizes line", r)
    c.check(ls[top + 2] == " initial vectors:", what + ": initial vectors", r)
    its = [i for i, l in enumerate(ls) if re.match(r"^ iteration [ \d]\d: K = [ \d]{2}\d$", l)]
    c.check(its and ls[its[0]].startswith(" iteration  0:"), what + ": iterations from 0", r)
    for i in its:
        e = ls[i + 1].split()
        g = ls[i + 2].split()
        c.check(e[:2] == ["E", "="] and len(e) == n + 2 and g[:2] == ["g", "="] and len(g) == n + 2,
                what + ": E and g lines of %r" % ls[i], r)
    heads = [i for i, l in enumerate(ls) if re.match(r"^ state [ \d]{2}\d: E = [ \d]\d\.\d{8}$", l)]
    c.check(len(heads) == n and its and heads[0] > its[-1], what + ": %d configuration lists" % n, r)
    for h in heads:
        c.check(configuration.match(ls[h + 2]) is not None, what + ": a configuration after " +
                ls[h], r)
    lines = [i for i, l in enumerate(ls) if summary.match(l)]
    c.check(len(lines) == n and heads and lines[0] > heads[-1], what + ": %d summary lines" % n, r)
    spectrum = index(ls, lambda l: l == " Electronic Spectrum:")
    c.check(lines and spectrum == lines[-1] + 2, what + ": the spectrum table", r)
    rows = table(r)
    c.check(len(rows) == n, what + ": %d rows" % n, r)
    for t, line in zip(rows, [l for l in ls if row.match(l)]):
        c.check(line == " | %5d | %8.5f %8.4f | %10.5f |  %10.6f | %10.6f |" % tuple(t),
                what + ": the row format of %r" % line, r)
    for (e, de, m), t in zip(states(r), rows):
        size = sum(x * x for x in m) ** 0.5
        c.check(abs(t[1] - de) < 1e-5 and abs(t[2] - 27.211652 * de) < 2e-4
                and abs(t[3] - 1e7 / (219474.6 * de)) < t[3] / de * 6e-7 + 1e-5
                and abs(t[4] - size) < 3e-6 and abs(t[5] - 2 / 3 * de * size * size) < 1e-5,
                what + ": row %d from its summary line" % t[0], r)
    timers = ["Coulomb-type Integrals", "Numerical Integration", "Matrix Multiply",
              "Excitation Energies"]
    found = [index(ls, lambda l, t=t: l.startswith(" time: " + t), spectrum) for t in timers]
    c.check(found[-1] > spectrum and [i for i in found if i >= 0] == sorted(i for i in found
                                                                             if i >= 0),
            what + ": the timers", r)
    c.check(index(ls, lambda l: l == "eng>$Energy", spectrum) > 0, what + ": the energy block", r)


if e2e.part("water"):
    runs = dict(zip((1, 2, 3), e2e.on_nodes(lambda n: tddft_run("h2o", nodes=n))))
    for n, r in runs.items():
        check_report(r, "water on %d nodes" % n)
    ref = states(runs[1])
    e1 = e2e.eng_energy(runs[1])
    c.check(ref and e1 is not None and abs(e1 - ref[0][0]) < 1e-8,
            "water: Energy %r is ESCF + the first excitation energy %r" % (e1, ref and ref[0][0]),
            runs[1])
    for n in (2, 3):
        en = e2e.eng_energy(runs[n])
        c.check(e1 is not None and en is not None and abs(e1 - en) <= 1e-10,
                "water: the same energy on 1 and %d nodes (%r, %r)" % (n, e1, en), runs[n])
        c.check([s[1] for s in states(runs[n])] == [s[1] for s in ref],
                "water: the same excitation energies on 1 and %d nodes" % n, runs[n])
    # The followed state: Energy = ESCF + its excitation energy.
    r = tddft_run("h2o", control="state=3", nodes=1)
    s = states(r)
    e = e2e.eng_energy(r)
    c.check(len(s) == 6 and e is not None and abs(e - s[2][0]) < 1e-8,
            "water state=3: Energy %r is the third state's %r" % (e, s[2][0] if s else None), r)

if e2e.part("psi4"):
    # psi4's SCF takes the exchange-correlation of the density matrix: `fitxc=0` gives the
    # program the same SCF model (the kernel stays that of the fitted density), on psi4's radial
    # grid, gate 1e-3 Eh (water: up to 8.8e-4, 1.1e-3 on the default grid; formaldehyde: up to
    # 7.2e-4). The default model's exchange-correlation of the fitted density also moves the
    # orbital energies: up to 2.2e-3 Eh from psi4 for water, 3.7e-3 for formaldehyde's sixth
    # state. The SCF energy of the fitxc=0 run is psi4's to 1e-3 Eh (about 1e-4 apart): for NH2
    # that is psi4's 2B1 ground state (the 1b1 pi orbital singly occupied), 0.076 Eh below the
    # 2A1 doublet.
    #
    # NH2's excitation energies are compared with NWChem's below, not with psi4's: the two beta
    # excitations into the half-filled 1b1 lie 0.024-0.026 and 0.012-0.014 Eh below psi4's with
    # either SCF model (the other four within 1.7e-3), and NWChem puts them 0.025 and 0.014 Eh
    # below psi4's too, within 4e-4 of the program's (water's UKS states: NWChem within 1.8e-3 of
    # psi4). It takes the 99 shells at the default accuracy and at accuracy=1e-10: on the denser
    # grid the fitted kernel at the fitxc=0 orbitals, with the spins thinner than the
    # regularisation scale counted, gave the first state a squared energy of -0.022 (-1.02 at
    # accuracy=1e-9).
    radial = "$grid nradial(1)=99 nradial(6)=99 nradial(7)=99 nradial(8)=99%s $end\n"
    fine = " accuracy=1e-10"
    # Every run in one queue, three processes at a time: the comparisons on one process each
    # (`water` checks the process counts), the unrestricted water on three.
    cases = []
    for name, accuracy, gates in (("h2o", fine, (1e-3, 3e-3)), ("h2co", fine, (1e-3, 4e-3)),
                                  ("nh2", "", None), ("nh2", fine, None)):
        cases.append((name, accuracy, "$scf fitxc=0 $end\n" + radial % accuracy,
                      gates[0] if gates else None))
        if gates:
            cases.append((name, accuracy, "", gates[1]))
    uks = "$scf fitxc=0 restrict=0 $end\n" + radial % fine
    results = e2e.side_by_side(
        [(1, lambda name=name, groups=groups: tddft_run(name, groups), [])
         for name, accuracy, groups, gate in cases] +
        [(3, lambda: tddft_run("h2o_uks", uks, control="state=1,12", nodes=3), [])])
    nh2 = []
    for (name, accuracy, groups, gate), r in zip(cases, results):
        psi4 = reference["results"][name]["excitations"]
        escf = reference["results"][name]["escf"]
        what = "%s %s" % (name, "fitxc=0, fine grid" if groups else "default")
        if name == "nh2":
            nh2.append((r, what + accuracy))
        check_report(r, what)
        mine = [s[1] for s in states(r)]
        diffs = [a - b for a, b in zip(mine, psi4)]
        if gate is not None:
            c.check(len(mine) == 6 and all(abs(d) < gate for d in diffs),
                    "%s: excitation energies %s against psi4 %s (differences %s)" %
                    (what, mine, psi4, " ".join("%.1e" % d for d in diffs)), r)
        if groups:
            mine_scf = [e - de for e, de, m in states(r)]
            c.check(mine_scf and abs(mine_scf[0] - escf) < 1e-3,
                    "%s: ESCF %s against psi4's %.8f" % (what, mine_scf[:1], escf), r)
    # NH2 against NWChem's unrestricted full response of the density matrix on its xfine grid:
    # the SCF within 1e-6 Eh, the first five states within 4.2e-4 (9.0e-4 at accuracy=1e-10;
    # gate 1e-3), the sixth 1.1e-3 above NWChem's (gate 1.5e-3).
    theirs = nwchem["nh2"]["excitations"]
    for r, what in nh2:
        mine = states(r)
        diffs = [a[1] - b for a, b in zip(mine, theirs)]
        c.check(len(mine) == 6 and all(abs(d) < g for d, g in zip(diffs, [1e-3] * 5 + [1.5e-3])),
                "%s: excitation energies %s against NWChem's %s (differences %s)" %
                (what, [s[1] for s in mine], theirs, " ".join("%.1e" % d for d in diffs)), r)
        c.check(mine and abs(mine[0][0] - mine[0][1] - nwchem["nh2"]["escf"]) < 1e-5,
                "%s: ESCF %s against NWChem's %.8f" %
                (what, [e - de for e, de, m in mine[:1]], nwchem["nh2"]["escf"]), r)
    # Water unrestricted, the singlets and the triplets: the unrestricted kernel of the same
    # model as psi4's UKS (up to 1.1e-3 apart, gate 1.5e-3 Eh).
    psi4 = reference["results"]["h2o_uks"]["excitations"]
    r = results[-1]
    check_report(r, "water unrestricted fitxc=0", 12)
    mine = [s[1] for s in states(r)]
    diffs = [a - b for a, b in zip(mine, psi4)]
    c.check(len(mine) == 12 and all(abs(d) < 1.5e-3 for d in diffs),
            "water unrestricted fitxc=0: excitation energies %s against psi4's UKS %s "
            "(differences %s)" % (mine, psi4, " ".join("%.1e" % d for d in diffs)), r)

if e2e.part("unrestricted"):
    restricted = states(tddft_run("h2o", nodes=1))
    r = tddft_run("h2o", "$scf restrict=0 $end\n", control="state=1,12", nodes=3)
    check_report(r, "water unrestricted", 12)
    energies = [s[1] for s in states(r)]
    for e, de, m in restricted:
        c.check(any(abs(de - x) < 1e-6 for x in energies),
                "water unrestricted: the singlet %.6f among %s" % (de, energies), r)
    c.check(any(l.endswith(" b -> ") or " b ->" in l for l in r.lines if configuration.match(l)),
            "water unrestricted: beta configurations", r)

if e2e.part("refusals"):
    cases = [
        ("nh2", "$scf restrict=1 procedure=bfgs $end\n", "", "energy",
         "TDDFT has no restricted open-shell form (Na = 5, Nb = 4)"),
        ("h2o", "$dft functional=b3lyp $end\n", "", "energy", "has 0.2 exact exchange"),
        ("h2o", "", "fit=s", "energy", "fit=s (the overlap metric) cannot serve it"),
        ("h2o", "$scf fitxc=0 $end\n", "", "gradient",
         "the TDDFT gradient differentiates the model whose exchange-correlation"),
        ("h2o", "", "state=1,200", "energy", "200 excited states asked for"),
    ]
    for name, groups, control, task, text in cases:
        what = "%s %r %r %s" % (name, groups, control, task)
        r = tddft_run(name, groups, control, nodes=3, task=task)
        c.check(r.returncode != 0, what + ": non-zero exit", r)
        c.check(r.stdout.count(text) == 1, what + ": one message with %r" % text, r)
        c.check(" SCF Equations:" not in r.lines, what + ": before the SCF", r)

c.finish()

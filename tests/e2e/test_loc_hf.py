"""The localised-orbital Hartree-Fock references end to end: theory RILHF (loc_rihf_scf: Coulomb
in the full fit, exchange of Foster-Boys orbitals over their domains) and theory LEHF
(loc_hf_scf: the robust pair-atomic fit for both).

Parts:
`rilhf` water cc-pVDZ with its JK fitting set and the domain threshold 0 ($integral
  cutij=1e-10,0: every orbital in every domain, the exchange complete and invariant to the
  localisation), task gradient on 1, 2 and 3 processes: energy and gradient against psi4 1.3.2
  scf_type df (data/rihf_reference.json, the settings in tests/scf/tools/rihf_psi4_reference.py;
  measured 1.1e-10 Eh and 2e-9 Eh/bohr), against RIHF of this program to 1e-9 Eh, the same on
  every process count to 1e-10; the printed report.
`open` the methyl radical unrestricted, threshold 0, against psi4's DF-UHF (2e-11 Eh measured)
  on 1 and 3 processes.
`lehf` water def2-SVP with def2-svp-jk, threshold 0: LEHF equals LEHF_N3 (the same robust
  pair-fit exchange summed over localised instead of canonical orbitals) to 1e-9 Eh on 1, 2 and
  3 processes; "EK=" on every pass.
`domains` ethanol cc-pVDZ, threshold 1e-3: the truncated domains move the energy from RIHF by
  +5.3e-4 Eh (gate 1e-3); the default threshold (1e-8) keeps RIHF to 1e-8.
`counts` water def2-SVP with def2-svp-jk and the default domain threshold on 1, 2 and 3
  processes: the same pass lines (all but the time column) and energies to 1e-10. The fit
  metric's inverse and the exchange terms added over the orbitals' owners (X = -K C and the
  exchange matrix of the last pass) once rounded in an order that followed the process count:
  lines 1 to 14 differed in their last digits.
`cases` one pass with iterations=0, " no convergence!" at the limit; the refusals of a
  restricted open shell, an open-shell gradient and direct integrals."""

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

LINE = re.compile(r"^ +(\d+) +(-?\d+\.\d{10}) +(-?\d+\.\d{10}) +(\d+\.\d{8}) +(\d+\.\d{8}) "
                  r"+(\d+\.\d)$")
TIGHT = "$scf convergence=1e-8 $end\n"
FULL = "$integral cutij=1e-10,0 $end\n"


def run(name, theory, task="energy", groups=TIGHT + FULL, nodes=1, basis="cc-pvdz.in"):
    text = "$control theory=%s task=%s basis=%s $end\n" % (theory, task, basis)
    mol = e2e.reference_molecule(geometry, name, None)
    return e2e.run(text + mol + groups, nodes=nodes, env={"basis": basis_dir}, timeout=600)


def energy(r):
    e = e2e.eng_energy(r)
    return float("nan") if e is None else e


def gradient(r):
    return [x for row in e2e.eng_gradient(r) for x in row]


def check_passes(r, label, title):
    """The header, the pass lines in their format, one " converged!" before the last pass."""
    c.check(r.returncode == 0, "%s: exit 0" % label, r)
    head = e2e.index(r.lines, lambda l: l == title)
    c.check(head > 0 and r.lines[head + 1] == " it.      E        dE    g   x    time",
            "%s: the header %r" % (label, title), r)
    its = [(i, m) for i, m in enumerate(LINE.match(l) for l in r.lines) if m]
    c.check(len(its) >= 3 and [int(m.group(1)) for _, m in its] == list(range(len(its))),
            "%s: passes 0.." % label, r)
    c.check(its and float(its[0][1].group(3)) == 0.0, "%s: dE 0 on the first pass" % label, r)
    for _, m in its:
        v = [int(m.group(1))] + [float(m.group(k)) for k in range(2, 7)]
        c.check(m.group(0) == " %3d%18.10f%15.10f%13.8f%13.8f%9.1f" % tuple(v) and v[4] <= 0.25,
                "%s: line %r" % (label, m.group(0)), r)
    conv = [i for i, l in enumerate(r.lines) if l == " converged!"]
    c.check(len(conv) == 1 and len(its) > 1 and its[-2][0] < conv[0] < its[-1][0],
            "%s: converged! once, before the last pass" % label, r)
    c.check(" no convergence!" not in r.lines, "%s: no 'no convergence'" % label, r)


if e2e.part("rilhf"):
    want_e, want_g = psi4["energy"]["h2o"], sum(psi4["gradient"]["h2o"], [])
    full = run("h2o", "rihf", "gradient")
    energies = []
    for nodes, r in zip((1, 2, 3), e2e.on_nodes(
            lambda nodes: run("h2o", "rilhf", "gradient", nodes=nodes))):
        label = "RILHF water on %d nodes" % nodes
        check_passes(r, label, " ri-HF:")
        for name in ("Qnn:", "Cno:", "Qno:"):
            c.check(r.lines.count(name) == 1, "%s: the map %s once" % (label, name), r)
        c.check(any(l.startswith(" time: Exchange ") for l in r.lines) and
                any(l.startswith(" time: Coulomb ") for l in r.lines), "%s: timers" % label, r)
        e, g = energy(r), gradient(r)
        energies.append(e)
        c.check(abs(e - want_e) < 1e-8, "%s: energy %.12f against psi4 %.12f" % (label, e, want_e))
        c.check(abs(e - energy(full)) < 1e-9,
                "%s: energy %.12f against RIHF %.12f" % (label, e, energy(full)))
        c.check(len(g) == len(want_g) and max(abs(x - y) for x, y in zip(g, want_g)) < 1e-7,
                "%s: gradient %r against psi4 %r" % (label, g, want_g), r)
    c.check(max(energies) - min(energies) <= 1e-10, "RILHF: the same energy on 1-3 nodes %r"
            % energies)

if e2e.part("open"):
    # Unrestricted: each spin localised with its own domains, records and exchange matrix.
    want = psi4["energy"]["ch3_uhf"]
    energies = []
    for nodes in (1, 3):
        r = run("ch3", "rilhf", groups=TIGHT + FULL + "$scf restrict=0 $end\n", nodes=nodes)
        label = "RILHF methyl UHF on %d nodes" % nodes
        check_passes(r, label, " ri-HF:")
        c.check(any(l.startswith(" Spin Squared = ") for l in r.lines), "%s: <S^2>" % label, r)
        energies.append(energy(r))
        c.check(abs(energies[-1] - want) < 1e-8,
                "%s: energy %.12f against psi4 %.12f" % (label, energies[-1], want))
    c.check(abs(energies[0] - energies[1]) <= 1e-10, "RILHF UHF: the same energy %r" % energies)

if e2e.part("lehf"):
    groups = TIGHT + FULL
    ref = energy(run("h2o", "lehf_n3", basis="def2-svp-jk.in", groups=groups))
    for nodes, r in zip((1, 2, 3), e2e.on_nodes(
            lambda nodes: run("h2o", "lehf", basis="def2-svp-jk.in", groups=groups, nodes=nodes))):
        label = "LEHF water on %d nodes" % nodes
        check_passes(r, label, "    HF:")
        passes = len([l for l in r.lines if LINE.match(l)])
        c.check(len([l for l in r.lines if re.fullmatch(r"EK=-\d\.\d{15}e\+00", l)]) == passes,
                "%s: one EK= line per pass" % label, r)
        c.check(abs(energy(r) - ref) < 1e-9,
                "%s: energy %.12f against LEHF_N3 %.12f" % (label, energy(r), ref))

if e2e.part("domains"):
    ri = energy(run("ethanol", "rihf", groups=TIGHT))
    cut = energy(run("ethanol", "rilhf", groups=TIGHT + "$integral cutij=1e-10,1e-3 $end\n"))
    default = energy(run("ethanol", "rilhf", groups=TIGHT))
    c.check(0 < cut - ri < 1e-3, "ethanol: threshold 1e-3 moves the energy %.12f from RIHF "
            "%.12f by %+.1e" % (cut, ri, cut - ri))
    c.check(abs(default - ri) < 1e-8, "ethanol: the default threshold %.12f against RIHF %.12f"
            % (default, ri))

if e2e.part("counts"):
    runs = e2e.on_nodes(lambda nodes: run("h2o", "rilhf", groups=TIGHT, nodes=nodes,
                                          basis="def2-svp-jk.in"))
    lines = []
    for nodes, r in zip((1, 2, 3), runs):
        check_passes(r, "RILHF water def2-SVP on %d nodes" % nodes, " ri-HF:")
        lines.append([l.rsplit(None, 1)[0] for l in r.lines if LINE.match(l)])
    for nodes, r, these in zip((2, 3), runs[1:], lines[1:]):
        c.check(these == lines[0], "RILHF water def2-SVP: the pass lines on %d nodes as on 1: %r "
                "against %r" % (nodes, these, lines[0]))
        c.check(abs(energy(r) - energy(runs[0])) <= 1e-10, "RILHF water def2-SVP: the energy on "
                "%d nodes %.12f against %.12f on 1" % (nodes, energy(r), energy(runs[0])))

if e2e.part("cases"):
    r = run("h2o", "rilhf", groups="$scf iterations=0 $end\n", nodes=2)
    its = [l for l in r.lines if LINE.match(l)]
    c.check(r.returncode == 0 and len(its) == 1 and its[0].startswith("   0 "),
            "iterations=0: one pass", r)
    r = run("h2o", "lehf", groups="$scf iterations=3 $end\n", basis="def2-svp-jk.in")
    its = [i for i, l in enumerate(r.lines) if LINE.match(l)]
    c.check(r.returncode == 0 and len(its) == 4 and r.lines[its[-1] + 1] == " no convergence!"
            and " converged!" not in r.lines, "iterations=3: four passes, then no convergence!", r)
    for theory, groups, name, text in (
            ("rilhf", "$scf restrict=1 $end\n", "ch3",
             "runs on a closed-shell or an unrestricted ($scf restrict=0) reference only"),
            ("lehf", "", "ch3", "runs on a closed-shell reference"),
            ("rilhf", "$scf restrict=0 $end\n", "ch3",
             "has no analytic gradient for an open shell"),
            ("rilhf", "$integral direct=1 $end\n", "h2o",
             "needs the stored three-index integrals")):
        task = "gradient" if "gradient" in text else "energy"
        r = run(name, theory, task, groups=groups, nodes=2, basis="def2-svp-jk.in")
        c.check(r.returncode != 0 and text in r.stdout and "theory " + theory.upper() in r.stdout,
                "%s %r: the stop %r" % (theory, groups, text), r)
        c.check(not any(LINE.match(l) for l in r.lines), "%s %r: no pass" % (theory, groups), r)

c.finish()

"""The density-fitted Kohn-Sham SCF with exact exchange end to end (theory RIDFT, task ENERGY).

Parts: `water` B3LYP/def2-SVP with the def2-svp-jk fitting set on 1, 2 and 3 processes (its
report line by line, the same energy to 1e-10); `dfhf` `$dft functional=hf $end`, the same model
as psi4's density-fitted Hartree-Fock, against psi4 1.3.2 (scf_type df with the file's fitting
set) to 1e-7 Eh for water, ethanol, benzene and the methyl radical (UHF); `hybrid` B3LYP and PBE0
(keyword PBE1, the default of RIDFT) of water and the methyl radical against an independent
solution of the same model (exact exchange from V^-1, Coulomb and exchange-correlation from the
fitted density; tests/scf/tools/fitted_xc_model.py --hybrid, table
tests/scf/data/fitted_xc_hybrid_model.txt) to 1e-5 Eh, and the molecules of the reference file
against psi4's DF-KS (exchange-correlation of the density matrix), water and the methyl radical
on a fine grid, ethanol and benzene on the default one (2e-5 Eh from the fine grid): the
difference is the error of fitting the density that the exchange-correlation sees, measured
(model and program alike) at +1.1e-3 Eh for water B3LYP (3.8e-4 per atom), +6.6e-4 for water
PBE0, -7e-7 and -1.3e-4 for the methyl radical, +1.7e-3 for ethanol B3LYP (1.9e-4 per atom),
+9e-4 for ethanol PBE0, about +2.1e-3 and +1.1e-3 for benzene B3LYP and PBE0 (1.7e-4 and 9e-5
per atom), so the gate is 5e-4 Eh per atom; `cases` one pass
with iterations=1, a pure functional through this route (ax = 0), the restricted open shell,
" no convergence!", and the refusals of the fitted model forms.
References: data/ridft_reference.json (made by tests/scf/tools/ridft_psi4_reference.py)."""

import json
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "data", "ridft_reference.json")) as f:
    psi4 = json.load(f)
with open(os.path.join(here, "data", "dft_energy_reference.json")) as f:
    molecules = json.load(f)["molecules"]
numbers = {"H": 1, "C": 6, "N": 7, "O": 8}


def molecule(name):
    atoms = molecules[name]
    mult = " mult=2\n" if name == "ch3" else ""
    return "$molecule\n" + mult + " cartesian\n" + "".join(
        "  %d %s %s %s\n" % (numbers[a[0]], a[1], a[2], a[3]) for a in atoms) + "$end\n"


def ridft(name, groups="", task="energy", nodes=1, control=""):
    text = ("$control task=%s theory=ridft basis=def2-svp-jk.in %s $end\n" % (task, control) +
            molecule(name) + groups)
    return e2e.run(text, nodes=nodes, env={"basis": basis_dir}, timeout=900)


energy = e2e.eng_energy
index = e2e.index
iteration = re.compile(r"^ [ \d]{2}\d[ -]{1,}\d+\.\d{10} *-?\d+\.\d{10} *\d+\.\d{8} *\d+\.\d{8}"
                       r" *\d+\.\d$")
timers = ["Coulomb Matrix", "Transformation (m|nn) -> (m|no)", "Exchange Matrix",
          "Numerical Integration", "SCF Equations"]


def check_water_report(r, nodes):
    ls = r.lines
    what = "water B3LYP on %d nodes: " % nodes
    c.check(r.returncode == 0, what + "exit 0", r)
    v = index(ls, lambda l: re.match(r"^ vmax= \d\.\de[+-]\d\d, vmin/vmax= \d\.\de[+-]\d\d, M=0$",
                                     l) is not None)
    p = index(ls, lambda l: l == "p:", v)
    c.check(0 < v < p, what + "vmax line, then p:", r)
    loads = ls[p + 1].split() if p > 0 else []
    c.check(len(loads) == nodes and ls[p + 2] == "f:", what + "one load per node, then f:", r)
    rows = ls[p + 3:p + 3 + nodes] if p > 0 else []
    c.check(all(len(row.split()) == nodes and all(re.match(r"^ [ \d]{5}\d$", row[7 * k:7 * k + 7])
                                                  for k in range(nodes)) for row in rows),
            what + "the f: rows", r)
    per_node = [i for i, l in enumerate(ls)
                if re.match(r"^ [ \d]{10}\d blocks, [ \d]{11}\d integrals on node [ \d]\d$", l)]
    total = index(ls, lambda l: re.match(r"^ [ \d]{10}\d blocks, [ \d]{11}\d integrals total$",
                                         l) is not None)
    c.check(len(per_node) == (nodes if nodes > 1 else 0), what + "per-node count lines", r)
    if total > 0:
        blocks, integrals = (int(x) for x in re.findall(r"\d+", ls[total])[:2])
        c.check(sum(int(ls[i].split()[2]) for i in per_node) == (integrals if nodes > 1 else 0),
                what + "the per-node integrals add up", r)
        c.check(sum(int(ls[i].split()[0]) for i in per_node) == (blocks if nodes > 1 else 0),
                what + "the per-node blocks add up", r)
    c.check(total > p and re.match(r"^ sparsity=\d+\.\d$", ls[total + 1]) is not None,
            what + "total and sparsity lines", r)
    ax = index(ls, lambda l: l == " ri-DFT: ax=0.20000000", total)
    c.check(ax > total and ls[ax - 1] == "", what + "\\n ri-DFT: ax=0.20000000", r)
    c.check(ls[ax + 1] == " it.       energy       energy change    g            x            time",
            what + "the header", r)
    c.check(re.match(r"^ grid: [ \d]{7}\d$", ls[ax + 2]) is not None, what + "grid line", r)
    its = [i for i, l in enumerate(ls) if iteration.match(l)]
    c.check(its and its[0] == ax + 3 and its == list(range(its[0], its[0] + len(its) - 1)) +
            [its[-1]], what + "the iteration lines", r)
    steps = [float(ls[i].split()[4]) for i in its]
    c.check(steps and max(steps) <= 0.125, what + "steps at most xmax 0.125", r)
    conv = index(ls, lambda l: l == " converged!")
    c.check(conv == its[-1] - 1 if its else False, what + "converged! before the last pass", r)
    found = [index(ls, lambda l, t=t: l.startswith(" time: %-33s:" % t), its[-1] if its else 0)
             for t in timers]
    c.check(all(x > 0 for x in found) and found == sorted(found), what + "the timers in order", r)
    e_line = index(ls, lambda l: l.startswith("  E  = "), found[-1])
    c.check(e_line > found[-1], what + "the energy block", r)


if e2e.part("water"):
    energies = []
    for nodes, r in zip((1, 2, 3), e2e.on_nodes(
            lambda nodes: ridft("h2o", "$dft functional=b3lyp $end\n", nodes=nodes))):
        check_water_report(r, nodes)
        energies.append(energy(r))
    c.check(all(e is not None for e in energies) and
            max(energies) - min(energies) <= 1e-10, "water B3LYP: the same energy on 1-3 nodes %r"
            % energies)

if e2e.part("dfhf"):
    for name in psi4["df_hf"]:
        r = ridft(name, "$dft functional=hf $end\n$scf convergence=1e-8 $end\n", nodes=2)
        e, ref = energy(r), psi4["df_hf"][name]
        c.check(r.returncode == 0 and e is not None and abs(e - ref) <= 1e-7,
                "DF-HF %s: %r against psi4 %r (%+.1e)" % (name, e, ref, (e or 0) - ref), r)

if e2e.part("hybrid"):
    # psi4's (99, 590) grid and the program's default grid differ by up to 2e-5 Eh (1.7e-5 for
    # the methyl radical's B3LYP); on this fine grid the program is within 2e-6 of the model.
    # Ethanol and benzene, checked against psi4 alone, run on the default grid: 2e-5 is a
    # hundredth of their gate and the fine grid costs ten times the integration.
    fine_grid = "$grid nradial=150,30,40,40,40,150,150,150 accuracy=1e-10 $end\n"
    model = {}
    with open(os.path.join(source, "tests", "scf", "data", "fitted_xc_hybrid_model.txt")) as f:
        for line in f:
            w = line.split()
            if not line.startswith("#") and len(w) > 9 and (w[6], w[7]) == ("99", "590"):
                model[(w[0], w[1])] = float(w[9])
    # One process per run, three at a time (the process counts are checked by `water`; on two
    # processes these runs took about a tenth more processor time, waiting for each other).
    cases = [(name, keyword, key) for name in ("h2o", "ch3", "ethanol", "benzene")
             for keyword, key in (("b3lyp", "b3lyp"), ("pbe1", "pbe0")) if name in psi4[key]]
    results = e2e.side_by_side(
        [(1, lambda name=name, keyword=keyword:
          ridft(name, "$dft functional=%s $end\n$scf convergence=1e-7 $end\n" % keyword +
                (fine_grid if name in ("h2o", "ch3") else "")), [])
         for name, keyword, key in cases])
    for (name, keyword, key), r in zip(cases, results):
        e = energy(r)
        c.check(r.returncode == 0 and e is not None, "%s %s: exit 0" % (name, keyword), r)
        if e is None:
            continue
        if (name, key) in model:
            m = model[(name, key)]
            c.check(abs(e - m) <= 1e-5, "%s %s: %r against the model %r (%+.1e)" %
                    (name, keyword, e, m, e - m), r)
        ref, atoms = psi4[key][name], len(molecules[name])
        c.check(abs(e - ref) <= 5e-4 * atoms, "%s %s: %r against psi4 DF-KS %r (%+.1e, %d "
                "atoms)" % (name, keyword, e, ref, e - ref, atoms), r)

if e2e.part("cases"):
    # One pass with the full exchange.
    r = ridft("h2o", "$scf iterations=1 $end\n", nodes=3)
    its = [l for l in r.lines if iteration.match(l)]
    c.check(r.returncode == 0 and len(its) == 1 and its[0].startswith("   0 "),
            "iterations=1: one pass", r)
    c.has_line(r, " ri-DFT: ax=0.25000000", "PBE1 (PBE0) is the default of RIDFT")
    # A functional without exact exchange: the functional's exchange alone.
    r = ridft("h2o", "$dft functional=pbe $end\n", nodes=1)
    c.check(r.returncode == 0, "PBE through RIDFT: exit 0", r)
    c.has_line(r, " ri-DFT: ax=0.00000000", "PBE through RIDFT: ax = 0")
    # The restricted open shell.
    r = ridft("ch3", "$dft functional=b3lyp $end\n$scf restrict=1 $end\n", nodes=3)
    c.check(r.returncode == 0 and energy(r) is not None, "ROKS ch3 runs", r)
    c.has_line(r, " converged!", "ROKS ch3 converges")
    # No convergence said so.
    r = ridft("h2o", "$scf iterations=3 convergence=1e-12 $end\n", nodes=1)
    its = [i for i, l in enumerate(r.lines) if iteration.match(l)]
    c.check(r.returncode == 0 and len(its) == 3 and r.lines[its[-1] + 1] == " no convergence!",
            "no convergence! after the last of three passes", r)
    # Refusals before any SCF work.
    cases = [("$dft functional=vgga $end\n", "energy", "",
              "The functional VGGA is a set of fitted model potentials"),
             ("$dft functional=vt2 $end\n", "energy", "",
              "The functional VT2 is a set of fitted model potentials")]
    for groups, task, control, text in cases:
        r = ridft("h2o", groups, task=task, nodes=2, control=control)
        c.check(r.returncode != 0, "%r %s: non-zero exit" % (groups, task), r)
        # The model forms are refused once, by node 0; the stops of what this build lacks
        # print on every node.
        c.check(r.stdout.count(text) == (1 if "model" in text else 2),
                "%r %s: the message %r" % (groups, task, text), r)
        c.check(not any(iteration.match(l) for l in r.lines), "%r: no SCF iteration" % groups, r)

c.finish()

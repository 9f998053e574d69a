"""The Kohn-Sham SCF energy end to end (task ENERGY, theory DFT, PBE/def2-SVP).

Parts: `water` the default run on 1, 2 and 3 processes (its report line by line, the same
energy to 1e-10); `ch3` the unrestricted default run converges (both default energies against an
independent solution of the same model, tests/scf/data/fitted_xc_model.txt, to 1e-5); `fitj` fitted Coulomb with
the exchange-correlation term of the density matrices (`fit=j`, `fitxc=0`) against psi4's
density-fitted energies (water, methyl radical, ethanol); `exact` the exact Coulomb matrix
(`fitxc=0` alone) against psi4's four-index energies; `gate` the engine's test of `scf_Gmax`
before a gradient; `refusals` the settings the driver refuses before any SCF work, and the
exit report's CPU ratio of a short run. References: data/dft_energy_reference.json (psi4
1.3.2, settings inside; the four-index values made by data/pbe_pk_reference.py).

Benzene (`fit=j`, `fitxc=0`) is the manual part `large`, not run in CI (about 50 s on 4
processes): with the default radial grids (30 shells for H, 40 for C) it lands 1.0e-5 below
psi4's value, with 150 shells and angular accuracy 1e-10 4e-7 below it; water, the methyl
radical and ethanol agree to 2e-6--4e-6 on the default grid."""

import json
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "data", "dft_energy_reference.json")) as f:
    reference = json.load(f)
# The default model (exchange-correlation of the fitted density) solved independently on psi4's
# (99, 590) grid by tests/scf/tools/fitted_xc_model.py.
model = {}
with open(os.path.join(source, "tests", "scf", "data", "fitted_xc_model.txt")) as f:
    for line in f:
        w = line.split()
        if line.startswith("#") or len(w) < 9 or (w[5], w[6]) != ("99", "590"):
            continue
        model[w[0]] = float(w[8])
numbers = {"H": 1, "C": 6, "N": 7, "O": 8}


def molecule(name):
    atoms = reference["molecules"][name]
    mult = " mult=2\n" if name == "ch3" else ""
    return "$molecule\n" + mult + " cartesian\n" + "".join(
        "  %d %s %s %s\n" % (numbers[a[0]], a[1], a[2], a[3]) for a in atoms) + "$end\n"


def energy_run(name, groups="", control="", nodes=1, timeout=600):
    text = "$control task=energy basis=def2-svp.in %s $end\n" % control + molecule(name) + groups
    return e2e.run(text, nodes=nodes, env={"basis": basis_dir}, timeout=timeout)


energy = e2e.eng_energy
index = e2e.index


iteration = re.compile(r"^ [ \d]{2}\d[ -]{1,}\d+\.\d{10} *-?\d+\.\d{10} *\d+\.\d{8} *\d+\.\d$")
newton = re.compile(r"^ [ \d]{2}\d {33}[ \d]{3}\d\.\d{8}[ \d]{6}\d\.\d$")
newton_warning = re.compile(r"^ [ \d]{2}\d  warning:   eigenvalue [ \-\d.]{6}   [ \d]{3}\d\.\d{8}[ \d]{6}\d\.\d$")


def check_water_report(r, nodes):
    """The lines of the default run in their order."""
    ls = r.lines
    what = "water on %d nodes: " % nodes
    c.check(r.returncode == 0, what + "exit 0", r)
    start = index(ls, lambda l: l == " SCF Equations:")
    c.check(start > 0 and ls[start - 1] == "", what + "\\n SCF Equations:", r)
    header = index(ls, lambda l: l == " it.       energy       energy change    gradient     time",
                   start)
    c.check(header > start, what + "header after the title", r)
    grids = [i for i, l in enumerate(ls) if re.match(r"^ Grid: [ \d]{7}\d points$", l)]
    its = [i for i, l in enumerate(ls) if iteration.match(l)]
    steps = [i for i, l in enumerate(ls) if newton.match(l) or newton_warning.match(l)]
    c.check(len(grids) == 2, what + "two Grid lines (coarse, then accurate)", r)
    c.check(its and header < its[0] and len(its) <= 16, what + "at most 16 iterations", r)
    if len(grids) == 2 and its:
        c.check(grids[0] < its[0] < grids[1] < its[-1], what + "the switch between iterations", r)
    c.check(steps and its and its[0] < steps[0] < its[-1], what + "Newton lines between iterations",
            r)
    end = index(ls, lambda l: l == " converged!")
    c.check(its and end == its[-1] + 1, what + "converged! after the last iteration", r)
    timers = ["Overlap-type Integrals", "Coulomb-type Integrals", "Density Fit",
              "Grid Construction", "Numerical Integration", "Diagonalization", "Matrix Multiply",
              "Plane Rotations", "SCF Equations"]
    f_line = index(ls, lambda l: re.match(r"^ [ \d]{2}\d F, [ \d]{3}\d F1$", l) is not None, end)
    # A timer whose section took no time prints no line.
    found = [index(ls[:max(f_line, 0)], lambda l, t=t: l.startswith(" time: " + t), end)
             for t in timers]
    present = [i for i in found if i >= 0]
    c.check(found[-1] > end and present == sorted(present), what + "the timers in order", r)
    c.check(f_line == found[-1] + 1, what + "the F, F1 counts after the timers", r)
    e_line = index(ls, lambda l: l.startswith("  E  = "), f_line)
    c.check(e_line > f_line and ls[e_line - 1] == "", what + "\\n  E  = after the counts", r)
    block = index(ls, lambda l: l == "eng>$Energy", e_line)
    c.check(block > e_line, what + "eng>$Energy", r)
    c.check(block >= 0 and ls[block + 1].startswith("eng> E=")
            and ls[block + 2].startswith("eng> D=") and "eng>$end" in ls[block:],
            what + "the energy block", r)


if e2e.part("water"):
    runs = dict(zip((1, 2, 3), e2e.on_nodes(lambda n: energy_run("h2o", nodes=n))))
    for n, r in runs.items():
        check_water_report(r, n)
    e1 = energy(runs[1])
    for n in (2, 3):
        en = energy(runs[n])
        c.check(e1 is not None and en is not None and abs(e1 - en) <= 1e-10,
                "water: the same energy on 1 and %d nodes (%r, %r)" % (n, e1, en), runs[n])
    c.check(e1 is not None and abs(e1 - model["h2o"]) < 1e-5,
            "water: default energy %r against the independent model's %r" % (e1, model["h2o"]),
            runs[1])

if e2e.part("ch3"):
    r = energy_run("ch3", nodes=3)
    c.check(r.returncode == 0, "ch3 exit 0", r)
    c.has_line(r, " converged!")
    e = energy(r)
    c.check(e is not None and abs(e - model["ch3"]) < 1e-5,
            "ch3: default energy %r against the independent model's %r" % (e, model["ch3"]), r)


def check_reference(name, groups, control, kind, nodes, printed):
    r = energy_run(name, groups, control, nodes=nodes)
    what = "%s %s on %d nodes" % (name, kind, nodes)
    c.check(r.returncode == 0, what + ": exit 0", r)
    c.has_line(r, " converged!", what + ": converged!")
    for text in printed:
        c.contains(r, text, what + ": prints %r" % text)
    e, ref = energy(r), reference[kind][name]
    c.check(e is not None and abs(e - ref) <= 1e-5, "%s: %r against psi4 %r" % (what, e, ref), r)
    return e


if e2e.part("fitj"):
    for name, nodes in (("h2o", 3), ("ch3", 1), ("ethanol", 3)):
        check_reference(name, "$scf fitxc=0 $end\n", "fit=j", "pbe_df", nodes, [" r(xc) ="])

if e2e.part("exact"):
    for name, nodes in (("h2o", 1), ("ch3", 3)):
        check_reference(name, "$scf fitxc=0 $end\n", "", "pbe_pk", nodes, [" r(J)  =", " r(xc) ="])

if e2e.args().part == "large":  # manual: python3 test_dft_energy.py ... --part large
    for name in ("benzene",):
        fine = "$grid nradial=150,30,40,40,40,150,150,150 accuracy=1e-10 $end\n"
        check_reference(name, "$scf fitxc=0 $end\n" + fine, "fit=j", "pbe_df", 3, [" r(xc) ="])

if e2e.part("gate"):
    # A gradient needs scf_Gmax <= 1e-3: one iteration from the guess stops
    # with the far-from-convergence message and a non-zero exit.
    for nodes in (1, 3):
        r = e2e.run("$control task=gradient basis=def2-svp.in $end\n" + molecule("h2o") +
                    "$scf iterations=1 $end\n", nodes=nodes, env={"basis": basis_dir})
        c.check(r.returncode != 0, "far from convergence: non-zero exit on %d nodes" % nodes, r)
        c.check(r.stdout.count("\n SCF is far from convergence\n") == 1,
                "far from convergence: the message once on %d nodes" % nodes, r)
        c.check(not any(l.startswith(" time: One-Electron Gradient") for l in r.lines),
                "far from convergence: no gradient on %d nodes" % nodes, r)
    # Near convergence but not converged (a threshold the iterations cannot
    # reach): the gradient is taken, announced as one of an unconverged SCF.
    r = e2e.run("$control task=gradient basis=def2-svp.in $end\n" + molecule("h2o") +
                "$scf iterations=4 convergence=1e-14 $end\n", nodes=3, env={"basis": basis_dir})
    note = index(r.lines, lambda l: "belongs to an SCF that did not converge" in l)
    end = index(r.lines, lambda l: l == " no convergence!")
    c.check(0 < end < note, "unconverged gradient: one line after no convergence!", r)
    c.check(sum("did not converge" in l for l in r.lines) == 1, "unconverged gradient: one line", r)
    grad = index(r.lines, lambda l: l.startswith("eng> G="))
    c.check(r.returncode == 0 and grad > note, "unconverged gradient: taken, exit 0", r)

if e2e.part("refusals"):
    # Each refusal: one message from node 0, a non-zero exit, no SCF iteration.
    cases = [
        ("$dft functional=b3lyp $end\n", "The functional B3LYP has 0.2 exact exchange"),
        ("$dft functional=pbe1 $end\n", "The functional PBE1 has 0.25 exact exchange"),
        ("$dft functional=hf $end\n", "The functional HF has 1 exact exchange"),
        ("$dft functional=vgga n=1 1 1 $end\n", "The functional VGGA is a set of fitted model"),
        ("$scf iterations=16,0 $end\n", "at least one inner iteration"),
        ("$scf restrict=1 $end\n", "procedure=bfgs"),
    ]
    for groups, text in cases:
        mol = "ch3" if "restrict" in groups else "h2o"
        r = energy_run(mol, groups, nodes=3)
        c.check(r.returncode != 0, "%r: non-zero exit" % groups, r)
        c.check(r.stdout.count(text) == 1, "%r: one message with %r" % (groups, text), r)
        c.check(not any(iteration.match(l) for l in r.lines), "%r: no SCF iteration" % groups, r)
    # The restricted open shell runs with BFGS steps.
    r = energy_run("ch3", "$scf restrict=1 procedure=bfgs iterations=2 $end\n", nodes=1)
    c.check(r.returncode == 0 and sum(1 for l in r.lines if iteration.match(l)) == 2,
            "restricted open shell with BFGS: two iterations", r)

    # The exit report of a short run: CPU and REAL time count from the same
    # moment, so no process shows much more than 100 %. (CPU time counted
    # from the process start gave thousands of per cent; the clock's
    # granularity and the message-passing library's threads add a few per
    # cent to runs of hundredths of a second.)
    for nodes in (1, 3):
        r = e2e.run("$control task=guess basis=def2-svp.in $end\n" + molecule("h2o"), nodes=nodes,
                    env={"basis": basis_dir})
        c.check(r.returncode == 0, "short run exit 0 on %d nodes" % nodes, r)
        per_node = [float(m) for m in re.findall(r"CPU  time =.*hr =\s*([\d.]+)%", r.stdout)]
        ratio = re.search(r"ratio     =\s*([\d.]+)%", r.stdout)
        c.check(len(per_node) == nodes and all(p <= 150 for p in per_node),
                "short run on %d nodes: each process at most 150 %% (%r)" % (nodes, per_node), r)
        c.check(ratio is not None and float(ratio.group(1)) <= 150 * nodes,
                "short run on %d nodes: ratio at most %d %%" % (nodes, 150 * nodes), r)

c.finish()

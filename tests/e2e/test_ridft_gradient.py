"""The analytic gradient of theory RIDFT end to end (hybrid Kohn-Sham and density-fitted
Hartree-Fock on stored three-index integrals; def2-SVP with the def2-svp-jk fitting set).

Parts:
  water  B3LYP on 1, 2 and 3 processes: the SCF, then the timers "One-Electron Gradient",
         "Coulomb-type Gradient" and "Ex. - Corr.  Gradient", the energy block with its gradient
         lines and " G(max) =", zero sums over the atoms, the same gradient to 1e-10, the
         energy of task ENERGY;
  dfhf   `$dft functional=hf $end` (density-fitted Hartree-Fock) against psi4 1.3.2
         gradient('scf') with scf_type df and the file's fitting set, 1e-6 Eh/bohr, for water,
         ethanol and the methyl radical (UHF), and water against central differences of the
         program's energies (1e-6);
  hybrid PBE0 (keyword PBE1) of water and the methyl radical against central differences
         (step 1e-3 bohr) of the program's energies on a fine grid, and the same gradient run
         (2 processes) against psi4 DF-KS gradients (gate 1e-3: psi4 takes the
         exchange-correlation of the density matrix); B3LYP of both against psi4 (1e-3);
  direct `$integral direct=1 $end` (three-index integrals recomputed in every pass, the gradient
         from the (m|no) weights) against the stored run of the same input: B3LYP of water on 1
         and 3 processes, of the methyl radical (UHF, 2 processes, and ROKS), density-fitted
         Hartree-Fock of water: energies to 1e-8 Eh, gradients to 1e-7 Eh/bohr; the report has
         the (m|oo) -> (m|no) timer and no (m|no) -> (m|nn) one;
  cases  the restricted open shell (ROHF against central differences), hydrogen iodide (core potential on iodine: "ECP Gradient",
         central differences with functional=hf), the gate of an SCF far from convergence and
         the line of one that did not converge.

The grid of theory RIDFT is adapted to the fitted density of the first SCF pass, so the energies
of displaced structures see grids adapted apart: the undisplaced structure is converged once and
every run of the differences (the central gradient and each displaced energy) starts from its
orbitals (`$guess read=1`), so that every grid is adapted to a converged density (at a displaced
structure, that of the undisplaced one moved with the atoms; running each structure twice, the
second run from the first one's orbitals, shows the same scatter at twice the runs). Measured on
one process (fine grid, radial shells 150 for H, C, O), started from the undisplaced orbitals:
PBE0 of water 2.9e-5 and of the methyl radical 7.9e-6, B3LYP of water 6.1e-5 and of the methyl
radical 8.6e-5; each structure run twice: PBE of water 2.8e-6; PBE0 of water up to 2.9e-5 and
of the methyl radical 7.8e-6, with central differences that scatter by 5e-5 between steps of 5e-4, 1e-3 and 2e-3 bohr (the
re-adapted grids), so the gate is 1e-4. B3LYP: water 4.1e-5, the methyl radical 1.7e-4; the
fitted-XC gradient of theory DFT deviates so too (BLYP of the methyl radical 8.5e-5, of water
3.9e-5), while with the exchange-correlation of the exact density (fit=j, fitxc=0) B88 and BLYP
agree to 3e-6 and PBE shows a 1.7e-4 outlier in the same run: the scatter is that of the grids
re-adapted at each displaced structure. The methyl radical's B3LYP has shown 4.8e-4 in a run of
the whole suite, so its gate here is 1e-3; the sharp check runs on a grid held fixed across the
displacements (tests/engine/test_ridft_fixed_grid.cpp: B3LYP 1.3e-6, four = 1 1.4e-7).
Against psi4 DF-KS: B3LYP water 3.5e-4, methyl radical 6.3e-4; PBE0 water 2.8e-4, methyl radical
1.3e-4 (the fitted exchange-correlation).
Density-fitted Hartree-Fock has no grid: 7e-9 (water), 4e-8 (ethanol) and 1e-9 (methyl
radical) from psi4, 1e-7 from the differences; ROHF and HI (core potential) 2e-7.
References: data/ridft_gradient_reference.json (tests/scf/tools/ridft_gradient_psi4_reference.py).
"""

import json
import os
import re
import shutil
import tempfile

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "data", "ridft_gradient_reference.json")) as f:
    psi4 = json.load(f)
with open(os.path.join(here, "data", "dft_energy_reference.json")) as f:
    molecules = json.load(f)["molecules"]
numbers = {"H": 1, "C": 6, "N": 7, "O": 8, "I": 53}
molecules["hi"] = [["I", "0.0", "0.0", "0.0"], ["H", "0.1", "0.2", "1.609"]]
bohr = 0.529177249  # Angstrom per bohr, as the program reads coordinates
fine_grid = "$grid nradial=150,30,40,40,40,150,150,150 accuracy=1e-10 $end\n"


def atoms_of(name):
    return [(numbers[a[0]], float(a[1]), float(a[2]), float(a[3])) for a in molecules[name]]


def ridft(name, groups="", task="gradient", nodes=1, atoms=None, cwd=None, control=""):
    mult = " mult=2\n" if name == "ch3" else ""
    text = ("$control task=%s theory=ridft basis=def2-svp-jk.in %s $end\n" % (task, control) +
            "$molecule\n" + mult + " cartesian\n" +
            "".join("  %d %.12f %.12f %.12f\n" % a for a in (atoms or atoms_of(name))) +
            "$end\n" + groups)
    return e2e.run(text, nodes=nodes, env={"basis": basis_dir}, timeout=900, cwd=cwd)


def converged_orbitals(name, groups):
    """A directory with the converged orbitals of the undisplaced structure (file "orbitals")."""
    work = tempfile.mkdtemp(prefix="molvane-ridft-")
    ridft(name, groups, "energy", cwd=work, control="save=orbitals")
    return work


def run_from(orbitals, name, groups, task, atoms=None, nodes=1):
    """A run started from the orbitals in directory `orbitals`: its grid is adapted to their
    density."""
    work = tempfile.mkdtemp(prefix="molvane-ridft-")
    try:
        shutil.copy(os.path.join(orbitals, "orbitals"), work)
        return ridft(name, groups + "$guess read=1 $end\n", task, atoms=atoms, cwd=work,
                     control="save=orbitals", nodes=nodes)
    finally:
        shutil.rmtree(work, ignore_errors=True)


energy = e2e.eng_energy
index = e2e.index
row = re.compile(r"^eng>( G=|   )[ -]\d\.\d{8}e[+-]\d\d  ?-?\d\.\d{8}e[+-]\d\d  ?-?\d\.\d{8}e[+-]\d\d$")
gradient = e2e.eng_gradient


def check_report(r, what, atoms, ecp=False):
    ls = r.lines
    c.check(r.returncode == 0, what + ": exit 0", r)
    end = index(ls, lambda l: l == " converged!")
    block = index(ls, lambda l: l == "eng>$Energy", end)
    names = ["One-Electron Gradient"] + (["ECP Gradient"] if ecp else []) + [
        "Coulomb-type Gradient", "Ex. - Corr.  Gradient"]
    timers = [index(ls[:max(block, 0)], lambda l, t=t: l.startswith(" time: %-33s:" % t), end)
              for t in names]
    c.check(end > 0 and all(t > end for t in timers) and timers == sorted(timers) and
            block > timers[-1], what + ": the gradient timers in order", r)
    first = index(ls, lambda l: l.startswith("eng> G="), block)
    lines = ls[first:first + atoms] if first > 0 else []
    c.check(len(lines) == atoms and all(row.match(l) for l in lines), what + ": gradient lines", r)
    g = gradient(r)
    largest = max(abs(x) for rw in g for x in rw) if g else None
    gmax = index(ls, lambda l: l.startswith(" G(max) = "), block)
    c.check(gmax > 0 and re.match(r"^ G\(max\) = \d\.\d{8}$", ls[gmax]) is not None and
            abs(float(ls[gmax][10:]) - largest) < 1e-8, what + ": G(max)", r)
    for d in range(3):
        c.check(g and abs(sum(rw[d] for rw in g)) < 3e-10,
                what + ": direction %d sums to zero over the atoms" % d, r)
    return g


def displaced(name, coordinates, h=1e-3):
    """The structures of the central differences: each coordinate moved by +h and -h bohr."""
    atoms = atoms_of(name)
    jobs = []
    for a, k in coordinates:
        for s in (1, -1):
            moved = [list(x) for x in atoms]
            moved[a][1 + k] += s * h * bohr
            jobs.append([tuple(x) for x in moved])
    return jobs


def compare_differences(name, groups, coordinates, tolerance, r, energies, h=1e-3):
    """The gradient of run r against the central differences of `energies` (in the order of
    displaced)."""
    g = gradient(r)
    c.check(r.returncode == 0 and len(g) == len(atoms_of(name)),
            "%s %s: gradient run" % (name, groups), r)
    for i, (a, k) in enumerate(coordinates):
        e = energies[2 * i:2 * i + 2]
        d = (e[0] - e[1]) / (2 * h) if None not in e else None
        ok = d is not None and g and abs(g[a][k] - d) <= tolerance
        c.check(ok, "%s %s: atom %d direction %d analytic %r against differences %r (%+.1e)" %
                (name, groups.strip().replace("\n", " "), a + 1, k, g[a][k] if g else None, d,
                 (g[a][k] - d) if ok or (d is not None and g) else 0.0))
    return g


def difference_jobs(name, groups, coordinates):
    """The jobs of e2e.side_by_side for the gradient run and the energies of the central
    differences (one process each, from the guess): give their results to compare_differences."""
    return [(1, lambda: ridft(name, groups), [])] + [
        (1, lambda m=m: energy(ridft(name, groups, "energy", atoms=m)), [])
        for m in displaced(name, coordinates)]


if e2e.part("water"):
    runs = dict(zip((1, 2, 3), e2e.on_nodes(
            lambda n: ridft("h2o", "$dft functional=b3lyp $end\n", nodes=n))))
    g = {n: check_report(r, "water B3LYP on %d nodes" % n, 3) for n, r in runs.items()}
    c.check(all(len(g[n]) == 3 for n in g) and
            max(abs(g[n][i][k] - g[1][i][k]) for n in g for i in range(3) for k in range(3))
            <= 1e-10, "water B3LYP: the same gradient on 1-3 nodes")
    # The gradient densities are prepared after the SCF: the energy is that of task ENERGY.
    e = energy(ridft("h2o", "$dft functional=b3lyp $end\n", task="energy", nodes=2))
    c.check(e is not None and energy(runs[1]) is not None and abs(e - energy(runs[1])) <= 1e-10,
            "water B3LYP: the energy of task GRADIENT is that of task ENERGY (%r, %r)" %
            (energy(runs[1]), e))

if e2e.part("dfhf"):
    hf = "$dft functional=hf $end\n$scf convergence=1e-8 $end\n"
    tight = "$dft functional=hf $end\n$scf convergence=1e-9 $end\n"
    names = ("h2o", "ethanol", "ch3")
    water = [(0, 2), (1, 1), (1, 2)]
    results = e2e.side_by_side([(2, lambda name=name: ridft(name, hf, nodes=2), [])
                                for name in names] + difference_jobs("h2o", tight, water))
    for name, r in zip(names, results):
        g, ref = gradient(r), psi4["df_hf"][name]
        diff = max(abs(g[i][k] - ref[i][k]) for i in range(len(ref)) for k in range(3)) \
            if len(g) == len(ref) else None
        c.check(r.returncode == 0 and diff is not None and diff <= 1e-6,
                "DF-HF %s: gradient against psi4, largest difference %r" % (name, diff), r)
    compare_differences("h2o", tight, water, 1e-6, results[3], results[4:])

if e2e.part("hybrid"):
    # PBE0 against differences at 1e-4 and psi4 at 1e-3; B3LYP against psi4 at 1e-3 (its
    # differences on grids adapted apart would gate at 1e-3 as well and add no fault that psi4's
    # gradient misses; test_ridft_fixed_grid checks B3LYP against differences to 1e-6).
    pbe0 = "$dft functional=pbe1 $end\n$scf convergence=1e-9 $end\n" + fine_grid
    # The displaced energies converge to 1e-7: their error is of second order in the orbitals'
    # (below 1e-12 Eh, against the 1e-4 Eh/bohr x 2e-3 bohr the differences resolve).
    pbe0_energy = pbe0.replace("convergence=1e-9", "convergence=1e-7")
    b3lyp = "$dft functional=b3lyp $end\n$scf convergence=1e-9 $end\n" + fine_grid
    cases = {"h2o": [(0, 2), (1, 1), (1, 2)], "ch3": [(0, 0), (1, 0), (2, 1)]}
    # Every run in one queue, three processes at a time: per molecule the converged PBE0
    # orbitals, then from them the gradient (2 processes) and the displaced energies; the B3LYP
    # gradients (2 processes) from the guess.
    jobs, parts = [], []
    for name, coordinates in cases.items():
        start = len(jobs)
        jobs.append((1, lambda name=name: converged_orbitals(name, pbe0), []))
        jobs.append((2, lambda o, name=name: run_from(o, name, pbe0, "gradient", nodes=2),
                     [start]))
        for m in displaced(name, coordinates):
            jobs.append((1, lambda o, name=name, m=m:
                         energy(run_from(o, name, pbe0_energy, "energy", atoms=m)), [start]))
        parts.append((start, len(jobs)))
    first_b3lyp = len(jobs)
    jobs += [(2, lambda name=name: ridft(name, b3lyp, nodes=2), []) for name in cases]
    results = e2e.side_by_side(jobs)
    gradients = {}
    for (name, coordinates), (start, end) in zip(cases.items(), parts):
        shutil.rmtree(results[start], ignore_errors=True)
        gradients[name, "pbe0"] = compare_differences(name, pbe0, coordinates, 1e-4,
                                                      results[start + 1], results[start + 2:end])
    for k, name in enumerate(cases):
        r = results[first_b3lyp + k]
        c.check(r.returncode == 0, "%s B3LYP: exit 0" % name, r)
        gradients[name, "b3lyp"] = gradient(r)
    for (name, key), g in gradients.items():
        ref = psi4[key][name]
        diff = max(abs(g[i][k] - ref[i][k]) for i in range(len(ref)) for k in range(3)) \
            if len(g) == len(ref) else None
        c.check(diff is not None and diff <= 1e-3,
                "%s %s: against psi4 DF-KS, largest difference %r" % (name, key, diff))

if e2e.part("direct"):
    b3lyp = "$dft functional=b3lyp $end\n$scf convergence=1e-8 $end\n"
    cases = [("h2o", b3lyp, 1), ("h2o", b3lyp, 3), ("ch3", b3lyp, 2),
             ("ch3", b3lyp + "$scf restrict=1 $end\n", 1),
             ("h2o", "$dft functional=hf $end\n$scf convergence=1e-8 $end\n", 2)]
    # The stored and the direct run of every case in one queue, three processes at a time.
    results = e2e.side_by_side([(nodes, lambda name=name, groups=groups, nodes=nodes, g=g:
                                 ridft(name, groups + g, nodes=nodes), [])
                                for name, groups, nodes in cases
                                for g in ("", "$integral direct=1 $end\n")])
    for k, (name, groups, nodes) in enumerate(cases):
        what = "%s %s on %d nodes" % (name, groups.strip().replace("\n", " "), nodes)
        stored, direct = results[2 * k:2 * k + 2]
        gs, gd = gradient(stored), gradient(direct)
        es, ed = energy(stored), energy(direct)
        c.check(stored.returncode == 0 and direct.returncode == 0, what + ": both exit 0", direct)
        c.check(es is not None and ed is not None and abs(es - ed) <= 1e-8,
                "%s: direct energy %r, stored %r" % (what, ed, es), direct)
        diff = max(abs(gd[i][k] - gs[i][k]) for i in range(len(gs)) for k in range(3)) \
            if gs and len(gs) == len(gd) else None
        c.check(diff is not None and diff <= 1e-7,
                "%s: direct gradient against stored, largest difference %r" % (what, diff), direct)
        timer = lambda r, t: any(l.startswith(" time: %-33s:" % t)
                                 for l in r.lines[:max(index(r.lines, lambda l: l == "eng>$Energy"), 0)])
        c.check(timer(direct, "Transformation (m|oo) -> (m|no)") and
                not timer(direct, "Transformation (m|no) -> (m|nn)") and
                timer(stored, "Transformation (m|no) -> (m|nn)"),
                what + ": the preparation timers of each path", direct)

if e2e.part("cases"):
    # The restricted open shell and a core potential (the "ECP Gradient" line), each with
    # central differences without a grid; all runs in one queue, three processes at a time.
    rohf = "$dft functional=hf $end\n$scf restrict=1 convergence=1e-9 $end\n"
    hf = "$dft functional=hf $end\n$scf convergence=1e-9 $end\n"
    ch3, hi = [(0, 0), (1, 0), (2, 1)], [(0, 2), (1, 0), (1, 2)]
    results = e2e.side_by_side(
        [(3, lambda: ridft("ch3", "$dft functional=b3lyp $end\n$scf restrict=1 $end\n",
                           nodes=3), []),
         (3, lambda: ridft("hi", "$dft functional=b3lyp $end\n", nodes=3), [])]
        + difference_jobs("ch3", rohf, ch3) + difference_jobs("hi", hf, hi))
    check_report(results[0], "ROKS ch3 on 3 nodes", 4)
    check_report(results[1], "hydrogen iodide B3LYP on 3 nodes", 2, ecp=True)
    compare_differences("ch3", rohf, ch3, 1e-6, results[2], results[3:9])
    compare_differences("hi", hf, hi, 1e-6, results[9], results[10:16])
    # One pass from the guess is far from convergence: the gate stops the run.
    r = ridft("h2o", "$scf iterations=1 $end\n", nodes=2)
    c.check(r.returncode != 0 and " SCF is far from convergence" in r.lines and
            not any(l.startswith("eng> G=") for l in r.lines),
            "one pass: SCF is far from convergence, non-zero exit, no gradient", r)
    # Close to convergence but not converged: the gradient with the line that says so.
    r = ridft("h2o", "$scf iterations=8 convergence=1e-14 $end\n", nodes=1)
    c.check(r.returncode == 0 and any(l.startswith(" The gradient below belongs to an SCF that "
                                                    "did not converge") for l in r.lines) and
            any(l.startswith("eng> G=") for l in r.lines),
            "not converged: the gradient with its line", r)

c.finish()

"""The Kohn-Sham gradient end to end (no task: the default GRADIENT, theory DFT, PBE/def2-SVP).

Parts:
  water     the default run on 1, 2 and 3 processes: the gradient timers, the energy block with
            its gradient lines and " G(max) =", the same gradient to 1e-10 on every process
            count, zero sum over the atoms; fit=s with its overlap-type timer;
  water_fd  central differences of the printed energy (step 1e-3 bohr, `$grid accuracy=1e-10
            $end`, the grid adapted anew at every displacement), default mode and `fit=j` +
            `fitxc=0`;
  ch3_fd    the same for the methyl radical (UKS), and fit=s with two spins;
  more_fd   the applied field (0, 0, 0.001), fit=s, and the exact Coulomb term (`fitxc=0`);
  ecp       hydrogen iodide (core potential on iodine): report, "ECP Gradient" timer,
            central differences;
  psi4      water and ethanol with `fit=j` + `fitxc=0` against psi4 1.3.2's PBE/def2-SVP
            gradients.

Measured (one process, accurate grid 1e-10): against differences with step 1e-3 bohr the
analytic gradient agrees to 1e-7 with fit=j + fitxc=0 and with fitxc=0, and to 3e-6 in the
default mode. With the field and with fit=s single steps of 1e-3 bohr scatter by up to 5e-5,
because the energy moves by some 1e-7 Eh when the re-adapted grid changes; those cases
extrapolate central differences of 0.01 and 0.02 bohr, (4 D(h) - D(2h)) / 3, which agree to
3e-6. Against psi4 (grid of 150 radial shells for H, C and O, angular accuracy 1e-10): 6e-6
for water, 8e-6 for ethanol; with the default radial shells up to 2e-5 (water) and 1.3e-4
(ethanol), which psi4 on a (200, 974) grid does not show: the radial grid, not the gradient.
psi4's own analytic gradient differs from its central differences by 1.5e-6 (water) and
4e-7 (ethanol, carbon x) and sums over the atoms to a few 1e-6."""

import os
import re
from concurrent.futures import ThreadPoolExecutor

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
bohr = 0.529177249  # Angstrom per bohr, as the program reads coordinates

# Geometries in Angstrom (psi4's reference molecules).
molecules = {
    "h2o": ("", [(8, 0.0, 0.0, 0.117790), (1, 0.0, 0.755453, -0.471161),
                 (1, 0.0, -0.755453, -0.471161)]),
    # Hydrogen iodide off the axes: iodine carries a core potential in def2-SVP.
    "hi": ("", [(53, 0.0, 0.0, 0.0), (1, 0.1, 0.2, 1.609)]),
    "ethanol": ("", [(6, 1.00001, -0.09744, 0.01409), (6, 2.51430, -0.09366, 0.02026),
                     (8, 2.99598, -0.12852, 1.35550), (1, 0.61521, -0.08096, -1.00937),
                     (1, 0.60801, 0.77205, 0.55189), (1, 0.61453, -0.98719, 0.52279),
                     (1, 2.90572, 0.80231, -0.47126), (1, 2.90129, -0.97186, -0.50470),
                     (1, 2.65640, 0.66084, 1.81059)]),
    "ch3": (" mult=2\n", [(6, 0.0, 0.0, 0.0), (1, 1.079, 0.0, 0.0), (1, -0.5395, 0.934441, 0.0),
                          (1, -0.5395, -0.934441, 0.0)]),
}
# psi4 1.3.2: PBE/def2-SVP, Coulomb fitted in the basis2 set of def2-svp.in, exchange-correlation
# of the density matrix on a (99, 590) grid (hartree/bohr, atoms in order).
psi4 = {
    "h2o": [[0.0, 0.0, -0.0221768239], [0.0, -0.0109567248, 0.0110895075],
            [0.0, 0.0109567248, 0.0110895075]],
    "ethanol": [[-0.0042571849, 0.0022454617, 0.0048135095],
                [0.0080762384, -0.0062280746, -0.0214855675],
                [-0.0083584405, 0.0091778224, -0.002906037], [0.0065458697, -0.0008793288, 0.00922207],
                [0.0039535572, -0.0093367178, -0.0030309276],
                [0.0023526868, 0.007944067, -0.0033174908],
                [-0.0035080607, -0.0096952945, 0.0128483415],
                [-0.0058923328, 0.0081617844, 0.0029351035],
                [0.0010861519, -0.001386366, 0.0009196481]],
}
accurate = "$grid accuracy=1e-10 $end\n"
fitj = ("fit=j", "$scf fitxc=0 $end\n")


def run(name, geometry=None, control="", groups="", nodes=1, task=""):
    mult, atoms = molecules[name]
    atoms = geometry or atoms
    text = ("$control basis=def2-svp.in %s %s $end\n" % (task, control) + groups + "$molecule\n" +
            mult + " cartesian\n" + "".join("  %d %.10f %.10f %.10f\n" % a for a in atoms) +
            "$end\n")
    return e2e.run(text, nodes=nodes, env={"basis": basis_dir}, timeout=900)


energy = e2e.eng_energy
index = e2e.index
gradient = e2e.eng_gradient


row = re.compile(r"^eng>( G=|   )[ -]\d\.\d{8}e[+-]\d\d  ?-?\d\.\d{8}e[+-]\d\d  ?-?\d\.\d{8}e[+-]\d\d$")


def check_report(r, what, atoms):
    ls = r.lines
    c.check(r.returncode == 0, what + ": exit 0", r)
    end = index(ls, lambda l: l == " converged!")
    block = index(ls, lambda l: l == "eng>$Energy", end)
    timers = [index(ls[:max(block, 0)], lambda l, t=t: l.startswith(" time: " + t), end)
              for t in ("One-Electron Gradient", "Overlap-type Gradient", "Coulomb-type Gradient",
                        "Ex. - Corr.  Gradient")]
    # A timer whose section took no time prints no line: the overlap-type terms run only with
    # the overlap-metric fit.
    present = [t for t in timers if t >= 0]
    c.check(end > 0 and timers[0] > end and timers[2] > 0 and timers[3] > 0 and
            present == sorted(present) and block > timers[3], what + ": the gradient timers", r)
    first = index(ls, lambda l: l.startswith("eng> G="), block)
    lines = ls[first:first + atoms] if first > 0 else []
    c.check(len(lines) == atoms and all(row.match(l) for l in lines) and
            all(l.startswith("eng>   ") for l in lines[1:]), what + ": the gradient lines", r)
    c.check(first > 0 and ls[first + atoms] == "eng>$end", what + ": eng>$end after them", r)
    g = gradient(r)
    largest = max(abs(x) for rw in g for x in rw) if g else None
    gmax = index(ls, lambda l: l.startswith(" G(max) = "), block)
    c.check(gmax > 0 and re.match(r"^ G\(max\) = \d\.\d{8}$", ls[gmax]) and
            abs(float(ls[gmax][10:]) - largest) < 1e-8, what + ": G(max)", r)
    for d in range(3):
        c.check(g and abs(sum(rw[d] for rw in g)) < 3e-10,
                what + ": direction %d sums to zero over the atoms" % d, r)
    return g


def differences(name, control, groups, coordinates, steps):
    """The analytic gradient and central differences of the energy for (atom, direction)."""
    mult, atoms = molecules[name]
    jobs = []
    for a, k in coordinates:
        for h in steps:
            for s in (1, -1):
                moved = [list(x) for x in atoms]
                moved[a][1 + k] += s * h * bohr
                jobs.append([tuple(x) for x in moved])
    with ThreadPoolExecutor(4) as pool:
        base = pool.submit(run, name, None, control, groups)
        energies = list(pool.map(lambda g: energy(run(name, g, control, groups, task="task=energy")),
                                 jobs))
        r = base.result()
    g = gradient(r)
    c.check(r.returncode == 0 and len(g) == len(atoms), "%s %s: gradient run" % (name, control), r)
    out = []
    for i, (a, k) in enumerate(coordinates):
        e = energies[2 * len(steps) * i:2 * len(steps) * (i + 1)]
        if None in e:
            out.append(None)
            continue
        d = [(e[2 * j] - e[2 * j + 1]) / (2 * h) for j, h in enumerate(steps)]
        out.append((g[a][k] if g else None, d[0] if len(d) == 1 else (4 * d[0] - d[1]) / 3))
    return out


def check_differences(name, control, groups, coordinates, steps=(1e-3,), tolerance=1e-5):
    for (a, k), pair in zip(coordinates, differences(name, control, groups, coordinates, steps)):
        ok = pair is not None and pair[0] is not None and abs(pair[0] - pair[1]) <= tolerance
        c.check(ok, "%s %s %s: atom %d direction %d analytic against differences %r" %
                (name, control, groups.strip(), a + 1, k, pair))


water_coordinates = [(0, 2), (1, 1), (1, 2)]
ch3_coordinates = [(0, 0), (1, 0), (2, 0), (2, 1)]

if e2e.part("water"):
    runs = dict(zip((1, 2, 3), e2e.on_nodes(lambda n: run("h2o", nodes=n))))
    g = {n: check_report(r, "water on %d nodes" % n, 3) for n, r in runs.items()}
    for n in (2, 3):
        c.check(g[1] and g[n] and all(abs(x - y) <= 1e-10 for a, b in zip(g[1], g[n])
                                      for x, y in zip(a, b)),
                "water: the same gradient on 1 and %d nodes" % n, runs[n])
    # The overlap-metric fit runs the overlap-type terms under their own timer.
    r = run("h2o", control="fit=s", nodes=3)
    check_report(r, "water fit=s on 3 nodes", 3)
    c.check(any(l.startswith(" time: Overlap-type Gradient") for l in r.lines),
            "water fit=s: the overlap-type timer", r)

if e2e.part("water_fd"):
    check_differences("h2o", "", accurate, water_coordinates)
    check_differences("h2o", fitj[0], accurate + fitj[1], water_coordinates)

if e2e.part("ch3_fd"):
    check_differences("ch3", "", accurate, ch3_coordinates)
    check_differences("ch3", fitj[0], accurate + fitj[1], ch3_coordinates)
    # Open shell with the overlap-metric fit: two densities in every fit term.
    check_differences("ch3", "fit=s", accurate, [(1, 0), (2, 1)], (1e-2, 2e-2))

if e2e.part("more_fd"):
    # Larger steps extrapolated: single steps of 1e-3 bohr see the grid's re-adaptation here.
    steps = (1e-2, 2e-2)
    check_differences("h2o", "field=0,0,0.001", accurate, water_coordinates, steps)
    check_differences("h2o", "fit=s", accurate, water_coordinates, steps)
    check_differences("h2o", "", accurate + "$scf fitxc=0 $end\n", water_coordinates)

if e2e.part("ecp"):
    r = run("hi", nodes=3)
    check_report(r, "hydrogen iodide on 3 nodes", 2)
    c.check(any(l.startswith(" time: ECP Gradient") for l in r.lines),
            "hydrogen iodide: the core-potential timer", r)
    check_differences("hi", "", accurate, [(0, 0), (0, 1), (1, 2)])

if e2e.part("psi4"):
    # The default radial shells (30 for H, 40 for C and O) move the gradient by up to 1.3e-4
    # (ethanol); 150 shells and the tight angular accuracy bring it within 8e-6 of psi4.
    fine = "$grid nradial=150,30,40,40,40,150,150,150 accuracy=1e-10 $end\n"
    for name in ("h2o", "ethanol"):
        r = run(name, control=fitj[0], groups=fitj[1] + fine, nodes=3)
        g = check_report(r, "%s fit=j fitxc=0 on 3 nodes" % name, len(psi4[name]))
        worst = max(abs(x - y) for a, b in zip(g, psi4[name]) for x, y in zip(a, b)) if g else None
        c.check(worst is not None and worst <= 2e-5,
                "%s fit=j fitxc=0: largest difference from psi4 %r" % (name, worst), r)

c.finish()

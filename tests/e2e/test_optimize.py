"""Geometry optimisation end to end with model potentials through the SCRIPT
theory (opt_model.py): the options block, the loop and its evaluations, the
internal and the Cartesian steps, the stops, and the minima of surfaces
whose answers are known. Every case runs on 1, 2 and 3 processes with the
same node-0 report."""

import math

import opt_e2e as oe
from opt_e2e import ANGSTROM, Case, inputs
import numpy as np

import e2e

e2e.args()
c = e2e.Checker()

WATER_Z = [8, 1, 1]
WATER_START = np.array([[0.0, 0.0, 0.2], [0.0, 0.9, -0.4], [0.0, -0.7, -0.5]]) * ANGSTROM


def water_minimum():
    p = oe.opt_model.WATER
    t = p["theta"] / 2
    return np.array([[0.0, 0.0, 0.0], [0.0, p["re"] * math.sin(t), -p["re"] * math.cos(t)],
                     [0.0, -p["re"] * math.sin(t), -p["re"] * math.cos(t)]])


def count_lines(case, text):
    return sum(1 for line in case.lines if line.startswith(text))


# ---- Options ------------------------------------------------------------------
if e2e.part("options"):

    # Defaults, and the loop: one evaluation per step after the set-up, updates
    # from the second step on, two from the third, trust tests and shifts.
    case = Case(c, "water, defaults", "water", inputs(optimize=None, z=WATER_Z, x=WATER_START))
    for line in [" Coordinates: internal", " Tolerance on gradient       = 0.00010000",
                 " Tolerance on displacement   = 0.01000000",
                 " Trust radius                = 0.20000000 (max), 0.01250000 (min)",
                 " Maximum number of steps     =         50", " Updated hessian used",
                 " Geometry Optimization Step 0:"]:
        c.has_line(case.run, line, "defaults: " + line)
    c.contains(case.run, "\n Geometry Optimization Step 0:\n")
    converged = [line for line in case.lines if line.startswith(" OPTIMIZATION CONVERGED in ")]
    c.check(len(converged) == 1, "defaults: one convergence line", case.run)
    if converged:
        steps = int(converged[0].split()[3])
        blocks = oe.energy_blocks(case.run)
        c.check(len(blocks) == steps + 1, "defaults: %d evaluations for %d steps" % (
            len(blocks), steps), case.run)
        c.check(not any(b[2] for b in blocks), "defaults: no Hessian evaluated")
        after = case.text.split(converged[0])[1]
        c.check(after.startswith("\nMOL>$molecule") and "\nMOL> Energy = %15.8f\n" % blocks[-1][0]
                in after, "defaults: the MOL> group and energy follow", case.run)
        parts = oe.step_blocks(case.run)
        updates = [p.count(" Hessian update:") for p in parts]
        c.check(updates[:3] == [0, 0, 1] and all(u == 2 for u in updates[3:]),
                "defaults: update lines per step %s" % updates)
        c.check(" include g" not in parts[1], "defaults: no curvature term at the first step")
        c.check(all(" trust test =" in p for p in parts[2:]) and " trust test =" not in parts[1],
                "defaults: trust tests from the second step")
        c.contains(case.run, " Lagrangian multiplier =")
        x = oe.final_structure(case.run)
        c.check(x is not None and abs(oe.bond(x, 0, 1) - oe.opt_model.WATER["re"]) < 2e-3 and
                abs(oe.angle(x, 1, 0, 2) - 104.5) < 0.2, "defaults: near the water minimum")

    # A structure at the minimum converges at once; tight tolerances reach r_e
    # and theta_e.
    case = Case(c, "water, converged start", "water",
                inputs(optimize="", z=WATER_Z, x=water_minimum()))
    c.has_line(case.run, " OPTIMIZATION CONVERGED in 0 steps!")
    c.check(len(oe.energy_blocks(case.run)) == 1, "converged start: one evaluation")
    case = Case(c, "water, tight", "water", inputs(optimize="tolerance=1e-7", z=WATER_Z,
                                                   x=WATER_START))
    x = oe.final_structure(case.run)
    c.check(x is not None and abs(oe.bond(x, 0, 1) - oe.opt_model.WATER["re"]) < 1e-6 and
            abs(oe.bond(x, 0, 2) - oe.opt_model.WATER["re"]) < 1e-6 and
            abs(oe.angle(x, 1, 0, 2) - 104.5) < 1e-4, "water: r_e and theta_e", case.run)

    # `exact`: every evaluation with the Hessian; `steps` 0: none at all.
    case = Case(c, "water, exact", "water", inputs(optimize="exact=1", z=WATER_Z, x=WATER_START))
    blocks = oe.energy_blocks(case.run)
    c.has_line(case.run, " Exact hessian used")
    c.check(blocks and all(b[2] for b in blocks), "exact: every evaluation of order 2", case.run)
    case = Case(c, "water, no steps", "water", inputs(optimize="steps=0", z=WATER_Z, x=WATER_START))
    c.check(oe.energy_blocks(case.run) == [], "steps=0: no evaluation", case.run)
    c.has_line(case.run, " OPTIMIZATION NOT CONVERGED in 0 steps!")

    # The step limit is no convergence: said so, and the structure reported is
    # the last one evaluated.
    case = Case(c, "water, step limit", "water", inputs(optimize="steps=2", z=WATER_Z, x=WATER_START))
    c.has_line(case.run, " OPTIMIZATION NOT CONVERGED in 2 steps!")
    c.check(len(oe.energy_blocks(case.run)) == 2 and "MOL>" not in case.text,
            "step limit: two evaluations, no MOL> group", case.run)

    # Option rules shown without any evaluation (steps 0): follow 0 and 1 both
    # name mode 1, one tolerance sets the other, Cartesian steps drop
    # constraints, a constraint prints its targets back in Angstrom.
    for follow in (0, 1):
        case = Case(c, "follow %d" % follow, "water", inputs(
            optimize="cartesian=1 saddle=1 exact=1 follow=%d steps=0" % follow, z=WATER_Z,
            x=WATER_START))
        c.has_line(case.run, " Saddle point search: follow = 1")
        c.has_line(case.run, " Trust radius                = 0.10000000 (max), 0.00625000 (min)")
    case = Case(c, "one tolerance", "water", inputs(optimize="tolerance=1e-5 steps=0", z=WATER_Z,
                                                    x=WATER_START))
    c.has_line(case.run, " Tolerance on displacement   = 0.00100000")
    case = Case(c, "cartesian with fix", "water", inputs(
        optimize="cartesian=1 fix=1,1,2,0,0 value=1.5 steps=0", z=WATER_Z, x=WATER_START))
    c.has_line(case.run, " Coordinates: cartesian")
    c.check("constrained variable" not in case.text, "cartesian: no constraint line", case.run)
    case = Case(c, "fix 1.5", "water", inputs(optimize="fix=1,1,2,0,0 value=1.5 steps=0", z=WATER_Z,
                                              x=WATER_START))
    c.has_line(case.run, " constrained variable: type=1 i=  1 j=  2 k=  0 l=  0, value=    1.500000,"
               "     1.500000")

    # The task IRC takes its own defaults; from a start without a Hessian it
    # stops.
    case = Case(c, "irc defaults", "water", inputs(task="irc", optimize="", z=WATER_Z,
                                                    x=WATER_START), expect_ok=False)
    c.has_line(case.run, " Coordinates: cartesian")
    c.has_line(case.run, " Trust radius                = 0.10000000 (max), 0.00625000 (min)")
    c.has_line(case.run, " Saddle point search: follow = 1")
    c.contains(case.run, " IRC needs the Hessian of the start structure")

    # The " coord=" block printed with `print` reads back as `coordinates`.
    case = Case(c, "coord block", "water", inputs(optimize="print=1 steps=1", z=WATER_Z,
                                                  x=WATER_START))
    block = case.text.split("\n coord=\n", 1)
    c.check(len(block) == 2, "print: a coord= block", case.run)
    if len(block) == 2:
        body = []
        for line in block[1].splitlines():
            if not line.startswith("  ") or not line.strip()[0].isdigit():
                break
            body.append(line)
        given = Case(c, "coordinates given", "water", inputs(
            optimize="steps=0\n coord=\n" + "\n".join(body) + "\n", z=WATER_Z, x=WATER_START))
        c.contains(given.run, "\n INTERNAL COORDINATES")
        c.check(sum(1 for line in given.lines if line.startswith("    ") and
                    ("stretch" in line or " bend " in line)) == 3,
                "coordinates: the three coordinates listed", given.run)

    # Bad input: refused with a message naming the item, non-zero exit.
    bad = [("fix=1,1,7,0,0", "atom 7 outside the molecule of 3 atoms"),
           ("coordinates=9,1,2,0,0", "type outside 1 to 5"),
           ("fix=2,1,1,2,0", "an atom named twice"),
           ("follow=-2", "follow -2 is not a mode number"),
           ("steps=-1", "steps -1 is negative")]
    for opt, message in bad:
        case = Case(c, "bad " + opt, "water", inputs(optimize=opt, z=WATER_Z, x=WATER_START),
                    all_nodes=False, expect_ok=False)
        c.check(case.run.returncode != 0, "bad %s: non-zero exit" % opt, case.run)
        c.contains(case.run, "*** error in '$optimize' : ")
        c.contains(case.run, message)

# ---- Cartesian steps ------------------------------------------------------------
if e2e.part("minima"):

    # A Morse diatomic from far out: fixed radius 0.2, the cubic fit after the
    # overshoot; a fitted step never converges; r_e reached.
    MORSE_START = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 2.6]])
    case = Case(c, "morse cartesian cubic fit", "morse", inputs(
        optimize="cartesian=1 cubicfit=1 tolerance=1e-7", z=[1, 1], x=MORSE_START))
    c.contains(case.run, " Cubic fit: dE =")
    fit_steps = [p for p in oe.step_blocks(case.run) if " Cubic fit: dE =" in p]
    c.check(fit_steps and not any("OPTIMIZATION CONVERGED" in p for p in fit_steps),
            "cubic fit: no step with a fit converges", case.run)
    x = oe.final_structure(case.run)
    c.check(x is not None and abs(oe.bond(x, 0, 1) - oe.opt_model.MORSE["re"]) < 1e-6,
            "morse cartesian: r_e", case.run)
    case = Case(c, "morse internal", "morse", inputs(optimize="tolerance=1e-7", z=[1, 1],
                                                     x=MORSE_START))
    x = oe.final_structure(case.run)
    c.check(x is not None and abs(oe.bond(x, 0, 1) - oe.opt_model.MORSE["re"]) < 1e-6,
            "morse internal: r_e", case.run)

    # ---- Minima of all-pairs surfaces: the reference structure ----------------------

    rng = np.random.RandomState(11)
    for name, shift, coords in [("formaldehyde", 0.15, ("internal",)),
                                ("ethane", 0.15, ("internal", "cartesian")),
                                ("co2", 0.1, ("internal",)), ("acetylene", 0.1, ("internal",))]:
        z, ref = oe.opt_model.reference(name)
        ref = np.array(ref)
        if name == "formaldehyde":
            # In the plane of the molecule: out of it an all-pairs surface of a
            # planar structure is quartic, and its minimum too flat to locate.
            start = ref + rng.uniform(-shift, shift, ref.shape) * np.array([0.0, 1.0, 1.0])
        elif name in ("co2", "acetylene"):
            # Along the molecular axis only: a wholly linear start.
            axis = ref[1] - ref[0]
            axis /= np.linalg.norm(axis)
            start = ref + np.outer(rng.uniform(-shift, shift, len(z)), axis)
        else:
            start = ref + rng.uniform(-shift, shift, ref.shape)
        for kind in coords:
            what = "%s, %s" % (name, kind)
            case = Case(c, what, "pairs:" + name, inputs(
                optimize="tolerance=1e-7 %s" % ("cartesian=1" if kind == "cartesian" else ""),
                z=z, x=start))
            x = oe.final_structure(case.run)
            c.check(x is not None and oe.superposed_deviation(x, ref) < 1e-6,
                    "%s: the reference structure (%.1e)" % (
                        what, oe.superposed_deviation(x, ref) if x is not None else -1), case.run)
            c.check("back-transformation not converged" not in case.text and
                    "coordinv" not in case.text, what + ": back-transformations converge", case.run)

    # Lennard-Jones clusters near their global minima.
    for name, count, e_min in [("LJ7", 7, -16.505384), ("LJ13", 13, -44.326801)]:
        if count == 7:  # pentagonal bipyramid
            pts = [[math.cos(2 * math.pi * k / 5), math.sin(2 * math.pi * k / 5), 0.0]
                   for k in range(5)]
            r = 1.0 / (2 * math.sin(math.pi / 5))
            pts = [[r * p[0], r * p[1], 0.0] for p in pts] + [[0, 0, 0.8507], [0, 0, -0.8507]]
        else:  # icosahedron with its centre
            g = (1 + 5 ** 0.5) / 2
            pts = [[0, 0, 0]] + [[s1 * a, s2 * b, 0] for a, b in [(1, g)] for s1 in (1, -1)
                                 for s2 in (1, -1)]
            pts += [[0, s1 * 1, s2 * g] for s1 in (1, -1) for s2 in (1, -1)]
            pts += [[s2 * g, 0, s1 * 1] for s1 in (1, -1) for s2 in (1, -1)]
            pts = [[v / (2.0 if i else 1.0) for v in p] for i, p in enumerate(pts)]
        sigma = oe.opt_model.LJ["sigma"]
        pts = np.array(pts, dtype=float)
        # Nearest neighbours at 2^(1/6) sigma, then a small random distortion.
        d = min(np.linalg.norm(pts[i] - pts[j]) for i in range(count) for j in range(i))
        start = pts * (2 ** (1 / 6) * sigma / d) + rng.uniform(-0.3, 0.3, pts.shape)
        case = Case(c, name, "lj", inputs(optimize="tolerance=1e-6", z=[18] * count, x=start))
        blocks = oe.energy_blocks(case.run)
        c.check(blocks and abs(blocks[-1][0] / oe.opt_model.LJ["eps"] - e_min) < 1e-5,
                "%s: E = %.6f epsilon" % (name, blocks[-1][0] / oe.opt_model.LJ["eps"]
                                         if blocks else 0), case.run)

# ---- Stops ----------------------------------------------------------------------
if e2e.part("stops"):

    # H2 + He on a line: three collinear stretches cannot describe it; the
    # Cartesian steps can.
    HHHE = np.array([[0, 0, 0], [0.74, 0, 0], [5.0, 0, 0]]) * ANGSTROM
    case = Case(c, "H2 + He internal", "pairs:co2", inputs(optimize="", z=[1, 1, 2], x=HHHE),
                expect_ok=False)
    c.contains(case.run, "\n too few.")
    c.check(case.run.returncode != 0, "too few: non-zero exit", case.run)
    case = Case(c, "H2 + He cartesian", "lj", inputs(optimize="cartesian=1 steps=3", z=[1, 1, 2],
                                                     x=HHHE))
    c.check(len(oe.energy_blocks(case.run)) == 3, "H2 + He cartesian: three steps run", case.run)

    # Saddle searches need a Hessian.
    case = Case(c, "saddle without hessian, cartesian", "water", inputs(
        optimize="cartesian=1 saddle=1", z=WATER_Z, x=WATER_START), expect_ok=False)
    # Both name what to give in a full sentence.
    advice = "Give it as h= of the $energy group"
    c.contains(case.run, advice)
    case = Case(c, "saddle without hessian, internal", "water", inputs(
        optimize="saddle=1", z=WATER_Z, x=WATER_START), expect_ok=False)
    c.contains(case.run, " H for saddle: a saddle-point search follows a mode")
    c.contains(case.run, advice)

    # Two constraints on one bond.
    case = Case(c, "dependent constraints", "water", inputs(
        optimize="fix=1,1,2,0,0,1,2,1,0,0 value=1.0,1.1", z=WATER_Z, x=WATER_START),
        expect_ok=False)
    c.contains(case.run, "\n Constraints are not independent!")
    c.has_line(case.run, "s:")
    c.has_line(case.run, "v:")

    # Failures of the model command stop the run at that evaluation.
    for kind, message in [("fail", " command failed"), ("short", "numbers expected"),
                          ("nan", "is not a finite number")]:
        case = Case(c, "model %s" % kind, "water", inputs(optimize="", z=WATER_Z, x=WATER_START),
                    env={"MODEL_FAULT": "%s:3" % kind}, expect_ok=False)
        c.check(case.run.returncode != 0, "model %s: non-zero exit" % kind, case.run)
        c.contains(case.run, message)
        c.check(len(oe.energy_blocks(case.run)) == 2, "model %s: two evaluations before" % kind)

c.finish()

"""The task EXTREMAL end to end on the Mueller-Brown triatomic (opt_model.py
"mb", paths_e2e.py) and on the water force field ("water"), each from its
minimum along the softest mode: every located point satisfies the definition
of a gradient extremal, Hg parallel to g (rigid motions projected out),
checked with the model's Hessian at the structure the program evaluated;
three Hessian evaluations per iteration; `points=1` locates nothing; a start
without a Hessian and `steps=0` are refused. Collective cases run on 1, 2
and 3 processes with the same node-0 report."""

import math
import re

import paths_e2e as pe
from paths_e2e import Case, inputs
import numpy as np

import e2e

e2e.args()
c = e2e.Checker()

W = pe.model.WATER
half = W["theta"] / 2
WATER_Z = [8, 1, 1]
WATER_X = np.array([[0, 0, 0], [0, W["re"] * math.sin(half), W["re"] * math.cos(half)],
                    [0, -W["re"] * math.sin(half), W["re"] * math.cos(half)]])
MB_X = pe.at(pe.MIN_B)


def iterations_per_point(case):
    """Number of Newton iterations of every located point, in order."""
    parts = case.text.split(" Optimization of Path Point #")[1:]
    return [p.split("\n GRADIENT EXTREMAL PATH:")[0].count("\n --- Iteration ") for p in parts]


def located(case):
    """The structures of the located points: the first evaluation of each
    point's last iteration (three evaluations per iteration)."""
    out, k = [], 0
    for count in iterations_per_point(case):
        k += 3 * count
        if count and k <= len(case.log):
            out.append(case.log[k - 3][1])
    return out


def extremal_residual(name, z, x):
    """|Hg - (g.Hg/|g|^2) g| / |Hg| with the rigid motions projected out."""
    _, g, h = pe.evaluate(name, z, x, 2)
    p = pe.rigid_projector(x)
    g, h = p @ g, p @ h @ p
    hg = h @ g
    return np.linalg.norm(hg - (g @ hg) / (g @ g) * g) / np.linalg.norm(hg)


for name, z, x, points in (("mb", pe.Z, MB_X, 4), ("water", WATER_Z, WATER_X, 3)):
    text = inputs("extremal", "points=%d radius=0.05 tolerance=1e-10 steps=10 follow=1" % points,
                  z, [x], pe.energy_group(name, z, x))
    case = Case(c, "extremal " + name, name, text)
    c.contains(case.run, "\n =====================================\n Calculation of Gradient "
               "Extremal Path\n =====================================\n")
    c.check(case.count("\n Converged in ") == points - 1 and " NOT CONVERGED" not in case.text,
            "%s: every point converges" % name, case.run)
    c.check(case.count(" estimated distance to a stationary point = ") == points - 1,
            "%s: a distance estimate per point" % name, case.run)
    c.contains(case.run, "\n GRADIENT EXTREMAL PATH:\n")
    c.check(len(re.findall(r"^PATH> n= *\d+, E= *-?[\d.]+$", case.text, re.M)) == points - 1 and
            "PATH> n= 1, E=" in case.text, "%s: the listing from point 1" % name, case.run)
    counts = iterations_per_point(case)
    c.check(len(case.log) == 3 * sum(counts) and all(order == 2 for order, _ in case.log),
            "%s: three Hessian evaluations per iteration (%d for %d)" %
            (name, len(case.log), sum(counts)), case.run)
    structures = located(case)
    c.check(len(structures) == points - 1, "%s: every point located" % name, case.run)
    if structures:
        worst = max(extremal_residual(name, z, s) for s in structures)
        c.check(worst < 1e-6, "%s: Hg parallel to g at every located point (%.1e)" %
                (name, worst))
        # The path leaves the minimum: the energy rises point by point.
        e = [pe.evaluate(name, z, s)[0] for s in structures]
        c.check(all(b > a for a, b in zip(e, e[1:])), "%s: the energy rises along the path"
                % name)
    print("EXTREMAL %s: %d iterations for %d points" % (name, sum(counts), points - 1))

# ---- points=1: nothing located ----------------------------------------------------------
case = Case(c, "points=1", "mb", inputs("extremal", "points=1", pe.Z, [MB_X],
                                        pe.energy_group("mb", pe.Z, MB_X)))
c.check(len(case.log) == 0 and "PATH> n=" not in case.text, "points=1: no point located",
        case.run)
c.contains(case.run, "\n GRADIENT EXTREMAL PATH:\n")

# ---- Refusals ------------------------------------------------------------------------------
for what, text, message in [
        ("no Hessian", inputs("extremal", "points=3", pe.Z, [MB_X],
                              pe.energy_group("mb", pe.Z, MB_X, hessian=False)),
         " EXTREMAL needs the energy and the Hessian of the start structure"),
        ("steps=0", inputs("extremal", "points=3 steps=0", pe.Z, [MB_X],
                           pe.energy_group("mb", pe.Z, MB_X)),
         "steps 0: every path point needs at least one iteration")]:
    bad = Case(c, what, "mb", text, expect_ok=False)
    c.contains(bad.run, message)
    c.check(len(bad.log) == 0, what + ": no evaluation", bad.run)

# ---- Out of iterations: said so; the path goes on --------------------------------------------
case = Case(c, "steps=1", "mb", inputs("extremal", "points=3 radius=0.05 tolerance=1e-12 steps=1",
                                       pe.Z, [MB_X], pe.energy_group("mb", pe.Z, MB_X)))
c.check(case.count("\n NOT CONVERGED in 1 cycles!\n") == 2 and len(case.log) == 6,
        "steps=1: two points, each not converged after one iteration", case.run)
c.check(case.count("PATH> n=") == 2, "steps=1: both points listed", case.run)

c.finish()

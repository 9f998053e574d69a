"""The chain-of-structures paths PATHX (Cartesian) and PATH (internal
coordinates) end to end on the Mueller-Brown triatomic of opt_model.py
(bonds r1 = 3 + x, r2 = 3 + y, a stiff bend at 120 degrees), between its
minima near (0.62, 0.03) and (-0.05, 0.47) with one saddle between them:
the printed frame, the climbing structure on the saddle found by scipy,
both tasks on the same saddle, perpendicular gradients and equal spacings,
a given chain without interpolation with held ends, the climbing structure
at an end, coincident ends, and the step limit. Every case runs on 1, 2
and 3 processes with the same node-0 report."""

import math
import re

import opt_e2e as oe
from opt_e2e import Case
import numpy as np
from scipy.optimize import minimize, root

import e2e

e2e.args()
c = e2e.Checker()
mb = oe.opt_model
Z = [1, 6, 1]
P = 7


def triatomic(x, y, theta=120.0):
    r1, r2 = 3.0 + x, 3.0 + y
    t = math.radians(theta)
    return np.array([[r1, 0.0, 0.0], [0.0, 0.0, 0.0], [r2 * math.cos(t), r2 * math.sin(t), 0.0]])


def mb_coordinates(x):
    """(x, y, bend in degrees) of a structure."""
    u, v = x[0] - x[1], x[2] - x[1]
    cos = np.dot(u, v) / (np.linalg.norm(u) * np.linalg.norm(v))
    return (np.linalg.norm(u) - 3.0, np.linalg.norm(v) - 3.0,
            math.degrees(math.acos(max(-1.0, min(1.0, cos)))))


def surface(v):
    return mb.mueller_brown(v[0], v[1])[0]


def surface_gradient(v):
    return np.array(mb.mueller_brown(v[0], v[1])[1:])


MIN_A = minimize(surface, (0.62, 0.03), jac=surface_gradient, tol=1e-14).x
MIN_B = minimize(surface, (-0.05, 0.47), jac=surface_gradient, tol=1e-14).x
SADDLE = root(surface_gradient, (0.21, 0.29), tol=1e-14).x
E_SADDLE = 1e-3 * surface(SADDLE)  # the bend is at its minimum there


def text(task, optimize, structures):
    return ("$control task=%s theory=script $end\n$optimize %s $end\n" % (task, optimize) +
            "".join(oe.molecule_group(Z, x) for x in structures))


def point_lines(case):
    """(s, E, g) of every " pt. %2d: s = ..." line of the last cycle, in
    point order."""
    rows = {}
    for line in case.lines:
        m = re.match(r" pt\. +(\d+): s = +(\S+), E = +(\S+),(?: g\(t\) = +\S+,)? g = +(\S+)$",
                     line)
        if m:
            rows[int(m.group(1))] = tuple(float(v) for v in m.groups()[1:])
    return [rows[i] for i in sorted(rows)]


def check_frame(case, what, interpolated=True):
    for line in [" Minimum Energy Path Optimization",
                 "   3 atoms,    9 cartesian coordinates,  7 path points", " mass-weighted",
                 " point  4 is chosen for maximization"]:
        c.has_line(case.run, line, "%s: %r" % (what, line))
    c.check(("\n Interpolation between 2 Input Structures:\n" in case.text) == interpolated,
            what + ": interpolation line", case.run)


def check_saddle(x, what):
    sx, sy, theta = mb_coordinates(x)
    c.check(abs(sx - SADDLE[0]) < 1e-3 and abs(sy - SADDLE[1]) < 1e-3 and abs(theta - 120) < 0.05,
            "%s: climbing structure (%.6f, %.6f, %.3f) at the saddle (%.6f, %.6f)" % (
                what, sx, sy, theta, SADDLE[0], SADDLE[1]))
    mx = mb.evaluate("mb", Z, x.tolist(), 1)[0]
    c.check(abs(mx - E_SADDLE) < 1e-6, "%s: saddle energy %.9f (%.9f)" % (what, mx, E_SADDLE))


def check_converged_cycle(case, what, tol=1e-4):
    rows = point_lines(case)
    c.check(len(rows) == P, what + ": %d point lines" % len(rows))
    if len(rows) != P:
        return
    inner = [r for i, r in enumerate(rows) if 0 < i < P - 1]
    c.check(all(r[2] <= tol for r in rows), what + ": every gradient block at most tol %s" % (
        [r[2] for r in rows],))
    # The climbing point 4 has no spacing condition: the segments are equal
    # on each side of it.
    spacings = [r[0] for r in rows[1:]]
    c.check(all(max(side) - min(side) < 1e-3 * max(side) for side in (spacings[:4], spacings[4:])),
            what + ": equal spacings on both sides of the climbing point %s" % spacings)
    c.check(all(r[1] <= rows[4][1] for r in inner), what + ": point 4 is the highest")


ENDS = [triatomic(*MIN_A), triatomic(*MIN_B)]
OPTIONS = "exact=1 trust=0.3"

# ---- PATHX and PATH from the two minima, exact Hessians ------------------------

if e2e.part("paths"):
    pathx = Case(c, "PATHX", "mb", text("pathx", OPTIONS, ENDS))
    check_frame(pathx, "PATHX")
    c.check(re.search(r"^ s0 = +\d+\.\d{8}$", pathx.text, re.M) is not None,
            "PATHX: ' s0 = ' line")
    c.contains(pathx.run, "\n OPTIMIZATION CONVERGED!\n")
    check_converged_cycle(pathx, "PATHX")
    listing = [line for line in pathx.lines if line.startswith("PATH> Path Point")]
    c.check(len(listing) == P and pathx.text.index("OPTIMIZATION CONVERGED!") <
            pathx.text.index("PATH> Path Point  0: E = "), "PATHX: listing of 7 after convergence",
            pathx.run)
    final_x = oe.molecule_groups(pathx.run, "PATH>")
    if len(final_x) == P:
        check_saddle(final_x[4], "PATHX")
        # Each listed structure with its own energy.
        energies = [float(line.split("=")[1]) for line in listing]
        own = [mb.evaluate("mb", Z, x.tolist(), 1)[0] for x in final_x]
        c.check(max(abs(a - b) for a, b in zip(energies, own)) < 1e-6,
                "PATHX: the listing pairs structures with their energies")
        ends = [mb_coordinates(final_x[0]), mb_coordinates(final_x[-1])]
        c.check(abs(ends[0][0] - MIN_A[0]) < 1e-3 and abs(ends[1][1] - MIN_B[1]) < 1e-3,
                "PATHX: free ends at the minima")

    path = Case(c, "PATH", "mb", text("path", OPTIONS, ENDS))
    check_frame(path, "PATH")
    c.check(re.search(r"^ s0=\s*\d+\.\d{8}$", path.text, re.M) is not None and
            " s0 = " not in path.text, "PATH: ' s0=' line")
    c.contains(path.run, "\n OPTIMIZATION CONVERGED!\n")
    c.check("PATH> Path Point" not in path.text, "PATH: no PATH> listing")
    check_converged_cycle(path, "PATH")
    path_x = oe.molecule_groups(path.run, "path>")[-P:]
    if len(path_x) == P:
        check_saddle(path_x[4], "PATH")
        if len(final_x) == P:
            a, b = mb_coordinates(path_x[4]), mb_coordinates(final_x[4])
            c.check(abs(a[0] - b[0]) < 1e-4 and abs(a[1] - b[1]) < 1e-4,
                    "both tasks reach the same saddle")

    # PATHX with updated Hessians (model Hessians at the start): the climbing
    # structure and its neighbours see a negative curvature along their
    # steps, which the update takes up (50 cycles without convergence when
    # BFGS took every secant).
    updated = Case(c, "PATHX updated", "mb", text("pathx", "trust=0.3 steps=40", ENDS))
    c.contains(updated.run, "\n OPTIMIZATION CONVERGED!\n")
    cycles = updated.text.count(" Optimization Cycle ")
    c.check(cycles <= 30, "PATHX updated: %d cycles (at most 30)" % cycles, updated.run)
    updated_x = oe.molecule_groups(updated.run, "PATH>")
    if len(updated_x) == P:
        check_saddle(updated_x[4], "PATHX updated")

    # PATH with updated Hessians: the model Hessian is far from this surface
    # (bend 0.001 against 0.5), and BFGS on a secant whose curvature is
    # small against its vectors inflated the Hessians (the chain took 54
    # cycles here, and stalled at a gradient of 5e-3 with trust=0.3). It
    # reaches the chain of the exact Hessians.
    path_updated = Case(c, "PATH updated", "mb", text("path", "trust=0.2 steps=40", ENDS))
    c.contains(path_updated.run, "\n OPTIMIZATION CONVERGED!\n")
    cycles = path_updated.text.count(" Optimization Cycle ")
    c.check(cycles <= 36, "PATH updated: %d cycles (at most 36)" % cycles, path_updated.run)
    check_converged_cycle(path_updated, "PATH updated")
    updated_x = oe.molecule_groups(path_updated.run, "path>")[-P:]
    if len(updated_x) == P and len(path_x) == P:
        check_saddle(updated_x[4], "PATH updated")
        deviation = max(abs(a - b) for x, y in zip(updated_x, path_x)
                        for a, b in zip(mb_coordinates(x), mb_coordinates(y)))
        c.check(deviation < 1e-3, "PATH updated: the chain of the exact Hessians (%.1e)" % deviation)

    # Seven given structures: no interpolation, ends held.

    if len(final_x) == P:
        # The converged chain moved off the path: ends held at s0 from their
        # neighbours (minimize=0,0) climb no longer to the minima.
        kick = 0.02 * np.array([[0.0, 1.0, 0.0], [0.0, 0.0, 0.0], [-1.0, 0.0, 0.0]])
        given = [x + kick * (i % 3 - 1) for i, x in enumerate(final_x)]
        for task in ("pathx", "path"):
            held = Case(c, task + " given", "mb", text(task, OPTIONS + " minimize=0,0", given))
            check_frame(held, task + " given", interpolated=False)
            c.contains(held.run, "\n OPTIMIZATION CONVERGED!\n")
            rows = point_lines(held)
            c.check(len(rows) == P and rows[0][2] <= 1e-4 and rows[-1][2] <= 1e-4,
                    task + " given: held ends converge on projected gradients")
            spacings = [r[0] for r in rows[1:]]
            c.check(len(rows) == P and max(spacings) - min(spacings) < 1e-3 * max(spacings),
                    task + " given: equal spacings with held ends %s" % spacings)
            c.check(len(rows) == P and rows[0][1] > 1e-3 * surface(MIN_A) + 1e-5,
                    task + " given: the held first end is not minimised")

# ---- Stops: the highest structure at an end, coincident ends, the step limit ----

if e2e.part("stops"):
    for task in ("pathx", "path"):
        case = Case(c, task + " end highest", "mb",
                    text(task, OPTIONS, [triatomic(*MIN_A), triatomic(1.1035, -0.272)]),
                    expect_ok=False)
        c.check(case.run.returncode != 0, task + " end highest: stops", case.run)
        c.contains(case.run, "\n nmax=6!\n")

    # Coincident ends are refused before the first evaluation.

    shifted = ENDS[0] + [1.0, -2.0, 0.5]
    for task, structures in (("pathx", ENDS[:1]), ("path", [ENDS[0], shifted])):
        case = Case(c, task + " coincident ends", "mb", text(task, OPTIONS, structures),
                    expect_ok=False)
        c.check(case.run.returncode != 0, task + " coincident ends: stops", case.run)
        c.contains(case.run, "the two ends of the chain coincide")
        c.check(not oe.energy_blocks(case.run), task + " coincident ends: nothing evaluated")

    # The step limit: the structures last evaluated with their energies.

    for task in ("pathx", "path"):
        case = Case(c, task + " step limit", "mb", text(task, "steps=2", ENDS))
        c.contains(case.run, "\n OPTIMIZATION NOT CONVERGED!\n")
        c.check("\n OPTIMIZATION CONVERGED!" not in case.text, task + " step limit: not converged")
        listing = [line for line in case.lines if line.startswith("PATH> Path Point")]
        last = [b[0] for b in oe.energy_blocks(case.run)][-P:]
        listed = oe.molecule_groups(case.run, "PATH>")
        c.check(len(listing) == P and len(listed) == P, task + " step limit: listing", case.run)
        if len(listing) == P and len(listed) == P:
            energies = [float(line.split("=")[1]) for line in listing]
            c.check(max(abs(a - b) for a, b in zip(energies, last)) < 1e-7,
                    task + " step limit: energies of the last evaluations")
            own = [mb.evaluate("mb", Z, x.tolist(), 1)[0] for x in listed]
            c.check(max(abs(a - b) for a, b in zip(energies, own)) < 1e-6,
                    task + " step limit: each structure with its own energy")

c.finish()

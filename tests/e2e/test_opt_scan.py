"""Constrained optimisations, relaxed scans and saddle-point searches end to
end with model potentials (opt_model.py) through the SCRIPT theory: the scan
summary and profile, energies against the analytic values of the scanned
coordinate, and saddle points against those scipy locates. Every case runs
on 1, 2 and 3 processes with the same node-0 report."""

import math
import re

import opt_e2e as oe
from opt_e2e import ANGSTROM, Case, inputs
import numpy as np
import scipy.optimize

import e2e

e2e.args()
c = e2e.Checker()

WATER_Z = [8, 1, 1]
WATER_START = np.array([[0.0, 0.0, 0.2], [0.0, 0.9, -0.4], [0.0, -0.7, -0.5]]) * ANGSTROM
W = oe.opt_model.WATER


def morse_energy(r):
    return W["d"] * (1 - math.exp(-W["a"] * (r - W["re"]))) ** 2


def scan_lines(case):
    """(n, s, E) of the "SCAN> n=" lines."""
    rows = []
    for line in case.lines:
        if line.startswith("SCAN> n="):
            n = int(line[8:10])
            s = float(line.split("s=")[1].split(",")[0])
            rows.append((n, s, float(line.split("E=")[1])))
    return rows


if e2e.part("scans"):
    # A constrained O-H bond: the free bond and the angle reach their minima.
    case = Case(c, "fixed bond", "water", inputs(
        optimize="fix=1,1,2,0,0 value=1.0 tolerance=1e-7", z=WATER_Z, x=WATER_START))
    x = oe.final_structure(case.run)
    c.check(x is not None and abs(oe.bond(x, 0, 1) - 1.0 * ANGSTROM) < 1e-7 and
            abs(oe.bond(x, 0, 2) - W["re"]) < 1e-6 and abs(oe.angle(x, 1, 0, 2) - 104.5) < 1e-4,
            "fixed bond: target held, theta_e and r_e reached", case.run)

    # Relaxed scan of that bond from 1.0 to 1.6 Angstrom in 7 points: the
    # energy is the Morse energy of the target, everything else relaxed.
    case = Case(c, "bond scan", "water", inputs(
        task="scan", optimize="fix=1,1,2,0,0 value=1.0,1.6 tolerance=1e-7", z=WATER_Z,
        x=WATER_START))
    rows = scan_lines(case)
    c.contains(case.run, "\n Scan Structures:\n")
    c.check([r[0] for r in rows] == list(range(7)), "bond scan: seven points", case.run)
    c.has_line(case.run, "SCAN> n= 0, s=0.000000, E=%15.8f" % rows[0][2] if rows else "?")
    c.check(any(line.startswith("SCAN> n= 6, s=1.000000") for line in case.lines),
            "bond scan: the last point at s = 1")
    for n, s, e in rows:
        expected = morse_energy((1.0 + 0.1 * n) * ANGSTROM)
        c.check(abs(e - expected) < 1e-8, "bond scan: point %d E = %.10f (%.10f)" % (n, e, expected))
    c.has_line(case.run, "       s     |       E(s)     | E(s) - E(0) ")
    c.contains(case.run, "\n PLOT\n")
    c.check(len(oe.molecule_groups(case.run, "SCAN>")) == 7, "bond scan: seven SCAN> groups")

    # A torsion scan across 180 degrees follows V3/2 (1 + cos 3 phi).
    V3 = oe.opt_model.TORSION["v3"]
    b, t = 2.9, math.radians(110.0)
    chain = [[0.0, 0.0, 0.0], [b, 0.0, 0.0], [b - b * math.cos(t), b * math.sin(t), 0.0]]
    phi = math.radians(150.0)
    # The fourth atom at torsion 150 degrees about the bond 2-3.
    p1, p2, p3 = (np.array(v) for v in chain)
    bc = (p3 - p2) / np.linalg.norm(p3 - p2)
    nrm = np.cross(p2 - p1, bc)
    nrm /= np.linalg.norm(nrm)
    m = np.cross(nrm, bc)
    d = np.array([-b * math.cos(t), b * math.sin(t) * math.cos(phi), b * math.sin(t) * math.sin(phi)])
    start = np.array(chain + [list(p3 + d[0] * bc + d[1] * m + d[2] * nrm)])
    case = Case(c, "torsion scan", "torsion", inputs(
        task="scan", optimize="fix=3,1,2,3,4 value=150,210 points=5 tolerance=1e-7", z=[6] * 4,
        x=start))
    rows = scan_lines(case)
    c.check(len(rows) == 5, "torsion scan: five points", case.run)
    for n, s, e in rows:
        target = math.radians(150.0 + 15.0 * n)
        expected = 0.5 * V3 * (1 + math.cos(3 * target))
        c.check(abs(e - expected) < 1e-8, "torsion scan: point %d E = %.10f (%.10f)" % (
            n, e, expected))

    # A scan of one point takes s = 0: its first values.
    case = Case(c, "one-point scan", "water", inputs(
        task="scan", optimize="fix=1,1,2,0,0 value=1.0,1.6 points=1", z=WATER_Z, x=WATER_START))
    rows = scan_lines(case)
    c.check(len(rows) == 1 and rows[0][1] == 0.0, "one point: s = 0", case.run)
    c.check("\n PLOT" not in case.text, "one point: no profile")

    # A Cartesian scan (constraints do not apply) hands each optimisation's
    # Hessian to the next: the later points start converged, all finite.
    case = Case(c, "cartesian scan", "water", inputs(
        task="scan", optimize="cartesian=1 points=3", z=WATER_Z, x=WATER_START))
    rows = scan_lines(case)
    c.check(len(rows) == 3 and all(math.isfinite(r[2]) for r in rows), "cartesian scan: finite",
            case.run)
    c.check(sum(1 for line in case.lines if line == " OPTIMIZATION CONVERGED in 0 steps!") == 2,
            "cartesian scan: later points converged at once", case.run)
    c.check("nan" not in case.text.lower(), "cartesian scan: no NaN")
    c.check(len(rows) == 3 and rows[0][2] == rows[1][2] == rows[2][2],
            "cartesian scan: equal energies", case.run)
    c.check("\n PLOT" not in case.text, "cartesian scan: equal energies give no plot")


# ---- Saddle points of the Mueller-Brown triatomic ---------------------------------
if e2e.part("saddles"):
    R0 = oe.opt_model.MB["r0"]

    def mb_gradient(p):
        return np.array(oe.opt_model.mueller_brown(p[0], p[1])[1:])

    saddle = scipy.optimize.root(mb_gradient, [-0.82, 0.62], tol=1e-14).x
    minimum = scipy.optimize.minimize(lambda p: oe.opt_model.mueller_brown(p[0], p[1])[0],
                                      [-0.55, 1.4], tol=1e-14).x
    c.check(np.linalg.norm(mb_gradient(saddle)) < 1e-9, "scipy: the saddle located")

    def triatomic(p, theta=120.0):
        r1, r2 = R0 + p[0], R0 + p[1]
        t = math.radians(theta)
        return np.array([[r1, 0.0, 0.0], [0.0, 0.0, 0.0], [r2 * math.cos(t), r2 * math.sin(t), 0.0]])

    start = triatomic(saddle + np.array([0.06, -0.05]), 118.0)
    e0, g0, h0 = oe.opt_model.evaluate("mb", [14] * 3, start, 2)
    given = oe.energy_group(e0, [v for row in g0 for v in row], h0)
    # With exact=1 and no Hessian given the first evaluation gives it.
    for kind, opt, extra in [("internal", "saddle=1 tolerance=1e-7", given),
                             ("internal exact", "saddle=1 exact=1 tolerance=1e-7", ""),
                             ("cartesian", "cartesian=1 saddle=1 tolerance=1e-8", given),
                             ("cartesian exact", "cartesian=1 saddle=1 exact=1 tolerance=1e-8",
                              "")]:
        case = Case(c, "saddle, " + kind, "mb", inputs(optimize=opt, z=[14] * 3, x=start,
                                                        extra=extra))
        x = oe.final_structure(case.run)
        ok = x is not None
        if ok:
            r1, r2, th = oe.bond(x, 0, 1), oe.bond(x, 1, 2), oe.angle(x, 0, 1, 2)
            ok = abs(r1 - R0 - saddle[0]) < 1e-5 and abs(r2 - R0 - saddle[1]) < 1e-5 and \
                abs(th - 120.0) < 1e-3
        c.check(ok, "saddle, %s: the scipy saddle point" % kind, case.run)
        if kind == "cartesian":
            c.contains(case.run, " following eigenvector 1 with eigenvalue")
        if kind.startswith("internal"):
            c.contains(case.run, " Lowest eigenvalues:")
            c.contains(case.run, " curvature = ")
            # The overlap of the followed mode with the chosen one: a cosine.
            overlaps = [float(v) for v in re.findall(r" overlap = +([\d.]+)$", case.text, re.M)]
            c.check(overlaps and max(overlaps) <= 1.0 + 1e-4,
                    "saddle, %s: overlaps at most 1 (%s)" % (kind, max(overlaps or [0])), case.run)
        if kind == "internal exact":
            first = case.text.find(" Energy:")
            c.check(0 <= first < case.text.find(" Lowest eigenvalues:"),
                    "saddle, internal exact: the mode chosen from the first evaluation", case.run)

    # A minimisation from near the saddle's other side finds the minimum.
    case = Case(c, "mb minimum", "mb", inputs(optimize="tolerance=1e-7", z=[14] * 3,
                                              x=triatomic(minimum + np.array([0.1, -0.1]))))
    x = oe.final_structure(case.run)
    c.check(x is not None and abs(oe.bond(x, 0, 1) - R0 - minimum[0]) < 1e-5 and
            abs(oe.bond(x, 1, 2) - R0 - minimum[1]) < 1e-5, "mb: the scipy minimum", case.run)

c.finish()

"""The task TRANSIT end to end: seven points between the minima B and C of
the Mueller-Brown triatomic (opt_model.py "mb", paths_e2e.py) with r1, r2,
theta given as `coordinates`, every converged inner point checked against
the Lagrange condition (the gradient in internal coordinates parallel to the
gradient of the transit fraction) with the analytic potential; two points
(the ends alone), `steps=0` (placing only) and a torsion that changes by
more than 180 degrees (the V3 chain of opt_model.py "torsion", coordinates
built by the program). Collective cases run on 1, 2 and 3 processes."""

import math

import paths_e2e as pe
from paths_e2e import Case, inputs
import opt_e2e as oe
import numpy as np

import e2e

e2e.args()
c = e2e.Checker()

XB, XC = pe.at(pe.MIN_B), pe.at(pe.MIN_C)
COORDINATES = "coordinates=1,1,2,0,0 1,2,3,0,0 2,1,2,3,0"
TOL = 1e-5


def fraction(q, r0, r1):
    """The transit fraction of the internal values q and its gradient."""
    p0, p1 = q - r0, q - r1
    a, b = np.linalg.norm(p0), np.linalg.norm(p1)
    s = a / (a + b)
    return s, s * (1 - s) * (p0 / a ** 2 - p1 / b ** 2)


def internal_gradient(q):
    """dE/d(r1, r2, theta) of the mb model."""
    _, gx, gy = pe.model.mueller_brown(q[0] - pe.MB["r0"], q[1] - pe.MB["r0"])
    return np.array([1e-3 * gx, 1e-3 * gy, pe.MB["k"] * (q[2] - pe.MB["theta"])])


def path_groups(case):
    return oe.molecule_groups(case.run, "PATH>")


# ---- Seven points from B to C ---------------------------------------------------------
case = Case(c, "transit", "mb", inputs("transit", COORDINATES + " points=7 tolerance=%g steps=20"
                                       % TOL, pe.Z, [XB, XC]))
c.contains(case.run, "\n Synchronous Transit in Internal Coordinates\n")
eb, ec = pe.evaluate("mb", pe.Z, XB)[0], pe.evaluate("mb", pe.Z, XC)[0]
c.contains(case.run, "\n\n Point  0:\n Energy = %16.8f, no optimization\n" % eb)
c.contains(case.run, "\n\n Point  6:\n Energy = %16.8f, no optimization\n" % ec)
c.check(case.count(" CONVERGED in ") == 5 and " NOT CONVERGED" not in case.text,
        "transit: the five inner points converge", case.run)
c.contains(case.run, "\n PLOT\n")
groups = path_groups(case)
c.check(len(groups) == 7, "transit: seven PATH> groups", case.run)
profile = pe.numbers(r"^ +([\d.]+) +(-?[\d.]+) +(-?[\d.]+) $", case.text)
c.check(len(profile) == 7 and all(abs(row[0] - j / 6) < 1e-6 for j, row in enumerate(profile)),
        "transit: the profile over s = j/6", case.run)
if len(groups) == 7:
    r0, r1 = pe.internal(XB), pe.internal(XC)
    c.check(np.abs(groups[0] - XB).max() < 1e-7 and np.abs(groups[6] - XC).max() < 1e-7,
            "transit: the ends are not moved")
    worst_s = worst_perp = 0.0
    for j in range(1, 6):
        q = pe.internal(groups[j])
        s, ds = fraction(q, r0, r1)
        g = internal_gradient(q)
        n = ds / np.linalg.norm(ds)
        worst_s = max(worst_s, abs(s - j / 6))
        worst_perp = max(worst_perp, np.linalg.norm(g - (g @ n) * n))
    c.check(worst_s < 1e-5, "transit: every inner point at its fraction (%.1e)" % worst_s)
    c.check(worst_perp < 5 * TOL, "transit: the Lagrange condition at every inner point (%.1e)" %
            worst_perp)
c.check(all(order == 1 for order, _ in case.log), "transit: gradients only")
# Evaluations per point (recorded for the closing note).
print("TRANSIT: %d evaluations for 7 points (2 ends)" % len(case.log))

# ---- Two points: the ends alone -----------------------------------------------------------
case = Case(c, "points=2", "mb", inputs("transit", COORDINATES + " points=2", pe.Z, [XB, XC]))
c.check(len(case.log) == 2 and case.count(", no optimization\n") == 2,
        "points=2: two evaluations, no optimisation", case.run)
c.check(len(path_groups(case)) == 2, "points=2: two PATH> groups", case.run)
c.contains(case.run, "\n PLOT\n")

# ---- steps=0: placed, not evaluated --------------------------------------------------------
case = Case(c, "steps=0", "mb", inputs("transit", COORDINATES + " points=5 steps=0", pe.Z,
                                       [XB, XC]))
c.check(len(case.log) == 0, "steps=0: no evaluation", case.run)
c.check("\n PLOT\n" not in case.text and " s     |" not in case.text, "steps=0: no profile",
        case.run)
groups = path_groups(case)
c.check(len(groups) == 5, "steps=0: five PATH> groups", case.run)
if len(groups) == 5:
    r0, r1 = pe.internal(XB), pe.internal(XC)
    worst = max(abs(fraction(pe.internal(groups[j]), r0, r1)[0] - j / 4) for j in (1, 2, 3))
    c.check(worst < 1e-5, "steps=0: the inner points placed at their fractions (%.1e)" % worst)


# ---- A torsion across 180 degrees takes the short way ---------------------------------------
def chain4(phi, r=2.9, theta=110.0):
    """Four atoms, bonds r, bends theta, dihedral phi (degrees)."""
    t, p = math.radians(theta), math.radians(phi)
    a, b = np.array([r, 0.0, 0.0]), np.zeros(3)
    cc = np.array([r * math.cos(t), r * math.sin(t), 0.0])
    bc = cc / np.linalg.norm(cc)
    n = np.cross(b - a, bc)
    n /= np.linalg.norm(n)
    m = np.cross(n, bc)
    d = cc + r * (-math.cos(t) * bc + math.sin(t) * (math.cos(p) * m + math.sin(p) * n))
    return np.array([a, b, cc, d])


def dihedral(x):
    b0, b1, b2 = x[0] - x[1], x[2] - x[1], x[3] - x[2]
    b1n = b1 / np.linalg.norm(b1)
    v = b0 - (b0 @ b1n) * b1n
    w = b2 - (b2 @ b1n) * b1n
    return math.degrees(math.atan2(np.cross(b1n, v) @ w, v @ w))


X1, X2 = chain4(165.0), chain4(-165.0)
case = Case(c, "torsion", "torsion", inputs("transit", "points=3 steps=8", [6] * 4, [X1, X2]),
            all_nodes=False)
groups = path_groups(case)
c.check(len(groups) == 3, "torsion: three PATH> groups", case.run)
if len(groups) == 3:
    ends = (abs(dihedral(groups[0])), abs(dihedral(groups[2])))
    middle = abs(dihedral(groups[1]))
    c.check(abs(ends[0] - 165) < 0.01 and abs(ends[1] - 165) < 0.01,
            "torsion: the ends at +-165 degrees (%.2f, %.2f)" % ends)
    c.check(middle > 175, "torsion: the middle point near 180 degrees, not 0 (%.2f)" % middle,
            case.run)

# ---- Out of evaluations: said so; the point keeps its evaluated structure ----------------------
case = Case(c, "steps=1", "mb", inputs("transit", COORDINATES + " points=3 steps=1", pe.Z,
                                       [XB, XC]))
c.contains(case.run, "\n Point  1 NOT CONVERGED in 1 steps!\n")
groups = path_groups(case)
c.check(len(case.log) == 3 and len(groups) == 3 and
        np.abs(groups[1] - case.log[1][1]).max() < 1e-7,
        "steps=1: the listed inner point is the evaluated one", case.run)

c.finish()

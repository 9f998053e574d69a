"""The task IRC end to end on the Mueller-Brown triatomic (opt_model.py "mb",
paths_e2e.py): from the lower saddle forward and back to the two adjacent
minima, the energy against the mass-weighted arc length against a scipy
integration of dq/ds = -g/|g| from the transition mode (the deviation falls
when the radius is halved), the refusal of a start at a minimum, a path of
point 0 alone, a downhill start and a first radius far below the trust
radius. Every case with a collective path runs on 1, 2 and 3 processes with
the same node-0 report."""

import math

import paths_e2e as pe
from paths_e2e import Case, inputs
import opt_e2e as oe
import numpy as np
import scipy.integrate

import e2e

e2e.args()
c = e2e.Checker()

SADDLE = pe.at(pe.SADDLE_LOW)
START = pe.energy_group("mb", pe.Z, SADDLE)
SQRT_M = math.sqrt(pe.MASS)
TOL = "tolerance=1e-6,1e-5 steps=20"
POINT_LINE = r"^IRC> path point +\d+: distance = +(-?[\d.]+) Energy = +(-?[\d.]+)$"


def transition_mode(x):
    """Lowest eigenvalue and eigenvector of the mass-weighted Hessian, the
    largest component made positive."""
    _, _, h = pe.evaluate("mb", pe.Z, x, 2)
    p = pe.rigid_projector(x)
    lam, v = np.linalg.eigh(p @ h @ p / pe.MASS)
    mode = v[:, 0]
    if mode[np.argmax(np.abs(mode))] < 0:
        mode = -mode
    return lam[0], mode


def final_list(case):
    """(s, E) and the structures of the points after "REACTION PATH:"."""
    parts = case.text.split("\n\n REACTION PATH:\n", 1)
    if len(parts) < 2:
        return np.zeros((0, 2)), []
    rows = np.array(pe.numbers(POINT_LINE, parts[1])).reshape(-1, 2)
    groups = oe.molecule_groups(case.run, "IRC>")
    return rows, groups[len(groups) - len(rows):]


def nearest_stationary(x):
    """Name and distance in the (x, y) plane of the MB stationary point
    nearest to the triatomic x."""
    p = pe.internal(x)[:2] - pe.MB["r0"]
    points = {"B": pe.MIN_B, "C": pe.MIN_C, "A": pe.MIN_A, "TS": pe.SADDLE_LOW}
    name = min(points, key=lambda k: np.linalg.norm(points[k] - p))
    return name, np.linalg.norm(points[name] - p)


def reference_profile(sign, s_max):
    """E(s) along dq/ds = -g/|g| (mass-weighted) from the saddle, leaving it
    along sign x the transition mode."""
    _, mode = transition_mode(SADDLE)
    eps = 1e-4
    q0 = SADDLE.ravel() * SQRT_M + sign * eps * mode

    def field(_, q):
        g = pe.evaluate("mb", pe.Z, (q / SQRT_M).reshape(-1, 3))[1] / SQRT_M
        return -g / np.linalg.norm(g)

    sol = scipy.integrate.solve_ivp(field, (eps, s_max), q0, rtol=1e-11, atol=1e-12,
                                    dense_output=True)
    return lambda s: pe.evaluate("mb", pe.Z, (sol.sol(s) / SQRT_M).reshape(-1, 3))[0]


def deviation(rows, profile, s_max):
    return max(abs(profile(abs(s)) - e) for s, e in rows[1:] if abs(s) <= s_max)


# ---- Forward and back from the lower saddle to the minima -------------------------
forward = Case(c, "forward", "mb", inputs("irc", "points=40 radius=0.15 " + TOL, pe.Z, [SADDLE],
                                          START))
back = Case(c, "back", "mb", inputs("irc", "points=40 radius=0.15 back=1 " + TOL, pe.Z, [SADDLE],
                                    START))
lam0, _ = transition_mode(SADDLE)
frequency = math.sqrt(abs(lam0 / 1822.888486)) * 219474.6
for case in (forward, back):
    c.has_line(case.run, " Intrinsic Reaction Coordinate")
    c.has_line(case.run, " frequency = %7.2fi cm^-1:" % frequency)
    c.contains(case.run, "\n Single Point Calculation:\n")
    c.contains(case.run, "\n Constrained Optimization for Path Point  1:\n  radius=0.15000000\n")
    c.contains(case.run, "\n Vicinity of a Stationary Point --- STOP.\n")
    c.contains(case.run, "\n\n REACTION PATH:\n")
    c.contains(case.run, "\n PLOT\n")
    rows, groups = final_list(case)
    c.check(len(rows) >= 3 and len(groups) == len(rows), "%s: a path of points" % case.what,
            case.run)
    # Every point's first cycle is the predictor: angle 0 and arc 2R.
    points = case.count("\n Constrained Optimization for Path Point ")
    c.check(case.count(" angle =    0.0000 (deg), arc length = 0.300000\n") == points,
            "%s: every first cycle at angle 0 with arc 2R" % case.what, case.run)
    if len(rows) < 3:
        continue
    c.check(np.all(np.diff(rows[:, 0]) > 0), "%s: listed in ascending distance" % case.what,
            case.run)
    # The energy falls from the saddle at both ends of the path.
    ends = (rows[0], rows[-1]) if case is forward else (rows[-1], rows[0])
    c.check(abs(ends[0][0]) < 1e-12 and ends[1][1] < ends[0][1] - 0.005,
            "%s: from the saddle downhill" % case.what, case.run)

# Evaluations per constrained point: the predictor, the corrections on the
# sphere and the evaluation that confirms convergence; 4.2 and 4.7 when the
# poor prediction over the predictor's long step cut the radius.
for case in (forward, back):
    points = case.count("\n Constrained Optimization for Path Point ")
    per_point = (len(case.log) - 1) / max(points, 1)
    print("IRC %s: %d evaluations for %d constrained points (%.1f per point)" %
          (case.what, len(case.log) - 1, points, per_point))
    c.check(points >= 3 and per_point <= 4.0,
            "%s: %.2f evaluations per point (at most 4)" % (case.what, per_point), case.run)

f_rows, f_groups = final_list(forward)
b_rows, b_groups = final_list(back)
if len(f_rows) >= 3 and len(b_rows) >= 3:
    c.check(np.all(f_rows[:, 0] >= 0) and np.all(b_rows[:, 0] <= 0),
            "distances positive forward, negative back")
    # The back path lists its last point first; its start is the saddle.
    c.check(np.abs(b_groups[-1] - SADDLE).max() < 1e-7, "back: the last listed point is the start")
    near_f = nearest_stationary(f_groups[-1])
    near_b = nearest_stationary(b_groups[0])
    c.check(near_f[0] in "BC" and near_f[1] < 0.1 and near_b[0] in "BC" and near_b[1] < 0.1 and
            near_f[0] != near_b[0],
            "the two senses end near the two adjacent minima (%s %.3f, %s %.3f)" %
            (near_f + near_b))

    # E against the arc length: the integrated path, and half the radius.
    sign = -1.0  # forward leaves against the transition mode
    s_max = 1.2
    profile = reference_profile(sign, s_max + 0.05)
    half = Case(c, "half radius", "mb", inputs("irc", "points=8 radius=0.075 " + TOL, pe.Z,
                                               [SADDLE], START), all_nodes=False)
    h_rows, _ = final_list(half)
    dev = deviation(f_rows, profile, s_max)
    dev_half = deviation(h_rows, profile, s_max) if len(h_rows) > 2 else float("inf")
    # Recorded: R = 0.15 deviates by 1.2e-4 hartree, R = 0.075 by 4.9e-5 (ratio 2.4).
    print("IRC against the integrated path up to s = %.1f: %.2e (R = 0.15), %.2e (R = 0.075), "
          "ratio %.2f" % (s_max, dev, dev_half, dev / dev_half))
    c.check(dev < 3e-4, "E(s) within 3e-4 hartree of the integrated path (%.2e)" % dev)
    c.check(dev / dev_half > 1.8, "halving the radius lowers the deviation (ratio %.2f)" %
            (dev / dev_half))

# ---- A minimum is no saddle -----------------------------------------------------
minimum = pe.at(pe.MIN_B)
case = Case(c, "start at a minimum", "mb",
            inputs("irc", "points=3", pe.Z, [minimum], pe.energy_group("mb", pe.Z, minimum)),
            expect_ok=False)
c.contains(case.run, ": is it a saddle point?")
c.check(len(case.log) == 0, "start at a minimum: no evaluation", case.run)
# No Hessian given: refused with a message.
case = Case(c, "no Hessian", "mb",
            inputs("irc", "points=3", pe.Z, [SADDLE],
                   pe.energy_group("mb", pe.Z, SADDLE, hessian=False)),
            all_nodes=False, expect_ok=False)
c.contains(case.run, " IRC needs the Hessian of the start structure")

# ---- points=0: point 0 alone, no plot ----------------------------------------------
case = Case(c, "points=0", "mb", inputs("irc", "points=0", pe.Z, [SADDLE], START))
rows, _ = final_list(case)
c.check(len(rows) == 1 and rows[0][0] == 0.0, "points=0: point 0 alone", case.run)
c.check(len(case.log) == 1, "points=0: one evaluation", case.run)
c.check("\n PLOT\n" not in case.text, "points=0: no plot", case.run)

# ---- Downhill from a structure on the slope ------------------------------------------
slope = pe.at(0.6 * pe.SADDLE_LOW + 0.4 * pe.MIN_B)
case = Case(c, "downhill", "mb", inputs("irc", "saddle=0 points=3 radius=0.1 " + TOL, pe.Z,
                                        [slope], pe.energy_group("mb", pe.Z, slope,
                                                                 hessian=False)))
rows, _ = final_list(case)
c.check(len(rows) >= 2 and np.all(np.diff(rows[:, 1]) < 0), "downhill: the energy falls",
        case.run)
c.check(" frequency =" not in case.text, "downhill: no transition mode", case.run)

# ---- A first radius far below the trust radius: the step stays on the sphere ----------
case = Case(c, "small first radius", "mb",
            inputs("irc", "points=2 radius=0.15,0.004 trust=0.3 " + TOL, pe.Z, [SADDLE], START),
            all_nodes=False)
c.contains(case.run, "\n Constrained Optimization for Path Point  1:\n  radius=0.00400000\n")
c.check("nan" not in case.text.lower(), "small first radius: no NaN", case.run)
rows, _ = final_list(case)
c.check(len(rows) == 3 and abs(rows[1][0] - 0.008) < 1e-4,
        "small first radius: point 1 at arc about 2 R1", case.run)

# ---- Out of cycles: said so, and the path goes on ----------------------------------------
case = Case(c, "steps=1", "mb", inputs("irc", "points=2 radius=0.15 steps=1", pe.Z, [SADDLE],
                                       START))
c.check(case.count("\n OPTIMIZATION NOT CONVERGED in 1 cycles!\n") == 2 and
        "\n OPTIMIZATION CONVERGED!" not in case.text, "steps=1: each point not converged",
        case.run)
rows, _ = final_list(case)
c.check(len(rows) == 3 and len(case.log) == 3, "steps=1: the path goes on, one cycle a point",
        case.run)

c.finish()

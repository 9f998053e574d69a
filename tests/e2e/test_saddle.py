"""The task SADDLE end to end on the Mueller-Brown triatomic (opt_model.py
"mb", paths_e2e.py) between the minima B and C, with the complete set r1, r2,
theta given as `coordinates` so that every interpolated structure lies on the
straight line: the maximum (s and E) against a one-dimensional maximisation
along that line, the first step to s = 0.55 when the energy rises towards the
second structure, stage 2 at the highest point; and the refusals (identical
structures, one structure, no steps, a profile without a maximum). The
collective cases run on 1, 2 and 3 processes with the same node-0 report."""

import opt_e2e as oe
import paths_e2e as pe
from paths_e2e import Case, inputs
import numpy as np
import scipy.optimize

import e2e

e2e.args()
c = e2e.Checker()

XB, XC = pe.at(pe.MIN_B), pe.at(pe.MIN_C)
COORDINATES = "coordinates=1,1,2,0,0 1,2,3,0,0 2,1,2,3,0"

# ---- From B to C ---------------------------------------------------------------------
case = Case(c, "saddle", "mb", inputs("saddle", COORDINATES + " tolerance=1e-7 steps=15", pe.Z,
                                      [XB, XC]))
c.contains(case.run, "\n\n Approximate Saddle Point Search\n")
c.contains(case.run, "\n\n Stage 1: One-Dimensional Maximization:\n")
c.contains(case.run, "\n CONVERGED!\n")
c.contains(case.run, "\n\n Stage 2: Two-Dimensional Saddle Point Search:\n")
c.check(case.count(" g*p = ") == 2, "saddle: the two g*p lines of stage 2", case.run)
c.check(" NOT CONVERGED" not in case.text, "saddle: no failure line", case.run)
# The energy rises towards C at s = 0.5: the second point is s = 0.55.
cycle1 = case.text.split("\n Cycle 1:\n", 1)
c.check(len(cycle1) == 2 and "s =  0.55000000: E =" in cycle1[1].split("\n Cycle 2:")[0],
        "saddle: s_1 = 0.55", case.run)

# The maximum along the straight line in (r1, r2) at theta = 120 degrees.
line = scipy.optimize.minimize_scalar(
    lambda s: -pe.mb_energy(pe.MIN_B + s * (pe.MIN_C - pe.MIN_B)), bounds=(0, 1),
    method="bounded", options={"xatol": 1e-12})
s_max, e_max = line.x, -line.fun
tops = pe.numbers(r"^ -> s = +(-?[\d.]+): E = +(-?[\d.]+), g = +(-?[\d.]+)$", case.text)
evaluated = pe.energies(case)
c.check(len(tops) > 2 and abs(tops[-1][0] - s_max) < 1e-6,
        "saddle: s of the maximum %.8f, along the line %.8f" %
        (tops[-1][0] if tops else 0, s_max), case.run)
c.check(evaluated and abs(max(evaluated) - e_max) < 1e-6,
        "saddle: E of the maximum %.10f, along the line %.10f" %
        (max(evaluated) if evaluated else 0, e_max), case.run)
# Every evaluated structure lies on the line: the bend stays at 120 degrees
# and r1, r2 are the interpolated values.
if case.log:
    worst = 0.0
    for _, x in case.log:
        q = pe.internal(x)
        p = q[:2] - pe.MB["r0"]
        t = (p - pe.MIN_B) @ (pe.MIN_C - pe.MIN_B) / np.sum((pe.MIN_C - pe.MIN_B) ** 2)
        worst = max(worst, np.abs(pe.MIN_B + t * (pe.MIN_C - pe.MIN_B) - p).max(),
                    abs(q[2] - pe.MB["theta"]))
    c.check(worst < 1e-7, "saddle: every structure on the straight line (%.1e)" % worst)
    c.check(all(order == 1 for order, _ in case.log), "saddle: gradients only")
# Stage 2 at the converged maximum: the gradient along the path vanishes.
gp = pe.numbers(r"^ g\*p = +(-?[\d.]+)$", case.text)
c.check(len(gp) == 2 and abs(gp[0][0]) < 1e-6 and abs(gp[1][0]) < 1e-6,
        "saddle: g*p zero at the maximum", case.run)

# The result: the highest point as a MOL> structure with its energy, and
# how to go on from it.
estimate = pe.numbers(r"^ Saddle point estimate: the highest point of the path, s = +(-?[\d.]+), "
                      r"E = +(-?[\d.]+)$", case.text)
c.check(len(estimate) == 1 and abs(estimate[0][0] - s_max) < 1e-6 and
        abs(estimate[0][1] - e_max) < 1e-6, "saddle: the estimate line", case.run)
c.contains(case.run, " (the maximum along the path converged)\n")
found = oe.molecule_groups(case.run, "MOL>")
c.check(len(found) == 1 and abs(pe.evaluate("mb", pe.Z, found[0])[0] - e_max) < 1e-6,
        "saddle: the MOL> structure is the maximum", case.run)
c.contains(case.run, "Refine it with task=optimize and $optimize saddle=1 exact=1 $end")

print("SADDLE: %d evaluations to the maximum" % len(case.log))

# ---- Refusals ----------------------------------------------------------------------------
for what, text, message in [
        ("identical structures", inputs("saddle", COORDINATES, pe.Z, [XB, XB]),
         " the two structures have the same internal coordinates"),
        ("one structure", inputs("saddle", COORDINATES, pe.Z, [XB]),
         " SADDLE needs 2 input structures ($molecule groups), 1 given"),
        ("steps=0", inputs("saddle", COORDINATES + " steps=0", pe.Z, [XB, XC]),
         "steps 0: the saddle search needs at least one evaluation")]:
    bad = Case(c, what, "mb", text, expect_ok=False)
    c.contains(bad.run, message)
    c.check(len(bad.log) == 0, what + ": no evaluation", bad.run)

# An energy that only rises between the structures (a harmonic diatomic
# stretched further): the cubic's maximum lies far outside the path, and the
# search stops with a message instead of jumping there.
H1, H2 = np.array([[0, 0, 0], [0, 0, 1.5]]), np.array([[0, 0, 0], [0, 0, 1.7]])
bad = Case(c, "no maximum", "harmonic", inputs("saddle", "steps=6", [1, 1], [H1, H2]),
           expect_ok=False)
c.contains(bad.run, " cubic fit between s = 0.55000000 and s = 0.50000000: the energy has no "
           "maximum within one path length; the search stops\n")
c.check(len(bad.log) == 2, "no maximum: two evaluations, then the stop", bad.run)

# ---- Out of cycles: said so; stage 2 reports the highest point ------------------------------
case = Case(c, "steps=2", "mb", inputs("saddle", COORDINATES + " steps=2", pe.Z, [XB, XC]))
c.contains(case.run, "\n NOT CONVERGED in 2 cycles!\n")
c.check("\n CONVERGED!" not in case.text and len(case.log) == 2, "steps=2: two evaluations",
        case.run)
c.contains(case.run, "\n\n Stage 2: Two-Dimensional Saddle Point Search:\n")
c.contains(case.run, " (the maximum along the path did not converge in 2 evaluations)\n")
c.check(len(oe.molecule_groups(case.run, "MOL>")) == 1, "steps=2: the estimate as MOL>", case.run)

c.finish()

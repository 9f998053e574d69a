"""How many evaluations the optimiser needs, pinned: internal steps,
Cartesian steps and, for comparison, a plain Cartesian BFGS (scipy) from the
same start on the same model surfaces (opt_model.py). An evaluation counts
when E - E_ref < 1e-6 hartree and the largest Cartesian gradient component
is below 4.5e-4 hartree/bohr; the count is the number of evaluations up to
and including the first such one. A change of the algorithm that costs or
saves evaluations shows up here as a failure with the new numbers."""

import math

import opt_e2e as oe
from opt_e2e import ANGSTROM, Case, inputs
import numpy as np
import scipy.optimize

import e2e

e2e.args()
c = e2e.Checker()
rng = np.random.RandomState(5)

# Evaluations to the target: internal steps, Cartesian steps (this program),
# pinned; scipy's BFGS is measured, not pinned.
PINNED = {
    "water": (8, 7),
    "formaldehyde": (8, 8),
    "ethane": (22, 24),
    "chain10": (9, 32),
    "lj13": (16, 21),
}
# Surfaces on which the internal steps need no more evaluations than BFGS.
# On the all-pairs surfaces of formaldehyde and ethane every pair of atoms
# is a stiff spring, bends and torsions far stiffer than the bond-based
# model Hessian assumes, so the internal steps start with too small a
# curvature; BFGS's unit start happens to suit them.
NOT_MORE_THAN_BFGS = ("water", "chain10", "lj13")


def zigzag(n, r=2.9, theta=112.0):
    t = math.radians(theta)
    return np.array([[i * r * math.sin(t / 2), (i % 2) * r * math.cos(t / 2), 0.0]
                     for i in range(n)])


def icosahedron(sigma):
    g = (1 + 5 ** 0.5) / 2
    pts = [[0.0, 0.0, 0.0]]
    pts += [[s1, s2 * g, 0.0] for s1 in (1, -1) for s2 in (1, -1)]
    pts += [[0.0, s1, s2 * g] for s1 in (1, -1) for s2 in (1, -1)]
    pts += [[s2 * g, 0.0, s1] for s1 in (1, -1) for s2 in (1, -1)]
    pts = np.array(pts)
    d = np.linalg.norm(pts[1])  # centre to vertex
    return pts * (2 ** (1 / 6) * sigma / d)


def reference(name):
    z, x = oe.opt_model.reference(name)
    return z, np.array(x)


surfaces = []
z, ref = reference("water")
surfaces.append(("water", "water", z, ref + rng.uniform(-0.25, 0.25, ref.shape)))
z, ref = reference("formaldehyde")
surfaces.append(("formaldehyde", "pairs:formaldehyde", z,
                 ref + rng.uniform(-0.25, 0.25, ref.shape) * np.array([0.0, 1.0, 1.0])))
z, ref = reference("ethane")
surfaces.append(("ethane", "pairs:ethane", z, ref + rng.uniform(-0.25, 0.25, ref.shape)))
x = zigzag(10)
surfaces.append(("chain10", "chain10", [6] * 10, x + rng.uniform(-0.3, 0.3, x.shape)))
x = icosahedron(oe.opt_model.LJ["sigma"])
surfaces.append(("lj13", "lj", [18] * 13, x + rng.uniform(-0.4, 0.4, x.shape)))


def first_good(history, e_ref):
    for k, (e, g) in enumerate(history):
        if e - e_ref < 1e-6 and np.abs(g).max() < 4.5e-4:
            return k + 1
    return None


print("evaluations to E - E_ref < 1e-6 and max |g| < 4.5e-4:")
print("  %-14s %9s %10s %12s" % ("surface", "internal", "cartesian", "scipy BFGS"))
for name, model, z, start in surfaces:
    if not e2e.part(name):
        continue

    def f(v):
        e, g, _ = oe.opt_model.evaluate(model, z, v.reshape(-1, 3), 1)
        return e, np.array(g).reshape(-1)

    tight = scipy.optimize.minimize(f, start.reshape(-1), jac=True, method="BFGS",
                                    options={"gtol": 1e-10, "maxiter": 10000})
    e_ref = tight.fun
    history = []

    def recorded(v):
        e, g = f(v)
        history.append((e, g))
        return e, g

    scipy.optimize.minimize(recorded, start.reshape(-1), jac=True, method="BFGS",
                            options={"gtol": 1e-7, "maxiter": 500})
    bfgs = first_good(history, e_ref)
    counts = []
    for kind, opt in [("internal", "tolerance=1e-7 steps=100"),
                      ("cartesian", "cartesian=1 tolerance=1e-7 steps=100")]:
        case = Case(c, "%s, %s" % (name, kind), model, inputs(optimize=opt, z=z, x=start))
        blocks = oe.energy_blocks(case.run)
        counts.append(first_good([(b[0], b[1]) for b in blocks], e_ref))
    print("  %-14s %9s %10s %12s" % (name, counts[0], counts[1], bfgs))
    c.check(tuple(counts) == PINNED[name], "%s: counts %s, pinned %s" % (
        name, tuple(counts), PINNED[name]))
    if name in NOT_MORE_THAN_BFGS:
        c.check(counts[0] is not None and bfgs is not None and counts[0] <= bfgs,
                "%s: internal steps need no more evaluations than BFGS (%s, %s)" % (
                    name, counts[0], bfgs))
    if name == "chain10":
        c.check(counts[0] is not None and bfgs is not None and counts[0] * 1.5 <= bfgs,
                "chain10: clearly fewer than BFGS (%s, %s)" % (counts[0], bfgs))

c.finish()

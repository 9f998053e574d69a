"""The task IRC4 end to end on the Mueller-Brown triatomic (opt_model.py "mb",
paths_e2e.py): the Runge-Kutta integration repeated here in numpy must ask
for the same structures to 1e-8 bohr, from the start analysis to the last
step that lands on the estimated stationary point; the path points agree
with a scipy integration of the same field to O(h^4); `points=0` makes four
evaluations; a mode of positive curvature leads uphill; a start without a
Hessian is refused. Collective cases run on 1, 2 and 3 processes."""

import math

import paths_e2e as pe
from paths_e2e import Case, inputs
import numpy as np
import scipy.integrate

import e2e

e2e.args()
c = e2e.Checker()

SADDLE = pe.at(pe.SADDLE_LOW)
START = pe.energy_group("mb", pe.Z, SADDLE)
SQRT_M = math.sqrt(pe.MASS)


def gradient(q):
    """Mass-weighted gradient at the mass-weighted q."""
    return pe.evaluate("mb", pe.Z, (q / SQRT_M).reshape(-1, 3))[1] / SQRT_M


def start_mode(x, follow):
    """Eigenvalue and vector `follow` of the projected, mass-weighted
    Hessian (rigid motions last, largest component positive)."""
    _, _, h = pe.evaluate("mb", pe.Z, x, 2)
    p = pe.rigid_projector(x)
    lam, v = np.linalg.eigh(p @ h @ p / pe.MASS)
    lam = np.where(np.abs(lam) < 1e-10, 1000.0, lam)
    order = np.argsort(lam, kind="stable")
    k = v[:, order[follow]]
    if k[np.argmax(np.abs(k))] < 0:
        k = -k
    return lam[order[follow]], k


def rk4(x, follow, back, radius, points, start=None):
    """The structures (Cartesian, bohr) of every evaluation, the d0 values
    and the step lengths of the integration from x, whose Hessian decides
    the start, with the path beginning at `start` (x as the program read
    it, default x)."""
    h = 2 * radius
    kappa, k_start = start_mode(x, follow)
    sigma = 1.0 if kappa > 0 else -1.0
    if back:
        k_start = -k_start
    asked, d0s, steps = [], [], []

    def g(q):
        asked.append((q / SQRT_M).reshape(-1, 3))
        return gradient(q)

    def f(v):
        return sigma * v / np.linalg.norm(v)

    q, stop = (x if start is None else start).ravel() * SQRT_M, False
    for i in range(points + 1):
        g1 = g(q)
        k1 = k_start if i == 0 else f(g1)
        if stop:
            break
        if i > 0:
            d0 = np.linalg.norm(g1) / kappa
            d0s.append(d0)
            if sigma * d0 < 0 and abs(d0) < h:
                h, stop = abs(d0), True
        g2 = g(q + h / 2 * k1)
        kappa = (g2 - g1) * 2 / h @ k1
        k2 = f(g2)
        k3 = f(g(q + h / 2 * k2))
        k4 = f(g(q + h * k3))
        q = q + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
        steps.append(h)
    return asked, d0s, steps


def path_points(case):
    """The path points: the structure of the first evaluation of each step."""
    return [x for i, (_, x) in enumerate(case.log) if i % 4 == 0]


# ---- From the lower saddle to the minimum ---------------------------------------------
main = Case(c, "irc4", "mb", inputs("irc4", "points=40 radius=0.1", pe.Z, [SADDLE], START))
# The start as the program read it (the input carries 10 decimals of Angstrom).
read = main.log[0][1] if main.log else SADDLE
asked, d0s, steps = rk4(SADDLE, 0, 0, 0.1, 40, read)
c.check(len(main.log) == len(asked), "irc4: %d evaluations as the integration here (%d)" %
        (len(main.log), len(asked)), main.run)
if len(main.log) == len(asked):
    worst = max(np.abs(x - y).max() for (_, x), y in zip(main.log, asked))
    c.check(worst < 1e-8, "irc4: the same structures to 1e-8 bohr (%.1e)" % worst)
c.check(all(order == 1 for order, _ in main.log), "irc4: gradients only")
c.check(len(steps) >= 3 and steps[-1] < 0.2 and abs(steps[-1] - abs(d0s[-1])) < 1e-15,
        "irc4 (script): the last step has length |d0|")
printed_d0 = pe.numbers(r"^d0= *(-?[\d.]+)$", main.text)
printed_h = pe.numbers(r"^h= *(-?[\d.]+)$", main.text)
c.check(len(printed_d0) == len(d0s) and
        all(abs(a[0] - b) < 1e-7 for a, b in zip(printed_d0, d0s)),
        "irc4: the d0= lines of the integration", main.run)
c.check(len(printed_h) == len(steps) + 1, "irc4: an h= line at the start and per step", main.run)
# The last step lands where the curvature says the stationary point is.
points = path_points(main)
if points:
    name_p = pe.internal(points[-1])[:2] - pe.MB["r0"]
    near = min(np.linalg.norm(name_p - pe.MIN_B), np.linalg.norm(name_p - pe.MIN_C))
    c.check(near < 0.1, "irc4: ends next to a minimum (%.3f)" % near)

# ---- Against scipy: O(h^4) ---------------------------------------------------------------
_, k_start = start_mode(SADDLE, 0)
eps = 1e-5


def field(_, q):
    g = gradient(q)
    return -g / np.linalg.norm(g)


sol = scipy.integrate.solve_ivp(field,
                                (eps, 0.45), SADDLE.ravel() * SQRT_M + eps * k_start,
                                rtol=1e-12, atol=1e-13, dense_output=True)


def ode_deviation(case, h, arcs):
    """Largest distance of the path points at the given arc lengths from
    the integrated path."""
    pts = path_points(case)
    return max(np.linalg.norm(pts[round(a / h)].ravel() * SQRT_M - sol.sol(a)) for a in arcs)


half = Case(c, "irc4 half step", "mb",
            inputs("irc4", "points=4 radius=0.05", pe.Z, [SADDLE], START), all_nodes=False)
# The minimum lies about 0.8 along the path; the field is smooth up to 0.4.
dev, dev_half = ode_deviation(main, 0.2, (0.2, 0.4)), ode_deviation(half, 0.1, (0.2, 0.4))
# Recorded: see the line printed below.
print("IRC4 against solve_ivp at arcs 0.2 and 0.4: %.2e (h = 0.2), %.2e (h = 0.1), ratio %.1f" %
      (dev, dev_half, dev / dev_half))
c.check(dev < 5e-3 and dev / dev_half > 10, "irc4: fourth order against solve_ivp (ratio %.1f)"
        % (dev / dev_half))

# ---- points=0: one step, four evaluations, no d0 -------------------------------------------
case = Case(c, "points=0", "mb", inputs("irc4", "points=0 radius=0.1", pe.Z, [SADDLE], START))
c.check(len(case.log) == 4, "points=0: four evaluations (%d)" % len(case.log), case.run)
c.check("d0=" not in case.text, "points=0: no d0= line", case.run)

# ---- A positive mode from a minimum: uphill ------------------------------------------------
minimum = pe.at(pe.MIN_B)
case = Case(c, "uphill", "mb", inputs("irc4", "points=2 radius=0.05 follow=1", pe.Z, [minimum],
                                      pe.energy_group("mb", pe.Z, minimum)), all_nodes=False)
e = pe.energies(case)
c.check(len(e) == 12 and e[4] > e[0] and e[8] > e[4], "uphill: the path energies rise", case.run)
if case.log:
    asked, _, _ = rk4(minimum, 0, 0, 0.05, 2, case.log[0][1])
    worst = max(np.abs(x - y).max() for (_, x), y in zip(case.log, asked))
    c.check(len(case.log) == len(asked) and worst < 1e-8,
            "uphill: the same structures as here (%.1e)" % worst, case.run)

# ---- No Hessian: refused --------------------------------------------------------------------
case = Case(c, "no Hessian", "mb", inputs("irc4", "points=2", pe.Z, [SADDLE],
                                          pe.energy_group("mb", pe.Z, SADDLE, hessian=False)),
            expect_ok=False)
c.contains(case.run, " IRC4 needs the Hessian of the start structure")
c.check(len(case.log) == 0, "no Hessian: no evaluation", case.run)

c.finish()

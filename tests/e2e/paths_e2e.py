"""Shared pieces of the reaction-path end-to-end tests (IRC, IRC4, SADDLE,
TRANSIT, EXTREMAL): the Mueller-Brown triatomic of opt_model.py ("mb": three
carbons A-B-C, x = r_AB - 3, y = r_BC - 3 in bohr, E = 1e-3 MB(x, y) plus a
stiff bend at 120 degrees) with its stationary points found here by Newton
on the analytic gradient, and runs of one input on 1, 2 and 3 processes
whose node-0 reports must agree, keeping the structures that the model
command received (path_log_model.py) at full precision."""

import math
import os
import re
import sys

import opt_e2e as oe
import numpy as np

model = oe.opt_model
here = os.path.dirname(os.path.abspath(__file__))
ANGSTROM = oe.ANGSTROM
MB = model.MB
Z = [6, 6, 6]
MASS = 12.0  # carbon, the program's default mass
NODES = (1, 2, 3)


# ---- The Mueller-Brown surface ------------------------------------------------

def mb_gradient(p):
    _, gx, gy = model.mueller_brown(p[0], p[1])
    return np.array([gx, gy])


def mb_hessian(p):
    h = np.zeros((2, 2))
    for A, a, b, c, X, Y in zip(model.MB_A, model.MB_a, model.MB_b, model.MB_c, model.MB_X,
                                model.MB_Y):
        dx, dy = p[0] - X, p[1] - Y
        t = A * math.exp(a * dx * dx + b * dx * dy + c * dy * dy)
        u, v = 2 * a * dx + b * dy, b * dx + 2 * c * dy
        h += t * np.array([[u * u + 2 * a, u * v + b], [u * v + b, v * v + 2 * c]])
    return h


def stationary(p0):
    """Newton on the analytic gradient from p0."""
    p = np.array(p0, dtype=float)
    for _ in range(50):
        step = np.linalg.solve(mb_hessian(p), mb_gradient(p))
        p -= step
        if np.abs(step).max() < 1e-14:
            break
    return p


# Minima A, B, C and the saddles between B and C (lower) and A and C.
MIN_A = stationary([-0.558, 1.442])
MIN_B = stationary([0.623, 0.028])
MIN_C = stationary([-0.050, 0.467])
SADDLE_LOW = stationary([0.212, 0.293])
SADDLE_HIGH = stationary([-0.822, 0.624])


def mb_energy(p):
    return 1e-3 * model.mueller_brown(p[0], p[1])[0]


def triatomic(r1, r2, theta=None):
    """Positions (bohr) of A-B-C with B at the origin."""
    t = MB["theta"] if theta is None else theta
    return np.array([[r1, 0.0, 0.0], [0.0, 0.0, 0.0], [r2 * math.cos(t), r2 * math.sin(t), 0.0]])


def at(p):
    """The triatomic at the MB point p (bend at its minimum)."""
    return triatomic(MB["r0"] + p[0], MB["r0"] + p[1])


def internal(x):
    """(r1, r2, theta) of a triatomic."""
    return np.array([oe.bond(x, 0, 1), oe.bond(x, 1, 2), math.radians(oe.angle(x, 0, 1, 2))])


def evaluate(name, z, x, order=1):
    """Energy, gradient (3N) and, for order 2, the Hessian (3N x 3N)."""
    e, g, h = model.evaluate(name, z, [list(r) for r in x], order)
    return e, np.array(g).ravel(), (np.array(h) if h is not None else None)


def energy_group(name, z, x, hessian=True):
    e, g, h = evaluate(name, z, x, 2)
    if not hessian:
        return "$energy\n e=%.15e\n g=%s\n$end\n" % (e, " ".join("%.15e" % v for v in g))
    return oe.energy_group(e, g, h)


def rigid_projector(x):
    """1 - E E^T for the translations and rotations of the structure x."""
    x = np.asarray(x)
    n = len(x)
    c = x - x.mean(axis=0)
    vectors = []
    for k in range(3):
        t = np.zeros((n, 3))
        t[:, k] = 1
        vectors.append(t.ravel())
    for k in range(3):
        axis = np.zeros(3)
        axis[k] = 1
        vectors.append(np.cross(axis, c).ravel())
    u, s, _ = np.linalg.svd(np.array(vectors).T, full_matrices=False)
    e = u[:, s > 1e-8 * s.max()]
    return np.eye(3 * n) - e @ e.T


# ---- Runs -----------------------------------------------------------------------

def model_command(name):
    return "%s %s %s" % (sys.executable, os.path.join(here, "path_log_model.py"), name)


def read_log(path):
    """(order, positions n x 3 in bohr) of every evaluation in the log."""
    if not os.path.exists(path):
        return []
    words = open(path).read().split()
    out, k = [], 0
    while k < len(words):
        order, n = int(words[k]), int(words[k + 3])
        k += 4
        x = np.array([[float(v) for v in words[k + 4 * a + 1:k + 4 * a + 4]] for a in range(n)])
        k += 4 * n
        out.append((order, x))
    return out


class Case(oe.Case):
    """One input run on 1, 2 and 3 processes side by side (1 only unless
    `all_nodes`); `run` is the one-process run and `log` the evaluations it
    asked of the model. The node-0 reports and exit statuses must agree, and
    so must the number of evaluations."""

    prefix = "molvane-path-"
    require_failure = True

    def __init__(self, checker, what, model_name, text, all_nodes=True, expect_ok=True):
        self.logs = {}
        super().__init__(checker, what, model_name, text, all_nodes=all_nodes,
                         expect_ok=expect_ok)

    def command(self, model):
        return model_command(model)

    def collect(self, nodes, work):
        self.logs[nodes] = read_log(os.path.join(work, "model_log"))

    @property
    def log(self):
        return self.logs.get(1, [])

    def check_node(self, checker, nodes, run):
        checker.check(len(self.logs.get(nodes, [])) == len(self.log),
                      "%s: as many evaluations on %d processes" % (self.what, nodes), run)

    def count(self, text):
        return self.run.stdout.count(text)


def inputs(task, optimize, z, structures, extra=""):
    """An input with one `molecule` group per structure (bohr)."""
    text = "$control task=%s theory=script $end\n$optimize %s $end\n" % (task, optimize)
    for x in structures:
        text += oe.molecule_group(z, x)
    return text + extra


def numbers(pattern, text):
    """Every match of `pattern` (groups converted to float)."""
    out = []
    for m in re.finditer(pattern, text, re.M):
        out.append(tuple(float(g) for g in m.groups()))
    return out


def energies(case):
    """The energy of every evaluation, as printed (" Energy=")."""
    return [v[0] for v in numbers(r"^ Energy= *(-?[\d.]+)$", case.text)]

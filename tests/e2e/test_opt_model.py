"""The model potentials of the optimiser tests (opt_model.py): every
gradient against central differences of the energy, every Hessian against
central differences of the gradient, the exchange format of the program
(energy, gradient rows, packed Hessian row by row), and the in-process
models of the test build (molvane_models), which must answer every
exchange text character for character as opt_model.py does."""

import os
import subprocess
import sys

import with_numpy  # noqa: F401  (re-runs under an interpreter with numpy)
import numpy as np

import e2e

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import opt_model  # noqa: E402

e2e.args()
c = e2e.Checker()
rng = np.random.RandomState(7)


def perturbed(x, size):
    return x + size * rng.uniform(-1, 1, x.shape)


def chain(n, r=2.9, theta=112.0, phi=180.0):
    """A zigzag chain of n atoms (bohr)."""
    x = [np.zeros(3), np.array([r, 0, 0])]
    t = np.radians(theta)
    x.append(x[1] + r * np.array([-np.cos(t), np.sin(t), 0]))
    while len(x) < n:
        a, b, cc = x[-3], x[-2], x[-1]
        bc = (cc - b) / np.linalg.norm(cc - b)
        nrm = np.cross(b - a, bc)
        nrm /= np.linalg.norm(nrm)
        m = np.cross(nrm, bc)
        p = np.radians(phi)
        d = np.array([-r * np.cos(t), r * np.sin(t) * np.cos(p), r * np.sin(t) * np.sin(p)])
        x.append(cc + d[0] * bc + d[1] * m + d[2] * nrm)
    return np.array(x)


cases = [
    ("water", [8, 1, 1], perturbed(np.array(opt_model.reference("water")[1]), 0.2)),
    ("pairs:formaldehyde", [6, 8, 1, 1],
     perturbed(np.array(opt_model.reference("formaldehyde")[1]), 0.2)),
    ("pairs:acetylene", [6, 6, 1, 1], perturbed(np.array(opt_model.reference("acetylene")[1]), 0.2)),
    ("morse", [1, 1], np.array([[0, 0, 0], [0.3, -0.2, 1.7]])),
    ("harmonic", [1, 1], np.array([[0, 0, 0], [0.3, -0.2, 1.7]])),
    ("well", [1, 1], np.array([[0, 0, 0], [0.3, -0.2, 1.7]])),
    ("lj", [18] * 4, perturbed(np.array([[0, 0, 0], [7.2, 0, 0], [3.6, 6.2, 0],
                                         [3.6, 2.1, 5.9]]), 0.4)),
    ("torsion", [6] * 4, perturbed(chain(4, phi=75.0), 0.2)),
    ("chain10", [6] * 10, perturbed(chain(10), 0.3)),
    ("mb", [14] * 3, np.array([[0, 0, 0], [2.4, 0.1, 0.0], [4.6, 3.9, 0.2]])),
]

def evaluate(name, z, x, order):
    e, g, h = opt_model.evaluate(name, z, x, order)
    return e, np.array(g), None if h is None else np.array(h)


for name, z, x in cases:
    e, g, h = evaluate(name, z, x, 2)
    step = 1e-5
    flat = x.reshape(-1)
    num_g = np.zeros_like(flat)
    num_h = np.zeros((flat.size, flat.size))
    for i in range(flat.size):
        plus, minus = flat.copy(), flat.copy()
        plus[i] += step
        minus[i] -= step
        ep, gp, _ = evaluate(name, z, plus.reshape(-1, 3), 1)
        em, gm, _ = evaluate(name, z, minus.reshape(-1, 3), 1)
        num_g[i] = (ep - em) / (2 * step)
        num_h[:, i] = ((gp - gm) / (2 * step)).reshape(-1)
    scale = max(1.0, np.abs(g).max())
    c.check(np.abs(g.reshape(-1) - num_g).max() < 1e-7 * scale,
            "%s: gradient against energy differences (%.1e)" % (
                name, np.abs(g.reshape(-1) - num_g).max()))
    c.check(np.abs(h - num_h).max() < 1e-6 * max(1.0, np.abs(h).max()),
            "%s: Hessian against gradient differences (%.1e)" % (name, np.abs(h - num_h).max()))
    c.check(np.abs(h - h.T).max() < 1e-12, "%s: Hessian symmetric" % name)

# The exchange format: the program's reader takes the energy, 3N gradient
# values and the packed lower triangle, row by row.
name, z, x = cases[1]
text = " 2\n 0 1\n %d\n" % len(z) + "".join(
    " %3d %20.13e %20.13e %20.13e\n" % (zz, *row) for zz, row in zip(z, x))
p = subprocess.run([sys.executable, os.path.join(here, "opt_model.py"), name], input=text,
                   capture_output=True, text=True)
values = [float(v) for v in p.stdout.split()]
e, g, h = evaluate(name, z, np.array([[float("%20.13e" % v) for v in r] for r in x]), 2)
n3 = 3 * len(z)
c.check(p.returncode == 0 and len(values) == 1 + n3 + n3 * (n3 + 1) // 2, "exchange: count", None)
c.check(abs(values[0] - e) < 1e-12, "exchange: energy")
c.check(np.abs(np.array(values[1:1 + n3]) - g.reshape(-1)).max() < 1e-12, "exchange: gradient")
packed = [h[r, cc] for r in range(n3) for cc in range(r + 1)]
c.check(np.abs(np.array(values[1 + n3:]) - packed).max() < 1e-12, "exchange: packed Hessian")

# The in-process models answer as the Python command, to the last printed
# digit, on every model and both orders.
models = e2e.args().models
c.check(models is not None, "the in-process models are given (--models)")
for name, z, x in cases if models else []:
    for order in (1, 2):
        text = " %d\n 0 1\n %d\n" % (order, len(z)) + "".join(
            " %3d %20.13e %20.13e %20.13e\n" % (zz, *row) for zz, row in zip(z, x))
        py = subprocess.run([sys.executable, os.path.join(here, "opt_model.py"), name], input=text,
                            capture_output=True, text=True)
        cc = subprocess.run([models, "--model", name], input=text, capture_output=True, text=True)
        c.check(py.returncode == 0 and cc.returncode == 0 and py.stdout == cc.stdout,
                "in process: %s order %d as opt_model.py" % (name, order))
c.finish()

#!/usr/bin/env python3
"""Model potentials for the optimiser tests, as an external program of the
SCRIPT theory: reads the exchange file on standard input (derivative order,
charge and multiplicity, atom count, then per atom the atomic number and x,
y, z in bohr) and writes the energy, the gradient and, for order 2, the
packed lower triangle of the Hessian (hartree and bohr).

    opt_model.py MODEL

Models (lengths in bohr, energies in hartree):
  water      Morse O-H stretches and a harmonic H-O-H bend at 104.5 degrees
             (atom 0 is the oxygen)
  pairs:NAME all pairs harmonic, sum k (r_ij - r0_ij)^2, r0 from the
             reference structure NAME (formaldehyde, ethane, co2, acetylene,
             water): its minimum is the reference, E = 0
  morse      a Morse diatomic
  lj         Lennard-Jones, epsilon 0.01, sigma 6.43 (argon-like)
  torsion    a four-atom chain: Morse stretches, harmonic bends,
             V3/2 (1 + cos 3 phi)
  chain10    a chain of any length: Morse stretches, harmonic bends,
             torsion terms favouring trans
  mb         a bent triatomic A-B-C: 1e-3 Mueller-Brown(x, y) with
             x = r_AB - 3, y = r_BC - 3, plus a stiff bend at 120 degrees
  harmonic   all pairs k/2 (r - r0)^2 (a harmonic diatomic)
  well       all pairs D (1 - exp(-a (r - r0)^2)): a Gaussian well, flat
             beyond a few harmonic levels

Faults, for the tests of failure handling: the environment variable
MODEL_FAULT = KIND:K makes call K (counted from 1 in the file
"model_calls" of the working directory) fail: KIND "fail" exits with status
1, "short" writes the energy only, "nan" writes a NaN energy.

The pair models have analytic Hessians; the others take the Hessian from
central differences of their analytic gradient. test_opt_model.py checks
every gradient against differences of the energy and every Hessian against
differences of the gradient. Plain Python (no numpy): the program starts it
once per evaluation, and a short start keeps the tests quick."""

import math
import os
import sys

ANGSTROM = 1.8897259885789233  # bohr per Angstrom

# Reference structures (Angstrom) of the all-pairs models.
REFERENCES = {
    "water": [(8, 0.0, 0.0, 0.1173), (1, 0.0, 0.7572, -0.4692), (1, 0.0, -0.7572, -0.4692)],
    "formaldehyde": [(6, 0.0, 0.0, -0.5296), (8, 0.0, 0.0, 0.6770),
                     (1, 0.0, 0.9349, -1.1199), (1, 0.0, -0.9349, -1.1199)],
    "ethane": [(6, 0.0, 0.0, 0.7650), (6, 0.0, 0.0, -0.7650),
               (1, 1.0174, 0.0, 1.1588), (1, -0.5087, 0.8811, 1.1588),
               (1, -0.5087, -0.8811, 1.1588), (1, -1.0174, 0.0, -1.1588),
               (1, 0.5087, -0.8811, -1.1588), (1, 0.5087, 0.8811, -1.1588)],
    "co2": [(6, 0.0, 0.0, 0.0), (8, 0.0, 0.0, 1.1600), (8, 0.0, 0.0, -1.1600)],
    "acetylene": [(6, 0.0, 0.0, 0.6013), (6, 0.0, 0.0, -0.6013),
                  (1, 0.0, 0.0, 1.6644), (1, 0.0, 0.0, -1.6644)],
}
PAIR_K = 0.1

WATER = dict(d=0.20, a=1.2, re=0.9572 * ANGSTROM, theta=math.radians(104.5), k=0.16)
MORSE = dict(d=0.17, a=1.0, re=1.4)
LJ = dict(eps=0.01, sigma=6.43)
HARMONIC = dict(k=0.37, r0=1.4)
WELL = dict(d=0.05, a=1.0, r0=1.4)
TORSION = dict(d=0.15, a=1.0, re=2.9, theta=math.radians(110.0), k=0.1, v3=0.005)
CHAIN = dict(d=0.15, a=1.0, re=2.9, theta=math.radians(112.0), k=0.1, v3=0.003, v1=0.001)
MB_A = [-200.0, -100.0, -170.0, 15.0]
MB_a = [-1.0, -1.0, -6.5, 0.7]
MB_b = [0.0, 0.0, 11.0, 0.6]
MB_c = [-10.0, -10.0, -6.5, 0.7]
MB_X = [1.0, 0.0, -0.5, -1.0]
MB_Y = [0.0, 0.5, 1.5, 1.0]
MB = dict(r0=3.0, theta=math.radians(120.0), k=0.5)


def reference(name):
    """Atomic numbers and positions (bohr, rows of x, y, z) of a reference."""
    rows = REFERENCES[name]
    return [r[0] for r in rows], [[c * ANGSTROM for c in r[1:]] for r in rows]


# ---- Three-vectors ------------------------------------------------------------

def sub(a, b):
    return [a[0] - b[0], a[1] - b[1], a[2] - b[2]]


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def norm(a):
    return math.sqrt(dot(a, a))


def comb(*terms):
    """sum of factor * vector over (factor, vector) pairs."""
    return [sum(f * v[t] for f, v in terms) for t in range(3)]


def zeros(n):
    return [[0.0, 0.0, 0.0] for _ in range(n)]


# ---- Primitive coordinates with their gradients -------------------------------

def stretch(x, i, j):
    d = sub(x[i], x[j])
    r = norm(d)
    return r, {i: comb((1 / r, d)), j: comb((-1 / r, d))}


def bend(x, i, j, k):
    u, v = sub(x[i], x[j]), sub(x[k], x[j])
    ru, rv = norm(u), norm(v)
    c = min(1.0, max(-1.0, dot(u, v) / (ru * rv)))
    s = math.sqrt(1.0 - c * c)
    gi = comb((c / (ru * ru * s), u), (-1 / (ru * rv * s), v))
    gk = comb((c / (rv * rv * s), v), (-1 / (ru * rv * s), u))
    return math.acos(c), {i: gi, k: gk, j: comb((-1, gi), (-1, gk))}


def torsion(x, i, j, k, l):
    f, g, h = sub(x[i], x[j]), sub(x[j], x[k]), sub(x[l], x[k])
    a, b = cross(f, g), cross(h, g)
    rg = norm(g)
    aa, bb = dot(a, a), dot(b, b)
    phi = math.atan2(dot(cross(b, a), g) / rg, dot(a, b))
    fg, hg = dot(f, g), dot(h, g)
    gi = comb((-rg / aa, a))
    gl = comb((rg / bb, b))
    gj = comb((rg / aa + fg / (aa * rg), a), (-hg / (bb * rg), b))
    gk = comb((-fg / (aa * rg), a), (hg / (bb * rg) - rg / bb, b))
    return phi, {i: gi, j: gj, k: gk, l: gl}


def add(grad, terms, factor):
    for atom, row in terms.items():
        for t in range(3):
            grad[atom][t] += factor * row[t]


def morse(r, d, a, re):
    e = math.exp(-a * (r - re))
    return d * (1 - e) ** 2, 2 * d * a * e * (1 - e)


# ---- Models: energy and gradient (n x 3) ----------------------------------------

def water_model(z, x):
    p = WATER
    grad = zeros(len(x))
    energy = 0.0
    for h in (1, 2):
        r, t = stretch(x, 0, h)
        v, dv = morse(r, p["d"], p["a"], p["re"])
        energy += v
        add(grad, t, dv)
    th, t = bend(x, 1, 0, 2)
    energy += 0.5 * p["k"] * (th - p["theta"]) ** 2
    add(grad, t, p["k"] * (th - p["theta"]))
    return energy, grad


def chain_terms(x, p, torsion_energy):
    """Morse bonds, harmonic bends and torsion terms along the chain 0-1-2-..."""
    n = len(x)
    grad = zeros(n)
    energy = 0.0
    for i in range(n - 1):
        r, t = stretch(x, i, i + 1)
        v, dv = morse(r, p["d"], p["a"], p["re"])
        energy += v
        add(grad, t, dv)
    for i in range(n - 2):
        th, t = bend(x, i, i + 1, i + 2)
        energy += 0.5 * p["k"] * (th - p["theta"]) ** 2
        add(grad, t, p["k"] * (th - p["theta"]))
    for i in range(n - 3):
        phi, t = torsion(x, i, i + 1, i + 2, i + 3)
        v, dv = torsion_energy(phi)
        energy += v
        add(grad, t, dv)
    return energy, grad


def torsion_model(z, x):
    v3 = TORSION["v3"]
    return chain_terms(x, TORSION, lambda phi: (0.5 * v3 * (1 + math.cos(3 * phi)),
                                                -1.5 * v3 * math.sin(3 * phi)))


def chain_model(z, x):
    v3, v1 = CHAIN["v3"], CHAIN["v1"]
    return chain_terms(x, CHAIN, lambda phi: (
        v3 * (1 + math.cos(3 * phi)) + v1 * (1 + math.cos(phi)),
        -3 * v3 * math.sin(3 * phi) - v1 * math.sin(phi)))


def mueller_brown(x, y):
    e, gx, gy = 0.0, 0.0, 0.0
    for A, a, b, c, X, Y in zip(MB_A, MB_a, MB_b, MB_c, MB_X, MB_Y):
        dx, dy = x - X, y - Y
        t = A * math.exp(a * dx * dx + b * dx * dy + c * dy * dy)
        e += t
        gx += t * (2 * a * dx + b * dy)
        gy += t * (b * dx + 2 * c * dy)
    return e, gx, gy


def mb_model(z, x):
    p = MB
    grad = zeros(len(x))
    r1, t1 = stretch(x, 0, 1)
    r2, t2 = stretch(x, 1, 2)
    e, gx, gy = mueller_brown(r1 - p["r0"], r2 - p["r0"])
    energy = 1e-3 * e
    add(grad, t1, 1e-3 * gx)
    add(grad, t2, 1e-3 * gy)
    th, t = bend(x, 0, 1, 2)
    energy += 0.5 * p["k"] * (th - p["theta"]) ** 2
    add(grad, t, p["k"] * (th - p["theta"]))
    return energy, grad


def pair_model(f, x):
    """Sum over pairs of f(i, j, r) -> (v, v', v''): energy, gradient, Hessian."""
    n = len(x)
    grad = zeros(n)
    hess = [[0.0] * (3 * n) for _ in range(3 * n)]
    energy = 0.0
    for i in range(n):
        for j in range(i + 1, n):
            d = sub(x[i], x[j])
            r = norm(d)
            u = [c / r for c in d]
            v, dv, ddv = f(i, j, r)
            energy += v
            for a in range(3):
                grad[i][a] += dv * u[a]
                grad[j][a] -= dv * u[a]
                for b in range(3):
                    e = ddv * u[a] * u[b] + dv / r * ((a == b) - u[a] * u[b])
                    hess[3 * i + a][3 * i + b] += e
                    hess[3 * j + a][3 * j + b] += e
                    hess[3 * i + a][3 * j + b] -= e
                    hess[3 * j + a][3 * i + b] -= e
    return energy, grad, hess


def all_pairs(name):
    _, ref = reference(name)

    def f(i, j, r):
        r0 = norm(sub(ref[i], ref[j]))
        return PAIR_K * (r - r0) ** 2, 2 * PAIR_K * (r - r0), 2 * PAIR_K
    return f


def morse_pair(i, j, r):
    d, a, re = MORSE["d"], MORSE["a"], MORSE["re"]
    e = math.exp(-a * (r - re))
    return d * (1 - e) ** 2, 2 * d * a * e * (1 - e), 2 * d * a * a * e * (2 * e - 1)


def lj_pair(i, j, r):
    eps, s = LJ["eps"], LJ["sigma"]
    s6 = (s / r) ** 6
    return (4 * eps * (s6 * s6 - s6), 4 * eps * (-12 * s6 * s6 + 6 * s6) / r,
            4 * eps * (156 * s6 * s6 - 42 * s6) / (r * r))


def harmonic_pair(i, j, r):
    k, r0 = HARMONIC["k"], HARMONIC["r0"]
    return 0.5 * k * (r - r0) ** 2, k * (r - r0), k


def well_pair(i, j, r):
    d, a, r0 = WELL["d"], WELL["a"], WELL["r0"]
    u = r - r0
    e = math.exp(-a * u * u)
    return d * (1 - e), 2 * d * a * u * e, 2 * d * a * e * (1 - 2 * a * u * u)


GRADIENT_MODELS = {"water": water_model, "torsion": torsion_model, "chain10": chain_model,
                   "mb": mb_model}


def evaluate(name, z, x, order):
    """Energy, gradient (rows of x, y, z per atom) and, for order 2, the
    Hessian (3n rows of 3n); x holds rows of x, y, z in bohr."""
    x = [[float(v) for v in row] for row in x]
    if name in GRADIENT_MODELS:
        f = GRADIENT_MODELS[name]
        energy, grad = f(z, x)
        if order < 2:
            return energy, grad, None
        h = 1e-5
        n3 = 3 * len(x)
        hess = [[0.0] * n3 for _ in range(n3)]
        for c in range(n3):
            a, t = divmod(c, 3)
            plus = [row[:] for row in x]
            minus = [row[:] for row in x]
            plus[a][t] += h
            minus[a][t] -= h
            gp, gm = f(z, plus)[1], f(z, minus)[1]
            for r in range(n3):
                hess[r][c] = (gp[r // 3][r % 3] - gm[r // 3][r % 3]) / (2 * h)
        for r in range(n3):
            for c in range(r):
                hess[r][c] = hess[c][r] = 0.5 * (hess[r][c] + hess[c][r])
        return energy, grad, hess
    if name.startswith("pairs:"):
        pair = all_pairs(name[6:])
    elif name == "morse":
        pair = morse_pair
    elif name == "lj":
        pair = lj_pair
    elif name == "harmonic":
        pair = harmonic_pair
    elif name == "well":
        pair = well_pair
    else:
        raise SystemExit("opt_model.py: unknown model %r" % name)
    return pair_model(pair, x)


def fault_now():
    """The kind of fault of this call, or None."""
    spec = os.environ.get("MODEL_FAULT")
    if not spec:
        return None
    kind, at = spec.split(":")
    count = 0
    if os.path.exists("model_calls"):
        with open("model_calls") as f:
            count = int(f.read() or 0)
    count += 1
    with open("model_calls", "w") as f:
        f.write(str(count))
    return kind if count == int(at) else None


def main():
    words = sys.stdin.read().split()
    order, n = int(words[0]), int(words[3])
    z = [int(words[4 + 4 * a]) for a in range(n)]
    x = [[float(v) for v in words[5 + 4 * a: 8 + 4 * a]] for a in range(n)]
    fault = fault_now()
    if fault == "fail":
        sys.exit(1)
    energy, grad, hess = evaluate(sys.argv[1], z, x, order)
    if fault == "nan":
        energy = float("nan")
    out = ["%.15e" % energy]
    if fault != "short":
        out += [" ".join("%.15e" % v for v in row) for row in grad]
        if order == 2:
            out.append(" ".join("%.15e" % hess[r][c] for r in range(3 * n) for c in range(r + 1)))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()

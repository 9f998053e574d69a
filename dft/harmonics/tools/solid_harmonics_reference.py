#!/usr/bin/env python3
"""Reference polynomials of the real solid harmonics for the unit tests.

Builds S_lm, l = 0..9, as explicit polynomials in x, y, z by a route independent of the
generator of the unrolled routines: the associated Legendre recurrence in solid form,

    Q_mm      = (2m-1)!! * {Re, Im} (x + iy)^m
    Q_m+1,m   = (2m+1) z Q_mm
    (l-m+1) Q_l+1,m = (2l+1) z Q_lm - (l+m) r^2 Q_l-1,m

(Q_lm = r^l P_l^m(cos theta) {cos, sin}(m phi) without the Condon-Shortley phase), scaled to
S_lm = sqrt(2l+1) sqrt((2 - delta(m,0)) (l-m)!/(l+m)!) Q_lm. Before writing, it checks in exact
arithmetic that every polynomial is harmonic and that the set is orthonormal in the mean over the
unit sphere, and checks numerically at random points that S_lm = sqrt(4 pi) r^l Y_lm with the
real spherical harmonics built from mpmath.spherharm, and the closed forms of l <= 3.

Writes the table on standard output: one line "l m a b c coefficient" per term c x^a y^b z^c,
the coefficient to 30 significant digits.

Usage: python3 dft/harmonics/tools/solid_harmonics_reference.py \
           > tests/dft/data/solid_harmonics_polynomials.txt
"""

import random
import sys
from fractions import Fraction
from math import factorial, prod

import mpmath

mpmath.mp.dps = 50
MAX_L = 9


def add(p, q, scale=1):
    out = dict(p)
    for e, c in q.items():
        out[e] = out.get(e, 0) + scale * c
    return {e: c for e, c in out.items() if c != 0}


def times(p, e2, scale=1):
    return {tuple(a + b for a, b in zip(e, e2)): c * scale for e, c in p.items()}


def times_r2(p):
    out = {}
    for axis in range(3):
        e2 = tuple(2 if i == axis else 0 for i in range(3))
        out = add(out, times(p, e2))
    return out


def sectoral(m, imaginary):
    """(2m-1)!! times Re or Im of (x + iy)^m."""
    df = prod(range(1, 2 * m, 2))
    p = {}
    for j in range(m + 1):
        if (j % 2 == 1) != imaginary:
            continue
        sign = -1 if (j // 2) % 2 else 1
        p[(m - j, j, 0)] = Fraction(sign * df * factorial(m), factorial(j) * factorial(m - j))
    return p


def build():
    """{(l, m): (norm^2, rational polynomial)} for l <= MAX_L."""
    table = {}
    for mu in range(MAX_L + 1):
        for imaginary in ([False] if mu == 0 else [False, True]):
            m = -mu if imaginary else mu
            q_prev, q = None, sectoral(mu, imaginary)
            for l in range(mu, MAX_L + 1):
                norm2 = Fraction((2 * l + 1) * (1 if mu == 0 else 2) * factorial(l - mu),
                                 factorial(l + mu))
                table[(l, m)] = (norm2, q)
                nxt = times(q, (0, 0, 1), Fraction(2 * l + 1, l - mu + 1))
                if q_prev is not None:
                    nxt = add(nxt, times_r2(q_prev), Fraction(-(l + mu), l - mu + 1))
                q_prev, q = q, nxt
    return table


def laplacian(p):
    out = {}
    for e, c in p.items():
        for axis in range(3):
            if e[axis] >= 2:
                e2 = tuple(k - 2 if i == axis else k for i, k in enumerate(e))
                out[e2] = out.get(e2, 0) + c * e[axis] * (e[axis] - 1)
    return {e: c for e, c in out.items() if c != 0}


def sphere_mean(e):
    """Mean of x^a y^b z^c over the unit sphere."""
    if any(k % 2 for k in e):
        return Fraction(0)
    df = lambda n: prod(range(n, 0, -2))
    return Fraction(df(e[0] - 1) * df(e[1] - 1) * df(e[2] - 1), df(sum(e) + 1))


def evaluate(norm2, p, x, y, z):
    s = mpmath.mpf(0)
    for (a, b, c), coef in p.items():
        s += mpmath.mpf(coef.numerator) / coef.denominator * x**a * y**b * z**c
    return mpmath.sqrt(mpmath.mpf(norm2.numerator) / norm2.denominator) * s


def real_spherical(l, m, x, y, z):
    """sqrt(4 pi) r^l Y_lm from mpmath's complex harmonics (Condon-Shortley phase removed)."""
    r = mpmath.sqrt(x * x + y * y + z * z)
    theta, phi = mpmath.acos(z / r), mpmath.atan2(y, x)
    y_lm = mpmath.spherharm(l, abs(m), theta, phi) * (-1) ** abs(m)
    part = y_lm.real if m >= 0 else y_lm.imag
    factor = 1 if m == 0 else mpmath.sqrt(2)
    return mpmath.sqrt(4 * mpmath.pi) * r**l * factor * part


CLOSED_FORMS = {
    (0, 0): lambda x, y, z: 1,
    (1, 0): lambda x, y, z: mpmath.sqrt(3) * z,
    (1, 1): lambda x, y, z: mpmath.sqrt(3) * x,
    (1, -1): lambda x, y, z: mpmath.sqrt(3) * y,
    (2, 0): lambda x, y, z: mpmath.sqrt(5) * (z * z - (x * x + y * y) / 2),
    (2, 1): lambda x, y, z: mpmath.sqrt(15) * x * z,
    (2, -1): lambda x, y, z: mpmath.sqrt(15) * y * z,
    (2, 2): lambda x, y, z: mpmath.sqrt(15) / 2 * (x * x - y * y),
    (2, -2): lambda x, y, z: mpmath.sqrt(15) * x * y,
    (3, 0): lambda x, y, z: mpmath.sqrt(7) / 2 * z * (2 * z * z - 3 * x * x - 3 * y * y),
    (3, 1): lambda x, y, z: mpmath.sqrt(mpmath.mpf(21) / 8) * x * (4 * z * z - x * x - y * y),
    (3, -1): lambda x, y, z: mpmath.sqrt(mpmath.mpf(21) / 8) * y * (4 * z * z - x * x - y * y),
    (3, 2): lambda x, y, z: mpmath.sqrt(105) / 2 * z * (x * x - y * y),
    (3, -2): lambda x, y, z: mpmath.sqrt(105) * x * y * z,
    (3, 3): lambda x, y, z: mpmath.sqrt(mpmath.mpf(35) / 8) * (x**3 - 3 * x * y * y),
    (3, -3): lambda x, y, z: mpmath.sqrt(mpmath.mpf(35) / 8) * (3 * x * x * y - y**3),
}


def check(table):
    keys = sorted(table)
    for key in keys:
        norm2, p = table[key]
        assert not laplacian(p), f"S{key} is not harmonic"
    for i, k1 in enumerate(keys):
        for k2 in keys[i:]:
            (n1, p1), (n2, p2) = table[k1], table[k2]
            s = sum(c1 * c2 * sphere_mean(tuple(a + b for a, b in zip(e1, e2)))
                    for e1, c1 in p1.items() for e2, c2 in p2.items())
            if k1 == k2:
                assert s * n1 == 1, f"S{k1} is not normalised"
            else:
                assert s == 0, f"S{k1} and S{k2} are not orthogonal"
    rng = random.Random(7)
    for _ in range(5):
        x, y, z = (mpmath.mpf(rng.uniform(-1.5, 1.5)) for _ in range(3))
        for key in keys:
            v = evaluate(*table[key], x, y, z)
            assert abs(v - real_spherical(*key, x, y, z)) < mpmath.mpf(10) ** -35, key
            if key in CLOSED_FORMS:
                assert abs(v - CLOSED_FORMS[key](x, y, z)) < mpmath.mpf(10) ** -40, key


def main():
    table = build()
    check(table)
    out = sys.stdout
    out.write("# Written by dft/harmonics/tools/solid_harmonics_reference.py (mpmath, 50 digits): "
              "real solid\n")
    out.write("# harmonics S_lm, l = 0..9, as polynomials sum c x^a y^b z^c\n")
    out.write("# l m a b c coefficient\n")
    for l in range(MAX_L + 1):
        for m in [0] + [s * mu for mu in range(1, l + 1) for s in (1, -1)]:
            norm2, p = table[(l, m)]
            root_n = mpmath.sqrt(mpmath.mpf(norm2.numerator) / norm2.denominator)
            for e in sorted(p, reverse=True):
                c = root_n * mpmath.mpf(p[e].numerator) / p[e].denominator
                text = mpmath.nstr(c, 30, min_fixed=-5, max_fixed=5)
                out.write(f"{l} {m} {e[0]} {e[1]} {e[2]} {text}\n")


if __name__ == "__main__":
    main()

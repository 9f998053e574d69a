#!/usr/bin/env python3
"""Reference values of the Boys function F_m(x), m = 0..40, for the kernel tests.

F_m(x) = integral_0^1 t^(2m) exp(-x t^2) dt = gamma(m + 1/2, x) / (2 x^(m + 1/2))
       = 1F1(m + 1/2; m + 3/2; -x) / (2m + 1).

Both forms are evaluated with mpmath at 60 significant digits and must agree to 1e-40; the
values are written with 17 significant digits. The arguments are IEEE doubles chosen to cover
every regime of the evaluator: zero, tiny, the first interpolation intervals, interval
boundaries, the switch points 2 mmax + 36 between interpolation and the asymptotic form (and
the doubles next to them), the end of the table, the series/asymptotic switch at 200, and
large arguments.

Usage: python3 integrals/kernels/tools/boys_reference.py > tests/integrals/data/boys_reference.txt
Each data line: x (shortest round-trip decimal), then F_0(x) ... F_40(x).

boys_reference.py --switch prints the switch points of the evaluator (boys.cpp): for every mmax
the smallest multiple of 0.5 beyond which F_m(x) = Gamma(m + 1/2) / (2 x^(m + 1/2)) holds to
1e-17 relative for every m <= mmax, that is Gamma(m + 1/2, x) / Gamma(m + 1/2) <= 1e-17.
"""
import math
import sys

import mpmath

mpmath.mp.dps = 60
MMAX = 40


def boys(m, x):
    x = mpmath.mpf(x)
    if x == 0:
        return mpmath.mpf(1) / (2 * m + 1)
    a = mpmath.mpf(m) + mpmath.mpf(1) / 2
    by_gamma = mpmath.gammainc(a, 0, x) / (2 * x ** a)
    by_hyp = mpmath.hyp1f1(a, a + 1, -x) / (2 * m + 1)
    if abs(by_gamma - by_hyp) > mpmath.mpf(10) ** -40 * abs(by_gamma):
        raise SystemExit(f"mpmath forms disagree at m={m}, x={x!r}")
    return by_gamma


def switch_points(tol=1e-17):
    points = []
    x = 20.0
    for mmax in range(MMAX + 1):
        # The neglected tail grows with m at these x, so order mmax decides once the lower
        # orders are satisfied; x only moves up. The orders are tried from mmax down: the first
        # one that fails ends the test.
        while any(mpmath.gammainc(mpmath.mpf(m) + 0.5, x, mpmath.inf) /
                  mpmath.gamma(mpmath.mpf(m) + 0.5) > tol for m in range(mmax, -1, -1)):
            x += 0.5
        points.append(x)
    return points


def arguments():
    xs = [0.0, 1e-300, 1e-16, 1e-12, 1e-8, 1e-5, 1e-3, 0.05,
          math.nextafter(0.1, 0.0), 0.1, 0.25, 0.4, 0.5, 0.9, 1.0, 1.6, 2.5, 3.6, 5.0,
          2.0 ** -0.5, math.pi, 7.0, 10.0, 12.1, 15.0, 20.0, 27.5, 33.3, 45.0, 50.0, 64.0, 76.0,
          90.0, 100.0, 110.0, 115.6, 121.0, 122.4, 150.0, 199.9, math.nextafter(200.0, 0.0),
          200.0, 250.0, 500.0, 1e3, 1e4, 1e5, 1e8]
    # The switch between table and asymptotic form for every mmax, and its neighbours.
    for s in switch_points():
        xs += [math.nextafter(s, 0.0), s]
    return sorted(set(xs))


def main():
    out = sys.stdout
    if sys.argv[1:] == ["--switch"]:
        out.write(", ".join(f"{s:g}" for s in switch_points()) + "\n")
        return
    out.write("# Written by integrals/kernels/tools/boys_reference.py (mpmath, 60 digits): "
              "Boys function F_m(x), m = 0..40\n")
    out.write("# x F_0 F_1 ... F_40\n")
    for x in arguments():
        values = [mpmath.nstr(boys(m, x), 17, min_fixed=1, max_fixed=0) for m in range(MMAX + 1)]
        out.write(repr(x) + " " + " ".join(values) + "\n")


if __name__ == "__main__":
    main()

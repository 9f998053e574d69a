#!/usr/bin/env python3
"""Writes the unrolled solid-harmonic routines dft/solid_harmonics_{values,grad,hess,3rd}.cpp.

The real solid harmonics S_lm (l = 0..9) are expanded exactly as polynomials in x, y, z:

    S_lm = sqrt(2l+1) * sqrt((2 - delta(mu,0)) (l-mu)! / (l+mu)!) * A_m(x, y) * Pi_l,mu(z, r^2)
    Pi_l,mu = sum_k (-1)^k (2l-2k)! / (2^l k! (l-k)! (l-mu-2k)!) z^(l-mu-2k) (r^2)^k
    A_m = Re (x + i y)^mu for m >= 0, Im (x + i y)^mu for m < 0,

with (r^2)^k multiplied out. Every coefficient, and every coefficient of a partial derivative
(the harmonic's coefficient times the factors the derivative brings down), is computed exactly
(a rational times the square root of a rational) and rounded once to the nearest double.

Usage: python3 dft/tools/solid_harmonics_generate.py [repository root]
(the files are passed through clang-format when it is installed).
"""

import os
import shutil
import subprocess
import sys
from fractions import Fraction
from math import comb, factorial

import mpmath

mpmath.mp.dps = 60

MAX_L = 9


def packed_order(d):
    """Exponent triples of degree d in the packed Cartesian order."""
    parts = sorted(
        ((a, b, d - a - b) for a in range(d + 1) for b in range(d - a + 1) if a >= b >= d - a - b),
        reverse=True,
    )
    seen, order = set(), []
    for big, mid, small in parts:
        for i in range(3):
            for j in range(3):
                if j == i:
                    continue
                e = [small] * 3
                e[i], e[j] = big, mid
                t = tuple(e)
                if t not in seen:
                    seen.add(t)
                    order.append(t)
    return order


def slot_of_degree(d):
    return d * (d + 1) * (d + 2) // 6


def derivative_order(d):
    """Derivative exponent triples of orders 0..d in the layout of the routines."""
    return [t for k in range(d + 1) for t in packed_order(k)]


def harmonic_polynomial(l, m):
    """(norm^2, {(a, b, c): rational}) with S_lm = sqrt(norm^2) * polynomial."""
    mu = abs(m)
    norm2 = Fraction((2 * l + 1) * (1 if mu == 0 else 2) * factorial(l - mu), factorial(l + mu))
    # A_m: (x + iy)^mu = sum_j C(mu, j) x^(mu-j) (iy)^j; real part takes even j, imaginary odd j.
    a_terms = {}
    for j in range(mu + 1):
        if (j % 2 == 0) != (m >= 0):
            continue
        sign = -1 if (j // 2) % 2 else 1
        a_terms[(mu - j, j)] = sign * comb(mu, j)
    # Pi_l,mu with (x^2 + y^2 + z^2)^k expanded by the multinomial theorem.
    pi_terms = {}
    for k in range((l - mu) // 2 + 1):
        c = Fraction((-1) ** k * factorial(2 * l - 2 * k),
                     2**l * factorial(k) * factorial(l - k) * factorial(l - mu - 2 * k))
        for i in range(k + 1):
            for j in range(k - i + 1):
                multi = factorial(k) // (factorial(i) * factorial(j) * factorial(k - i - j))
                e = (2 * i, 2 * j, l - mu - 2 * k + 2 * (k - i - j))
                pi_terms[e] = pi_terms.get(e, 0) + c * multi
    poly = {}
    for (ax, ay), ca in a_terms.items():
        for (px, py, pz), cp in pi_terms.items():
            e = (ax + px, ay + py, pz)
            poly[e] = poly.get(e, 0) + ca * cp
    return norm2, {e: c for e, c in poly.items() if c != 0}


def differentiate(poly, deriv):
    """Partial derivative x^deriv[0] y^deriv[1] z^deriv[2] of a polynomial."""
    out = {}
    for e, c in poly.items():
        if any(e[i] < deriv[i] for i in range(3)):
            continue
        f = c
        for i in range(3):
            for s in range(deriv[i]):
                f *= e[i] - s
        out[tuple(e[i] - deriv[i] for i in range(3))] = f
    return out


def to_double(norm2, rational):
    value = mpmath.sqrt(mpmath.mpf(norm2.numerator) / norm2.denominator)
    value *= mpmath.mpf(rational.numerator) / rational.denominator
    return float(value)  # mpmath rounds to the nearest double


def literal(v):
    s = repr(abs(v))
    if "e" not in s and "." not in s:
        s += ".0"
    return s


def mono_name(e):
    if sum(e) == 0:
        return None
    name = ""
    for letter, k in zip("xyz", e):
        if k:
            name += letter + (str(k) if k > 1 else "")
    return name


def harmonic_order(l):
    return [0] + [s * mu for mu in range(1, l + 1) for s in (1, -1)]


def combination(norm2, poly):
    """C++ expression of sum(coefficient * monomial) in packed monomial order."""
    if not poly:
        return "0.0"
    degree = sum(next(iter(poly)))
    rank = {e: i for i, e in enumerate(packed_order(degree))}
    text = ""
    for e in sorted(poly, key=lambda t: rank[t]):
        c = to_double(norm2, poly[e])
        name = mono_name(e)
        if name is None:
            term = literal(abs(c))
        elif abs(c) == 1.0:
            term = name
        else:
            term = f"{literal(abs(c))} * {name}"
        if not text:
            text = ("-" if c < 0 else "") + term
        else:
            text += (" - " if c < 0 else " + ") + term
    return text


def monomial_step(e):
    """(source monomial name, coordinate) whose product forms monomial e."""
    for i, letter in enumerate("xyz"):
        if e[i]:
            src = list(e)
            src[i] -= 1
            return mono_name(tuple(src)), letter
    raise ValueError(e)


FAMILY = {
    "values": (0, "the values"),
    "grad": (1, "the values and first derivatives"),
    "hess": (2, "the values, first and second derivatives"),
    "3rd": (3, "the values and all derivatives up to third order"),
}


def generate(kind):
    order, what = FAMILY[kind]
    comps = derivative_order(order)
    n = len(comps)
    lines = []
    emit = lines.append
    emit("// Generated by dft/tools/solid_harmonics_generate.py: "
         "edit the generator, not this file.")
    emit(f"// Real solid harmonics up to l = 9 at one point: {what}.")
    emit('#include "dft/harmonics/solid_harmonics.h"')
    emit("")
    emit("#include <algorithm>")
    emit("#include <cassert>")
    emit("")
    emit("namespace molvane {")
    emit("")
    emit(f"void solid_harm_{kind}(std::span<double> out_span, solid_harm_point_record point_span, "
         "int level) {")
    emit(f"  assert(out_span.size() >= {n} * solid_harm_count(solid_harm_level(level)));")
    emit("  assert(level == 0 || point_span.size() >= std::max<std::size_t>(")
    emit("                           4, solid_harm_record_slots(solid_harm_level(level))));")
    emit("  double* const out = out_span.data();")
    emit("  double* const point = point_span.data();")
    emit("")
    for l in range(MAX_L + 1):
        emit(f"  // l = {l}")
        if l == 1:
            emit("  const double x = point[1];")
            emit("  const double y = point[2];")
            emit("  const double z = point[3];")
        if l >= 2:
            for i, e in enumerate(packed_order(l)):
                src, coord = monomial_step(e)
                name = mono_name(e)
                emit(f"  const double {name} = {coord} * {src};")
                emit(f"  point[{slot_of_degree(l) + i}] = {name};")
        for j, m in enumerate(harmonic_order(l)):
            norm2, poly = harmonic_polynomial(l, m)
            k = l * l + j
            for c, d in enumerate(comps):
                emit(f"  out[{n * k + c}] = {combination(norm2, differentiate(poly, d))};")
        if l < MAX_L:
            emit(f"  if (level == {l}) return;")
        emit("")
    emit("}")
    emit("")
    emit("} // namespace molvane")
    return "\n".join(lines) + "\n"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    for kind in FAMILY:
        path = os.path.join(root, "dft", f"solid_harmonics_{kind}.cpp")
        with open(path, "w") as f:
            f.write(generate(kind))
        if shutil.which("clang-format"):
            subprocess.run(["clang-format", "-i", path], check=True, cwd=root)
        print("wrote", os.path.normpath(path))


if __name__ == "__main__":
    main()

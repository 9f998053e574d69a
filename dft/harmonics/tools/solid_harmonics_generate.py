#!/usr/bin/env python3
"""Writes the unrolled solid-harmonic routines solid_harm_{values,grad,hess,3rd} at build time.

The real solid harmonics S_lm (l = 0..9) are expanded exactly as polynomials in x, y, z:

    S_lm = sqrt(2l+1) * sqrt((2 - delta(mu,0)) (l-mu)! / (l+mu)!) * A_m(x, y) * Pi_l,mu(z, r^2)
    Pi_l,mu = sum_k (-1)^k (2l-2k)! / (2^l k! (l-k)! (l-mu-2k)!) z^(l-mu-2k) (r^2)^k
    A_m = Re (x + i y)^mu for m >= 0, Im (x + i y)^mu for m < 0,

with (r^2)^k multiplied out. Every coefficient, and every coefficient of a partial derivative
(the harmonic's coefficient times the factors the derivative brings down), is computed exactly
(a rational times the square root of a rational) and rounded once to the nearest double, in
integer arithmetic: the Python standard library is all this needs.

Output, into OUTPUT_DIR (files whose text is unchanged are left alone):
  solid_harmonics_{values,grad,hess,3rd}.cpp   the four routines
  solid_harmonics_monomials.h                  the monomial ladder they share: degree d from
                                               degree d - 1, stored in the point record

Usage: python3 dft/harmonics/tools/solid_harmonics_generate.py OUTPUT_DIR
(run by dft/harmonics/harmonics.cmake into the build tree; nothing it writes is committed).
"""

import math
import os
import sys
from fractions import Fraction
from math import comb, factorial

MAX_L = 9
COLUMNS = 100
GENERATOR = "dft/harmonics/tools/solid_harmonics_generate.py"
LADDER_HEADER = "solid_harmonics_monomials.h"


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
    """sqrt(norm2) * rational rounded once to the nearest double (ties to even), exactly.

    With q = norm2 rational^2, find m in [2^52, 2^53) and e with m 2^e <= sqrt(q) < (m+1) 2^e
    (m = isqrt(floor(q / 4^e)), since floor(sqrt(floor(t))) = floor(sqrt(t))), then round up
    when sqrt(q) lies above the midpoint (m + 1/2) 2^e, that is when q > (m + 1/2)^2 4^e.
    """
    if rational == 0:
        return 0.0
    q = norm2 * rational * rational
    e = (q.numerator.bit_length() - q.denominator.bit_length() - 105) // 2
    while True:
        m = math.isqrt(math.floor(q / Fraction(4) ** e))
        if m >= 2**53:
            e += 1
        elif m < 2**52:
            e -= 1
        else:
            break
    midpoint = Fraction(2 * m + 1, 2) ** 2 * Fraction(4) ** e
    if q > midpoint or (q == midpoint and m % 2):
        m += 1
    return math.copysign(math.ldexp(m, e), rational)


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
    """Terms of sum(coefficient * monomial) in packed monomial order: [first, (op, term), ...]."""
    if not poly:
        return ["0.0"]
    degree = sum(next(iter(poly)))
    rank = {e: i for i, e in enumerate(packed_order(degree))}
    terms = []
    for e in sorted(poly, key=lambda t: rank[t]):
        c = to_double(norm2, poly[e])
        name = mono_name(e)
        if name is None:
            term = literal(abs(c))
        elif abs(c) == 1.0:
            term = name
        else:
            term = f"{literal(abs(c))} * {name}"
        if not terms:
            terms.append(("-" if c < 0 else "") + term)
        else:
            terms.append(("-" if c < 0 else "+", term))
    return terms


def statement(lhs, terms):
    """`lhs = terms;` filled to the column limit, operators ending the broken lines."""
    indent = " " * (len(lhs) + 3)
    lines, line = [], f"{lhs} = {terms[0]}"
    for i, (op, term) in enumerate(terms[1:], 2):
        tail = ";" if i == len(terms) else " " + terms[i][0]
        if len(f"{line} {op} {term}{tail}") <= COLUMNS:
            line += f" {op} {term}"
        else:
            lines.append(f"{line} {op}")
            line = indent + term
    return lines + [line + ";"]


def fill(head, items, tail, indent):
    """head + items joined by ", " + tail, filled to the column limit."""
    lines, line = [], head
    for i, item in enumerate(items):
        end = tail if i == len(items) - 1 else ","
        if line != head and len(line) + 1 + len(item) + len(end) > COLUMNS:
            lines.append(line)
            line = indent + item + end
        else:
            line += ("" if line == head else " ") + item + end
    return lines + [line]


def monomial_step(e):
    """(source monomial name, coordinate) whose product forms monomial e."""
    for i, letter in enumerate("xyz"):
        if e[i]:
            src = list(e)
            src[i] -= 1
            return mono_name(tuple(src)), letter
    raise ValueError(e)


def degree_names(d):
    return [mono_name(e) for e in packed_order(d)]


def ladder_header():
    lines = [
        f"// Written by {GENERATOR}: edit the generator, not this file.",
        "// The Cartesian monomials of degree 2 to 9, shared by the four solid-harmonic routines:",
        "// degree d is formed from degree d - 1 and x, y, z, left in the point record from slot",
        "// d(d+1)(d+2)/6 on in packed order, and returned by value for the coefficients that",
        "// follow. Always inlined, so that each routine compiles as if the ladder were its own.",
        "#pragma once",
        "",
        "namespace molvane {",
        "",
    ]
    emit = lines.append
    for d in range(1, MAX_L + 1):
        emit(f"struct solid_harm_degree_{d} {{")
        lines += fill("  double ", degree_names(d), ";", "         ")
        emit("};")
    for d in range(2, MAX_L + 1):
        emit("")
        params = ["double* const point", "const solid_harm_degree_1& degree1"]
        if d > 2:
            params.append(f"const solid_harm_degree_{d - 1}& degree{d - 1}")
        emit(f"[[gnu::always_inline]] inline solid_harm_degree_{d}")
        lines += fill(f"solid_harm_monomials_{d}(", params, ") {", "    ")
        emit("  const auto [x, y, z] = degree1;")
        if d > 2:
            lines += fill("  const auto [", degree_names(d - 1), f"] = degree{d - 1};", "      ")
        for i, e in enumerate(packed_order(d)):
            src, coord = monomial_step(e)
            name = mono_name(e)
            emit(f"  const double {name} = {coord} * {src};")
            emit(f"  point[{slot_of_degree(d) + i}] = {name};")
        lines += fill("  return {", degree_names(d), "};", "          ")
        emit("}")
    emit("")
    emit("} // namespace molvane")
    return "\n".join(lines) + "\n"


FAMILY = {
    "values": (0, "the values"),
    "grad": (1, "the values and first derivatives"),
    "hess": (2, "the values, first and second derivatives"),
    "3rd": (3, "the values and all derivatives up to third order"),
}


def routine(kind):
    order, what = FAMILY[kind]
    comps = derivative_order(order)
    n = len(comps)
    lines = []
    emit = lines.append
    emit(f"// Written by {GENERATOR}: edit the generator, not this file.")
    emit(f"// Real solid harmonics up to l = 9 at one point: {what}.")
    emit('#include "dft/harmonics/solid_harmonics.h"')
    emit(f'#include "{LADDER_HEADER}"')
    emit("")
    emit("#include <algorithm>")
    emit("#include <cassert>")
    emit("")
    emit("namespace molvane {")
    emit("")
    emit(f"void solid_harm_{kind}(std::span<double> out_span, solid_harm_point_record point_span, "
         "int level) {")
    emit(f"  assert(out_span.size() >= {n} * solid_harm_count(solid_harm_level(level)));")
    emit("  assert(level == 0 || point_span.size() >= std::max<std::size_t>(4, "
         "solid_harm_record_slots(")
    emit(" " * 73 + "solid_harm_level(level))));")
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
            lower = f", degree{l - 1}" if l > 2 else ""
            emit(f"  const solid_harm_degree_{l} degree{l} = "
                 f"solid_harm_monomials_{l}(point, {{x, y, z}}{lower});")
            # Bound by value: in this shape the compiled routines are instruction for instruction
            # those with the ladder written out in each, so the products the compiler contracts
            # into fused multiply-adds, and with them the last bits, stay as they were.
            lines += fill("  const auto [", degree_names(l), f"] = degree{l};", "      ")
        for j, m in enumerate(harmonic_order(l)):
            norm2, poly = harmonic_polynomial(l, m)
            k = l * l + j
            for c, d in enumerate(comps):
                terms = combination(norm2, differentiate(poly, d))
                lines += statement(f"  out[{n * k + c}]", terms)
        if l < MAX_L:
            emit(f"  if (level == {l}) return;")
            emit("")
    emit("}")
    emit("")
    emit("} // namespace molvane")
    return "\n".join(lines) + "\n"


def write(path, text):
    """Writes `text` unless the file already holds it (so that nothing recompiles needlessly)."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: solid_harmonics_generate.py OUTPUT_DIR")
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    write(os.path.join(out_dir, LADDER_HEADER), ladder_header())
    for kind in FAMILY:
        write(os.path.join(out_dir, f"solid_harmonics_{kind}.cpp"), routine(kind))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes tests/scf/data/atom_integrals_reference.txt: the one-centre atomic integrals of a small
made-up atom block, computed in extended precision (mpmath) by radial quadrature of their
defining integrals.

Elementary integrals:
  I(n, t)       = 4 pi int_0^inf r^n exp(-t r^2) dr
  G(a, b, p, q) = int int r1^(2a) e^(-p r1^2) / |r1 - r2| r2^(2b) e^(-q r2^2) d3r1 d3r2
                = 16 pi^2 int_0^inf r1^(2a+2) e^(-p r1^2) [ (1/r1) int_0^r1 r2^(2b+2) e^(-q r2^2) dr2
                                                          + int_r1^inf r2^(2b+1) e^(-q r2^2) dr2 ] dr1
(the inner integrals as incomplete gamma functions, the outer one by quadrature), and from them
every matrix, fitting and value kernel of scf/atom_integrals.h, contracted here in the same
layouts. The block, the nuclei, the screening charges and the core potential are listed in the
file, so the test builds the same inputs from it.

Usage: atom_integrals_reference.py > tests/scf/data/atom_integrals_reference.txt
"""

import sys

import mpmath as mp

mp.mp.dps = 30
PI = mp.pi
C_LIGHT = mp.mpf("137.0359895")

# The atom block: distinct exponents and shells (l, {primitive: (set1, set2, set3, set4)}).
EXPONENTS = ["0.15", "0.6", "2.3", "9.0", "35.0"]
SHELLS = [
    (0, {0: ("0.3", "0.01", "0.3", "0.01"), 1: ("0.5", "-0.02", "0.5", "-0.02"),
         2: ("-0.2", "0.03", "-0.2", "0.03"), 3: ("0.7", "0.015", "0.7", "0.015"),
         4: ("0.25", "-0.004", "0.25", "-0.004")}),
    (0, {0: ("1.1", "0.02", "1.1", "0.02"), 1: ("-0.4", "0.05", "-0.4", "0.05"),
         2: ("0.2", "0.01", "0.2", "0.01")}),
    (1, {1: ("0.8", "0.03", "0.7", "0.02"), 2: ("0.6", "-0.01", "0.65", "0.012"),
         3: ("0.3", "0.02", "0.25", "0.018")}),
    (1, {0: ("0.9", "0.04", "0.95", "0.035")}),
    (2, {1: ("0.5", "0.02", "0.45", "0.025"), 2: ("0.4", "0.01", "0.42", "0.011")}),
]
# The fitting block: s shells (one function each) and a p shell the kernels skip.
FIT_EXPONENTS = ["0.2", "1.0", "5.0", "25.0"]
FIT_SHELLS = [
    (0, {0: "0.4", 1: "0.9", 2: "-0.3", 3: "0.2"}),
    (0, {0: "1.2", 1: "-0.5"}),
    (1, {1: "0.7"}),
]
NUCLEAR_CHARGE = "7"
NUCLEUS_EXPONENT = "500"
SCREENING = [("12.0", "0.9"), ("1.3", "2.1"), ("0.25", "1.4")]  # exponent, normalised charge
# Core potential: (n, c, zeta) terms of c r^(n-2) exp(-zeta r^2); local channel, channels 0, 1.
ECP_LOCAL = [(2, "-5.2", "3.1"), (1, "0.8", "0.9")]
ECP_CHANNELS = [[(2, "12.0", "2.0"), (0, "0.5", "4.0")], [(2, "-3.0", "1.2")]]
RADII = ["0", "0.35", "1.7", "4.2"]

_I = {}
_G = {}


def moment(n, t):
    if n < 0:
        return mp.mpf(0)
    key = (n, t)
    if key not in _I:
        _I[key] = 4 * PI * mp.quad(lambda r: r**n * mp.exp(-t * r * r), [0, 1 / mp.sqrt(t), mp.inf])
    return _I[key]


def coulomb(a, b, p, q):
    if a < 0 or b < 0:
        return mp.mpf(0)
    key = (a, b, p, q)
    if key not in _G:
        def inner(r):
            x = q * r * r
            below = mp.gammainc(mp.mpf(2 * b + 3) / 2, 0, x) / (2 * q ** (mp.mpf(2 * b + 3) / 2))
            above = mp.gammainc(b + 1, x, mp.inf) / (2 * q ** (b + 1))
            return r ** (2 * a + 2) * mp.exp(-p * r * r) * (below / r + above) if r > 0 else 0
        scale = 1 / mp.sqrt(min(p, q))
        _G[key] = 16 * PI**2 * mp.quad(inner, [0, 0.1 / mp.sqrt(max(p, q)), 1 / mp.sqrt(max(p, q)),
                                               scale, 4 * scale, mp.inf])
    return _G[key]


def mpf(x):
    return mp.mpf(x)


A = [mpf(x) for x in EXPONENTS]
NA = len(A)
LMAX = max(l for l, _ in SHELLS)
# Coefficients u[set][l][p][i]: set 0..3, shell p of l, primitive i.
SHELLS_OF_L = [[s for s in SHELLS if s[0] == l] for l in range(LMAX + 1)]
U = [[[[mpf(s[1][i][k]) if i in s[1] else mpf(0) for i in range(NA)] for s in SHELLS_OF_L[l]]
      for l in range(LMAX + 1)] for k in range(4)]


def packed_pairs(n):
    return [(p, q) for p in range(n) for q in range(p + 1)]


def scatter_matrix(l, x, y, factor):
    """sum over i >= j of factor(i, j) (x_ip y_jq + x_iq y_jp), halved for i = j."""
    n = len(SHELLS_OF_L[l])
    out = []
    for p, q in packed_pairs(n):
        s = mp.mpf(0)
        for i in range(NA):
            for j in range(i + 1):
                xp, xq = x[l][p], x[l][q]
                yp, yq = y[l][p], y[l][q]
                prod = xp[i] * yq[j] + xq[i] * yp[j]
                if prod == 0:
                    continue
                h = mp.mpf(1) / 2 if i == j else 1
                s += h * factor(i, j) * prod
        out.append(s)
    return out


def add(a, b, scale=1):
    return [x + scale * y for x, y in zip(a, b)]


def overlap_forms():
    plain = [scatter_matrix(l, U[0], U[0], lambda i, j: moment(2 * l + 2, A[i] + A[j]))
             for l in range(LMAX + 1)]
    def small(l, w):
        return scatter_matrix(l, w, w, lambda i, j: A[i] * A[j] * moment(2 * l + 4, A[i] + A[j]))
    sr = [add(plain[l], small(l, U[1])) for l in range(LMAX + 1)]
    two = components(lambda l, big, sm: add(
        scatter_matrix(l, big, big, lambda i, j: moment(2 * l + 2, A[i] + A[j])), small(l, sm)))
    return plain, sr, two


def components(make):
    """Per spinor component: s, then per l >= 1 j = l-1/2 (sets 1, 2), j = l+1/2 (sets 3, 4)."""
    out = [make(0, U[0], U[1])]
    for l in range(1, LMAX + 1):
        out.append(make(l, U[0], U[1]))
        out.append(make(l, U[2], U[3]))
    return out


def kinetic_forms():
    def k(l):
        return lambda i, j: 2 * A[i] * A[j] * moment(2 * l + 4, A[i] + A[j])
    plain = [scatter_matrix(l, U[0], U[0], k(l)) for l in range(LMAX + 1)]

    def modified(l, u, w):
        x = add(scatter_matrix(l, w, u, k(l)), scatter_matrix(l, u, w, k(l)))
        y = scatter_matrix(l, w, w, k(l))
        return add([C_LIGHT * v for v in x], y, -C_LIGHT * C_LIGHT)
    sr = [modified(l, U[0], U[1]) for l in range(LMAX + 1)]
    two = components(lambda l, big, sm: modified(l, big, sm))
    return plain, sr, two


def potential_forms(moments):
    """moments(l, t) -> (D, E, F), already with prefactor and sign."""
    plain = [scatter_matrix(l, U[0], U[0], lambda i, j: moments(l, A[i] + A[j])[1])
             for l in range(LMAX + 1)]

    def sr_small(l, i, j):
        d, e, f = moments(l, A[i] + A[j])
        t = A[i] + A[j]
        return A[i] * A[j] * f - mp.mpf(l) / 2 * t * e + mp.mpf(l) / 2 * (l + mp.mpf(1) / 2) * d
    sr = [add(plain[l], scatter_matrix(l, U[1], U[1], lambda i, j: sr_small(l, i, j)))
          for l in range(LMAX + 1)]

    def large_j(l, big, sm):
        e = scatter_matrix(l, big, big, lambda i, j: moments(l, A[i] + A[j])[1])
        f = scatter_matrix(l, sm, sm, lambda i, j: A[i] * A[j] * moments(l, A[i] + A[j])[2])
        return add(e, f)

    def small_j(l, i, j):
        d, e, f = moments(l, A[i] + A[j])
        t = A[i] + A[j]
        lh = l + mp.mpf(1) / 2
        return lh * lh * d - lh * t * e + A[i] * A[j] * f
    two = [large_j(0, U[0], U[1])]
    for l in range(1, LMAX + 1):
        two.append(add(scatter_matrix(l, U[0], U[0], lambda i, j: moments(l, A[i] + A[j])[1]),
                       scatter_matrix(l, U[1], U[1], lambda i, j: small_j(l, i, j))))
        two.append(large_j(l, U[2], U[3]))
    return plain, sr, two


def point_nucleus(z):
    return lambda l, t: (-z * moment(2 * l - 1, t), -z * moment(2 * l + 1, t),
                         -z * moment(2 * l + 3, t))


def gaussian_nucleus(z, xi):
    f = -z * (xi / PI) ** mp.mpf(1.5)
    return lambda l, t: (f * coulomb(l - 1, 0, t, xi), f * coulomb(l, 0, t, xi),
                         f * coulomb(l + 1, 0, t, xi))


def gaussian_charges(terms, scale=1):
    def m(l, t):
        d = e = f = mp.mpf(0)
        for alpha, q in terms:
            d += scale * q * coulomb(l - 1, 0, t, alpha)
            e += scale * q * coulomb(l, 0, t, alpha)
            f += scale * q * coulomb(l + 1, 0, t, alpha)
        return d, e, f
    return m


def ecp_matrices():
    out = []
    for l in range(LMAX + 1):
        def factor(i, j, l=l):
            t = A[i] + A[j]
            s = sum(mpf(c) * moment(2 * l + n, t + mpf(z)) for n, c, z in ECP_LOCAL)
            if l < len(ECP_CHANNELS):
                s += sum(mpf(c) * moment(2 * l + n, t + mpf(z)) for n, c, z in ECP_CHANNELS[l])
            return s
        out.append(scatter_matrix(l, U[0], U[0], factor))
    return out


FA = [mpf(x) for x in FIT_EXPONENTS]
FIT_S = [s for s in FIT_SHELLS if s[0] == 0]
D = [[mpf(s[1][m]) if m in s[1] else mpf(0) for m in range(len(FA))] for s in FIT_S]


def fit_metric():
    out = []
    for k in range(len(FIT_S)):
        for l in range(k + 1):
            s = mp.mpf(0)
            for m in range(len(FA)):
                for mp_ in range(len(FA)):
                    s += D[k][m] * D[l][mp_] * coulomb(0, 0, FA[mp_], FA[m])
            out.append(s)
    return out


def fit_3c_forms():
    plain = [[] for _ in range(LMAX + 1)]
    sr = [[] for _ in range(LMAX + 1)]
    two = [[] for _ in range(2 * LMAX + 1)]
    for k in range(len(FIT_S)):
        terms = [(FA[m], D[k][m]) for m in range(len(FA)) if D[k][m] != 0]
        p, s, t = potential_forms(gaussian_charges(terms))
        for l in range(LMAX + 1):
            plain[l] += p[l]
            sr[l] += s[l]
        for c in range(2 * LMAX + 1):
            two[c] += t[c]
    return plain, sr, two


def coulomb_4c():
    blocks = []
    for l in range(LMAX + 1):
        for lp in range(l + 1):
            rows = packed_pairs(len(SHELLS_OF_L[l]))
            cols = packed_pairs(len(SHELLS_OF_L[lp]))
            out = []
            for p, q in rows:
                for r, s in cols:
                    v = mp.mpf(0)
                    for i in range(NA):
                        for j in range(i + 1):
                            a = U[0][l][p][i] * U[0][l][q][j] + U[0][l][q][i] * U[0][l][p][j]
                            if a == 0:
                                continue
                            for k in range(NA):
                                for m in range(k + 1):
                                    b = (U[0][lp][r][k] * U[0][lp][s][m] +
                                         U[0][lp][s][k] * U[0][lp][r][m])
                                    if b == 0:
                                        continue
                                    h = (mp.mpf(1) / 2 if i == j else 1) * (mp.mpf(1) / 2 if k == m else 1)
                                    v += h * a * b * coulomb(lp, l, A[k] + A[m], A[i] + A[j])
                    out.append(v)
            blocks.append(out)
    return blocks


def values_at(r):
    vals, slopes = [], []
    for l in range(LMAX + 1):
        for p in range(len(SHELLS_OF_L[l])):
            v = sum(U[0][l][p][i] * r**l * mp.exp(-A[i] * r * r) for i in range(NA))
            d = sum(U[0][l][p][i] * (l * r ** (l - 1) if l > 0 else 0) * mp.exp(-A[i] * r * r)
                    - U[0][l][p][i] * 2 * A[i] * r ** (l + 1) * mp.exp(-A[i] * r * r)
                    for i in range(NA))
            vals.append(v)
            slopes.append(d)
    fv = [sum(D[k][m] * mp.exp(-FA[m] * r * r) for m in range(len(FA))) for k in range(len(FIT_S))]
    fd = [sum(-2 * r * FA[m] * D[k][m] * mp.exp(-FA[m] * r * r) for m in range(len(FA)))
          for k in range(len(FIT_S))]
    return vals, slopes, fv, fd


def emit(name, groups):
    for c, values in enumerate(groups):
        for k, v in enumerate(values):
            print(f"{name} {c} {k} {mp.nstr(v, 22, min_fixed=-1, max_fixed=-1)}")


def main():
    print("# Written by scf/tools/atom_integrals_reference.py from a made-up atom block: its "
          "one-centre atomic integrals")
    print("# in extended precision by radial quadrature (mpmath, 30 digits).")
    print("# block: exponent lines, then shell lines 'shell l  primitive set1 set2 set3 set4 ...'")
    for a in EXPONENTS:
        print(f"exponent {a}")
    for l, prims in SHELLS:
        print(f"shell {l} " + " ".join(f"{i} {' '.join(c)}" for i, c in sorted(prims.items())))
    for a in FIT_EXPONENTS:
        print(f"fit_exponent {a}")
    for l, prims in FIT_SHELLS:
        print(f"fit_shell {l} " + " ".join(f"{i} {c}" for i, c in sorted(prims.items())))
    print(f"nucleus {NUCLEAR_CHARGE} {NUCLEUS_EXPONENT}")
    for a, q in SCREENING:
        print(f"screening_charge {a} {q}")
    for n, c, z in ECP_LOCAL:
        print(f"ecp_local {n} {c} {z}")
    for l, terms in enumerate(ECP_CHANNELS):
        for n, c, z in terms:
            print(f"ecp_channel {l} {n} {c} {z}")
    for r in RADII:
        print(f"radius {r}")
    print("# kernel component index value")
    for n, t in [(0, "1.7"), (2, "0.45"), (5, "3.2"), (13, "0.9"), (21, "2.5")]:
        print(f"moment {n} {t} {mp.nstr(moment(n, mpf(t)), 22)}")
    for a, b, p, q in [(0, 0, "1.3", "0.7"), (1, 0, "2.0", "0.5"), (0, 1, "2.0", "0.5"),
                       (3, 2, "0.8", "4.5"), (5, 5, "1.1", "1.9"), (10, 0, "3.0", "0.2"),
                       (0, 10, "0.6", "7.0"), (7, 9, "2.2", "0.35")]:
        print(f"coulomb {a} {b} {p} {q} {mp.nstr(coulomb(a, b, mpf(p), mpf(q)), 22)}")
    z, xi = mpf(NUCLEAR_CHARGE), mpf(NUCLEUS_EXPONENT)
    screening = [(mpf(a), mpf(q)) for a, q in SCREENING]
    for name, forms in [("overlap", overlap_forms()), ("kinetic", kinetic_forms()),
                        ("nuclear", potential_forms(point_nucleus(z))),
                        ("nuclear_gauss", potential_forms(gaussian_nucleus(z, xi))),
                        ("screening", potential_forms(gaussian_charges(screening))),
                        ("fit_3c", fit_3c_forms())]:
        for suffix, groups in zip(["", "_sr", "_2c"], forms):
            emit(name + suffix, groups)
    emit("ecp", ecp_matrices())
    emit("fit_metric", [fit_metric()])
    emit("coulomb_4c", coulomb_4c())
    for index, r in enumerate(RADII):
        vals, slopes, fv, fd = values_at(mpf(r))
        emit(f"values_{index}", [vals, slopes, fv, fd])


if __name__ == "__main__":
    sys.exit(main())

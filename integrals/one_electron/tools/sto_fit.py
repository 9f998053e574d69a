#!/usr/bin/env python3
"""Least-squares Gaussian expansions of Slater-type functions (STO-nG).

For every Slater function r^(n-1) exp(-r) (zeta = 1, normalised) with
n = 1..7 and l = 0..n-1, and for nG = 2, 3 and 4 Gaussians r^l exp(-a r^2),
finds the exponents that minimise the squared error of the best expansion,

    min over a, c of  || S - sum_i c_i g_i ||^2,

where the radial functions carry the volume factor 4 pi r^2 dr (angular
parts normalised to 4 pi). For fixed exponents the optimal coefficients are
the projection c = M^-1 b (M the Gaussian overlap matrix, b the overlaps with
the Slater function) and the error is 1 - b^T M^-1 b, so the exponents
maximise b^T M^-1 b. The coefficients are then scaled so that the expansion
is normalised (sum c_i c_j I(2l+2, a_i + a_j) = 1), which is the same as
the best expansion under the constraint of normalisation.

The search starts from a scan of even-tempered exponent sets and refines the
best candidates by Newton's method on the analytic gradient, in 120-digit
arithmetic (mpmath). Output: the C++ table integrals/one_electron/generated/sto_tables.cpp
(exponents in descending order; coefficients multiply the bare primitives).
All 84 fits take about five minutes.

Usage: python3 integrals/one_electron/tools/sto_fit.py > integrals/one_electron/generated/sto_tables.cpp
       python3 integrals/one_electron/tools/sto_fit.py --sample K:N:L[,K:N:L...] FILE
The second form fits only the listed entries (K Gaussians, Slater n and l) and
copies every other entry from FILE, a table written before; the output equals
FILE when FILE is what this generator writes (scripts/check_generated.py
checks the committed table this way).
"""
import argparse
import re
import sys

import mpmath as mp

mp.mp.dps = 120

FOUR_PI = 4 * mp.pi


def moment(n, x):
    """4 pi * integral_0^inf r^n exp(-x r^2) dr."""
    return 2 * mp.pi * mp.gamma(mp.mpf(n + 1) / 2) / x ** (mp.mpf(n + 1) / 2)


def slater_gauss(m_max, a):
    """J_m = integral_0^inf r^m exp(-r - a r^2) dr for m = 0..m_max."""
    j0 = mp.sqrt(mp.pi / (4 * a)) * mp.exp(1 / (4 * a)) * mp.erfc(1 / (2 * mp.sqrt(a)))
    j = [j0, (1 - j0) / (2 * a)]
    for m in range(1, m_max):
        j.append((m * j[m - 1] - j[m]) / (2 * a))
    return j


def slater_norm(n):
    """Normalisation of r^(n-1) exp(-r): 1 / sqrt(4 pi (2n)! / 2^(2n+1))."""
    return 1 / mp.sqrt(FOUR_PI * mp.factorial(2 * n) / mp.mpf(2) ** (2 * n + 1))


def objective(n, l, logs, gradient=False):
    """b^T M^-1 b and optionally its gradient with respect to ln a_i."""
    a = [mp.exp(x) for x in logs]
    k = len(a)
    ns = slater_norm(n)
    m = n + l + 1
    b, db = [], []
    for ai in a:
        j = slater_gauss(m + 2, ai)
        b.append(FOUR_PI * ns * j[m])
        db.append(-FOUR_PI * ns * j[m + 2])
    M = mp.matrix(k, k)
    for i in range(k):
        for jj in range(k):
            M[i, jj] = moment(2 * l + 2, a[i] + a[jj])
    x = mp.lu_solve(M, mp.matrix(b))
    f = sum(b[i] * x[i] for i in range(k))
    if not gradient:
        return f, a, x
    p = mp.mpf(2 * l + 3) / 2
    g = []
    for q in range(k):
        # d M_ij / d a_q: nonzero in row q and column q.
        dM = mp.matrix(k, k)
        for i in range(k):
            for jj in range(k):
                s = 0
                if i == q:
                    s += 1
                if jj == q:
                    s += 1
                if s:
                    dM[i, jj] = -p * M[i, jj] / (a[i] + a[jj]) * s
        quad = sum(x[i] * dM[i, jj] * x[jj] for i in range(k) for jj in range(k))
        dfda = 2 * x[q] * db[q] - quad
        g.append(dfda * a[q])  # chain rule to ln a_q
    return f, a, x, g


def hessian(n, l, logs, h=mp.mpf("1e-40")):
    k = len(logs)
    H = mp.matrix(k, k)
    for q in range(k):
        up = list(logs)
        dn = list(logs)
        up[q] += h
        dn[q] -= h
        gu = objective(n, l, up, True)[3]
        gd = objective(n, l, dn, True)[3]
        for i in range(k):
            H[i, q] = (gu[i] - gd[i]) / (2 * h)
    return (H + H.T) / 2


def refine(n, l, logs):
    """Maximum of b^T M^-1 b by Newton's method on |H| (the Hessian with its
    eigenvalues replaced by their magnitudes, so that every step points
    uphill), steps limited to a factor e per exponent and halved until the
    objective rises."""
    logs = [mp.mpf(x) for x in logs]
    f, _, _, g = objective(n, l, logs, True)
    k = len(logs)
    for _ in range(300):
        if max(abs(x) for x in g) < mp.mpf("1e-70"):
            break
        H = hessian(n, l, logs)
        E, Q = mp.eigsy(H)
        step = [mp.mpf(0)] * k
        for e in range(k):
            proj = sum(Q[i, e] * g[i] for i in range(k))
            scale = 1 / max(abs(E[e]), mp.mpf("1e-30"))
            for i in range(k):
                step[i] += Q[i, e] * proj * scale
        t = min(mp.mpf(1), 1 / max(abs(x) for x in step))
        ft = None
        while t > mp.mpf("1e-30"):
            trial = [logs[i] + t * step[i] for i in range(k)]
            try:
                ft = objective(n, l, trial, True)
            except ZeroDivisionError:
                ft = None
            if ft is not None and ft[0] >= f:
                break
            ft = None
            t /= 2
        if ft is None:
            break
        logs, f, g = trial, ft[0], ft[3]
    return f, logs


def scan(n, l, k):
    """Even-tempered starting sets: centre and spacing on a grid."""
    best = []
    for ci in range(-30, 16):
        c = mp.mpf(ci) / 5
        for di in range(4, 41, 3):
            d = mp.mpf(di) / 10
            logs = [c + (i - (k - 1) / mp.mpf(2)) * d for i in range(k)]
            try:
                f = objective(n, l, logs)[0]
            except (ZeroDivisionError, ValueError):
                continue
            best.append((f, logs))
    best.sort(key=lambda t: -t[0])
    return [b[1] for b in best[:6]]


def fit(n, l, k):
    result = None
    for start in scan(n, l, k):
        try:
            f, logs = refine(n, l, start)
        except ZeroDivisionError:
            continue
        exps = sorted(mp.exp(x) for x in logs)
        # Distinct exponents only: coalesced starts are no expansion.
        if min(exps[i + 1] / exps[i] for i in range(k - 1)) < 1 + mp.mpf("1e-6"):
            continue
        if result is None or f > result[0] + mp.mpf("1e-50"):
            result = (f, logs)
    f, logs = result
    f, a, x = objective(n, l, logs)
    scale = 1 / mp.sqrt(f)
    pairs = sorted(((a[i], x[i] * scale) for i in range(k)), key=lambda t: -t[0])
    return f, pairs


TABLES = (2, 3, 4)
FIRST_LINE = ("// Written by integrals/one_electron/tools/sto_fit.py (mpmath, 120 digits): "
              "edit the generator, not this file.\n")


def entry_text(k, n, l):
    """The table entry of r^(n-1) exp(-r) in k Gaussians: a comment line and the pairs."""
    f, pairs = fit(n, l, k)
    sys.stderr.write("n=%d l=%d nG=%d  error %s\n" % (n, l, k, mp.nstr(1 - f, 8)))
    text = ",\n      ".join("{%r, %r}" % (float(a), float(c)) for a, c in pairs)
    return "    // n=%d l=%d, squared error %s\n    {{%s}},\n" % (n, l, mp.nstr(1 - f, 3), text)


def written_entries(path):
    """{(k, n, l): text} of the entries of a table file written by this generator."""
    entries, key, k = {}, None, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            table = re.match(r"const sto_entry<(\d)>", line)
            entry = re.match(r"    // n=(\d+) l=(\d+),", line)
            if table:
                k, key = int(table.group(1)), None
            elif entry:
                key = (k, int(entry.group(1)), int(entry.group(2)))
                entries[key] = ""
            elif line.startswith("};"):
                key = None
            if key is not None:
                entries[key] += line
    return entries


def main():
    parser = argparse.ArgumentParser(description="Writes the STO-nG table on standard output.")
    parser.add_argument("--sample", metavar="K:N:L,...",
                        help="fit only these entries and copy the others from FILE")
    parser.add_argument("file", nargs="?", metavar="FILE", help="the table to copy from")
    args = parser.parse_args()
    if (args.sample is None) != (args.file is None):
        parser.error("--sample and FILE go together")
    sample, others = None, {}
    if args.sample is not None:
        sample = {tuple(int(v) for v in item.split(":")) for item in args.sample.split(",")}
        for k, n, l in sample:
            if k not in TABLES or not 0 <= l < n <= 7:
                parser.error("no entry %d:%d:%d" % (k, n, l))
        others = written_entries(args.file)
    out = sys.stdout
    out.write(FIRST_LINE)
    out.write("//\n")
    out.write("// Least-squares expansions of normalised Slater functions r^(n-1) exp(-r)\n")
    out.write("// in 2, 3 and 4 Gaussians r^l exp(-a r^2): pairs (exponent, coefficient of\n")
    out.write("// the bare primitive), entry l + n(n-1)/2, exponents descending.\n")
    out.write('#include "integrals/one_electron/sto_tables.h"\n\nnamespace molvane {\n\n')
    for k in TABLES:
        out.write("const sto_entry<%d> sto_table_%dg[sto_entries] = {\n" % (k, k))
        for n in range(1, 8):
            for l in range(n):
                if sample is None or (k, n, l) in sample:
                    out.write(entry_text(k, n, l))
                else:
                    out.write(others.get((k, n, l), ""))
        out.write("};\n\n")
    out.write("} // namespace molvane\n")


if __name__ == "__main__":
    main()

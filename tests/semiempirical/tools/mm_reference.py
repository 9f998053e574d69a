#!/usr/bin/env python3
"""Reference energies, dipoles and gradients of the force-field fixtures, computed apart from
the program: the parameter file and the molecules are read here, every term is matched by the
type names of its atoms, and the gradient is the central difference of the energy in mpmath's
extended precision (40 digits, step 1e-12 bohr: both errors below 1e-24).

The model: E = sum of atom energies + sum 1/2 k (r - r0)^2 over bonds
  + sum over angles d-j-c of 1/2 kt (t - t0)^2 + krr (r1 - r1_0)(r2 - r2_0)
        + (t - t0)(k_d (r1 - r1_0) + k_c (r2 - r2_0)),  r1 = |d - j|, r2 = |j - c|,
    k_d the stretch-bend constant the angle line gives for the end of d's type (the first
    one when both ends have one type and d comes first among j's partners);
  + sum over chains e-a-k-b and over impropers (centre a, axis l, others e before b in a's
    list) of V (1 - cos(n (phi - phi0))), the last line of the combination winning;
  + sum over pairs neither bonded nor bonded to a common atom of
    (exp(-X (r - a_m - a_l)) + q_m q_l) / r, X = 2 b_m b_l / (b_m + b_l).
Charges: base charges; a bond line "A B ... delta" takes delta from the atom of type A and
gives it to the atom of type B (nothing when A = B). The torsion angle phi of i-j-k-l is the
angle between n1 = (i - j) x (j - k) and n2 = (j - k) x (k - l), negative when
n1 . (k - l) < 0.

Usage: mm_reference.py  (prints the reference text; the fixtures are read from ../data)
"""

import os
import sys

import mpmath as mp

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")
FIXTURES = ["propane", "water_dimer"]
mp.mp.dps = 40
STEP = mp.mpf("1e-12")


def read_force_field(path):
    text = open(path).read()
    body = text[text.index("$mmdata") + len("$mmdata"):text.index("$end")]
    tokens = []
    for line in body.splitlines():
        line = line.split("#")[0]
        tokens += line.split()
    counts = {"atom": (1, 7), "bond": (2, 5), "pair": (2, 5), "angle": (3, 7),
              "torsion1": (4, 5), "torsion2": (4, 5)}
    ff = {k: [] for k in counts}
    ff["type"] = []
    section, k = None, 0
    while k < len(tokens):
        t = tokens[k]
        if t in counts or t == "type":
            section = t
            k += 1
            continue
        if section == "type":
            ff["type"].append(t)
            k += 1
            continue
        names, numbers = counts[section]
        entry = tokens[k:k + names + numbers]
        ff[section].append((entry[:names], [int(x) for x in entry[names:names + 2]] +
                            [mp.mpf(x) for x in entry[names + 2:]]))
        k += names + numbers
    return ff


def read_molecule(path):
    atoms, types, lists = [], [], []
    for line in open(path):
        f = line.split()
        if len(f) < 4 or not f[0].isdigit():
            continue
        atoms.append([mp.mpf(x) for x in f[1:4]])
        items = dict(x.split("=") for x in f[4:])
        types.append(items["type"])
        lists.append([int(p) - 1 for p in items["k"].split(",")] if "k" in items else [])
    # The lists as the molecule input makes them mutual: each atom then names its partners'
    # atoms after its own, in atom order.
    for i in range(len(atoms)):
        for m in list(lists[i]):
            if i not in lists[m]:
                lists[m].append(i)
    return atoms, types, lists


def sub(a, b):
    return [a[0] - b[0], a[1] - b[1], a[2] - b[2]]


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def norm(a):
    return mp.sqrt(dot(a, a))


def angle(d, j, c):
    u, v = sub(d, j), sub(c, j)
    return mp.atan2(norm(cross(u, v)), dot(u, v))


def torsion(i, j, k, l):
    n1, n2 = cross(sub(i, j), sub(j, k)), cross(sub(j, k), sub(k, l))
    phi = mp.atan2(norm(cross(n1, n2)), dot(n1, n2))
    return -phi if dot(n1, sub(k, l)) < 0 else phi


def last(entries, test):
    found = None
    for names, values in entries:
        if test(names):
            found = values
    return found


def charges(ff, types, lists):
    atom = {n[0]: v for n, v in ff["atom"]}
    q = [atom[t][3] for t in types]
    for i in range(len(types)):
        for j in lists[i]:
            if j < i:
                continue
            for (a, b), v in ff["bond"]:
                if a != b and (a, b) == (types[i], types[j]):
                    q[i] -= v[4]
                    q[j] += v[4]
                elif a != b and (a, b) == (types[j], types[i]):
                    q[j] -= v[4]
                    q[i] += v[4]
    return q


def bond_line(ff, s, t):
    return last(ff["bond"], lambda n: sorted(n) == sorted([s, t]))


def energy(ff, x, types, lists):
    n = len(types)
    atom = {a[0]: v for a, v in ff["atom"]}
    q = charges(ff, types, lists)
    e = sum(atom[t][2] for t in types)
    for i in range(n):
        for j in lists[i]:
            v = bond_line(ff, types[i], types[j]) if j > i else None
            if v:
                e += v[3] / 2 * (norm(sub(x[i], x[j])) - v[2]) ** 2
    for j in range(n):
        for kc, c in enumerate(lists[j]):
            for d in lists[j][:kc]:
                td, tj, tc = types[d], types[j], types[c]
                found, kd, kcc = None, None, None
                for names, v in ff["angle"]:
                    if names[1] != tj:
                        continue
                    if (names[0], names[2]) == (td, tc):
                        found, kd, kcc = v, v[5], v[6]
                    elif (names[0], names[2]) == (tc, td):
                        found, kd, kcc = v, v[6], v[5]
                if not found:
                    continue
                bd, bc = bond_line(ff, td, tj), bond_line(ff, tc, tj)
                dt = angle(x[d], x[j], x[c]) - found[2]
                d1 = norm(sub(x[d], x[j])) - bd[2]
                d2 = norm(sub(x[j], x[c])) - bc[2]
                e += found[3] / 2 * dt ** 2 + found[4] * d1 * d2 + dt * (kd * d1 + kcc * d2)

    def torsion_energy(v, chain):
        return v[3] * (1 - mp.cos(v[0] * (torsion(*[x[p] for p in chain]) - v[2])))

    for a in range(n):
        for k in lists[a]:
            if k < a:
                continue
            for ea in lists[a]:
                for b in lists[k]:
                    chain = (ea, a, k, b)
                    if len(set(chain)) < 4:
                        continue
                    t = [types[p] for p in chain]
                    v = last(ff["torsion1"], lambda m: m == t or m == t[::-1])
                    if v:
                        e += torsion_energy(v, chain)
    for a in range(n):
        for l in lists[a]:
            others = [p for p in lists[a] if p != l]
            for kb, b in enumerate(others):
                for ea in others[:kb]:
                    v = last(ff["torsion2"], lambda m: m[1] == types[a] and m[2] == types[l] and
                             sorted([m[0], m[3]]) == sorted([types[ea], types[b]]))
                    if v:
                        e += torsion_energy(v, (ea, a, l, b))
    for l in range(n):
        near = set(lists[l])
        for p in lists[l]:
            near |= set(lists[p])
        for m in range(l):
            if m in near:
                continue
            am, bm = atom[types[m]][4], atom[types[m]][5]
            al, bl = atom[types[l]][4], atom[types[l]][5]
            steep = 2 * bm * bl / (bm + bl)
            r = norm(sub(x[m], x[l]))
            e += (mp.exp(-steep * (r - am - al)) + q[m] * q[l]) / r
    return e


def main():
    ff = read_force_field(os.path.join(DATA, "forcefield.mm"))
    out = ["# Written by tests/semiempirical/tools/mm_reference.py (mpmath, 40 digits): energy E,"
           " dipole D and gradient G (central differences, step 1e-12 bohr) of the fixtures"]
    for name in FIXTURES:
        x, types, lists = read_molecule(os.path.join(DATA, name + ".mol"))
        q = charges(ff, types, lists)
        dipole = [sum(q[i] * x[i][a] for i in range(len(x))) for a in range(3)]
        g = []
        for i in range(len(x)):
            for a in range(3):
                plus = [list(p) for p in x]
                minus = [list(p) for p in x]
                plus[i][a] += STEP
                minus[i][a] -= STEP
                g.append((energy(ff, plus, types, lists) - energy(ff, minus, types, lists)) /
                         (2 * STEP))
        fmt = lambda v: "%.17e" % float(v)
        out.append("%s E %s" % (name, fmt(energy(ff, x, types, lists))))
        out.append("%s D %s" % (name, " ".join(fmt(v) for v in dipole)))
        out.append("%s G %s" % (name, " ".join(fmt(v) for v in g)))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()

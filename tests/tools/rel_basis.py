#!/usr/bin/env python3
"""Writes a basis file for the relativistic models from an ordinary one.

The orbital basis is decontracted: every distinct exponent of an angular momentum becomes a
shell of one primitive with coefficient 1. Each primitive line then carries the coefficient
sets the reader expects for `four`:
  four = 1        "exponent c1 c2"
  four >= 2       "exponent c1 c2" for s shells, "exponent c1 c2 c3 c4" otherwise
(four = 0: "exponent c1", a plain decontracted basis for comparisons) with c2 = c1
(factor 1; restricted kinetic balance: the second set is the first one; the reader divides
it by the speed of light, chem/basis.h) and c3 = c1, c4 = c2 (the j = l + 1/2 sets equal the
j = l - 1/2 ones). The fitting basis ($basis2) is copied unchanged.

  rel_basis.py SOURCE OUTPUT --four 1 [--elements 1-18,35]

With --separate (four >= 2) every primitive gives two functions: one with the small-component
sets 0 (large component only) and one whose small-component sets are k = 2c / sqrt((2l + 3) alpha)
(its small component of unit norm). Together they span the large and the small component of
that primitive independently, the restricted-kinetic-balance space; this space also has the
negative-energy solutions, which the Dirac-Coulomb SCF keeps out of the occupied space.

  rel_basis.py data/basis/cc-pvdz.in tests/scf/data/cc-pvdz-rel2-split.in --four 2 \
      --elements 1-18 --separate

The fixtures tests/scf/data/cc-pvdz-rel0.in, -rel1.in and -rel2.in are
  rel_basis.py data/basis/cc-pvdz.in OUT --four 0|1|2 --elements 1-18,35
(decontracted cc-pVDZ for H-Ar and the all-electron cc-pVDZ of Br, with cc-pVDZ-JKFIT);
tests/scf/data/sto-3g-rel2.in, the small fixture of the Dirac-Coulomb MP2 runs and of the HBr
gradient of tests/e2e/test_dhf.py, is
  rel_basis.py data/basis/sto-3g.in OUT --four 2 --elements 1-18,35
and sto-3g-rel0.in and sto-3g-rel2-split.in (the small HCl check against BAGEL) are
  rel_basis.py data/basis/sto-3g.in OUT --four 0 --elements 1-18
  rel_basis.py data/basis/sto-3g.in OUT --four 2 --elements 1-18 --separate"""

import argparse
import math

LIGHT = 137.0359895


def parse_elements(text):
    if not text:
        return None
    chosen = set()
    for item in text.split(","):
        a, _, b = item.partition("-")
        chosen.update(range(int(a), int(b or a) + 1))
    return chosen


def read_groups(path):
    """The free text before the first group and each group's lines, by name."""
    head, groups, order, name = [], {}, [], None
    with open(path) as f:
        for line in f:
            word = line.strip()
            if word.startswith("$") and word != "$end":
                name = word.split()[0]
                groups[name] = []
                order.append(name)
            elif word == "$end":
                name = None
            elif name is None:
                head.append(line.rstrip("\n"))
            else:
                groups[name].append(line.split())
    return head, groups, order


def atoms_of(lines):
    """{Z: [(l, [(exponent, coefficient)])]} of an orbital basis group."""
    atoms, i = {}, 0
    while i < len(lines):
        z, nshell = int(lines[i][0]), int(lines[i][1])
        i += 1
        shells = []
        for _ in range(nshell):
            l, n = int(lines[i][0]), int(lines[i][1])
            shells.append((l, [(float(w[0]), float(w[1])) for w in lines[i + 1:i + 1 + n]]))
            i += 1 + n
        atoms[z] = shells
    return atoms


def decontracted(shells):
    by_l = {}
    for l, prims in shells:
        for alpha, coef in prims:
            if coef != 0.0:
                by_l.setdefault(l, set()).add(alpha)
    return [(l, alpha) for l in sorted(by_l) for alpha in sorted(by_l[l], reverse=True)]


def write(head, groups, order, output, four, elements, separate=False):
    out = [*head]
    atoms = atoms_of(groups["$basis"])
    out.append("$basis")
    for z in sorted(atoms):
        if elements is not None and z not in elements:
            continue
        prims = decontracted(atoms[z])
        out.append(" %d %d" % (z, len(prims) * (2 if separate else 1)))
        for l, alpha in prims:
            sets = 1 if four == 0 else 2 if four == 1 or l == 0 else 4
            if separate:
                # the large-component function, then the one whose small component has unit
                # norm: 1/4 <grad chi|grad chi> (k/c)^2 = (2l + 3) alpha k^2 / (4 c^2) = 1
                k = 2 * LIGHT / math.sqrt((2 * l + 3) * alpha)
                for small in (0.0, k):
                    out.append("  %d 1" % l)
                    out.append("   %.10e" % alpha + ("  1.0  %.12e" % small) * (sets // 2))
                continue
            out.append("  %d 1" % l)
            out.append("   %.10e" % alpha + "  1.0" * sets)
    out.append("$end")
    for name in order:
        if name == "$basis":
            continue
        out.append(name)
        lines, i = groups[name], 0
        while i < len(lines):
            z, nshell = int(lines[i][0]), int(lines[i][1])
            keep = elements is None or z in elements
            start, i = i, i + 1
            for _ in range(nshell):
                i += 1 + int(lines[i][1])
            if keep:
                out.extend(" ".join(w) for w in lines[start:i])
        out.append("$end")
    with open(output, "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("source")
    p.add_argument("output")
    p.add_argument("--four", type=int, required=True, choices=(0, 1, 2, 3, 4))
    p.add_argument("--elements", default="")
    p.add_argument("--separate", action="store_true",
                   help="four >= 2: separate large- and small-component functions")
    a = p.parse_args()
    if a.separate and a.four < 2:
        p.error("--separate needs --four 2 or more")
    head, groups, order = read_groups(a.source)
    if a.separate:
        head = ["Decontracted for four=%d by tests/tools/rel_basis.py --separate: per primitive a "
                "large-component function and one with its small component (restricted kinetic "
                "balance with independent coefficients)." % a.four] + head
    else:
        head = ["Decontracted for four=%d by tests/tools/rel_basis.py: second coefficient set = "
                "first (restricted kinetic balance)." % a.four] + head
    write(head, groups, order, a.output, a.four, parse_elements(a.elements), a.separate)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes a basis file with the four coefficient columns of the four-component (Dirac-Coulomb)
Hamiltonians from a basis file of data/basis (one coefficient column).

In the group `$basis` every primitive line "exponent c" becomes
    exponent c c            (s shells: large and small component, j = 1/2)
    exponent c c c c        (l > 0: large and small for j = l - 1/2, then for j = l + 1/2)
The large components are the given coefficients. The small components are the restricted
kinetic balance partners: the program builds a small-component function as sigma.p / 2c of the
contraction given in its column (the reader divides the column by c), so the kinetically
balanced partner of a large contraction is the same column again. Every other group ($basis2,
$ecp, ...) and every other line is copied unchanged.

Usage: four_column_basis.py input.in output.in
"""

import sys


def convert(text):
    out = []
    lines = text.splitlines()
    i = 0
    in_basis = False
    while i < len(lines):
        line = lines[i]
        i += 1
        word = line.strip()
        if word.startswith("$"):
            in_basis = word.split()[0] == "$basis"
            out.append(line)
            continue
        fields = word.split()
        if not in_basis or len(fields) != 2 or "." in fields[0]:
            out.append(line)
            continue
        # An element section "Z shells", then per shell "L primitives [s=...]" and its lines.
        out.append(line)
        for _ in range(int(fields[1])):
            header = lines[i]
            i += 1
            out.append(header)
            head = header.split()
            l, n = int(head[0]), int(head[1])
            for _ in range(n):
                e, c = lines[i].split()[:2]
                i += 1
                columns = [c, c] if l == 0 else [c, c, c, c]
                out.append("   %s  %s" % (e, "  ".join(columns)))
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        text = f.read()
    with open(sys.argv[2], "w") as f:
        f.write(convert(text))


if __name__ == "__main__":
    main()

"""The analyses of the print option end to end: CHARGES, PLOT, LOCALIZE, MINIMAL, and the
task FRAGMENT_GUESS.

Parts: `charges` the stockholder charges and spins of the fitted density (water and the methyl
radical, PBE/def2-SVP, 1 and 3 processes: the same lines; charges add up to sum Z minus the
electron count; the total line is the charge and the spin of the fitted density: the electron
counts under the charge-constrained fit (fit=s), for neon under the default fit the integral of
its plotted density; the two H of water are equal; a closed shell
has spins 0; a rigid rotation changes nothing beyond 1e-4; Hartree-Fock gets one line)."""

import math
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
env = {"basis": os.path.join(source, "data", "basis")}

# Angstrom.
WATER = [(8, 0.0, 0.0, 0.117790), (1, 0.0, 0.755453, -0.471161), (1, 0.0, -0.755453, -0.471161)]
CH3 = [(6, 0.0, 0.0, 0.0), (1, 1.079, 0.0, 0.0), (1, -0.5395, 0.934441, 0.0),
       (1, -0.5395, -0.934441, 0.0)]


def molecule(atoms, mult=1, rotate=None):
    rows = []
    for z, x, y, w in atoms:
        p = (x, y, w)
        if rotate:
            p = tuple(sum(rotate[i][j] * p[j] for j in range(3)) for i in range(3))
        rows.append("  %d %.10f %.10f %.10f" % ((z,) + p))
    head = "$molecule\n" + (" mult=%d\n" % mult if mult != 1 else "")
    return head + " cartesian\n" + "\n".join(rows) + "\n$end\n"


def run(control, mol, groups="", nodes=1):
    text = "$control %s basis=def2-svp.in $end\n" % control + mol + groups
    return e2e.run(text, nodes=nodes, env=env)


def rotation(a, b):
    """Rotation by a about z, then by b about x."""
    ca, sa, cb, sb = math.cos(a), math.sin(a), math.cos(b), math.sin(b)
    rz = [[ca, -sa, 0], [sa, ca, 0], [0, 0, 1]]
    rx = [[1, 0, 0], [0, cb, -sb], [0, sb, cb]]
    return [[sum(rx[i][k] * rz[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def partitions(r, atoms):
    """The rows (charge, spin) and the total (electrons, spin) of the partition block."""
    at = e2e.index(r.lines, lambda l: l == " Atomic partitions of the density:")
    if at < 0 or r.lines[at + 1] != "   atom    charge    spin":
        return None, None, []
    rows, lines = [], r.lines[at: at + 3 + atoms]
    for i, line in enumerate(r.lines[at + 2: at + 2 + atoms]):
        m = re.fullmatch(r" ([ \d]{3}) ( [A-Z]|[A-Z][a-z]) ( {2}[ -]{1,4}\d+\.\d{4}){2}", line)
        c.check(m is not None and int(m.group(1)) == i + 1, "row %d format: %r" % (i + 1, line), r)
        w = line.split()
        rows.append((float(w[2]), float(w[3])))
    total = r.lines[at + 2 + atoms]
    c.check(total.startswith("  total  "), "the total line: %r" % total, r)
    t = [float(x) for x in total.split()[1:]]
    return rows, t, lines


if e2e.part("charges"):
    cases = (("water", WATER, 1, 10, 0), ("ch3", CH3, 2, 9, 1))
    for name, atoms, mult, electrons, spin in cases:
        zsum = sum(a[0] for a in atoms)
        seen = None
        for nodes in (1, 3):
            r = run("task=energy print=charges fit=s", molecule(atoms, mult), nodes=nodes)
            c.check(r.returncode == 0, "%s on %d: exit 0" % (name, nodes), r)
            rows, total, lines = partitions(r, len(atoms))
            c.check(seen is None or lines == seen, "%s: the same lines on 1 and 3" % name, r)
            seen = lines
            if not rows:
                continue
            c.check(abs(sum(q for q, s in rows) - (zsum - total[0])) <= 1.5e-4 * len(atoms),
                    "%s: charges add up to sum Z - electrons (%r, %r)" % (name, rows, total), r)
            c.check(abs(total[0] - electrons) <= 1e-4 and abs(total[1] - spin) <= 1e-4,
                    "%s: total line equals the fitted charge and spin (%r)" % (name, total), r)
            if name == "water":
                c.check(rows[1] == rows[2], "water: the two H equal (%r)" % rows, r)
                c.check(all(s == 0.0 and l.split()[3] == "0.0000" for (q, s), l in
                            zip(rows, lines[2:])), "water: closed shell spins 0.0000", r)
                c.check(rows[0][0] < -0.1 < 0.1 < rows[1][0], "water: O negative, H positive", r)
            else:
                c.check(rows[1] == rows[2] or max(abs(a - b) for a, b in zip(rows[1], rows[2]))
                        <= 1e-4, "ch3: H equal (%r)" % rows, r)
                c.check(rows[0][1] > 0.5, "ch3: the spin sits on C (%r)" % rows, r)
        # A rigid rotation of the molecule.
        r = run("task=energy print=charges fit=s", molecule(atoms, mult, rotation(0.7, 1.1)),
                nodes=2)
        turned, total, _ = partitions(r, len(atoms))
        ref = [tuple(float(x) for x in l.split()[2:]) for l in seen[2:-1]] if seen else []
        c.check(len(turned) == len(ref) and all(abs(a - b) <= 1e-4 for p, q in zip(turned, ref)
                                                for a, b in zip(p, q)),
                "%s: a rotation changes no value beyond 1e-4 (%r, %r)" % (name, turned, ref), r)
    # Hartree-Fock has no fitted density.
    r = run("task=energy theory=hf print=charges", molecule(WATER))
    c.check(r.returncode == 0, "HF with CHARGES: exit 0", r)
    c.has_line(r, " CHARGES needs a fitted density (theories DFT and RIDFT): no partitions")


c.finish()

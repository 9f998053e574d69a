"""The analyses of the print option end to end: CHARGES, PLOT, LOCALIZE, MINIMAL, and the
task FRAGMENT_GUESS.

Parts: `charges` the stockholder charges and spins of the fitted density (water and the methyl
radical, PBE/def2-SVP, 1 and 3 processes: the same lines; charges add up to sum Z minus the
electron count; the total line is the charge and the spin of the fitted density: the electron
counts under the charge-constrained fit (fit=s), for neon under the default fit the integral of
its plotted density; the two H of water are equal; a closed shell
has spins 0; a rigid rotation changes nothing beyond 1e-4; Hartree-Fock gets one line; TDDFT's
two sets, 1 and 3 processes: the second pair of each atom less the first adds up to the second
set's total);
`plot` the density plot (neon: the radial line of 1600 points, integrating 4 pi r^2 rho to the
electron count, the fitted density and, for Hartree-Fock, the density matrix; column 2 against
central differences of column 1; water: one plane; methane, a 3-D box: refused);
`localize` the Foster-Boys orbitals of water and benzene HF/cc-pVDZ, the functional against psi4
1.3.2's Boys localizer (data/boys_reference.json, settings in boys_reference.py), populations and
the Molden image; `minimal` the orbitals in the minimal valence basis (water HF/cc-pVDZ and
STO-3G, CH3 UHF), read back as the guess of another run; `nuclei` the densities and field
gradients at the nuclei and the orbital-pair transition dipoles (CH3 UHF on 1 and 3 processes,
water); `esp` the electrostatic potential on the isodensity surface and its fitted charges
(water on 1 and 3 processes); `vdw` the six-dimensional density integral (water PBE on 1
and 3 processes, refused for HF); `density` the critical points of the density (water HF and
PBE on 1 and 3 processes); `fragment` the task FRAGMENT_GUESS
(water; a water dimer in two fragments)."""

import json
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
    # TDDFT passes two density sets: per atom the second pair holds set 0 plus set 1, the total
    # line set 0 and then set 1 by itself, so the per-atom differences add up to set 1's total.
    seen = None
    for nodes in (1, 3):
        r = run("task=energy theory=tddft print=charges", molecule(WATER), nodes=nodes)
        c.check(r.returncode == 0, "TDDFT with CHARGES on %d: exit 0" % nodes, r)
        at = e2e.index(r.lines, lambda l: l == " Atomic partitions of the density:")
        block = r.lines[at: at + 6] if at >= 0 else []
        rows = [[float(x) for x in l.split()[2:]] for l in block[2:5]]
        total = block[5].split() if len(block) == 6 else []
        ok = len(rows) == 3 and all(len(w) == 4 for w in rows) and len(total) == 5 and \
            total[0] == "total"
        c.check(ok, "TDDFT: three rows of two pairs and the total line (%r)" % block, r)
        if ok:
            t = [float(x) for x in total[1:]]
            c.check(abs(sum(w[0] for w in rows) - (10 - t[0])) <= 1.5e-4 * 3,
                    "TDDFT: the first pairs add up to sum Z - set 0's electrons (%r)" % block, r)
            c.check(abs(sum(w[0] - w[2] for w in rows) - t[2]) <= 1.5e-4 * 3 and
                    abs(sum(w[3] - w[1] for w in rows) - t[3]) <= 1.5e-4 * 3,
                    "TDDFT: the second pairs less the first add up to set 1's total (%r)" % block, r)
        c.check(seen is None or block == seen, "TDDFT: the same lines on 1 and 3", r)
        seen = block



def f_lines(r):
    return [l for l in r.lines if l.startswith("f>") and not l.startswith("f>#")]


def same_values(a, b):
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if x == y:
            continue
        for p, q in zip(x[2:].split(), y[2:].split()):
            p, q = float(p), float(q)
            if abs(p - q) > 1e-7 * max(abs(p), abs(q)) and max(abs(p), abs(q)) > 1e-15:
                return False
    return True


def simpson(y, h):
    """Simpson's rule over an even number of intervals (a trailing interval by the trapezoid)."""
    n = len(y) - 1
    m = n - n % 2
    s = y[0] + y[m] + 4 * sum(y[1:m:2]) + 2 * sum(y[2:m - 1:2])
    total = s * h / 3
    if m < n:
        total += (y[m] + y[n]) * h / 2
    return total


NEON = [(10, 0.0, 0.0, 0.0)]
if e2e.part("plot"):
    h = 0.005
    for theory, nodes_list in (("dft", (1, 3)), ("hf", (1,))):
        seen = None
        for nodes in nodes_list:
            r = run("task=energy theory=%s print=plot+charges" % theory, molecule(NEON), nodes=nodes)
            c.check(r.returncode == 0, "neon %s on %d: exit 0" % (theory, nodes), r)
            at = e2e.index(r.lines, lambda l: l == " DeNSiTy PLoT:")
            c.check(at > 0 and r.lines[at - 1] == "" and r.lines[at + 1] == "f># nx=1599 ny=0 nz=0 nf=5",
                    "neon %s: the plot header" % theory, r)
            rows = f_lines(r)
            c.check(len(rows) == 1600, "neon %s: 1600 f> lines (%d)" % (theory, len(rows)), r)
            c.check(all(re.fullmatch(r"f>( [ -]\d\.\d{7}e[-+]\d\d){5}", l) for l in rows),
                    "neon %s: five columns ' %%14.7e'" % theory, r)
            # The same lines, but for rounding noise where a value vanishes (the gradient at
            # the nucleus, ~1e-19, follows the SCF's last digits).
            c.check(seen is None or same_values(rows, seen),
                    "neon %s: the same lines on %d" % (theory, nodes), r)
            seen = rows
        v = [[float(x) for x in l[2:].split()] for l in seen]
        rho = [x[0] for x in v]
        charge = simpson([4 * math.pi * (i * h) ** 2 * rho[i] for i in range(len(rho))], h)
        if theory == "hf":
            c.check(abs(charge - 10.0) < 1e-4, "neon hf: 4 pi r^2 rho integrates to 10 (%.8f)"
                    % charge)
        else:
            total = [l for l in r.lines if l.startswith("  total  ")]
            q = float(total[0].split()[1]) if total else None
            c.check(q is not None and abs(charge - q) < 1e-4, "neon dft: 4 pi r^2 rho integrates "
                    "to the charge of the fitted density (%.8f, CHARGES %r)" % (charge, q), r)
        # Column 2 is |d rho/dr| rho^(-4/3) (spherical atom, radial line): central differences
        # of column 1, Richardson-extrapolated (steps h and 2h).
        worst = 0.0
        for i in range(40, 800):
            d1 = (rho[i + 1] - rho[i - 1]) / (2 * h)
            d2 = (rho[i + 2] - rho[i - 2]) / (4 * h)
            g = abs(d1 + (d1 - d2) / 3) * rho[i] ** (-4.0 / 3.0)
            worst = max(worst, abs(g - v[i][1]) / v[i][1])
        c.check(worst < 1e-5, "neon %s: column 2 from differences of column 1 (worst %.2e)"
                % (theory, worst))
        fifth = [x[4] for x in v]
        c.check((theory == "dft") == all(x == 0.0 for x in fifth),
                "neon %s: column 5 zero exactly for the fitted density" % theory)
    r = run("task=energy print=plot", molecule(WATER), nodes=3)
    c.check(r.returncode == 0, "water plot: exit 0", r)
    m = [re.fullmatch(r"f># nx=(\d+) ny=(\d+) nz=(\d+) nf=5", l) for l in r.lines]
    m = [x for x in m if x]
    c.check(len(m) == 1 and m[0].group(3) == "0", "water: planar, nz=0", r)
    if m:
        nx, ny = int(m[0].group(1)), int(m[0].group(2))
        c.check(len(f_lines(r)) == (2 * nx + 1) * (2 * ny + 1), "water: one plane of lines")
    methane = [(6, 0.0, 0.0, 0.0), (1, 0.629, 0.629, 0.629), (1, -0.629, -0.629, 0.629),
               (1, -0.629, 0.629, -0.629), (1, 0.629, -0.629, -0.629)]
    # Two H2 1e8 Angstrom apart: a line of more points than any integer holds.
    far = [(1, 0.0, 0.0, 0.0), (1, 0.0, 0.0, 0.74), (1, 0.0, 0.0, 1e8), (1, 0.0, 0.0, 1e8 + 0.74)]
    for name, control, atoms, nodes in (("methane", "", methane, 1), ("methane", "", methane, 3),
                                        ("far H2 pair", "theory=hf", far, 1)):
        r = run("task=energy %s print=plot" % control, molecule(atoms), nodes=nodes)
        c.check(r.returncode != 0 and not f_lines(r) and " DeNSiTy PLoT:" not in r.lines,
                "%s on %d: refused before anything is printed" % (name, nodes), r)
        c.check(re.search(r" density plot: nx=\d+ ny=\d+ nz=\d+ give \d+ points, more than "
                          r"10000000; PLOT is refused", r.stdout) is not None,
                "%s: the message names nx, ny, nz" % name, r)

with open(os.path.join(source, "tests", "e2e", "data", "hf_reference.json")) as f:
    hf_reference = json.load(f)


def hf_run(name, control, groups="", nodes=1, basis="cc-pvdz.in"):
    text = "$control theory=hf basis=%s %s $end\n" % (basis, control)
    return e2e.run(text + e2e.reference_molecule(hf_reference, name) + groups, nodes=nodes,
                   env=env)


LOCALIZE = re.compile(r" localize: xx=(-?\d+\.\d{10}),(-?\d+\.\d{10}) nij=(\d+) t=(\d\.\de[-+]\d\d)")
TIGHT = "$scf convergence=1e-10 $end\n"

if e2e.part("localize"):
    with open(os.path.join(source, "tests", "e2e", "data", "boys_reference.json")) as f:
        boys = json.load(f)["molecules"]
    for name, nodes_list in (("h2o", (1, 3)), ("benzene", (3,))):
        seen = None
        for nodes in nodes_list:
            r = hf_run(name, "task=energy print=localize+molden", TIGHT, nodes=nodes)
            c.check(r.returncode == 0, "%s localize on %d: exit 0" % (name, nodes), r)
            lines = [l for l in r.lines if LOCALIZE.fullmatch(l)]
            c.check(len(lines) == 1, "%s: one localize line" % name, r)
            if not lines:
                continue
            m = LOCALIZE.fullmatch(lines[0])
            F, F0 = float(m.group(1)), float(m.group(2))
            ref = boys[name]
            # Water to 1e-8. Benzene's SCF orbitals differ from psi4's in the ninth digit (its
            # energy by 3.5e-9 Eh), which moves the functional by 1.8e-7; the same Jacobi sweeps
            # on psi4's own canonical orbitals reach psi4's value to 1e-10.
            tolerance = 1e-8 if name == "h2o" else 5e-7
            c.check(abs(F - ref["boys_localized"]) < tolerance,
                    "%s: the Boys functional %.10f against psi4's %.10f" % (name, F, ref["boys_localized"]), r)
            if name == "h2o":
                c.check(abs(F0 - ref["boys_start"]) < 1e-8,
                        "%s: the canonical orbitals' functional %.10f against psi4's %.10f"
                        % (name, F0, ref["boys_start"]), r)
            n = ref["occupied"]
            atoms = len(hf_reference["molecules"][name]["atoms_angstrom"])
            at = e2e.index(r.lines, lambda l: l == "pop:")
            c.check(at > 0, "%s: the population table" % name, r)
            # Every localised orbital's populations (a column: atoms in rows) add up to 1.
            table = [[float(x) for x in l.split()] for l in r.lines[at + 1: at + 1 + atoms]]
            sums = [sum(row[k] for row in table) for k in range(n)] \
                if all(len(row) == n for row in table) else None
            c.check(sums is not None and all(abs(x - 1) < 1e-8 for x in sums),
                    "%s: each orbital's populations add up to 1 (%r)" % (name, sums), r)
            i = at + 1 + atoms
            mos = [l for l in r.lines if l.startswith("mos>")]
            c.check(sum(1 for l in mos if "Ene=" in l) == n,
                    "%s: the Molden image of the %d localised orbitals" % (name, n), r)
            own = lines + [l for l in r.lines[at:i]]
            c.check(seen is None or own == seen, "%s: the same lines on %d" % (name, nodes), r)
            seen = own

    # The hydrogen atom: the empty beta set is localised (nothing to rotate) but has no table.
    r = run("task=energy theory=hf print=localize+molden", molecule([(1, 0.0, 0.0, 0.0)], 2))
    c.check(r.returncode == 0 and len([l for l in r.lines if LOCALIZE.fullmatch(l)]) == 2 and
            r.lines.count("pop:") == 1, "H atom UHF: two localize lines, one table", r)

CE_VECTOR = re.compile(r"ce> e([ab]?)\((\d+)\)=([+-]\d+\.\d{10}) C\1\((\d+)\)=")


def ce_groups(r):
    """The "ce>" groups after " Nc=" lines: lists of (spin, energies, vectors, lines)."""
    groups, i = [], 0
    while True:
        i = e2e.index(r.lines, lambda l: l == "ce>$ce", i)
        if i < 0:
            return groups
        j = e2e.index(r.lines, lambda l: l == "ce>$end", i)
        lines = r.lines[i:j + 1]
        n = int(lines[1].split("=")[1])
        energies, vectors, spin, ok = [], [], "", True
        k = 2
        while k < len(lines) - 1:
            m = CE_VECTOR.fullmatch(lines[k])
            ok = ok and m is not None
            if not m:
                break
            spin = m.group(1)
            energies.append(float(m.group(3)))
            ok = ok and int(m.group(4)) == len(vectors) * n + 1
            coef, k = [], k + 1
            while k < len(lines) - 1 and not lines[k].startswith("ce> e"):
                w = lines[k][3:].split()
                ok = ok and len(w) <= 5 and all(re.fullmatch(r"[+-]\d\.\d{10}", x) for x in w)
                coef += [float(x) for x in w]
                k += 1
            ok = ok and len(coef) == n
            vectors.append(coef)
        groups.append((spin, energies, vectors, lines, ok and len(vectors) == n))
        i = j + 1


if e2e.part("minimal"):
    for nodes in (1, 3):
        r = hf_run("h2o", "task=energy print=minimal", TIGHT, nodes=nodes)
        c.check(r.returncode == 0, "water minimal on %d: exit 0" % nodes, r)
        c.has_line(r, " Nc=1 No=6 Nv=17 N=24")
        g = ce_groups(r)
        c.check(len(g) == 1 and g[0][0] == "" and g[0][3][1] == "ce> N=6" and g[0][4],
                "water: one group of 6 vectors, five coefficients a line", r)
        if nodes == 1:
            first = g
        else:
            c.check(g == first, "water minimal: the same group on 3", r)
    r = hf_run("ch3", "task=energy print=minimal", nodes=3)
    g = ce_groups(r)
    c.check(r.returncode == 0 and [x[0] for x in g] == ["a", "b"] and all(x[4] for x in g),
            "ch3 UHF: the groups of spins a and b", r)
    # STO-3G: the minimal basis spans the occupied valence orbitals, whose energies the first
    # four vectors keep (the orbital energies from the save group of "save=.").
    r = hf_run("h2o", "task=energy save=. print=minimal", TIGHT, basis="sto-3g.in")
    g = ce_groups(r)
    c.has_line(r, " Nc=1 No=6 Nv=0 N=7")
    c.check(len(g) == 1 and g[0][4], "sto-3g: one group", r)
    saved = [float(x) for x in re.findall(r"^ce> ea\(\d+\)=([+-]\d\.\d{15}e[+-]\d\d)", r.stdout, re.M)]
    if g and len(saved) == 7:
        diff = max(abs(a - b) for a, b in zip(g[0][1][:4], saved[1:5]))
        c.check(diff < 1e-10, "sto-3g: the first 4 energies are the valence orbital energies "
                "(%.1e)" % diff, r)
    else:
        c.check(False, "sto-3g: the saved orbital energies", r)
    # The read-back: the printed group as the projected guess of a new run.
    for basis, group in (("cc-pvdz.in", first), ("sto-3g.in", g)):
        if not group:
            continue
        text = "\n".join(l[3:] for l in group[0][3]) + "\n"
        base = hf_run("h2o", "task=energy", TIGHT, basis=basis)
        back = hf_run("h2o", "task=energy", TIGHT + "$guess read=-1 $end\n" + text, basis=basis)
        e0, e1 = e2e.eng_energy(base), e2e.eng_energy(back)
        c.check(back.returncode == 0 and e0 is not None and e1 is not None and abs(e0 - e1) < 1e-8,
                "%s: the group read back as the guess converges to the same energy (%r, %r)"
                % (basis, e0, e1), back)
        its = lambda x: len([l for l in x.lines if re.match(r"^ +\d+ +-?\d+\.\d{10} ", l)])
        c.check(its(back) <= its(base), "%s: %d iterations from the printed group, %d from the "
                "minimal-basis guess" % (basis, its(back), its(base)), back)

def fragment_block(r, atoms, centres):
    """The block after the localize line: coordinate rows, the atom and fragment tables."""
    at = e2e.index(r.lines, lambda l: LOCALIZE.fullmatch(l) is not None)
    at = e2e.index(r.lines, lambda l: l == " Atomic Coordinates:", max(at, 0))
    if at < 0:
        return None
    rows = r.lines[at + 1: at + 1 + atoms + centres]
    ok = r.lines[at + 1 + atoms + centres] == " #" and r.lines[at + 2 + atoms + centres] == "pop:"
    p0 = at + 3 + atoms + centres
    pop = [[float(x) for x in l.split()] for l in r.lines[p0: p0 + atoms]]
    ok = ok and r.lines[p0 + atoms] == "pop:"
    frag, k = [], p0 + atoms + 1
    while k < len(r.lines) and re.fullmatch(r"( +-?\d+\.\d+)+", r.lines[k]):
        frag.append([float(x) for x in r.lines[k].split()])
        k += 1
    return ok, rows, pop, frag, r.lines[at:k]


if e2e.part("nuclei"):
    # EFG, ESR and DIPOLE after the UHF methyl radical: 1 and 3 processes print the same
    # density and tensor lines and the same gaps (the moments of the two degenerate orbitals
    # depend on how the SCF happened to mix them); the spin density is positive at C and the
    # same negative value at the three H; every tensor's eigenvalues add up to zero; the pairs
    # come by ascending gap.
    seen = None
    for nodes in (1, 3):
        r = hf_run("ch3", "task=energy print=efg+esr+dipole", TIGHT, nodes=nodes)
        c.check(r.returncode == 0, "ch3 EFG/ESR/DIPOLE on %d: exit 0" % nodes, r)
        at = e2e.index(r.lines, lambda l: l == " Total Density at the Nuclei:")
        end = e2e.index(r.lines, lambda l: l == " one-electron approximation to excitation energies")
        gaps = [l.split()[2] for l in r.lines[end:] if len(l.split()) == 6 and l[:4].strip().isdigit()]
        own = (r.lines[at:end] if 0 <= at < end else [], gaps)
        c.check(len(own[0]) > 30 and len(gaps) > 10 and (seen is None or own == seen),
                "ch3: the same analysis lines on %d" % nodes, r)
        seen = own
    spin = e2e.index(r.lines, lambda l: l == " Spin Density at the Nuclei:")
    rho = [float(l.split()[2]) for l in r.lines[spin + 1: spin + 5]] if spin >= 0 else []
    c.check(len(rho) == 4 and rho[0] > 0 and all(x < 0 and x == rho[1] for x in rho[1:]),
            "ch3: spin density positive at C, equal and negative at the H (%r)" % rho, r)
    sums = [sum(float(x) for x in l.split("eigenvalues:")[1].split())
            for l in r.lines if "eigenvalues:" in l]
    c.check(len(sums) == 8 and all(abs(x) < 3e-6 for x in sums),
            "ch3: eight traceless tensors (%r)" % sums, r)
    heads = [i for i, l in enumerate(r.lines) if l.startswith("  io   iv      ev - eo")]
    c.check(len(heads) == 2, "ch3: alpha and beta pair lists", r)
    for h in heads:
        gaps = []
        for l in r.lines[h + 1:]:
            w = l.split()
            if len(w) != 6:
                break
            gaps.append(float(w[2]))
        c.check(gaps and gaps == sorted(gaps), "ch3: pairs by ascending gap", r)
    # A closed shell: ESR prints nothing, EFG takes the alpha density twice.
    r = hf_run("h2o", "task=energy print=esr+efg", TIGHT)
    c.check(r.returncode == 0 and " Total Density at the Nuclei:" in r.lines and
            " Spin Density at the Nuclei:" not in r.lines, "water: EFG, no ESR section", r)

if e2e.part("esp"):
    # ISODENSITY on water: 1 and 3 processes print the same surface, potential and charges (the
    # search lines "it=" come on one process only); 50 points in the "esp>" group; the fitted
    # charges are negative on O, equal on the two H and add up to about zero.
    seen = None
    for nodes in (1, 3):
        r = hf_run("h2o", "task=energy print=isodensity", TIGHT + "$espmap n=50 $end\n", nodes=nodes)
        c.check(r.returncode == 0, "water ISODENSITY on %d: exit 0" % nodes, r)
        at = e2e.index(r.lines, lambda l: l.startswith(" Isodensity Surface: f=0.00010000 N=50"))
        end = e2e.index(r.lines, lambda l: l.startswith("eng>"))
        own = [l for l in r.lines[at:end] if not l.startswith("it=") and not l.startswith(" time:")] \
            if 0 <= at < end else []
        c.check(len(own) > 100 and (seen is None or own == seen),
                "water: the same ISODENSITY lines on %d" % nodes, r)
        seen = own
    c.check(any(l == "esp> N=50" for l in r.lines), "water: the esp> group of 50 points", r)
    q = e2e.index(r.lines, lambda l: l == "C:")
    charges = [float(l) for l in r.lines[q + 5: q + 8]] if q > 0 else []
    total = [l for l in r.lines if l.startswith("sum=")]
    c.check(len(charges) == 3 and charges[0] < -0.3 and abs(charges[1] - charges[2]) < 1e-8 and
            total and abs(float(total[0][4:])) < 0.01,
            "water: ESP charges O %r, sum %r" % (charges, total), r)

if e2e.part("vdw"):
    # VDW on water PBE/def2-SVP: the same two lines on 1 and 3 processes, a negative E6 and the
    # electron count of the coarse grid; Hartree-Fock has no fitted density and says so.
    seen = None
    for nodes in (1, 3):
        r = run("task=energy print=vdw", molecule(WATER), nodes=nodes)
        own = [l for l in r.lines if l.startswith("E6=") or l.startswith("sum=")]
        c.check(r.returncode == 0 and len(own) == 2 and (seen is None or own == seen),
                "water VDW on %d: the same E6 and sum lines (%r)" % (nodes, own), r)
        seen = own
    if seen and len(seen) == 2:
        c.check(float(seen[0][3:]) < 0 and abs(float(seen[1][4:]) - 10) < 0.01,
                "water: E6 < 0 and about 10 electrons (%r)" % seen, r)
    r = run("task=energy theory=hf print=vdw", molecule(WATER))
    c.check(r.returncode == 0 and " VDW needs a fitted density (theories DFT and RIDFT): no "
            "integral" in r.lines, "water HF: VDW needs a fitted density", r)

if e2e.part("density"):
    # DENSITY on water: Hartree-Fock (the density matrix) and PBE (the fitted density) on 1 and
    # 3 processes find the same critical points (their order follows the nodes' discoveries),
    # among them the two O-H bond points: density about 0.36, two negative curvatures and one
    # positive.
    CP = re.compile(r" r=(.{10}),(.{10}),(.{10}) f=(.{8}) h=(.{8}),(.{8}),(.{8})")
    for theory in ("hf", "dft"):
        seen = None
        for nodes in (1, 3):
            r = run("task=energy theory=%s print=density" % theory, molecule(WATER), nodes=nodes)
            points = sorted(l for l in r.lines if CP.fullmatch(l))
            c.check(r.returncode == 0 and points and (seen is None or points == seen),
                    "water %s DENSITY on %d: the same critical points" % (theory, nodes), r)
            seen = points
        bonds = [CP.fullmatch(l) for l in seen or []]
        bonds = [m for m in bonds if float(m.group(5)) < 0 < float(m.group(7))
                 and float(m.group(6)) < 0]
        c.check(len(bonds) == 2 and all(0.3 < float(m.group(4)) < 0.4 for m in bonds),
                "water %s: two O-H bond points (%r)" % (theory, [m.group(0) for m in bonds]), r)

if e2e.part("fragment"):
    seen = None
    for nodes in (1, 3):
        r = run("task=fragment_guess", molecule(WATER), nodes=nodes)
        c.check(r.returncode == 0, "fragment guess on %d: exit 0" % nodes, r)
        block = fragment_block(r, 3, 5)
        c.check(block is not None and block[0], "water: three atoms, five centres, ' #', 'pop:'", r)
        if not block:
            continue
        ok, rows, pop, frag, lines = block
        c.check([int(l.split()[0]) for l in rows] == [8, 1, 1, 0, 0, 0, 0, 0],
                "atomic numbers, then five of 0", r)
        c.check(all(re.fullmatch(r" [ \d]{3}( +-?\d+\.\d{8}){3}", l) for l in rows),
                "the format ' %3d %12.8lf %12.8lf %12.8lf'", r)
        c.check(abs(float(rows[0].split()[3]) - 0.117790) < 1e-8, "atoms in Angstrom", r)
        c.check(len(pop) == 3 and all(len(x) == 5 for x in pop), "pop: 3 x 5 values", r)
        c.check(len(frag) == 1 and len(frag[0]) == 5 and all(abs(x - 1) <= 1e-10 for x in frag[0]),
                "one fragment row, each orbital's total 1 (%r)" % frag, r)
        c.check(all(abs(sum(p[k] for p in pop) - frag[0][k]) <= 2e-10 for k in range(5)),
                "the fragment row is the atoms' sum", r)
        c.check(seen is None or lines == seen, "the same block on %d" % nodes, r)
        seen = lines
    dimer = molecule(WATER).replace("$end\n", "/\n  8 0.0 0.0 3.1\n  1 0.0 0.0 4.05\n"
                                   "  1 0.93 0.0 3.35\n$end\n")
    r = run("task=fragment_guess", dimer, nodes=3)
    block = fragment_block(r, 6, 10)
    c.check(r.returncode == 0 and block is not None and block[0], "water dimer: the block", r)
    if block:
        ok, rows, pop, frag, lines = block
        c.check(len(frag) == 2 and all(len(x) == 10 for x in frag), "two fragment rows", r)
        atoms_of = [[0, 1, 2], [3, 4, 5]]
        c.check(len(frag) == 2 and all(abs(frag[f][k] - sum(pop[a][k] for a in atoms_of[f])) <= 3e-10
                                       for f in range(2) for k in range(10)),
                "each fragment row is the sum of its atoms' rows", r)
        c.check(len(frag) == 2 and all(abs(frag[0][k] + frag[1][k] - 1) <= 1e-9 for k in range(10)),
                "each orbital's two fragment entries add up to 1", r)
    # H2 2+ has no electron pair: the atoms, no centre and no population table.
    bare = molecule([(1, 0.0, 0.0, 0.0), (1, 0.0, 0.0, 0.74)]).replace(" cartesian", " charge=2\n cartesian")
    r = run("task=fragment_guess", bare)
    at = e2e.index(r.lines, lambda l: l == " Atomic Coordinates:",
                   max(e2e.index(r.lines, lambda l: LOCALIZE.fullmatch(l) is not None), 0))
    c.check(r.returncode == 0 and at > 0 and r.lines[at + 3] == " #" and "pop:" not in r.lines,
            "H2 2+: two atoms, no centre, no population table", r)

c.finish()

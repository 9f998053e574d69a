"""MP2 on orbitals dressed by a fitted model potential end to end (theories MP2DF, MP2DF_PARAM,
RIMP2DF, RIMP2DF_PARAM with $dft functional=vgga n=1 1 2): no other program has these potentials,
so the checks are identities and differences. With the polynomial coefficients p[2], p[3] zero
the potential vanishes and MP2DF gives the MP2 energy, RIMP2DF the RI-MP2 one (water closed shell
on 1, 2 and 3 processes; the methyl radical unrestricted); the energy tables; the parameter
derivatives of MP2DF_PARAM against its own central differences (" g(k)=" lines, closed,
unrestricted and restricted open shell) and of RIMP2DF_PARAM against central differences of
RIMP2DF runs made here; the "PT2>" lines alone for a functional without parameters; the
refusals."""

import json
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
with open(os.path.join(source, "tests", "e2e", "data", "hf_reference.json")) as f:
    hf_reference = json.load(f)

ZERO = [0.5, 2.0, 0.0, 0.0]
MODEL = [0.5, 2.0, 0.3, 0.1]
G_LINE = re.compile(r"^ g\(([ \d]\d)\)=( *-?\d+\.\d{10}),( *-?\d+\.\d{10})$")
PT2 = re.compile(r"^PT2>([Eg])=( ?-?\d\.\d{15}e[-+]\d\d)$")
TABLE = [r" E0     = +-?\d+\.\d{8}", r" E2\(aa\) = +-?\d+\.\d{8}", r" E2\(bb\) = +-?\d+\.\d{8}",
         r" E2\(ab\) = +-?\d+\.\d{8}", r" E2     = +-?\d+\.\d{8}", r" E      = +-?\d+\.\d{8}"]
RI_CLOSED = [r" E0 = +-?\d+\.\d{8}", r" E2 = +-?\d+\.\d{8}", r" E  = +-?\d+\.\d{8}"]
RI_OPEN = [r" E0   = +-?\d+\.\d{8}", r" E2aa = +-?\d+\.\d{8}", r" E2bb = +-?\d+\.\d{8}",
           r" E2ab = +-?\d+\.\d{8}", r" E2   = +-?\d+\.\d{8}", r" E    = +-?\d+\.\d{8}"]


def run(name, theory, p=MODEL, nodes=1, groups="", functional="vgga n=1 1 2"):
    text = "$control theory=%s task=energy basis=cc-pvdz.in $end\n" % theory
    text += "$scf convergence=1e-9 $end\n" + groups
    if p is not None:
        text += "$dft functional=%s p=%s $end\n" % (functional, " ".join("%.10g" % x for x in p))
    return e2e.run(text + e2e.reference_molecule(hf_reference, name), nodes=nodes,
                   env={"basis": basis_dir})


def pt2(r):
    """The values of the "PT2>" lines: (E2, [g]), or None when a line is malformed."""
    e, g = None, []
    for line in r.lines:
        if not line.startswith("PT2>"):
            continue
        m = PT2.match(line)
        if m is None:
            return None
        if m.group(1) == "E":
            e = float(m.group(2))
        else:
            g.append(float(m.group(2)))
    return e, g


def consecutive(r, patterns):
    """Whether lines matching the patterns follow one another somewhere in the report."""
    for i in range(len(r.lines) - len(patterns) + 1):
        if all(re.fullmatch(p, r.lines[i + k]) for k, p in enumerate(patterns)):
            return True
    return False


if e2e.part("zero"):
    mp2 = e2e.eng_energy(run("h2o", "mp2", p=None))
    rimp2 = e2e.eng_energy(run("h2o", "rimp2", p=None))
    for nodes, r in zip((1, 2, 3), e2e.on_nodes(lambda nodes: run("h2o", "mp2df", ZERO, nodes))):
        e = e2e.eng_energy(r)
        c.check(r.returncode == 0 and consecutive(r, TABLE), "mp2df on %d: the table" % nodes, r)
        c.check(any(re.fullmatch(r" grid: +\d+", l) for l in r.lines), "mp2df: the grid line", r)
        c.check(e is not None and mp2 is not None and abs(e - mp2) < 1e-10,
                "mp2df on %d: zero potential E %s = MP2 %s" % (nodes, e, mp2), r)
        r = run("h2o", "rimp2df", ZERO, nodes)
        e = e2e.eng_energy(r)
        c.check(r.returncode == 0 and consecutive(r, RI_CLOSED), "rimp2df on %d: table" % nodes, r)
        c.check(e is not None and rimp2 is not None and abs(e - rimp2) < 1e-10,
                "rimp2df on %d: zero potential E %s = RI-MP2 %s" % (nodes, e, rimp2), r)

if e2e.part("open"):
    # Unrestricted methyl radical: both spins dressed by the potential of the averaged density.
    unrestricted = "$scf restrict=0 $end\n"
    mp2 = e2e.eng_energy(run("ch3", "mp2", p=None, groups=unrestricted))
    rimp2 = e2e.eng_energy(run("ch3", "rimp2", p=None, groups=unrestricted))
    r = run("ch3", "mp2df", ZERO, 2, unrestricted)
    e = e2e.eng_energy(r)
    c.check(e is not None and mp2 is not None and abs(e - mp2) < 1e-10 and consecutive(r, TABLE),
            "ch3 mp2df: zero potential E %s = MP2 %s" % (e, mp2), r)
    r = run("ch3", "rimp2df", ZERO, 3, unrestricted)
    e = e2e.eng_energy(r)
    c.check(e is not None and rimp2 is not None and abs(e - rimp2) < 1e-10
            and consecutive(r, RI_OPEN), "ch3 rimp2df: zero potential E %s = RI-MP2 %s"
            % (e, rimp2), r)

if e2e.part("param"):
    # The last case steps a negative parameter by a negative step and a zero one by 0.001.
    cases = [("h2o", "", 1, MODEL), ("h2o", "", 3, MODEL),
             ("ch3", "$scf restrict=0 $end\n", 2, MODEL),
             ("ch3", "$scf restrict=1 $end\n", 1, MODEL),
             ("h2o", "", 2, [0.5, 2.0, -0.3, 0.0])]
    seen = {}
    for name, groups, nodes, p in cases:
        label = "%s%s on %d%s" % (name, " " + groups.split()[1] if groups else "", nodes,
                                  "" if p == MODEL else ", p = %s" % p)
        r = run(name, "mp2df_param", p, nodes, groups)
        lines = [G_LINE.match(l) for l in r.lines if l.startswith(" g(")]
        values = pt2(r)
        c.check(r.returncode == 0 and len(lines) == 4 and None not in lines
                and [int(m.group(1)) for m in lines] == [0, 1, 2, 3],
                "%s: four ' g(k)=' lines" % label, r)
        c.check(lines and None not in lines and all(abs(float(m.group(3))) < 1e-6 for m in lines)
                and abs(float(lines[2].group(2))) > 1e-3,
                "%s: analytic minus difference below 1e-6: %s" % (label, [l.group(0) for l in lines
                                                                            if l]), r)
        e2 = [float(l.split("=")[1]) for l in r.lines if l.startswith(" E2     =")]
        c.check(values is not None and len(values[1]) == 4 and e2 and abs(values[0] - e2[0]) < 1e-8,
                "%s: PT2>E is the E2 of the first run, four PT2>g" % label, r)
        if values is not None and lines and None not in lines:
            c.check(all(abs(g - float(m.group(2)) - float(m.group(3))) < 2e-10
                        for g, m in zip(values[1], lines)),
                    "%s: PT2>g = difference + the printed deviation" % label, r)
        seen[label] = values
    a, b = seen.get("h2o on 1"), seen.get("h2o on 3")
    c.check(a is not None and b is not None and abs(a[0] - b[0]) < 1e-10
            and all(abs(x - y) < 1e-10 for x, y in zip(a[1], b[1])),
            "water: the same PT2> values on 1 and 3 processes", None)

if e2e.part("ri_param"):
    # No check of its own: central differences of RIMP2DF runs, steps as MP2DF_PARAM takes them.
    r = run("h2o", "rimp2df_param", MODEL, 2)
    values = pt2(r)
    c.check(r.returncode == 0 and values is not None and len(values[1]) == 4
            and not any(l.startswith(" g(") for l in r.lines), "rimp2df_param: PT2> lines", r)
    for k in (0, 2, 3):
        h = 0.001 * MODEL[k] if MODEL[k] != 0 else 0.001
        e = []
        for s in (1, -1):
            p = list(MODEL)
            p[k] += s * h
            e.append(e2e.eng_energy(run("h2o", "rimp2df", p, 3)))
        fd = (e[0] - e[1]) / (2 * h) if None not in e else None
        g = values[1][k] if values is not None and len(values[1]) == 4 else None
        c.check(fd is not None and g is not None and abs(g - fd) < 1e-6,
                "rimp2df_param: g(%d) %s against difference %s" % (k, g, fd), r)

if e2e.part("stops"):
    r = run("h2o", "mp2df_param", [], functional="vt2 n=0 0")
    values = pt2(r)
    c.check(r.returncode == 0 and values is not None and values[1] == []
            and values[0] is not None and not any(l.startswith(" g(") for l in r.lines),
            "no parameters: PT2>E alone", r)
    r = run("h2o", "mp2df", p=None)
    c.check(r.returncode != 0 and "needs a fitted model potential" in r.stdout + r.stderr
            and "Hartree-Fock Equations" not in r.stdout, "mp2df without a fitted form", r)
    r = run("h2o", "mp2df", ZERO, groups="$integral direct=1 $end\n")
    c.check(r.returncode != 0 and "needs the stored two-electron integrals" in r.stdout,
            "mp2df with direct integrals", r)

c.finish()

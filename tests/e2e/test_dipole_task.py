"""The finite-field DIPOLE task end to end (PBE/def2-SVP, the default theory).

Parts:
  water    the default step 1e-4 on 1 and 3 processes: exactly 19 evaluations, the tables and
           the "num>" block; the dipole from the energies equals the analytic dipole to 1e-6; the
           atomic polar tensors equal the analytic Hessian's dipole derivatives (`DipoleX`) to
           1e-4 and the polarisability from the dipoles and from the energies its `Polariz` to
           1e-3; the two process counts agree;
  step     field=-0.002,0,0 takes h = 0.002 (the printed fields); neon (one atom) prints one
           tensor and a zero dipole gives a hyperpolarisability projection of 0, not a NaN.

Measured (one process): dipole from the energies within 1e-8 of the analytic dipole; polar
tensors within 6e-5 and polarisabilities within 1.2e-4 of the analytic Hessian's.
"""

import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
water = [(8, 0.0, 0.0, 0.1173), (1, 0.0, 0.7572, -0.4692), (1, 0.0, -0.7572, -0.4692)]


def run(control, atoms, groups="$scf convergence=1e-8 $end\n", nodes=1):
    lines = ["$molecule", " cartesian"] + ["  %d %.6f %.6f %.6f" % a for a in atoms]
    text = ("$system memory=128 disk=-128 $end\n$control %s basis=def2-svp.in $end\n" % control
            + groups + "\n".join(lines) + "\n$end\n")
    return e2e.run(text, nodes=nodes, env={"basis": basis_dir}, timeout=900)


def block(r, prefix):
    return e2e.energy_block_values(r, prefix)


def table(r, title, rows):
    """{row name: (value, value in parentheses or None)} of a printed table."""
    out = {}
    for i, line in enumerate(r.lines):
        if line == "  %s:" % title:
            for row in r.lines[i + 1:i + 1 + rows]:
                m = re.match(r"^ *([a-z.]+) : +(-?[\d.]+|nan|-nan)(?:  \( *(-?[\d.]+)\))?$", row)
                if m:
                    out[m.group(1)] = (float(m.group(2)),
                                       float(m.group(3)) if m.group(3) else None)
    return out


def largest(a, b):
    return max((abs(x - y) for x, y in zip(a, b)), default=1e9) if len(a) == len(b) else 1e9


if e2e.part("water"):
    runs = {p: run("task=dipole", water, nodes=p) for p in (1, 3)}
    r = runs[1]
    c.check(r.returncode == 0, "water: exit 0", r)
    c.has_line(r, " Numeric Evaluation of Dipole Hyperpolarizabilities", "water: the title")
    count = sum(1 for line in r.lines if line.startswith("eng>$Energy"))
    c.check(count == 19, "water: %d evaluations" % count, r)
    c.check(any(re.match(r"^ asym\(2\) = \d\.\d{6}$", line) for line in r.lines),
            "water: asym(2)", r)
    for text in ("\n  Dipole Moment:\n", "\n  Polarizability:\n", "\n  Hyperpolarizability:\n",
                 "\n Atomic Polar Tensors:\n", "\nnum>$Energy\n"):
        c.contains(r, text, "water: %r" % text.strip())
    dipole = table(r, "Dipole Moment", 4)
    worst = max((abs(v[0] - v[1]) for v in dipole.values()), default=1) if len(dipole) == 4 else 1
    c.check(worst < 1e-6, "water: dipole from the energies within %.1e" % worst, r)
    num = block(r, "num>")
    a = run("task=hessian", water)
    ana = block(a, "eng>")
    worst = largest(num.get("Dx", []), ana.get("Dx", []))
    c.check(worst < 1e-4, "water: polar tensors within %.1e of the analytic Hessian's" % worst, r)
    worst = largest(num.get("A", [])[:6], ana.get("A", []))
    c.check(worst < 1e-3, "water: polarisability within %.1e of the analytic one" % worst, r)
    pol = table(r, "Polarizability", 7)
    names = ("xx", "xy", "yy", "xz", "yz", "zz")
    energies = [pol[k][1] for k in names if k in pol]
    worst = largest(energies, ana.get("A", []))
    c.check(worst < 1e-3, "water: polarisability from the energies within %.1e" % worst, r)
    c.check(len(num.get("Ax", [])) == 54, "water: 6 polarisability derivatives per coordinate", r)
    other = table(runs[3], "Polarizability", 7)
    worst = max((abs(pol[k][0] - other[k][0]) for k in pol if k in other), default=1)
    c.check(runs[3].returncode == 0 and len(other) == 7 and worst < 1e-5,
            "water: polarisability on 3 processes within %.1e" % worst, runs[3])

if e2e.part("step"):
    r = run("task=dipole field=-0.002,0,0", water)
    c.check(r.returncode == 0, "step: exit 0", r)
    c.has_line(r, " field=-0.002000, 0.000000, 0.000000", "step: h = 0.002 (minus x)")
    c.has_line(r, " field= 0.000000, 0.002000, 0.002000", "step: h = 0.002 (y and z)")
    r = run("task=dipole", [(10, 0.0, 0.0, 0.0)], nodes=2)
    c.check(r.returncode == 0, "neon: exit 0", r)
    c.check(any(line.startswith(" atom   1: {") for line in r.lines)
            and not any(line.startswith(" atom   2:") for line in r.lines),
            "neon: one polar tensor", r)
    hyper = table(r, "Hyperpolarizability", 11)
    c.check("iso." in hyper and hyper["iso."][0] == 0.0,
            "neon: the projection on a zero dipole prints 0 (%s)" % (hyper.get("iso."),), r)
    c.check(len(block(r, "num>").get("Ax", [])) == 18, "neon: 18 polarisability derivatives", r)

c.finish()

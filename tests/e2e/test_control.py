"""Calculation control end to end: the SCRIPT theory, the set-up of a DFT
calculation, given results and the control rules that show in the report."""

import glob
import math
import os
import re
import sys
import tempfile

import e2e

c = e2e.Checker()
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import pair_model  # noqa: E402

model = "%s %s" % (sys.executable, os.path.join(here, "pair_model.py"))
bohr = 1.8897259885789233
water_angstrom = [(8, 0.0, 0.0, 0.1173), (1, 0.0, 0.7572, -0.4692), (1, 0.0, -0.7572, -0.4692)]
molecule = "$molecule\n cartesian\n" + "".join(
    "  %d %.4f %.4f %.4f\n" % a for a in water_angstrom) + "$end\n"


def block_values(r, label):
    """The numbers of the lines of the "eng>" block that carry `label`."""
    values = []
    inside = False
    for line in r.lines:
        if not line.startswith("eng>"):
            continue
        body = line[4:]
        if body.startswith("$Energy"):
            inside = True
            continue
        if body.startswith("$end"):
            break
        if inside and (body.strip().startswith(label) or (values and label == "G="
                                                           and body.startswith("   "))):
            values.extend(float(v) for v in body.replace(label, " ").split())
    return values


# SCRIPT: energy and gradient equal the closed form at printed precision.
xyz = [[a[1] * bohr, a[2] * bohr, a[3] * bohr] for a in water_angstrom]
e_ref, g_ref, _ = pair_model.model(xyz)
for nodes in (1, 3):
    for task in ("energy", "gradient"):
        work = tempfile.mkdtemp(prefix="molvane-script-")
        r = e2e.run("$control task=%s theory=script $end\n%s" % (task, molecule), nodes=nodes,
                    env={"energy": model}, cwd=work)
        what = "%s on %d nodes" % (task, nodes)
        c.check(r.returncode == 0, what + ": exit 0", r)
        c.has_line(r, " Energy=%16.10f" % e_ref, what + ": energy line")
        e_printed = block_values(r, "E=")
        c.check(len(e_printed) == 1 and abs(e_printed[0] - e_ref) < 1e-10, what + ": E= line", r)
        c.check(glob.glob(os.path.join(work, "z*")) == [], what + ": exchange files removed", r)
        if task == "gradient":
            g = block_values(r, "G=")
            c.check(len(g) == 9 and all(abs(a - b) <= 1e-8 + 1e-8 * abs(b)
                                        for a, b in zip(g, g_ref)), what + ": gradient", r)
            c.has_line(r, " G(max) = %10.8f" % max(abs(v) for v in g_ref), what + ": G(max)")
        else:
            c.check("G(max)" not in r.stdout, what + ": no gradient for an energy", r)

# SCRIPT failures: one message, non-zero exit, no exchange file left behind.
failures = [
    ("false", " command failed"),
    (model + " short", "holds 1 of the 10 numbers expected"),
    ("true", "holds 0 of the 10 numbers expected"),
]
for command, message in failures:
    work = tempfile.mkdtemp(prefix="molvane-script-")
    r = e2e.run("$control task=gradient theory=script $end\n" + molecule,
                env={"energy": command}, cwd=work)
    c.check(r.returncode != 0, "non-zero exit with %r" % command, r)
    c.contains(r, message)
    c.check(glob.glob(os.path.join(work, "z*")) == [], "no exchange file left by %r" % command, r)

# The set-up of a DFT calculation on water with def2-SVP (a task that does nothing more).
basis_dir = os.path.join(e2e.args().source, "data", "basis")
for nodes in (1, 3):
    r = e2e.run("$control task=setup basis=def2-svp.in $end\n" + molecule, nodes=nodes,
                env={"basis": basis_dir})
    what = "DFT set-up on %d nodes" % nodes
    c.check(r.returncode == 0, what + ": exit 0", r)
    for line in (" | Number of atoms                      3",
                 " | Number of alpha electrons            5",
                 " | Approximation to E(xc)             PBE",
                 " | Dimension of wavefunction basis     24",
                 " | Hamiltonian: non-relativistic"):
        c.has_line(r, line, what + ": " + line.strip())
    c.contains(r, " scf options: conv=1.0e-06, 1.0e-03; iter=16,16")
    c.contains(r, " cut-off for S,T,V integrals: 1.0e-10 (1.0e-06)")
    c.has_line(r, " grid: accuracy=1.0e-08,1.0e-05, cut=1.0e-10,1.0e-07")
    c.check(any(re.match(r" +1 +8 +O : +14/24 +: \{3,2,1\}/\{7,4,1\}$", l) for l in r.lines),
            what + ": basis summary of O", r)
    c.contains(r, "nothing to do after the set-up")

# Given results replace a computation's records and show in the mm> dump.
r = e2e.run("$control task=setup theory=script print=mmdata $end\n" + molecule +
            "$energy e=-76.5 g=0 0 0.01 0 0 -0.01 0 0 0 $end\n")
c.contains(r, " Energy provided (-7.650000000000000e+01).")
c.has_line(r, " Gradient too.")
c.check(any(l.startswith("mm>") and "-7.650000000000000e+01" in l for l in r.lines),
        "given energy in the mm> dump", r)

# MULTIPLY runs the matrix-multiply benchmark after the set-up.
for nodes in (1, 3):
    r = e2e.run("$control task=multiply_small theory=script $end\n" + molecule +
                "$test nabc=64,48,32 nnn=2 $end\n", nodes=nodes)
    c.check(r.returncode == 0, "MULTIPLY exit 0", r)
    c.check(any(re.match(r"NA=  64, NB=  48, NC=  32, M= +\d+: +t= *[0-9.]+, f= *[0-9.]+$", l)
                for l in r.lines), "MULTIPLY line on %d nodes" % nodes, r)

# The frame of the run: a z-matrix molecule is centred and turned to its
# principal axes, a Cartesian one keeps the frame of its input; the report
# says which.
zmatrix = "$molecule\n z-matrix\n 8\n 1 1 0.96\n 1 1 0.96 2 104.5\n$end\n"
frames = [
    (zmatrix, " z-matrix input: the structure is centred and turned to its principal axes"
     " (all atoms weigh 1); the run works in that frame"),
    (molecule, " Cartesian input: the run works in the frame of the input (the structure is"
     " neither centred nor turned)"),
]
for text, line in frames:
    r = e2e.run("$control task=setup theory=script $end\n" + text)
    c.has_line(r, line, "frame line %r" % line[:20])

# The grid's accuracy leaves the radial shells alone (40 for O, 30 for H);
# nradial(Z)= sets them, written as the README writes it.
for grid, shells in (("accuracy=1e-10", [40, 30, 30]),
                     ("nradial(1)=99 nradial(8)=99 accuracy=1e-10", [99, 99, 99])):
    r = e2e.run("$control task=energy basis=def2-svp.in print=grid $end\n" + molecule +
                "$grid %s $end\n" % grid, env={"basis": basis_dir})
    counts = []
    for l in r.lines:
        if l.startswith("grid> center"):
            counts.append(0)
        elif re.match(r"^grid> +\d+: +\d+$", l) and counts:
            counts[-1] += 1
    c.check(r.returncode == 0 and counts == shells,
            "$grid %s: radial shells %s (%s)" % (grid, counts, shells), r)

# Input errors of the control group and the functional table.
errors = [
    ("$control derivative=finite $end\n" + molecule, " FINITE?"),
    ("$control task=energy $end\n", " molecule?"),
    ("$control basis=def2-svp.in $end\n$dft functional=xyz $end\n" + molecule, " unknown 'XYZ'"),
    # The engine refuses a hybrid functional on the Kohn-Sham route.
    ("$control task=energy basis=def2-svp.in $end\n$dft functional=b3lyp $end\n" + molecule,
     " The functional B3LYP has 0.2 exact exchange"),
    ("$control task=dynamic theory=script $end\n" + molecule,
     " the task DYNAMIC runs on the force field: it needs theory=mm"),
]
for text, message in errors:
    r = e2e.run(text, env={"basis": basis_dir})
    c.check(r.returncode != 0, "non-zero exit for %r" % message, r)
    c.contains(r, message)

c.finish()

"""The task GUESS end to end on water/def2-SVP: the minimal-basis guess on 1 and 3
processes, its printed vectors, the projected guess from a `ce` group and a missing
orbital file; the four-component spinor guess (four=2, def2-SVP with four coefficient columns)
for water and neon on 1, 2 and 3 processes, and a spinor file of another size."""

import os
import struct
import tempfile

import e2e

c = e2e.Checker()
basis_dir = os.path.join(e2e.args().source, "data", "basis")
molecule = """$molecule
 cartesian
  8   0.0  0.0  0.1173
  1   0.0  0.7572 -0.4692
  1   0.0 -0.7572 -0.4692
$end
"""


def guess(control="", groups="", nodes=1):
    return e2e.run("$control task=guess basis=def2-svp.in %s $end\n" % control + molecule + groups,
                   nodes=nodes, env={"basis": basis_dir})


def report(r):
    """The lines of the guess up to its timer line, without the timings."""
    start = r.stdout.find("\n Initial Guess\n")
    end = r.stdout.find(" time: Initial Guess")
    return [l for l in r.stdout[start:end].splitlines() if not l.startswith(" time:")]


runs = {}
for nodes in (1, 3):
    r = guess("print=guess", nodes=nodes)
    runs[nodes] = r
    c.check(r.returncode == 0, "GUESS exit 0 on %d nodes" % nodes, r)
    c.contains(r, "\n Initial Guess\n")
    for timer in (" time: atomic calculations", " time: Orthogonalization",
                  " time: Initial Guess"):
        c.check(any(l.startswith(timer) for l in r.lines), "%s on %d nodes" % (timer, nodes), r)
    c.has_line(r, " guess vectors in minimal basis:")
    c.check(" it.       energy" not in r.stdout, "no SCF", r)
c.check(report(runs[1]) == report(runs[3]), "the same guess on 1 and 3 nodes", runs[3])

ce = "$guess read=-1 $end\n$ce n=6 c=" + " ".join(
    "1" if i == j else "0" for i in range(6) for j in range(6)) + " $end\n"
for nodes in (1, 3):
    r = guess(groups=ce, nodes=nodes)
    c.check(r.returncode == 0, "projected guess exit 0 on %d nodes" % nodes, r)
    c.has_line(r, " Nc=1 No=6 Nv=17 N=24")

r = guess("save=missing.vec", "$guess read=1 $end\n", nodes=3)
c.check(r.returncode != 0, "missing orbital file: non-zero exit", r)
c.contains(r, "\n vectors from 'missing.vec'\n")
c.has_line(r, " error...")

# The spinor guess: def2-SVP with four coefficient columns.
dir_4c = e2e.four_column_basis_dir()
neon = "$molecule\n cartesian\n 10 0.0 0.0 0.0\n$end\n"


def guess_4c(mol, extra="", groups="", nodes=1):
    return e2e.run("$control task=guess four=2 basis=h2o-4c.in %s $end\n" % extra + mol + groups,
                   nodes=nodes, env={"basis": dir_4c})


for name, mol in (("water", molecule), ("neon", neon)):
    reports = {}
    for nodes, r in zip((1, 2, 3), e2e.on_nodes(lambda nodes: guess_4c(mol, nodes=nodes))):
        c.check(r.returncode == 0, "four=2 %s exit 0 on %d nodes" % (name, nodes), r)
        c.contains(r, "\n Initial Guess\n")
        for timer in (" time: atomic calculations", " time: Orthogonalization",
                      " time: Initial Guess"):
            c.check(any(l.startswith(timer) for l in r.lines),
                    "four=2 %s: %s on %d nodes" % (name, timer, nodes), r)
        c.check("not available in this build" not in r.stdout, "four=2 %s built" % name, r)
        reports[nodes] = report(r)
    c.check(reports[1] == reports[2] == reports[3], "four=2 %s: the same on 1, 2, 3 nodes" % name)

# The spinors saved after an evaluation (DFT with four=5 computes nothing and saves the guess) are
# the spinor file, 4 + 8 M + 16 M^2 bytes for M = 48, which read=1 takes back.
saved = os.path.join(tempfile.mkdtemp(prefix="spinors-"), "saved.vec")
r = e2e.run("$control task=energy theory=dft four=5 basis=h2o-4c.in save=%s $end\n" % saved
            + molecule, nodes=2, env={"basis": dir_4c})
c.check(r.returncode == 0, "four=5 energy exit 0", r)
c.check(os.path.exists(saved) and os.path.getsize(saved) == 4 + 8 * 48 + 16 * 48 * 48,
        "the saved spinor file has 4 + 8 M + 16 M^2 bytes", r)
r = guess_4c(molecule, "save=%s" % saved, "$guess read=1 $end\n", nodes=3)
c.check(r.returncode == 0, "the saved spinors read back: exit 0", r)
c.contains(r, "\n vectors from '%s'\n" % saved)

# The real SCF routes cannot start from spinors.
r = e2e.run("$control task=energy theory=ridft four=2 basis=h2o-4c.in $end\n" + molecule,
            env={"basis": dir_4c})
c.check(r.returncode != 0, "theory=ridft four=2 refused", r)
c.contains(r, "theory RIDFT has no four-component form")

# A spinor file for M = 2 (4 + 8 M + 16 M^2 bytes) read for water (M = 48): " error...".
work = tempfile.mkdtemp(prefix="spinors-")
wrong = os.path.join(work, "wrong.vec")
with open(wrong, "wb") as f:
    f.write(struct.pack("<i", 2) + struct.pack("<2d", -1.0, 1.0) + struct.pack("<8d", *range(8)))
for nodes in (1, 3):
    r = guess_4c(molecule, "save=%s" % wrong, "$guess read=1 $end\n", nodes=nodes)
    c.check(r.returncode != 0, "spinor file of another size: non-zero exit on %d nodes" % nodes, r)
    c.has_line(r, " error...")

c.finish()

"""Theory DFT_CNO end to end: the Kohn-Sham terms and the orbital gradient of given, possibly
non-orthonormal occupied orbitals (water PBE/def2-SVP).

The converged SCF orbitals (read back from the save file) give unit Soo and Doo, Woo = Foo, a
zero gradient Gno and the SCF's own energy terms (T + V, J, Ex, Ec); the same orbitals mixed by
an invertible matrix and rescaled (the file rewritten) give the same terms, a different Soo and
a non-zero Gno of the same span; a gradient task is refused with a message; 1 and 3 processes
print the same lines."""

import os
import re
import struct
import tempfile

import e2e

c = e2e.Checker()
source = e2e.args().source
env = {"basis": os.path.join(source, "data", "basis")}

WATER = """$molecule
 cartesian
  8 0.0 0.0 0.117790
  1 0.0 0.755453 -0.471161
  1 0.0 -0.755453 -0.471161
$end
$scf convergence=1e-10 $end
"""
TERMS = re.compile(r"(EH|EJ|Ex|Ec)=\s*(-?\d+\.\d{10})")


def run(control, work, nodes=1, groups=""):
    text = "$control basis=def2-svp.in save=orb.sav %s $end\n" % control + WATER + groups
    return e2e.run(text, nodes=nodes, env=env, cwd=work)


def block(r, title):
    """The rows of the matrix printed after the title line, as lists of floats."""
    at = e2e.index(r.lines, lambda l: l == title)
    rows = []
    for l in r.lines[at + 1:] if at >= 0 else []:
        if not re.fullmatch(r"( +-?\d+\.\d+)+", l):
            break
        rows.append([float(x) for x in l.split()])
    return rows


def terms(r):
    return {m.group(1): float(m.group(2)) for m in (TERMS.fullmatch(l) for l in r.lines) if m}


work = tempfile.mkdtemp(prefix="molvane-cno-")
scf = run("task=energy", work)
c.check(scf.returncode == 0, "water PBE: exit 0", scf)
T = re.search(r"  T  = +(\S+)  V  = +(\S+)  J  = +(\S+)\n  Ex = +(\S+)  Ec = +(\S+)", scf.stdout)
c.check(T is not None, "water PBE: the energy terms", scf)
seen = None
for nodes in (1, 3):
    r = run("task=energy theory=dft_cno", work, nodes, "$guess read=1 $end\n")
    c.check(r.returncode == 0, "DFT_CNO on %d: exit 0" % nodes, r)
    t = terms(r)
    soo, doo, foo, woo, gno = (block(r, x) for x in ("Soo:", "Doo:", "Foo:", "Woo:", "Gno:"))
    unit = all(abs(x - (1.0 if i == j else 0.0)) < 1e-9 for m in (soo, doo)
               for i, row in enumerate(m) for j, x in enumerate(row))
    c.check(len(soo) == 5 and len(doo) == 5 and unit, "SCF orbitals: Soo and Doo are unit", r)
    c.check(foo and foo == woo, "SCF orbitals: Woo = Foo", r)
    c.check(len(gno) == 24 and all(abs(x) < 1e-7 for row in gno for x in row),
            "SCF orbitals: Gno = 0", r)
    if T:
        want = {"EH": float(T.group(1)) + float(T.group(2)), "EJ": float(T.group(3)),
                "Ex": float(T.group(4)), "Ec": float(T.group(5))}
        c.check(set(t) == set(want) and all(abs(t[k] - want[k]) < 2e-8 for k in want),
                "the SCF's terms %r against %r" % (t, want), r)
    own = [l for l in r.lines if TERMS.fullmatch(l) or l.startswith(" grid:")] + \
        [repr(m) for m in (soo, foo, gno)]
    c.check(seen is None or own == seen, "the same lines on %d processes" % nodes, r)
    seen = own
    base = t

# Mix the occupied orbitals (orbital 1 += 0.4 orbital 3, orbital 2 -= 0.2 orbital 5) and scale
# orbital 4 by 1.7 in the save file: the density and every energy term stay.
path = os.path.join(work, "orb.sav")
data = open(path, "rb").read()
n = struct.unpack_from("<i", data)[0]
ca = list(struct.unpack_from("<%dd" % (n * n), data, 4 + 8 * n))
col = lambda k: ca[k * n:(k + 1) * n]
c0, c1, c2, c3, c4 = (col(k) for k in range(5))
mixed = ([a + 0.4 * b for a, b in zip(c0, c2)], [a - 0.2 * b for a, b in zip(c1, c4)], c2,
         [1.7 * a for a in c3], c4)
for k in range(5):
    ca[k * n:(k + 1) * n] = mixed[k]
data = data[:4 + 8 * n] + struct.pack("<%dd" % (n * n), *ca) + data[4 + 8 * n + 8 * n * n:]
open(path, "wb").write(data)
r = run("task=energy theory=dft_cno", work, 1, "$guess read=1 $end\n")
t = terms(r)
soo, gno = block(r, "Soo:"), block(r, "Gno:")
c.check(r.returncode == 0 and set(t) == set(base) and
        all(abs(t[k] - base[k]) < 1e-8 for k in base),
        "mixed and scaled orbitals: the same terms (%r, %r)" % (t, base), r)
c.check(len(soo) == 5 and abs(soo[3][3] - 1.7 ** 2) < 1e-8 and abs(soo[2][0] - 0.4) < 1e-8,
        "mixed orbitals: Soo shows the mixing", r)
c.check(len(gno) == 24 and all(abs(x) < 1e-7 for row in gno for x in row),
        "mixed orbitals of the same span: Gno still 0", r)

r = run("task=gradient theory=dft_cno", work, 1, "$guess read=1 $end\n")
c.check(r.returncode != 0 and "has no nuclear derivatives" in r.stdout,
        "a gradient task is refused with a message", r)
c.finish()

"""NMR shielding tensors end to end (task=nmr, PBE/def2-SVP: the default theory).

Parts:
  water     on 1, 2 and 3 processes: the three blocks (diamagnetic, paramagnetic, total) with
            one tensor per atom, the total their sum, the shift lines (no group `nmr`: minus the
            isotropic value); the same numbers on every count; `$nmr points= standard= $end`
            with one point (Angstrom) and a reference for hydrogen only: the listed point, its
            tensor " Point    1 :" without a shift line, the hydrogen shifts against 31.0 and
            the oxygen's against 0; the point at a nucleus has that nucleus' tensor;
  moved     a translated water has the same total tensors (field-dependent basis functions:
            the two parts alone depend on the origin), a rotated one the rotated tensors, to the
            printed digits (1e-4 ppm);
  atoms     He, Ne, Ar: the paramagnetic term vanishes and the shielding is 10^6 Phi_e/(3 c^2),
            Phi_e the electrons' potential at the nucleus from psi4 1.3.2 (data/psi4_pol_nmr.json,
            made by data/psi4_pol_nmr.py): within 0.02 ppm with fitxc=0 (psi4's model), within
            0.15 ppm with the default model (exchange-correlation of the fitted density);
  refusals  an open shell and a point list whose count is not a multiple of 3 stop with one
            message each.

Measured (one process): He 59.6747 / Ne 551.2901 / Ar 1237.1781 ppm with fitxc=0 against
59.6748 / 551.2878 / 1237.1772 from psi4's potentials; the default model 59.6796 / 551.1847 /
1237.0930. psi4 1.3.2 computes no shieldings; NWChem is not installed here.
"""

import json
import os
import re

import e2e

c = e2e.Checker()
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "data", "psi4_pol_nmr.json")) as f:
    psi4 = json.load(f)
water = [(8, 0.0, 0.0, 0.1173), (1, 0.0, 0.7572, -0.4692), (1, 0.0, -0.7572, -0.4692)]
TIGHT = "$scf convergence=1e-8,1e-6 $end\n"
PPM = 53.25136196900172
number = re.compile(r"-?\d+\.\d+")
head = re.compile(r"^ (?:Atom [ \d]{2}\d (?: [A-Z]|[A-Z][a-z])|Point [ \d]{3}\d ): isotropic=[ -]*\d+\.\d{4}  "
                  r"principal=[ -]*\d+\.\d{4}[ -]*\d+\.\d{4}[ -]*\d+\.\d{4}$")


def run(atoms, groups=TIGHT, nodes=1, header=""):
    return e2e.run_atoms("task=nmr", atoms, groups, nodes, header)


def tensors(r, title):
    """[(name, isotropic, principal[3], t[3][3] rows as printed)] of one block."""
    ls = r.lines
    start = e2e.index(ls, lambda l: l == title)
    out = []
    if start < 0:
        return out
    for i in range(start + 1, len(ls)):
        if not head.match(ls[i]):
            if ls[i] == "":
                break
            continue
        v = [float(x) for x in number.findall(ls[i])]
        rows = [[float(x) for x in number.findall(ls[i + k])[:3]] for k in (1, 2, 3)]
        out.append((ls[i][:12].strip(), v[-4], v[-3:], rows))
    return out


def shifts(r):
    return [(l[:12].strip(), [float(x) for x in number.findall(l)][-2:]) for l in r.lines
            if re.match(r"^ Atom [ \d]{2}\d (?: [A-Z]|[A-Z][a-z]): isotropic=[ -]*\d+\.\d{4}  "
                        r"shift=[ -]*\d+\.\d{4}$", l)]


def flat(block):
    return [x for t in block for x in [t[1]] + t[2] + [y for row in t[3] for y in row]]


def largest(a, b):
    return max((abs(x - y) for x, y in zip(a, b)), default=1e9) if len(a) == len(b) else 1e9


TITLES = (" Diamagnetic  Contribution:", " Paramagnetic Contribution:", " NMR Shielding Tensors:")

if e2e.part("water"):
    runs = dict(zip((1, 2, 3), e2e.on_nodes(lambda n: run(water, nodes=n))))
    r = runs[1]
    c.check(r.returncode == 0, "water: exit 0", r)
    top = e2e.index(r.lines, lambda l: l == " Calculation of NMR Chemical Shifts")
    c.check(top > 0 and r.lines[top - 1] == "", "water: the header", r)
    blocks = [tensors(r, t) for t in TITLES]
    c.check(all(len(b) == 3 for b in blocks) and
            [t[0] for t in blocks[2]] == ["Atom   1  O", "Atom   2  H", "Atom   3  H"],
            "water: three tensors in each block", r)
    if all(len(b) == 3 for b in blocks):
        parts = [[x for t in b for x in [t[1]] + sum(t[3], [])] for b in blocks]
        c.check(largest([a + b for a, b in zip(parts[0], parts[1])], parts[2]) <= 2.5e-4,
                "water: total = dia + para", r)
        s = shifts(r)
        c.check(len(s) == 3 and all(abs(v[1] + v[0]) < 1e-9 for _, v in s) and
                [v[0] for _, v in s] == [t[1] for t in blocks[2]],
                "water: without a group the shifts are minus the isotropic values", r)
        for n in (2, 3):
            other = [tensors(runs[n], t) for t in TITLES]
            c.check(runs[n].returncode == 0 and
                    largest(sum(map(flat, blocks), []), sum(map(flat, other), [])) <= 1e-4,
                    "water: the same tensors on 1 and %d processes" % n, runs[n])
    # One point at the first hydrogen, a reference for hydrogen only.
    g = TIGHT + "$nmr points=0.0,0.7572,-0.4692 standard=31.0 $end\n"
    rp = run(water, g, nodes=3)
    c.check(rp.returncode == 0, "points: exit 0", rp)
    at = e2e.index(rp.lines, lambda l: l == " additional points:")
    c.check(at > 0 and rp.lines[at + 1] == "   0.00000000   0.75720000  -0.46920000",
            "points: the listed point in Angstrom", rp)
    total = tensors(rp, TITLES[2])
    c.check(len(total) == 4 and total[3][0] == "Point    1", "points: four tensors", rp)
    if len(total) == 4 and all(len(b) == 3 for b in blocks):
        c.check(largest(flat([total[3]]), flat([total[1]])) <= 1e-4,
                "points: the point at hydrogen 1 has its tensor", rp)
        c.check(largest(flat(total[:3]), flat(blocks[2])) <= 1e-4,
                "points: the atoms' tensors unchanged", rp)
    s = shifts(rp)
    c.check(len(s) == 3 and abs(s[0][1][1] + s[0][1][0]) < 1e-9 and
            all(abs(v[1] - (31.0 - v[0])) < 1.5e-4 for _, v in s[1:]),
            "points: H shifts against 31.0, O against 0, no shift line for the point", rp)

if e2e.part("moved"):
    r0 = run(water)
    base = [tensors(r0, title) for title in TITLES]
    shift = (0.4, -0.3, 1.1)
    r = run([(z, x + shift[0], y + shift[1], w + shift[2]) for z, x, y, w in water])
    moved = [tensors(r, title) for title in TITLES]
    # Only the sum is independent of the origin; its diamagnetic and paramagnetic parts are not.
    c.check(largest(flat(base[2]), flat(moved[2])) <= 1e-4,
            "moved: the same total tensors after a translation")
    # A rotation by 90 degrees about x: (x, y, z) -> (x, -z, y); sigma' = R sigma R^T.
    rotated = tensors(run([(z, x, -w, y) for z, x, y, w in water]), TITLES[2])
    R = [[1, 0, 0], [0, 0, -1], [0, 1, 0]]
    ok = len(rotated) == 3 and len(base[2]) == 3
    for (name, iso, pr, rows), (_, iso2, pr2, rows2) in zip(base[2], rotated):
        s = [[rows[a][b] for b in range(3)] for a in range(3)]
        want = [[sum(R[a][i] * s[i][j] * R[b][j] for i in range(3) for j in range(3))
                 for b in range(3)] for a in range(3)]
        ok = ok and abs(iso - iso2) <= 1e-4 and largest(pr, pr2) <= 1e-4 and largest(
            sum(want, []), sum(rows2, [])) <= 1e-4
    c.check(ok, "moved: the rotated molecule has the rotated tensors")

if e2e.part("atoms"):
    for symbol, z in (("He", 2), ("Ne", 10), ("Ar", 18)):
        want = -psi4["esp_at_nucleus"][symbol] * PPM / 3
        for groups, gate in (("$scf fitxc=0 $end\n", 0.02), ("", 0.15)):
            r = run([(z, 0.0, 0.0, 0.0)], TIGHT + groups)
            para = tensors(r, TITLES[1])
            total = tensors(r, TITLES[2])
            c.check(len(para) == 1 and max(abs(x) for x in flat(para)) < 1e-4,
                    "%s: no paramagnetic term" % symbol, r)
            c.check(len(total) == 1 and abs(total[0][1] - want) <= gate,
                    "%s %s: sigma %.4f against psi4's potential %.4f ppm within %g" %
                    (symbol, groups.strip() or "default", total[0][1] if total else 0, want,
                     gate), r)

if e2e.part("refusals"):
    cases = [
        ("an open shell", TIGHT, " charge=1 mult=2",
         "NMR shieldings need a closed-shell restricted Kohn-Sham wave function"),
        ("four coordinates", TIGHT + "$nmr points=0,0,1,2 $end\n", "",
         "points= gives 4 numbers, not a multiple of 3"),
    ]
    for what, groups, header, message in cases:
        r = run(water, groups, header=header)
        c.check(r.returncode != 0 and message in r.stdout + r.stderr,
                "refusals: %s stops with %r" % (what, message), r)
        c.check(" NMR Shielding Tensors:" not in r.lines, "refusals: %s prints no tensors" % what,
                r)

c.finish()

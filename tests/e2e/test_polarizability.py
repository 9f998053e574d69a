"""Dynamic polarisabilities end to end (task=polarizability, PBE/def2-SVP: the default theory).

Parts:
  water     wavelength=0,589.3 on 1, 2 and 3 processes: the header, one block per frequency
            with its " K=" lines, the three tensors and the timer; the same tensors on every
            count (1e-8, the printed digits); statically the magnetic tensor is zero; with
            $scf convergence=1e-8,1e-6 the static tensor equals the analytic Hessian's
            `Polariz` (its energy block, 1e-6) and the finite-field DIPOLE task's (1e-3); against
            psi4 1.3.2's static polarisability (data/psi4_pol_nmr.json, made by
            data/psi4_pol_nmr.py; psi4's kernel is that of the density matrix) within 1 %;
  moved     translating water by t leaves the dipole-dipole tensor and gives
            A_u,vw(t) = A_u,vw(0) + t_v a_uw + t_w a_uv (a and A as printed), to the printed
            digits; twisted H2O2 and its mirror image have equal
            dipole-dipole tensors and opposite magnetic ones at 589.3 nm;
  density   water on an SCF with the exchange-correlation of the density matrix (fitxc=0) on
            the dense grid (accuracy=1e-10), 1 and 3 processes: the kernel takes the spin floor
            as TDDFT's does (the static diagonal within 2e-6 of the values committed here; without
            the floor it lies 1.6e-4, 2.7e-4 and 6.4e-4 au away) and psi4's within 1 %;
  refusals  a frequency at or above the smallest gap, an open shell and a core potential stop
            with one message each (four != 0 needs a relativistic basis set, which the data
            does not hold).

Measured (one process): static against the analytic Hessian 0 in all printed digits, against
the DIPOLE task within 1.2e-4; against psi4 -0.37 %, +0.30 %, -0.11 % (xx, yy, zz).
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
h2o2 = [(8, 0.0, 0.7375, -0.0528), (8, 0.0, -0.7375, -0.0528), (1, 0.8190, 0.8170, 0.4220),
        (1, -0.8190, -0.8170, 0.4220)]
TIGHT = "$scf convergence=1e-8,1e-6 $end\n"
BOHR = 1 / 0.529177249
number = re.compile(r"-?\d+\.\d+")


def run(control, atoms, groups=TIGHT, nodes=1, header=""):
    return e2e.run_atoms(control, atoms, groups, nodes, header)


def blocks(r):
    """Per frequency block: (w, a[3][3], g[3][3], q[u][vw] with vw = xx, xy, yy, xz, yz, zz)."""
    out = []
    ls = r.lines
    for i, line in enumerate(ls):
        m = re.match(r"^ Polarizabilities for frequency=(\d+\.\d{8}) au:$", line)
        if not m:
            continue
        a = e2e.index(ls, lambda l: l == " Electric Dipole - Electric Dipole:", i)
        g = e2e.index(ls, lambda l: l == " Electric Dipole - Magnetic Dipole:", i)
        q = e2e.index(ls, lambda l: l == " Electric Dipole - Electric Quadrupole:", i)
        if min(a, g, q) < 0:
            continue
        square = lambda k: [[float(x) for x in number.findall(ls[k + 1 + u])] for u in range(3)]
        values = [float(x) for x in number.findall(" ".join(ls[q + 1:q + 10]))]
        out.append((float(m.group(1)), square(a), square(g),
                    [values[6 * u:6 * u + 6] for u in range(3)]))
    return out


def flat(b):
    return [x for row in b[1] + b[2] + b[3] for x in row]


def largest(a, b):
    return max((abs(x - y) for x, y in zip(a, b)), default=1e9) if len(a) == len(b) else 1e9


if e2e.part("water"):
    # Every run in one queue, three processes at a time: the run on 3 first, then the DIPOLE task
    # (the longest, its numeric differences) beside the others.
    polarizability = lambda n: run("task=polarizability wavelength=0,589.3", water, nodes=n)
    done = e2e.side_by_side([(3, lambda: polarizability(3), []),
                             (1, lambda: run("task=dipole", water), []),
                             (2, lambda: polarizability(2), []),
                             (1, lambda: polarizability(1), []),
                             (1, lambda: run("task=hessian", water), [])])
    runs = {3: done[0], 2: done[2], 1: done[3]}
    r = runs[1]
    c.check(r.returncode == 0, "water: exit 0", r)
    ls = r.lines
    top = e2e.index(ls, lambda l: l == " Analytic Evaluation of Dynamic Polarizabilities")
    c.check(top > 0 and ls[top - 1] == "", "water: the header after a blank line", r)
    heads = [i for i, l in enumerate(ls) if l.startswith(" Polarizabilities for frequency=")]
    c.check(len(heads) == 2 and ls[heads[0]] == " Polarizabilities for frequency=0.00000000 au:"
            and ls[heads[1]] == " Polarizabilities for frequency=0.07731777 au:",
            "water: two frequency blocks, 0 and 589.3 nm", r)
    for h in heads:
        k = [l for l in ls[h + 1:h + 60] if l.startswith(" K=")]
        c.check(k and all(re.match(r"^ K=[ \d]\d: g=\d\.\d{10},\d\.\d{10},\d\.\d{10}$", l)
                          for l in k), "water: the K= lines of %r" % ls[h], r)
        eig = e2e.index(ls, lambda l: l == " eigenvalues:", h)
        c.check(eig > 0 and re.match(r"^ {5}[ -]*\d+\.\d{8} {5}[ -]*\d+\.\d{8} {5}[ -]*\d+\.\d{8}$",
                                     ls[eig + 1]) is not None, "water: the eigenvalue line", r)
        q = e2e.index(ls, lambda l: l == " Electric Dipole - Electric Quadrupole:", h)
        c.check(q > 0 and ls[q + 2].startswith(" axxy=") and ls[q + 3].startswith(" axxz=")
                and ls[q + 9].startswith(" azxz="), "water: the quadrupole lines", r)
    c.check(e2e.index(ls, lambda l: l.startswith(" time: Dynamic Polarizabilities")) > heads[-1],
            "water: the timer", r)
    b = blocks(r)
    c.check(len(b) == 2, "water: two parsed blocks", r)
    if len(b) == 2:
        c.check(max(abs(x) for row in b[0][2] for x in row) < 1e-8,
                "water: no magnetic tensor at w = 0", r)
        c.check(max(abs(x) for row in b[1][2] for x in row) > 1e-3,
                "water: a magnetic tensor at 589.3 nm", r)
        a0 = [-b[0][1][u][u] for u in range(3)]
        a1 = [-b[1][1][u][u] for u in range(3)]
        c.check(all(y > x for x, y in zip(a0, a1)), "water: alpha grows with the frequency", r)
        for n in (2, 3):
            bn = blocks(runs[n])
            c.check(runs[n].returncode == 0 and len(bn) == 2
                    and largest(flat(b[0]) + flat(b[1]), flat(bn[0]) + flat(bn[1])) <= 1.5e-8,
                    "water: the same tensors on 1 and %d processes" % n, runs[n])
        # The three ways to the static tensor.
        hess = e2e.energy_block_values(done[4])
        dip = e2e.energy_block_values(done[1], "num>")
        packed = [b[0][1][u][v] for u in range(3) for v in range(u + 1)]
        for name, block, gate in (("analytic Hessian", hess, 1e-6), ("DIPOLE task", dip, 1e-3)):
            other = (block or {}).get("A", [])
            c.check(largest(packed, other) <= gate,
                    "water: static tensor against the %s's Polariz within %g (%.2e)"
                    % (name, gate, largest(packed, other)), r)
        ref = psi4["water_polarizability"]
        rel = [(-b[0][1][u][u] - ref[u][u]) / ref[u][u] for u in range(3)]
        c.check(all(abs(x) < 0.01 for x in rel),
                "water: against psi4 1.3.2 within 1 %% (%s)" % ", ".join("%+.2f %%" % (100 * x)
                                                                    for x in rel), r)

if e2e.part("moved"):
    t = (0.3, -0.2, 0.5)
    moved = [(z, x + t[0], y + t[1], w + t[2]) for z, x, y, w in water]
    b0, bt = (blocks(run("task=polarizability wavelength=589.3", m)) for m in (water, moved))
    c.check(len(b0) == 1 and len(bt) == 1, "moved: one block each")
    if len(b0) == 1 and len(bt) == 1:
        a = b0[0][1]
        c.check(largest(flat((0, a, [], [])), flat((0, bt[0][1], [], []))) <= 2e-8,
                "moved: the same dipole-dipole tensor")
        tb = [x * BOHR for x in t]
        pairs = [(0, 0), (0, 1), (1, 1), (0, 2), (1, 2), (2, 2)]
        want = [[b0[0][3][u][k] + tb[v] * a[u][w] + tb[w] * a[u][v]
                 for k, (v, w) in enumerate(pairs)] for u in range(3)]
        d = largest([x for row in want for x in row], [x for row in bt[0][3] for x in row])
        c.check(d <= 5e-8, "moved: A(t) = A(0) + t_v a_uw + t_w a_uv (%.1e)" % d)
    mirror = [(z, -x, y, w) for z, x, y, w in h2o2]
    left, right = (blocks(run("task=polarizability wavelength=589.3", m)) for m in (h2o2, mirror))
    c.check(len(left) == 1 and len(right) == 1, "chiral: one block each")
    if len(left) == 1 and len(right) == 1:
        tr = lambda g: g[0][0] + g[1][1] + g[2][2]
        c.check(abs(tr(left[0][2])) > 1e-4, "chiral: H2O2 has a magnetic trace (%.6f)"
                % tr(left[0][2]))
        c.check(abs(tr(left[0][2]) + tr(right[0][2])) <= 2e-8,
                "chiral: opposite magnetic traces (%.8f, %.8f)" % (tr(left[0][2]),
                                                                  tr(right[0][2])))
        al, ar = left[0][1], right[0][1]
        c.check(all(abs(al[u][u] - ar[u][u]) <= 2e-8 for u in range(3)),
                "chiral: equal dipole-dipole diagonals")

if e2e.part("density"):
    groups = TIGHT.replace("$end", "fitxc=0 $end") + \
        "$grid nradial(1)=99 nradial(8)=99 accuracy=1e-10 $end\n"
    floored = [3.19697987, 7.26039233, 5.44837275]
    for n in (1, 3):
        r = run("task=polarizability", water, groups, nodes=n)
        b = blocks(r)
        diag = [-b[0][1][u][u] for u in range(3)] if len(b) == 1 else []
        c.check(r.returncode == 0 and largest(diag, floored) <= 2e-6,
                "density: %d processes, the static diagonal %s against %s" % (n, diag, floored), r)
        ref = psi4["water_polarizability"]
        c.check(len(diag) == 3 and all(abs(diag[u] / ref[u][u] - 1) < 0.01 for u in range(3)),
                "density: %d processes, within 1 %% of psi4's" % n, r)

if e2e.part("refusals"):
    cases = [
        ("a frequency above the gap", "task=polarizability wavelength=0,10", water, "", "",
         "the frequency 4.55633590 au is not below the smallest orbital-energy gap"),
        ("an open shell", "task=polarizability", water, "", " charge=1 mult=2",
         "dynamic polarizabilities need a closed-shell restricted Kohn-Sham wave function"),
        ("a core potential", "task=polarizability",
         [(53, 0.0, 0.0, 0.0), (1, 0.1, 0.05, 1.62)], "", "", "take no core potentials"),
    ]
    for what, control, atoms, groups, header, message in cases:
        r = run(control, atoms, groups, header=header)
        c.check(r.returncode != 0 and message in r.stdout + r.stderr,
                "refusals: %s stops with %r" % (what, message), r)
        c.check(" Analytic Evaluation of Dynamic Polarizabilities" not in r.lines,
                "refusals: %s computes nothing" % what, r)

c.finish()

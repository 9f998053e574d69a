"""The four-component test SCF (`four=4`) end to end: the two-block relativistic Kohn-Sham SCF,
then 24 iterations of the test SCF, PBE with def2-SVP carrying kinetically balanced small sets
(tests/tools/four_column_basis.py) and the def2-svp-jk fitting set.

Parts: `water` on 1, 2 and 3 processes: after the two-block SCF's " converged!", 24 iterations,
each "I=%d" (the DIIS slot: 0 to 7, then 0 again), "r(diis)=%15.10lf", "A:" and k = min(i + 1, 8)
rows of the packed overlap matrix (row j with j + 1 values), "w:" and one row of k weights
(summing to 1; the first is 1), "e:" and 2N rows of one energy, ascending, in Kramers pairs;
r(diis) below 1e-6 by the last iteration (the spinors diagonalise the operator whose commutator
the error vector is; 1.3e-6 at the start, 1e-10 from the eighth iteration on); exit 0; the same
lines on 1, 2 and 3 processes, their numbers within 5e-8 apart from the DIIS weights (the
two-block stage leaves its potential equal to about 1e-9 only). `argon`: the spin-orbit coupling
has its physical sign (2p1/2 below 2p3/2). `empty` H2 with charge 2:
no electrons, every "r(diis)=   0.0000000000". `refusals`: a gradient, and exact exchange, are
refused before any SCF work."""

import os
import re

import e2e

c = e2e.Checker()
index = e2e.index
basis_dir = e2e.four_column_basis_dir("h2o-4c.in", "def2-svp-jk.in")

water = " cartesian\n  8 0.0 0.0 0.117790\n  1 0.0 0.755453 -0.471161\n  1 0.0 -0.755453 -0.471161\n"
hydrogen = " charge=2\n cartesian\n  1 0.0 0.0 0.0\n  1 0.0 0.0 0.74\n"
number = r" +-?\d+\.\d+"


def run(atoms, nodes=1, task="energy", groups=""):
    text = ("$control task=%s basis=h2o-4c.in four=4 $end\n%s$scf iterations=40 $end\n"
            "$molecule\n%s$end\n" % (task, groups, atoms))
    return e2e.run(text, nodes=nodes, env={"basis": basis_dir}, timeout=600)


def test_scf_lines(r):
    """The test SCF's own lines: from the first "I=0" on, its markers and rows of numbers."""
    first = index(r.lines, lambda l: l == "I=0")
    out = []
    for l in r.lines[first:] if first >= 0 else []:
        if l.startswith(" time"):
            continue
        if not (re.fullmatch(r"I=\d+|r\(diis\)= *\d+\.\d+|A:|w:|e:|(%s)+" % number, l)):
            break
        out.append(l)
    return out


def values(line):
    return [float(x) for x in line.split()]


def check_iterations(r, what):
    """The structure of the 24 iterations; returns the r(diis) values."""
    ls = test_scf_lines(r)
    starts = [i for i, l in enumerate(ls) if l.startswith("I=")]
    c.check(len(starts) == 24 and [ls[i] for i in starts] == ["I=%d" % (i % 8) for i in range(24)],
            what + ": 24 iterations I=0..7, 0..7, 0..7", r)
    norms, rows = [], None
    for it, s in enumerate(starts):
        k = min(it + 1, 8)
        block = ls[s + 1:(starts[it + 1] if it + 1 < len(starts) else len(ls))]
        m = re.fullmatch(r"r\(diis\)= *(\d+\.\d{10})", block[0]) if block else None
        ok = m is not None and block[1] == "A:"
        ok = ok and all(len(values(block[2 + j])) == j + 1 for j in range(k))
        ok = ok and block[2 + k] == "w:" and len(values(block[3 + k])) == k
        ok = ok and block[4 + k] == "e:"
        if not ok:
            c.check(False, what + ": iteration %d is r(diis), A: with %d rows, w:, e:" % (it, k), r)
            return norms
        norms.append(float(m.group(1)))
        weights = values(block[3 + k])
        c.check(abs(sum(weights) - 1) < 1e-8 and (it > 0 or weights == [1.0]),
                what + ": iteration %d weights %r sum to 1" % (it, weights))
        energies = []
        for line in block[5 + k:]:
            if not re.fullmatch(number, line):
                break
            energies.append(values(line))
        if rows is None:
            rows = len(energies)
        e = [v[0] for v in energies if len(v) == 1]
        c.check(len(e) == len(energies) == rows and rows % 2 == 0 and e == sorted(e)
                and all(abs(e[2 * j] - e[2 * j + 1]) < 1e-8 for j in range(rows // 2)),
                what + ": iteration %d: %d energies, ascending, in Kramers pairs" % (it, rows), r)
    return norms


if e2e.part("water"):
    runs = dict(zip((1, 2, 3), e2e.on_nodes(lambda n: run(water, nodes=n))))
    for n, r in runs.items():
        what = "water four=4 on %d processes" % n
        c.check(r.returncode == 0, what + ": exit 0", r)
        converged = index(r.lines, lambda l: l == " converged!")
        first = index(r.lines, lambda l: l == "I=0")
        c.check(0 <= converged < first, what + ": the two-block SCF converges first", r)
        norms = check_iterations(r, what)
        c.check(len(norms) == 24 and norms[-1] < 1e-6 and norms[0] > 100 * norms[-1],
                what + ": r(diis) from %r down to %r" % (norms[:1], norms[-1:]), r)
    # The same lines, and numbers within what the two-block stage leaves: its potential agrees
    # to about 1e-9 on 1, 2 and 3 processes, and so do the spinor energies and r(diis). The
    # weights are not compared: they come from error vectors of 1e-6 and below, whose relative
    # agreement is that 1e-9 over their size.
    def numbers_of(r):
        ls = test_scf_lines(r)
        kinds = [re.sub(r" *-?\d+\.\d+", " x", l) for l in ls]
        weights = set(i + 1 for i, l in enumerate(ls) if l == "w:")
        nums = [float(x) for i, l in enumerate(ls) if i not in weights
                for x in re.findall(r"-?\d+\.\d+", l)]
        return kinds, nums
    kinds1, nums1 = numbers_of(runs[1])
    for n in (2, 3):
        kinds, nums = numbers_of(runs[n])
        worst = max((abs(x - y) for x, y in zip(nums, nums1)), default=float("inf"))
        c.check(kinds == kinds1 and len(nums) == len(nums1) and worst < 5e-8,
                "water four=4: the same lines on 1 and %d processes, numbers within %.1e"
                % (n, worst), runs[n])

if e2e.part("argon"):
    # Decontracted cc-pVDZ of tests/scf/data (rel_basis.py, second sets = first): the last
    # spinor energies, 1s, 2s, then 2p1/2 (two) below 2p3/2 (four) by the spin-orbit splitting
    # (Dirac-Fock orbital energies of argon: 0.083 Eh).
    data = os.path.join(e2e.args().source, "tests", "scf", "data")
    r = e2e.run("$control task=energy basis=cc-pvdz-rel2.in four=4 $end\n$scf iterations=40 $end\n"
                "$molecule\n cartesian\n  18 0.0 0.0 0.0\n$end\n", env={"basis": data},
                timeout=600)
    ls = test_scf_lines(r)
    last = len(ls) - 1 - ls[::-1].index("e:") if "e:" in ls else len(ls)
    e = [float(l) for l in ls[last + 1:last + 11]]
    ok = r.returncode == 0 and len(e) == 10
    c.check(ok and abs(e[4] - e[5]) < 1e-8 and max(e[6:10]) - min(e[6:10]) < 1e-8
            and 0.07 < e[6] - e[4] < 0.09,
            "argon: 2p1/2 %r below 2p3/2 %r" % (e[4:6], e[6:10]), r)

if e2e.part("empty"):
    r = run(hydrogen)
    norms = check_iterations(r, "H2 2+ four=4")
    c.check(r.returncode == 0 and len(norms) == 24 and all(x == 0 for x in norms)
            and all(l == "r(diis)=   0.0000000000" for l in r.lines if l.startswith("r(diis)")),
            "no electrons: r(diis)=0.0000000000 in every iteration", r)

if e2e.part("refusals"):
    for task, groups, text in (
            ("gradient", "", "the four-component test SCF (four=4) has no derivatives"),
            ("energy", "$dft functional=b3lyp $end\n", "exact exchange")):
        r = run(water, task=task, groups=groups)
        c.check(r.returncode != 0 and text in r.stdout + r.stderr and "I=0" not in r.lines
                and " it.       energy" not in r.stdout,
                "four=4 refused before the SCF: task=%s %s" % (task, groups.strip()), r)

c.finish()

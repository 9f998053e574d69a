"""The analytic Kohn-Sham Hessian end to end (task=hessian, PBE/def2-SVP: the default theory).

Parts:
  water    the report of the stages on 1 and 3 processes (header, timers, batches, iterations),
           the same energy block to 1e-9; rows of the Hessian and the atomic polar tensors sum
           to zero over the atoms;
  water_fd water against derivative=numeric (central differences of analytic gradients, step
           1e-3 bohr): Hessian to 1e-5, frequencies to 0.5 cm-1;
  fd       the same comparison for ammonia, the hydroxyl radical (unrestricted; step 5e-4
           bohr) and hydrogen iodide (core potential on iodine, "ECP 2nd Derivatives");
  field    the dipole derivatives against central differences of the gradient in a field
           (+-0.001 au along z), the polarisability against those of the dipole, on an accurate
           grid;
  cases    $scf iterations=48,2 leaves the responses at zero (no iteration runs); the refusals:
           a restricted open shell, fitxc=0, an applied field;
  psi4     psi4 1.3.2's PBE/def2-SVP water at psi4's minimum (data/psi4_pbe_hessian.json, made
           by data/psi4_pbe_hessian.py): the polarisability within 1 %, the frequencies within
           12 cm-1 (psi4 takes the exchange-correlation of the density matrix, the default model
           here that of the fitted density);
  psi4_fd  the same water with fitxc=0 (psi4's model, by differences): the frequencies within
           3 cm-1; the Raman columns of those differences: positive activities, the a1 modes
           polarised and the b2 mode depolarised.

Measured (one process): against psi4 (accurate grid) the frequencies 1604.37, 3700.45, 3797.17
cm-1 against 1608.44, 3690.04, 3789.12 (fitxc=0 by differences: 1607.75, 3692.10, 3791.71 on the
radial grids of 60 points; 1608.43, 3692.10, 3791.24 on the accurate grid), the polarisability
within 0.41 %. Water analytic against numeric 1.2e-6 in the Hessian, 6e-5 in the
dipole derivatives; ammonia 2e-6; OH 2e-5 with the default step and 4e-6 with step 5e-4 bohr
(the difference is the step's); HI 9e-8. In the field, the dipole derivatives agree with the
differences of the gradient to 3e-6 and the polarisability with those of the dipole to 3e-4.
"""

import json
import math
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
here = os.path.dirname(os.path.abspath(__file__))
basis_dir = os.path.join(source, "data", "basis")

water = [(8, 0.0, 0.0, 0.1173), (1, 0.0, 0.7572, -0.4692), (1, 0.0, -0.7572, -0.4692)]
ammonia = [(7, 0.0, 0.0, 0.1), (1, 0.95, 0.0, -0.25), (1, -0.47, 0.82, -0.28),
           (1, -0.48, -0.83, -0.27)]
hydroxyl = [(8, 0.0, 0.0, 0.0), (1, 0.1, 0.05, 0.97)]
iodide = [(53, 0.0, 0.0, 0.0), (1, 0.1, 0.05, 1.62)]
ACCURATE = "$grid nradial(1)=60 nradial(7)=60 nradial(8)=60 accuracy=1e-11 $end\n"
# The same radial grids at the default accuracy: the differences of fitxc=0 against psi4 (their
# 18 displaced runs take a third of the processor time they take on the accurate grid).
RADIAL = "$grid nradial(1)=60 nradial(7)=60 nradial(8)=60 $end\n"


def run(control, atoms, groups="", nodes=1, header=""):
    lines = ["$molecule%s" % header, " cartesian"]
    lines += ["  %d %.6f %.6f %.6f" % a for a in atoms]
    text = ("$system memory=128 disk=-128 $end\n$control %s basis=def2-svp.in $end\n" % control
            + groups + "\n".join(lines) + "\n$end\n")
    return e2e.run(text, nodes=nodes, env={"basis": basis_dir}, timeout=900)


def block(r):
    return e2e.energy_block_values(r)


def full(packed):
    n = (math.isqrt(8 * len(packed) + 1) - 1) // 2
    m = [[0.0] * n for _ in range(n)]
    at = 0
    for i in range(n):
        for j in range(i + 1):
            m[i][j] = m[j][i] = packed[at]
            at += 1
    return m


def largest(a, b):
    return max((abs(x - y) for x, y in zip(a, b)), default=1e9) if len(a) == len(b) else 1e9


def raman_columns(r):
    """(Raman activity, depolarisation ratio) of each row of the vibrational summary table."""
    out = []
    for line in r.lines:
        if re.match(r"^ \| +\d+ \| +[\d.]+.\|", line):
            cells = line.split("|")
            out.append((float(cells[5]), float(cells[6])))
    return out


def numeric_jobs(atoms, groups="", header="", nodes=1, numeric_nodes=None):
    """The jobs of e2e.side_by_side for the analytic run (`nodes` processes) and the numeric one
    (`numeric_nodes`, default `nodes`): give their results to compare_numeric."""
    groups = "$scf convergence=1e-8 $end\n" + groups
    numeric_nodes = numeric_nodes or nodes
    return [(nodes, lambda: run("task=hessian", atoms, groups, nodes, header), []),
            (numeric_nodes, lambda: run("task=hessian derivative=numeric", atoms, groups,
                                        numeric_nodes, header), [])]


def compare_numeric(name, a, n, tolerance=1e-5):
    c.check(a.returncode == 0 and n.returncode == 0, "%s: both runs exit 0" % name, a)
    ha, hn = block(a).get("H", []), block(n).get("H", [])
    worst = largest(ha, hn)
    c.check(worst < tolerance, "%s: analytic and numeric Hessians within %.1e" % (name, worst), a)
    fa, fn = e2e.frequencies(a), e2e.frequencies(n)
    worst = largest(fa, fn)
    c.check(worst < 0.5, "%s: frequencies within %.3f cm-1 (%s, %s)" % (name, worst, fa, fn), a)
    return a


def translation_sums(name, r, atoms):
    b = block(r)
    h = full(b.get("H", []))
    n3 = 3 * atoms
    worst = max((abs(sum(h[i][3 * a + d] for a in range(atoms))) for i in range(n3)
                 for d in range(3)), default=1.0) if len(h) == n3 else 1.0
    c.check(worst < 1e-6, "%s: Hessian rows sum to %.1e over the atoms" % (name, worst), r)
    dx = b.get("Dx", [])
    worst = max((abs(sum(dx[3 * (3 * a + d) + f] for a in range(atoms))) for d in range(3)
                 for f in range(3)), default=1.0) if len(dx) == 3 * n3 else 1.0
    c.check(worst < 1e-6, "%s: atomic polar tensors sum to %.1e over the atoms" % (name, worst),
            r)


if e2e.part("water"):
    runs = {p: run("task=hessian", water, nodes=p) for p in (1, 3)}
    r = runs[1]
    c.check(r.returncode == 0, "water: exit 0", r)
    dashes = " -----------------------------------------"
    c.contains(r, "\n%s\n ANALYTIC SECOND DERIVATIVES OF SCF ENERGY\n%s\n" % (dashes, dashes),
               "water: the header")
    for timer in ("One-Electron 2nd Derivatives", "Coulomb-type 2nd Derivatives",
                  "Ex. - Corr.  2nd Derivatives", "Dot Products", "ANALYTIC SECOND DERIVATIVES"):
        c.check(any(line.startswith(" time: %-33s:" % timer) for line in r.lines),
                "water: timer %s" % timer, r)
    c.check(not any("ECP 2nd Derivatives" in line for line in r.lines),
            "water: no core-potential timer", r)
    c.has_line(r, " Solving for responses   1 -   9", "water: the nuclear batch")
    c.has_line(r, " Solving for responses  10 -  12", "water: the field batch")
    c.check(any(re.match(r"^ iter =  0  N = +\d+  rmax = \d\.\d{8}$", line) for line in r.lines),
            "water: iteration lines", r)
    c.has_line(r, " converged!", "water: converged")
    b = block(r)
    c.check(len(b.get("H", [])) == 45 and len(b.get("Dx", [])) == 27 and len(b.get("A", [])) == 6,
            "water: the energy block holds H=, Dx= and A=", r)
    b3 = block(runs[3])
    for key in ("E", "G", "H", "Dx", "A"):
        worst = largest(b.get(key, []), b3.get(key, []))
        c.check(worst < 1e-9, "water: %s on 1 and 3 processes within %.1e" % (key, worst),
                runs[3])
    translation_sums("water", r, 3)

# One process at a time: in `water`, which holds three processors for its run on three, the
# differences ran alone for four fifths of the entry's time.
if e2e.part("water_fd"):
    compare_numeric("water", *e2e.side_by_side(numeric_jobs(water), 1))

if e2e.part("fd"):
    # The analytic runs on 2 processes; the numeric ones of the two diatomics on one (small runs
    # on more processes mostly wait for each other; ammonia's runs the differences on 2). Every
    # run in one queue, three processes at a time.
    runs = e2e.side_by_side(
        numeric_jobs(ammonia, nodes=2) +
        numeric_jobs(hydroxyl, "$d2edr2 length=0.0005 $end\n", " mult=2", nodes=2,
                     numeric_nodes=1) +
        numeric_jobs(iodide, nodes=2, numeric_nodes=1))
    a = compare_numeric("ammonia", *runs[0:2])
    translation_sums("ammonia", a, 4)
    a = compare_numeric("hydroxyl", *runs[2:4])
    translation_sums("hydroxyl", a, 2)
    a = compare_numeric("iodide", *runs[4:6])
    c.check(any(line.startswith(" time: ECP 2nd Derivatives") for line in a.lines),
            "iodide: the core-potential timer", a)
    translation_sums("iodide", a, 2)

if e2e.part("field"):
    groups = ACCURATE + "$scf convergence=1e-10 $end\n"
    a = block(run("task=hessian", water, groups, nodes=2))
    f = {s: block(run("task=gradient field=0,0,%g" % (s * 1e-3), water, groups, nodes=2))
         for s in (1, -1)}
    dg = [(p - m) / 2e-3 for p, m in zip(f[1].get("G", []), f[-1].get("G", []))]
    dx = a.get("Dx", [])
    want = [dx[3 * i + 2] for i in range(9)] if len(dx) == 27 else []
    worst = largest(dg, want)
    c.check(worst < 2e-5, "field: dipole derivatives against d G / d f within %.1e" % worst)
    dmu = [(p - m) / 2e-3 for p, m in zip(f[1].get("D", []), f[-1].get("D", []))]
    pol = a.get("A", [])
    # A= holds d2E/df2 = d mu / d f = -alpha (xx, yx, yy, zx, zy, zz).
    worst = largest(dmu, pol[3:6])
    c.check(worst < 1e-3, "field: polarisability against d mu / d f within %.1e" % worst)

if e2e.part("cases"):
    # One atom: NP = 6 in two batches of 3; five atoms: batches 1-12, 13-15 and 16-18.
    r = run("task=hessian", [(10, 0.0, 0.0, 0.0)], nodes=2)
    c.has_line(r, " Solving for responses   1 -   3", "neon: the nuclear batch")
    c.has_line(r, " Solving for responses   4 -   6", "neon: the field batch")
    b = block(r)
    c.check(r.returncode == 0 and len(b.get("Dx", [])) == 9 and len(b.get("A", [])) == 6,
            "neon: 9 dipole derivatives and 6 polarisability elements", r)
    methane = [(6, 0.0, 0.0, 0.0), (1, 0.63, 0.63, 0.63), (1, -0.63, -0.63, 0.63),
               (1, -0.63, 0.63, -0.63), (1, 0.63, -0.63, -0.63)]
    # The sum rules hold to the residual of the responses: tau 1e-7 (the default 1e-3 leaves
    # 1e-5 in the polar tensors of methane, 1e-5 leaves 1.3e-6).
    r = run("task=hessian", methane, "$scf convergence=1e-8,1e-7 $end\n", nodes=2)
    for first, last in ((1, 12), (13, 15), (16, 18)):
        c.has_line(r, " Solving for responses %3d - %3d" % (first, last),
                   "methane: batch %d - %d" % (first, last))
    translation_sums("methane", r, 5)
    r = run("task=hessian", water, "$scf iterations=48,2 $end\n")
    c.check(r.returncode == 0 and not any(line.startswith(" iter =") for line in r.lines),
            "M = 2: no iteration, exit 0", r)
    refusals = (
        ("restricted open shell", "task=hessian", "$scf restrict=1 procedure=bfgs $end\n",
         " mult=2", hydroxyl, "no restricted open-shell form"),
        ("fitxc=0", "task=hessian", "$scf fitxc=0 $end\n", "", water, "derivative=numeric"),
        ("field", "task=hessian field=0,0,0.001", "", "", water, "takes no applied field"),
    )
    for name, control, groups, header, atoms, text in refusals:
        for nodes in (1, 3):
            r = run(control, atoms, groups, nodes, header)
            c.check(r.returncode != 0 and text in r.stdout and "ANALYTIC SECOND" not in r.stdout,
                    "%s refused before the SCF on %d processes" % (name, nodes), r)

def psi4_case():
    with open(os.path.join(here, "data", "psi4_pbe_hessian.json")) as f:
        psi4 = json.load(f)
    # At psi4's minimum (psi4's differences leave out the rotations, so they compare only at a
    # stationary point).
    return psi4, [tuple(a) for a in psi4["atoms_bohr"]]


# The analytic run and the differences in parts of their own, one process each (the differences
# of fitxc=0 on two processes spent a third more processor time waiting for each other; `fd` runs
# the numeric Hessian on two): side by side in one entry holding two processors, the differences
# ran alone for six sevenths of the entry's time.
if e2e.part("psi4"):
    psi4, atoms = psi4_case()
    r = run("task=hessian", atoms, ACCURATE, header=" units=bohr")
    freq, ref = e2e.frequencies(r), psi4["frequencies"]
    worst = largest(freq, ref)
    c.check(worst < 12.0, "psi4: frequencies within %.2f cm-1 (%s; psi4 %s)" % (worst, freq, ref),
            r)
    pol = block(r).get("A", [])
    alpha = psi4["polarizability"]
    want = [alpha[0][0], alpha[1][0], alpha[1][1], alpha[2][0], alpha[2][1], alpha[2][2]]
    worst = max((abs(-p - w) / abs(w) for p, w in zip(pol, want) if abs(w) > 1e-6), default=1)
    c.check(len(pol) == 6 and worst < 0.01,
            "psi4: polarisability within %.2f %% (%s; psi4 %s)" % (100 * worst, pol, want), r)

if e2e.part("psi4_fd"):
    psi4, atoms = psi4_case()
    x = run("task=hessian derivative=numeric", atoms,
            RADIAL + "$scf convergence=1e-8 fitxc=0 $end\n", header=" units=bohr")
    # psi4's model (exchange-correlation of the density matrix) by differences: the reference
    # itself.
    freq, ref = e2e.frequencies(x), psi4["frequencies"]
    worst = largest(freq, ref)
    c.check(worst < 3.0, "psi4: fitxc=0 frequencies within %.2f cm-1 (%s)" % (worst, freq), x)
    # The differences also take the polarisability at every displaced geometry: the Raman
    # columns. Water's antisymmetric stretch (b2, the last mode) is depolarised (ratio 3/4),
    # its bend and symmetric stretch (a1) are polarised (below 3/4), every activity is positive.
    raman = raman_columns(x)
    c.check(len(raman) == 3 and all(a > 0 for a, _ in raman) and
            all(d < 0.74 for _, d in raman[:2]) and abs(raman[2][1] - 0.75) < 1e-4,
            "psi4: Raman activities and depolarisation ratios of the a1 and b2 modes (%s)" %
            raman, x)

c.finish()

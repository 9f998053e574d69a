"""The analytic Hessian of the scalar-relativistic Kohn-Sham model (`four=1`, task=hessian), PBE
with decontracted cc-pVDZ (tests/scf/data/cc-pvdz-rel1.in, written by tests/tools/rel_basis.py;
all-electron Br).

Parts:
  water    on 1, 2 and 3 processes: the stages' report (header, timers, batches, " converged!")
           and the same energy block (E, G, H, Dx, A) to 1e-9; rows of the Hessian and the
           atomic polar tensors sum to zero over the atoms; against derivative=numeric (central
           differences of the analytic gradient, 1e-3 bohr, each displaced gradient on the grid
           of the reference moved with the atoms): Hessian to 2e-6, dipole derivatives to 1e-5;
  limit    with the speed of light scaled by 1e4 (MOLVANE_TEST_LIGHT_SCALE) the energy block of
           four=1 equals that of four=0 with the same basis and nucleus model to 1e-7;
  hbr      HBr against derivative=numeric: Hessian to 1e-6, dipole derivatives to 5e-6; the
           relativistic shift of the stretch constant (four=1 minus four=0) within 0.8 to 1.25
           times psi4's X2C shift (another scalar-relativistic model);
  open     the NH2 radical (unrestricted) against the Richardson extrapolation of two numeric
           Hessians (steps 5e-4 and 2.5e-4 bohr: their own step errors are 3e-5 and 7e-6) to
           1e-5;
  cases    the model fits the exchange-correlation whatever fitxc says: fitxc=0 gives the same
           Hessian; an applied field is refused before the SCF on 1 and 3 processes.

Measured (1 process unless said): water analytic against numeric 4.7e-7 in the Hessian, 1.6e-6
in the dipole derivatives; the limit 3e-9 (Hessian), 3e-8 (polarisability, its printed digits);
HBr 1.1e-7 and 4.5e-7, the stretch shift 1.01 times psi4's; NH2 against the extrapolation
3.3e-6; 1, 2 and 3 processes within 1e-11."""

import math
import os

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "tests", "scf", "data")

water = [(8, 0.0, 0.0, 0.117790), (1, 0.0, 0.755453, -0.471161), (1, 0.0, -0.755453, -0.471161)]
hbr = [(35, 0.0, 0.0, 0.0), (1, 0.05, 0.03, 1.4145)]
nh2 = [(7, 0.0, 0.0, 0.15), (1, 0.02, 0.80, -0.48), (1, 0.0, -0.81, -0.47)]
TIGHT = "$scf convergence=1e-8,1e-7 $end\n"
# psi4 1.3.2, PBE, cc-pvdz-decon (and basis_relativistic), scf_type df with cc-pvdz-jkfit, (99,
# 590) grid, e_convergence 1e-11, d_convergence 1e-9, Br-H 1.4145 A along z: d2E/dR2 of the bond
# from five-point differences of the energy (h = 0.005 bohr) is 0.27236864 with X2C and
# 0.27684566 without; ours on the same axis and grid (nradial 99, accuracy 1e-10) 0.27158017
# (four=1) and 0.27619306 (four=0), a shift of -0.00461289 against psi4's -0.00447701.
psi4_x2c_stretch_shift = 0.27236864 - 0.27684566


def run(control, atoms, groups=TIGHT, nodes=1, header="", env=None):
    four = "0" if "four=0" in control else "1"
    lines = ["$molecule%s" % header, " cartesian"] + ["  %d %.6f %.6f %.6f" % a for a in atoms]
    text = ("$system memory=128 disk=-128 $end\n$control task=hessian %s basis=cc-pvdz-rel%s.in "
            "$end\n" % (control, four) + groups + "\n".join(lines) + "\n$end\n")
    full_env = {"basis": basis_dir}
    full_env.update(env or {})
    return e2e.run(text, nodes=nodes, env=full_env, timeout=900)


def block(r):
    return e2e.energy_block_values(r)


def largest(a, b):
    return max((abs(x - y) for x, y in zip(a, b)), default=1e9) if len(a) == len(b) else 1e9


def compare(name, a, n, keys_tolerances):
    c.check(a.returncode == 0 and n.returncode == 0, "%s: both runs exit 0" % name, a)
    for key, tolerance in keys_tolerances:
        worst = largest(block(a).get(key, []), block(n).get(key, []))
        c.check(worst < tolerance, "%s: %s within %.1e (%.1e)" % (name, key, tolerance, worst), a)


def translation_sums(name, r, atoms):
    b = block(r)
    packed = b.get("H", [])
    n3 = 3 * atoms
    h = [[0.0] * n3 for _ in range(n3)]
    if len(packed) == n3 * (n3 + 1) // 2:
        at = 0
        for i in range(n3):
            for j in range(i + 1):
                h[i][j] = h[j][i] = packed[at]
                at += 1
    worst = max(abs(sum(h[i][3 * a + d] for a in range(atoms))) for i in range(n3)
                for d in range(3)) if packed else 1.0
    c.check(packed and worst < 1e-6, "%s: Hessian rows sum to %.1e over the atoms" % (name, worst),
            r)
    dx = b.get("Dx", [])
    worst = max((abs(sum(dx[3 * (3 * a + d) + f] for a in range(atoms))) for d in range(3)
                 for f in range(3)), default=1.0) if len(dx) == 3 * n3 else 1.0
    c.check(worst < 1e-5, "%s: atomic polar tensors sum to %.1e over the atoms" % (name, worst), r)


if e2e.part("water"):
    runs = dict(zip((1, 2, 3), e2e.on_nodes(lambda p: run("four=1", water, nodes=p))))
    r = runs[1]
    c.check(r.returncode == 0, "water: exit 0", r)
    c.has_line(r, " Scalar Relativistic Density Functional Calculation:", "water: the SCF")
    c.has_line(r, " ANALYTIC SECOND DERIVATIVES OF SCF ENERGY", "water: the header")
    for timer in ("One-Electron 2nd Derivatives", "Coulomb-type 2nd Derivatives",
                  "Ex. - Corr.  2nd Derivatives", "Dot Products", "ANALYTIC SECOND DERIVATIVES"):
        c.check(any(line.startswith(" time: %-33s:" % timer) for line in r.lines),
                "water: timer %s" % timer, r)
    c.has_line(r, " Solving for responses   1 -   9", "water: the nuclear batch")
    c.has_line(r, " Solving for responses  10 -  12", "water: the field batch")
    b1 = block(r)
    c.check(len(b1.get("H", [])) == 45 and len(b1.get("Dx", [])) == 27
            and len(b1.get("A", [])) == 6, "water: the energy block holds H=, Dx= and A=", r)
    for p in (2, 3):
        bp = block(runs[p])
        for key in ("E", "G", "H", "Dx", "A"):
            worst = largest(b1.get(key, []), bp.get(key, []))
            c.check(worst < 1e-9, "water: %s on 1 and %d processes within %.1e" % (key, p, worst),
                    runs[p])
    translation_sums("water", r, 3)
    n = run("four=1 derivative=numeric", water, nodes=2)
    compare("water against numeric", r, n, (("H", 2e-6), ("Dx", 1e-5)))

if e2e.part("limit"):
    far = {"MOLVANE_TEST_LIGHT_SCALE": "1e4"}
    r0 = run("four=0 nucleus=finite", water)
    r1 = run("four=1", water, nodes=2, env=far)
    compare("water, c x 1e4 against four=0", r0, r1,
            (("E", 1e-7), ("G", 1e-7), ("H", 1e-7), ("Dx", 1e-7), ("A", 1e-7)))

if e2e.part("hbr"):
    a = run("four=1", hbr, nodes=2)
    n = run("four=1 derivative=numeric", hbr, nodes=3)
    compare("HBr against numeric", a, n, (("H", 1e-6), ("Dx", 5e-6)))
    translation_sums("HBr", a, 2)
    # The stretch constant along the bond: four=1 against four=0.
    z = run("four=0 nucleus=finite", hbr, nodes=2)
    u = [hbr[1][k] - hbr[0][k] for k in range(1, 4)]
    length = math.sqrt(sum(x * x for x in u))
    u = [x / length for x in u]

    def stretch(r):
        h = block(r).get("H", [])
        if len(h) != 21:
            return None
        # d2E/dR2 along the bond with the H atom moving: the H-H block (coordinates 3..5).
        at = lambda i, j: h[i * (i + 1) // 2 + j] if i >= j else h[j * (j + 1) // 2 + i]
        return sum(u[i] * u[j] * at(3 + i, 3 + j) for i in range(3) for j in range(3))

    k1, k0 = stretch(a), stretch(z)
    ratio = (k1 - k0) / psi4_x2c_stretch_shift if None not in (k1, k0) else None
    c.check(ratio is not None and 0.8 < ratio < 1.25,
            "HBr: stretch constant four=1 %r against four=0 %r: shift over psi4's X2C one %r"
            % (k1, k0, ratio))

if e2e.part("open"):
    # The analytic run on 2 processes beside the two numeric ones on one each (what they are
    # compared with does not depend on the process count, and three processes of so small a
    # molecule spend most of their time waiting for each other).
    a, *numeric = e2e.side_by_side(
        [(2, lambda: run("four=1", nh2, "$scf convergence=1e-10,1e-9 $end\n", nodes=2,
                         header=" mult=2"), [])] +
        [(1, lambda h=h: run("four=1 derivative=numeric", nh2,
                             "$scf convergence=1e-10,1e-9 $end\n$d2edr2 length=%g $end\n" % h,
                             header=" mult=2"), []) for h in (5e-4, 2.5e-4)])
    steps = dict(zip((5e-4, 2.5e-4), numeric))
    h1, h2 = block(steps[5e-4]).get("H", []), block(steps[2.5e-4]).get("H", [])
    extrapolated = [(4 * y - x) / 3 for x, y in zip(h1, h2)]
    worst = largest(block(a).get("H", []), extrapolated)
    c.check(a.returncode == 0 and len(h1) == 45 and worst < 1e-5,
            "NH2: against the extrapolated differences within %.1e" % worst, a)
    translation_sums("NH2", a, 3)

if e2e.part("cases"):
    r = run("four=1", water, "$scf convergence=1e-8,1e-7 fitxc=0 $end\n", nodes=2)
    base = run("four=1", water, nodes=2)
    worst = largest(block(r).get("H", []), block(base).get("H", []))
    c.check(r.returncode == 0 and worst < 1e-10, "fitxc=0: the same Hessian (%.1e)" % worst, r)
    for nodes in (1, 3):
        r = run("four=1 field=0,0,0.001", water, nodes=nodes)
        c.check(r.returncode != 0 and "takes no applied field" in r.stdout
                and "Scalar Relativistic" not in r.stdout,
                "field refused before the SCF on %d processes" % nodes, r)

c.finish()

"""TDDFT excited-state gradients end to end (theory TDDFT, PBE/def2-SVP).

Parts:
  water     task=gradient, state 1 of four, on 1, 2 and 3 processes: the excitation report, the
            " Energy Gradient for State  1, E=" line with the excitation energy, the Z-vector
            lines " iter= k: g=" counted from 1 to a converged residual, the timers of the
            relaxed density and of the gradient (no "ECP Gradient"), the energy block with
            Energy = ESCF + Omega, the gradient (zero sum over the atoms to 1e-7, the same on
            every process count to 1e-9) and the relaxed dipole; the unrestricted form of the
            closed shell (`$scf restrict=0 $end`) follows the same singlet to the same gradient;
  dipole    task=dipole: the analytic dipole of the relaxed state (first column) against the
            finite-field -dE/dF (in parentheses), 1e-4 au;
  scf       an SCF stopped after two iterations: "SCF is far from convergence" before the
            excitation energies, non-zero exit;
  optimize  an S1 optimisation of formaldehyde started off the plane (pyramidal, near the
            minimum) converges with the optimiser's criteria, its last gradient below 3e-4
            Eh/bohr.

The gradient against central differences of ESCF + Omega on a fixed grid is
tests/engine/test_tddft_fixed_grid.cpp (separate runs adapt their grids, and the excitation
energy moves with the grid by up to some 1e-6 Eh at steps of 1e-3 bohr). No program on Debian
has TDDFT gradients (psi4 1.3.2 has none)."""

import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
index = e2e.index

water = """$molecule
 cartesian
  8   0.000000  0.000000  0.117790
  1   0.000000  0.755453 -0.471161
  1   0.000000 -0.755453 -0.471161
$end
"""
# Pyramidal, near the S1 minimum: from the planar ground-state structure with the hydrogens
# 0.05 Angstrom off the plane the optimiser took 21 steps over a flat surface to E = -114.15360;
# from here 8 steps.
formaldehyde_off_plane = """$molecule
 cartesian
  6  -0.150000  0.000000 -0.570000
  8   0.050000  0.000000  0.710000
  1   0.100000  0.940000 -1.110000
  1   0.100000 -0.940000 -1.110000
$end
"""
tight = "$scf convergence=1e-8 $end\n"


def run(task, molecule, control="state=1,4", groups=tight, nodes=1):
    text = ("$control task=%s theory=tddft basis=def2-svp.in %s $end\n" % (task, control) +
            groups + molecule)
    return e2e.run(text, nodes=nodes, env={"basis": basis_dir}, timeout=1200)


summary = re.compile(r"^ state +(\d+): E = +(-?\d+\.\d+), DE = +(\d+\.\d+),")


def states(r):
    return [(int(m.group(1)), float(m.group(2)), float(m.group(3)))
            for m in (summary.match(l) for l in r.lines) if m]


def check_gradient_report(r, what, state=1):
    ls = r.lines
    c.check(r.returncode == 0, what + ": exit 0", r)
    s = states(r)
    head = index(ls, lambda l: l.startswith(" Energy Gradient for State"))
    c.check(head > 0 and ls[head - 1] == "", what + ": the gradient header after an empty line", r)
    if head < 0 or len(s) < state:
        return None
    # The excitation energy as the configuration list prints it (8 decimals).
    omega = [l.split("E =")[1].strip() for l in ls
             if re.match(r"^ state +%d: E = +\d+\.\d{8}$" % state, l)]
    c.check(omega and ls[head] == " Energy Gradient for State %2d, E=%11s" % (state, omega[0]),
            what + ": the header carries the excitation energy %r" % ls[head], r)
    iters = []
    for l in ls[head + 1:]:
        m = re.match(r"^ iter=([ \d]\d): g=(\d+\.\d{8})$", l)
        if not m:
            break
        iters.append((int(m.group(1)), float(m.group(2))))
    c.check(iters and [k for k, _ in iters] == list(range(1, len(iters) + 1)),
            what + ": Z-vector lines counted from 1 (%s)" % iters, r)
    c.check(iters and iters[-1][1] < 1e-7, what + ": the Z vector converged", r)
    c.check("not converged" not in r.stdout, what + ": no unconverged stage", r)
    timers = ["Coulomb-type Integrals", "Numerical Integration", "Matrix Multiply",
              "Response Equations", "One-Electron Gradient", "Coulomb-type Gradient",
              "Ex. - Corr.  Gradient"]
    found = [index(ls, lambda l, t=t: l.startswith(" time: " + t), head) for t in timers]
    c.check(all(i > head for i in found) and found == sorted(found),
            what + ": the stage and gradient timers in order %s" % found, r)
    c.check(not any(l.startswith(" time: ECP Gradient") for l in ls),
            what + ": no core-potential timer", r)
    block = e2e.energy_block_values(r)
    g = e2e.eng_gradient(r)
    c.check(abs(block.get("E", [0])[0] - s[state - 1][1]) < 1e-8,
            what + ": Energy = ESCF + Omega of the state", r)
    c.check(len(g) == 3 and all(abs(sum(row[k] for row in g)) < 1e-7 for k in range(3)),
            what + ": the gradient sums to zero over the atoms", r)
    c.check(len(block.get("D", [])) == 3, what + ": the dipole in the energy block", r)
    return g, block.get("D")


if e2e.part("water"):
    results = {}
    for n, r in zip((1, 2, 3), e2e.on_nodes(lambda n: run("gradient", water, nodes=n))):
        results[n] = check_gradient_report(r, "water on %d processes" % n)
    if results[1]:
        g1, d1 = results[1]
        for n in (2, 3):
            if results[n]:
                gn, dn = results[n]
                worst = max(abs(a - b) for ra, rb in zip(g1, gn) for a, b in zip(ra, rb))
                c.check(worst < 1e-9, "water: the same gradient on 1 and %d processes (%.1e)" % (
                    n, worst))
                c.check(max(abs(a - b) for a, b in zip(d1, dn)) < 1e-9,
                        "water: the same dipole on 1 and %d processes" % n)
        # The closed shell in unrestricted form: state 2 (after the triplet) is the singlet.
        r = run("gradient", water, control="state=2,4", groups=tight + "$scf restrict=0 $end\n",
                nodes=3)
        u = check_gradient_report(r, "water restrict=0", state=2)
        if u:
            worst = max(abs(a - b) for ra, rb in zip(g1, u[0]) for a, b in zip(ra, rb))
            c.check(worst < 1e-7, "water: the unrestricted singlet's gradient equals the "
                    "restricted one (%.1e)" % worst, r)

if e2e.part("dipole"):
    r = run("dipole", water, control="state=1,4", nodes=3)
    c.check(r.returncode == 0, "dipole: exit 0", r)
    at = index(r.lines, lambda l: l.strip() == "Dipole Moment:")
    rows = []
    for l in r.lines[at + 1:at + 4] if at > 0 else []:
        m = re.match(r"^ +[xyz] : +(-?\d+\.\d+) +\( *(-?\d+\.\d+)\)$", l)
        if m:
            rows.append((float(m.group(1)), float(m.group(2))))
    c.check(len(rows) == 3 and all(abs(a - b) < 1e-4 for a, b in rows),
            "dipole: analytic and finite-field dipoles of the relaxed state agree %s" % rows, r)
    c.check(len(rows) == 3 and abs(rows[2][0]) > 0.1, "dipole: a dipole along z", r)

if e2e.part("scf"):
    r = run("gradient", water, groups="$scf iterations=2 $end\n", nodes=2)
    c.check(r.returncode != 0, "scf: non-zero exit", r)
    c.check(r.stdout.count("\n SCF is far from convergence\n") == 1, "scf: one message", r)
    c.check(" Time-Dependent Density Functional Theory for Excited States:" not in r.lines,
            "scf: before the excitation energies", r)

if e2e.part("optimize"):
    r = run("optimize", formaldehyde_off_plane, control="state=1,3", groups="", nodes=3)
    c.check(r.returncode == 0, "optimize: exit 0", r)
    c.check(any(l.startswith(" OPTIMIZATION CONVERGED in ") for l in r.lines),
            "optimize: converged", r)
    g = e2e.energy_block_values(r).get("G", [])  # the last energy block
    c.check(len(g) == 12 and max(abs(x) for x in g) < 3e-4,
            "optimize: the last gradient below 3e-4 (%s)" % g, r)

c.finish()

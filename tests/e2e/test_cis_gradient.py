"""Analytic gradients of CIS excited states end to end (theory CIS, task=gradient, stored
integrals) against central differences of the state's own energy (no program on Debian has CIS
gradients: psi4 1.3.2's TDA has none).

Parts:
  water       a distorted water (no symmetry), cc-pVDZ, the first singlet of three: the gradient
              on 1, 2 and 3 processes (the same to 1e-9, zero sum over the atoms), every
              component against central differences of Energy (h = 1e-3 bohr) to 1e-6 Eh/bohr;
              the second singlet (slot 2 of the records) and the first in an applied field
              likewise on three components each;
  unrestricted the same water on a UHF reference: the lowest state (a triplet) against central
              differences (five components), and the singlet, which follows the triplet there, equal to the
              restricted singlet's gradient to 1e-7; the triplet methylene (UHF) likewise;
  optimize    an S1 optimisation of formaldehyde (STO-3G) started off the plane converges, its
              last gradient below 3e-4 Eh/bohr;
  stops       direct integrals are refused before the reference; states left unconverged by the
              subspace limit give no gradient."""

import os

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")

# Bohr; slightly distorted so that no component vanishes by symmetry.
WATER = [(8, 0.00, 0.05, 0.22), (1, 0.10, 1.43, -0.89), (1, -0.05, -1.45, -0.85)]
CH2 = [(6, 0.0, 0.0, 0.19), (1, 0.05, 1.88, -0.60), (1, 0.0, -1.90, -0.58)]
FORMALDEHYDE_OFF_PLANE = [(6, 0.0, 0.0, -1.0006), (8, 0.0, 0.0, 1.2765),
                          (1, 0.0945, 1.7686, -2.1094), (1, 0.0945, -1.7686, -2.1094)]
H = 1e-3


def molecule(atoms, multiplicity=1):
    lines = ["$molecule units=bohr multiplicity=%d" % multiplicity, " cartesian"]
    lines += ["  %d %.10f %.10f %.10f" % a for a in atoms]
    return "\n".join(lines) + "\n$end\n"


def run(atoms, task="gradient", states="1,3", basis="cc-pvdz.in", groups="", control="",
        multiplicity=1, nodes=1):
    text = ("$control task=%s theory=cis state=%s basis=%s %s $end\n" % (task, states, basis,
                                                                         control) +
            "$scf convergence=1e-10 $end\n" + groups + molecule(atoms, multiplicity))
    return e2e.run(text, nodes=nodes, env={"basis": basis_dir}, timeout=900)


def moved(atoms, atom, axis, step):
    out = [list(a) for a in atoms]
    out[atom][1 + axis] += step
    return [tuple(a) for a in out]


def differences(atoms, components, **kw):
    """Central differences of Energy at the (atom, axis) components: the displaced runs side by
    side, one process each (one after the other, they left two of the entry's three processors
    idle)."""
    jobs = [(1, lambda atom=atom, axis=axis, s=s:
             e2e.eng_energy(run(moved(atoms, atom, axis, s * H), task="energy", **kw)), [])
            for atom, axis in components for s in (1, -1)]
    e = e2e.side_by_side(jobs)
    return [None if None in pair else (pair[0] - pair[1]) / (2 * H)
            for pair in zip(e[0::2], e[1::2])]


def check_against_differences(what, atoms, gradient, components, **kw):
    fd = differences(atoms, components, **kw)
    got = [gradient[a][x] if len(gradient) > a else None for a, x in components]
    worst = max((abs(g - f) for g, f in zip(got, fd) if g is not None and f is not None),
                default=None)
    c.check(None not in got and None not in fd and worst < 1e-6,
            "%s: gradient %s against central differences %s (%s)" % (what, got, fd, worst))


def worst_difference(a, b):
    return max((abs(x - y) for ra, rb in zip(a, b) for x, y in zip(ra, rb)), default=1.0)


ALL = [(a, x) for a in range(3) for x in range(3)]

if e2e.part("water"):
    runs = e2e.on_nodes(lambda n: run(WATER, nodes=n))
    g = [e2e.eng_gradient(r) for r in runs]
    c.check(runs[0].returncode == 0 and len(g[0]) == 3, "water: exit 0 and a gradient", runs[0])
    c.check(any(l.startswith(" time: Two-Electron Gradient") for l in runs[0].lines),
            "water: the two-electron gradient's timer", runs[0])
    c.check(len(g[0]) == 3 and all(abs(sum(row[k] for row in g[0])) < 1e-7 for k in range(3)),
            "water: zero sum over the atoms", runs[0])
    for n, gn, rn in zip((2, 3), g[1:], runs[1:]):
        c.check(len(gn) == 3 and worst_difference(g[0], gn) < 1e-9,
                "water: the same gradient on %d processes" % n, rn)
    check_against_differences("water S1", WATER, g[0], ALL)
    r = run(WATER, states="2,3")
    check_against_differences("water S2", WATER, e2e.eng_gradient(r), [(0, 2), (1, 0), (2, 1)],
                              states="2,3")
    field = "field=0.02,-0.01,0.03"
    r = run(WATER, control=field, nodes=2)
    check_against_differences("water S1 in a field", WATER, e2e.eng_gradient(r),
                              [(0, 0), (1, 2), (2, 1)], control=field)

if e2e.part("unrestricted"):
    u = "$scf restrict=0 $end\n"
    r = run(WATER, groups=u, nodes=3)
    check_against_differences("water T1 (UHF)", WATER, e2e.eng_gradient(r),
                              [(0, 1), (0, 2), (1, 0), (1, 1), (2, 2)], groups=u)
    singlet = e2e.eng_gradient(run(WATER, states="1,3"))
    # The unrestricted space of water holds the three lowest triplets below the first singlet
    # only in part: the singlet is state 2 here (after T1) with these states.
    r = run(WATER, states="2,4", groups=u, nodes=2)
    c.check(worst_difference(singlet, e2e.eng_gradient(r)) < 1e-7,
            "water: the unrestricted singlet's gradient is the restricted one", r)
    r = run(CH2, groups=u, multiplicity=3, nodes=3)
    check_against_differences("triplet CH2 (UHF) state 1", CH2, e2e.eng_gradient(r),
                              [(0, 2), (1, 1), (2, 0)], groups=u, multiplicity=3)

if e2e.part("optimize"):
    r = run(FORMALDEHYDE_OFF_PLANE, task="optimize", states="1,2", basis="sto-3g.in", nodes=3)
    c.check(r.returncode == 0, "optimize: exit 0", r)
    c.check(any(l.startswith(" OPTIMIZATION CONVERGED in ") for l in r.lines),
            "optimize: converged", r)
    g = e2e.energy_block_values(r).get("G", [])
    c.check(len(g) == 12 and max(abs(x) for x in g) < 3e-4,
            "optimize: the last gradient below 3e-4 (%s)" % g, r)

if e2e.part("stops"):
    r = run(WATER, groups="$integral direct=1 $end\n")
    c.check(r.returncode != 0 and any("needs the stored two-electron integrals" in l
                                      for l in r.lines), "direct integrals: refused", r)
    # Nine iterations allow 27 subspace vectors for three states: the collapse is forced with
    # residuals above the threshold (1e-6), and a gradient from those states would be wrong.
    r = run(WATER, groups="$scf convergence=1e-6 iterations=9 $end\n")
    c.check(r.returncode != 0 and " CIS: no gradient for state 1: the excited states are not "
            "converged" in r.lines, "unconverged states: no gradient", r)

c.finish()

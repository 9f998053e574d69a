"""The scalar-relativistic Kohn-Sham model (`four=1`) end to end, PBE with decontracted cc-pVDZ
(tests/scf/data/cc-pvdz-rel1.in, written by tests/tools/rel_basis.py; all-electron Br).

Parts: `hbr` HBr on 1, 2 and 3 processes (the printed lines in their order, the same report,
exit 0); `limit` with the speed of light scaled by 1e5 (MOLVANE_TEST_LIGHT_SCALE) the energy of
four=1 equals that of four=0 with the same basis and nucleus model, and unscaled the
relativistic shift is small and negative for water and large and negative for HBr; `gradient`
the analytic gradient of water against central differences of the printed energies (+-1e-3
bohr, accurate grid). HBr is not differenced: the adaptive angular grid picks each shell's order
anew at every geometry, and around the relativistic Br core those picks make the energy rough at
1e-7 Eh, so central differences of 1e-3 bohr scatter by 3e-5 Eh/bohr (with every shell held at 590
points the analytic gradient and the differences agree to 2e-7);
`tddft` TDDFT excitation energies on the scalar-relativistic SCF (the
non-relativistic limit, 1 and 3 processes) and the excited-state gradient of water against
central differences; `refusals` what the model refuses
before any SCF work.

psi4 1.3.2 X2C for comparison (another scalar-relativistic model): PBE, basis cc-pvdz-decon for
both the orbitals and `basis_relativistic`, scf_type df with cc-pvdz-jkfit, (99, 590) grid,
e_convergence 1e-10, d_convergence 1e-8, the geometries below: E(x2c) - E(nonrel) = -32.1467578
(HBr: -2606.5026337914 - -2574.3558759981) and -1.4241814 (HCl, Cl-H 1.2746 A: -462.0447281060
- -460.6205466971). Ours (four=1 minus four=0, finite nucleus): HBr -36.58, ratio 1.14."""

import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "tests", "scf", "data")
energy = e2e.eng_energy
index = e2e.index
bohr = 0.52917721092
psi4_x2c_shift_hbr = -2606.5026337914 - -2574.3558759981

molecules = {
    "hbr": [(35, 0.0, 0.0, 0.0), (1, 0.0, 0.0, 1.4145)],
    "h2o": [(8, 0.0, 0.0, 0.117790), (1, 0.0, 0.755453, -0.471161), (1, 0.0, -0.755453, -0.471161)],
}


def molecule(name, shift=None):
    atoms = [list(a) for a in molecules[name]]
    if shift is not None:
        atom, axis, step = shift
        atoms[atom][1 + axis] += step * bohr
    return "$molecule\n cartesian\n" + "".join(
        "  %d %.10f %.10f %.10f\n" % tuple(a) for a in atoms) + "$end\n"


def rel_run(name, control="four=1", groups="", nodes=1, task="energy", shift=None, env=None):
    four = re.search(r"four=(\d)", control).group(1)
    text = "$control task=%s basis=cc-pvdz-rel%s.in %s $end\n" % (task, four, control)
    full_env = {"basis": basis_dir}
    full_env.update(env or {})
    return e2e.run(text + molecule(name, shift) + groups, nodes=nodes, env=full_env, timeout=900)


iteration = re.compile(r"^ [ \d]{2}\d[ -]{1,}\d+\.\d{10} *-?\d+\.\d{10} *\d+\.\d{8} *\d+\.\d$")
newton = re.compile(r"^ [ \d]{2}\d {33}[ \d]{3}\d\.\d{8}[ \d]{6}\d\.\d$")
newton_warning = re.compile(r"^ [ \d]{2}\d  warning:   eigenvalue [ \-\d.]{6}   [ \d]{3}\d\.\d{8}"
                            r"[ \d]{6}\d\.\d$")


def check_report(r, what):
    ls = r.lines
    c.check(r.returncode == 0, what + ": exit 0", r)
    start = index(ls, lambda l: l == " Scalar Relativistic Density Functional Calculation:")
    c.check(start > 0 and ls[start - 1] == "", what + ": the title after an empty line", r)
    header = index(ls, lambda l: l == " it.       energy       energy change    gradient     time",
                   start)
    c.check(header > start, what + ": the header after the title", r)
    its = [i for i, l in enumerate(ls) if iteration.match(l)]
    steps = [i for i, l in enumerate(ls) if newton.match(l) or newton_warning.match(l)]
    c.check(its and header < its[0], what + ": iteration lines", r)
    c.check(steps and its[0] < steps[0] < its[-1], what + ": Newton lines between iterations", r)
    end = index(ls, lambda l: l == " converged!")
    c.check(its and end == its[-1] + 1, what + ": converged! after the last iteration", r)
    timers = ["Coulomb-type Integrals", "Grid Construction", "Numerical Integration",
              "Diagonalization", "Matrix Multiply", "Plane Rotations", "SCF Equations"]
    f_line = index(ls, lambda l: re.match(r"^ [ \d]{2}\d F, [ \d]{3}\d F1$", l) is not None, end)
    found = [index(ls[:max(f_line, 0)], lambda l, t=t: l.startswith(" time: " + t), end)
             for t in timers]
    present = [i for i in found if i >= 0]
    c.check(found[-1] > end and present == sorted(present), what + ": the timers in order", r)
    c.check(f_line == found[-1] + 1, what + ": the F, F1 counts after the timers", r)
    c.check(index(ls, lambda l: l.startswith("  E  = "), f_line) > f_line,
            what + ": the report after the counts", r)
    return end


if e2e.part("hbr"):
    runs = dict(zip((1, 2, 3), e2e.on_nodes(lambda n: rel_run("hbr", nodes=n, task="gradient"))))
    lines = {}
    for n, r in runs.items():
        what = "HBr four=1 on %d processes" % n
        end = check_report(r, what)
        for t in ("One-Electron Gradient", "Coulomb-type Gradient", "Ex. - Corr.  Gradient"):
            c.check(index(r.lines, lambda l, t=t: l.startswith(" time: " + t), end) > end,
                    what + ": the timer %s" % t, r)
        # The iteration and Newton lines without their time column.
        lines[n] = [l[:-9] for l in r.lines if iteration.match(l) or newton.match(l)]
    e1, g1 = energy(runs[1]), e2e.eng_gradient(runs[1])
    c.check(len(g1) == 2, "HBr four=1: the gradient in the energy block", runs[1])
    for n in (2, 3):
        en, gn = energy(runs[n]), e2e.eng_gradient(runs[n])
        c.check(len(lines[n]) > 0 and lines[n][0] == lines[1][0],
                "HBr four=1: the same first iteration on 1 and %d processes" % n, runs[n])
        c.check(None not in (e1, en) and abs(e1 - en) <= 1e-10 and len(gn) == len(g1)
                and all(abs(x - y) <= 1e-10 for a, b in zip(g1, gn) for x, y in zip(a, b)),
                "HBr four=1: the same energy and gradient on 1 and %d processes" % n, runs[n])

if e2e.part("limit"):
    far = {"MOLVANE_TEST_LIGHT_SCALE": "1e5"}
    for name in ("h2o", "hbr"):
        e0 = energy(rel_run(name, "four=0 nucleus=finite"))
        e1 = energy(rel_run(name, "four=1", nodes=2))
        elimit = energy(rel_run(name, "four=1", env=far))
        ok = None not in (e0, e1, elimit)
        c.check(ok and abs(elimit - e0) < 1e-7,
                "%s: four=1 with c x 1e5 %r against four=0 %r" % (name, elimit, e0))
        shift = e1 - e0 if ok else None
        bounds = (-0.1, -1e-3) if name == "h2o" else (-60.0, -10.0)
        c.check(ok and bounds[0] < shift < bounds[1],
                "%s: relativistic shift %r within %r" % (name, shift, bounds))
        if name == "hbr" and ok:
            ratio = shift / psi4_x2c_shift_hbr
            c.check(0.5 < ratio < 2, "hbr: shift %r against psi4's X2C %r (ratio %r)"
                    % (shift, psi4_x2c_shift_hbr, ratio))

if e2e.part("gradient"):
    # The gradient on 3 processes beside the displaced energies on one each (the process count
    # is checked by `hbr`; small runs on three processes mostly wait for each other).
    conv = "$scf convergence=1e-8 $end\n$grid accuracy=1e-10 $end\n"
    name, coordinates = "h2o", ((0, 2), (1, 1), (2, 2))
    r, *energies = e2e.side_by_side(
        [(3, lambda: rel_run(name, "four=1", conv, nodes=3, task="gradient"), [])] +
        [(1, lambda shift=(atom, axis, h): energy(rel_run(name, "four=1", conv, shift=shift)), [])
         for atom, axis in coordinates for h in (1e-3, -1e-3)])
    g = e2e.eng_gradient(r)
    c.check(r.returncode == 0 and len(g) == len(molecules[name]), name + ": gradient run", r)
    for k, (atom, axis) in enumerate(coordinates):
        ep, em = energies[2 * k:2 * k + 2]
        fd = (ep - em) / 2e-3 if None not in (ep, em) else None
        an = g[atom][axis] if len(g) > atom else None
        c.check(fd is not None and an is not None and abs(fd - an) < 1e-5,
                "%s: dE/dx(%d, %d) analytic %r, central difference %r" % (name, atom, axis, an,
                                                                           fd))

if e2e.part("tddft"):
    # TDDFT on the scalar-relativistic SCF: with c x 1e5 the excitation energies (DE) and state
    # energies equal those of four=0; unscaled the same on 1 and 3 processes and shifted a little.
    tddft = "theory=tddft state=1,4"
    far = {"MOLVANE_TEST_LIGHT_SCALE": "1e5"}
    state = re.compile(r"^ state +(\d+): E = +(-?\d+\.\d+), DE = +(-?\d+\.\d+),")

    def states(r):
        return [(float(m.group(2)), float(m.group(3))) for m in map(state.match, r.lines) if m]

    # The excited-state gradient against central differences of the printed state energy (the
    # density floor at the scale 1e-3 smooths the excitation energy, as in the fixed-grid test;
    # measured 2.0e-7 and 1.7e-7 Eh/bohr). Every run in one queue, three processes at a time;
    # the displaced energies on one process each (the 1 and 3 process runs above check the
    # process count).
    conv = "$scf convergence=1e-9 $end\n$grid accuracy=1e-10 small=1e-3,1e-3 $end\n"
    coordinates = ((0, 2), (1, 1))
    runs = e2e.side_by_side(
        [(3, lambda: rel_run("h2o", "four=1 " + tddft, conv, nodes=3, task="gradient"), []),
         (3, lambda: rel_run("h2o", "four=1 " + tddft, nodes=3), []),
         (1, lambda: rel_run("h2o", "four=0 nucleus=finite " + tddft), []),
         (1, lambda: rel_run("h2o", "four=1 " + tddft), []),
         (1, lambda: rel_run("h2o", "four=1 " + tddft, env=far), [])] +
        [(1, lambda shift=(atom, axis, h):
          energy(rel_run("h2o", "four=1 " + tddft, conv, shift=shift)), [])
         for atom, axis in coordinates for h in (1e-3, -1e-3)])
    r, r3, r0, r1, rl = runs[:5]
    s0, sl = states(r0), states(rl)
    c.check(r1.returncode == 0 and len(s0) == 4 and len(sl) == 4
            and all(abs(a[1] - b[1]) <= 2e-6 and abs(a[0] - b[0]) < 1e-6 for a, b in zip(s0, sl)),
            "water TDDFT: four=1 with c x 1e5 %r against four=0 %r" % (sl, s0), rl)
    s1, s3 = states(r1), states(r3)
    c.check(len(s1) == 4 and s1 == s3, "water TDDFT four=1: the same states on 1 and 3 processes",
            r3)
    c.check(len(s1) == 4 and all(0 < abs(a[1] - b[1]) < 2e-3 for a, b in zip(s1, s0)),
            "water TDDFT four=1: excitation energies %r shifted a little from %r" % (s1, s0))
    g = e2e.eng_gradient(r)
    c.check(r.returncode == 0 and len(g) == 3, "water TDDFT four=1: gradient run", r)
    for k, (atom, axis) in enumerate(coordinates):
        e = runs[5 + 2 * k:7 + 2 * k]
        fd = (e[0] - e[1]) / 2e-3 if None not in e else None
        an = g[atom][axis] if len(g) > atom else None
        c.check(fd is not None and an is not None and abs(fd - an) < 2e-6,
                "water TDDFT four=1: dE/dx(%d, %d) analytic %r, central difference %r"
                % (atom, axis, an, fd))

if e2e.part("refusals"):
    for control, groups, text in (
            ("four=1", "$dft functional=b3lyp $end\n", "exact exchange"),
            ("four=1 fit=s", "", "fits the density in the Coulomb metric"),
            ("four=1", "$scf iterations=10,0 $end\n", "at least one inner iteration")):
        r = rel_run("h2o", control, groups)
        c.check(r.returncode != 0 and text in r.stdout + r.stderr
                and " it.       energy" not in r.stdout,
                "refused before the SCF: %s %s" % (control, groups.strip()), r)

c.finish()

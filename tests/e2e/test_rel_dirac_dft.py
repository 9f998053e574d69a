"""The two-block relativistic Kohn-Sham model (`four=2`) end to end, PBE with decontracted cc-pVDZ
(tests/scf/data/cc-pvdz-rel2.in, written by tests/tools/rel_basis.py; all-electron Br).

Parts: `hbr` HBr with task=gradient on 1, 2 and 3 processes (the header after a blank line, the
iteration lines, " converged!" after the last one, no report, the gradient timers, exit 0, the
same first iteration line, energy and gradient); `limit` with the speed of light scaled by 1e4
(MOLVANE_TEST_LIGHT_SCALE) the energy equals that of four=0 with the same basis and nucleus model
plus the relativistic shift times 1e-8 (the shift goes as 1/c^2; for HBr that remainder, 3e-7, is
above the plain 1e-7) to 1e-7: each run adapts its grid to its own densities, which leaves 2e-8
(water) at grid accuracy 1e-10 and 6e-7 at the default 1e-8 (on one grid the two agree to 5e-10,
tests/engine/test_rel_dirac_dft.cpp), and unscaled the shift is small and negative for water, large and negative
for HBr, and within 10 % of psi4's X2C shift for HBr; `iterations` one iteration ends with " no
convergence!" and exit 0; `refusals` what the model refuses before any SCF work; `gate` a gradient
after an SCF far from convergence stops with " SCF is far from convergence". The gradient against
central differences runs on a fixed grid in tests/engine/test_rel_dirac_dft.cpp (an adaptive grid
picks its shells anew at each structure: central differences of water's energies then miss the
analytic gradient by 2e-6 to 6e-6 Eh/bohr, on a fixed grid by 1.3e-7).

psi4 1.3.2 X2C for comparison (another scalar-relativistic model), with the settings of
test_rel_dft.py (PBE, cc-pvdz-decon for the orbitals and `basis_relativistic`, scf_type df with
cc-pvdz-jkfit, (99, 590) grid, e_convergence 1e-10, d_convergence 1e-8, the geometries below):
  E(x2c) - E(nonrel)  HBr -32.1467578 (PBE); water -0.0529048 (PBE: -76.3962286894 - -76.3433238688)
                      and -0.0515627 (HF: -76.0819248898 - -76.0303622261).
Ours (minus four=0, finite nucleus): four=2 PBE HBr -32.662 (ratio 1.016), water -0.0558935 (1.056);
four=1 PBE HBr -36.58 (1.14), water -0.0560929 (1.060); Dirac-Coulomb HF of water (theory=hf
four=2, same basis) -0.0551624 (1.070 of X2C HF), scalar HF (four=1) -0.0551594: in this basis the
two-block model stands to X2C as our Dirac-Coulomb HF does. BAGEL 1.2.2 has no Dirac-Kohn-Sham
model (its "dhf" method ignores a functional)."""

import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "tests", "scf", "data")
energy = e2e.eng_energy
index = e2e.index
psi4_x2c_shift_hbr = -2606.5026337914 - -2574.3558759981

molecules = {
    "hbr": [(35, 0.0, 0.0, 0.0), (1, 0.0, 0.0, 1.4145)],
    "h2o": [(8, 0.0, 0.0, 0.117790), (1, 0.0, 0.755453, -0.471161), (1, 0.0, -0.755453, -0.471161)],
}
enough = "$scf iterations=40 $end\n"


def molecule(name, header=""):
    return "$molecule%s\n cartesian\n" % header + "".join(
        "  %d %.10f %.10f %.10f\n" % a for a in molecules[name]) + "$end\n"


def rel_run(name, control="four=2", groups=enough, nodes=1, task="energy", env=None, header=""):
    four = re.search(r"four=(\d)", control).group(1)
    text = "$control task=%s basis=cc-pvdz-rel%s.in %s $end\n" % (task, four, control)
    full_env = {"basis": basis_dir}
    full_env.update(env or {})
    return e2e.run(text + groups + molecule(name, header), nodes=nodes, env=full_env,
                   timeout=900)


iteration = re.compile(r"^ [ \d]{2}\d[ -]{1,}\d+\.\d{10} *-?\d+\.\d{10} *\d+\.\d{8} *\d+\.\d$")

if e2e.part("hbr"):
    runs = dict(zip((1, 2, 3), e2e.on_nodes(lambda n: rel_run("hbr", nodes=n, task="gradient"))))
    firsts = {}
    for n, r in runs.items():
        what = "HBr four=2 on %d processes" % n
        ls = r.lines
        c.check(r.returncode == 0, what + ": exit 0", r)
        header = index(ls, lambda l: l == " it.       energy       energy change    gradient     time")
        c.check(header > 0 and ls[header - 1] == "", what + ": the header after a blank line", r)
        its = [i for i, l in enumerate(ls) if iteration.match(l)]
        c.check(its and header < its[0], what + ": iteration lines", r)
        end = index(ls, lambda l: l == " converged!")
        c.check(its and end == its[-1] + 1, what + ": converged! after the last iteration", r)
        c.check(index(ls, lambda l: l.startswith("  E  = ")) < 0
                and index(ls, lambda l: "Relativistic Density Functional" in l) < 0,
                what + ": no title and no report", r)
        for t in ("One-Electron Gradient", "Coulomb-type Gradient", "Ex. - Corr.  Gradient"):
            c.check(index(ls, lambda l, t=t: l.startswith(" time: " + t), end) > end,
                    what + ": the timer %s" % t, r)
        firsts[n] = ls[its[0]][:-9] if its else None
    e1, g1 = energy(runs[1]), e2e.eng_gradient(runs[1])
    c.check(len(g1) == 2 and abs(g1[0][2] + g1[1][2]) < 1e-9,
            "HBr four=2: the gradient in the energy block, summing to zero", runs[1])
    for n in (2, 3):
        en, gn = energy(runs[n]), e2e.eng_gradient(runs[n])
        c.check(firsts[n] is not None and firsts[n] == firsts[1],
                "HBr four=2: the same first iteration on 1 and %d processes" % n, runs[n])
        c.check(None not in (e1, en) and abs(e1 - en) <= 1e-10 and len(gn) == len(g1)
                and all(abs(x - y) <= 1e-10 for a, b in zip(g1, gn) for x, y in zip(a, b)),
                "HBr four=2: the same energy and gradient on 1 and %d processes" % n, runs[n])

if e2e.part("limit"):
    far = {"MOLVANE_TEST_LIGHT_SCALE": "1e4"}
    accurate = enough + "$grid accuracy=1e-10 $end\n"
    for name in ("h2o", "hbr"):
        e0 = energy(rel_run(name, "four=0 nucleus=finite", accurate))
        e2 = energy(rel_run(name, groups=accurate, nodes=2))
        elimit = energy(rel_run(name, groups=accurate, env=far))
        ok = None not in (e0, e2, elimit)
        shift = e2 - e0 if ok else None
        c.check(ok and abs(elimit - e0 - 1e-8 * shift) < 1e-7,
                "%s: four=2 with c x 1e4 %r against four=0 %r plus shift x 1e-8" % (name, elimit, e0))
        bounds = (-0.1, -1e-3) if name == "h2o" else (-60.0, -10.0)
        c.check(ok and bounds[0] < shift < bounds[1],
                "%s: relativistic shift %r within %r" % (name, shift, bounds))
        if name == "hbr" and ok:
            ratio = shift / psi4_x2c_shift_hbr
            c.check(0.9 < ratio < 1.1, "hbr: shift %r against psi4's X2C %r (ratio %r)"
                    % (shift, psi4_x2c_shift_hbr, ratio))

if e2e.part("iterations"):
    r = rel_run("h2o", groups="$scf iterations=1 $end\n")
    its = [l for l in r.lines if iteration.match(l)]
    c.check(r.returncode == 0 and len(its) == 1 and " no convergence!" in r.lines,
            "one iteration: one line, no convergence!, exit 0", r)

if e2e.part("refusals"):
    for control, groups, header, text in (
            ("four=2", "$dft functional=b3lyp $end\n", "", "exact exchange"),
            ("four=2 fit=s", "", "", "fits the density in the Coulomb metric"),
            ("four=2 field=0,0,0.01", "", "", "no applied field term"),
            ("four=2", "$scf restrict=1 $end\n", "\n charge=1 mult=2", "no restricted open-shell")):
        r = rel_run("h2o", control, groups, header=header)
        c.check(r.returncode != 0 and text in r.stdout + r.stderr
                and " it.       energy" not in r.stdout,
                "refused before the SCF: %s %s" % (control, groups.strip()), r)

if e2e.part("gate"):
    r = rel_run("hbr", groups="$scf iterations=3 $end\n", task="gradient")
    c.check(r.returncode != 0 and "SCF is far from convergence" in r.stdout
            and " time: One-Electron Gradient" not in r.stdout,
            "a gradient after three iterations of HBr is refused", r)

c.finish()

"""Density-fitted Dirac-Coulomb Hartree-Fock and MP2 (`four=2` with a fitting basis: `theory=hf
fit=v`, `theory=rimp2`) end to end, with decontracted cc-pVDZ and the cc-pVDZ-JKFIT fitting set of
tests/scf/data/cc-pvdz-rel2.in (its non-relativistic twin cc-pvdz-rel0.in holds the same sets).

Parts:
`limit`     the speed of light x 1e4 (MOLVANE_TEST_LIGHT_SCALE), point nuclei, water on 2
            processes: the fitted Dirac-Coulomb SCF and MP2 equal our RIHF / RIMP2 (four=0, the
            same orbital and fitting sets) and psi4 1.3.2 (below) to 1e-8.
`processes` H2, theory=rimp2 four=2, on 1, 2 and 3 processes (the three-index units are
            dealt by shells, so each process has some): as many iterations, their energies, E0,
            E2 and E to 1e-10, the timers of the fitted SCF; at c x 1e4 H2 equals psi4 to 1e-8.
            H2 with one s shell per atom and two s fitting functions (a basis file written
            here) on 3 processes: one process has no shell, no units and no integrals,
            and the iterations equal those on one process to 1e-10.
`stored`    water on 3 processes against the stored-integral model (theory=hf and theory=mp2
            four=2, no fitting basis): the fit changes the SCF energy by 1.79e-5 Eh and E2 by
            6.8e-5 Eh. Both stay within 1e-4, and the SCF change equals the non-relativistic
            one (psi4 df minus pk, 1.794e-5) to 1e-6: the fit error of the model is that of its
            large components.
`tests`     TEST_VMNN on H2 on 1 and 3 processes: "Rmnn:", the matrix and max below 1e-10 (the
            stored against the direct three-index integrals), exit 0, no SCF; TEST_VNNNN: the
            fit error of the four-index spinor integrals, max=2.1796e-01 at c x 1e4, the largest
            self-repulsion error of the non-relativistic RITEST of the same sets (0.21795789,
            the (ss|ss) integral of the tightest s function), exit 0.
`bagel`     separate large- and small-component functions (tests/scf/data/cc-pvdz-rel2-split.in,
            the space BAGEL uses), point nuclei, the speed of light of BAGEL (137.035999139,
            ours 137.0359895, by MOLVANE_TEST_LIGHT_SCALE): water on 3 processes equals BAGEL's
            density-fitted DHF with the same fitting set to 1e-8 (-76.08532479).
`bagel_hcl` the same for HCl (-461.54329593; ours -461.5432959277, 14 iterations), about 6 s
            on 3 processes; on 1 and 2 processes the same iterations and energy to 1e-9. With
            our speed of light HCl lies 2.0e-7 lower (-461.5432961332), the 1/c^2 share of its
            relativistic shift of -1.45 Eh; water 7.8e-9.
`cases`     a gradient is refused before any work; theory=rihf and theory=rimp2df (a name that
            only begins with RIMP2) run the fitted SCF alone (no MP2 lines) at the energy of
            theory=hf fit=v.

BAGEL 1.2.2 (Debian): the inputs of tests/e2e/data/bagel_dhf/ with "df_basis": "cc-pvdz-jkfit"
(tests/e2e/data/bagel_dhf_ri/: inputs and outputs); its non-relativistic "hf" step gives water
-76.03036223, psi4's df energy below.

psi4 1.3.2: energy('mp2') with basis cc-pvdz-decon, puream, scf_type df, df_basis_scf and
df_basis_mp2 cc-pvdz-jkfit, mp2_type df, freeze_core true, e_convergence 1e-11, d_convergence
1e-9, symmetry c1, the geometries below in bohr (0.529177249 A/bohr; H2 at 1.4 bohr):
  water  SCF -76.0303622307  E2 -0.2189689393   (scf_type pk: SCF -76.0303801707)
  H2     SCF  -1.1310557934  E2 -0.0278894446"""

import os
import re
import tempfile

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "tests", "scf", "data")
energy = e2e.eng_energy
index = e2e.index
far = {"MOLVANE_TEST_LIGHT_SCALE": "1e4"}

psi4 = {"h2o": (-76.0303622307, -0.2189689393), "h2": (-1.1310557934, -0.0278894446)}
psi4_pk_h2o = -76.0303801707

molecules = {
    "h2": [(1, 0.0, 0.0, 0.0), (1, 0.0, 0.0, 1.4 * 0.529177249)],
    "hcl": [(17, 0.0, 0.0, 0.0), (1, 0.0, 0.0, 1.2746)],
    "h2o": [(8, 0.0, 0.0, 0.117790), (1, 0.0, 0.755453, -0.471161),
            (1, 0.0, -0.755453, -0.471161)],
}


def run(name, theory, control="", groups="", nodes=1, task="energy", env=None, four=2):
    text = "".join("  %d %.10f %.10f %.10f\n" % a for a in molecules[name])
    full_env = {"basis": basis_dir}
    full_env.update(env or {})
    basis = "" if "basis=" in control else "basis=cc-pvdz-rel%d.in" % four
    return e2e.run("$system memory=400 $end\n$control task=%s theory=%s four=%d %s %s $end\n"
                   % (task, theory, four, basis, control) + groups
                   + "$molecule\n cartesian\n" + text + "$end\n", nodes=nodes, env=full_env,
                   timeout=600)


def mp2_values(r):
    """E0, E2 and E of the MP2 block (None where missing)."""
    out = []
    for key in ("E0", "E2", "E "):
        i = index(r.lines, lambda l, k=key: l.startswith(" %s = " % k))
        out.append(float(r.lines[i].split("=")[1]) if i >= 0 else None)
    return out


iteration = re.compile(r"^ it=[ \d]\d: E= *-?\d+\.\d{12} g= *\d+\.\d{8} x= *\d+\.\d{8}$")
def it_energy(line):
    return float(re.search(r"E= *(-?\d+\.\d+)", line).group(1))


tight = "$scf convergence=1e-8 $end\n"


def close(a, b, tol):
    return a is not None and b is not None and abs(a - b) < tol


if e2e.part("limit"):
    r = run("h2o", "rimp2", "nucleus=point", tight, nodes=2, env=far)
    ours = run("h2o", "rimp2", "", tight, env=far, four=0)
    e0, e2, total = mp2_values(r)
    c.check(r.returncode == 0 and close(e0, psi4["h2o"][0], 1e-8),
            "water at c x 1e4: fitted DHF %r against psi4 df %r" % (e0, psi4["h2o"][0]), r)
    c.check(close(total, sum(psi4["h2o"]), 1e-8) and close(energy(r), sum(psi4["h2o"]), 1e-8),
            "water at c x 1e4: E %r against psi4 df-mp2 %r" % (energy(r), sum(psi4["h2o"])), r)
    c.check(close(energy(r), energy(ours), 1e-8),
            "water at c x 1e4: %r against our RIMP2 (four=0) %r" % (energy(r), energy(ours)), ours)

if e2e.part("processes"):
    runs = e2e.on_nodes(lambda n: run("h2", "rimp2", "", tight, nodes=n))
    one = runs[0]
    its = [l for l in one.lines if iteration.match(l)]
    c.check(one.returncode == 0 and len(its) >= 3 and " converged!" in one.lines,
            "H2 on 1 process: converged", one)
    for name in ("Coulomb Matrix", "Transformation (m|nn) -> (m|no)", "Exchange Matrix",
                 "SCF Equations"):
        c.check(any(l.startswith(" time: %s " % name) for l in one.lines),
                "timer %r" % name, one)
    c.check(" HF: No=2 N=28" in one.lines and " MP2: Nc=0 No=2 Nv=26 N=28" in one.lines,
            "H2: the SCF and MP2 headers", one)
    for n, r in zip((2, 3), runs[1:]):
        mine = [l for l in r.lines if iteration.match(l)]
        c.check(r.returncode == 0 and len(mine) == len(its)
                and all(close(it_energy(a), it_energy(b), 1e-10) for a, b in zip(mine, its)),
                "H2 on %d processes: the same iterations, energies to 1e-10" % n, r)
        c.check(all(close(a, b, 1e-10) for a, b in zip(mp2_values(r), mp2_values(one)))
                and close(energy(r), energy(one), 1e-10),
                "H2 on %d processes: E0, E2, E %r as on one %r" % (n, mp2_values(r),
                                                                  mp2_values(one)), r)
    tiny_dir = tempfile.mkdtemp(prefix="dhf-ri-tiny-")
    with open(os.path.join(tiny_dir, "tiny.in"), "w") as f:
        f.write("One s shell for H (both coefficient sets), two s fitting functions.\n\n\n"
                "$basis\n 1 1\n  0 1\n   8.0000000000e-01  1.0  1.0\n$end\n"
                "$basis2\n1 2\n0 1\n2.0000000000e+00 1.0\n0 1\n5.0000000000e-01 1.0\n$end\n")
    tiny = [run("h2", "hf", "fit=v basis=tiny.in", tight, nodes=n, env={"basis": tiny_dir})
            for n in (1, 3)]
    idle = [l for l in tiny[1].lines if re.match(r"^ +0 blocks, +0 integrals on node", l)]
    mine, its = ([l for l in t.lines if iteration.match(l)] for t in tiny)
    c.check(tiny[1].returncode == 0 and len(idle) == 1 and len(its) >= 2 and len(mine) == len(its)
            and all(close(it_energy(a), it_energy(b), 1e-10) for a, b in zip(mine, its))
            and close(energy(tiny[1]), energy(tiny[0]), 1e-10),
            "H2, two shells on 3 processes (one without work): %r as on one %r"
            % (energy(tiny[1]), energy(tiny[0])), tiny[1])
    r = run("h2", "rimp2", "nucleus=point", tight, nodes=3, env=far)
    e0, e2, total = mp2_values(r)
    c.check(close(e0, psi4["h2"][0], 1e-8) and close(energy(r), sum(psi4["h2"]), 1e-8),
            "H2 at c x 1e4 on 3 processes: %r %r against psi4 %r" % (e0, energy(r), psi4["h2"]), r)

if e2e.part("stored"):
    fitted = run("h2o", "rimp2", "nucleus=point", tight, nodes=3)
    stored = run("h2o", "mp2", "nucleus=point", tight, nodes=3)
    (f0, f2, _), (s0, s2, _) = mp2_values(fitted), mp2_values(stored)
    ok = None not in (f0, f2, s0, s2)
    c.check(ok and abs(f0 - s0) < 1e-4 and abs((f0 - s0) - (psi4["h2o"][0] - psi4_pk_h2o)) < 1e-6,
            "water: fitted DHF %r against stored %r (non-relativistic fit change %r)"
            % (f0, s0, psi4["h2o"][0] - psi4_pk_h2o), fitted)
    c.check(ok and abs(f2 - s2) < 1e-4, "water: fitted E2 %r against stored %r" % (f2, s2), fitted)

if e2e.part("tests"):
    for nodes in (1, 3):
        r = run("h2", "test_vmnn", "fit=v", nodes=nodes)
        m = [l for l in r.lines if l.startswith("max=")]
        c.check(r.returncode == 0 and "Rmnn:" in r.lines and len(m) == 1
                and float(m[0][4:]) < 1e-10 and " HF: No=2 N=28" not in r.lines,
                "TEST_VMNN on %d processes: %r" % (nodes, m), r)
    for nodes, env in ((3, None), (1, far)):
        r = run("h2", "test_vnnnn", "fit=v", nodes=nodes, env=env)
        m = [l for l in r.lines if l.startswith("max=")]
        c.check(r.returncode == 0 and len(m) == 1 and abs(float(m[0][4:]) - 0.2179) < 1e-3,
                "TEST_VNNNN on %d processes: %r" % (nodes, m), r)

bagel = {"h2o": -76.08532479, "hcl": -461.54329593}
bagel_light = {"MOLVANE_TEST_LIGHT_SCALE": repr(137.035999139 / 137.0359895)}
for name in ("h2o", "hcl"):
    if e2e.part("bagel" if name == "h2o" else "bagel_hcl"):
        split = lambda nodes: run(name, "hf", "fit=v nucleus=point basis=cc-pvdz-rel2-split.in",
                                  "$scf iterations=100 $end\n", nodes=nodes, env=bagel_light)
        counts = (3, 1, 2) if name == "hcl" else (3,)
        runs = dict(zip(counts, e2e.side_by_side([(n, lambda n=n: split(n), [])
                                                   for n in counts])))
        r = runs[3]
        c.check(r.returncode == 0 and " converged!" in r.lines and close(energy(r), bagel[name], 1e-8),
                "%s: fitted DHF %r against BAGEL %r" % (name, energy(r), bagel[name]), r)
        # The small-component fit functions magnify rounding that depends on the process count:
        # a metric inverse shared by the nodes put 1.6e-9 between 1 and 3 processes; with the
        # inverse on node 0 alone about 3e-10 is left, the size of the energy's own changes
        # between converged iterations on one process, so 1e-10 is not asked here.
        for n in counts[1:]:
            lines = [[l for l in runs[k].lines if iteration.match(l)] for k in (3, n)]
            c.check(len(lines[0]) == len(lines[1]) and close(energy(runs[n]), energy(r), 1e-9),
                    "%s on %d processes: %r, on 3: %r" % (name, n, energy(runs[n]), energy(r)),
                    runs[n])

if e2e.part("cases"):
    r = run("h2", "hf", "fit=v", task="gradient", nodes=2)
    c.check(r.returncode != 0 and "computes energies only" in r.stdout and " HF: No=" not in r.stdout,
            "a gradient is refused before the SCF", r)
    b = run("h2", "hf", "fit=v", tight)
    for theory in ("rihf", "rimp2df"):
        a = run("h2", theory, "", tight)
        c.check(a.returncode == 0 and close(energy(a), energy(b), 1e-10)
                and index(a.lines, lambda l: l.startswith(" MP2:")) < 0,
                "theory=%s four=2: the fitted SCF alone %r, as theory=hf fit=v %r"
                % (theory, energy(a), energy(b)), a)

c.finish()

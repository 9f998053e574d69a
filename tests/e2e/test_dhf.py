"""Dirac-Coulomb Hartree-Fock (`theory=hf four=2`, no fitting basis) end to end, with decontracted
cc-pVDZ (tests/scf/data/cc-pvdz-rel2.in, written by tests/tools/rel_basis.py: restricted kinetic
balance, the small-component set equal to the large one, so every function is one large
component with its own small component).

Parts:
`hcl`       HCl gradient on 1, 2 and 3 processes: the printed lines in order, the same iterations,
            energy and gradient to 1e-10, the spinor energies in Kramers pairs to 1e-8.
`restart`   water: `save=.` prints the "ce>" vector group; a saved file read back with `$guess read=1`
            converges in the first iteration at the same energy.
`limit`     the speed of light x 1e4 (MOLVANE_TEST_LIGHT_SCALE), point nuclei: water and HCl equal
            psi4 1.3.2 RHF (scf_type pk, e_convergence 1e-10, d_convergence 1e-8, basis
            cc-pvdz-decon, puream, the geometries below in bohr with 0.529177249 A/bohr) to 1e-6.
`ions`      one-electron ions, even-tempered s basis, point nucleus: H and He+ give the Dirac
            1s energy c^2 (sqrt(1 - Z^2/c^2) - 1) to 1e-6; Ne9+ and Ar17+ the lowest eigenvalue
            of the model's closed-form s matrices to 1e-8 (-50.0670057631 and -162.7140936348;
            the Dirac values are -50.0667420263 and -162.7048582150, the same basis with
            independent small-component coefficients gives -50.0665724425 and -162.6993804030).
`gradient`  the analytic gradient against central differences (+-1e-3 bohr) for water, HCl and
            HBr to 1e-5 Eh/bohr (the displaced runs start from the gradient run's spinors); HBr
            in decontracted STO-3G (tests/scf/data/sto-3g-rel2.in: a quarter of the time of
            cc-pVDZ), stretched to 1.50 Angstrom, where its gradient is 3.2e-2 Eh/bohr.
`cases`     water: iteration limits 1 and 2, the step bound, nc = 0, the gate before a gradient, and the
            requests this route refuses.
`split`     separate large- and small-component functions (tests/scf/data/cc-pvdz-rel2-split.in,
            rel_basis.py --separate: the restricted-kinetic-balance space with independent
            coefficients, the space BAGEL uses): water on 3 processes equals BAGEL's DHF to 1e-5
            (Kramers pairs, the core spinors first although the space has 80 negative-energy
            solutions); in decontracted STO-3G with separate functions the same energy and
            iterations on 1, 2 and 3 processes to 1e-10; the reader's dependence check with the
            small components.
`split_ions` Ar17+ with separate functions (30 even-tempered s functions, ratio 2 from 0.005 Z^2 to
            1e9, one p function) on 3 processes in a pool of 100 MB: the Dirac 1s energy to 1e-6.
`split_hcl` the same basis (cc-pvdz-rel2-split.in): HCl on 3 processes equals BAGEL's DHF to 1e-5
            in a pool of 200 MB (about 40 MB used; about 22 s, so not run by ctest).
`split_hcl_small` HCl in decontracted STO-3G with separate functions on 3 processes (pool 200 MB):
            the relativistic shift E(DHF) - E(HF) equals BAGEL's to 1e-6 (3.2e-7), HF equals
            psi4 1.3.2 (sto-3g-decon, scf_type pk, the geometry in bohr as below) to 1e-8.

BAGEL 1.2.2 inputs and outputs of the numbers below: tests/e2e/data/bagel_dhf/.

BAGEL 1.2.2 (Debian) on the same basis (its user basis file written from cc-pvdz-rel0.in), point
nuclei, c = 137.035999139, method "dhf" with gaunt and breit false, thresh 1e-10, density fitting
with cc-pvqz-jkfit / cc-pv5z-jkfit (the change is the fit error of the reference):
  water  HF -76.03038187 / -76.03038008   DHF -76.08534440 / -76.08534262
  HCl    HF -460.08995433 / -460.08995387  DHF -461.54332563 / -461.54332515
Ours (point nuclei): water DHF -76.0855427737, HCl -461.5676955645; HF as psi4 below. The
non-relativistic parts agree (to the fit error of 2e-6), the relativistic shifts differ by 0.4 %
(water, 2.0e-4 Eh) and 1.7 % (HCl, 2.4e-2 Eh): BAGEL expands large and small components with
independent coefficients (restricted kinetic balance over the same primitives), while here every
function carries its small component with a fixed coefficient, a smaller variational space whose
energy is not bounded below for point nuclei (tight s functions lower the one-electron energies
of Ne9+ and Ar17+ below the Dirac values, by 2.6e-4 and 9e-3 Eh with s exponents up to 1e5). The
difference therefore grows as Z^6 / c^4; `ions` checks the light ions where it is below 1e-6.
With separate large- and small-component functions (parts `split`, `split_hcl`) the space is
BAGEL's: water -76.0853427132 (9e-8 below BAGEL), HCl -461.5433273872 (2.2e-6 below), and the
one-electron ions stay above the Dirac values (29 and 30 even-tempered s functions, ratio 2, up to
1e9, one p function: Ne9+ -50.0667417573, 2.7e-7 above; Ar17+ -162.7048572108, 1.0e-6 above).
That Ar17+ gap is the basis, not the nuclear model (point nuclei in both), the convergence (a
one-electron ion converges at the first pass, g < 1e-8) or a fault: Ar17+, s exponents
0.005 Z^2 = 1.62 times powers of the ratio up to the top one, one p function 0.5 Z^2, point
nucleus, E - E(Dirac) with E(Dirac) = -162.7048582150:
  ratio 2,   to 1e9   30 s   +8.87e-7      ratio 2,   to 1e11  36 s   +7.18e-7
  ratio 2,   from 0.2 33 s   +8.38e-7      ratio 1.8, to 1e9   35 s   +1.84e-7
  ratio 1.8, to 1e10  39 s   +2.35e-8      ratio 1.6, to 1e9   44 s   +1.25e-7
  ratio 1.6, to 1e11  53 s   +1.87e-9
(Ne9+, ratio 2 from 0.5 to 1e9: +2.32e-7; ratio 1.8: +6.7e-9.) The energy stays above the
Dirac value and reaches it to 2e-9 as the spacing and the tightest exponent shrink: the ratio-2
spacing costs about 7e-7 and the top at 1e9 about 1.2e-7. The 5 GB these runs once took were
the four-component integral writer's array of a whole group quartet (60 s shells), not the
Fock build, which streams the record; the writer now works in windows of at most 32 MB."""

import math
import os
import re
import shutil
import tempfile
from concurrent.futures import ThreadPoolExecutor

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "tests", "scf", "data")
energy = e2e.eng_energy
index = e2e.index
bohr = 0.529177249
light = 137.0359895

psi4_rhf = {"h2o": -76.0303801707, "hcl": -460.0899560126}

molecules = {
    "hcl": [(17, 0.0, 0.0, 0.0), (1, 0.0, 0.0, 1.2746)],
    "hbr": [(35, 0.0, 0.0, 0.0), (1, 0.0, 0.0, 1.50)],
    "h2o": [(8, 0.0, 0.0, 0.117790), (1, 0.0, 0.755453, -0.471161),
            (1, 0.0, -0.755453, -0.471161)],
}


def molecule(name, shift=None, header=""):
    atoms = [list(a) for a in molecules[name]]
    if shift is not None:
        atom, axis, step = shift
        atoms[atom][1 + axis] += step * bohr
    return "$molecule\n%s cartesian\n" % header + "".join(
        "  %d %.10f %.10f %.10f\n" % tuple(a) for a in atoms) + "$end\n"


def dhf(name, control="", groups="", nodes=1, task="energy", shift=None, env=None,
        basis="cc-pvdz-rel2.in", directory=basis_dir, text=None, cwd=None, memory=800):
    text = text or molecule(name, shift)
    full_env = {"basis": directory}
    full_env.update(env or {})
    return e2e.run("$system memory=%d $end\n$control task=%s theory=hf four=2 basis=%s %s $end\n"
                   % (memory, task, basis, control) + groups + text, nodes=nodes, env=full_env,
                   timeout=900, cwd=cwd)


iteration = re.compile(r"^ it=[ \d]\d: E= *-?\d+\.\d{12} g= *\d+\.\d{8} x= *\d+\.\d{8}$")


def spinor_energies(r):
    """The spinor energies printed after " one-electron energies:" by group, {"nc": [...], ...}."""
    start = index(r.lines, lambda l: l == " one-electron energies:")
    groups, name = {}, None
    for line in r.lines[start + 1:] if start >= 0 else []:
        m = re.match(r"^ (nc|no|nv)=([ \d]{3}\d):$", line)
        if m:
            name = m.group(1)
            groups[name] = []
            continue
        if name is None or not re.match(r"^[ \d]{3}\d *-?\d+\.\d{8}( [ \d]{3}\d *-?\d+\.\d{8})*$",
                                        line):
            break
        groups[name] += [float(e) for e in re.findall(r"-?\d+\.\d{8}", line)]
    return groups


def check_report(r, what, nodes, counts):
    ls = r.lines
    c.check(r.returncode == 0, what + ": exit 0", r)
    s = index(ls, lambda l: l == " S,T,V Integrals:")
    c.check(s > 0 and ls[s - 1] == "", what + ": the integral title after an empty line", r)
    per_node = [i for i, l in enumerate(ls)
                if re.match(r"^ {1,}\d+ blocks, {1,}\d+ integrals on node {1,2}\d$", l)]
    total = index(ls, lambda l: re.match(r"^ {1,}\d+ blocks, {1,}\d+ integrals total$", l)
                  is not None)
    c.check(len(per_node) == (nodes if nodes > 1 else 0) and all(s < i < total for i in per_node),
            what + ": %d per-node lines before the total" % nodes, r)
    c.check(total > s and re.match(r"^ sparsity=\d+\.\d$", ls[total + 1]) is not None,
            what + ": the total and the sparsity", r)
    h = index(ls, lambda l: l == " HF: No=%d N=%d" % counts, total)
    c.check(h > total and ls[h - 1] == "", what + ": the HF title", r)
    its = [i for i, l in enumerate(ls) if iteration.match(l)]
    c.check(its and its[0] == h + 1 and its[:-1] == list(range(its[0], its[-2] + 1)),
            what + ": consecutive iteration lines", r)
    c.check(its and ls[its[-1] - 1] == " converged!", what + ": converged! before the last pass", r)
    t = [index(ls, lambda l, n=n: l.startswith(" time: " + n), its[-1] if its else 0)
         for n in ("Fock Matrix", "SCF Equations")]
    c.check(its and t[0] == its[-1] + 1 and t[1] == t[0] + 1, what + ": the SCF timers", r)
    o = index(ls, lambda l: l == " one-electron energies:")
    c.check(o > t[1] and ls[o - 1] == "", what + ": the spinor energies after the timers", r)
    return [ls[i] for i in its]


if e2e.part("hcl"):
    runs = dict(zip((1, 2, 3), e2e.on_nodes(lambda n: dhf("hcl", nodes=n, task="gradient"))))
    lines = {n: check_report(r, "HCl on %d processes" % n, n, (18, 96)) for n, r in runs.items()}
    r1 = runs[1]
    groups = spinor_energies(r1)
    c.check([len(groups.get(k, [])) for k in ("nc", "no", "nv")] == [10, 8, 78],
            "HCl: 10 core, 8 occupied and 78 virtual spinors", r1)
    every = groups.get("nc", []) + groups.get("no", []) + groups.get("nv", [])
    c.check(len(every) == 96 and all(abs(every[2 * k] - every[2 * k + 1]) < 1e-8
                                     for k in range(48)), "HCl: Kramers pairs to 1e-8", r1)
    c.check(every == sorted(every[:10]) + sorted(every[10:18]) + sorted(every[18:]),
            "HCl: each space in ascending order", r1)
    nv = index(r1.lines, lambda l: l == " nv=  78:")
    c.check(nv > 0 and r1.lines[nv + 1].startswith("  19 ") and len(r1.lines[nv + 1]) == 4 * 20 - 1,
            "HCl: four entries a line from spinor 19", r1)
    for t in ("One-Electron Gradient", "Two-Electron Gradient"):
        c.check(index(r1.lines, lambda l, t=t: l.startswith(" time: " + t)) > nv,
                "HCl: the timer %s after the spinor energies" % t, r1)
    e1, g1 = energy(r1), e2e.eng_gradient(r1)
    c.check(len(g1) == 2 and abs(g1[0][2] + g1[1][2]) < 1e-9, "HCl: a gradient summing to 0", r1)
    for n in (2, 3):
        rn = runs[n]
        same = [abs(float(re.search(r"E= *(\S+)", a).group(1))
                    - float(re.search(r"E= *(\S+)", b).group(1))) <= 1e-10
                for a, b in zip(lines[1], lines[n])]
        c.check(len(lines[n]) == len(lines[1]) and all(same),
                "HCl: the same iterations on 1 and %d processes" % n, rn)
        en, gn = energy(rn), e2e.eng_gradient(rn)
        c.check(None not in (e1, en) and abs(e1 - en) <= 1e-10 and len(gn) == 2
                and all(abs(x - y) <= 1e-10 for a, b in zip(g1, gn) for x, y in zip(a, b)),
                "HCl: the same energy and gradient on 1 and %d processes" % n, rn)
        c.check(spinor_energies(rn) == groups, "HCl: the same spinor energies on %d" % n, rn)

if e2e.part("restart"):
    r = dhf("h2o", "save=.", nodes=2)
    c.check(r.returncode == 0 and "\nce>$vector\n" in r.stdout and "\nce>$end\n" in r.stdout,
            "save=.: the ce> vector group", r)
    work = tempfile.mkdtemp(prefix="molvane-dhf-")
    saved = os.path.join(work, "h2o.vec")
    first = dhf("h2o", "save=%s" % saved, nodes=3)
    c.check(first.returncode == 0 and os.path.getsize(saved) == 4 + 8 * 80 + 16 * 80 * 80,
            "the saved spinor file", first)
    again = dhf("h2o", "save=%s" % saved, "$guess read=1 $end\n", nodes=2)
    its = [l for l in again.lines if iteration.match(l)]
    c.check(again.returncode == 0 and len(its) == 2 and again.lines.count(" converged!") == 1,
            "read=1: converged in the first iteration", again)
    c.check(None not in (energy(first), energy(again))
            and abs(energy(first) - energy(again)) < 1e-10, "read=1: the same energy", again)
    os.remove(saved)
    os.rmdir(work)

if e2e.part("limit"):
    far = {"MOLVANE_TEST_LIGHT_SCALE": "1e4"}
    for name, nodes in (("h2o", 2), ("hcl", 3)):
        r = dhf(name, "nucleus=point", "$scf convergence=1e-8 $end\n", nodes=nodes, env=far)
        e = energy(r)
        c.check(e is not None and abs(e - psi4_rhf[name]) < 1e-6,
                "%s: c x 1e4 %r against psi4 RHF %r" % (name, e, psi4_rhf[name]), r)

def one_electron_model(z, exponents):
    """The lowest eigenvalue of the one-electron model of this route for s functions of the
    given exponents (point nucleus): every function chi carries the small component
    (sigma.p / 2c) chi, so H = T + V + W / 4c^2 and the metric S + T / 2c^2, W = <grad chi|V|grad
    chi> (closed forms for normalised s Gaussians), solved by Cholesky and Jacobi."""
    n = len(exponents)
    norm = [(2 * a / math.pi) ** 0.75 for a in exponents]
    h = [[0.0] * n for _ in range(n)]
    m = [[0.0] * n for _ in range(n)]
    for i, a in enumerate(exponents):
        for j, b in enumerate(exponents):
            p, nn = a + b, norm[i] * norm[j]
            s = (math.pi / p) ** 1.5 * nn
            t = 3 * a * b / p * s
            h[i][j] = t - z * 2 * math.pi / p * nn - 8 * math.pi * a * b * z / p ** 2 * nn / (
                4 * light * light)
            m[i][j] = s + t / (2 * light * light)
    low = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i + 1):
            x = m[i][j] - sum(low[i][k] * low[j][k] for k in range(j))
            low[i][j] = math.sqrt(x) if i == j else x / low[j][j]
    inv = [[0.0] * n for _ in range(n)]
    for i in range(n):
        inv[i][i] = 1 / low[i][i]
        for j in range(i):
            inv[i][j] = -sum(low[i][k] * inv[k][j] for k in range(j, i)) / low[i][i]
    a = [[sum(inv[i][k] * h[k][l] * inv[j][l] for k in range(n) for l in range(n))
          for j in range(n)] for i in range(n)]
    for _ in range(100):
        if sum(a[i][j] ** 2 for i in range(n) for j in range(n) if i != j) < 1e-26:
            break
        for p in range(n):
            for q in range(p + 1, n):
                if a[p][q] == 0:
                    continue
                th = (a[q][q] - a[p][p]) / (2 * a[p][q])
                t = (1 if th >= 0 else -1) / (abs(th) + math.sqrt(th * th + 1))
                cs, sn = 1 / math.sqrt(t * t + 1), t / math.sqrt(t * t + 1)
                for k in range(n):
                    a[k][p], a[k][q] = cs * a[k][p] - sn * a[k][q], sn * a[k][p] + cs * a[k][q]
                for k in range(n):
                    a[p][k], a[q][k] = cs * a[p][k] - sn * a[q][k], sn * a[p][k] + cs * a[q][k]
    return min(a[i][i] for i in range(n))


if e2e.part("ions"):
    # H and He+ against the Dirac value (s exponents up to 1e7); Ne9+ and Ar17+, whose energies
    # in this model fall below the Dirac values as tighter functions are added, against the
    # model's own closed-form matrices (s exponents up to 1e5).
    work = tempfile.mkdtemp(prefix="molvane-dhf-ions-")
    path = os.path.join(work, "ions.in")
    cases = ((1, 1e7, 1), (2, 1e7, 3), (10, 1e5, 2), (18, 1e5, 1))
    lines = ["Even-tempered s functions (ratio 2 from 0.005 Z^2) and three p functions.", "",
             "", "$basis"]
    s_sets = {}
    for z, top, _ in cases:
        s = [0.005 * z * z * 2.0 ** k for k in range(60) if 0.005 * z * z * 2.0 ** k < top]
        s_sets[z] = s
        p = [0.5 * z * z, 0.1 * z * z, 0.02 * z * z]
        lines.append(" %d %d" % (z, len(s) + len(p)))
        lines += ["  0 1\n   %.10e  1.0  1.0" % a for a in reversed(s)]
        lines += ["  1 1\n   %.10e  1.0  1.0  1.0  1.0" % a for a in p]
    lines.append("$end")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    for z, top, nodes in cases:
        text = "$molecule\n charge=%d\n multiplicity=2\n cartesian\n  %d 0.0 0.0 0.0\n$end\n" % (
            z - 1, z)
        r = dhf(None, "nucleus=point", "$scf convergence=1e-9 core=0,0 $end\n", nodes=nodes,
                basis="ions.in", directory=work, text=text)
        e = energy(r)
        if z <= 2:
            exact = light * light * (math.sqrt(1 - (z / light) ** 2) - 1)
            c.check(e is not None and abs(e - exact) < 1e-6,
                    "Z = %d: 1s energy %r against the Dirac value %r" % (z, e, exact), r)
        else:
            model = one_electron_model(z, s_sets[z])
            c.check(e is not None and abs(e - model) < 1e-8,
                    "Z = %d: 1s energy %r against the model's matrices %r" % (z, e, model), r)
    os.remove(path)
    os.rmdir(work)

if e2e.part("gradient"):
    # The displaced energies start from the spinors of the gradient run (a copy each) and run on
    # one process each, side by side (the process count is checked by `hcl`; three processes of
    # these molecules spend much of their time waiting for each other).
    conv = "$scf convergence=1e-8 $end\n"
    work = tempfile.mkdtemp(prefix="molvane-dhf-gradient-")
    cases = (("h2o", 2, ((1, 1),), "cc-pvdz-rel2.in"), ("hcl", 3, ((1, 2),), "cc-pvdz-rel2.in"),
             ("hbr", 3, ((1, 2),), "sto-3g-rel2.in"))

    def gradient_run(name, nodes, basis):
        central = os.path.join(work, name + ".vec")
        return dhf(name, "save=%s" % central, conv, nodes=nodes, task="gradient", basis=basis)

    def displaced(name, shift, basis):
        start = os.path.join(work, "%s-%d-%d-%+g.vec" % ((name,) + shift))
        shutil.copy(os.path.join(work, name + ".vec"), start)
        # Converged to 1e-6: the energy's error is of second order in the spinors' (about
        # 1e-12 Eh, against the 1e-5 Eh/bohr x 2e-3 bohr the differences resolve).
        return energy(dhf(name, "save=%s" % start, "$scf convergence=1e-6 $end\n"
                          "$guess read=1 $end\n", shift=shift, basis=basis))

    jobs = []
    for name, nodes, coords, basis in cases:
        first = len(jobs)
        jobs.append((nodes, lambda name=name, nodes=nodes, basis=basis:
                     gradient_run(name, nodes, basis), []))
        jobs += [(1, lambda r, name=name, shift=(atom, axis, s * 1e-3), basis=basis:
                  displaced(name, shift, basis), [first])
                 for atom, axis in coords for s in (1, -1)]
    results = e2e.side_by_side(jobs)
    at = 0
    for name, nodes, coords, basis in cases:
        r = results[at]
        g = e2e.eng_gradient(r)
        c.check(r.returncode == 0 and len(g) == len(molecules[name]) and
                os.path.exists(os.path.join(work, name + ".vec")), name + ": gradient run", r)
        for k, (atom, axis) in enumerate(coords):
            ep, em = results[at + 1 + 2 * k:at + 3 + 2 * k]
            fd = (ep - em) / 2e-3 if None not in (ep, em) else None
            an = g[atom][axis] if len(g) > atom else None
            c.check(fd is not None and an is not None and abs(fd - an) < 1e-5,
                    "%s: dE/dx(%d, %d) analytic %r, central difference %r" % (name, atom, axis, an,
                                                                               fd))
        at += 1 + 2 * len(coords)
    shutil.rmtree(work, ignore_errors=True)

bagel_dhf = {"h2o": -76.08534262, "hcl": -461.54332515}  # cc-pv5z-jkfit, see above

if e2e.part("split"):
    # Against BAGEL in cc-pVDZ on 3 processes; the same iterations on 1, 2 and 3 processes in
    # decontracted STO-3G with separate functions (the same distributed integrals and Fock
    # build at a fifth of the cost).
    split = "cc-pvdz-rel2-split.in"
    one = lambda n, basis: dhf("h2o", "nucleus=point", "$scf convergence=1e-8 $end\n", nodes=n,
                               basis=basis)
    bagel = one(3, split)
    e3 = energy(bagel)
    c.check(bagel.returncode == 0 and e3 is not None
            and abs(e3 - bagel_dhf["h2o"]) < 1e-5 and " converged!" in bagel.lines,
            "water, separate functions: %r against BAGEL %r" % (e3, bagel_dhf["h2o"]), bagel)
    groups = spinor_energies(bagel)
    c.check([len(groups.get(k, [])) for k in ("nc", "no", "nv")] == [2, 8, 150]
            and -20.6 < groups["nc"][0] < -20.5 and groups["no"][0] > -2,
            "water, separate functions: the O 1s spinors as core, 150 virtual ones", bagel)
    every = groups.get("nc", []) + groups.get("no", [])
    c.check(len(every) == 10 and all(abs(every[2 * k] - every[2 * k + 1]) < 1e-8
                                     for k in range(5)), "water, separate: Kramers pairs", bagel)
    small = "sto-3g-rel2-split.in"
    runs = dict(zip((1, 2, 3), e2e.side_by_side([(n, lambda n=n: one(n, small), [])
                                                  for n in (1, 2, 3)])))
    lines = {n: [l for l in r.lines if iteration.match(l)] for n, r in runs.items()}
    e1 = energy(runs[1])
    c.check(runs[1].returncode == 0 and e1 is not None and " converged!" in runs[1].lines,
            "water, separate functions in STO-3G: converged", runs[1])
    for n in (2, 3):
        en = energy(runs[n])
        same = len(lines[n]) == len(lines[1]) and all(
            abs(float(re.search(r"E= *(\S+)", a).group(1))
                - float(re.search(r"E= *(\S+)", b).group(1))) <= 1e-10
            for a, b in zip(lines[1], lines[n]))
        c.check(en is not None and e1 is not None and abs(en - e1) <= 1e-10 and same,
                "water, separate: the same iterations and energy on 1 and %d processes" % n,
                runs[n])
    # The dependence check of the reader weighs the small components too: the same exponent
    # with small-component sets 0 and k is two functions (above), twice with k is one.
    work = tempfile.mkdtemp(prefix="molvane-dhf-split-")
    with open(os.path.join(work, "twice.in"), "w") as f:
        f.write("$basis\n 1 3\n  0 1\n   1.0 1.0 0.0\n  0 1\n   1.0 1.0 2.0\n"
                "  0 1\n   1.0 1.0 2.0\n$end\n")
    text = "$molecule\n cartesian\n  1 0.0 0.0 0.0\n  1 0.0 0.0 0.74\n$end\n"
    r = dhf(None, basis="twice.in", directory=work, text=text, nodes=3)
    c.check(r.returncode != 0 and r.stdout.count(
        "basis: shells 2 and 3 (L=0) of atom 1 (element 1) are linearly dependent") == 1,
        "the same four-component function twice: refused", r)
    os.remove(os.path.join(work, "twice.in"))
    os.rmdir(work)

if e2e.part("split_ions"):
    # Ar17+ with separate large- and small-component functions (the space of `split`, bounded
    # below): 30 even-tempered s functions (ratio 2 from 0.005 Z^2 to 1e9) and one p function,
    # point nucleus, against the Dirac 1s energy to 1e-6 (8.9e-7 above it, the basis error: see
    # the notes), in a pool of 100 MB (the four-component integral writer once took 6.5 GB for
    # these 60 s shells).
    work = tempfile.mkdtemp(prefix="molvane-dhf-split-ions-")
    lines = ["Even-tempered s functions, one p function; large and small components apart.", "",
             "", "$basis"]
    cases = ((18, 3),)
    for z, _ in cases:
        shells = [(0, 0.005 * z * z * 2.0 ** k) for k in range(60)
                  if 0.005 * z * z * 2.0 ** k < 1e9][::-1] + [(1, 0.5 * z * z)]
        lines.append(" %d %d" % (z, 2 * len(shells)))
        for l, a in shells:
            k = 2 * light / math.sqrt((2 * l + 3) * a)  # small component of unit norm
            for small in (0.0, k):
                lines.append("  %d 1\n   %.10e" % (l, a) + ("  1.0  %.12e" % small) * (l + 1))
    lines.append("$end")
    with open(os.path.join(work, "split-ions.in"), "w") as f:
        f.write("\n".join(lines) + "\n")
    for z, nodes in cases:
        text = "$molecule\n charge=%d\n multiplicity=2\n cartesian\n  %d 0.0 0.0 0.0\n$end\n" % (
            z - 1, z)
        r = dhf(None, "nucleus=point", "$scf convergence=1e-9 core=0,0 $end\n", nodes=nodes,
                basis="split-ions.in", directory=work, text=text, memory=100)
        e = energy(r)
        exact = light * light * (math.sqrt(1 - (z / light) ** 2) - 1)
        c.check(r.returncode == 0 and e is not None and 0 < e - exact < 1e-6,
                "Z = %d, separate functions: 1s energy %r above the Dirac value %r by less than "
                "1e-6" % (z, e, exact), r)
    shutil.rmtree(work, ignore_errors=True)

if e2e.part("split_hcl"):
    r = dhf("hcl", "nucleus=point", "$scf convergence=1e-8 $end\n", nodes=3,
            basis="cc-pvdz-rel2-split.in", memory=200)
    e = energy(r)
    c.check(r.returncode == 0 and e is not None and abs(e - bagel_dhf["hcl"]) < 1e-5,
            "HCl, separate functions: %r against BAGEL %r" % (e, bagel_dhf["hcl"]), r)

if e2e.part("split_hcl_small"):
    # HCl in decontracted STO-3G with separate functions (sto-3g-rel2-split.in), the check of
    # `split_hcl` in seconds: BAGEL's fit misses HF of this basis by 2.3e-5 (psi4 -455.9172285999,
    # BAGEL -455.91725196), so the relativistic shift E(DHF) - E(HF) is compared, in which the
    # fit error cancels (BAGEL's shift changes by 1e-8 from cc-pvqz-jkfit to cc-pv5z-jkfit).
    bagel_shift = -457.03604004 - -455.91725196
    rel = dhf("hcl", "nucleus=point", "$scf convergence=1e-8 $end\n", nodes=3,
              basis="sto-3g-rel2-split.in", memory=200)
    plain = e2e.run("$system memory=200 $end\n$control task=energy theory=hf basis=sto-3g-rel0.in "
                    "$end\n$scf convergence=1e-8 $end\n" + molecule("hcl"),
                    env={"basis": basis_dir})
    e, e0 = energy(rel), energy(plain)
    c.check(plain.returncode == 0 and e0 is not None and abs(e0 - -455.9172285999) < 1e-8,
            "HCl, decontracted STO-3G: HF %r against psi4 -455.9172285999" % e0, plain)
    c.check(rel.returncode == 0 and None not in (e, e0)
            and abs((e - e0) - bagel_shift) < 1e-6,
            "HCl, separate functions: the shift %r against BAGEL's %r" % (
                None if None in (e, e0) else e - e0, bagel_shift), rel)

if e2e.part("cases"):
    # Iteration limit 1: one canonicalising pass; 2: one rotation (step bound 0.125), then the
    # canonicalising pass; neither converges.
    for limit in (1, 2):
        r = dhf("h2o", "", "$scf iterations=%d $end\n" % limit, nodes=2)
        its = [l for l in r.lines if iteration.match(l)]
        c.check(r.returncode == 0 and len(its) == limit and " converged!" not in r.lines
                and " no convergence!" in r.lines, "iterations=%d: %d passes" % (limit, limit), r)
        c.check(its and its[0].endswith(" x=0.12500000"), "the first step bounded by 0.125", r)
    r = dhf("h2o", "", "$scf iterations=2 $end\n", nodes=3, task="gradient")
    c.check(r.returncode != 0 and "SCF is far from convergence" in r.stdout,
            "a gradient after 2 iterations: the gate stops it", r)
    # No core spinors: the core group is printed empty.
    r = dhf("h2o", "", "$scf core=0,0 $end\n")
    nc = index(r.lines, lambda l: l == " nc=   0:")
    c.check(r.returncode == 0 and nc > 0 and r.lines[nc + 1] == " no=  10:",
            "nc = 0: the empty core group", r)
    refusals = (
        ("ccsd", "", "energy", "theory CCSD has no Dirac-Coulomb form"),
        ("hf", "fit=v", "gradient", "computes energies only"),
    )
    for theory, control, task, text in refusals:
        r = e2e.run("$system memory=800 $end\n$control task=%s theory=%s four=2 "
                    "basis=cc-pvdz-rel2.in %s $end\n" % (task, theory, control) + molecule("h2o"),
                    env={"basis": basis_dir})
        c.check(r.returncode != 0 and text in r.stdout and " HF: No=" not in r.stdout,
                "theory=%s %s task=%s refused before the SCF: %r" % (theory, control, task, text),
                r)

c.finish()

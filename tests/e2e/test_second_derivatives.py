"""Second derivatives of the SCF theories end to end. Hartree-Fock has no analytic second
derivatives in this build, so every task that needs them takes central differences of analytic
gradients, converged tightly: task=hessian with HF and with PBE and derivative=numeric, exact=1
of an optimisation and of a Cartesian saddle search with HF; derivative=analytic is refused
before any SCF (the analytic Kohn-Sham Hessian has its own test, test_dft_hessian.py). The
HF/cc-pVDZ frequencies, zero-point energy, enthalpy and free energy of water and formamide
agree with psi4's analytic RHF Hessian (data/psi4_frequencies.json, made by
data/psi4_frequencies.py)."""

import json
import os
import re

import e2e
import opt_e2e as oe

c = e2e.Checker()
source = e2e.args().source
here = os.path.dirname(os.path.abspath(__file__))
basis_dir = os.path.join(source, "data", "basis")
with open(os.path.join(here, "data", "psi4_frequencies.json")) as f:
    psi4 = json.load(f)
KCAL = 627.5095515769344
TIGHT = " SCF convergence of the differentiated gradients: 1.0e-09"


def molecule(atoms, header=""):
    lines = ["$molecule units=bohr%s" % header, " cartesian"]
    lines += ["  %d %.12f %.12f %.12f" % tuple(a) for a in atoms]
    return "\n".join(lines) + "\n$end\n"


def run(control, atoms, groups="", nodes=1, header=""):
    return e2e.run("$control %s $end\n" % control + molecule(atoms, header) + groups,
                   nodes=nodes, env={"basis": basis_dir}, timeout=900)


def thermo_total(r):
    """U, H, G (kcal/mol) of the total row of the first thermochemistry table."""
    for line in r.lines:
        words = line.split()
        if words and words[0] == "total" and len(words) == 6:
            return [float(v) for v in words[3:6]]
    return None


def zpve(r):
    for line in r.lines:
        m = re.match(r"^ ZPVE = +([\d.]+) a\.u\. = +([\d.]+) kcal/mol$", line)
        if m:
            return float(m.group(2))
    return None


def dipole_derivatives(r):
    """The rows of "Dx=" in the last energy block: per Cartesian coordinate d(mu x, y, z)."""
    rows, inside = [], False
    for line in r.lines:
        if line.startswith("eng>$Energy"):
            rows, inside = [], False
        elif line.startswith("eng> Dx="):
            inside = True
            rows.append([float(v) for v in line[8:].split()])
        elif inside and line.startswith("eng>") and not re.match(r"^eng>( *[A-Za-z]+=|\$)", line):
            rows.append([float(v) for v in line[4:].split()])
        else:
            inside = False
    return rows


water = psi4["water"]["atoms_bohr"]

if e2e.part("refusals"):
    # derivative=analytic names derivative=numeric and stops before any SCF.
    r = run("task=hessian theory=hf derivative=analytic basis=cc-pvdz.in", water)
    c.check(r.returncode != 0, "hf analytic Hessian: refused", r)
    c.contains(r, "Analytic second derivatives of theory HF are not available in this build: "
               "leave derivative out of $control, or give derivative=numeric",
               "hf analytic Hessian: the message names derivative=numeric")
    c.check("Hartree-Fock Equations" not in r.stdout, "hf analytic Hessian: no SCF ran", r)

if e2e.part("hf_routes"):
    # exact=1 in redundant internal coordinates: every step's Hessian by differences; the
    # minimum is psi4's.
    start = [list(a) for a in water]
    start[1][2] += 0.05
    start[2][1] -= 0.04
    # The optimisation on 3 processes, then on 1.
    optimize = lambda nodes: run("task=optimize theory=hf basis=cc-pvdz.in", start,
                                 "$optimize exact=1 $end\n", nodes=nodes)
    done = {nodes: optimize(nodes) for nodes in (3, 1)}
    for nodes in (1, 3):
        r = done[nodes]
        blocks = oe.energy_blocks(r)
        c.check(r.returncode == 0 and "OPTIMIZATION CONVERGED" in r.stdout,
                "hf exact=1 on %d nodes: converged" % nodes, r)
        c.check(blocks and all(b[2] and any(abs(g) > 1e-7 for g in b[1]) for b in blocks[:-1]),
                "hf exact=1 on %d nodes: every block holds a gradient and a Hessian" % nodes, r)
        c.has_line(r, TIGHT, "hf exact=1 on %d nodes: the convergence is printed" % nodes)
        e = e2e.eng_energy(r)
        final = [float(l[7:]) for l in r.lines if l.startswith("eng> E=")]
        c.check(final and abs(final[-1] - psi4["water"]["energy"]) < 1e-7,
                "hf exact=1 on %d nodes: minimum energy %s (psi4 %.9f)"
                % (nodes, final[-1] if final else e, psi4["water"]["energy"]), r)

# A Cartesian saddle search with exact=1: ammonia's planar inversion saddle point. A part of its
# own on one processor: in hf_routes, which holds three for its run on three, it ran alone for
# the last third of the entry's time.
if e2e.part("nh3_saddle"):
    nh3 = [[7, 0.0, 0.0, 0.05], [1, 1.90, 0.0, 0.0], [1, -0.95, 1.62, 0.0],
           [1, -0.95, -1.66, 0.0]]
    r = run("task=optimize theory=hf basis=cc-pvdz.in", nh3,
            "$optimize cartesian=1 saddle=1 exact=1 $end\n")
    blocks = oe.energy_blocks(r)
    c.check(r.returncode == 0 and "OPTIMIZATION CONVERGED" in r.stdout,
            "nh3 saddle exact=1: converged", r)
    c.check(blocks and blocks[0][2] and any(abs(g) > 1e-4 for g in blocks[0][1]),
            "nh3 saddle exact=1: the first block holds a gradient and a Hessian", r)

if e2e.part("pbe"):
    # derivative=numeric takes differences on the Kohn-Sham route too.
    r = run("task=hessian derivative=numeric basis=def2-svp.in", water, "$thermo sigma=2 $end\n")
    c.check(r.returncode == 0, "pbe water Hessian: exit 0", r)
    c.contains(r, "\n NUMERICAL COMPUTATION OF SECOND DERIVATIVES\n", "pbe: differences")
    c.has_line(r, TIGHT, "pbe: the convergence is printed")
    freq = e2e.frequencies(r)
    c.check(len(freq) == 3 and all(f > 1000 for f in freq), "pbe water frequencies %s" % freq, r)

for name in ("water", "formamide"):
    if not e2e.part(name):
        continue
    want = psi4[name]
    r = run("task=hessian theory=hf basis=cc-pvdz.in", want["atoms_bohr"],
            "$thermo sigma=%d $end\n" % want["symmetry_number"], nodes=3 if name == "water" else 2)
    c.check(r.returncode == 0, "%s: exit 0" % name, r)
    c.has_line(r, TIGHT, "%s: the convergence is printed" % name)
    freq = e2e.frequencies(r)
    ref = want["frequencies"]
    worst = max((abs(a - b) for a, b in zip(freq, ref)), default=1e9)
    c.check(len(freq) == len(ref) and worst < 0.2,
            "%s: frequencies within %.3f cm-1 of psi4 (%s; psi4 %s)" % (name, worst, freq, ref), r)
    # The dipole derivatives of the tightly converged gradients keep the translational sum
    # rule: moving every atom alike leaves the dipole of a neutral molecule unchanged.
    dx = dipole_derivatives(r)
    n = len(want["atoms_bohr"])
    worst = max((abs(sum(dx[3 * a + b][comp] for a in range(n))) for b in range(3)
                 for comp in range(3)), default=1.0) if len(dx) == 3 * n else 1.0
    c.check(worst < 1e-5, "%s: dipole derivatives sum to %.1e over the atoms" % (name, worst), r)
    z = zpve(r)
    c.check(z is not None and abs(z - want["zpve"] * KCAL) < 0.005,
            "%s: ZPVE %s kcal/mol (psi4 %.4f)" % (name, z, want["zpve"] * KCAL), r)
    total = thermo_total(r)
    for k, key in ((1, "enthalpy_correction"), (2, "gibbs_correction")):
        value = total[k] if total else None
        c.check(value is not None and abs(value - want[key] * KCAL) < 0.005,
                "%s: %s %s kcal/mol (psi4 %.4f)" % (name, key, value, want[key] * KCAL), r)

c.finish()

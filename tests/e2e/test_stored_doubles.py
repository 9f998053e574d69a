"""CCD_OLD and CID_OLD end to end (theory keyword through the dispatcher, the stored integrals, the
spin-blocked pair records and the AO particle ladder): water/cc-pVDZ with the O 1s orbital frozen
against psi4 1.3.2's CID (detci, ../correlation/reference/cc_psi4.json) and the spin-orbital CCD of
tests/tools/cc_spin_orbital.py on psi4's integrals (cc_spin_orbital.json), the same report on 1, 2
and 3 processes, the result records ("eng> E=" the total), the closed-shell CID_OLD gradient and
relaxed dipole against those of theory CID (checked against psi4 and central differences in
test_cc_gradient.py), and the stops before the reference.

The geometry is given in bohr, converted with psi4's constant."""

import json
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
with open(os.path.join(source, "tests", "e2e", "data", "hf_reference.json")) as f:
    hf_reference = json.load(f)
reference_dir = os.path.join(source, "tests", "correlation", "reference")
with open(os.path.join(reference_dir, "cc_psi4.json")) as f:
    psi4 = json.load(f)["results"]["h2o/cc-pvdz"]
with open(os.path.join(reference_dir, "cc_spin_orbital.json")) as f:
    spin_orbital = json.load(f)["results"]["h2o/cc-pvdz"]

TOTAL = re.compile(r"^ Total Energy = +(-?\d+\.\d{10})$")
BLOCK = [r" E2aa = +-?\d\.\d{8}  T2aa = \d\.\d{8}", r" E2bb = +-?\d\.\d{8}  T2bb = \d\.\d{8}",
         r" E2ab = +-?\d\.\d{8}  T2ab = \d\.\d{8}", r" E2   = +-?\d\.\d{8}  T2   = \d\.\d{8}",
         r" Iteration  0:", r" noo=10", r" Eaa = +-?\d\.\d{8} Taa = +\d\.\d{8} Gaa = +\d\.\d{8}",
         r" Ebb = +-?\d\.\d{8} Tbb = +\d\.\d{8} Gbb = +\d\.\d{8}",
         r" Eab = +-?\d\.\d{8} Tab = +\d\.\d{8} Gab = +\d\.\d{8}",
         r" E   = +-?\d\.\d{8} T   = +\d\.\d{8} G   = +\d\.\d{8}"]


def text(theory, task="energy", groups=""):
    t = "$control theory=%s task=%s basis=cc-pvdz.in $end\n" % (theory, task)
    t += "$scf convergence=1e-9 $end\n" + groups
    return t + e2e.reference_molecule(hf_reference, "h2o")


def report(r, header):
    start = e2e.index(r.lines, lambda l: l == header)
    end = e2e.index(r.lines, lambda l: TOTAL.match(l) is not None, max(start, 0))
    if start < 0 or end < 0:
        return None
    return [l for l in r.lines[start:end + 1] if not l.startswith(" time:")]


def total(r):
    for line in r.lines:
        m = TOTAL.match(line)
        if m:
            return float(m.group(1))
    return None


if e2e.part("water"):
    for theory, header, want in (
            ("ccd_old", " Coupled Cluster Equations with Double Substitutions:",
             spin_orbital["ccd"]),
            ("cid_old", " Configuration Interaction with Double Substitutions:",
             psi4["cid"]["total"])):
        runs = e2e.on_nodes(lambda n: e2e.run(text(theory), nodes=n, env={"basis": basis_dir}))
        r = runs[0]
        for n, rn in zip((1, 2, 3), runs):
            c.check(rn.returncode == 0, "%s: exit 0 on %d processes" % (theory, n), rn)
        # The report from the header to the total, timer lines aside, on 1, 2 and 3 processes.
        blocks = [report(rn, header) for rn in runs]
        c.check(blocks[0] and len(blocks[0]) > 20 and blocks[1] == blocks[0] and
                blocks[2] == blocks[0], "%s: the same report on 1, 2 and 3 processes" % theory,
                runs[2])
        c.has_line(r, " Nc=  1, Noa=  4, Nob=  4, Nva=  19, Nvb=  19, NT= 5776",
                   "%s: header" % theory)
        c.check(e2e.lines_in_order(r, BLOCK), "%s: the report blocks in order" % theory, r)
        e = total(r)
        c.check(e is not None and abs(e - want) < 1e-8,
                "%s: total %s against %.10f" % (theory, e, want), r)
        eng = e2e.eng_energy(r)
        c.check(e is not None and eng is not None and abs(eng - e) < 1e-8,
                "%s: eng> E= is the total (%s)" % (theory, eng), r)
        # The amplitude iteration of the closed-shell front end (theory CID, CCD) on the same
        # reference: the same energy.
        front = e2e.eng_energy(e2e.run(text(theory[:3]), env={"basis": basis_dir}))
        c.check(front is not None and eng is not None and abs(front - eng) < 1e-10,
                "%s: the front end's %s gives %s, this %s" % (theory, theory[:3], front, eng), r)
        if theory == "cid_old":
            c.check(any(l.startswith(" diis:") for l in r.lines) and
                    any(l.startswith(" T0  = ") for l in r.lines), "cid_old: diis and T0", r)
        for timer in ("integral transformation (nn|nj)", "integral transformation (ai|bj)",
                      "CI contributions <ab||cd>"):
            c.check(any(timer in l for l in r.lines), "%s: timer %s" % (theory, timer), r)

if e2e.part("h2"):
    # One occupied orbital on 1 and 3 processes (two nodes without rows): the same report and the
    # front end's energies; the unrestricted mode on 3 processes the same total.
    h2 = ("$molecule units=bohr\n cartesian\n  1 0.0 0.0 0.0\n  1 0.0 0.0 %.12f\n$end\n" %
          (0.74 / hf_reference["bohr_in_angstrom"]))
    for theory, header in (("ccd_old", " Coupled Cluster Equations with Double Substitutions:"),
                           ("cid_old", " Configuration Interaction with Double Substitutions:")):
        t = "$control theory=%s task=energy basis=cc-pvdz.in $end\n" % theory
        t += "$scf convergence=1e-9 $end\n" + h2
        runs = [e2e.run(t, nodes=n, env={"basis": basis_dir}) for n in (1, 3)]
        blocks = [report(rn, header) for rn in runs]
        c.check(all(rn.returncode == 0 for rn in runs) and blocks[0] and blocks[1] == blocks[0],
                "h2 %s: exit 0 and the same report on 1 and 3 processes" % theory, runs[1])
        c.has_line(runs[0], " noo= 1", "h2 %s: one pair" % theory)
        front = e2e.eng_energy(e2e.run(t.replace(theory, theory[:3]), env={"basis": basis_dir}))
        eng = e2e.eng_energy(runs[1])
        c.check(front is not None and eng is not None and abs(front - eng) < 1e-10,
                "h2 %s: the front end's %s gives %s, this %s" % (theory, theory[:3], front, eng),
                runs[1])
        # Unrestricted: the spin-orbital rows of one alpha and one beta orbital live on node 0.
        u = e2e.run(t.replace("$scf convergence=1e-9 $end", "$scf convergence=1e-9 restrict=0 $end"),
                    nodes=3, env={"basis": basis_dir})
        eu = total(u)
        c.check(u.returncode == 0 and eu is not None and abs(eu - total(runs[0])) < 1e-9,
                "h2 %s unrestricted on 3 processes: total %s, closed shell %s"
                % (theory, eu, total(runs[0])), u)

if e2e.part("open"):
    # The methyl radical, unrestricted, against the spin-orbital CCD and CID on psi4's UHF
    # integrals (cc_spin_orbital_open.json), on 1, 2 and 3 processes.
    with open(os.path.join(reference_dir, "cc_spin_orbital_open.json")) as f:
        ch3 = json.load(f)["results"]["ch3/cc-pvdz"]
    groups = "$scf restrict=0 iterations=100 $end\n"
    for theory, header in (("ccd_old", " Coupled Cluster Equations with Double Substitutions:"),
                           ("cid_old", " Configuration Interaction with Double Substitutions:")):
        t = "$control theory=%s task=energy basis=cc-pvdz.in $end\n" % theory
        t += "$scf convergence=1e-9 $end\n" + groups + e2e.reference_molecule(hf_reference, "ch3")
        runs = e2e.on_nodes(lambda n: e2e.run(t, nodes=n, env={"basis": basis_dir}))
        blocks = [report(rn, header) for rn in runs]
        c.check(all(rn.returncode == 0 for rn in runs) and blocks[0] and
                blocks[1] == blocks[0] and blocks[2] == blocks[0],
                "ch3 %s: exit 0 and the same report on 1, 2 and 3 processes" % theory, runs[2])
        e = total(runs[0])
        want = ch3[theory[:3]]
        c.check(e is not None and abs(e - want) < 1e-8,
                "ch3 %s: total %s against %.10f" % (theory, e, want), runs[0])
        eng = e2e.eng_energy(runs[0])
        c.check(e is not None and eng is not None and abs(eng - e) < 1e-8,
                "ch3 %s: eng> E= is the total" % theory, runs[0])
        # The particle ladder's batch sizes per iteration: CCD_OLD takes 6 + 3 same-spin and 12
        # alpha-beta pairs together, at most max(4, 3)^2 = 16 a batch; CID_OLD each block apart.
        passes = sum(1 for l in runs[0].lines if l.startswith(" Iteration "))
        noo = [l for l in runs[0].lines if l.startswith("noo=")]
        want_noo = ["noo=16"] if theory == "ccd_old" else ["noo=6", "noo=3", "noo=12"]
        c.check(passes > 3 and noo == want_noo * passes,
                "ch3 %s: the lines %s once per iteration" % (theory, want_noo), runs[0])

if e2e.part("gradient"):
    # The relaxed density of CID_OLD's amplitudes against the front end's CID (same equations, AO
    # ladder): energy, dipole and gradient, with and without the O 1s frozen, on 1, 2 and 3
    # processes (STO-3G), and frozen in cc-pVDZ (19 virtual orbitals) on 2 processes.
    def gradient_text(theory, basis, core, groups=""):
        t = "$control theory=%s task=gradient basis=%s.in $end\n" % (theory, basis)
        t += "$scf convergence=1e-10 core=%d %s$end\n" % (core, groups)
        return t + e2e.reference_molecule(hf_reference, "h2o")

    def values(r):
        block = e2e.energy_block_values(r)
        return e2e.eng_energy(r), block.get("D"), [x for row in e2e.eng_gradient(r) for x in row]

    for basis, core, nodes in (("sto-3g", 0, (1, 2, 3)), ("sto-3g", 1, (1, 2, 3)),
                               ("cc-pvdz", 1, (2,))):
        want = values(e2e.run(gradient_text("cid", basis, core), env={"basis": basis_dir}))
        for n in nodes:
            label = "%s core=%d cid_old on %d processes" % (basis, core, n)
            r = e2e.run(gradient_text("cid_old", basis, core), nodes=n, env={"basis": basis_dir})
            e, d, g = values(r)
            c.check(r.returncode == 0 and e is not None and want[0] is not None and
                    abs(e - want[0]) < 1e-10, "%s: E %s against CID %s" % (label, e, want[0]), r)
            c.check(d and want[1] and max(abs(x - y) for x, y in zip(d, want[1])) < 1e-8,
                    "%s: relaxed dipole %s against CID %s" % (label, d, want[1]), r)
            c.check(len(g) == 9 and len(want[2]) == 9 and
                    max(abs(x - y) for x, y in zip(g, want[2])) < 1e-8,
                    "%s: gradient %s against CID %s" % (label, g, want[2]), r)
            c.check(len(g) == 9 and max(abs(sum(g[k::3])) for k in range(3)) < 1e-8,
                    "%s: translational invariance" % label, r)
            # The density completes CID_OLD's own transformation instead of transforming again.
            c.check(not any(l == " Integral Transformation:" for l in r.lines),
                    "%s: the integrals transformed once" % label, r)
    # And against central differences of CID_OLD's own energies (cc-pVDZ, the O 1s frozen, one
    # coordinate of a hydrogen atom).
    def energy_at(shift):
        t = gradient_text("cid_old", "cc-pvdz", 1).replace("task=gradient", "task=energy")
        t = t[:t.index("$molecule")] + e2e.reference_molecule(hf_reference, "h2o", shift)
        return e2e.eng_energy(e2e.run(t, env={"basis": basis_dir}))

    print(e2e.check_gradient_differences(c, "cc-pvdz core=1 cid_old", r, energy_at, ((1, 1),), 3,
                                         1e-3))
    # Amplitudes that are no solution give no gradient (the SCF converges in 11 passes, CID_OLD
    # would need 14).
    r = e2e.run(gradient_text("cid_old", "sto-3g", 0, "iterations=12 "), nodes=2,
                env={"basis": basis_dir})
    c.check(r.returncode != 0 and not e2e.eng_gradient(r) and
            "\n The CID_OLD amplitude equations did not converge: no gradient" in r.stdout,
            "12 iterations: no gradient", r)

if e2e.part("stops"):
    # Refused before the reference: each message names what is needed.
    cases = [("cid_old", "energy", "$scf iterations=0 $end\n", "needs at least one iteration"),
             ("ccd_old", "gradient", "", "theory CCD_OLD has no analytic gradient"),
             ("ccd_old", "energy", "$integral direct=1 $end\n",
              "needs the stored two-electron integrals")]
    for theory, task, groups, message in cases:
        r = e2e.run(text(theory, task, groups), env={"basis": basis_dir})
        c.check(r.returncode != 0 and message in r.stdout + r.stderr and
                "Hartree-Fock Equations" not in r.stdout,
                "%s %s %s: refused before the reference" % (theory, task, groups.strip()), r)
    for theory, task, groups, message in (
            ("ccd_old", "energy", "$scf restrict=1 $end\n",
             "needs a closed-shell or an unrestricted reference"),
            ("cid_old", "gradient", "$scf restrict=0 $end\n", "no analytic gradient for an "
             "unrestricted reference")):
        r = e2e.run("$control theory=%s task=%s basis=cc-pvdz.in $end\n" % (theory, task) +
                    groups + e2e.reference_molecule(hf_reference, "ch3"), env={"basis": basis_dir})
        c.check(r.returncode != 0 and message in r.stdout + r.stderr and
                "Hartree-Fock Equations" not in r.stdout,
                "ch3 %s %s %s: refused before the reference" % (theory, task, groups.strip()), r)

c.finish()

"""The analytic gradient of the local MP2 in Foster-Boys orbitals (LMP2_N5) end to end: with
every virtual orbital in the domains (`$ci ecut=0`) the all-electron gradient of water/cc-pVDZ is
psi4 1.3.2's conventional MP2 gradient (../correlation/reference/mp2_psi4_gradient.json) and the
frozen-core one the program's own MP2 gradient, the same on 1, 2 and 3 processes; with real
domains (ethanol/STO-3G, `$ci ecut=1e-4`, where both localisations converge and their responses
move the gradient by up to 1e-4) the gradient against central differences of the LMP2_N5
energies, with the localisation response printed for the occupied and the virtual block. CCD is
invariant to rotations within the occupied and within the virtual orbitals, so the LCCD gradient
(water/cc-pVDZ, ethanol/STO-3G) and that of CCD&MP2 with the orbital basis as second basis are
the program's CCD gradient (checked against central differences in test_cc_gradient.py); with
STO-3G as second basis of cc-pVDZ the CCD&MP2 gradient matches central differences of its
energies (the response of the split of the virtual space and the overlaps with the second basis);
LCCD+MP2 of one water as its own fragment is LCCD, of the water dimer/STO-3G with the donor as
fragment it matches central differences of its energies. The local methods relax with their own
Z-vector solver (" it. %2d: g=%7.1e" lines): LCCD with the SCF's iteration limit, LCCD+MP2 with 64;
CCD&MP2, in canonical orbitals, with that of the canonical methods (" HF Response Contributions:").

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
with open(os.path.join(source, "tests", "correlation", "reference",
                       "mp2_psi4_gradient.json")) as f:
    psi4 = json.load(f)

RESPONSE = re.compile(r"^ it=[ \d]{2}\d: g=\d\.\de[-+]\d\d$")
# The first line of the Z-vector solve of the local methods (ccresp_local_relax).
ZVECTOR = r"^ it\.  0: g=\d\.\de[-+]\d\d$"


def run(theory, task, basis, groups="", molecule="h2o", nodes=1, shift=None, core=""):
    text = "$control theory=%s task=%s basis=%s.in $end\n" % (theory, task, basis)
    text += "$scf convergence=1e-10 %s$end\n" % core + groups
    return e2e.run(text + e2e.reference_molecule(hf_reference, molecule, shift), nodes=nodes,
                   env={"basis": basis_dir})


def flat(r):
    return [x for row in e2e.eng_gradient(r) for x in row]


def largest_difference(a, b):
    return max(abs(x - y) for x, y in zip(a, b)) if a and len(a) == len(b) else 1.0


if e2e.part("full"):
    full = "$ci ecut=0 $end\n"
    runs = e2e.on_nodes(
        lambda n: run("lmp2_n5", "gradient", "cc-pvdz", full, nodes=n, core="core=0 "))
    want = [x for row in psi4["h2o"]["gradient"] for x in row]
    g = flat(runs[0])
    c.check(runs[0].returncode == 0 and largest_difference(g, want) < 1e-7,
            "water all electrons, full domains: psi4's MP2 gradient (%.1e)" %
            largest_difference(g, want), runs[0])
    for n, r in zip((2, 3), runs[1:]):
        c.check(largest_difference(flat(r), g) < 1e-10,
                "water all electrons: the gradient on %d processes as on 1" % n, r)
    local = run("lmp2_n5", "gradient", "cc-pvdz", full)
    canonical = run("mp2", "gradient", "cc-pvdz", full)
    c.check(largest_difference(flat(local), flat(canonical)) < 1e-9,
            "water frozen core, full domains: the MP2 gradient (%.1e)" %
            largest_difference(flat(local), flat(canonical)), local)

if e2e.part("domains"):
    groups = "$ci ecut=1e-4 $end\n"
    runs = e2e.on_nodes(lambda n: run("lmp2_n5", "gradient", "sto-3g", groups, "ethanol", nodes=n))
    r = runs[0]
    full = e2e.eng_energy(run("lmp2_n5", "energy", "sto-3g", "$ci ecut=0 $end\n", "ethanol"))
    e = e2e.eng_energy(r)
    c.check(e is not None and full is not None and e > full + 1e-3,
            "ethanol ecut=1e-4: real domains (%s above the full ones)" %
            (None if e is None or full is None else e - full), r)
    lines = [l for l in r.lines if RESPONSE.match(l)]
    starts = [l for l in lines if l.startswith(" it=  0:")]
    c.check(len(starts) == 2 and float(starts[0].split("g=")[1]) > 1e-5
            and float(lines[-1].split("g=")[1]) < 1e-12,
            "ethanol: the response of the occupied and the virtual block, converged", r)
    c.check(e2e.lines_in_order(r, [r"^ Density Matrix Transformation:$", r"^ it=  0: g=.*",
                                   r"^ it=  0: g=.*", ZVECTOR]),
            "ethanol: back-transformation, two responses, relaxation in order", r)
    c.check(not any(l == " HF Response Contributions:" for l in r.lines),
            "ethanol: the local relaxation, not that of the canonical methods", r)
    for n, other in zip((2, 3), runs[1:]):
        c.check(largest_difference(flat(other), flat(r)) < 1e-10,
                "ethanol: the gradient on %d processes as on 1" % n, other)

    def energy_at(shift):
        return e2e.eng_energy(run("lmp2_n5", "energy", "sto-3g", groups, "ethanol", shift=shift))

    print(e2e.check_gradient_differences(c, "ethanol LMP2_N5", r, energy_at,
                                         ((0, 2), (1, 1), (2, 0)), 9, 1e-3, 2e-7))

if e2e.part("lccd"):
    # CCD is invariant to rotations among the occupied and among the virtual orbitals: the LCCD
    # gradient in Boys orbitals is the canonical CCD gradient (itself checked against central
    # differences in test_cc_gradient.py), with every electron correlated and with frozen core.
    for label, core in (("all electrons", "core=0 "), ("frozen core", "")):
        runs = [run("lccd", "gradient", "cc-pvdz", "$ci ecut=1e-4 $end\n", nodes=n, core=core)
                for n in ((1,) if core else (1, 2, 3))]
        canonical = run("ccd", "gradient", "cc-pvdz", core=core)
        g = flat(runs[0])
        c.check(runs[0].returncode == 0 and largest_difference(g, flat(canonical)) < 1e-8,
                "water %s: the LCCD gradient is the CCD one (%.1e)" %
                (label, largest_difference(g, flat(canonical))), runs[0])
        for n, r in zip((2, 3), runs[1:]):
            c.check(largest_difference(flat(r), g) < 1e-10,
                    "water LCCD %s: the gradient on %d processes as on 1" % (label, n), r)
    c.check(e2e.lines_in_order(runs[0], [r"^ Density Matrix Transformation:$",
                                         r"^ it=  0: g=.*", ZVECTOR]),
            "water LCCD: back-transformation, localisation response, relaxation in order",
            runs[0])
    # Ethanol/STO-3G: ten localised occupied orbitals whose responses move the gradient.
    local = run("lccd", "gradient", "sto-3g", molecule="ethanol")
    canonical = run("ccd", "gradient", "sto-3g", molecule="ethanol")
    c.check(local.returncode == 0 and
            largest_difference(flat(local), flat(canonical)) < 1e-8,
            "ethanol: the LCCD gradient is the CCD one (%.1e)" %
            largest_difference(flat(local), flat(canonical)), local)

if e2e.part("ccd_mp2"):
    # CCD&MP2 with the orbital basis as second basis solves the CCD equations in another form
    # (MP2 residual plus the CCD terms of v = u, multipliers of that residual): its gradient is
    # the canonical CCD gradient.
    runs = e2e.on_nodes(lambda n: run("ccd&mp2", "gradient", "cc-pvdz", nodes=n))
    canonical = run("ccd", "gradient", "cc-pvdz")
    g = flat(runs[0])
    c.check(runs[0].returncode == 0 and largest_difference(g, flat(canonical)) < 1e-8,
            "water CCD&MP2: the CCD gradient (%.1e)" % largest_difference(g, flat(canonical)),
            runs[0])
    c.check(e2e.lines_in_order(runs[0], [r"^ CCD\+MP2: No=4, Nv=19,19 Nvvoo=5776,5776$",
                                         r"^ it\.  0: G =.*", r"^ Density Matrix Transformation:$",
                                         r"^ HF Response Contributions:$"]),
            "water CCD&MP2: amplitudes, multipliers, back-transformation, relaxation in order",
            runs[0])
    c.check(not any(RESPONSE.match(l) for l in runs[0].lines),
            "water CCD&MP2: no localisation response in canonical orbitals", runs[0])
    for n, r in zip((2, 3), runs[1:]):
        c.check(largest_difference(flat(r), g) < 1e-10,
                "water CCD&MP2: the gradient on %d processes as on 1" % n, r)

if e2e.part("ccd_mp2_second"):
    # Orbital basis cc-pVDZ, second basis STO-3G: CCD in the two virtual directions STO-3G
    # represents best, MP2 in the other 17. The energy depends on that split, which follows the
    # geometry through the overlaps with the second basis: the gradient against central
    # differences of the energies, on 1, 2 and 3 processes.
    folder = e2e.named_sets_basis_dir(basis_dir, (("dz", "cc-pvdz.in"), ("min", "sto-3g.in")))

    def second_run(task, nodes=1, shift=None):
        text = "$control theory=ccd&mp2 task=%s basis=two.in $end\n" % task
        molecule = e2e.reference_molecule(hf_reference, "h2o", shift).replace(
            " cartesian\n", " cartesian\n set=dz&min\n")
        return e2e.run(text + "$scf convergence=1e-10 $end\n" + molecule, nodes=nodes,
                       env={"basis": folder})

    runs = e2e.on_nodes(lambda n: second_run("gradient", nodes=n))
    r = runs[0]
    c.check(e2e.lines_in_order(r, [r"^ Nc=1 No=4 Nv=2\+17 N=24,7$",
                                   r"^ CCD\+MP2: No=4, Nv=2,19 Nvvoo=64,5776$",
                                   r"^ it\.  0: G =.*", r"^ Density Matrix Transformation:$",
                                   r"^ HF Response Contributions:$"]),
            "water CCD&MP2 dz&min: amplitudes, multipliers, back-transformation, relaxation", r)
    for n, other in zip((2, 3), runs[1:]):
        c.check(largest_difference(flat(other), flat(r)) < 1e-10,
                "water CCD&MP2 dz&min: the gradient on %d processes as on 1" % n, other)
    print(e2e.check_gradient_differences(
        c, "water CCD&MP2 dz&min", r,
        lambda shift: e2e.eng_energy(second_run("energy", shift=shift)),
        ((0, 2), (1, 1), (2, 0)), 3, 1e-3, 2e-7))

# The water dimer (Angstrom; the donor, first fragment, before the "/"), for LCCD+MP2.
DIMER = ((8, -1.551007, -0.114520, 0.0), (1, -1.934259, 0.762503, 0.0),
         (1, -0.599677, 0.040712, 0.0), None, (8, 1.350625, 0.111469, 0.0),
         (1, 1.680398, -0.373741, -0.758561), (1, 1.680398, -0.373741, 0.758561))


def dimer(shift=None):
    """The molecule group of DIMER in bohr, `shift` = (atom, axis, step) moving one coordinate
    (atoms counted without the fragment separator)."""
    bohr = hf_reference["bohr_in_angstrom"]
    lines, k = ["$molecule units=bohr", " cartesian"], 0
    for a in DIMER:
        if a is None:
            lines.append(" /")
            continue
        x = [v / bohr for v in a[1:]]
        if shift and shift[0] == k:
            x[shift[1]] += shift[2]
        lines.append("  %d %.12f %.12f %.12f" % (a[0], x[0], x[1], x[2]))
        k += 1
    return "\n".join(lines) + "\n$end\n"


def dimer_run(task, nodes=1, shift=None):
    text = "$control theory=lccd+mp2 task=%s basis=sto-3g.in $end\n" % task
    return e2e.run(text + "$scf convergence=1e-10 $end\n" + dimer(shift), nodes=nodes,
                   env={"basis": basis_dir})


if e2e.part("lccd_mp2"):
    # One water as its own first fragment: the small space is the large one, LCCD.
    whole = run("lccd+mp2", "gradient", "cc-pvdz")
    lccd = run("lccd", "gradient", "cc-pvdz")
    c.check(whole.returncode == 0 and largest_difference(flat(whole), flat(lccd)) < 1e-8,
            "water as its own fragment: the LCCD+MP2 gradient is the LCCD one (%.1e)" %
            largest_difference(flat(whole), flat(lccd)), whole)
    # The water dimer/STO-3G with the donor as first fragment (No = 4, Nv = 2 of NO = 8, NV = 4):
    # CCD in the donor's corner, MP2 elsewhere.
    runs = e2e.on_nodes(lambda n: dimer_run("gradient", nodes=n))
    r = runs[0]
    c.check(e2e.lines_in_order(r, [r"^       No= 4 Nv=  2 M=  7$",
                                   r"^ Density Matrix Transformation:$", r"^ it=  0: g=.*",
                                   r"^ it=  0: g=.*", ZVECTOR]),
            "dimer: small space, back-transformation, two responses, relaxation in order", r)
    for n, other in zip((2, 3), runs[1:]):
        c.check(largest_difference(flat(other), flat(r)) < 1e-10,
                "dimer LCCD+MP2: the gradient on %d processes as on 1" % n, other)
    print(e2e.check_gradient_differences(
        c, "dimer LCCD+MP2", r, lambda shift: e2e.eng_energy(dimer_run("energy", shift=shift)),
        ((0, 0), (2, 1), (3, 0), (4, 2)), 6, 1e-3, 1e-7))

if e2e.part("limits"):
    # The Z-vector equations of LCCD (and LMP2_N5) take the SCF's iteration limit, those of
    # LCCD+MP2 their own (64): with `$scf iterations=5` (the SCF itself stops there unconverged
    # and the run goes on) water/cc-pVDZ as its own fragment relaxes to convergence in more than
    # five iterations, the same lines on 1, 2 and 3 processes, while LCCD stops after five with
    # the line that says so and the note on the gradient.
    zvector = re.compile(r"^ it\.[ \d]{2}\d: g=\d\.\de[-+]\d\d$")
    runs = e2e.on_nodes(
        lambda n: run("lccd+mp2", "gradient", "cc-pvdz", nodes=n, core="iterations=5 "))
    z = [l for l in runs[0].lines if zvector.match(l)]
    c.check(runs[0].returncode == 0 and len(z) > 5 and float(z[-1].split("g=")[1]) < 1e-10
            and not any("Z-vector equations not converged" in l for l in runs[0].lines),
            "LCCD+MP2: %d iterations past the SCF's limit of 5, converged" % len(z), runs[0])
    for n, r in zip((2, 3), runs[1:]):
        c.check([l for l in r.lines if zvector.match(l)] == z,
                "LCCD+MP2: the same Z-vector lines on %d processes" % n, r)
    r = run("lccd", "gradient", "cc-pvdz", core="iterations=5 ")
    c.check(r.returncode == 0 and len([l for l in r.lines if zvector.match(l)]) == 5
            and e2e.lines_in_order(r, [r"^ it\.  4: g=.*",
                                       r"^ Z-vector equations not converged after 5 iterations: "
                                       r"g=\d\.\de-\d\d$",
                                       r"^ The gradient below belongs to a Z-vector relaxation "
                                       r"that did not converge .*"]),
            "LCCD: the Z-vector equations stop at the SCF's limit of 5 and say so", r)

c.finish()

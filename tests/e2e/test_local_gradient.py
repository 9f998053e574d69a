"""The analytic gradient of the local MP2 in Foster-Boys orbitals (LMP2_N5) end to end: with
every virtual orbital in the domains (`$ci ecut=0`) the all-electron gradient of water/cc-pVDZ is
psi4 1.3.2's conventional MP2 gradient (../correlation/reference/mp2_psi4_gradient.json) and the
frozen-core one the program's own MP2 gradient, the same on 1, 2 and 3 processes; with real
domains (ethanol/STO-3G, `$ci ecut=1e-4`, where both localisations converge and their responses
move the gradient by up to 1e-4) the gradient against central differences of the LMP2_N5
energies, with the localisation response printed for the occupied and the virtual block.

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
    runs = [run("lmp2_n5", "gradient", "cc-pvdz", full, nodes=n, core="core=0 ")
            for n in (1, 2, 3)]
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
    runs = [run("lmp2_n5", "gradient", "sto-3g", groups, "ethanol", nodes=n) for n in (1, 2, 3)]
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
                                   r"^ it=  0: g=.*", r"^ HF Response Contributions:$"]),
            "ethanol: back-transformation, two responses, relaxation in order", r)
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
                                         r"^ it=  0: g=.*", r"^ HF Response Contributions:$"]),
            "water LCCD: back-transformation, localisation response, relaxation in order",
            runs[0])

c.finish()

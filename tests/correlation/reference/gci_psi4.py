"""Writes tests/correlation/data/gci_psi4.txt for test_gci: psi4 1.3.2 detci on water (the
geometry of detci_solve_psi4.txt, bohr, C1, RHF with scf_type pk, the O 1s frozen with
frozen_docc [1]) in STO-3G and in the 6-31G basis of tests/correlation/data/basis_6-31g_ho.in
(handed to psi4 as its own basis block):

- energy('cisd') (STO-3G, 6-31G, cc-pVDZ) and energy('fci') (qc_module detci);
- H2 (bohr, nothing frozen) in cc-pVDZ: energy('fci'), which every GCI split of its two
  electrons gives;
- RAS CI with ex_level 2: ras1 the No doubly occupied correlated orbitals, ras2 the Nf active
  ones, ras3 the Nv virtual ones (at most two holes in ras1 and two electrons in ras3), with the
  number of determinants psi4 reports ("The CI space requires N determinants"). GCI's space is
  the same set only where that number equals its NT (psi4 also admits, for instance, two alpha
  holes with a beta particle); the test compares energies only there.

The lowest root; e_convergence and d_convergence 1e-10, r_convergence 1e-8. Run offline with
psi4 1.3.2 from the repository's top directory: psi4 tests/correlation/reference/gci_psi4.py"""

import os
import re
import sys

import psi4

sys.path.insert(0, os.path.join("tests", "correlation", "reference"))
from psi4_program_basis import gbs_of, symbols  # noqa: E402

psi4.set_output_file("gci_psi4.out", False)
atoms = [(8, 0.1, -0.2, 0.15), (1, 1.5, 0.9, -0.4), (1, -1.3, 1.1, 0.3)]
h2 = [(1, 0.0, 0.0, 0.0), (1, 0.1, 0.2, 1.4)]
here = os.path.join("tests", "correlation", "data")
gbs = gbs_of(os.path.join(here, "basis_6-31g_ho.in"))


def molecule(atoms):
    psi4.core.clean()
    psi4.core.clean_options()
    lines = ["0 1"] + ["%s %.10f %.10f %.10f" % (symbols[z], x, y, w) for z, x, y, w in atoms]
    return psi4.geometry("\n".join(lines + ["units bohr", "symmetry c1", "no_reorient",
                                             "no_com"]))


def determinants():
    with open("gci_psi4.out") as f:
        counts = re.findall(r"The CI space requires (\d+)", f.read())
    return int(counts[-1])


hash = chr(35)  # psi4 strips what follows this character even inside strings
out = [hash + " psi4 1.3.2 detci, water, C1, bohr, RHF scf_type pk, frozen_docc [1],",
       hash + " e/d_convergence 1e-10, r_convergence 1e-8; RAS cases: ras1 No, ras2 Nf, ras3 Nv,",
       hash + " ex_level 2, with psi4's determinant count;",
       hash + " written by tests/correlation/reference/gci_psi4.py",
       "molecule water", "atoms 3"] + ["%d %.10f %.10f %.10f" % a for a in atoms]
# (basis, name, method, (No, Nf, Nv)); the names begin with a letter for the test's table reader.
cases = [("sto3g", "cisd", "cisd", None), ("sto3g", "fci", "fci", None),
         ("sto3g", "ras_2_4_0", "detci", (2, 4, 0)), ("sto3g", "ras_2_2_2", "detci", (2, 2, 2)),
         ("six31g", "cisd", "cisd", None), ("six31g", "ras_0_5_7", "detci", (0, 5, 7)),
         ("six31g", "ras_2_3_7", "detci", (2, 3, 7)), ("ccpvdz", "cisd", "cisd", None)]


def run(basis, name, method, ras, atoms, frozen):
    mol = molecule(atoms)
    options = {"scf_type": "pk", "reference": "rhf", "e_convergence": 1e-10,
               "d_convergence": 1e-10, "r_convergence": 1e-8, "ci_maxiter": 200,
               "frozen_docc": [frozen], "qc_module": "detci", "puream": True}
    if basis == "sto3g":
        options["basis"] = "sto-3g"
    elif basis == "ccpvdz":
        options["basis"] = "cc-pvdz"
    else:
        psi4.basis_helper(gbs, name="water631g")
    if ras is not None:
        options.update({"ras1": [ras[0]], "ras2": [ras[1]], "ras3": [ras[2]], "ex_level": 2})
    psi4.set_options(options)
    e = psi4.energy(method)
    return ["nuclear %.14f" % mol.nuclear_repulsion_energy(),
            "%s_%s %.14f" % (basis, name, e),
            "%s_%s_determinants %d" % (basis, name, determinants())]


for case in cases:
    out += run(*case, atoms, 1)
# H2 (any split of two electrons is full CI), nothing frozen.
out += ["molecule h2", "atoms 2"] + ["%d %.10f %.10f %.10f" % a for a in h2]
out += run("ccpvdz", "fci", "fci", None, h2, 0)
with open(os.path.join(here, "gci_psi4.txt"), "w") as f:
    f.write("\n".join(out) + "\n")

"""Writes tests/correlation/data/detci_solve_psi4.txt for test_detci_solve: psi4 1.3.2 detci on
water (the geometry of detci_sigma_psi4.txt, bohr, C1, RHF with scf_type pk) in the 6-31G basis of
tests/correlation/data/basis_6-31g_ho.in (handed to psi4 as its own basis block, so that both
programs read the same numbers) and in cc-pVDZ, the O 1s frozen (frozen_docc [1]):

- energy('detci') with ex_level n and num_roots 3: the three lowest singlet roots;
- energy('fci') with num_roots 3 (6-31G).

e_convergence and d_convergence 1e-10, r_convergence 1e-7. Run offline with psi4 1.3.2 from the
repository's top directory: psi4 tests/correlation/reference/detci_solve_psi4.py"""

import os
import sys

import psi4

sys.path.insert(0, os.path.join("tests", "correlation", "reference"))
from psi4_program_basis import gbs_of, symbols  # noqa: E402

psi4.set_output_file("detci_solve_psi4.out", False)
atoms = [(8, 0.1, -0.2, 0.15), (1, 1.5, 0.9, -0.4), (1, -1.3, 1.1, 0.3)]
here = os.path.join("tests", "correlation", "data")


def molecule():
    psi4.core.clean()
    psi4.core.clean_options()
    lines = ["0 1"] + ["%s %.10f %.10f %.10f" % (symbols[z], x, y, w) for z, x, y, w in atoms]
    return psi4.geometry("\n".join(lines + ["units bohr", "symmetry c1", "no_reorient",
                                             "no_com"]))


gbs = gbs_of(os.path.join(here, "basis_6-31g_ho.in"))
hash = chr(35)  # psi4 strips what follows this character even inside strings
out = [hash + " psi4 1.3.2 detci, water, C1, bohr, RHF scf_type pk, e/d_convergence 1e-10,",
       hash + " r_convergence 1e-7, frozen_docc [1], num_roots 3: detci ex_level n and fci;",
       hash + " written by tests/correlation/reference/detci_solve_psi4.py",
       "molecule water", "atoms 3"] + ["%d %.10f %.10f %.10f" % a for a in atoms]
cases = [("631g", 2), ("631g", 3), ("631g", 4), ("631g", 0), ("ccpvdz", 2)]
for basis, level in cases:
    mol = molecule()
    if basis == "631g":
        psi4.basis_helper(gbs, name="water631g")
    options = {"scf_type": "pk", "reference": "rhf", "e_convergence": 1e-10,
               "d_convergence": 1e-10, "r_convergence": 1e-7, "ci_maxiter": 200,
               "frozen_docc": [1], "num_roots": 3}
    if basis == "ccpvdz":
        options["basis"] = "cc-pvdz"
        options["puream"] = True
    if level > 0:
        options["ex_level"] = level
    psi4.set_options(options)
    e = psi4.energy("detci" if level > 0 else "fci")
    roots = [psi4.variable("CI ROOT %d TOTAL ENERGY" % r) for r in range(3)]
    name = "%s_%s" % (basis, "ci%d" % level if level > 0 else "fci")
    out += ["nuclear_%s %.14f" % (basis, mol.nuclear_repulsion_energy()),
            "matrix %s" % name, " ".join("%.14f" % r for r in roots)]
with open(os.path.join(here, "detci_solve_psi4.txt"), "w") as f:
    f.write("\n".join(out) + "\n")

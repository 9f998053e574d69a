"""Writes tests/correlation/reference/ci_front_psi4.json for tests/e2e/test_ci_front.py: psi4
1.3.2 detci on water (the geometry of detci_solve_psi4.py, bohr, C1, RHF with scf_type pk) in the
6-31G basis of tests/correlation/data/basis_6-31g_ho.in (handed to psi4 as its own basis block),
the O 1s frozen (frozen_docc [1]), ex_level 2 and 3, and with no frozen core (frozen_docc [0])
ex_level 2, num_roots 3, opdm true: the three lowest singlet roots, the dipole moment of the
one-particle density of root 0 (electrons and nuclei, au) and the nuclear repulsion energy.
e_convergence and d_convergence 1e-10, r_convergence 1e-7. Run offline with psi4 1.3.2 from the
repository's top directory: psi4 tests/correlation/reference/ci_front_psi4.py"""

import json
import os
import sys

import psi4

sys.path.insert(0, os.path.join("tests", "correlation", "reference"))
from psi4_program_basis import gbs_of, symbols  # noqa: E402

psi4.set_output_file("ci_front_psi4.out", False)
atoms = [(8, 0.1, -0.2, 0.15), (1, 1.5, 0.9, -0.4), (1, -1.3, 1.1, 0.3)]
here = os.path.join("tests", "correlation", "data")

gbs = gbs_of(os.path.join(here, "basis_6-31g_ho.in"))
results = {}
for name, level, core in (("ci2", 2, 1), ("ci3", 3, 1), ("ci2_all", 2, 0)):
    psi4.core.clean()
    psi4.core.clean_options()
    lines = ["0 1"] + ["%s %.10f %.10f %.10f" % (symbols[z], x, y, w) for z, x, y, w in atoms]
    mol = psi4.geometry("\n".join(lines + ["units bohr", "symmetry c1", "no_reorient", "no_com"]))
    psi4.basis_helper(gbs, name="water631g")
    psi4.set_options({"scf_type": "pk", "reference": "rhf", "e_convergence": 1e-10,
                      "d_convergence": 1e-10, "r_convergence": 1e-7, "ci_maxiter": 200,
                      "frozen_docc": [core], "num_roots": 3, "ex_level": level, "opdm": True})
    e, wfn = psi4.properties("detci", properties=["dipole"], return_wfn=True)
    roots = [psi4.variable("CI ROOT %d TOTAL ENERGY" % r) for r in range(3)]
    dipole = [psi4.variable("CI ROOT 0 DIPOLE " + x) for x in "XYZ"]
    # psi4 reports dipoles in Debye.
    debye = psi4.constants.dipmom_au2debye
    results[name] = {"roots": roots, "dipole_root0_au": [d / debye for d in dipole],
                     "nuclear": mol.nuclear_repulsion_energy()}
with open(os.path.join("tests", "correlation", "reference", "ci_front_psi4.json"), "w") as f:
    json.dump({"settings": "psi4 1.3.2 detci, water/6-31G (basis_6-31g_ho.in), C1, bohr, "
               "RHF scf_type pk, frozen_docc [1] (ci2_all: [0]), num_roots 3, opdm, "
               "e/d_convergence 1e-10, "
               "r_convergence 1e-7", "results": results}, f, indent=1)

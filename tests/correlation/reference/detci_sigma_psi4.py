"""Writes tests/correlation/data/detci_sigma_psi4.txt for test_detci_sigma: psi4 1.3.2 detci on
water/STO-3G (the geometry of casci_psi4.txt, bohr, C1, RHF with scf_type pk):

- CISD (energy('cisd'), qc_module detci) with no frozen orbital and with the O 1s frozen
  (frozen_docc [1]);
- CIS by detci (energy('detci'), ex_level 1, no frozen orbital, num_roots 6): the singlet roots,
  whose differences from root 0 are the CIS excitation energies.

The totals include the nuclear repulsion, written as well.

Run offline with psi4 1.3.2 from the repository's top directory:
psi4 tests/correlation/reference/detci_sigma_psi4.py"""

import os

import psi4

psi4.set_output_file("detci_sigma_psi4.out", False)
common = {"basis": "sto-3g", "scf_type": "pk", "reference": "rhf", "puream": True,
          "e_convergence": 1e-12, "d_convergence": 1e-10, "r_convergence": 1e-9,
          "ci_maxiter": 200, "qc_module": "detci"}
atoms = [(8, 0.1, -0.2, 0.15), (1, 1.5, 0.9, -0.4), (1, -1.3, 1.1, 0.3)]
symbols = {1: "H", 8: "O"}


def molecule():
    psi4.core.clean()
    psi4.core.clean_options()
    lines = ["0 1"] + ["%s %.10f %.10f %.10f" % (symbols[z], x, y, w) for z, x, y, w in atoms]
    return psi4.geometry("\n".join(lines + ["units bohr", "symmetry c1", "no_reorient",
                                             "no_com"]))


hash = chr(35)  # psi4 strips what follows this character even inside strings
out = [hash + " psi4 1.3.2 detci, water/STO-3G, C1, bohr, RHF scf_type pk, e_convergence 1e-12,",
       hash + " d_convergence 1e-10, r_convergence 1e-9; CISD (frozen_docc [0] and [1]) and",
       hash + " CIS (ex_level 1, num_roots 6, diag_method rsp); written by tests/correlation/reference/"
       "detci_sigma_psi4.py",
       "molecule water", "atoms 3"] + ["%d %.10f %.10f %.10f" % a for a in atoms]
mol = molecule()
psi4.set_options(dict(common, frozen_docc=[0]))
e_scf = psi4.energy("scf")
e0 = psi4.energy("cisd")
out += ["nuclear %.14f" % mol.nuclear_repulsion_energy(), "scf %.14f" % e_scf,
        "cisd_fc0 %.14f" % e0]
mol = molecule()
psi4.set_options(dict(common, frozen_docc=[1]))
out += ["cisd_fc1 %.14f" % psi4.energy("cisd")]
mol = molecule()
# Full diagonalisation: the Davidson iteration of this build does not finish here.
psi4.set_options(dict(common, frozen_docc=[0], ex_level=1, num_roots=6, diag_method="rsp"))
psi4.energy("detci")
roots = [psi4.variable("CI ROOT %d TOTAL ENERGY" % r) for r in range(6)]
out += ["matrix cis_roots", " ".join("%.14f" % e for e in roots)]
with open(os.path.join("tests", "correlation", "data", "detci_sigma_psi4.txt"), "w") as f:
    f.write("\n".join(out) + "\n")

"""Writes tests/correlation/data/casci_psi4.txt for test_casci: psi4 1.3.2 full CI in STO-3G
with every orbital active (freeze_core false, C1, geometries in bohr, scf_type pk) for

- water, closed shell (RHF reference, 441 determinants): the lowest root, and the four lowest
  roots of the Ms = 0 space without spin-flip symmetry (ms0 false: singlets and the Ms = 0
  components of triplets);
- triplet CH2 (ROHF reference, multiplicity 3, Na = 5, Nb = 3): the lowest root.

The totals include the nuclear repulsion, which is written as well. Full CI does not depend on
the orbitals, so the test may build its own.

Run offline with psi4 1.3.2 from the repository's top directory:
psi4 tests/correlation/reference/casci_psi4.py"""

import os

import psi4

psi4.set_output_file("casci_psi4.out", False)
common = {"basis": "sto-3g", "scf_type": "pk", "freeze_core": False, "puream": True,
          "e_convergence": 1e-12, "d_convergence": 1e-10, "r_convergence": 1e-9,
          "ci_maxiter": 200, "qc_module": "detci"}

molecules = {
    "water": ("0 1", [(8, 0.1, -0.2, 0.15), (1, 1.5, 0.9, -0.4), (1, -1.3, 1.1, 0.3)], "rhf"),
    "ch2_triplet": ("0 3", [(6, 0.0, 0.0, 0.0), (1, 1.9, 0.0, 0.8), (1, -1.9, 0.0, 0.8)], "rohf"),
}
symbols = {1: "H", 6: "C", 8: "O"}

hash = chr(35)  # psi4 strips what follows this character even inside strings
out = [hash + " psi4 1.3.2 full CI, STO-3G, every orbital active (freeze_core false), scf_type pk,",
       hash + " C1, bohr, e_convergence 1e-12, d_convergence 1e-10, r_convergence 1e-9 (detci);",
       hash + " written by tests/correlation/reference/casci_psi4.py"]
for name, (charge, atoms, reference) in molecules.items():
    psi4.core.clean()
    psi4.core.clean_options()
    lines = [charge] + ["%s %.10f %.10f %.10f" % (symbols[z], x, y, w) for z, x, y, w in atoms]
    mol = psi4.geometry("\n".join(lines + ["units bohr", "symmetry c1", "no_reorient", "no_com"]))
    psi4.set_options(dict(common, reference=reference))
    e_fci, wfn = psi4.energy("fci", return_wfn=True)
    out += ["molecule %s" % name, "atoms %d" % len(atoms)]
    out += ["%d %.10f %.10f %.10f" % a for a in atoms]
    out += ["nuclear %.14f" % mol.nuclear_repulsion_energy(), "fci %.14f" % e_fci]
    if name == "water":
        psi4.core.clean()
        # Full diagonalisation: the Davidson iteration of this build does not finish here.
        psi4.set_options(dict(common, reference=reference, ms0=False, num_roots=4,
                              diag_method="rsp"))
        psi4.energy("fci")
        roots = [psi4.variable("CI ROOT %d TOTAL ENERGY" % r) for r in range(4)]
        out += ["matrix roots", " ".join("%.14f" % e for e in roots)]
with open(os.path.join("tests", "correlation", "data", "casci_psi4.txt"), "w") as f:
    f.write("\n".join(out) + "\n")

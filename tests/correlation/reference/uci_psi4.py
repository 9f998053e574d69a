"""Reference energies of test_cin_u_kernels: psi4 1.3.2 detci full CI from ROHF orbitals (detci
refuses UHF references) for the OH radical (doublet) and triplet CH2 in STO-3G, and CI(2), CI(3)
with the frozen O 1s for water in STO-3G (ground state). scf_type pk, C1, bohr, no frozen core
for the full CI. Full CI is invariant under the rotations that take ROHF into UHF orbitals.

Run offline with psi4 1.3.2 from the repository's top directory:
psi4 tests/correlation/reference/uci_psi4.py
It writes tests/correlation/reference/uci_psi4.json."""

import json

import psi4

psi4.set_output_file("uci_psi4.out", False)
psi4.set_memory("1 GB")
psi4.set_num_threads(1)
common = {"basis": "sto-3g", "scf_type": "pk", "e_convergence": 1e-12, "d_convergence": 1e-10,
          "r_convergence": 1e-9, "ci_maxiter": 200, "qc_module": "detci"}
out = {}

molecules = {
    "oh": ("0 2\nO 0.0 0.0 0.0\nH 0.0 0.0 1.85\n", "rohf"),
    "ch2": ("0 3\nC 0.0 0.0 0.0\nH 0.0 1.80 1.20\nH 0.0 -1.80 1.20\n", "rohf"),
}
for name, (geometry, reference) in molecules.items():
    psi4.core.clean()
    psi4.geometry(geometry + "symmetry c1\nno_reorient\nno_com\nunits bohr\n")
    psi4.set_options(dict(common, reference=reference, freeze_core=False))
    e_scf = psi4.energy("scf")
    e_fci = psi4.energy("fci")
    out[name] = {"rohf": e_scf, "fci": e_fci}

# Water, closed shell (bohr), frozen O 1s, CI(2) and CI(3) ground states.
psi4.core.clean()
psi4.geometry("0 1\nO 0.0 0.0 0.2225\nH 0.0 1.4276 -0.8900\nH 0.0 -1.4276 -0.8900\n"
              "symmetry c1\nno_reorient\nno_com\nunits bohr\n")
water = {}
for level in (2, 3):
    psi4.set_options(dict(common, reference="rhf", freeze_core=True, ex_level=level))
    water["rhf"] = psi4.energy("scf")
    water["ci%d" % level] = psi4.energy("detci")
out["water"] = water

with open("tests/correlation/reference/uci_psi4.json", "w") as f:
    json.dump(out, f, indent=1)
    f.write("\n")

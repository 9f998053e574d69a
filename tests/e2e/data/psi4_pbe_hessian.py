# PBE/def2-SVP second derivatives of water from psi4 for tests/e2e/test_dft_hessian.py:
# hessian('pbe', dertype=1) (central differences of psi4's analytic gradients, 3-point) and the
# static polarisability of the coupled-perturbed Kohn-Sham equations, at psi4's PBE minimum
# (from the structure of examples/water-pbe.inp; psi4's differences leave out the rotations,
# so they compare only at a stationary point), written to psi4_pbe_hessian.json (bohr,
# Eh/bohr^2, atomic units).
# psi4 takes the exchange-correlation of the density matrix and the program that of the fitted
# density, so the two agree loosely (a few cm-1, about 1 % in alpha).
# Run offline: psi4 psi4_pbe_hessian.py   (psi4 1.3.2, Debian package; CI never runs it)
import json

import numpy as np
import psi4

psi4.set_memory("2 GB")
psi4.core.set_num_threads(2)
psi4.core.set_output_file("psi4_pbe_hessian.out", False)
mol = psi4.geometry("""
0 1
O 0.0000 0.0000 0.1173
H 0.0000 0.7572 -0.4692
H 0.0000 -0.7572 -0.4692
units angstrom
symmetry c1
no_reorient
no_com
""")
options = {"basis": "def2-svp", "df_basis_scf": "def2-svp-jfit", "scf_type": "df",
            "puream": True, "reference": "rks", "dft_radial_points": 99,
            "dft_spherical_points": 590, "e_convergence": 1e-11, "d_convergence": 1e-10,
            "points": 5, "disp_size": 0.005}
psi4.set_options(options)
psi4.set_options({"g_convergence": "gau_verytight"})
psi4.optimize("pbe", molecule=mol)
H, wfn = psi4.hessian("pbe", dertype=1, return_wfn=True, molecule=mol)
H = np.array(H)
vib = psi4.vibanal_wfn(wfn, hess=H)
freqs = [round(float(f.real), 3) for f in vib["omega"].data if f.real > 100]
psi4.properties("pbe", properties=["dipole_polarizabilities"], molecule=mol)
alpha = [[psi4.core.variable("DIPOLE POLARIZABILITY %s%s" % (a, b)) for b in "XYZ"] for a in "XYZ"]
geom = np.array(mol.geometry())
out = {
    "source": "psi4 1.3.2 hessian('pbe', dertype=1) and properties('pbe', "
              "properties=['dipole_polarizabilities'])",
    "options": options,
    "atoms_bohr": [[int(mol.Z(a))] + [float(x) for x in geom[a]] for a in range(mol.natom())],
    "hessian": [[float(v) for v in row] for row in H],
    "frequencies": freqs,
    "polarizability": alpha,
}
with open("psi4_pbe_hessian.json", "w") as f:
    json.dump(out, f, indent=1)

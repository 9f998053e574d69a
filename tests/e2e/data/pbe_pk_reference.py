# Reference energies for tests/e2e/test_dft_energy.py, made offline with psi4 1.3.2 (Debian):
#   psi4 pbe_pk_reference.py
# PBE/def2-SVP with the exact Coulomb matrix (scf_type pk), spherical functions, the
# exchange-correlation term of the density matrix on a (99 radial, 590 Lebedev) grid;
# RKS for water, UKS for the methyl radical (doublet). Geometries in Angstrom, as given.
# The printed values are copied into dft_energy_reference.json.
import psi4

psi4.set_memory("1 GB")
psi4.set_num_threads(1)
psi4.core.set_output_file("pbe_pk_reference.out", False)
molecules = {
    "h2o": """0 1
O  0.000000  0.000000  0.117790
H  0.000000  0.755453 -0.471161
H  0.000000 -0.755453 -0.471161
no_reorient
no_com
symmetry c1
""",
    "ch3": """0 2
C  0.000000  0.000000  0.000000
H  1.079000  0.000000  0.000000
H -0.539500  0.934441  0.000000
H -0.539500 -0.934441  0.000000
no_reorient
no_com
symmetry c1
""",
}
for name, geometry in molecules.items():
    psi4.core.clean()
    psi4.geometry(geometry)
    psi4.set_options({"basis": "def2-svp", "scf_type": "pk", "puream": True,
                      "reference": "uks" if name == "ch3" else "rks",
                      "dft_radial_points": 99, "dft_spherical_points": 590,
                      "e_convergence": 1e-10, "d_convergence": 1e-8})
    print("%s %.12f" % (name, psi4.energy("pbe")))

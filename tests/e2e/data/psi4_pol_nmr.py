# PBE/def2-SVP references for tests/e2e/test_polarizability.py and tests/e2e/test_nmr.py from
# psi4 1.3.2, written to psi4_pol_nmr.json (atomic units):
#  - the static polarisability of water (restricted coupled-perturbed Kohn-Sham,
#    properties('pbe', properties=['dipole_polarizabilities'])) at the structure of the tests;
#  - the electronic electrostatic potential at the nucleus of He, Ne and Ar
#    (oeprop(wfn, 'ESP_AT_NUCLEI'); for a lone atom it is the electrons' potential alone).
# psi4 takes the exchange-correlation of the density matrix, the program that of the fitted
# density: the polarisabilities agree to about 1 %, the potentials closely.
# Run offline: psi4 psi4_pol_nmr.py   (psi4 1.3.2, Debian package; CI never runs it)
import json

import psi4

psi4.set_memory("2 GB")
psi4.core.set_num_threads(2)
psi4.core.set_output_file("psi4_pol_nmr.out", False)
options = {"basis": "def2-svp", "df_basis_scf": "def2-svp-jfit", "scf_type": "df",
           "puream": True, "reference": "rks", "dft_radial_points": 99,
           "dft_spherical_points": 590, "e_convergence": 1e-11, "d_convergence": 1e-10}
psi4.set_options(options)
out = {"source": "psi4 1.3.2 properties('pbe', properties=['dipole_polarizabilities']) and "
                 "oeprop(wfn, 'ESP_AT_NUCLEI')", "options": options}
water = psi4.geometry("""
0 1
O 0.0 0.0 0.1173
H 0.0 0.7572 -0.4692
H 0.0 -0.7572 -0.4692
units angstrom
symmetry c1
no_reorient
no_com
""")
psi4.properties("pbe", properties=["dipole_polarizabilities"], molecule=water)
out["water_polarizability"] = [[psi4.core.variable("DIPOLE POLARIZABILITY %s%s" % (a, b))
                                for b in "XYZ"] for a in "XYZ"]
out["esp_at_nucleus"] = {}
for symbol in ("He", "Ne", "Ar"):
    atom = psi4.geometry("0 1\n%s 0.0 0.0 0.0\nsymmetry c1\nno_reorient\nno_com\n" % symbol)
    e, wfn = psi4.energy("pbe", molecule=atom, return_wfn=True)
    psi4.oeprop(wfn, "ESP_AT_NUCLEI")
    out["esp_at_nucleus"][symbol] = psi4.core.variable("ESP AT CENTER 1")
with open("psi4_pol_nmr.json", "w") as f:
    json.dump(out, f, indent=1)

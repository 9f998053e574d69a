# Reference properties for tests/e2e/test_hf.py, made offline with psi4 1.3.2 (Debian):
#   psi4 hf_props_reference.py
# HF/cc-pVDZ with exact four-index integrals (scf_type pk), spherical functions; RHF for water
# (its dipole moment, a.u.), UHF for the methyl radical (doublet, its <S^2>). Geometries in
# Angstrom, as given. Then the energy of HI in def2-SVP with the iodine core potential (bohr).
# The printed values are copied into hf_reference.json.
import numpy as np
import psi4

psi4.set_memory("1 GB")
psi4.set_num_threads(1)
psi4.core.set_output_file("hf_props_reference.out", False)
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
    psi4.set_options({"basis": "cc-pvdz", "scf_type": "pk", "puream": True,
                      "reference": "uhf" if name == "ch3" else "rhf",
                      "e_convergence": 1e-10, "d_convergence": 1e-8})
    e, wfn = psi4.energy("scf", return_wfn=True)
    if name == "ch3":
        na, nb = wfn.nalpha(), wfn.nbeta()
        ca, cb = np.asarray(wfn.Ca())[:, :na], np.asarray(wfn.Cb())[:, :nb]
        y = ca.T @ np.asarray(wfn.S()) @ cb
        s2 = (na - nb) ** 2 / 4 + (na + nb) / 2 - np.sum(y * y)
        print("%s energy %.12f s2 %.10f" % (name, e, s2))
    else:
        dipole = [psi4.core.variable("SCF DIPOLE " + c) / psi4.constants.dipmom_au2debye
                  for c in "XYZ"]
        print("%s energy %.12f dipole %.10f %.10f %.10f" % (name, e, *dipole))

psi4.core.clean()
psi4.geometry("""0 1
units bohr
H 0 0 0
I 0 0.3 3.05
no_reorient
no_com
symmetry c1
""")
psi4.set_options({"basis": "def2-svp", "scf_type": "pk", "puream": True, "reference": "rhf",
                  "e_convergence": 1e-10, "d_convergence": 1e-8})
print("hi energy %.12f" % psi4.energy("scf"))

"""Writes tests/correlation/reference/mc_second_psi4.json for tests/e2e/test_mc_second.py: psi4
1.3.2 (C1, bohr, scf_type pk, e_convergence 1e-12, d_convergence 1e-10) with ms0 false, so that
detci returns the lowest roots of every spin with Ms = 0 (singlets and triplets), as our CIS and
CAS diagonalisations do:
  cis_sto3g, cis_631g: detci ex_level 1 (the reference and its single excitations) with the O 1s
    frozen (freeze_core true), num_roots 6, r_convergence 1e-9; water at the geometry of
    tests/e2e/test_mcscf.py in STO-3G, and at the geometry of ci_front_psi4.py in the 6-31G basis
    of tests/correlation/data/basis_6-31g_ho.in;
  water_cas_roots: casscf (mcscf_type conv) water/cc-pVDZ, restricted_docc [1], active [6],
    num_roots 3 with root 0 optimised, mcscf_e_convergence 1e-11, mcscf_r_convergence 1e-9: the
    three roots of the final CI, and the dipole moment (au) of its density
    (water_cas_dipole_au, oeprop), for tests/e2e/test_mcscf.py.
Run offline with psi4 1.3.2 from the repository's top directory:
psi4 tests/correlation/reference/mc_second_psi4.py"""

import json
import os
import sys

import psi4

sys.path.insert(0, os.path.join("tests", "correlation", "reference"))
from psi4_program_basis import gbs_of  # noqa: E402

WATER = """
units bohr
symmetry c1
no_reorient
no_com
O 0.0 0.0 -0.12942
H 0.0 -1.49413 1.02743
H 0.0 1.49413 1.02743
"""
WATER_631G = """
units bohr
symmetry c1
no_reorient
no_com
O 0.1 -0.2 0.15
H 1.5 0.9 -0.4
H -1.3 1.1 0.3
"""
COMMON = {"scf_type": "pk", "e_convergence": 1e-12, "d_convergence": 1e-10, "ms0": False}
out = {}


def roots(name, geometry, method, options, count, gbs=None):
    psi4.core.clean()
    psi4.core.clean_options()
    psi4.geometry(geometry)
    if gbs:
        psi4.basis_helper(gbs, name="water631g")
    psi4.set_options(dict(COMMON, **options))
    _, wfn = psi4.energy(method, return_wfn=True)
    out[name] = [psi4.variable("CI ROOT %d TOTAL ENERGY" % r) for r in range(count)]
    return wfn


psi4.set_memory("2 GB")
psi4.core.set_output_file("mc_second_psi4.out", False)
CIS = {"freeze_core": True, "ex_level": 1, "num_roots": 6, "r_convergence": 1e-9,
       "ci_maxiter": 100}
roots("cis_sto3g", WATER, "detci", dict(CIS, basis="sto-3g"), 6)
roots("cis_631g", WATER_631G, "detci", CIS, 6,
      gbs_of(os.path.join("tests", "correlation", "data", "basis_6-31g_ho.in")))
wfn = roots("water_cas_roots", WATER, "casscf",
      {"basis": "cc-pvdz", "mcscf_type": "conv", "restricted_docc": [1], "frozen_docc": [0],
       "active": [6], "num_roots": 3, "mcscf_e_convergence": 1e-11, "mcscf_r_convergence": 1e-9,
       "mcscf_maxiter": 300}, 3)
# The dipole of the CASSCF density (psi4 reports Debye).
psi4.oeprop(wfn, "DIPOLE", title="CAS")
out["water_cas_dipole_au"] = [psi4.variable("CAS DIPOLE " + x) / psi4.constants.dipmom_au2debye
                              for x in "XYZ"]
with open(os.path.join("tests", "correlation", "reference", "mc_second_psi4.json"), "w") as f:
    json.dump({"psi4": psi4.__version__, "roots": out}, f, indent=1, sort_keys=True)
    f.write("\n")

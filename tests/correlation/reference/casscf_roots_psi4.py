"""psi4 1.3.2 detci roots of water's CAS(8,6) in converged CASSCF orbitals, for the `roots` part
of tests/e2e/test_casscf.py; writes casscf_roots_psi4.json beside this script (run in this
directory: MOLVANE_REPORT=water.out psi4 casscf_roots_psi4.py).

`molvane_orbitals`: detci in Molvane's converged orbitals, read from the Molden block of the
report of the test's input (the `roots` part: `state=0,4 weight=1,0,0,0`, `$mcscf occupied=4
virtual=2 convergence=1e-10`) with `print=vectors+molden` added to `$control`, named by the
environment variable MOLVANE_REPORT. `psi4_orbitals`: detci in psi4's own CASSCF orbitals (for comparison only: the excited roots
move by up to 8e-7 between mcscf_r_convergence 1e-8 and 1e-9, and psi4 diverges at 1e-10).

The water of casscf_psi4.py (bohr, C1, no reorientation), cc-pVDZ, scf_type pk, mcscf_type conv,
restricted_docc [1], frozen_docc [0], active [6], e_convergence 1e-11, d_convergence 1e-10,
mcscf_e_convergence 1e-11, mcscf_r_convergence 1e-9; then detci on the CASSCF wavefunction with
the same spaces, num_roots 12, diag_method rsp (the whole Hamiltonian of the Ms = 0
determinants diagonalised: singlets and the Ms = 0 components of triplets and quintets; this psi4
neither restricts rsp to one spin nor prints <S^2>). Written: the CASSCF energy and the twelve
lowest roots of each."""
import json
import os
import sys

import psi4

HERE = os.getcwd()  # psi4 runs the script text: __file__ names psi4 itself
sys.path.insert(0, HERE)
from molvane_molden import molden_orbitals  # noqa: E402

WATER = """
units bohr
symmetry c1
no_reorient
no_com
O 0.0 0.0 -0.12942
H 0.0 -1.49413 1.02743
H 0.0 1.49413 1.02743
"""

CI = {"num_roots": 12, "diag_method": "rsp"}


def singlets(wfn):
    psi4.set_options(CI)
    psi4.energy("detci", ref_wfn=wfn)
    return [psi4.variable("CI ROOT %d TOTAL ENERGY" % k) for k in range(12)]


psi4.set_memory("2 GB")
psi4.core.set_output_file("casscf_roots_psi4.out", False)
psi4.geometry(WATER)
psi4.set_options({"basis": "cc-pvdz", "scf_type": "pk", "mcscf_type": "conv",
                  "restricted_docc": [1], "frozen_docc": [0], "active": [6],
                  "e_convergence": 1e-11, "d_convergence": 1e-10, "mcscf_e_convergence": 1e-11,
                  "mcscf_r_convergence": 1e-9, "mcscf_maxiter": 300})
out = {"psi4": psi4.__version__}
_, scf = psi4.energy("scf", return_wfn=True)
if os.environ.get("MOLVANE_REPORT"):
    C = molden_orbitals(scf, os.environ["MOLVANE_REPORT"])
    scf.Ca().np[:, :] = C
    scf.Cb().np[:, :] = C
    out["molvane_orbitals"] = singlets(scf)
psi4.core.clean()
out["casscf"], wfn = psi4.energy("casscf", return_wfn=True)
out["psi4_orbitals"] = singlets(wfn)
with open("casscf_roots_psi4.json", "w") as f:
    json.dump(out, f, indent=1, sort_keys=True)
    f.write("\n")

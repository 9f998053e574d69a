"""psi4 1.3.2 detci roots of water's CAS(8,6) in the converged CASSCF orbitals, for the `roots`
part of tests/e2e/test_casscf.py; writes casscf_roots_psi4.json beside this script (run in this
directory: psi4 casscf_roots_psi4.py).

The water of casscf_psi4.py (bohr, C1, no reorientation), cc-pVDZ, scf_type pk, mcscf_type conv,
restricted_docc [1], frozen_docc [0], active [6], e_convergence 1e-11, d_convergence 1e-10,
mcscf_e_convergence 1e-11, mcscf_r_convergence 1e-8 (tighter diverges); then detci on the CASSCF wavefunction with
the same spaces, num_roots 4, ms0 true (the determinant space symmetric under the exchange of
alpha and beta strings: singlets, and quintets far above), r_convergence 1e-10, e_convergence
1e-12. Written: the CASSCF energy and the four lowest singlets."""
import json

import psi4

WATER = """
units bohr
symmetry c1
no_reorient
no_com
O 0.0 0.0 -0.12942
H 0.0 -1.49413 1.02743
H 0.0 1.49413 1.02743
"""

psi4.set_memory("2 GB")
psi4.core.set_output_file("casscf_roots_psi4.out", False)
psi4.geometry(WATER)
psi4.set_options({"basis": "cc-pvdz", "scf_type": "pk", "mcscf_type": "conv",
                  "restricted_docc": [1], "frozen_docc": [0], "active": [6],
                  "e_convergence": 1e-11, "d_convergence": 1e-10, "mcscf_e_convergence": 1e-11,
                  "mcscf_r_convergence": 1e-8, "mcscf_maxiter": 300})
e_cas, wfn = psi4.energy("casscf", return_wfn=True)
psi4.set_options({"num_roots": 4, "ms0": True, "r_convergence": 1e-10, "e_convergence": 1e-12,
                  "ci_maxiter": 200})
psi4.energy("detci", ref_wfn=wfn)
roots = [psi4.variable("CI ROOT %d TOTAL ENERGY" % k) for k in range(4)]
out = {"psi4": psi4.__version__, "casscf": e_cas, "singlets": roots}
with open("casscf_roots_psi4.json", "w") as f:
    json.dump(out, f, indent=1, sort_keys=True)
    f.write("\n")

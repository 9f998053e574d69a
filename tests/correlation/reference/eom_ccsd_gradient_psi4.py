# Reference numbers of the CCSDSD gradient test (tests/e2e/test_cc_states.py, part "gradient"),
# run offline with psi4 1.3.2: `psi4 eom_ccsd_gradient_psi4.py` writes
# eom_ccsd_gradient_psi4.json. Water/STO-3G (puream) at the distorted geometry of the correlation
# tests (O (0.1, -0.2, 0.15), H (1.5, 0.9, -0.4), H (-1.3, 1.1, 0.3) bohr), RHF with scf_type pk,
# all electrons correlated (psi4's EOM-CCSD gradient has no frozen core), symmetry c1, no
# reorientation; e_convergence 1e-12, d_convergence 1e-11, r_convergence 1e-9;
# gradient('eom-ccsd') with roots_per_irrep [1] (the lowest singlet): its total energy ("CURRENT
# ENERGY") and the Cartesian gradient (Eh/bohr, atoms in input order).
import json
import numpy as np
import psi4

psi4.set_memory('2 GB')
psi4.set_num_threads(2)
psi4.set_output_file('eom_ccsd_gradient_psi4.out', False)
m = psi4.geometry("0 1\nO 0.1 -0.2 0.15\nH 1.5 0.9 -0.4\nH -1.3 1.1 0.3\n"
                  "units bohr\nno_reorient\nno_com\nsymmetry c1\n")
psi4.set_options({'basis': 'sto-3g', 'scf_type': 'pk', 'freeze_core': False, 'puream': True,
                  'reference': 'rhf', 'e_convergence': 1e-12, 'd_convergence': 1e-11,
                  'r_convergence': 1e-9, 'roots_per_irrep': [1]})
g = psi4.gradient('eom-ccsd', molecule=m)
out = {'energy': psi4.variable('CURRENT ENERGY'), 'gradient': np.asarray(g).tolist()}
json.dump(out, open('eom_ccsd_gradient_psi4.json', 'w'), indent=1)

# Reference numbers of the CCSDSD tests (tests/e2e/test_cc_states.py), run offline with psi4
# 1.3.2: `psi4 eom_ccsd_psi4.py` writes eom_ccsd_psi4.json. Water at the geometry of cc_psi4.py
# (Angstrom), cc-pVDZ (puream), RHF with scf_type pk, freeze_core true, symmetry c1, no
# reorientation; e_convergence 1e-10, d_convergence 1e-10, r_convergence 1e-9;
# energy('eom-ccsd') with roots_per_irrep [3] (singlets): "CCSD TOTAL ENERGY" and
# "CC ROOT n TOTAL ENERGY" for n = 1, 2, 3.
import json
import psi4

psi4.set_memory('2 GB')
psi4.set_num_threads(2)
psi4.set_output_file('eom_ccsd_psi4.out', False)
m = psi4.geometry("0 1\nO 0.0 0.0 0.11779\nH 0.0 0.755453 -0.471161\nH 0.0 -0.755453 -0.471161\n"
                  "units angstrom\nno_reorient\nno_com\nsymmetry c1\n")
psi4.set_options({'basis': 'cc-pvdz', 'scf_type': 'pk', 'freeze_core': True, 'puream': True,
                  'reference': 'rhf', 'e_convergence': 1e-10, 'd_convergence': 1e-10,
                  'r_convergence': 1e-9, 'roots_per_irrep': [3]})
psi4.energy('eom-ccsd', molecule=m)
out = {'scf': psi4.variable('SCF TOTAL ENERGY'), 'ccsd': psi4.variable('CCSD TOTAL ENERGY'),
       'roots': [psi4.variable('CC ROOT %d TOTAL ENERGY' % n) for n in (1, 2, 3)]}
json.dump(out, open('eom_ccsd_psi4.json', 'w'), indent=1)

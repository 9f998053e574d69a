# Reference numbers of the CCSDSD dipole test (tests/e2e/test_cc_states.py, part
# "ccsdsd_field"), run offline with psi4 1.3.2: `psi4 eom_ccsd_field_psi4.py` writes
# eom_ccsd_field_psi4.json. Water/STO-3G (puream) at the distorted geometry of the correlation
# tests (O (0.1, -0.2, 0.15), H (1.5, 0.9, -0.4), H (-1.3, 1.1, 0.3) bohr), RHF with scf_type pk,
# freeze_core true, symmetry c1, no reorientation; e_convergence 1e-12, d_convergence 1e-11,
# r_convergence 1e-9; energy('eom-ccsd') with roots_per_irrep [1] in a uniform field (perturb_h,
# perturb_with dipole, perturb_dipole F along x, y and z for F = +-0.001 and +-0.0005 au):
# "CC ROOT 1 TOTAL ENERGY" of each run and the relaxed dipole of the state, the Richardson
# extrapolation s(h/2) + (s(h/2) - s(h)) / 3 of the central differences s(h) = (E(h) - E(-h)) /
# 2h. (psi4's own properties('eom-ccsd') dipole is that of the unrelaxed density.)
import json
import psi4

psi4.set_memory('2 GB')
psi4.set_num_threads(2)
psi4.set_output_file('eom_ccsd_field_psi4.out', False)
energies, dipole = {}, []
for axis in range(3):
    e = {}
    for h in (1e-3, -1e-3, 5e-4, -5e-4):
        psi4.core.clean()
        psi4.core.clean_options()
        m = psi4.geometry("0 1\nO 0.1 -0.2 0.15\nH 1.5 0.9 -0.4\nH -1.3 1.1 0.3\n"
                          "units bohr\nno_reorient\nno_com\nsymmetry c1\n")
        field = [0.0, 0.0, 0.0]
        field[axis] = h
        psi4.set_options({'basis': 'sto-3g', 'scf_type': 'pk', 'freeze_core': True,
                          'puream': True, 'reference': 'rhf', 'e_convergence': 1e-12,
                          'd_convergence': 1e-11, 'r_convergence': 1e-9, 'roots_per_irrep': [1],
                          'perturb_h': True, 'perturb_with': 'dipole', 'perturb_dipole': field})
        psi4.energy('eom-ccsd', molecule=m)
        e[h] = psi4.variable('CC ROOT 1 TOTAL ENERGY')
    s1, s2 = (e[1e-3] - e[-1e-3]) / 2e-3, (e[5e-4] - e[-5e-4]) / 1e-3
    dipole.append(s2 + (s2 - s1) / 3)
    energies['xyz'[axis]] = {repr(h): v for h, v in e.items()}
json.dump({'energies': energies, 'dipole': dipole}, open('eom_ccsd_field_psi4.json', 'w'),
          indent=1)

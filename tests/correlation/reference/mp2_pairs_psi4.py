# Reference numbers of tests/e2e/test_mp2_pairs.py, run offline with psi4 1.3.2:
# `psi4 mp2_pairs_psi4.py`. Conventional MP2 (scf_type pk, mp2_type conv, freeze_core true),
# cc-pVDZ, the benzene geometry of ../shared/reference/molecules used as given; e_convergence
# 1e-10, d_convergence 1e-8, 2 threads (104 s wall). Water and ethanol are in mp2_psi4.json.
import json
import psi4

psi4.set_memory('2 GB')
psi4.set_num_threads(2)
MOLECULES = '/work/shared/reference/molecules'
lines = open(f'{MOLECULES}/benzene.xyz').read().splitlines()[2:]
m = psi4.geometry("0 1\n" + "\n".join(l for l in lines if l.strip()) +
                  "\nunits angstrom\nno_reorient\nno_com\nsymmetry c1\n")
psi4.set_output_file('benzene.out', False)
psi4.set_options({'basis': 'cc-pvdz', 'scf_type': 'pk', 'mp2_type': 'conv', 'freeze_core': True,
                  'e_convergence': 1e-10, 'd_convergence': 1e-8, 'reference': 'rhf'})
psi4.energy('mp2', molecule=m)
v = psi4.variable
json.dump({'benzene': {'reference': 'rhf', 'scf': v('SCF TOTAL ENERGY'),
                       'mp2_total': v('MP2 TOTAL ENERGY'), 'mp2_corr': v('MP2 CORRELATION ENERGY'),
                       'same_spin': v('MP2 SAME-SPIN CORRELATION ENERGY'),
                       'opposite_spin': v('MP2 OPPOSITE-SPIN CORRELATION ENERGY')}},
          open('mp2_pairs_psi4.json', 'w'), indent=1)

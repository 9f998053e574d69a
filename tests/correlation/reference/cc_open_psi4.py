# Reference numbers of tests/e2e/test_cc_open_energy.py, run offline with psi4 1.3.2:
# `psi4 cc_open_psi4.py` (writes cc_open_psi4.json). Conventional unrestricted CCSD of the methyl
# radical (doublet, tests/e2e/data/hf_reference.json's "ch3", Angstrom as psi4 read it):
# reference uhf, scf_type pk, puream true, freeze_core true, symmetry c1, no reorientation;
# e_convergence 1e-10, d_convergence 1e-10, r_convergence 1e-9.
#   ccsd  energy('ccsd')  (ccenergy): the total energy, "SCF TOTAL ENERGY" and
#         "CCSD CORRELATION ENERGY"
# psi4 1.3.2 has no UHF CID, CISD (refused) or conventional CCD: those come from the spin-orbital
# tool tests/tools/cc_spin_orbital.py on psi4's UHF orbitals (cc_spin_orbital.json).
import json
import psi4

psi4.set_memory('2 GB')
psi4.set_num_threads(1)

CH3 = ("0 2\nC 0.0 0.0 0.0\nH 1.079 0.0 0.0\nH -0.5395 0.934441 0.0\nH -0.5395 -0.934441 0.0\n"
       "units angstrom\nno_reorient\nno_com\nsymmetry c1\n")
COMMON = {'reference': 'uhf', 'scf_type': 'pk', 'puream': True, 'freeze_core': True,
          'e_convergence': 1e-10, 'd_convergence': 1e-10, 'r_convergence': 1e-9}

out = {'settings': dict(COMMON, program='psi4 1.3.2 (Debian package)'), 'results': {}}
for basis in ('sto-3g', 'cc-pvdz'):
    psi4.core.clean()
    psi4.core.clean_options()
    psi4.set_output_file(f'ch3_{basis}_ccsd.out', False)
    m = psi4.geometry(CH3)
    psi4.set_options(dict(COMMON, basis=basis))
    e = psi4.energy('ccsd', molecule=m)
    out['results'][f'ch3/{basis}'] = {'ccsd': {
        'total': e, 'scf': psi4.variable('SCF TOTAL ENERGY'),
        'correlation': psi4.variable('CCSD CORRELATION ENERGY')}}
    json.dump(out, open('cc_open_psi4.json', 'w'), indent=1)

# Reference numbers of tests/e2e/test_ri_closed.py, run offline with psi4 1.3.2 (CI never runs it):
#   PYTHONPATH=/usr/lib/x86_64-linux-gnu /usr/bin/python3 tests/correlation/reference/ri_closed_psi4.py
# Density-fitted MP3, CCD and CCSD (occ module dfocc) on the density-fitted Hartree-Fock
# reference: scf_type df, mp_type df / cc_type df, the basis and basis2 groups of
# data/basis/cc-pvdz-ri.in (cc-pVDZ and cc-pVDZ-RI, spherical, given to psi4 from this
# repository's file) as basis, df_basis_scf and df_basis_cc; freeze_core true,
# e_convergence 1e-10, d_convergence 1e-8, r_convergence 1e-9. The water molecule of
# tests/e2e/data/hf_reference.json (Angstrom as psi4 reads it, no reorientation or centring, C1).
# Writes ri_closed_psi4.json next to this file.
import json
import os
import sys

import psi4

HERE = os.path.dirname(os.path.abspath(__file__)) if '__file__' in globals() else os.getcwd()
REPO = os.path.normpath(os.path.join(HERE, '..', '..', '..'))
sys.path.insert(0, os.path.join(REPO, 'tests', 'scf', 'tools'))
from fitted_xc_model import gbs_block, read_basis_groups  # noqa: E402

OUT = os.path.join(HERE, 'ri_closed_psi4.json')
groups = read_basis_groups(os.path.join(REPO, 'data', 'basis', 'cc-pvdz-ri.in'))
molecules = json.load(open(os.path.join(REPO, 'tests', 'e2e', 'data', 'hf_reference.json')))
molecules = molecules['molecules']
SYMBOLS = {1: 'H', 6: 'C', 7: 'N', 8: 'O'}
psi4.set_memory('2 GB')
psi4.set_num_threads(2)
psi4.core.set_output_file('/tmp/ri_closed_psi4.out', False)

out = {'settings': {
    'program': 'psi4 1.3.2 (Debian package), 2 threads, module occ (dfocc)',
    'basis': 'basis and basis2 groups of data/basis/cc-pvdz-ri.in as basis, df_basis_scf and '
             'df_basis_cc, spherical',
    'options': 'scf_type df, mp_type df (MP3), cc_type df (CCD, CCSD), qc_module occ, '
               'freeze_core true, e_convergence 1e-10, d_convergence 1e-8, r_convergence 1e-9',
    'geometry': 'atoms_angstrom of tests/e2e/data/hf_reference.json, no_reorient, no_com, c1',
    'units': 'hartree'}}


def setup(name):
    m = molecules[name]
    zs = [a[0] for a in m['atoms_angstrom']]
    text = '0 1\n' + ''.join('%s %.10f %.10f %.10f\n' % ((SYMBOLS[a[0]],) + tuple(a[1:]))
                             for a in m['atoms_angstrom'])
    text += 'units angstrom\nno_reorient\nno_com\nsymmetry c1\n'
    psi4.core.clean()
    psi4.core.clean_options()
    mol = psi4.geometry(text, name=name)
    psi4.basis_helper(gbs_block('mv-cc-pvdz', groups['basis'], zs), name='mv-cc-pvdz',
                      key='BASIS')
    for key in ('DF_BASIS_SCF', 'DF_BASIS_CC'):
        psi4.basis_helper(gbs_block('mv-cc-pvdz-ri', groups['basis2'], zs), name='mv-cc-pvdz-ri',
                          key=key)
    psi4.set_options({'scf_type': 'df', 'mp_type': 'df', 'cc_type': 'df', 'qc_module': 'occ',
                      'reference': 'rhf', 'puream': True, 'freeze_core': True,
                      'e_convergence': 1e-10, 'd_convergence': 1e-8, 'r_convergence': 1e-9,
                      'maxiter': 200})
    return mol


v = psi4.variable
energies = {}
for method, label in (('mp3', 'MP3'), ('ccd', 'CCD'), ('ccsd', 'CCSD')):
    mol = setup('h2o')
    try:
        psi4.energy(method, molecule=mol)
    except Exception as e:  # a method this psi4 does not have density-fitted
        print('skipped', method, e)
        continue
    energies[label] = {'scf': v('SCF TOTAL ENERGY'), 'total': v('%s TOTAL ENERGY' % label),
                       'corr': v('%s CORRELATION ENERGY' % label)}
out['energy'] = {'h2o_fc': energies}
with open(OUT, 'w') as f:
    json.dump(out, f, indent=1)
    f.write('\n')

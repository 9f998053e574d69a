# Reference numbers of tests/e2e/test_loc_mp2.py, run offline with psi4 1.3.2 (CI never runs it):
#   cd tests/correlation/reference && psi4 loc_mp2_psi4.py
# Density-fitted MP2 on the density-fitted Hartree-Fock reference: scf_type df, mp2_type df, the
# basis and basis2 groups of data/basis/def2-svp-ri.in (def2-SVP and def2-SVP-RI, spherical,
# given to psi4 from this repository's file) as basis, df_basis_scf and df_basis_mp2,
# freeze_core true, e_convergence 1e-10, d_convergence 1e-8. Water of
# tests/e2e/data/hf_reference.json (Angstrom as psi4 reads it, no reorientation or centring,
# C1). energy('mp2'): SCF, total and correlation energies. Writes loc_mp2_psi4.json.
import json
import os
import sys

import psi4

HERE = os.getcwd()  # psi4 runs the file from this folder
REPO = os.path.normpath(os.path.join(HERE, '..', '..', '..'))
sys.path.insert(0, os.path.join(REPO, 'tests', 'scf', 'tools'))
from fitted_xc_model import gbs_block, read_basis_groups  # noqa: E402

groups = read_basis_groups(os.path.join(REPO, 'data', 'basis', 'def2-svp-ri.in'))
molecules = json.load(open(os.path.join(REPO, 'tests', 'e2e', 'data', 'hf_reference.json')))
SYMBOLS = {1: 'H', 6: 'C', 8: 'O'}
psi4.set_memory('2 GB')
out = {'settings': {
    'program': 'psi4 1.3.2 (Debian package)',
    'basis': 'basis and basis2 groups of data/basis/def2-svp-ri.in as basis, df_basis_scf and '
             'df_basis_mp2, spherical',
    'options': 'scf_type df, mp2_type df, freeze_core true, e_convergence 1e-10, '
               'd_convergence 1e-8',
    'geometry': 'atoms_angstrom of tests/e2e/data/hf_reference.json, no_reorient, no_com, c1',
    'units': 'hartree'}}
for name in ('h2o',):
    m = molecules['molecules'][name]
    zs = [a[0] for a in m['atoms_angstrom']]
    text = '0 1\n' + ''.join('%s %.10f %.10f %.10f\n' % ((SYMBOLS[a[0]],) + tuple(a[1:]))
                             for a in m['atoms_angstrom'])
    text += 'units angstrom\nno_reorient\nno_com\nsymmetry c1\n'
    psi4.core.clean()
    psi4.core.clean_options()
    mol = psi4.geometry(text, name=name)
    psi4.basis_helper(gbs_block('mv-def2-svp', groups['basis'], zs), name='mv-def2-svp',
                      key='BASIS')
    for key in ('DF_BASIS_SCF', 'DF_BASIS_MP2'):
        psi4.basis_helper(gbs_block('mv-def2-svp-ri', groups['basis2'], zs),
                          name='mv-def2-svp-ri', key=key)
    psi4.set_options({'scf_type': 'df', 'mp2_type': 'df', 'reference': 'rhf', 'puream': True,
                      'freeze_core': True, 'e_convergence': 1e-10, 'd_convergence': 1e-8,
                      'maxiter': 200})
    psi4.energy('mp2', molecule=mol)
    v = psi4.variable
    out[name] = {'scf': v('SCF TOTAL ENERGY'), 'total': v('MP2 TOTAL ENERGY'),
                 'correlation': v('MP2 CORRELATION ENERGY')}
with open(os.path.join(HERE, 'loc_mp2_psi4.json'), 'w') as f:
    json.dump(out, f, indent=1)
    f.write('\n')

# Reference numbers of tests/e2e/test_rimp2.py, run offline with psi4 1.3.2 (CI never runs it):
#   cd tests/correlation/reference && psi4 -n 2 rimp2_psi4.py
# Density-fitted MP2 on the density-fitted Hartree-Fock reference: scf_type df, mp2_type df,
# the basis and basis2 groups of data/basis/cc-pvdz-ri.in (cc-pVDZ and cc-pVDZ-RI, spherical,
# given to psi4 from this repository's file) as basis, df_basis_scf, df_basis_mp2 and
# df_basis_cc (psi4 runs the UHF gradient in its occ module, which fits with df_basis_cc);
# freeze_core true (and false for the all-electron entries), e_convergence 1e-10,
# d_convergence 1e-8. The molecules of tests/e2e/data/hf_reference.json (Angstrom as psi4 reads
# them, no reorientation or centring, C1): h2o and ethanol RHF, ch3 UHF.
#   energy:   energy('mp2'): SCF, total, correlation, same- and opposite-spin parts;
#   dipole:   properties('mp2', properties=['dipole']): psi4's "MP2 DIPOLE X/Y/Z" (debye);
#   gradient: gradient('mp2') (Eh/bohr, x y z per atom in input order).
# Writes rimp2_psi4.json next to this file.
import json
import os
import sys

import psi4

HERE = os.path.dirname(os.path.abspath(__file__)) if '__file__' in globals() else os.getcwd()
REPO = os.path.normpath(os.path.join(HERE, '..', '..', '..'))
sys.path.insert(0, os.path.join(REPO, 'tests', 'scf', 'tools'))
from fitted_xc_model import gbs_block, read_basis_groups  # noqa: E402

OUT = os.path.join(HERE, 'rimp2_psi4.json')
groups = read_basis_groups(os.path.join(REPO, 'data', 'basis', 'cc-pvdz-ri.in'))
molecules = json.load(open(os.path.join(REPO, 'tests', 'e2e', 'data', 'hf_reference.json')))
molecules = molecules['molecules']
SYMBOLS = {1: 'H', 6: 'C', 7: 'N', 8: 'O'}
psi4.set_memory('2 GB')

out = {'settings': {
    'program': 'psi4 1.3.2 (Debian package), 2 threads',
    'basis': 'basis and basis2 groups of data/basis/cc-pvdz-ri.in as basis, df_basis_scf, '
             'df_basis_mp2 and df_basis_cc (psi4 runs the UHF gradient in its occ module, which '
             'fits with df_basis_cc), spherical',
    'options': 'scf_type df, mp2_type df, e_convergence 1e-10, d_convergence 1e-8',
    'geometry': 'atoms_angstrom of tests/e2e/data/hf_reference.json, no_reorient, no_com, c1',
    'units': 'hartree, hartree/bohr, dipole in debye as psi4 stores it'}}
if os.path.exists(OUT):
    old = json.load(open(OUT))
    out.update({k: v for k, v in old.items() if k != 'settings'})


def setup(name, ref, frozen):
    m = molecules[name]
    mult = m.get('multiplicity', 1)
    zs = [a[0] for a in m['atoms_angstrom']]
    text = '0 %d\n' % mult + ''.join('%s %.10f %.10f %.10f\n' % ((SYMBOLS[a[0]],) + tuple(a[1:]))
                                     for a in m['atoms_angstrom'])
    text += 'units angstrom\nno_reorient\nno_com\nsymmetry c1\n'
    psi4.core.clean()
    psi4.core.clean_options()
    mol = psi4.geometry(text, name=name)
    psi4.basis_helper(gbs_block('mv-cc-pvdz', groups['basis'], zs), name='mv-cc-pvdz',
                      key='BASIS')
    for key in ('DF_BASIS_SCF', 'DF_BASIS_MP2', 'DF_BASIS_CC'):
        psi4.basis_helper(gbs_block('mv-cc-pvdz-ri', groups['basis2'], zs), name='mv-cc-pvdz-ri',
                          key=key)
    psi4.set_options({'scf_type': 'df', 'mp2_type': 'df', 'reference': ref, 'puream': True,
                      'freeze_core': frozen, 'e_convergence': 1e-10, 'd_convergence': 1e-8,
                      'maxiter': 200})
    return mol


def save():
    with open(OUT, 'w') as f:
        json.dump(out, f, indent=1)
        f.write('\n')


CASES = [('h2o', 'rhf'), ('ch3', 'uhf'), ('ethanol', 'rhf')]
for job in ('energy', 'gradient', 'dipole'):
    for name, ref in CASES:
        for frozen in (True, False):
            key = '%s_%s' % (name, 'fc' if frozen else 'ae')
            mol = setup(name, ref, frozen)
            v = psi4.variable
            if job == 'energy':
                psi4.energy('mp2', molecule=mol)
                out.setdefault('energy', {})[key] = {
                    'reference': ref, 'scf': v('SCF TOTAL ENERGY'),
                    'mp2_total': v('MP2 TOTAL ENERGY'), 'mp2_corr': v('MP2 CORRELATION ENERGY'),
                    'same_spin': v('MP2 SAME-SPIN CORRELATION ENERGY'),
                    'opposite_spin': v('MP2 OPPOSITE-SPIN CORRELATION ENERGY')}
            elif job == 'gradient':
                g = psi4.gradient('mp2', molecule=mol)
                out.setdefault('gradient', {})[key] = [[g.get(i, k) for k in range(3)]
                                                       for i in range(g.rows())]
            elif job == 'dipole' and ref == 'rhf':
                psi4.properties('mp2', properties=['dipole'], molecule=mol)
                out.setdefault('dipole', {})[key] = [v('MP2 DIPOLE %s' % x) for x in 'XYZ']
            save()

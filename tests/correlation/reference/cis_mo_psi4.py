# Reference numbers of tests/correlation/test_cis_mo.cpp, run offline with psi4 1.3.2:
# `psi4 cis_mo_psi4.py` writes cis_mo_psi4.json. Water at the distorted geometry of the
# correlation tests (tests/integrals/eri_store_test_support.h: O (0.1, -0.2, 0.15), H (1.5, 0.9,
# -0.4), H (-1.3, 1.1, 0.3) bohr), cc-pVDZ (puream), RHF with scf_type pk, e_convergence 1e-12,
# d_convergence 1e-10, symmetry c1, no_reorient, no_com. Singlet CIS with the O 1s orbital frozen,
# by numpy on psi4's integrals (MintsHelper.ao_eri(), the RHF orbitals):
#   A(ai, bj) = delta_ij delta_ab (e_a - e_i) + 2 (ai|bj) - (ab|ij),
# i, j the four valence occupied and a, b the 19 virtual orbitals; its eight lowest eigenvalues.
# Also the all-electron roots (psi4's TDA on a Hartree-Fock reference gives the same numbers).
import json
import numpy as np
import psi4

psi4.set_memory('2 GB')
psi4.set_num_threads(1)
psi4.set_output_file('cis_mo_psi4.out', False)
m = psi4.geometry("""0 1
O 0.1 -0.2 0.15
H 1.5 0.9 -0.4
H -1.3 1.1 0.3
units bohr
no_reorient
no_com
symmetry c1
""")
psi4.set_options({'basis': 'cc-pvdz', 'puream': True, 'scf_type': 'pk', 'reference': 'rhf',
                  'e_convergence': 1e-12, 'd_convergence': 1e-10})
e, wfn = psi4.energy('scf', return_wfn=True, molecule=m)
c = np.asarray(wfn.Ca())
eps = np.asarray(wfn.epsilon_a())
eri = np.asarray(psi4.core.MintsHelper(wfn.basisset()).ao_eri())
nocc = wfn.nalpha()


def cis(first):
    co, cv = c[:, first:nocc], c[:, nocc:]
    no, nv = co.shape[1], cv.shape[1]
    aibj = np.einsum('mnls,ma,ni,lb,sj->iajb', eri, cv, co, cv, co, optimize=True)
    abij = np.einsum('mnls,ma,nb,li,sj->iajb', eri, cv, cv, co, co, optimize=True)
    a = (2 * aibj - abij).reshape(no * nv, no * nv)
    a += np.diag((eps[nocc:][None, :] - eps[first:nocc][:, None]).reshape(-1))
    return [float(x) for x in np.linalg.eigvalsh(a)[:8]]


json.dump({'scf': e, 'frozen_core': cis(1), 'all_electron': cis(0)},
          open('cis_mo_psi4.json', 'w'), indent=1)

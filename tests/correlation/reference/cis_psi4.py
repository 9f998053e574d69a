# Reference numbers of the CIS tests (tests/e2e/test_cis.py), run offline with psi4 1.3.2:
# `psi4 cis_psi4.py` writes cis_psi4.json. Hartree-Fock in cc-pVDZ (scf_type pk, save_jk true,
# e_convergence 1e-10, d_convergence 1e-8, symmetry c1, no_reorient, no_com), then
# tdscf_excitations(wfn, states_per_irrep=[6], tda=True, e_tol=1e-10) (TDA on a Hartree-Fock
# reference is CIS): water and formaldehyde singlets, water triplets (triplet=True), the methyl
# radical on a UHF reference. Spin-flip CIS, which psi4 does not have, comes from the dense matrix
#   A(ia, jb) = delta_ij delta_ab (eb_a - ea_i) - (ab|ij),
# i, j occupied alpha and a, b virtual beta orbitals of psi4's UHF (MintsHelper.ao_eri()), for
# the triplets of CH2 and NH and for water (where it gives the triplets). Geometries in Angstrom.
import json
import numpy as np
import psi4
from psi4.driver.procrouting.response.scf_response import tdscf_excitations

psi4.set_memory('2 GB')
psi4.set_num_threads(1)

GEOMETRIES = {
    'h2o': ('0 1', [(8, 0.0, 0.0, 0.117790), (1, 0.0, 0.755453, -0.471161),
                    (1, 0.0, -0.755453, -0.471161)]),
    'h2co': ('0 1', [(6, 0.0, 0.0, -0.529), (8, 0.0, 0.0, 0.674), (1, 0.0, 0.935, -1.116),
                     (1, 0.0, -0.935, -1.116)]),
    'ch3': ('0 2', [(6, 0.0, 0.0, 0.0), (1, 1.079, 0.0, 0.0), (1, -0.5395, 0.934441, 0.0),
                    (1, -0.5395, -0.934441, 0.0)]),
    'ch2': ('0 3', [(6, 0.0, 0.0, 0.1027), (1, 0.0, 0.9900, -0.3081), (1, 0.0, -0.9900, -0.3081)]),
    'nh': ('0 3', [(7, 0.0, 0.0, 0.0), (1, 0.0, 0.0, 1.036)]),
}
SYMBOL = {1: 'H', 6: 'C', 7: 'N', 8: 'O'}


def scf(name, reference):
    psi4.core.clean()
    psi4.core.clean_options()
    psi4.set_output_file(f'{name}_{reference}.out', False)
    cm, atoms = GEOMETRIES[name]
    text = cm + '\n' + '\n'.join('%s %.6f %.6f %.6f' % (SYMBOL[z], x, y, w) for z, x, y, w in atoms)
    m = psi4.geometry(text + '\nunits angstrom\nno_reorient\nno_com\nsymmetry c1\n')
    psi4.set_options({'basis': 'cc-pvdz', 'scf_type': 'pk', 'save_jk': True, 'reference': reference,
                      'e_convergence': 1e-10, 'd_convergence': 1e-8})
    e, wfn = psi4.energy('scf', return_wfn=True, molecule=m)
    return e, wfn


def cis(name, reference, **kw):
    e, wfn = scf(name, reference)
    states = tdscf_excitations(wfn, states_per_irrep=[6], tda=True, e_tol=1e-10, **kw)
    return {'scf': e, 'excitations': sorted(float(s[0]) for s in states)}


def spin_flip(name, count=6):
    e, wfn = scf(name, 'uhf')
    na, nb = wfn.nalpha(), wfn.nbeta()
    ca, cb = np.asarray(wfn.Ca()), np.asarray(wfn.Cb())
    ea, eb = np.asarray(wfn.epsilon_a()), np.asarray(wfn.epsilon_b())
    eri = np.asarray(psi4.core.MintsHelper(wfn.basisset()).ao_eri())
    co, cv = ca[:, :na], cb[:, nb:]
    abij = np.einsum('mnls,ma,nb,li,sj->iajb', eri, cv, cv, co, co, optimize=True)
    no, nv = co.shape[1], cv.shape[1]
    a = -abij.reshape(no * nv, no * nv)
    a += np.diag((eb[nb:][None, :] - ea[:na][:, None]).reshape(-1))
    w = np.linalg.eigvalsh(a)
    return {'scf': e, 'na': na, 'nb': nb, 'excitations': [float(x) for x in w[:count]]}


out = {'geometries_angstrom': {k: [list(a) for a in v[1]] for k, v in GEOMETRIES.items()},
       'multiplicity': {k: int(v[0].split()[1]) for k, v in GEOMETRIES.items()},
       'singlets': {n: cis(n, 'rhf') for n in ('h2o', 'h2co')},
       'triplets': {'h2o': cis('h2o', 'rhf', triplet=True)},
       'unrestricted': {'ch3': cis('ch3', 'uhf')},
       'spin_flip': {n: spin_flip(n) for n in ('ch2', 'nh', 'h2o')}}
json.dump(out, open('cis_psi4.json', 'w'), indent=1)

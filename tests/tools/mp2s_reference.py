# MP2S from psi4's integrals (numpy): the independent reference of theory=mp2s, which no other
# program has. Run offline: `psi4 mp2s_reference.py` writes mp2s_reference.json (committed as
# tests/correlation/reference/mp2s_reference.json).
#
# The model: a closed-shell determinant of orbitals C = C_HF exp(K), K antisymmetric with only
# occupied-virtual elements K[a][i]; its Fock matrix F and energy E0 (with the nuclear
# repulsion); the orbitals made canonical within the occupied and the virtual block; the
# first-order doubles t_ij^ab = (ia|jb) / (e_i + e_j - e_a - e_b) and E2 = sum t (2 (ia|jb) -
# (ib|ja)). The orbitals are rotated until the singles residual of those doubles (the CCSD
# singles equation at T1 = 0)
#   R_ia = f_ia + sum_me f_me (2 t_im^ae - t_mi^ae) + sum_mef (2 <am|ef> - <am|fe>) t_im^ef
#          - sum_mne (2 <nm|ei> - <mn|ei>) t_mn^ae        (<pq|rs> = (pr|qs))
# vanishes (max |R| < 1e-12, by K -= R / (e_a - e_i) with DIIS). MP2S = E0 + E2 there; the first
# pass (K = 0) gives the MP2 energy. RHF, scf_type pk, puream, water at the geometry of
# tests/e2e/data/hf_reference.json (Angstrom as psi4 read it), STO-3G and cc-pVDZ with every
# electron correlated, and cc-pVDZ with the O 1s frozen ("h2o/cc-pvdz/fc"): the core orbital
# takes part in the determinant but neither rotates nor correlates, and is made canonical on its
# own.
import json

import numpy as np
import psi4

psi4.set_memory('2 GB')
psi4.set_num_threads(1)
psi4.core.be_quiet()
WATER = "0 1\nO 0.0 0.0 0.11779\nH 0.0 0.755453 -0.471161\nH 0.0 -0.755453 -0.471161\n"
GEOMETRY = "units angstrom\nno_reorient\nno_com\nsymmetry c1\n"


def expm_antisymmetric(K):
    # exp(K) = V exp(i w) V^H through the Hermitian matrix i K.
    w, V = np.linalg.eigh(1j * K)
    return (V @ np.diag(np.exp(-1j * w)) @ V.conj().T).real


def mp2s(basis, nc=0):
    psi4.core.clean()
    psi4.core.clean_options()
    psi4.set_options({'basis': basis, 'scf_type': 'pk', 'e_convergence': 1e-12,
                      'd_convergence': 1e-11, 'puream': True})
    m = psi4.geometry(WATER + GEOMETRY)
    e_scf, wfn = psi4.energy('scf', molecule=m, return_wfn=True)
    C0 = np.asarray(wfn.Ca())
    nocc = wfn.doccpi()[0]
    mints = psi4.core.MintsHelper(wfn.basisset())
    H = np.asarray(mints.ao_kinetic()) + np.asarray(mints.ao_potential())
    g = np.asarray(mints.ao_eri())
    enuc = m.nuclear_repulsion_energy()
    n = C0.shape[1]
    o, v = slice(nc, nocc), slice(nocc, n)  # active occupied, virtual
    c_, occ = slice(0, nc), slice(0, nocc)
    nv, no = n - nocc, nocc - nc

    def state(k):
        K = np.zeros((n, n))
        K[v, o] = k
        K[o, v] = -k.T
        C = C0 @ expm_antisymmetric(K)
        Co = C[:, occ]
        D = Co @ Co.T
        F = H + 2 * np.einsum('pqrs,rs->pq', g, D) - np.einsum('prqs,rs->pq', g, D)
        E0 = np.sum(D * (H + F)) + enuc
        # Canonical within the blocks; U maps the frame of C to the canonical one.
        ec, Uc = np.linalg.eigh(C[:, c_].T @ F @ C[:, c_])
        eo, Uo = np.linalg.eigh(C[:, o].T @ F @ C[:, o])
        ev, Uv = np.linalg.eigh(C[:, v].T @ F @ C[:, v])
        Cc = np.hstack([C[:, c_] @ Uc, C[:, o] @ Uo, C[:, v] @ Uv])[:, nc:]  # active
        f = Cc.T @ F @ Cc
        mo = np.einsum('pqrs,pi,qj,rk,sl->ijkl', g, Cc, Cc, Cc, Cc, optimize=True)  # (ij|kl)
        oa, va = slice(0, no), slice(no, n - nc)  # within the active orbitals
        ovov = mo[oa, va, oa, va]
        d = eo[:, None, None, None] - ev[None, :, None, None] + eo[None, None, :, None] - \
            ev[None, None, None, :]
        t = (ovov / d).transpose(0, 2, 1, 3)  # t[i, j, a, b]
        E2 = np.einsum('ijab,iajb->', t, 2 * ovov - ovov.transpose(0, 3, 2, 1))
        phys = mo.transpose(0, 2, 1, 3)  # <pq|rs>
        fov = f[oa, va]
        R = fov.copy()
        R += 2 * np.einsum('me,imae->ia', fov, t) - np.einsum('me,miae->ia', fov, t)
        vovv = phys[va, oa, va, va]  # <am|ef>
        R += 2 * np.einsum('amef,imef->ia', vovv, t) - np.einsum('amfe,imef->ia', vovv, t)
        oovo = phys[oa, oa, va, oa]  # <mn|ei>
        R -= 2 * np.einsum('nmei,mnae->ia', oovo, t) - np.einsum('mnei,mnae->ia', oovo, t)
        # Back into the frame of C (the rotation's frame): R[a][i].
        Rframe = Uv @ R.T @ Uo.T
        return E0, E2, Rframe, np.diag(f)[oa], np.diag(f)[va]

    k = np.zeros((nv, no))
    history, errors = [], []
    first = None
    for it in range(200):
        E0, E2, R, eo, ev = state(k)
        if first is None:
            first = E0 + E2
        if np.max(np.abs(R)) < 1e-12:
            break
        step = k - R / (ev[:, None] - eo[None, :])
        history.append(step)
        errors.append(step - k)
        history, errors = history[-8:], errors[-8:]
        mdim = len(history)
        B = -np.ones((mdim + 1, mdim + 1))
        B[-1, -1] = 0
        for a in range(mdim):
            for b in range(mdim):
                B[a, b] = np.sum(errors[a] * errors[b])
        rhs = np.zeros(mdim + 1)
        rhs[-1] = -1
        c = np.linalg.lstsq(B, rhs, rcond=None)[0][:mdim]
        k = sum(ci * h for ci, h in zip(c, history))
    else:
        raise RuntimeError('MP2S did not converge')
    return {'scf': e_scf, 'mp2': first, 'e0': E0, 'e2': E2, 'total': E0 + E2, 'passes': it,
            'max_residual': float(np.max(np.abs(R)))}


out = {'settings': {'program': 'psi4 1.3.2 (Debian package) integrals, numpy',
                    'scf_type': 'pk', 'puream': True, 'frozen_core': False}, 'results': {}}
for basis in ('sto-3g', 'cc-pvdz'):
    out['results'][f'h2o/{basis}'] = mp2s(basis)
    json.dump(out, open('mp2s_reference.json', 'w'), indent=1)
out['results']['h2o/cc-pvdz/fc'] = mp2s('cc-pvdz', nc=1)
json.dump(out, open('mp2s_reference.json', 'w'), indent=1)

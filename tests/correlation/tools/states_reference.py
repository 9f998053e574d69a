# Determinant reference of the ionised states CISDI and CCSDI and of the CCSD excited states
# (tests/correlation/test_cc_ionised_states.cpp, test_cc_excited.cpp), run offline:
# `psi4 states_reference.py` in this directory writes states_reference.json (committed as
# tests/correlation/reference/states_reference.json).
# Water/STO-3G at the distorted geometry of the correlation tests (O (0.1, -0.2, 0.15), H (1.5,
# 0.9, -0.4), H (-1.3, 1.1, 0.3) bohr), RHF (scf_type pk, e_convergence 1e-12, d_convergence
# 1e-10, symmetry c1), O 1s frozen. In the active spin orbitals H - E_HF is built as a matrix over
# every determinant of a sector of electron counts (brute force from its second-quantised
# terms), with T = T1 + T2 the CCSD amplitudes of the spin-orbital tool (tests/tools/
# cc_spin_orbital.py, `solve`) on the same integrals:
#   cisdi   seven electrons (four alpha, three beta), projected on the determinants with one hole
#           (an occupied beta removed) and with two holes and one particle, and on their doublets
#           (the eigenvectors of S^2 with 3/4): the eigenvalues of H - E_HF;
#   ccsdi   the same projection of exp(-T) (H - E_HF) exp(T) (real parts of its eigenvalues),
#           EOM-IP-CCSD;
#   ccsdi_model  the program's CCSDI product as a matrix over the one-hole vectors a_i|HF> (i
#           beta) and the two-hole-one-particle vectors E_aj a_i|HF> (E_aj = sum over spin of
#           a+_a a_j): the CISDI Hamiltonian in that basis plus, in numpy, the dressing terms of
#           the CCSDI product (the singles q_v and Fock-like Qvo on the one-hole part, the pair
#           energy of A = tau - 2 t1 t1 and its doubles term, the vv intermediate of the vvvo
#           integrals with the singles on the two-hole-one-particle part; F = 0 for the canonical
#           RHF reference): its eigenvalues. It is not EOM-IP-CCSD: the one-hole block lacks the
#           (ik|lc) t_l^c terms, the two-hole-one-particle rows the T2 and most T1 dressing;
#   eom     eight electrons, the singly and doubly excited determinants, their singlets:
#           exp(-T) (H - E_HF) exp(T), whose eigenvalues are E_CCSD - E_HF + omega (EOM-CCSD);
#   ecorr   E_CCSD - E_HF.
# Eigenvalues are energies relative to E_HF, ascending.
import itertools
import json
import os

import numpy as np
import psi4

# `solve` of the spin-orbital tool (its own runs are not started).
_tool = open(os.path.join('..', '..', 'tools', 'cc_spin_orbital.py')).read()
exec(_tool[_tool.index('def solve('):_tool.index('\ndef triples(')])

psi4.set_memory('1 GB')
psi4.set_num_threads(1)
psi4.core.be_quiet()
m = psi4.geometry("0 1\nO 0.1 -0.2 0.15\nH 1.5 0.9 -0.4\nH -1.3 1.1 0.3\n"
                  "units bohr\nno_reorient\nno_com\nsymmetry c1\n")
psi4.set_options({'basis': 'sto-3g', 'scf_type': 'pk', 'e_convergence': 1e-12,
                  'd_convergence': 1e-10, 'freeze_core': True, 'puream': True})
e_scf, wfn = psi4.energy('scf', molecule=m, return_wfn=True)
C = np.asarray(wfn.Ca())
eps = np.asarray(wfn.epsilon_a())
nc, nocc = 1, wfn.doccpi()[0]
g = np.asarray(psi4.core.MintsHelper(wfn.basisset()).ao_eri())
g = np.einsum('pqrs,pi,qj,rk,sl->ijkl', g, C, C, C, C, optimize=True)
g, e = g[nc:, nc:, nc:, nc:], eps[nc:]
n = 2 * len(e)
no = 2 * (nocc - nc)
spin, sp = np.arange(n) % 2, np.arange(n) // 2
same = (spin[:, None] == spin[None, :]).astype(float)
chem = g[np.ix_(sp, sp, sp, sp)] * same[:, :, None, None] * same[None, None, :, :]
phys = chem.transpose(0, 2, 1, 3)
V = phys - phys.transpose(0, 1, 3, 2)  # <pq||rs>
occ = list(range(no))
h = np.diag(np.repeat(e, 2)) - np.einsum('piqi->pq', V[:, occ][:, :, :, occ])
const = -(sum(h[i, i] for i in occ) + 0.5 * sum(V[i, j, i, j] for i in occ for j in occ))
alpha, beta = [p for p in range(n) if p % 2 == 0], [p for p in range(n) if p % 2 == 1]
hf = sum(1 << p for p in occ)


def sector(na, nb):
    """The determinants with na alpha and nb beta electrons (bit p: spin orbital p)."""
    dets = [sum(1 << p for p in a + b) for a in itertools.combinations(alpha, na)
            for b in itertools.combinations(beta, nb)]
    return dets, {d: k for k, d in enumerate(dets)}


def apply(ops, d):
    """ops: (kind, orbital) applied right to left, '+' creating and '-' annihilating."""
    s = 1
    for kind, p in reversed(ops):
        if (d >> p & 1) == (kind == '+'):
            return None, 0
        s *= (-1) ** bin(d & ((1 << p) - 1)).count('1')
        d ^= 1 << p
    return d, s


def matrix(terms, dets, target):
    M = np.zeros((len(target), len(dets)))
    for c, ops in terms:
        if c == 0:
            continue
        for k, d in enumerate(dets):
            r, s = apply(ops, d)
            if r is not None:
                M[target[r], k] += c * s
    return M


_, t1, t2 = solve(e_scf, np.repeat(e, 2), V, no, 'ccsd', tol=1e-12, amplitudes=True)
ecorr = 0.25 * np.einsum('ijab,ijab', V[:no, :no, no:, no:], t2) + \
    0.5 * np.einsum('ijab,ia,jb', V[:no, :no, no:, no:], t1, t1)


def operators(na, nb):
    """H - E_HF, S^2 and exp(T) on the sector (na, nb)."""
    dets, index = sector(na, nb)
    H = const * np.eye(len(dets))
    H += matrix([(h[p, q], [('+', p), ('-', q)]) for p in range(n) for q in range(n)], dets, index)
    H += matrix([(0.25 * V[p, q, r, s], [('+', p), ('+', q), ('-', s), ('-', r)])
                 for p in range(n) for q in range(n) for r in range(n) for s in range(n)
                 if abs(V[p, q, r, s]) > 1e-14], dets, index)
    _, up = sector(na + 1, nb - 1)  # S^2 = S- S+ + Sz^2 + Sz
    Sp = matrix([(1.0, [('+', 2 * k), ('-', 2 * k + 1)]) for k in range(n // 2)], dets, up)
    Sz = np.diag([0.5 * (bin(d & sum(1 << p for p in alpha)).count('1') -
                         bin(d & sum(1 << p for p in beta)).count('1')) for d in dets])
    T = matrix([(t1[i, a - no], [('+', a), ('-', i)]) for i in occ for a in range(no, n)],
               dets, index)
    T += matrix([(0.25 * t2[i, j, a - no, b - no], [('+', a), ('+', b), ('-', j), ('-', i)])
                 for i in occ for j in occ for a in range(no, n) for b in range(no, n)],
                dets, index)
    eT, emT, term = np.eye(len(dets)), np.eye(len(dets)), np.eye(len(dets))
    for k in range(1, 10):
        term = term @ T / k
        eT += term
        emT += (-1) ** k * term
    return dets, index, H, Sp.T @ Sp + Sz @ Sz + Sz, emT @ H @ eT


def roots(M, S2, P, s2):
    """The eigenvalues of M projected on the determinants P and the spin S^2 = s2."""
    w, U = np.linalg.eigh(S2[np.ix_(P, P)])
    U = U[:, np.abs(w - s2) < 1e-8]
    return sorted(float(x.real) for x in np.linalg.eigvals(U.T @ M[np.ix_(P, P)] @ U))


# Ionised: one hole (a beta electron removed), two holes and one particle.
dets, index, H, S2, Hbar = operators(no // 2, no // 2 - 1)
space = set()
for i in beta[:no // 2]:
    space.add(apply([('-', i)], hf)[0])
    for j in occ:
        for a in range(no, n):
            if a % 2 == j % 2 and j != i:
                space.add(apply([('+', a), ('-', j), ('-', i)], hf)[0])
P = sorted(index[d] for d in space)
out = {'settings': 'water/STO-3G, distorted geometry (bohr), RHF pk, O 1s frozen; psi4 1.3.2 '
                   'integrals, determinant projections (see the header)',
       'scf': e_scf, 'ecorr': float(ecorr), 'cisdi': roots(H, S2, P, 0.75),
       'ccsdi': roots(Hbar, S2, P, 0.75),
       'koopmans': [float(-x) for x in sorted(e[:nocc - nc], reverse=True)]}
# The program's CCSDI model in the basis of the one-hole and two-hole-one-particle vectors.
No, Nv = nocc - nc, len(e) - (nocc - nc)
nb = No + No * No * Nv
B = np.zeros((len(dets), nb))
for k in range(No):
    x, s = apply([('-', 2 * k + 1)], hf)
    B[index[x], k] += s
for i in range(No):
    for j in range(No):
        for a in range(Nv):
            for sg in (0, 1):
                x, s = apply([('+', no + 2 * a + sg), ('-', 2 * j + sg), ('-', 2 * i + 1)], hf)
                if x is not None:
                    B[index[x], No + (i * No + j) * Nv + a] += s
Pd = np.zeros(len(dets))
Pd[P] = 1
Hb = np.linalg.lstsq(B, Pd[:, None] * (H @ B), rcond=None)[0]  # the CISDI product
ts = t1[0::2, 0::2]  # spatial singles t[i][a] and doubles t2[i][j][a][b] (alpha, beta)
tau = t2[0::2, 1::2, 0::2, 1::2] + np.einsum('ia,jb->ijab', ts, ts)
o_, v_ = slice(0, No), slice(No, No + Nv)
R2 = g[v_, o_, v_, o_].transpose(3, 1, 2, 0)  # R2[k][j][b][a] = (a j|b k)
R3 = g[v_, v_, v_, o_].transpose(3, 1, 2, 0)  # R3[i][a][b][c] = (c a|b i)
R2b = 2 * R2 - R2.transpose(0, 1, 3, 2)
A = tau - 2 * np.einsum('ia,jb->ijab', ts, ts)
Qvo = np.einsum('kica,kc->ia', R2b, ts)
Qvv = np.einsum('iacb,ic->ab', 2 * R3, ts) - np.einsum('iabc,ic->ab', R3, ts)
extra = np.zeros((nb, nb))
for col in range(nb):
    u = np.zeros(nb)
    u[col] = 1
    x, X = u[:No], u[No:].reshape(No, No, Nv)
    qv = -np.einsum('klbc,klc->b', R2b, X)
    q = -np.einsum('m,mlab->lab', x, R2)
    so = ts @ qv + np.einsum('kjc,jc->k', 2 * X - X.transpose(1, 0, 2), Qvo) + \
        np.einsum('ijab,ijab', A, R2b) * x + np.einsum('klab,lab->k', A, 2 * q - q.transpose(0, 2, 1))
    extra[:, col] = np.concatenate([so, np.einsum('ac,ijc->ija', Qvv, X).ravel()])
out['ccsdi_model'] = sorted(float(x.real) for x in np.linalg.eigvals(Hb + extra))
# Excited: singles and doubles of the closed shell.
dets, index, H, S2, Hbar = operators(no // 2, no // 2)
P = [k for k, d in enumerate(dets) if 1 <= bin(d & ~hf).count('1') <= 2]
out['eom'] = roots(Hbar, S2, P, 0.0)
json.dump(out, open('states_reference.json', 'w'), indent=1)

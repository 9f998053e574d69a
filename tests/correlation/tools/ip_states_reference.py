# Determinant reference of the ionised states CISDI and CCSDI (tests/correlation/
# test_cc_ionised_states.cpp), run offline: `psi4 ip_states_reference.py` in this directory writes
# ip_states_reference.json (committed as tests/correlation/reference/ip_states_reference.json).
# Water/STO-3G at the distorted geometry of the correlation tests (O (0.1, -0.2, 0.15), H (1.5,
# 0.9, -0.4), H (-1.3, 1.1, 0.3) bohr), RHF (scf_type pk, e_convergence 1e-12, d_convergence
# 1e-10, symmetry c1), O 1s frozen. In the active spin orbitals the Hamiltonian minus E_HF is
# built as a matrix over every determinant of seven electrons with four alpha and three beta
# (300 determinants, brute force from its second-quantised terms), then projected on the
# determinants with one hole (an occupied beta removed) and with two holes and one particle, and
# on their doublets (the eigenvectors of S^2 with 3/4):
#   cisdi  the eigenvalues of that projection of H - E_HF;
#   ccsdi  the eigenvalues of the projection of exp(-T) (H - E_HF) exp(T), T = T1 + T2 the CCSD
#          amplitudes of the spin-orbital tool (tests/tools/cc_spin_orbital.py, `solve`) on the
#          same integrals.
# Eigenvalues are state energies relative to E_HF, ascending (real parts for CCSDI).
import itertools
import json
import os

import numpy as np
import psi4

# `solve` of the spin-orbital tool (run from this directory; the tool's own runs are not
# started).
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
f = np.diag(np.repeat(e, 2))
occ = list(range(no))
h = f - np.einsum('piqi->pq', V[:, occ][:, :, :, occ])
const = -(sum(h[i, i] for i in occ) + 0.5 * sum(V[i, j, i, j] for i in occ for j in occ))

# Determinants of 7 electrons, 4 alpha and 3 beta, as bit masks (bit p: spin orbital p).
alpha, beta = [p for p in range(n) if p % 2 == 0], [p for p in range(n) if p % 2 == 1]
dets = [sum(1 << p for p in a + b) for a in itertools.combinations(alpha, no // 2)
        for b in itertools.combinations(beta, no // 2 - 1)]
index = {d: k for k, d in enumerate(dets)}
D = len(dets)


def annihilate(q, d):
    if not d >> q & 1:
        return None, 0
    return d ^ (1 << q), (-1) ** bin(d & ((1 << q) - 1)).count('1')


def create(p, d):
    if d >> p & 1:
        return None, 0
    return d | (1 << p), (-1) ** bin(d & ((1 << p) - 1)).count('1')


def apply(ops, d):
    """ops: list of (kind, orbital) applied right to left; kind '+' creates, '-' annihilates."""
    s = 1
    for kind, p in reversed(ops):
        d, t = (create if kind == '+' else annihilate)(p, d)
        if d is None:
            return None, 0
        s *= t
    return d, s


def matrix(terms, target=None):
    """Sum of coefficient * operator string from the 300 determinants into `target` (a
    determinant -> row map; the same determinants by default)."""
    target = target or index
    M = np.zeros((len(target), D))
    for c, ops in terms:
        if c == 0:
            continue
        for k, d in enumerate(dets):
            r, s = apply(ops, d)
            if r is not None:
                M[target[r], k] += c * s
    return M


H = const * np.eye(D)
H += matrix([(h[p, q], [('+', p), ('-', q)]) for p in range(n) for q in range(n)])
H += matrix([(0.25 * V[p, q, r, s], [('+', p), ('+', q), ('-', s), ('-', r)])
             for p in range(n) for q in range(n) for r in range(n) for s in range(n)
             if abs(V[p, q, r, s]) > 1e-14])
# S^2 = S- S+ + Sz^2 + Sz, S+ into the determinants of five alpha and two beta electrons.
up = {sum(1 << p for p in a + b): k for k, (a, b) in enumerate(
    (a, b) for a in itertools.combinations(alpha, no // 2 + 1)
    for b in itertools.combinations(beta, no // 2 - 2))}
Sp = matrix([(1.0, [('+', 2 * k), ('-', 2 * k + 1)]) for k in range(n // 2)], up)
Sz = np.diag([0.5 * (bin(d & sum(1 << p for p in alpha)).count('1') -
                     bin(d & sum(1 << p for p in beta)).count('1')) for d in dets])
S2 = Sp.T @ Sp + Sz @ Sz + Sz

hf = sum(1 << p for p in occ)
space = set()
for i in beta[:no // 2]:
    space.add(apply([('-', i)], hf)[0])
    for j in occ:
        for a in range(no, n):
            if a % 2 == j % 2 and j != i:
                r, _ = apply([('+', a), ('-', j), ('-', i)], hf)
                if r is not None:
                    space.add(r)
P = sorted(index[d] for d in space)
w, U = np.linalg.eigh(S2[np.ix_(P, P)])
U = U[:, np.abs(w - 0.75) < 1e-8]


def roots(M):
    Mp = U.T @ M[np.ix_(P, P)] @ U
    return sorted(float(x.real) for x in np.linalg.eigvals(Mp))


_, t1, t2 = solve(e_scf, np.repeat(e, 2), V, no, 'ccsd', tol=1e-12, amplitudes=True)
T = matrix([(t1[i, a - no], [('+', a), ('-', i)]) for i in occ for a in range(no, n)])
T += matrix([(0.25 * t2[i, j, a - no, b - no], [('+', a), ('+', b), ('-', j), ('-', i)])
             for i in occ for j in occ for a in range(no, n) for b in range(no, n)])
eT, emT, term = np.eye(D), np.eye(D), np.eye(D)
for k in range(1, 10):
    term = term @ T / k
    eT += term
    emT += (-1) ** k * term
Hbar = emT @ H @ eT
out = {'settings': 'water/STO-3G, distorted geometry (bohr), RHF pk, O 1s frozen; psi4 1.3.2 '
                   'integrals, determinant projections (see the header)',
       'scf': e_scf, 'doublets': int(U.shape[1]), 'cisdi': roots(H), 'ccsdi': roots(Hbar),
       'koopmans': [float(-x) for x in sorted(e[:nocc - nc], reverse=True)]}
json.dump(out, open('ip_states_reference.json', 'w'), indent=1)
print(json.dumps(out, indent=1))

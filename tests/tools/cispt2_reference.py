"""Brute-force references for tests/correlation/test_mc_second.cpp, from explicit determinants
and Slater-Condon matrix elements (second quantisation on occupation lists), written to
tests/correlation/reference/cispt2_numpy.json: CISPT2, the single-excitation CI of one
determinant and the second-order correction of its double and triple excitations; and the MRCISD
report, the CAS energies and the squared norms of the couplings of the lowest CAS state to the
determinants with one active electron moved to a virtual orbital.

Integrals: the closed-form h(p, q) and (pq|rs) below over m orbitals (the test builds the same
ones), E_core = 0.75. The reference determinant holds alpha orbitals 0 .. Na-1 and beta orbitals
0 .. Nb-1; Fa, Fb and E_ref are its Fock matrices and energy. The CIS states are the eigenvectors
of H - E_ref among the single excitations (eps_q ascending); for each class of determinants with
alpha excitation level ka and beta level kb (the doubles (2,0), (0,2), (1,1) and the triples
(3,0), (0,3), (2,1), (1,2)), g(D) = <D|H|CIS state q> and
E_class = -sum_D g(D)^2 / (delta(D) - eps_q), delta the particles' minus the holes' diagonal
reference Fock elements of their spins; E2 = the sum of the seven, E = E_core + E_ref + eps_q + E2.

MRCISD: Nd inactive orbitals (0 .. Nd-1, doubly occupied), No active ones with Na alpha and Nb
beta electrons, Nv virtual ones; "energies" the lowest CAS eigenvalues of H plus E_core;
"gvfa2" = sum_D <D|H|CAS 0>^2 over the determinants with one alpha electron moved from the active
space to a virtual orbital, "gvfb2" likewise for beta (invariant to the phases of the vectors).

Run from the repository's top directory: /usr/bin/python3 tests/tools/cispt2_reference.py"""

import itertools
import json
import math
import os

import numpy as np

E_CORE = 0.75
CASES = [(7, 3, 3, 4), (7, 3, 2, 4), (6, 2, 2, 3), (8, 4, 3, 2)]  # m, Na, Nb, states
MRCI_CASES = [(1, 3, 2, 1, 2, 3), (1, 4, 2, 2, 2, 3), (0, 3, 2, 1, 3, 2)]  # Nd, No, Na, Nb, Nv, states


def pair(p, q):
    return p * (p + 1) // 2 + q if p >= q else q * (q + 1) // 2 + p


def h_value(p, q):
    return -2.0 + 0.7 * p if p == q else 0.04 * math.sin(1.0 + p + q + 0.5 * p * q)


def v_value(p, q, r, s):
    P, R = pair(p, q), pair(r, s)
    value = 0.02 * math.cos(0.7 * (P + R) + 0.13 * P * R)
    if p == q and r == s:
        value += 0.4 + 0.01 * (p + r)
    if P == R:
        value += 0.05
    return value


class Hamiltonian:
    """Spin orbital k = p + m spin (alpha spin 0); a determinant is a frozenset of spin orbitals,
    its creators in ascending order."""

    def __init__(self, m):
        self.m = m
        n = 2 * m
        self.h = np.zeros((n, n))
        self.g = np.zeros((n, n, n, n))  # chemists' (ij|kl) over spin orbitals
        for i in range(n):
            for j in range(n):
                if i // m == j // m:
                    self.h[i, j] = h_value(i % m, j % m)
        for i, j, k, l in itertools.product(range(n), repeat=4):
            if i // m == j // m and k // m == l // m:
                self.g[i, j, k, l] = v_value(i % m, j % m, k % m, l % m)

    def anti(self, a, b, i, j):
        """<ab||ij> = (ai|bj) - (aj|bi)."""
        return self.g[a, i, b, j] - self.g[a, j, b, i]

    @staticmethod
    def apply(ops, det):
        """Applies (kind, orbital) operators right to left; returns (sign, determinant) or None."""
        occ = sorted(det)
        sign = 1
        for kind, k in reversed(ops):
            below = sum(1 for x in occ if x < k)
            if kind == "a":
                if k not in occ:
                    return None
                occ.remove(k)
            else:
                if k in occ:
                    return None
                occ.append(k)
                occ.sort()
            sign *= -1 if below % 2 else 1
        return sign, frozenset(occ)

    def element(self, bra, ket):
        holes = sorted(ket - bra)
        parts = sorted(bra - ket)
        if len(holes) == 0:
            occ = sorted(ket)
            e = sum(self.h[i, i] for i in occ)
            e += 0.5 * sum(self.anti(i, j, i, j) for i in occ for j in occ)
            return e
        if len(holes) == 1:
            (i,), (a,) = holes, parts
            sign, d = self.apply([("c", a), ("a", i)], ket)
            assert d == bra
            return sign * (self.h[a, i] + sum(self.anti(a, k, i, k) for k in ket))
        if len(holes) == 2:
            (i, j), (a, b) = holes, parts
            sign, d = self.apply([("c", a), ("c", b), ("a", j), ("a", i)], ket)
            assert d == bra
            return sign * self.anti(a, b, i, j)
        return 0.0


def case(m, na, nb, states):
    H = Hamiltonian(m)
    ref = frozenset(list(range(na)) + [m + p for p in range(nb)])
    e_ref = H.element(ref, ref)
    occ = sorted(ref)
    fock = H.h + sum(H.g[:, :, k, k] - H.g[:, k, k, :] for k in occ)
    eps_orb = np.diag(fock)

    def excited(ka, kb):
        out = []
        for ha in itertools.combinations(range(na), ka):
            for pa in itertools.combinations(range(na, m), ka):
                for hb in itertools.combinations(range(nb), kb):
                    for pb in itertools.combinations(range(nb, m), kb):
                        holes = list(ha) + [m + x for x in hb]
                        parts = list(pa) + [m + x for x in pb]
                        d = (ref - set(holes)) | set(parts)
                        delta = sum(eps_orb[x] for x in parts) - sum(eps_orb[x] for x in holes)
                        out.append((d, delta))
        return out

    singles = [d for d, _ in excited(1, 0) + excited(0, 1)]
    cis = np.array([[H.element(x, y) for y in singles] for x in singles])
    cis -= e_ref * np.eye(len(singles))
    eps, vectors = np.linalg.eigh(cis)
    classes = [excited(*k) for k in ((2, 0), (0, 2), (1, 1), (3, 0), (0, 3), (2, 1), (1, 2))]
    couplings = [np.array([[H.element(d, s) for s in singles] for d, _ in c]).reshape(
        len(c), len(singles)) for c in classes]
    out = []
    for q in range(states):
        c = vectors[:, q]
        sums = []
        for cls, coupling in zip(classes, couplings):
            if not cls:
                sums.append(0.0)
                continue
            g = coupling @ c
            delta = np.array([x for _, x in cls])
            sums.append(float(-np.sum(g * g / (delta - eps[q]))))
        e2 = sum(sums)
        out.append({"epsilon": float(eps[q]), "classes": sums, "e2": e2,
                    "energy": E_CORE + e_ref + float(eps[q]) + e2})
    return {"m": m, "na": na, "nb": nb, "states": states, "e0": E_CORE + e_ref, "results": out}


def mrci_case(nd, no, na, nb, nv, states):
    m = nd + no + nv
    H = Hamiltonian(m)
    inactive = set(range(nd)) | {m + p for p in range(nd)}
    active = range(nd, nd + no)
    virtual = range(nd + no, m)

    def dets(ka, kb, va, vb):
        """Inactive full, ka alpha and kb beta active electrons, va alpha and vb beta virtual."""
        out = []
        for a in itertools.combinations(active, ka):
            for b in itertools.combinations(active, kb):
                for x in itertools.combinations(virtual, va):
                    for y in itertools.combinations(virtual, vb):
                        out.append(frozenset(inactive | set(a) | set(x) | {m + p for p in b + y}))
        return out

    cas = dets(na, nb, 0, 0)
    hcas = np.array([[H.element(x, y) for y in cas] for x in cas])
    energies, vectors = np.linalg.eigh(hcas)
    c0 = vectors[:, 0]
    norms = []
    for cls in (dets(na - 1, nb, 1, 0), dets(na, nb - 1, 0, 1)):
        g = np.array([sum(H.element(d, s) * c for s, c in zip(cas, c0)) for d in cls])
        norms.append(float(np.sum(g * g)))
    return {"nd": nd, "no": no, "na": na, "nb": nb, "nv": nv, "states": states,
            "energies": [E_CORE + float(e) for e in energies[:states]], "gvfa2": norms[0],
            "gvfb2": norms[1]}


if __name__ == "__main__":
    data = {"e_core": E_CORE, "cases": [case(*c) for c in CASES],
            "mrcisd": [mrci_case(*c) for c in MRCI_CASES]}
    path = os.path.join("tests", "correlation", "reference", "cispt2_numpy.json")
    with open(path, "w") as f:
        json.dump(data, f, indent=1)
        f.write("\n")

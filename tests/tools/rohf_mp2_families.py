# The seven restricted open-shell MP2 families (shifted singly occupied energies) evaluated
# independently in NumPy from psi4's MO integrals, on ROHF orbitals canonicalised the way the
# program does it (the mean Fock matrix (Fa + Fb)/2 diagonalised within the doubly occupied,
# singly occupied and virtual blocks), with one frozen core orbital per heavy atom; beside them
# psi4's own restricted open-shell MP2 (occ module, conventional) and, in STO-3G, psi4's ZAPT2
# (detci), to settle which method the families are. Run offline: `psi4 rohf_mp2_families.py`;
# writes rohf_mp2_families.json (Eh).
import json
import numpy as np
import psi4

psi4.set_memory('2 GB')
psi4.set_num_threads(1)

MOLECULES = {
    'ch3': ('0 2', [('C', 0.0, 0.0, 0.0), ('H', 1.079, 0.0, 0.0),
                    ('H', -0.5395, 0.934441, 0.0), ('H', -0.5395, -0.934441, 0.0)], 1),
    'ch2': ('0 3', [('C', 0.0, 0.0, 0.0), ('H', 0.992, 0.0, 0.4222), ('H', -0.992, 0.0, 0.4222)], 1),
    # Without symmetry, so that no family vanishes.
    'ch2x': ('0 3', [('C', 0.0, 0.0, 0.0), ('H', 1.02, 0.08, 0.41), ('H', -0.95, -0.1, 0.45)], 1),
    'oh': ('0 2', [('O', 0.0, 0.0, 0.0), ('H', 0.0, 0.0, 0.97)], 1),
}


def molecule(name):
    cm, atoms, _ = MOLECULES[name]
    text = cm + '\n' + '\n'.join('%s %.6f %.6f %.6f' % a for a in atoms)
    return psi4.geometry(text + '\nunits angstrom\nno_reorient\nno_com\nsymmetry c1\n')


def families(name, basis):
    psi4.core.clean()
    psi4.core.clean_options()
    psi4.set_output_file('rohf_%s_%s.out' % (name, basis), False)
    mol = molecule(name)
    psi4.set_options({'basis': basis, 'scf_type': 'pk', 'reference': 'rohf',
                      'e_convergence': 1e-12, 'd_convergence': 1e-10})
    escf, wfn = psi4.energy('scf', molecule=mol, return_wfn=True)
    C = np.asarray(wfn.Ca())
    Fa, Fb = np.asarray(wfn.Fa()), np.asarray(wfn.Fb())
    nb, na = wfn.nbeta(), wfn.nalpha()
    nc = MOLECULES[name][2]
    F = 0.5 * (Fa + Fb)
    # Canonicalise within the blocks with the mean Fock matrix.
    blocks = [(0, nc), (nc, nb), (nb, na), (na, C.shape[1])]
    for lo, hi in blocks:
        if hi - lo > 0:
            w, v = np.linalg.eigh(C[:, lo:hi].T @ F @ C[:, lo:hi])
            C[:, lo:hi] = C[:, lo:hi] @ v
    e = np.einsum('mp,mn,np->p', C, F, C)
    L = 0.5 * np.einsum('mp,mn,np->p', C, Fa - Fb, C)
    mints = psi4.core.MintsHelper(wfn.basisset())
    g = np.asarray(mints.mo_eri(psi4.core.Matrix.from_array(C), psi4.core.Matrix.from_array(C),
                                psi4.core.Matrix.from_array(C), psi4.core.Matrix.from_array(C)))
    d = range(nc, nb)
    s = range(nb, na)
    v = range(na, C.shape[1])
    E = [0.0] * 8
    # 1 (i -> a): u_a = sum_s (as|sj), t = u / (e_j - e_a), 1/2 sum t u.
    for j in d:
        for a in v:
            u = sum(g[a, t, t, j] for t in s)
            E[1] += 0.5 * u * u / (e[j] - e[a])
    ev = e[na:]
    for i in d:
        for j in d:
            K = g[na:, i, na:, j]
            T = K / (e[i] + e[j] - ev[:, None] - ev[None, :])
            E[2] += np.sum((2 * T - T.T) * K)
            for t_ in s:
                for a in v:
                    r = g[a, i, t_, j]
                    rp = g[t_, i, a, j]
                    den = e[i] + e[j] - e[t_] + L[t_] - e[a]
                    E[5] += (2 * r - rp) * r / den
            for s_ in s:
                for t_ in s:
                    w = (g[s_, i, t_, j] - g[t_, i, s_, j]) / (e[i] + e[j] - e[s_] - e[t_] + L[s_] + L[t_])
                    E[6] += 0.5 * w * g[s_, i, t_, j]
    for t_ in s:
        for i in d:
            for s_ in s:
                for a in v:
                    x = g[s_, i, a, t_]
                    E[3] += x * x / (e[i] + e[t_] + L[t_] - e[s_] + L[s_] - e[a])
            K = g[na:, i, na:, t_]
            R = K / (e[i] + e[t_] + L[t_] - ev[:, None] - ev[None, :])
            E[4] += np.sum((2 * R - R.T) * K)
        for s_ in s:
            K = g[na:, s_, na:, t_]
            W = (K - K.T) / (e[s_] + e[t_] + L[s_] + L[t_] - ev[:, None] - ev[None, :])
            E[7] += 0.5 * np.sum(W * K)
    E[0] = sum(E[1:])
    out = {'scf': escf, 'e2': E[0], 'components': E[1:]}
    # psi4's restricted open-shell MP2 with the same frozen core.
    psi4.set_options({'mp2_type': 'conv', 'qc_module': 'occ', 'freeze_core': True})
    out['psi4_rohf_mp2_total'] = psi4.energy('mp2', molecule=mol)
    if basis == 'sto-3g':
        psi4.core.clean()
        psi4.set_options({'freeze_core': True, 'qc_module': 'detci'})
        try:
            out['psi4_zapt2_total'] = psi4.energy('zapt2', molecule=mol)
        except Exception as failure:  # detci's scratch files may refuse a second run
            out['psi4_zapt2_failed'] = str(failure)[:200]
    return out


results = {}
for name, basis in [('ch2x', 'cc-pvdz'), ('ch3', 'cc-pvdz'), ('oh', 'cc-pvdz'), ('oh', 'sto-3g'), ('ch2', 'cc-pvdz'),
                    ('ch2', 'sto-3g'), ('ch3', 'sto-3g')]:
    results['%s/%s' % (name, basis)] = families(name, basis)
    print(name, basis, results['%s/%s' % (name, basis)], flush=True)
    json.dump(results, open('rohf_mp2_families.json', 'w'), indent=1)

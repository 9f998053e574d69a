# Spin-orbital CID, CCD and CCSD from psi4's integrals and orbitals (numpy), the independent
# reference of the closed-shell amplitude methods where psi4 1.3.2 has no conventional code (CCD).
# Run offline: `psi4 cc_spin_orbital.py` writes cc_spin_orbital.json (committed as
# tests/correlation/reference/cc_spin_orbital.json). It first reproduces psi4's
# own CCSD (ccenergy), CC2 (ccenergy, T1-dressed doubles) and CID (detci, doubles only) to 1e-9,
# then gives CCD, the two parts of the perturbative triples of
# CCSD, E[4]T and E[5]ST (triples; their sum reproduces psi4's (T) correction), E[4]T of
# tau = t2 + t1 t1 in place of t2, and the parts of the MP4 energy that psi4 does not print
# (mp4_parts: E(2), E(3), the singles, doubles and quadruples of fourth order, whose sum psi4
# prints as MP4(SDQ), and the triples of the first-order doubles, psi4's MP4(T) correction, for
# the basis sets fnocc refuses), and the fourth-order singles of CCD (CCD4S, ccd4s_e41) and E[4]T
# of the CCD doubles (CCD4ST, ccd4st_e43). Settings as
# ../correlation/reference/cc_psi4.py: RHF, scf_type pk, frozen core, water at the geometry of
# tests/e2e/data/hf_reference.json; amplitude residuals to 1e-11.
# `CC_SPIN_ORBITAL=open psi4 cc_spin_orbital.py` writes cc_spin_orbital_open.json instead: the
# methyl radical (doublet) on psi4's UHF orbitals (reference uhf, the settings above), STO-3G and
# cc-pVDZ: CCSD (which must reproduce psi4's UHF CCSD of cc_open_psi4.json), CID, CISD and CCD,
# none of which psi4 1.3.2 has for a UHF reference, the CCD4S and CCD4ST parts of its CCD and
# the triples parts E[4]T, E[5]ST and E[4]T of tau of its CCSD.
import json
import os

import numpy as np
import psi4

psi4.set_memory('2 GB')
psi4.set_num_threads(1)
psi4.core.be_quiet()
WATER = "0 1\nO 0.0 0.0 0.11779\nH 0.0 0.755453 -0.471161\nH 0.0 -0.755453 -0.471161\n"
GEOMETRY = "units angstrom\nno_reorient\nno_com\nsymmetry c1\n"


def spin_orbital_system(basis):
    psi4.core.clean()
    psi4.core.clean_options()
    psi4.set_options({'basis': basis, 'scf_type': 'pk', 'e_convergence': 1e-12,
                      'd_convergence': 1e-10, 'freeze_core': True, 'puream': True})
    m = psi4.geometry(WATER + GEOMETRY)
    e_scf, wfn = psi4.energy('scf', molecule=m, return_wfn=True)
    C = np.asarray(wfn.Ca())
    eps = np.asarray(wfn.epsilon_a())
    nc, nocc = wfn.nfrzc(), wfn.doccpi()[0]
    mints = psi4.core.MintsHelper(wfn.basisset())
    g = np.asarray(mints.ao_eri())
    g = np.einsum('pqrs,pi,qj,rk,sl->ijkl', g, C, C, C, C, optimize=True)  # (ij|kl)
    # Active spatial orbitals, then spin orbitals (even alpha, odd beta).
    act = slice(nc, None)
    g, e = g[act, act, act, act], eps[act]
    n = 2 * len(e)
    spin = np.arange(n) % 2
    sp = np.arange(n) // 2
    same = (spin[:, None] == spin[None, :]).astype(float)
    chem = g[np.ix_(sp, sp, sp, sp)] * same[:, :, None, None] * same[None, None, :, :]
    phys = chem.transpose(0, 2, 1, 3)  # <pq|rs> = (pr|qs)
    anti = phys - phys.transpose(0, 1, 3, 2)
    return e_scf, np.repeat(e, 2), anti, 2 * (nocc - nc)


CH3 = "0 2\nC 0.0 0.0 0.0\nH 1.079 0.0 0.0\nH -0.5395 0.934441 0.0\nH -0.5395 -0.934441 0.0\n"


def spin_orbital_system_uhf(basis, molecule=CH3):
    """The antisymmetrised integrals of the active UHF spin orbitals, ordered alpha occupied,
    beta occupied, alpha virtual, beta virtual (occupied first, as solve wants them)."""
    psi4.core.clean()
    psi4.core.clean_options()
    psi4.set_options({'basis': basis, 'reference': 'uhf', 'scf_type': 'pk',
                      'e_convergence': 1e-12, 'd_convergence': 1e-10, 'freeze_core': True,
                      'puream': True})
    m = psi4.geometry(molecule + GEOMETRY)
    e_scf, wfn = psi4.energy('scf', molecule=m, return_wfn=True)
    Ca, Cb = np.asarray(wfn.Ca()), np.asarray(wfn.Cb())
    ea, eb = np.asarray(wfn.epsilon_a()), np.asarray(wfn.epsilon_b())
    nc, na, nb = wfn.nfrzc(), wfn.nalpha(), wfn.nbeta()
    nbf = Ca.shape[0]
    cols = [(Ca, ea, 0, k) for k in range(nc, na)] + [(Cb, eb, 1, k) for k in range(nc, nb)] \
        + [(Ca, ea, 0, k) for k in range(na, nbf)] + [(Cb, eb, 1, k) for k in range(nb, nbf)]
    C = np.array([c[0][:, c[3]] for c in cols]).T
    e = np.array([c[1][c[3]] for c in cols])
    spin = np.array([c[2] for c in cols])
    mints = psi4.core.MintsHelper(wfn.basisset())
    g = np.einsum('pqrs,pi,qj,rk,sl->ijkl', np.asarray(mints.ao_eri()), C, C, C, C, optimize=True)
    same = (spin[:, None] == spin[None, :]).astype(float)
    chem = g * same[:, :, None, None] * same[None, None, :, :]
    phys = chem.transpose(0, 2, 1, 3)  # <pq|rs> = (pr|qs)
    return e_scf, e, phys - phys.transpose(0, 1, 3, 2), (na - nc) + (nb - nc)


def solve(e_scf, e, V, no, method, tol=1e-11, maxiter=1000, amplitudes=False):
    o, v = slice(0, no), slice(no, None)
    eo, ev = e[o], e[v]
    Dia = eo[:, None] - ev[None, :]
    Dijab = eo[:, None, None, None] + eo[None, :, None, None] - ev[None, None, :, None] - ev[None, None, None, :]
    t1 = np.zeros_like(Dia)
    t2 = V[o, o, v, v] / Dijab
    singles = method in ('ccsd', 'cc2')
    E = 0
    for it in range(maxiter):
        if method == 'cisd':
            # Singles and doubles CI in intermediate normalisation on canonical orbitals (f_ia =
            # 0): the terms of CCSD linear in c1 and c2, (Ec + D) c = r.
            Ec = 0.25 * np.einsum('ijab,ijab', V[o, o, v, v], t2)
            r1 = -np.einsum('nf,naif->ia', t1, V[o, v, o, v]) \
                - 0.5 * np.einsum('imef,maef->ia', t2, V[o, v, v, v]) \
                - 0.5 * np.einsum('mnae,nmei->ia', t2, V[o, o, v, o])
            r = (V[o, o, v, v] + 0.5 * np.einsum('abef,ijef->ijab', V[v, v, v, v], t2)
                 + 0.5 * np.einsum('mnij,mnab->ijab', V[o, o, o, o], t2))
            ring = np.einsum('imae,mbej->ijab', t2, V[o, v, v, o])
            r += ring - ring.transpose(1, 0, 2, 3) - ring.transpose(0, 1, 3, 2) + ring.transpose(1, 0, 3, 2)
            p1 = np.einsum('ie,abej->ijab', t1, V[v, v, v, o])
            p2 = np.einsum('ma,mbij->ijab', t1, V[o, v, o, o])
            r += p1 - p1.transpose(1, 0, 2, 3) - p2 + p2.transpose(0, 1, 3, 2)
            t1 = r1 / (Ec + Dia)
            t2n = r / (Ec + Dijab)
            E_new = 0.25 * np.einsum('ijab,ijab', V[o, o, v, v], t2n)
        elif method == 'cid':
            # Doubles CI in intermediate normalisation: <ij||ab> + couplings - D c = Ec c.
            Ec = 0.25 * np.einsum('ijab,ijab', V[o, o, v, v], t2)
            r = (V[o, o, v, v] + 0.5 * np.einsum('abef,ijef->ijab', V[v, v, v, v], t2)
                 + 0.5 * np.einsum('mnij,mnab->ijab', V[o, o, o, o], t2))
            ring = np.einsum('imae,mbej->ijab', t2, V[o, v, v, o])
            r += ring - ring.transpose(1, 0, 2, 3) - ring.transpose(0, 1, 3, 2) + ring.transpose(1, 0, 3, 2)
            t2n = r / (Ec + Dijab)
            E_new = 0.25 * np.einsum('ijab,ijab', V[o, o, v, v], t2n)
        else:
            # CCSD (CCD with the singles held at zero), spin-orbital intermediates; CC2 with the
            # singles of CCSD.
            ts = np.einsum('ia,jb->ijab', t1, t1)
            tau_t = t2 + 0.5 * (ts - ts.transpose(0, 1, 3, 2))
            tau = t2 + ts - ts.transpose(0, 1, 3, 2)
            Fae = np.einsum('mf,mafe->ae', t1, V[o, v, v, v]) \
                - 0.5 * np.einsum('mnaf,mnef->ae', tau_t, V[o, o, v, v])
            Fmi = np.einsum('ne,mnie->mi', t1, V[o, o, o, v]) \
                + 0.5 * np.einsum('inef,mnef->mi', tau_t, V[o, o, v, v])
            Fme = np.einsum('nf,mnef->me', t1, V[o, o, v, v])
            x = np.einsum('je,mnie->mnij', t1, V[o, o, o, v])
            Wmnij = V[o, o, o, o] + x - x.transpose(0, 1, 3, 2) \
                + 0.25 * np.einsum('ijef,mnef->mnij', tau, V[o, o, v, v])
            x = np.einsum('mb,amef->abef', t1, V[v, o, v, v])
            Wabef = V[v, v, v, v] - x + x.transpose(1, 0, 2, 3) \
                + 0.25 * np.einsum('mnab,mnef->abef', tau, V[o, o, v, v])
            Wmbej = V[o, v, v, o] + np.einsum('jf,mbef->mbej', t1, V[o, v, v, v]) \
                - np.einsum('nb,mnej->mbej', t1, V[o, o, v, o]) \
                - np.einsum('jnfb,mnef->mbej', 0.5 * t2 + np.einsum('jf,nb->jnfb', t1, t1), V[o, o, v, v])
            r1 = np.einsum('ie,ae->ia', t1, Fae) - np.einsum('ma,mi->ia', t1, Fmi) \
                + np.einsum('imae,me->ia', t2, Fme) - np.einsum('nf,naif->ia', t1, V[o, v, o, v]) \
                - 0.5 * np.einsum('imef,maef->ia', t2, V[o, v, v, v]) \
                - 0.5 * np.einsum('mnae,nmei->ia', t2, V[o, o, v, o])
            if method == 'cc2':
                # CC2: the doubles are the T1-dressed <ab||ij> over the diagonal step, the
                # creation indices transformed with 1 - t1, the annihilation ones with 1 + t1^T.
                X, Y = np.eye(len(e)), np.eye(len(e))
                X[v, o], Y[o, v] = -t1.T, t1
                r2 = np.einsum('ap,bq,pqrs,ir,js->ijab', X[v], X[v], V, Y[o], Y[o], optimize=True)
            else:
                Pab = np.einsum('ijae,be->ijab', t2, Fae - 0.5 * np.einsum('mb,me->be', t1, Fme))
                Pij = np.einsum('imab,mj->ijab', t2, Fmi + 0.5 * np.einsum('je,me->mj', t1, Fme))
                ring = np.einsum('imae,mbej->ijab', t2, Wmbej) \
                    - np.einsum('ie,ma,mbej->ijab', t1, t1, V[o, v, v, o])
                p1 = np.einsum('ie,abej->ijab', t1, V[v, v, v, o])
                p2 = np.einsum('ma,mbij->ijab', t1, V[o, v, o, o])
                r2 = V[o, o, v, v] + Pab - Pab.transpose(0, 1, 3, 2) - Pij + Pij.transpose(1, 0, 2, 3) \
                    + 0.5 * np.einsum('mnab,mnij->ijab', tau, Wmnij) \
                    + 0.5 * np.einsum('ijef,abef->ijab', tau, Wabef) \
                    + ring - ring.transpose(1, 0, 2, 3) - ring.transpose(0, 1, 3, 2) + ring.transpose(1, 0, 3, 2) \
                    + p1 - p1.transpose(1, 0, 2, 3) - p2 + p2.transpose(0, 1, 3, 2)
            if singles:
                t1 = r1 / Dia
            t2n = r2 / Dijab
            E_new = 0.25 * np.einsum('ijab,ijab', V[o, o, v, v], t2n) \
                + 0.5 * np.einsum('ijab,ia,jb', V[o, o, v, v], t1, t1)
        change = np.max(np.abs(t2n - t2))
        t2 = t2n
        if abs(E_new - E) < tol and change < tol:
            return (e_scf + E_new, t1, t2) if amplitudes else e_scf + E_new
        E = E_new
    raise RuntimeError(f'{method} did not converge')


def triples(e, V, no, t1, t2):
    """E[4]T and E[5]ST of the converged CCSD amplitudes: the connected triples
    D t_ijk^abc = P(i/jk) P(a/bc) [sum_e t_jk^ae <ei||bc> - sum_m t_im^bc <ma||jk>], the
    disconnected D t_ijk^abc = P(i/jk) P(a/bc) t_i^a <jk||bc>, E[4]T = 1/36 sum t(c) D t(c),
    E[5]ST = 1/36 sum t(c) D t(d) (their sum is the (T) correction, E[4]T alone [T]); here
    summed over i < j < k, which is 1/6 of the sum over all i, j, k."""
    o, v = slice(0, no), slice(no, None)
    eo, ev = e[o], e[v]
    Vvovv, Vovoo, Voovv = V[v, o, v, v], V[o, v, o, o], V[o, o, v, v]
    Dv = -(ev[:, None, None] + ev[None, :, None] + ev[None, None, :])

    def pa(x):  # P(a/bc) x(abc) = x(abc) - x(bac) - x(cba)
        return x - x.transpose(1, 0, 2) - x.transpose(2, 1, 0)

    e4, e5 = 0.0, 0.0
    for i in range(no):
        for j in range(i + 1, no):
            for k in range(j + 1, no):
                c = np.zeros(Dv.shape)
                d = np.zeros(Dv.shape)
                for (x, y, z), sign in (((i, j, k), 1), ((j, i, k), -1), ((k, j, i), -1)):
                    c += sign * (np.einsum('ae,ebc->abc', t2[y, z], Vvovv[:, x])
                                 - np.einsum('mbc,ma->abc', t2[x], Vovoo[:, :, y, z]))
                    d += sign * np.einsum('a,bc->abc', t1[x], Voovv[y, z])
                D = eo[i] + eo[j] + eo[k] + Dv
                c, d = pa(c), pa(d)
                e4 += np.sum(c * c / D) / 6
                e5 += np.sum(c * d / D) / 6
    return e4, e5


def ccd_singles(e, V, no, t2):
    """E(4)1 of CCD4S: the singles u_ia = -1/2 sum t_im^ef <ma||ef> - 1/2 sum t_mn^ae <nm||ei> of the
    converged CCD doubles, sum |u_ia|^2 / (e_i - e_a)."""
    o, v = slice(0, no), slice(no, None)
    Dia = e[o][:, None] - e[v][None, :]
    u = -0.5 * np.einsum('imef,maef->ia', t2, V[o, v, v, v]) - 0.5 * np.einsum('mnae,nmei->ia', t2, V[o, o, v, o])
    return np.einsum('ia,ia', u, u / Dia)


def mp4_parts(e, V, no):
    """E(2), E(3) and the fourth-order singles, doubles and quadruples on canonical orbitals."""
    o, v = slice(0, no), slice(no, None)
    eo, ev = e[o], e[v]
    Dia = eo[:, None] - ev[None, :]
    Dijab = eo[:, None, None, None] + eo[None, :, None, None] - ev[None, None, :, None] - ev[None, None, None, :]
    t = V[o, o, v, v] / Dijab
    e2 = 0.25 * np.einsum('ijab,ijab', V[o, o, v, v], t)

    def linear(x):
        # The doubles residual of x without its diagonal: both ladders and the ring.
        ring = np.einsum('imae,mbej->ijab', x, V[o, v, v, o])
        return (0.5 * np.einsum('abef,ijef->ijab', V[v, v, v, v], x)
                + 0.5 * np.einsum('mnij,mnab->ijab', V[o, o, o, o], x)
                + ring - ring.transpose(1, 0, 2, 3) - ring.transpose(0, 1, 3, 2) + ring.transpose(1, 0, 3, 2))

    w = linear(t)
    e3 = 0.25 * np.einsum('ijab,ijab', t, w)
    e4d = 0.25 * np.einsum('ijab,ijab', w, w / Dijab)
    u = -0.5 * np.einsum('imef,maef->ia', t, V[o, v, v, v]) - 0.5 * np.einsum('mnae,nmei->ia', t, V[o, o, v, o])
    e4s = np.einsum('ia,ia', u, u / Dia)
    # The quadratic terms of CCD on the first-order doubles.
    W = V[o, o, v, v]
    Fae = -0.5 * np.einsum('mnaf,mnef->ae', t, W)
    Fmi = 0.5 * np.einsum('inef,mnef->mi', t, W)
    Pab = np.einsum('ijae,be->ijab', t, Fae)
    Pij = np.einsum('imab,mj->ijab', t, Fmi)
    ring = -0.5 * np.einsum('imae,jnfb,mnef->ijab', t, t, W, optimize=True)
    q = (Pab - Pab.transpose(0, 1, 3, 2) - Pij + Pij.transpose(1, 0, 2, 3)
         + 0.25 * np.einsum('mnab,ijef,mnef->ijab', t, t, W, optimize=True)
         + ring - ring.transpose(1, 0, 2, 3) - ring.transpose(0, 1, 3, 2) + ring.transpose(1, 0, 3, 2))
    e4q = 0.25 * np.einsum('ijab,ijab', t, q)
    # The triples: E[4]T of the first-order doubles (no singles).
    e4t, _ = triples(e, V, no, np.zeros(Dia.shape), t)
    return {'e2': e2, 'e3': e3, 'e4s': e4s, 'e4d': e4d, 'e4q': e4q, 'e4t': e4t}


if os.environ.get('CC_SPIN_ORBITAL') == 'open':
    out = {'settings': 'spin-orbital numpy on psi4 1.3.2 integrals; UHF, scf_type pk, puream, '
                       'frozen core, the methyl radical of tests/e2e/data/hf_reference.json',
           'results': {}}
    for basis in ('sto-3g', 'cc-pvdz'):
        e_scf, e, V, no = spin_orbital_system_uhf(basis)
        out['results'][f'ch3/{basis}'] = dict(
            {m: solve(e_scf, e, V, no, m) for m in ('ccsd', 'ccd', 'cid', 'cisd')}, scf=e_scf)
        # CCD4S and CCD4ST as for water below, on the UHF CCD doubles.
        _, t1_ccd, t2_ccd = solve(e_scf, e, V, no, 'ccd', amplitudes=True)
        out['results'][f'ch3/{basis}'].update(
            {'ccd4s_e41': ccd_singles(e, V, no, t2_ccd),
             'ccd4st_e43': triples(e, V, no, t1_ccd, t2_ccd)[0]})
        # The triples of the UHF CCSD amplitudes as for water below: E[4]T, E[5]ST and E[4]T of
        # tau (the open-shell CCSD4T, CCSD4T#2 and CCSD4T#1).
        _, t1, t2 = solve(e_scf, e, V, no, 'ccsd', amplitudes=True)
        e4, e5 = triples(e, V, no, t1, t2)
        ts = np.einsum('ia,jb->ijab', t1, t1)
        e4_tau, _ = triples(e, V, no, t1, t2 + ts - ts.transpose(0, 1, 3, 2))
        out['results'][f'ch3/{basis}'].update({'e4t': e4, 'e5st': e5, 'e4t_tau': e4_tau})
        json.dump(out, open('cc_spin_orbital_open.json', 'w'), indent=1)
    print(json.dumps(out, indent=1))
    raise SystemExit
out = {'settings': 'spin-orbital numpy on psi4 1.3.2 integrals; RHF, scf_type pk, puream, '
                   'frozen core, water of tests/e2e/data/hf_reference.json', 'results': {}}
for basis in ('sto-3g', 'cc-pvdz'):
    e_scf, e, V, no = spin_orbital_system(basis)
    out['results'][f'h2o/{basis}'] = {m: solve(e_scf, e, V, no, m) for m in ('ccd', 'cid', 'cc2')}
    # CCD4S and CCD4ST: the fourth-order singles of the converged CCD doubles, E(4)1 = sum |u|^2 /
    # (e_i - e_a) with u as in mp4_parts, and E[4]T of the CCD doubles (no singles part).
    _, t1_ccd, t2_ccd = solve(e_scf, e, V, no, 'ccd', amplitudes=True)
    e41 = ccd_singles(e, V, no, t2_ccd)
    e4t_ccd, _ = triples(e, V, no, t1_ccd, t2_ccd)
    out['results'][f'h2o/{basis}'].update({'ccd4s_e41': e41, 'ccd4st_e43': e4t_ccd})
    e_ccsd, t1, t2 = solve(e_scf, e, V, no, 'ccsd', amplitudes=True)
    e4, e5 = triples(e, V, no, t1, t2)
    # E[4]T of tau = t2 + t1 t1 (antisymmetrised) in place of t2: the program's CCSD4T#1.
    ts = np.einsum('ia,jb->ijab', t1, t1)
    e4_tau, _ = triples(e, V, no, t1, t2 + ts - ts.transpose(0, 1, 3, 2))
    out['results'][f'h2o/{basis}'].update({'ccsd': e_ccsd, 'e4t': e4, 'e5st': e5,
                                            'e4t_tau': e4_tau})
    out['results'][f'h2o/{basis}']['mp4'] = mp4_parts(e, V, no)
    json.dump(out, open('cc_spin_orbital.json', 'w'), indent=1)
print(json.dumps(out, indent=1))

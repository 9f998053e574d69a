#!/usr/bin/env python3
"""An independent implementation of the default Kohn-Sham model, run inside psi4.

The model: the Coulomb energy is fitted in the Coulomb metric with the fitting set
of the `basis2` group of data/basis/def2-svp.in, and the exchange-correlation
energy is that of the FITTED spin densities,

    E = tr(D H) + Enn + 1/2 g.c + Exc[rho~_a, rho~_b],
    g_s,m = sum_mn D_s,mn (mn|m),  c_s = A^-1 g_s,  c = c_a + c_b,
    rho~_s(r) = sum_m c_s,m chi_m(r),

minimised over the orbitals. Its Fock matrices are the exact derivatives,

    F_s = H + sum_m f_s,m (mn|m),  f_s = A^-1 v_s + c,
    v_s,m = int (de/drho_s chi_m + de/dgrad rho_s . grad chi_m),

converged here with DIIS. Each spin density passes through the positive floor of
the program's functional library before PBE sees it (rho -> F(rho; 1e-7), the
gradient scaled by F'); the run is repeated without the floor to show its effect
(the fitted beta density of ch3 is negative in places). Handed to psi4's PBE as they
are, negative spin densities are clipped inside libxc and the derivatives it
returns there no longer belong to the energy it returns (next to rho_a = 0.1, at
rho_b = -1e-5, the energy density changes with rho_b by about -0.46 while V_RHO_B
reports 23.2), so the DIIS solution is not a stationary point of the energy; the
derivative check in the table shows it.

psi4 provides the integrals (three-index and metric with Coulomb operator), its
DFT grid, the fit-function values on it and PBE (libxc through its
superfunctional); both bases are built from this repository's basis file. Beside
the model energy the script records psi4's standard density-fitted Kohn-Sham
energy (scf_type df, same fitting set, exchange-correlation of the density
matrix) on the same grid, so that the model difference is on record.

Usage (psi4 1.3.2 on the PATH; its Python module is only reachable through the
psi4 executable, so this script writes a small psi4 input that runs itself):

    python3 tests/scf/tools/fitted_xc_model.py [--out FILE] [--grids 99x590,150x974]
        [--molvane build/molvane [--skip-psi4]] [molecule ...]

Writes tests/scf/data/fitted_xc_model.txt by default (about 15 minutes for h2o and
ch3 on two grids); --molvane appends the program's default-mode energies and their
differences from the model (target: 1e-5 Eh).

With --hybrid the model is that of theory RIDFT with a hybrid functional (B3LYP and PBE0 of
psi4's library, whose exact-exchange share a is added here): the orbital basis and the JK
fitting set of data/basis/def2-svp-jk.in, Coulomb and exchange-correlation from the fitted
density as above, and the exact exchange from the same three-index integrals and the inverse
metric,

    E += -a/2 sum_s tr(K_s D_s),  K_s,mn = sum_i sum_PQ (m i|P) A^-1_PQ (Q|n i),  F_s += -a K_s,

written to tests/scf/data/fitted_xc_hybrid_model.txt beside psi4's DF-KS energy of the same
functional (exchange-correlation of the density matrix, same grid and fitting set):

    python3 tests/scf/tools/fitted_xc_model.py --hybrid --grids 99x590 [molecule ...]
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
DEFAULT_OUT = os.path.join(REPO, "tests", "scf", "data", "fitted_xc_model.txt")
HYBRID_OUT = os.path.join(REPO, "tests", "scf", "data", "fitted_xc_hybrid_model.txt")
BASIS_FILE = os.path.join(REPO, "data", "basis", "def2-svp.in")
HYBRID_BASIS_FILE = os.path.join(REPO, "data", "basis", "def2-svp-jk.in")
HYBRIDS = {"b3lyp": "B3LYP", "pbe0": "PBE0"}  # table name: psi4's functional
MOLECULES = os.path.join(REPO, "tests", "scf", "data", "fitted_xc_model_molecules")
SMALL = 1e-7  # the grid's default regularisation scale small[0]
SYMBOLS = {1: "H", 2: "He", 3: "Li", 4: "Be", 5: "B", 6: "C", 7: "N", 8: "O", 9: "F", 10: "Ne"}


# --------------------------------------------------------------------------
# Outside psi4: write the input and run it.
# --------------------------------------------------------------------------
def run_in_psi4(script, settings, name, prefix):
    """Runs `script` inside psi4 on 2 threads in a fresh namespace whose __name__ is `name`
    and whose SETTINGS are `settings`, in a work folder removed afterwards (kept, and the
    launcher stopped, when psi4 fails)."""
    import shutil
    import subprocess
    import tempfile
    work = tempfile.mkdtemp(prefix=prefix)
    inp = os.path.join(work, "input.in")
    with open(inp, "w") as f:
        # A fresh namespace: the psi4 input namespace shadows some builtins.
        f.write("exec(open(%r).read(), {'__name__': %r, '__file__': %r, 'SETTINGS': %r})\n"
                % (os.path.abspath(script), name, os.path.abspath(script), settings))
    r = subprocess.run(["psi4", "-n", "2", inp, "-o", os.path.join(work, "psi4.out")], cwd=work)
    if r.returncode != 0:
        sys.stderr.write("psi4 failed; its output is in %s\n" % work)
        sys.exit(r.returncode)
    shutil.rmtree(work)


def launch(argv):
    import argparse
    import shutil
    import subprocess
    import tempfile
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out")
    ap.add_argument("--hybrid", action="store_true",
                    help="the RIDFT model with B3LYP and PBE0 (exact exchange from V^-1)")
    ap.add_argument("--grids", default="99x590,150x974",
                    help="radial x Lebedev points per atom, comma separated")
    ap.add_argument("--molvane", help="also run this molvane binary (default mode, one "
                    "process) on each molecule and append its energies to the table")
    ap.add_argument("--skip-psi4", action="store_true",
                    help="with --molvane: keep the table, only (re)compare the program")
    ap.add_argument("molecules", nargs="*", default=["h2o", "ch3"])
    a = ap.parse_args(argv)
    work = tempfile.mkdtemp(prefix="fitted_xc_model_")
    grids = [tuple(int(x) for x in g.split("x")) for g in a.grids.split(",")]
    out = a.out or (HYBRID_OUT if a.hybrid else DEFAULT_OUT)
    settings = dict(out=os.path.abspath(out), grids=grids, molecules=a.molecules, work=work,
                    hybrid=a.hybrid)
    inp = os.path.join(work, "fitted_xc_model.in")
    with open(inp, "w") as f:
        # A fresh namespace: the psi4 input namespace shadows some builtins.
        f.write("exec(open(%r).read(), {'__name__': '__fitted_xc_model__', '__file__': %r, "
                "'SETTINGS': %r})\n" % (os.path.abspath(__file__), os.path.abspath(__file__),
                                        settings))
    if not a.skip_psi4:
        r = subprocess.run(["psi4", "-n", "2", inp, "-o", os.path.join(work, "psi4.out")],
                           cwd=work)
        if r.returncode != 0:
            sys.stderr.write("psi4 failed; its output is in %s\n" % work)
            sys.exit(r.returncode)
    if a.molvane and not a.hybrid:
        compare_program(os.path.abspath(a.molvane), settings["out"], a.molecules, work)
    shutil.rmtree(work)


def compare_program(binary, table, molecules, work):
    """Runs the program's default Kohn-Sham energy and appends it beside the model's."""
    import re
    import subprocess
    import time
    numbers = {s: z for z, s in SYMBOLS.items()}
    model = {}
    for line in open(table):
        t = line.split()
        if t and not line.startswith("#"):
            model.setdefault(t[0], []).append((int(t[5]), int(t[6]), float(t[8])))
    out = []
    for name in molecules:
        atoms = read_xyz(os.path.join(MOLECULES, name + ".xyz"))
        mult = 2 if sum(numbers[a[0]] for a in atoms) % 2 else 1
        text = "$control task=energy basis=def2-svp.in $end\n$molecule\n"
        text += (" mult=%d\n" % mult if mult != 1 else "") + " cartesian\n"
        text += "".join("  %d %.6f %.6f %.6f\n" % ((numbers[a[0]],) + a[1:]) for a in atoms)
        text += "$end\n"
        path = os.path.join(work, name + ".inp")
        with open(path, "w") as f:
            f.write(text)
        env = dict(os.environ, basis=os.path.join(REPO, "data", "basis"))
        p = subprocess.run([binary, path], cwd=work, env=env, capture_output=True, text=True)
        m = re.search(r"^eng> E=(\S+)$", p.stdout, re.M)
        if p.returncode != 0 or not m:
            out.append("# molvane %s: no energy (exit %d)" % (name, p.returncode))
            continue
        e = float(m.group(1))
        for radial, leb, em in model.get(name, []):
            out.append("# molvane %-8s default mode %.9f, minus the model on (%d, %d): %+.2e" %
                       (name, e, radial, leb, e - em))
    stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    with open(table, "a") as f:
        f.write("# the program's default-mode energies (%s, %s):\n" % (stamp, binary))
        for line in out:
            f.write(line + "\n")
            sys.stdout.write(line + "\n")


# --------------------------------------------------------------------------
# Basis file of the repository -> psi4 basis blocks.
# --------------------------------------------------------------------------
def read_basis_groups(path):
    """{group: {Z: [(l, [(exponent, coefficient)])]}} for $basis and $basis2."""
    groups, current, lines = {}, None, open(path).read().split("\n")
    i = 0
    while i < len(lines):
        t = lines[i].split()
        i += 1
        if not t:
            continue
        if t[0].startswith("$"):
            current = t[0][1:] if t[0] in ("$basis", "$basis2") else None
            if current:
                groups[current] = {}
            continue
        if current is None:
            continue
        z, nshell = int(t[0]), int(t[1])
        shells = []
        for _ in range(nshell):
            l, nprim = (int(x) for x in lines[i].split())
            i += 1
            prims = []
            for _ in range(nprim):
                e, c = (float(x) for x in lines[i].split())
                prims.append((e, c))
                i += 1
            shells.append((l, prims))
        groups[current][z] = shells
    return groups


def gbs_block(name, shells_by_z, elements):
    out = ["assign %s" % name, "[ %s ]" % name, "spherical", "****"]
    for z in sorted(set(elements)):
        out.append("%s 0" % SYMBOLS[z])
        for l, prims in shells_by_z[z]:
            out.append("%s %d 1.00" % ("SPDFGHI"[l], len(prims)))
            out += ["  %.10e  %.10e" % p for p in prims]
        out.append("****")
    return "\n".join(out) + "\n"


def read_xyz(path):
    lines = open(path).read().split("\n")
    n = int(lines[0])
    return [(t[0], float(t[1]), float(t[2]), float(t[3]))
            for t in (l.split() for l in lines[2:2 + n])]


# --------------------------------------------------------------------------
# The density floor of the functional library: F(rho; c) and F', F''.
# --------------------------------------------------------------------------
def density_floor(rho, c):
    import numpy as np
    rho = np.asarray(rho, dtype=float)
    F = np.empty_like(rho)
    F1 = np.zeros_like(rho)
    F2 = np.zeros_like(rho)

    def main(r):
        # c ln(e^x - x) for x < 36 (w = e^x - 1 - x by its series below 0.5), r above
        x = r / c
        f, f1, f2 = np.array(r, dtype=float), np.ones_like(x), np.zeros_like(x)
        logb = x < 36.0
        xl = x[logb]
        w = np.expm1(xl) - xl
        small = xl < 0.5
        xs = xl[small]
        term, ser = xs * xs / 2, np.zeros_like(xs)
        for n in range(3, 40):
            ser += term
            term = term * xs / n
        w[small] = ser
        e = np.exp(xl)
        u = 1.0 + w
        f[logb] = c * np.log1p(w)
        f1[logb] = np.expm1(xl) / u
        f2[logb] = (e * (2.0 - xl) - 1.0) / (u * u) / c
        return f, f1, f2

    rho0 = 1e-9 * c
    upper = rho >= rho0
    F[upper], F1[upper], F2[upper] = main(rho[upper])
    # below rho0 = 1e-9 c the tail F0 - F0' rho0/4 + F0' rho^4/(4 rho0^3), constant for rho <= 0
    f0, f01, _ = main(np.array([rho0]))
    f0, f01 = f0[0], f01[0]
    bottom = f0 - 0.25 * f01 * rho0
    tail = ~upper & (rho > 0)
    t = rho[tail] / rho0
    F[~upper] = bottom
    F[tail] = bottom + 0.25 * f01 * rho0 * t**4
    F1[tail] = f01 * t**3
    F2[tail] = 3.0 * f01 / rho0 * t**2
    return F, F1, F2


# --------------------------------------------------------------------------
# Inside psi4.
# --------------------------------------------------------------------------
class GridData:
    """Point weights and basis values (with first derivatives) of one basis, per block."""

    def __init__(self, psi4, mol, basis, radial, spherical):
        import numpy as np
        core = psi4.core
        grid = core.DFTGrid.build(mol, basis, {"DFT_RADIAL_POINTS": radial,
                                               "DFT_SPHERICAL_POINTS": spherical}, {})
        self.npoints = grid.npoints()
        self.max_points = grid.max_points()
        bf = core.BasisFunctions(basis, grid.max_points(), grid.max_functions())
        bf.set_deriv(1)
        self.blocks = []
        for b in grid.blocks():
            n = b.npoints()
            loc = np.array(b.functions_local_to_global(), dtype=int)
            if n == 0 or len(loc) == 0:
                continue
            bf.compute_functions(b)
            v = bf.basis_values()
            phi = np.stack([np.array(v[k])[:n, :len(loc)] for k in ("PHI", "PHI_X", "PHI_Y",
                                                                     "PHI_Z")])
            self.blocks.append((np.array(b.w())[:n].copy(), loc, phi))


class Functional:
    """Spin-polarised PBE (or the density-functional part of a hybrid, `name`) of psi4 (libxc)
    at points, optionally behind the density floor."""

    def __init__(self, psi4, max_points, floor, name="PBE"):
        core = psi4.core
        self.core = core
        self.sup = psi4.driver.dft.build_superfunctional(name, False)[0]
        self.exact_exchange = self.sup.x_alpha()
        self.sup.set_max_points(max_points)
        self.sup.set_deriv(1)
        self.sup.allocate()
        self.max_points = max_points
        self.floor = floor

    def __call__(self, ra, ga, rb, gb):
        """Energy density and (de/drho_s, de/dgrad rho_s) for both spins; g: (3, n)."""
        import numpy as np
        n = len(ra)
        if self.floor:
            Fa, Fa1, Fa2 = density_floor(ra, SMALL)
            Fb, Fb1, Fb2 = density_floor(rb, SMALL)
            ka, kb = Fa, Fb
            kga, kgb = Fa1 * ga, Fb1 * gb
        else:
            ka, kb, kga, kgb = ra, rb, ga, gb
        pad = lambda x: self.core.Vector.from_array(
            np.concatenate([x, np.zeros(self.max_points - n)]))
        inp = {"RHO_A": pad(ka), "RHO_B": pad(kb),
               "GAMMA_AA": pad(np.einsum("kp,kp->p", kga, kga)),
               "GAMMA_AB": pad(np.einsum("kp,kp->p", kga, kgb)),
               "GAMMA_BB": pad(np.einsum("kp,kp->p", kgb, kgb))}
        ret = self.sup.compute_functional(inp, n)
        get = lambda k: np.array(ret[k])[:n].copy()
        e = get("V")
        vra, vrb = get("V_RHO_A"), get("V_RHO_B")
        vaa, vab, vbb = get("V_GAMMA_AA"), get("V_GAMMA_AB"), get("V_GAMMA_BB")
        dga = 2 * vaa * kga + vab * kgb  # de/d(kernel gradient)
        dgb = 2 * vbb * kgb + vab * kga
        if self.floor:
            # back to the caller's variables: rho~ = F(rho), g~ = F'(rho) g
            vra = Fa1 * vra + Fa2 * np.einsum("kp,kp->p", ga, dga)
            vrb = Fb1 * vrb + Fb2 * np.einsum("kp,kp->p", gb, dgb)
            dga = Fa1 * dga
            dgb = Fb1 * dgb
        bad = ~np.isfinite(e)
        if bad.any():
            raise RuntimeError("non-finite functional values at %d points" % bad.sum())
        return e, (vra, dga), (vrb, dgb)


def xc_on_fit(grid, func, ca, cb):
    """Exc of the fitted densities and the fit-vector potentials v_a, v_b."""
    import numpy as np
    exc, va, vb = 0.0, np.zeros_like(ca), np.zeros_like(cb)
    for w, loc, phi in grid.blocks:
        da = np.einsum("kpm,m->kp", phi, ca[loc])
        db = np.einsum("kpm,m->kp", phi, cb[loc])
        e, (ra, ga), (rb, gb) = func(da[0], da[1:], db[0], db[1:])
        exc += w @ e
        va[loc] += np.einsum("kpm,kp->m", phi, np.vstack([w * ra, w * ga]))
        vb[loc] += np.einsum("kpm,kp->m", phi, np.vstack([w * rb, w * gb]))
    return exc, va, vb


def xc_on_matrix(grid, func, Da, Db):
    """Exc of the density matrices (a check of the point evaluation against psi4)."""
    import numpy as np
    exc = 0.0
    for w, loc, phi in grid.blocks:
        def variables(D):
            d = D[np.ix_(loc, loc)]
            t = phi[0] @ d
            return np.einsum("pm,pm->p", t, phi[0]), 2 * np.einsum("kpm,pm->kp", phi[1:], t)
        ra, ga = variables(Da)
        rb, gb = variables(Db)
        e, _, _ = func(ra, ga, rb, gb)
        exc += w @ e
    return exc


def model_scf(psi4, mol, orb, aux, grid, floor, Ca0, Cb0, na, nb, log, functional="PBE"):
    """Converges the fitted-XC model from the orbitals Ca0, Cb0; returns a result dict. A
    hybrid functional adds its exact-exchange share from the same fit (A^-1)."""
    import numpy as np
    core = psi4.core
    mints = core.MintsHelper(orb)
    zero = core.BasisSet.zero_ao_basis_set()
    S = np.array(mints.ao_overlap())
    H = np.array(mints.ao_kinetic()) + np.array(mints.ao_potential())
    B = np.array(mints.ao_eri(aux, zero, orb, orb))[:, 0, :, :]  # (m|mn)
    A = np.array(mints.ao_eri(aux, zero, aux, zero))[:, 0, :, 0]
    L = np.linalg.cholesky(A)
    solveA = lambda v: np.linalg.solve(L.T, np.linalg.solve(L, v))
    enn = mol.nuclear_repulsion_energy()
    s, U = np.linalg.eigh(S)
    X = U / np.sqrt(s)  # S^-1/2 (symmetric orthogonalisation)
    func = Functional(psi4, grid.max_points, floor, functional)
    ax = func.exact_exchange
    nocc = [na, nb]

    def exchange(Cocc):
        """K = sum_i (m i|P) A^-1 (P|n i) over the columns of Cocc."""
        T = np.einsum("mab,bi->mai", B, Cocc)  # (P|a i)
        W = solveA(T.reshape(T.shape[0], -1)).reshape(T.shape)
        return np.einsum("mai,mbi->ab", T, W)

    def evaluate(C):
        D = [C[s][:, :nocc[s]] @ C[s][:, :nocc[s]].T for s in range(2)]
        g = [np.einsum("mab,ab->m", B, D[s]) for s in range(2)]
        cs = [solveA(g[s]) for s in range(2)]
        c = cs[0] + cs[1]
        ej = 0.5 * (g[0] + g[1]) @ c
        e1 = np.sum((D[0] + D[1]) * H)
        exc, va, vb = xc_on_fit(grid, func, cs[0], cs[1])
        F = [H + np.einsum("m,mab->ab", solveA(v) + c, B) for v in (va, vb)]
        ek = 0.0
        if ax != 0.0:
            K = [exchange(C[s][:, :nocc[s]]) for s in range(2)]
            ek = -0.5 * ax * sum(np.sum(K[s] * D[s]) for s in range(2))
            F = [F[s] - ax * K[s] for s in range(2)]
        return dict(energy=e1 + enn + ej + exc + ek, e1=e1, ej=ej, exc=exc + ek, D=D, F=F, cs=cs)

    C = [Ca0.copy(), Cb0.copy()]
    hist_F, hist_e = [], []
    e_old, result = 0.0, None
    for it in range(1, 101):
        r = evaluate(C)
        D, F, energy = r["D"], r["F"], r["energy"]
        err = [X.T @ (F[s] @ D[s] @ S - S @ D[s] @ F[s]) @ X for s in range(2)]
        emax = max(np.abs(e).max() for e in err)
        de = energy - e_old
        e_old = energy
        log("  %3d %18.10f %14.3e %11.3e" % (it, energy, de, emax))
        if it > 1 and abs(de) < 1e-11 and emax < 1e-7:
            lo, q = fitted_density_range(grid, r["cs"])
            result = dict(energy=energy, e1=r["e1"], ej=r["ej"], exc=r["exc"], iterations=it,
                          error=emax, ne_a=q[0], ne_b=q[1], min_fit=lo)
            break
        hist_F.append(F)
        hist_e.append(np.concatenate([e.ravel() for e in err]))
        if len(hist_F) > 8:
            hist_F.pop(0)
            hist_e.pop(0)
        n = len(hist_F)
        Bm = -np.ones((n + 1, n + 1))
        Bm[n, n] = 0.0
        for i in range(n):
            for j in range(n):
                Bm[i, j] = hist_e[i] @ hist_e[j]
        rhs = np.zeros(n + 1)
        rhs[n] = -1.0
        coef = np.linalg.lstsq(Bm, rhs, rcond=None)[0][:n]
        for sp in range(2):
            Fx = sum(coef[i] * hist_F[i][sp] for i in range(n))
            _, Cx = np.linalg.eigh(X.T @ Fx @ X)
            C[sp] = X @ Cx
    if result is None:
        raise RuntimeError("the model SCF did not converge")

    # The Fock matrices are the derivative of the energy: along a rotation K of the
    # occupied into the virtual orbitals (both spins), C(t) = C exp(-t [[0, K], [-K^T, 0]]),
    # dE/dt = sum_s 2 sum_ia K_s,ia (C_occ^T F_s C_virt)_ia; compare with the central
    # difference of the energy, at the minimum and 0.05 away from it.
    rng = np.random.default_rng(7)
    K = [rng.standard_normal((nocc[s], C[s].shape[1] - nocc[s])) for s in range(2)]
    K = [k / np.sqrt(sum(np.sum(x * x) for x in K)) for k in K]
    F = evaluate(C)["F"]
    slope = sum(2 * np.sum(K[s] * (C[s][:, :nocc[s]].T @ F[s] @ C[s][:, nocc[s]:]))
                for s in range(2))

    def rotated(t):
        out = []
        for s in range(2):
            n, o = C[s].shape[1], nocc[s]
            G = np.zeros((n, n))
            G[:o, o:] = t * K[s]
            G[o:, :o] = -t * K[s].T
            w, V = np.linalg.eigh(1j * G)  # exp(-G) through the Hermitian iG
            R = (V @ np.diag(np.exp(1j * w)) @ V.conj().T).real
            out.append(C[s] @ R)
        return out

    h = 1e-3
    fd = (evaluate(rotated(h))["energy"] - evaluate(rotated(-h))["energy"]) / (2 * h)
    C0 = C
    C = rotated(0.05)
    F = evaluate(C)["F"]
    slope_off = sum(2 * np.sum(K[s] * (C[s][:, :nocc[s]].T @ F[s] @ C[s][:, nocc[s]:]))
                    for s in range(2))
    fd_off = (evaluate(rotated(h))["energy"] - evaluate(rotated(-h))["energy"]) / (2 * h)
    C = C0
    log("  derivative check: at the minimum Fock %.3e, difference %.3e; 0.05 away Fock %.8e, "
        "difference %.8e" % (slope, fd, slope_off, fd_off))
    result.update(slope=slope, fd=fd, slope_off=slope_off, fd_off=fd_off)
    return result


def fitted_density_range(grid, cs):
    """Lowest value and grid integral of each fitted spin density."""
    import numpy as np
    lo, q = [np.inf, np.inf], [0.0, 0.0]
    for w, loc, phi in grid.blocks:
        for s in range(2):
            r = phi[0] @ cs[s][loc]
            lo[s] = min(lo[s], r.min())
            q[s] += w @ r
    return lo, q


def shells_of(basis, atom):
    """The shells of one atom as (l, ((exponent, coefficient), ...)), file coefficients."""
    out = []
    for i in range(basis.nshell()):
        if basis.shell_to_center(i) != atom:
            continue
        sh = basis.shell(i)
        out.append((sh.am, tuple((sh.exp(j), sh.original_coef(j))
                                 for j in range(sh.nprimitive))))
    return out


def same_shells(a, b):
    key = lambda s: (s[0], s[1][0][0])
    a, b = sorted(a, key=key), sorted(b, key=key)
    return len(a) == len(b) and all(
        x[0] == y[0] and len(x[1]) == len(y[1]) and all(
            abs(p[0] - q[0]) <= 1e-9 * p[0] and abs(p[1] - q[1]) <= 1e-8 * max(1, abs(p[1]))
            for p, q in zip(x[1], y[1])) for x, y in zip(a, b))


def compare_library_sets(psi4, mol, zs, mine, names):
    """Which of psi4's library sets carry exactly the shells of the file's group."""
    core = psi4.core
    found = []
    for name in names:
        try:
            lib = core.BasisSet.build(mol, "ORBITAL", name, quiet=True)
        except Exception:  # not in the library
            continue
        if all(same_shells(shells_of(lib, a), shells_of(mine, a)) for a in range(len(zs))):
            found.append(name)
    return found


def molecule_input(name):
    """Atomic numbers, multiplicity and psi4 geometry text of MOLECULES/NAME.xyz (Angstrom, as
    given: no reorientation, no centring, C1)."""
    atoms = read_xyz(os.path.join(MOLECULES, name + ".xyz"))
    zs = [next(z for z, s in SYMBOLS.items() if s == a[0]) for a in atoms]
    mult = 1 if sum(zs) % 2 == 0 else 2
    geom = "0 %d\n" % mult + "".join("%s %.6f %.6f %.6f\n" % a for a in atoms)
    geom += "units angstrom\nno_reorient\nno_com\nsymmetry c1\n"
    return zs, mult, geom


def set_bases(psi4, groups, zs, orbital_name, fit_name):
    """The file's orbital basis and fitting set as psi4's BASIS and DF_BASIS_SCF."""
    psi4.basis_helper(gbs_block(orbital_name, groups["basis"], zs), name=orbital_name,
                      key="BASIS")
    psi4.basis_helper(gbs_block(fit_name, groups["basis2"], zs), name=fit_name,
                      key="DF_BASIS_SCF")


def inside_psi4(settings):
    import numpy as np
    import psi4
    core = psi4.core

    def log(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
        core.print_out(text + "\n")

    groups = read_basis_groups(BASIS_FILE)
    psi4.set_memory("4 GB")
    rows = []
    for name in settings["molecules"]:
        zs, mult, geom = molecule_input(name)
        for radial, spherical in settings["grids"]:
            mol = psi4.geometry(geom, name=name)
            core.clean()
            set_bases(psi4, groups, zs, "molvane-def2-svp", "molvane-def2-jfit")
            psi4.set_options({"scf_type": "df", "reference": "rks" if mult == 1 else "uks",
                              "dft_radial_points": radial, "dft_spherical_points": spherical,
                              "e_convergence": 1e-11, "d_convergence": 1e-9, "maxiter": 200})
            e_dfks, wfn = psi4.energy("pbe", molecule=mol, return_wfn=True)
            orb = wfn.basisset()
            aux = wfn.get_basisset("DF_BASIS_SCF")
            log("%s, grid (%d, %d): orbital functions %d, fit functions %d; DF-KS %.10f" %
                (name, radial, spherical, orb.nbf(), aux.nbf(), e_dfks))
            log("  psi4 library sets with exactly the file's shells: basis %s, basis2 %s" %
                (compare_library_sets(psi4, mol, zs, orb, ["def2-svp"]),
                 compare_library_sets(psi4, mol, zs, aux, ["def2-universal-jfit",
                                                           "def2-svp-jkfit", "def2-svp-ri"])))

            # The point evaluation against psi4's own Exc of the DF-KS density.
            ogrid = GridData(psi4, mol, orb, radial, spherical)
            Da, Db = np.array(wfn.Da()), np.array(wfn.Db())
            exc_psi4 = core.variable("DFT XC ENERGY")
            exc_mine = xc_on_matrix(ogrid, Functional(psi4, ogrid.max_points, False), Da, Db)
            exc_floor = xc_on_matrix(ogrid, Functional(psi4, ogrid.max_points, True), Da, Db)
            log("  Exc of the DF-KS density: psi4 %.10f, here %.10f (diff %.2e); the floor "
                "changes it by %.2e" % (exc_psi4, exc_mine, exc_mine - exc_psi4,
                                        exc_floor - exc_mine))
            del ogrid

            grid = GridData(psi4, mol, aux, radial, spherical)
            log("  grid: %d points" % grid.npoints)
            na, nb = wfn.nalpha(), wfn.nbeta()
            Ca, Cb = np.array(wfn.Ca()), np.array(wfn.Cb())
            res = {}
            for floor in (True, False):
                log("  model SCF, density floor %s:" %
                    ("on (c = %g)" % SMALL if floor else "off"))
                res[floor] = model_scf(psi4, mol, orb, aux, grid, floor, Ca, Cb, na, nb, log)
            r = res[True]
            log("  model %.10f (E1 %.10f, EJ %.10f, Exc %.10f); model - DF-KS %+.3e; "
                "fitted electrons %.8f %.8f; lowest fitted density a %.3e b %.3e" %
                (r["energy"], r["e1"], r["ej"], r["exc"], r["energy"] - e_dfks, r["ne_a"],
                 r["ne_b"], r["min_fit"][0], r["min_fit"][1]))
            rows.append(dict(name=name, ref="RKS" if mult == 1 else "UKS", mult=mult,
                             nbf=orb.nbf(), nfit=aux.nbf(), radial=radial, spherical=spherical,
                             points=grid.npoints, model=r, nofloor=res[False], dfks=e_dfks,
                             exc_check=exc_mine - exc_psi4, floor_exact=exc_floor - exc_mine))
            del grid
    write_table(settings, rows)


def write_table(settings, rows):
    with open(settings["out"], "w") as f:
        w = f.write
        w("# PBE/def2-SVP energies (hartree) of the default Kohn-Sham model: Coulomb term fitted "
          "in the Coulomb metric\n")
        w("# with the basis2 set of data/basis/def2-svp.in, exchange-correlation of the fitted "
          "spin densities, each\n")
        w("# passed through the functional library's floor F(rho; %g) (gradient scaled by F'); "
          "minimised over the\n" % SMALL)
        w("# orbitals (DIIS to |FDS - SDF| < 1e-7, energy change < 1e-11).\n")
        w("# Made by tests/scf/tools/fitted_xc_model.py with psi4 1.3.2 (integrals, grid, PBE of "
          "libxc); both bases\n")
        w("# built from data/basis/def2-svp.in (spherical functions); geometry as given "
          "(Angstrom), no reorientation\n")
        w("# or centring. grid: psi4 DFT grid, radial (Treutler) x Lebedev points per atom, no "
          "pruning.\n")
        w("# model: the model energy; nofloor: the same model with the densities handed to PBE "
          "as they are;\n")
        w("# dfks: psi4 scf_type df, same fitting set and grid (exchange-correlation of the "
          "density matrix).\n")
        w("# molecule ref mult nbf nfit radial lebedev points model nofloor dfks model-dfks "
          "nofloor-model\n")
        for r in rows:
            w("%-8s %s %d %3d %3d %3d %4d %7d %17.9f %17.9f %17.9f %+.3e %+.3e\n" %
              (r["name"], r["ref"], r["mult"], r["nbf"], r["nfit"], r["radial"], r["spherical"],
               r["points"], r["model"]["energy"], r["nofloor"]["energy"], r["dfks"],
               r["model"]["energy"] - r["dfks"],
               r["nofloor"]["energy"] - r["model"]["energy"]))
        w("# checks: psi4's Exc of the DF-KS density recomputed here (exc_diff); the floor's "
          "effect on it (floor_exact);\n")
        w("# the energy's derivative along an orbital rotation 0.05 away from the minimum, from "
          "the Fock matrices and\n")
        w("# by central difference (h = 1e-3), and the difference at the converged orbitals (0 at "
          "a minimum), with\n")
        w("# and without the floor; the lowest fitted alpha and beta densities on the grid.\n")
        for r in rows:
            m, n = r["model"], r["nofloor"]
            w("# %-8s %3d %4d exc_diff %+.1e floor_exact %+.2e | floor: dE/dt Fock %.8f "
              "difference %.8f, at min %+.1e | nofloor: Fock %.8f difference %.8f, at min %+.1e "
              "| lowest density %.2e %.2e\n" %
              (r["name"], r["radial"], r["spherical"], r["exc_check"], r["floor_exact"],
               m["slope_off"], m["fd_off"], m["fd"], n["slope_off"], n["fd_off"], n["fd"],
               m["min_fit"][0], m["min_fit"][1]))


def inside_psi4_hybrid(settings):
    """The RIDFT model of B3LYP and PBE0 beside psi4's DF-KS energies of them."""
    import numpy as np
    import psi4
    core = psi4.core

    def log(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
        core.print_out(text + "\n")

    groups = read_basis_groups(HYBRID_BASIS_FILE)
    psi4.set_memory("4 GB")
    rows = []
    for name in settings["molecules"]:
        zs, mult, geom = molecule_input(name)
        for radial, spherical in settings["grids"]:
            for table_name, functional in HYBRIDS.items():
                mol = psi4.geometry(geom, name=name)
                core.clean()
                set_bases(psi4, groups, zs, "molvane-svp", "molvane-svp-jk")
                psi4.set_options({"scf_type": "df", "reference": "rks" if mult == 1 else "uks",
                                  "puream": True, "dft_radial_points": radial,
                                  "dft_spherical_points": spherical, "e_convergence": 1e-11,
                                  "d_convergence": 1e-9, "maxiter": 200})
                e_dfks, wfn = psi4.energy(functional, molecule=mol, return_wfn=True)
                orb = wfn.basisset()
                aux = wfn.get_basisset("DF_BASIS_SCF")
                grid = GridData(psi4, mol, aux, radial, spherical)
                log("%s %s, grid (%d, %d), %d points: DF-KS %.10f" %
                    (name, functional, radial, spherical, grid.npoints, e_dfks))
                r = model_scf(psi4, mol, orb, aux, grid, True, np.array(wfn.Ca()),
                              np.array(wfn.Cb()), wfn.nalpha(), wfn.nbeta(), log, functional)
                log("  model %.10f; model - DF-KS %+.3e" % (r["energy"], r["energy"] - e_dfks))
                rows.append(dict(name=name, functional=table_name,
                                 ref="RKS" if mult == 1 else "UKS", mult=mult, nbf=orb.nbf(),
                                 nfit=aux.nbf(), radial=radial, spherical=spherical,
                                 points=grid.npoints, model=r, dfks=e_dfks))
                del grid
    with open(settings["out"], "w") as f:
        w = f.write
        w("# B3LYP and PBE0 energies (hartree) of the RIDFT model: orbital basis and JK fitting "
          "set of data/basis/def2-svp-jk.in,\n")
        w("# Coulomb fitted in the Coulomb metric, exchange-correlation (psi4's density-functional "
          "part of the hybrid) of the\n")
        w("# fitted spin densities behind the floor F(rho; %g), exact exchange a K from the same "
          "fit (A^-1); DIIS to\n" % SMALL)
        w("# |FDS - SDF| < 1e-7, energy change < 1e-11. Made by tests/scf/tools/fitted_xc_model.py "
          "--hybrid with psi4 1.3.2\n")
        w("# (its B3LYP is libxc's HYB_GGA_XC_B3LYP, VWN in the RPA form; its PBE0 is "
          "HYB_GGA_XC_PBEH); spherical functions;\n")
        w("# geometry as given (Angstrom). dfks: psi4 scf_type df, same fitting set and grid "
          "(exchange-correlation of the density matrix).\n")
        w("# molecule functional ref mult nbf nfit radial lebedev points model dfks model-dfks\n")
        for r in rows:
            w("%-8s %-6s %s %d %3d %3d %3d %4d %7d %17.9f %17.9f %+.3e\n" %
              (r["name"], r["functional"], r["ref"], r["mult"], r["nbf"], r["nfit"], r["radial"],
               r["spherical"], r["points"], r["model"]["energy"], r["dfks"],
               r["model"]["energy"] - r["dfks"]))


if __name__ == "__fitted_xc_model__":
    if SETTINGS.get("hybrid"):  # noqa: F821 (given by the launcher)
        inside_psi4_hybrid(SETTINGS)  # noqa: F821
    else:
        inside_psi4(SETTINGS)  # noqa: F821
elif __name__ == "__main__":
    launch(sys.argv[1:])

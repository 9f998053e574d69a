"""Shared pieces of the end-to-end tests of the tasks HESSIAN and
ANHARMONIC: runs of one input on 1, 2 and 3 processes with identical node-0
reports (up to the exit report; the tasks' own banners also begin with
"====="), an independent harmonic analysis in numpy with the program's mass
factor, and readers of the printed blocks."""

import re

import with_numpy  # noqa: F401  (re-runs under an interpreter with numpy)
import numpy as np

import opt_e2e

ANGSTROM = opt_e2e.ANGSTROM
WAVENUMBERS = 219474.6
KCAL = 627.5095515769344
F = 1822.888486  # electron masses per atomic mass unit
MASS = {1: 1.007825, 2: 4.0026, 6: 12.0, 8: 15.99491}


class Case(opt_e2e.Case):
    """One input on 1, 2 and 3 processes side by side; `run` is the
    one-process run. The reports (up to the exit report) and exit statuses
    must agree; a case not expected to succeed must fail."""

    prefix = "molvane-vib-"
    exit_line = " " + "=" * 60
    require_failure = True

    def __init__(self, checker, what, model, text, expect_ok=True, env=None):
        super().__init__(checker, what, model, text, env=env, expect_ok=expect_ok)

    def command(self, model):
        return opt_e2e.model_command(model or "harmonic")

    def evaluations(self):
        """Engine calls of the external program (one " Energy=" line each)."""
        return sum(1 for line in self.lines if line.startswith(" Energy="))


def molecule_group(z, x):
    """A Cartesian `molecule` group; x in bohr."""
    return opt_e2e.molecule_group(z, x)


def energy_group(e, g, h, extra=""):
    packed = [h[r][c] for r in range(len(g)) for c in range(r + 1)]
    return "$energy\n e=%.15e\n g=%s\n h=%s\n%s$end\n" % (
        e, " ".join("%.15e" % v for v in g), " ".join("%.17e" % v for v in packed), extra)


def values(name, array):
    return " %s=%s\n" % (name, " ".join("%.17e" % v for v in np.ravel(array)))


def model(name, z, x, order=2):
    """Energy, gradient (3N) and Hessian (3N x 3N) of a model of opt_model."""
    e, g, h = opt_e2e.opt_model.evaluate(name, z, x.tolist(), order)
    return e, np.array(g).reshape(-1), None if h is None else np.array(h)


def rigid_complement(z, x):
    """Orthonormal basis (3N x nvib) of the mass-weighted coordinates
    orthogonal to the mass-weighted translations and rotations."""
    m = np.array([MASS[a] for a in z]) * F
    n = 3 * len(z)
    centre = (m[:, None] * x).sum(axis=0) / m.sum()
    r = x - centre
    rigid = []
    for t in range(3):
        v = np.zeros((len(z), 3))
        v[:, t] = np.sqrt(m)
        rigid.append(v.reshape(-1))
        axis = np.zeros(3)
        axis[t] = 1
        rigid.append((np.cross(axis, r) * np.sqrt(m)[:, None]).reshape(-1))
    u, s, _ = np.linalg.svd(np.array(rigid).T, full_matrices=True)
    rank = int((s > 1e-8 * s.max()).sum())
    return u[:, rank:], n - rank


def harmonic(z, x, h):
    """Vibrational eigenvalues (ascending, mass-weighted atomic units), the
    mass-weighted eigenvectors and the Cartesian displacements of a Hessian."""
    m = np.repeat([MASS[a] for a in z], 3) * F
    hm = h / np.sqrt(np.outer(m, m))
    q, _ = rigid_complement(z, x)
    lam, c = np.linalg.eigh(q.T @ hm @ q)
    lam[np.abs(lam) < 1e-12] = 0.0  # the program's zero frequencies (below 0.22 cm^-1)
    modes = q @ c
    return lam, modes, modes / np.sqrt(m)[:, None]


def frequencies(lam):
    return np.sign(lam) * np.sqrt(np.abs(lam)) * WAVENUMBERS


def principal_moments(z, x):
    m = np.array([MASS[a] for a in z])
    r = x - (m[:, None] * x).sum(axis=0) / m.sum()
    tensor = sum(mi * (np.dot(ri, ri) * np.eye(3) - np.outer(ri, ri)) for mi, ri in zip(m, r))
    return np.linalg.eigvalsh(tensor)


def thermo_rows(z, x, omega, temperature, sigma=1.0, linear=False, zpve=None):
    """The four rows (ln Q, S, U, H, G) of the ideal-gas, rigid-rotor,
    harmonic-oscillator formulas; omega in hartree (negative: imaginary)."""
    k, eh, pa, bohr3 = 1.380658e-23, 4.3597482e-18, 101325.0, 1.4818474347690475e-31
    gas = 0.0019872158728366637
    tau = temperature * k / eh
    mass = sum(MASS[a] for a in z) * F
    moments = principal_moments(z, x) * F
    if zpve is None:
        zpve = 0.5 * sum(w for w in omega if w > 0)
    lnqt = np.log((mass * tau / (2 * np.pi)) ** 1.5 * (temperature * k / pa) / bohr3)
    st, ut, ht = lnqt + 2.5, 1.5 * tau, 2.5 * tau
    if linear:
        lnqr = np.log(2 * tau * moments[2] / sigma)
        sr, ur = lnqr + 1, tau
    else:
        lnqr = np.log(np.sqrt(8 * np.pi * tau ** 3 * np.prod(moments)) / sigma)
        sr, ur = lnqr + 1.5, 1.5 * tau
    lnqv = ev = 0.0
    for w in omega:
        if w / tau >= 1e-7:
            e = np.exp(w / tau)
            lnqv += np.log(e / (e - 1))
            ev += w / (e - 1)
    sv, uv = lnqv + ev / tau, ev + zpve

    def row(lnq, s, u, h):
        return [lnq, 1000 * gas * s, u * KCAL, h * KCAL, h * KCAL - temperature * gas * s]
    return {"translational": row(lnqt, st, ut, ht), "rotational": row(lnqr, sr, ur, ur),
            "vibrational": row(lnqv, sv, uv, uv),
            "total": row(lnqt + lnqr + lnqv, st + sr + sv, ut + ur + uv, ht + ur + uv)}


def printed_thermo(case):
    """{temperature: {row name: [5 values]}} of the thermochemistry tables."""
    tables = {}
    current = None
    for line in case.lines:
        m = re.match(r"^ T = +([\d.]+) K", line)
        if m:
            current = tables.setdefault(float(m.group(1)), {})
            continue
        if current is not None:
            words = line.split()
            if words and words[0] in ("translational", "rotational", "vibrational", "total"):
                current[words[0]] = [float(v) for v in words[1:]]
    return tables


def summary_rows(case):
    """(frequency, imaginary, mass, IR, Raman A, Raman D, ROA 90, ROA 180) of
    the summary table rows."""
    rows = []
    for line in case.lines:
        m = re.match(r"^ \| +(\d+) \| +([\d.]+)(.)\| (.*) \|$", line)
        if m:
            rest = [float(v) for v in m.group(4).split("|")]
            rows.append([float(m.group(2)), m.group(3) == "i"] + rest)
    return rows


def close(printed, expected, decimals):
    """Agreement to the printed digits (half a unit of the last one, and a
    little for the rounding of the reference itself)."""
    return abs(printed - expected) <= 0.5 * 10 ** -decimals + 1e-9 * max(1.0, abs(expected))

"""Reference of the NDDO model 4 test: with one Slater 1s function per atom (H zeta = 1.24,
He 1.69), three Gaussians of the program's STO-3G row, every exponent equal to zeta, the kinetic
factor 1, no resonance, core or scale terms and E0 = 0, model 4 is minimal-basis Hartree-Fock.
This script writes the parameter file tests/semiempirical/data/hhe_hf.nddo (h[0] = T_AA + V^A_AA
of the expansion, computed here with mpmath) and the psi4 1.3.2 reference
tests/semiempirical/data/nddo_hf_reference.txt (scf_type pk, the same contraction given as an
explicit basis, energies, gradient('scf'), dipole and second moments about the origin from the
SCF density with MintsHelper.ao_dipole/ao_quadrupole plus the nuclear part).

Run offline: python3 nddo_hf_reference.py (needs psi4 and mpmath); CI never runs it."""

import os

import mpmath as mp
import numpy as np
import psi4

mp.mp.dps = 40
HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")

# The program's STO-3G row for n = 1, l = 0 (integrals/one_electron/generated/sto_tables.cpp):
# (exponent, coefficient of the bare primitive) for zeta = 1.
ROW = [(2.2276605842799406, 0.20055999392061052),
       (0.4057711561990637, 0.19397289450619823),
       (0.10981751038705118, 0.0604528786797137)]
ZETA = {"H": 1.24, "He": 1.69}
CHARGE = {"H": 1, "He": 2}


def h0(symbol):
    """T_AA + V^A_AA of the expansion: one-centre kinetic energy and own-core attraction."""
    z, Z = mp.mpf(ZETA[symbol]), CHARGE[symbol]
    t = v = mp.mpf(0)
    for a, ca in ROW:
        for b, cb in ROW:
            A, B = mp.mpf(a) * z**2, mp.mpf(b) * z**2
            c = mp.mpf(ca) * mp.mpf(cb) * z**3
            s = (mp.pi / (A + B))**mp.mpf(1.5)
            t += c * 3 * A * B / (A + B) * s
            v -= c * Z * 2 * mp.pi / (A + B)
    return t + v


def parameter_file():
    lines = ["Minimal-basis Hartree-Fock as NDDO model 4 for H and He (tools/nddo_hf_reference.py).",
             "$nddo", " model = 0, 4, 1", " ng = 1", " na = 3, 3, 3"]
    for symbol, number in (("H", 1), ("He", 2)):
        z = "%.2f" % ZETA[symbol]
        lines += [" atom = %d" % number, "  L = 0", "  ne = %d" % CHARGE[symbol], "  nr = 1",
                  "  E0 = 0.0", "  h = %s" % mp.nstr(h0(symbol), 20), "  ah = " + z,
                  "  bh = 0.0", "  at = " + z, "  ct = 1.0", "  au = " + z, "  av = " + z,
                  "  ap = " + z, "  br = 0.0", "  cq = 0.0", "  cw = 0.0", "  a0 = " + z,
                  "  f0 = -0.5", "  nc = 0"]
    lines.append("$end")
    with open(os.path.join(DATA, "hhe_hf.nddo"), "w") as f:
        f.write("\n".join(lines) + "\n")


# name, atoms (symbol, x, y, z in bohr), charge, multiplicity
CASES = [
    ("H2", [("H", 0.0, 0.0, 0.0), ("H", 0.1, 0.2, 1.4)], 0, 1),
    ("HeH+", [("He", 0.0, 0.0, 0.0), ("H", 0.3, -0.2, 1.45)], 1, 1),
    ("H3+", [("H", 0.0, 0.0, 0.0), ("H", 1.65, 0.0, 0.1), ("H", 0.8, 1.4, -0.2)], 1, 1),
    ("H3", [("H", 0.0, 0.0, 0.0), ("H", 1.5, 0.2, 0.0), ("H", 3.2, -0.1, 0.3)], 0, 2),
    ("H2+", [("H", 0.0, 0.0, 0.0), ("H", 0.2, 0.1, 2.0)], 1, 2),
]


def basis_block():
    out = ["assign mine", "[ mine ]", "cartesian", "****"]
    for symbol in ("H", "He"):
        z = ZETA[symbol]
        out += ["%s 0" % symbol, "S 3 1.00"]
        for a, c in ROW:
            norm = (2 * a / np.pi)**0.75
            out.append("  %.17g  %.17g" % (a * z * z, c / norm))
        out.append("****")
    return "\n".join(out)


def reference():
    psi4.set_memory("500 MB")
    psi4.core.set_output_file(os.path.join("/tmp", "nddo_hf_reference.out"), False)
    rows = ["# psi4 1.3.2, scf_type pk, e_convergence 1e-12, d_convergence 1e-10, basis of the",
            "# program's STO-3G row (zeta H 1.24, He 1.69); bohr; moments about the origin"]
    for name, atoms, charge, mult in CASES:
        psi4.core.clean()
        geometry = "%d %d\nunits bohr\nno_reorient\nno_com\nsymmetry c1\n" % (charge, mult)
        geometry += "\n".join("%s %.10f %.10f %.10f" % a for a in atoms)
        mol = psi4.geometry(geometry)
        psi4.basis_helper(basis_block(), name="mine")
        psi4.set_options({"scf_type": "pk", "e_convergence": 1e-12, "d_convergence": 1e-10,
                          "reference": "rhf" if mult == 1 else "rohf", "guess": "core"})
        g, wfn = psi4.gradient("scf", return_wfn=True)
        D = wfn.Da().to_array() + wfn.Db().to_array()
        mints = psi4.core.MintsHelper(wfn.basisset())
        dip = [np.sum(D * m.to_array()) for m in mints.ao_dipole()]
        quad = [np.sum(D * m.to_array()) for m in mints.ao_quadrupole()]  # xx xy xz yy yz zz
        nuc = np.zeros(9)
        for s, x, y, z in atoms:
            Z = CHARGE[s]
            nuc += Z * np.array([x, y, z, x * x, y * y, z * z, x * y, x * z, y * z])
        elec = np.array(dip + [quad[0], quad[3], quad[5], quad[1], quad[2], quad[4]])
        moments = nuc + elec  # psi4's integrals carry the electron's charge
        rows.append("%s E %.12f" % (name, wfn.energy()))
        rows.append("%s G %s" % (name, " ".join("%.12f" % v for v in g.to_array().ravel())))
        rows.append("%s D %s" % (name, " ".join("%.12f" % v for v in moments)))
    with open(os.path.join(DATA, "nddo_hf_reference.txt"), "w") as f:
        f.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    parameter_file()
    reference()

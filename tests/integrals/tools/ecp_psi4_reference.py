#!/usr/bin/python3
"""The core-potential reference of test_ecp_psi4, from psi4 (Debian's psi4 1.3.2, run by hand,
never in CI): the complete core-potential matrix (local plus semi-local channels, `ao_ecp`) and
the overlap matrix of HI and CH3I in def2-SVP with spherical functions, at fixed geometries in
bohr without symmetry (every component of every p and d shell takes part).

psi4's spherical order m = 0, +1, -1, +2, -2 is the program's order; the overlap is written too,
so that the test can tell a difference of order, sign or basis data from one in the potential.

Usage: /usr/bin/python3 ecp_psi4_reference.py OUTPUT_FILE
  (the output is tests/integrals/data/ecp_psi4_reference.txt):
    a header line with the settings, then per molecule
    molecule NAME, atoms A, A lines "Z x y z" (bohr), nbf N,
    matrix S and matrix U: the packed lower triangle, row by row, four values a line, 17 digits.
"""
import pathlib
import sys

sys.path.insert(0, "/usr/lib/x86_64-linux-gnu")  # psi4 of Debian
import numpy as np
import psi4

ELEMENTS = {"H": 1, "C": 6, "I": 53}

# Bohr; slightly distorted so that no component vanishes by symmetry.
MOLECULES = {
    "HI": [("I", 0.1, -0.2, 0.3), ("H", 1.2, 2.1, -1.4)],
    "CH3I": [("C", 0.05, 0.1, -0.02), ("I", 0.3, -0.4, 4.03), ("H", 1.95, 0.3, -0.7),
             ("H", -1.0, 1.7, -0.65), ("H", -0.8, -1.6, -0.75)],
}

SETTINGS = ("# psi4 1.3.2: ao_ecp (U) and ao_overlap (S); basis def2-svp (psi4's library, with its "
            "def2 core potential of iodine), puream true, units bohr, symmetry c1, no_com, "
            "no_reorient")


def packed(m):
    n = m.shape[0]
    values = [f"{m[i][j]:.17g}" for i in range(n) for j in range(i + 1)]
    return [" ".join(values[k : k + 4]) for k in range(0, len(values), 4)]


def main():
    out = pathlib.Path(sys.argv[1])
    psi4.core.set_output_file("ecp_psi4_reference.out", False)
    psi4.set_memory("1 GB")
    psi4.set_options({"basis": "def2-svp", "puream": True})
    text = [SETTINGS]
    for name, atoms in MOLECULES.items():
        geometry = "0 1\n" + "\n".join(f"{s} {x!r} {y!r} {z!r}" for s, x, y, z in atoms)
        mol = psi4.geometry(geometry + "\nunits bohr\nsymmetry c1\nno_com\nno_reorient\n")
        mol.update_geometry()
        placed = mol.geometry().np
        for (s, *xyz), row in zip(atoms, placed):
            assert np.allclose(xyz, row, atol=1e-14, rtol=0), (name, s, xyz, row)
        wfn = psi4.core.Wavefunction.build(mol, psi4.core.get_global_option("BASIS"))
        mints = psi4.core.MintsHelper(wfn.basisset())
        U = np.array(mints.ao_ecp())
        S = np.array(mints.ao_overlap())
        text += [f"molecule {name}", f"atoms {len(atoms)}"]
        text += [f"{ELEMENTS[s]} {x!r} {y!r} {z!r}" for s, x, y, z in atoms]
        text += [f"nbf {U.shape[0]}", "matrix S"] + packed(S) + ["matrix U"] + packed(U)
    out.write_text("\n".join(text) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The exchange-correlation reference of the grid tests, from psi4 (Debian's psi4 1.3.2, run by
hand, never in CI): water/def2-SVP, PBE with the Coulomb term fitted in def2 J-fit, converged on a
(99 radial, 590 Lebedev) grid. Writes the converged alpha density matrix (psi4's spherical order
m = 0, +1, -1, ... is the program's order) and the exchange-correlation energy of that density on
psi4's grid, recomputed from the final matrix, beside the value psi4 printed for its last
iteration.

Usage: xc_psi4_reference.py MOLECULES_DIR OUTPUT_FILE
  MOLECULES_DIR holds h2o.xyz (Angstrom, used as given); the output is the text file
  tests/dft/data/h2o_def2svp_pbe_density.txt:
    atoms 3, then "Z x y z" in bohr (psi4's 0.52917721067 Angstrom per bohr)
    nbf N
    exc E        (Ex + Ec of the written density on psi4's grid)
    exc_printed E
    matrix Da    (packed lower triangle, row by row, four values a line, 17 digits)
"""
import pathlib
import sys

sys.path.insert(0, "/usr/lib/x86_64-linux-gnu")  # psi4 of Debian
import psi4

BOHR = 0.52917721067
ELEMENTS = {"H": 1, "O": 8}


def main():
    mol_dir, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    lines = (mol_dir / "h2o.xyz").read_text().splitlines()
    atoms = [l.split() for l in lines[2 : 2 + int(lines[0])]]
    geometry = "0 1\n" + "\n".join(" ".join(a) for a in atoms)
    geometry += "\nunits angstrom\nsymmetry c1\nno_reorient\nno_com\n"
    psi4.set_memory("2 GB")
    psi4.core.set_num_threads(4)
    psi4.geometry(geometry)
    psi4.set_options({"basis": "def2-svp", "df_basis_scf": "def2-svp-jfit", "scf_type": "df",
                      "puream": True, "reference": "rks", "dft_radial_points": 99,
                      "dft_spherical_points": 590, "e_convergence": 1e-11,
                      "d_convergence": 1e-10})
    energy, wfn = psi4.energy("pbe", return_wfn=True)
    printed = wfn.get_energies("XC")
    # Ex + Ec of the final density on the same grid.
    V = wfn.V_potential()
    Da = wfn.Da()
    Va = psi4.core.Matrix(Da.rows(), Da.cols())
    V.set_D([Da])
    V.compute_V([Va])
    exc = V.quadrature_values()["FUNCTIONAL"]
    n = Da.rows()
    d = Da.np
    text = ["# psi4 1.3.2 PBE/def2-SVP water (df def2-svp-jfit, grid 99 x 590): alpha density"]
    text.append(f"# total energy {energy!r}")
    text.append(f"atoms {len(atoms)}")
    for sym, *xyz in atoms:
        text.append(f"{ELEMENTS[sym]} " + " ".join(repr(float(v) / BOHR) for v in xyz))
    text += [f"nbf {n}", f"exc {exc!r}", f"exc_printed {printed!r}", "matrix Da"]
    values = [f"{d[i][j]:.17g}" for i in range(n) for j in range(i + 1)]
    text += [" ".join(values[k : k + 4]) for k in range(0, len(values), 4)]
    out.write_text("\n".join(text) + "\n")
    print(energy, exc, printed)


if __name__ == "__main__":
    main()

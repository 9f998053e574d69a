#!/usr/bin/env python3
"""Writes the one-electron reference matrices of the tests from the shared psi4 numbers.

Usage: one_electron_reference.py REFERENCE_DIR OUTPUT_DIR

REFERENCE_DIR holds one-electron-matrices.json (psi4 1.3.2: S, T, V and the dipole matrices
about the origin, spherical functions already in the program's order m = 0, +1, -1, ...) and
molecules/*.xyz (Angstrom). For each case one text file one_electron_<molecule>_<basis>.txt:
  atoms A, then A lines "Z x y z" in bohr (psi4's 0.52917721067 Angstrom per bohr),
  basis FILE, nbf N, enuc E,
  then for S, T, V, X, Y, Z a line "matrix NAME" and the packed lower triangle, row by row,
  six values a line, rounded to 13 decimals (the tests compare to 1e-10) and written in their
  shortest form.
"""

import json
import pathlib
import sys

BOHR = 0.52917721067
ELEMENTS = {"H": 1, "C": 6, "N": 7, "O": 8}
CASES = [("h2o", "def2-svp"), ("h2o", "cc-pvtz"), ("benzene", "cc-pvdz")]


def main():
    ref_dir, out_dir = map(pathlib.Path, sys.argv[1:3])
    data = json.loads((ref_dir / "one-electron-matrices.json").read_text())
    for mol, basis in CASES:
        case = data[f"{mol}/{basis}"]
        lines = (ref_dir / "molecules" / f"{mol}.xyz").read_text().splitlines()
        atoms = [l.split() for l in lines[2 : 2 + int(lines[0])]]
        out = [f"# psi4 1.3.2 one-electron matrices of {mol}/{basis} (from {ref_dir.name})"]
        out.append(f"atoms {len(atoms)}")
        for sym, *xyz in atoms:
            out.append(f"{ELEMENTS[sym]} " + " ".join(repr(float(v) / BOHR) for v in xyz))
        n = case["nbf"]
        out += [f"basis {basis}.in", f"nbf {n}", f"enuc {case['enuc']!r}"]
        matrices = [("S", case["S"]), ("T", case["T"]), ("V", case["V"])]
        matrices += list(zip("XYZ", case["dipole_xyz"]))
        for name, m in matrices:
            out.append(f"matrix {name}")
            values = [m[i][j] for i in range(n) for j in range(i + 1)]
            text = [repr(round(v, 13)).removesuffix(".0") for v in values]
            text = ["0" if t in ("0", "-0") else t for t in text]
            out += [" ".join(text[k : k + 6]) for k in range(0, len(text), 6)]
        (out_dir / f"one_electron_{mol}_{basis}.txt").write_text("\n".join(out) + "\n")


if __name__ == "__main__":
    main()

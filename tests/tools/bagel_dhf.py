#!/usr/bin/env python3
"""Writes the BAGEL 1.2.2 inputs behind the Dirac-Coulomb HF reference numbers of
tests/e2e/test_dhf.py: the decontracted cc-pVDZ of tests/scf/data/cc-pvdz-rel0.in as a BAGEL
user basis (JSON), and per molecule an input for method "dhf" (Dirac-Coulomb, gaunt and breit
false, point nuclei, geometry in bohr converted with 0.529177249 A/bohr) with the fitting basis
given.

  bagel_dhf.py tests/scf/data/cc-pvdz-rel0.in OUTDIR --fit cc-pv5z-jkfit
  cd OUTDIR && BAGEL h2o.json > h2o.out     (and hcl)"""

import argparse
import json
import os

import rel_basis

BOHR = 0.529177249
SYMBOL = {1: "H", 8: "O", 17: "Cl"}
ANGULAR = "spdfghi"
MOLECULES = {
    "hcl": [(17, 0.0, 0.0, 0.0), (1, 0.0, 0.0, 1.2746)],
    "h2o": [(8, 0.0, 0.0, 0.117790), (1, 0.0, 0.755453, -0.471161),
            (1, 0.0, -0.755453, -0.471161)],
}


def read_basis(path):
    """{Z: [(l, exponent)]} of a decontracted four=0 basis file (one primitive per shell)."""
    _, groups, _ = rel_basis.read_groups(path)
    atoms = rel_basis.atoms_of(groups["$basis"])
    if any(len(prims) != 1 for shells in atoms.values() for _, prims in shells):
        raise SystemExit("a decontracted basis expected")
    return {z: [(l, prims[0][0]) for l, prims in shells] for z, shells in atoms.items()}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("basis")
    p.add_argument("outdir")
    p.add_argument("--fit", default="cc-pv5z-jkfit")
    a = p.parse_args()
    atoms = read_basis(a.basis)
    user = {SYMBOL[z]: [{"angular": ANGULAR[l], "prim": [alpha], "cont": [[1.0]]}
                        for l, alpha in atoms[z]] for z in SYMBOL if z in atoms}
    with open(os.path.join(a.outdir, "basis.json"), "w") as f:
        json.dump(user, f, indent=1)
    for name, geometry in MOLECULES.items():
        text = {"bagel": [
            {"title": "molecule", "basis": "basis.json", "df_basis": a.fit, "angstrom": False,
             "geometry": [{"atom": SYMBOL[z], "xyz": [x / BOHR, y / BOHR, w / BOHR]}
                          for z, x, y, w in geometry]},
            {"title": "hf", "thresh": 1e-10},
            {"title": "dhf", "gaunt": False, "breit": False, "thresh": 1e-10}]}
        with open(os.path.join(a.outdir, name + ".json"), "w") as f:
            json.dump(text, f, indent=1)


if __name__ == "__main__":
    main()

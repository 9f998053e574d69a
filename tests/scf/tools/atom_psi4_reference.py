#!/usr/bin/python3
"""Energies of single atoms from psi4 (Debian's psi4 1.3.2, run by hand, never in CI) for the
spherical-atom tests: H by UHF in def2-SVP and cc-pVDZ, the closed-shell atoms He, Be, Ne, Ar by
RKS with Slater exchange and PBE in def2-SVP on a large grid. Writes psi4_atoms.json; the numbers
are kept in tests/scf/data/atom_psi4_reference.txt."""
# psi4 of Debian lives outside the default path of a non-Debian python3.
import sys
sys.path.insert(0, "/usr/lib/x86_64-linux-gnu")
import psi4, json
psi4.set_memory('2 GB')
psi4.core.set_num_threads(4)
out = {}
def atom(sym, mult=1):
    return psi4.geometry(f"""
0 {mult}
{sym} 0 0 0
symmetry c1
no_reorient
no_com
""")
# Hydrogen, UHF: the lowest eigenvalue of the one-electron Hamiltonian.
for basis in ["def2-svp", "cc-pvdz"]:
    psi4.core.clean()
    atom("H", 2)
    psi4.set_options({"basis": basis, "reference": "uhf", "e_convergence": 1e-12, "d_convergence": 1e-10, "puream": True})
    e = psi4.energy("scf")
    out[f"H/{basis}/uhf"] = e
slater = {"name": "SLATER", "x_functionals": {"LDA_X": {}}, "c_functionals": {}}
for sym in ["He", "Be", "Ne", "Ar"]:
    for fname, func in [("slater", slater), ("pbe", "pbe")]:
        psi4.core.clean()
        atom(sym)
        psi4.set_options({"basis": "def2-svp", "reference": "rks", "e_convergence": 1e-10, "d_convergence": 1e-8,
                          "puream": True, "dft_radial_points": 300, "dft_spherical_points": 974,
                          "dft_basis_tolerance": 1e-14, "scf_type": "pk", "guess": "core"})
        e = psi4.energy("scf", dft_functional=func)
        out[f"{sym}/def2-svp/{fname}"] = e
        print(sym, fname, e, flush=True)
json.dump(out, open("psi4_atoms.json", "w"), indent=1, sort_keys=True)
print(out)

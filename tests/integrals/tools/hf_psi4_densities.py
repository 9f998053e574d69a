#!/usr/bin/python3
"""The converged Hartree-Fock densities of test_hf_psi4_densities, from psi4 (Debian's psi4 1.3.2,
run by hand and offline, never in CI): RHF/cc-pVDZ of water and ethanol with the settings of the
shared reference energies (scf_type pk, e_convergence 1e-10, d_convergence 1e-8, spherical
functions, Angstrom geometries of molecules/<name>.xyz used as given: no_com, no_reorient,
symmetry c1), so that the test checks the energy and gradient pieces without an SCF.

psi4's spherical order m = 0, +1, -1, +2, -2 and its normalisation are the program's (no map).
The positions are written in bohr as psi4 placed them (its 0.52917721067 Angstrom per bohr), so
that the test builds the same structure whatever Bohr radius the program uses.

W is the energy-weighted density with the sign and spin sum of hf_gradient_direct: for the
closed shell W = -2 sum_i e_i C_i C_i^T over the occupied orbitals (psi4's Ca and epsilon_a).
psi4's gradient is the analytic one of this determinant (its Da, Ca and epsilon_a), so it is a
function of the written Da and W whatever is left of the convergence; the script checks that
psi4's own energy expression over the written Da reproduces psi4's energy.

Usage: /usr/bin/python3 hf_psi4_densities.py REFERENCE_DIR OUTPUT_FILE
  (run offline from a scratch directory, with PSI_SCRATCH there and OMP_NUM_THREADS=2; psi4's
  output goes to hf_psi4_densities.out in that directory; about 10 seconds)
  REFERENCE_DIR holds molecules/<name>.xyz (the shared reference set); the output is
  tests/integrals/data/hf_psi4_densities.txt:
    a header line with the settings, then per molecule
    molecule NAME, atoms A, A lines "Z x y z" (bohr), nbf N, energy E, enuc E,
    gradient: A lines "gx gy gz" (hartree/bohr),
    matrix Da and matrix W: the packed lower triangle, row by row, four values a line, written
    in their shortest round-trip form.
"""
import pathlib
import sys

sys.path.insert(0, "/usr/lib/x86_64-linux-gnu")  # psi4 of Debian
import numpy as np
import psi4

ELEMENTS = {"H": 1, "C": 6, "O": 8}
MOLECULES = {"h2o": "h2o.xyz", "ethanol": "ethanol.xyz"}
OPTIONS = {"basis": "cc-pvdz", "puream": True, "scf_type": "pk", "reference": "rhf",
           "e_convergence": 1e-10, "d_convergence": 1e-8}

SETTINGS = ("# psi4 1.3.2: RHF/cc-pVDZ (psi4's library), puream true, scf_type pk, "
            "e_convergence 1e-10, d_convergence 1e-8, units angstrom (0.52917721067 per bohr), "
            "symmetry c1, no_com, no_reorient; energy, gradient('scf'), Da, "
            "W = -2 Ca_occ diag(epsilon_a) Ca_occ^T")


def packed(m):
    n = m.shape[0]
    values = [repr(float(m[i][j])) for i in range(n) for j in range(i + 1)]
    return [" ".join(values[k : k + 4]) for k in range(0, len(values), 4)]


def main():
    ref_dir, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    psi4.core.set_output_file("hf_psi4_densities.out", False)
    psi4.set_memory("2 GB")
    text = [SETTINGS]
    for name, file in MOLECULES.items():
        lines = (ref_dir / "molecules" / file).read_text().splitlines()
        atoms = [l.split() for l in lines[2 : 2 + int(lines[0])]]
        geometry = "0 1\n" + "\n".join(" ".join(a) for a in atoms)
        mol = psi4.geometry(geometry + "\nunits angstrom\nsymmetry c1\nno_com\nno_reorient\n")
        psi4.core.clean()
        psi4.set_options(OPTIONS)
        g, wfn = psi4.gradient("scf", molecule=mol, return_wfn=True)
        energy = wfn.energy()
        placed = mol.geometry().np
        G = np.array(g)
        Da = np.array(wfn.Da())
        nocc = wfn.nalpha()
        C = np.array(wfn.Ca())[:, :nocc]
        e = np.array(wfn.epsilon_a())[:nocc]
        W = -2.0 * (C * e) @ C.T
        # psi4's energy expression over the written density.
        mints = psi4.core.MintsHelper(wfn.basisset())
        H = np.array(mints.ao_kinetic()) + np.array(mints.ao_potential())
        I = np.array(mints.ao_eri())
        J = np.einsum("pqrs,rs->pq", I, Da)
        K = np.einsum("prqs,rs->pq", I, Da)
        e_check = mol.nuclear_repulsion_energy() + np.sum(Da * (2 * H + 2 * J - K))
        assert abs(e_check - energy) < 1e-9, (name, e_check, energy)
        text += [f"molecule {name}", f"atoms {len(atoms)}"]
        text += [f"{ELEMENTS[a[0]]} " + " ".join(repr(float(v)) for v in row)
                 for a, row in zip(atoms, placed)]
        text += [f"nbf {Da.shape[0]}", f"energy {energy!r}",
                 f"enuc {mol.nuclear_repulsion_energy()!r}", "gradient"]
        text += [" ".join(repr(float(v)) for v in row) for row in G]
        text += ["matrix Da"] + packed(Da) + ["matrix W"] + packed(W)
        print(f"{name}: E = {energy!r}, check {e_check - energy:.2e}, nbf {Da.shape[0]}")
    out.write_text("\n".join(text) + "\n")


if __name__ == "__main__":
    main()

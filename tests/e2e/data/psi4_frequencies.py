# HF/cc-pVDZ harmonic frequencies and thermochemistry (298.15 K, 101325 Pa) from psi4's
# analytic RHF Hessian at psi4's own HF/cc-pVDZ minimum, written to psi4_frequencies.json
# (positions in bohr, energies in Eh, frequencies in cm-1).
# Run offline: psi4 psi4_frequencies.py   (psi4 1.3.2, Debian package; CI never runs it)
import json

import numpy as np
import psi4

psi4.set_memory("2 GB")
psi4.set_num_threads(2)
psi4.set_options({"basis": "cc-pvdz", "scf_type": "pk", "e_convergence": 1e-11,
                  "d_convergence": 1e-10, "g_convergence": "gau_verytight",
                  "t": 298.15, "p": 101325})

molecules = {
    "water": """
0 1
O
H 1 0.96
H 1 0.96 2 104.5
symmetry c1
""",
    # Started off the plane: the planar structure is a saddle point at HF/cc-pVDZ.
    "formamide": """
0 1
C
O 1 1.19
N 1 1.36 2 124.9
H 1 1.10 2 122.0 3 180.0
H 3 1.00 1 118.0 2 15.0
H 3 1.00 1 118.0 2 160.0
symmetry c1
""",
}

out = {"source": "psi4 1.3.2 frequency('hf'), analytic RHF Hessian, scf_type pk, cc-pVDZ"}
for name, text in molecules.items():
    psi4.core.set_output_file("psi4_%s.out" % name, False)
    mol = psi4.geometry(text, name=name)
    psi4.optimize("hf", molecule=mol)
    mol.fix_orientation(True)
    mol.fix_com(True)
    e, wfn = psi4.frequency("hf", molecule=mol, return_wfn=True)
    geom = np.array(mol.geometry())
    out[name] = {
        "energy": e,
        "atoms_bohr": [[int(mol.Z(a))] + [float(x) for x in geom[a]] for a in range(mol.natom())],
        "frequencies": [round(float(f), 4) for f in wfn.frequencies().to_array()],
        "zpve": psi4.variable("ZPVE"),
        "thermal_energy_correction": psi4.variable("THERMAL ENERGY CORRECTION"),
        "enthalpy_correction": psi4.variable("ENTHALPY CORRECTION"),
        "gibbs_correction": psi4.variable("GIBBS FREE ENERGY CORRECTION"),
        "symmetry_number": mol.rotational_symmetry_number(),
    }
    psi4.core.clean()

with open("psi4_frequencies.json", "w") as f:
    json.dump(out, f, indent=1)

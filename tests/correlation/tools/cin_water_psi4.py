"""Writes tests/correlation/data/water_sto3g_mo.txt for test_cin_level_kernels: water/STO-3G
at psi4's reference geometry (Angstrom, C1), psi4 1.3.2 RHF (scf_type pk, e_convergence 1e-12,
d_convergence 1e-10), its orbital energies and MO two-electron integrals (pq|rs) for p >= q,
r >= s, pq >= rs, and psi4's detci energies: CISD and FCI with the frozen O 1s
(freeze_core true).

Run offline with psi4 1.3.2 from the repository's top directory:
psi4 tests/correlation/tools/cin_water_psi4.py"""

import os

import numpy as np
import psi4

psi4.set_output_file("cin_water_psi4.out", False)
mol = psi4.geometry("""
0 1
O  0.000000  0.000000  0.117790
H  0.000000  0.755453 -0.471161
H  0.000000 -0.755453 -0.471161
symmetry c1
no_reorient
no_com
units angstrom
""")
psi4.set_options({"basis": "sto-3g", "scf_type": "pk", "e_convergence": 1e-12,
                  "d_convergence": 1e-10, "freeze_core": True, "r_convergence": 1e-10,
                  "ci_maxiter": 100, "qc_module": "detci"})
e_scf, wfn = psi4.energy("scf", return_wfn=True)
e_cisd = psi4.energy("cisd", ref_wfn=wfn)
e_fci = psi4.energy("fci", ref_wfn=wfn)
C = wfn.Ca()
mints = psi4.core.MintsHelper(wfn.basisset())
eri = np.asarray(mints.mo_eri(C, C, C, C))
eps = np.asarray(wfn.epsilon_a())
n = eps.size
with open(os.path.join("tests", "correlation", "data", "water_sto3g_mo.txt"), "w") as f:
    f.write("# water/STO-3G, psi4 1.3.2 RHF orbitals (scf_type pk); detci CISD and FCI with the "
            "frozen O 1s\n")
    f.write("nmo %d nocc %d\n" % (n, wfn.nalpha()))
    f.write("scf %.14f\ncisd %.14f\nfci %.14f\n" % (e_scf, e_cisd, e_fci))
    f.write("eps" + "".join(" %.14f" % e for e in eps) + "\n")
    for p in range(n):
        for q in range(p + 1):
            for r in range(n):
                for s in range(r + 1):
                    if p * (p + 1) // 2 + q >= r * (r + 1) // 2 + s:
                        f.write("%d %d %d %d %.15e\n" % (p, q, r, s, eri[p, q, r, s]))

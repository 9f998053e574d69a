"""Writes boys_reference.json: the Foster-Boys functional sum_k sum_c <k|r_c|k>^2 (bohr^2, dipole
integrals about the origin) of the occupied RHF orbitals of water and benzene in cc-pVDZ
(geometries of hf_reference.json, in bohr, no re-orientation), before localisation and after
psi4 1.3.2's Boys localizer (core.Localizer.build("BOYS", ...), local_convergence 1e-15 and
local_maxiter 1000, since at its default 1e-12 the benzene functional stops about 1e-7 short). SCF: scf_type pk, e_convergence 1e-12, d_convergence 1e-10, spherical functions.
Run offline in this folder: psi4 boys_reference.py."""

import json
import os

import numpy as np
import psi4

here = os.getcwd()
with open(os.path.join(here, "hf_reference.json")) as f:
    ref = json.load(f)
bohr = ref["bohr_in_angstrom"]


def functional(L, dipoles):
    return float(sum(np.einsum("mk,mn,nk->k", L, d, L) @ np.einsum("mk,mn,nk->k", L, d, L)
                     for d in dipoles))


out = {"source": "psi4 1.3.2 Boys localizer, settings in boys_reference.py", "molecules": {}}
psi4.core.set_output_file(os.path.join(os.environ.get("TMPDIR", "/tmp"), "boys_psi4.out"), False)
psi4.set_memory("1 GB")
for name in ("h2o", "benzene"):
    atoms = ref["molecules"][name]["atoms_angstrom"]
    text = "units bohr\nno_com\nno_reorient\nsymmetry c1\n" + "\n".join(
        "%d %.12f %.12f %.12f" % (a[0], a[1] / bohr, a[2] / bohr, a[3] / bohr) for a in atoms)
    mol = psi4.geometry(text)
    psi4.set_options({"basis": "cc-pvdz", "scf_type": "pk", "e_convergence": 1e-12,
                      "d_convergence": 1e-10, "puream": True,
                      "local_convergence": 1e-15, "local_maxiter": 1000})
    e, wfn = psi4.energy("scf", return_wfn=True)
    C = wfn.Ca_subset("AO", "OCC")
    mints = psi4.core.MintsHelper(wfn.basisset())
    dipoles = [np.asarray(d) for d in mints.ao_dipole()]
    loc = psi4.core.Localizer.build("BOYS", wfn.basisset(), C)
    loc.localize()
    out["molecules"][name] = {"energy": e, "occupied": C.shape[1],
                              "boys_start": functional(np.asarray(C), dipoles),
                              "boys_localized": functional(np.asarray(loc.L), dipoles)}
    psi4.core.clean()
with open(os.path.join(here, "boys_reference.json"), "w") as f:
    json.dump(out, f, indent=1)
    f.write("\n")

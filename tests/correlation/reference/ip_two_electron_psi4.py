# Reference numbers of the two-electron ionised states (tests/e2e/test_cc_states.py), run offline
# with psi4 1.3.2: `psi4 ip_two_electron_psi4.py` writes ip_two_electron_psi4.json. H2 (0.74
# Angstrom on z) and He at the origin in cc-pVDZ (puream), the geometries of cc_psi4.py. With two
# electrons the one-hole and two-hole-one-particle configurations span every one-electron state,
# so the exact states of the cation are the eigenvalues e of the core Hamiltonian in the
# orthonormal basis (H c = S c e, MintsHelper ao_kinetic + ao_potential, ao_overlap): the total
# energy of state k is the nuclear repulsion plus the k-th lowest e.
import json
import numpy as np
import psi4

psi4.set_memory('1 GB')
psi4.core.be_quiet()
GEOMETRIES = {
    'h2': "0 1\nH 0.0 0.0 0.0\nH 0.0 0.0 0.74\n",
    'he': "0 1\nHe 0.0 0.0 0.0\n",
}
out = {}
for name, text in GEOMETRIES.items():
    psi4.core.clean()
    m = psi4.geometry(text + "units angstrom\nno_reorient\nno_com\nsymmetry c1\n")
    psi4.set_options({'basis': 'cc-pvdz', 'puream': True})
    basis = psi4.core.BasisSet.build(m, 'ORBITAL', 'cc-pvdz')
    mints = psi4.core.MintsHelper(basis)
    H = np.asarray(mints.ao_kinetic()) + np.asarray(mints.ao_potential())
    S = np.asarray(mints.ao_overlap())
    s, U = np.linalg.eigh(S)
    X = U @ np.diag(s ** -0.5) @ U.T
    e = np.linalg.eigvalsh(X @ H @ X)
    enuc = m.nuclear_repulsion_energy()
    out[name] = {'nuclear_repulsion': enuc, 'states': [float(enuc + x) for x in e[:4]]}
json.dump(out, open('ip_two_electron_psi4.json', 'w'), indent=1)
print(json.dumps(out, indent=1))

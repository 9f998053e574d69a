# Reference numbers of the CCSDSD gradient tests (tests/e2e/test_cc_states.py, parts "gradient"
# and "gradient_dz"), run offline with psi4 1.3.2 in this directory: `psi4
# eom_ccsd_gradient_psi4.py` writes eom_ccsd_gradient_psi4.json. RHF with scf_type pk, all
# electrons correlated (psi4's EOM-CCSD gradient has no frozen core), puream, symmetry c1, no
# reorientation; e_convergence 1e-12, d_convergence 1e-11, r_convergence 1e-9;
# gradient('eom-ccsd') with roots_per_irrep [1] (the lowest singlet): per basis its total energy
# ("CURRENT ENERGY") and the Cartesian gradient (Eh/bohr, atoms in input order).
#   sto-3g   water at the distorted geometry of the correlation tests (O (0.1, -0.2, 0.15),
#            H (1.5, 0.9, -0.4), H (-1.3, 1.1, 0.3) bohr)
#   cc-pvdz  water at the geometry of tests/e2e/data/hf_reference.json (Angstrom; at the
#            distorted geometry psi4's EOM-CCSD iteration slides onto a zero eigenvalue, reaches
#            its limit and the gradient stops with a PSIO error)
# Each basis runs in a psi4 process of its own (EOM_BASIS set).
import json
import os
import subprocess

import numpy as np
import psi4

COMMON = {'scf_type': 'pk', 'freeze_core': False, 'puream': True, 'reference': 'rhf',
          'e_convergence': 1e-12, 'd_convergence': 1e-11, 'r_convergence': 1e-9,
          'roots_per_irrep': [1]}
BASES = ('sto-3g', 'cc-pvdz')
GEOMETRY = {'sto-3g': "0 1\nO 0.1 -0.2 0.15\nH 1.5 0.9 -0.4\nH -1.3 1.1 0.3\nunits bohr\n",
            'cc-pvdz': "0 1\nO 0.0 0.0 0.11779\nH 0.0 0.755453 -0.471161\n"
                       "H 0.0 -0.755453 -0.471161\nunits angstrom\n"}

basis = os.environ.get('EOM_BASIS')
if basis:
    psi4.set_memory('2 GB')
    psi4.set_num_threads(2)
    psi4.set_output_file('eom_ccsd_gradient_%s.out' % basis, False)
    m = psi4.geometry(GEOMETRY[basis] + "no_reorient\nno_com\nsymmetry c1\n")
    psi4.set_options(dict(COMMON, basis=basis))
    g = psi4.gradient('eom-ccsd', molecule=m)
    json.dump({'energy': psi4.variable('CURRENT ENERGY'), 'gradient': np.asarray(g).tolist()},
              open('eom_ccsd_gradient_%s.json' % basis, 'w'), indent=1)
else:
    out = {'settings': dict(COMMON, program='psi4 1.3.2 (Debian package)')}
    for b in BASES:
        subprocess.run(['psi4', 'eom_ccsd_gradient_psi4.py'], check=True,
                       env=dict(os.environ, EOM_BASIS=b))
        out[b] = json.load(open('eom_ccsd_gradient_%s.json' % b))
        os.remove('eom_ccsd_gradient_%s.json' % b)
    json.dump(out, open('eom_ccsd_gradient_psi4.json', 'w'), indent=1)

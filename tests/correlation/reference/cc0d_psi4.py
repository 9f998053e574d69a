# Reference numbers of tests/e2e/test_cc0d.py, run offline with psi4 1.3.2:
# `psi4 cc0d_psi4.py` (writes cc0d_psi4.json). Brueckner CCD (energy('bccd'), ccenergy):
# reference rhf, scf_type pk, puream true, freeze_core false (all orbitals rotate), symmetry c1,
# no reorientation; e_convergence 1e-12, d_convergence 1e-10, r_convergence 1e-10,
# brueckner_orbs_r_convergence 1e-9. Water at the geometry of tests/e2e/data/hf_reference.json
# (Angstrom, as psi4 read it). Also the conventional MP2 energy (mp2_type conv) of the same runs.
import json
import psi4

psi4.set_memory('2 GB')
psi4.set_num_threads(1)

WATER = "0 1\nO 0.0 0.0 0.11779\nH 0.0 0.755453 -0.471161\nH 0.0 -0.755453 -0.471161\n"
COMMON = {'reference': 'rhf', 'scf_type': 'pk', 'puream': True, 'freeze_core': False,
          'e_convergence': 1e-12, 'd_convergence': 1e-10, 'r_convergence': 1e-10,
          'brueckner_orbs_r_convergence': 1e-9, 'maxiter': 200, 'mp2_type': 'conv'}


def energy(basis, method):
    psi4.core.clean()
    psi4.core.clean_options()
    psi4.set_output_file(f'h2o_{basis}_{method}.out', False)
    m = psi4.geometry(WATER + "units angstrom\nno_reorient\nno_com\nsymmetry c1\n")
    psi4.set_options(dict(COMMON, basis=basis))
    e = psi4.energy(method, molecule=m)
    return {'total': e, 'scf': psi4.variable('SCF TOTAL ENERGY')}


out = {'settings': dict(COMMON, program='psi4 1.3.2 (Debian package)'), 'results': {}}
for basis in ('sto-3g', 'cc-pvdz'):
    r = out['results'].setdefault(f'h2o/{basis}', {})
    for method in ('bccd', 'mp2'):
        r[method] = energy(basis, method)
        json.dump(out, open('cc0d_psi4.json', 'w'), indent=1)

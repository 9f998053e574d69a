# Reference numbers of tests/e2e/test_cc_gradient.py, run offline with psi4 1.3.2:
# `psi4 cc_gradient_psi4.py` (writes cc_gradient_psi4.json). Analytic closed-shell coupled-cluster
# gradients of ccenergy/cclambda/ccdensity, every electron correlated (psi4 1.3.2 refuses
# frozen-core coupled-cluster gradients): reference rhf, scf_type pk, puream true, freeze_core
# false, symmetry c1, no reorientation; e_convergence 1e-10, d_convergence 1e-10,
# r_convergence 1e-9. Water at the geometry of tests/e2e/data/hf_reference.json (as in
# cc_psi4.py); gradients in Eh/bohr, atoms in file order.
#   ccsd     gradient('ccsd')
#   ccsd(t)  gradient('ccsd(t)')
import json
import psi4

psi4.set_memory('2 GB')
psi4.set_num_threads(1)

WATER = "0 1\nO 0.0 0.0 0.11779\nH 0.0 0.755453 -0.471161\nH 0.0 -0.755453 -0.471161\n"
COMMON = {'reference': 'rhf', 'scf_type': 'pk', 'puream': True, 'freeze_core': False,
          'e_convergence': 1e-10, 'd_convergence': 1e-10, 'r_convergence': 1e-9}


def gradient(basis, method):
    psi4.core.clean()
    psi4.core.clean_options()
    psi4.set_output_file(f'h2o_{basis}_{method}_grad.out', False)
    m = psi4.geometry(WATER + "units angstrom\nno_reorient\nno_com\nsymmetry c1\n")
    psi4.set_options(dict(COMMON, basis=basis))
    g = psi4.gradient(method, molecule=m)
    return {'total': psi4.variable('CURRENT ENERGY'),
            'gradient': [[g.get(i, k) for k in range(3)] for i in range(g.rows())]}


out = {'settings': dict(COMMON, program='psi4 1.3.2 (Debian package)'), 'results': {}}
for basis in ('sto-3g', 'cc-pvdz'):
    r = out['results'].setdefault(f'h2o/{basis}', {})
    for method in ('ccsd', 'ccsd(t)'):
        r[method] = gradient(basis, method)
        json.dump(out, open('cc_gradient_psi4.json', 'w'), indent=1)

# Reference numbers of tests/e2e/test_cc_open_gradient.py, run offline with psi4 1.3.2:
# `psi4 cc_open_gradient_psi4.py` (writes cc_open_gradient_psi4.json). Analytic unrestricted
# CCSD gradients (ccenergy/cclambda/ccdensity) of a distorted methyl radical (doublet), every
# electron correlated (psi4 1.3.2 refuses frozen-core coupled-cluster gradients): reference uhf,
# scf_type pk, puream true, freeze_core false, symmetry c1, units bohr, no reorientation, no
# centre-of-mass shift; e_convergence 1e-10, d_convergence 1e-10, r_convergence 1e-9. Gradients in
# Eh/bohr, atoms in file order.
#   ccsd  gradient('ccsd')
import json
import psi4

psi4.set_memory('2 GB')
psi4.set_num_threads(2)

# tests/e2e/data/hf_reference.json's "ch3" in bohr, H1 moved by (0, 0.15, 0.10) bohr.
B = 0.52917721067
ATOMS = [("C", 0.0, 0.0, 0.0), ("H", 1.079 / B, 0.15, 0.10),
         ("H", -0.5395 / B, 0.934441 / B, 0.0), ("H", -0.5395 / B, -0.934441 / B, 0.0)]
CH3 = "0 2\n" + "".join("%s %.12f %.12f %.12f\n" % a for a in ATOMS) + \
      "units bohr\nno_reorient\nno_com\nsymmetry c1\n"
COMMON = {'reference': 'uhf', 'scf_type': 'pk', 'puream': True, 'freeze_core': False,
          'e_convergence': 1e-10, 'd_convergence': 1e-10, 'r_convergence': 1e-9}

out = {'settings': dict(COMMON, program='psi4 1.3.2 (Debian package)'),
       'atoms_bohr': [list(a) for a in ATOMS], 'results': {}}
for basis in ('sto-3g', 'cc-pvdz'):
    psi4.core.clean()
    psi4.core.clean_options()
    psi4.set_output_file(f'ch3_{basis}_ccsd_grad.out', False)
    m = psi4.geometry(CH3)
    psi4.set_options(dict(COMMON, basis=basis))
    g = psi4.gradient('ccsd', molecule=m)
    out['results'][f'ch3/{basis}'] = {'ccsd': {
        'total': psi4.variable('CURRENT ENERGY'), 'scf': psi4.variable('SCF TOTAL ENERGY'),
        'gradient': [[g.get(i, k) for k in range(3)] for i in range(g.rows())]}}
    json.dump(out, open('cc_open_gradient_psi4.json', 'w'), indent=1)

# Reference numbers of the CCSD4T part of tests/e2e/test_cc_open_energy.py and of
# tests/e2e/test_cc_open_gradient.py, run offline with psi4 1.3.2: `psi4 cc_open_triples_psi4.py`
# (writes cc_open_triples_psi4.json). Conventional unrestricted CCSD(T) (ccenergy/cctriples) of
# the methyl radical (doublet): reference uhf, scf_type pk, puream true, symmetry c1, no
# reorientation, no centre-of-mass shift; e_convergence 1e-10, d_convergence 1e-10,
# r_convergence 1e-9.
#   energies   tests/e2e/data/hf_reference.json's "ch3" (Angstrom), freeze_core true:
#              energy('ccsd(t)'): the total, "CCSD TOTAL ENERGY", "(T) CORRECTION ENERGY" and the
#              AAA, BBB, AAB and ABB parts of the (T) energy as cctriples prints them
#   gradients  the distorted radical of cc_open_gradient_psi4.py (bohr), every electron
#              correlated (psi4 1.3.2 refuses frozen-core coupled-cluster gradients):
#              gradient('ccsd(t)') in Eh/bohr, atoms in file order
import json
import re
import psi4

psi4.set_memory('2 GB')
psi4.set_num_threads(2)

CH3 = ("0 2\nC 0.0 0.0 0.0\nH 1.079 0.0 0.0\nH -0.5395 0.934441 0.0\nH -0.5395 -0.934441 0.0\n"
       "units angstrom\nno_reorient\nno_com\nsymmetry c1\n")
B = 0.52917721067
ATOMS = [("C", 0.0, 0.0, 0.0), ("H", 1.079 / B, 0.15, 0.10),
         ("H", -0.5395 / B, 0.934441 / B, 0.0), ("H", -0.5395 / B, -0.934441 / B, 0.0)]
DISTORTED = "0 2\n" + "".join("%s %.12f %.12f %.12f\n" % a for a in ATOMS) + \
            "units bohr\nno_reorient\nno_com\nsymmetry c1\n"
COMMON = {'reference': 'uhf', 'scf_type': 'pk', 'puream': True,
          'e_convergence': 1e-10, 'd_convergence': 1e-10, 'r_convergence': 1e-9}

out = {'settings': dict(COMMON, program='psi4 1.3.2 (Debian package)'),
       'atoms_bohr': [list(a) for a in ATOMS], 'energies': {}, 'gradients': {}}
for basis in ('sto-3g', 'cc-pvdz'):
    psi4.core.clean()
    psi4.core.clean_options()
    name = f'ch3_{basis}_ccsd_t.out'
    psi4.set_output_file(name, False)
    m = psi4.geometry(CH3)
    psi4.set_options(dict(COMMON, basis=basis, freeze_core=True))
    e = psi4.energy('ccsd(t)', molecule=m)
    parts = dict(re.findall(r'(AAA|BBB|AAB|ABB) \(T\) energy\s+=\s+(-?\d+\.\d+)', open(name).read()))
    out['energies'][f'ch3/{basis}'] = {
        'total': e, 'scf': psi4.variable('SCF TOTAL ENERGY'),
        'ccsd': psi4.variable('CCSD TOTAL ENERGY'), '(t)': psi4.variable('(T) CORRECTION ENERGY'),
        'parts': {k: float(v) for k, v in parts.items()}}
    json.dump(out, open('cc_open_triples_psi4.json', 'w'), indent=1)
for basis in ('sto-3g', 'cc-pvdz'):
    psi4.core.clean()
    psi4.core.clean_options()
    psi4.set_output_file(f'ch3_{basis}_ccsd_t_grad.out', False)
    m = psi4.geometry(DISTORTED)
    psi4.set_options(dict(COMMON, basis=basis, freeze_core=False))
    g = psi4.gradient('ccsd(t)', molecule=m)
    out['gradients'][f'ch3/{basis}'] = {
        'total': psi4.variable('CURRENT ENERGY'), 'scf': psi4.variable('SCF TOTAL ENERGY'),
        'gradient': [[g.get(i, k) for k in range(3)] for i in range(g.rows())]}
    json.dump(out, open('cc_open_triples_psi4.json', 'w'), indent=1)

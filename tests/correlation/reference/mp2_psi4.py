# Reference numbers of tests/correlation/test_mp2_stored.cpp, run offline with psi4 1.3.2:
# `psi4 mp2_psi4.py`. Conventional MP2 (scf_type pk, mp2_type conv), cc-pVDZ, geometries of
# ../shared/reference/molecules used as given; e_convergence 1e-10, d_convergence 1e-8.
#   mp2_psi4.json: frozen core (freeze_core true), energies and the same- and opposite-spin parts;
#   mp2_psi4_gradient.json: every electron correlated (psi4's analytic conventional MP2 gradients
#   have no frozen core), energy and gradient (Eh/bohr, atoms in file order).
import json
import psi4

psi4.set_memory('2 GB')
psi4.set_num_threads(1)
MOLECULES = '/work/shared/reference/molecules'


def geom(name, charge_mult):
    lines = open(f'{MOLECULES}/{name}.xyz').read().splitlines()[2:]
    return psi4.geometry(f"{charge_mult}\n" + "\n".join(l for l in lines if l.strip()) +
                         "\nunits angstrom\nno_reorient\nno_com\nsymmetry c1\n")


def run(name, cm, ref, frozen, gradient):
    psi4.core.clean()
    psi4.core.clean_options()
    psi4.set_output_file(f'{name}{"_grad" if gradient else ""}.out', False)
    m = geom(name, cm)
    psi4.set_options({'basis': 'cc-pvdz', 'scf_type': 'pk', 'mp2_type': 'conv',
                      'freeze_core': frozen, 'e_convergence': 1e-10, 'd_convergence': 1e-8,
                      'reference': ref})
    if gradient:
        g = psi4.gradient('mp2', molecule=m)
        return {'reference': ref, 'mp2_total': psi4.variable('MP2 TOTAL ENERGY'),
                'gradient': [[g.get(i, k) for k in range(3)] for i in range(g.rows())]}
    psi4.energy('mp2', molecule=m)
    v = psi4.variable
    return {'reference': ref, 'scf': v('SCF TOTAL ENERGY'), 'mp2_total': v('MP2 TOTAL ENERGY'),
            'mp2_corr': v('MP2 CORRELATION ENERGY'),
            'same_spin': v('MP2 SAME-SPIN CORRELATION ENERGY'),
            'opposite_spin': v('MP2 OPPOSITE-SPIN CORRELATION ENERGY')}


CASES = [('h2o', '0 1', 'rhf'), ('ethanol', '0 1', 'rhf'), ('ch3', '0 2', 'uhf')]
energies = {name: run(name, cm, ref, True, False) for name, cm, ref in CASES}
json.dump(energies, open('mp2_psi4.json', 'w'), indent=1)
gradients = {name: run(name, cm, ref, False, True) for name, cm, ref in CASES}
json.dump(gradients, open('mp2_psi4_gradient.json', 'w'), indent=1)

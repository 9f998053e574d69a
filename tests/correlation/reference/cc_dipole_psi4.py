# Reference numbers of the closed-shell dipole checks (unrelaxed CCSD and CISD dipoles in
# tests/correlation/test_cc_density_closed.cpp, the relaxed CCSD dipole in
# tests/e2e/test_cc_gradient.py), run offline with psi4 1.3.2: `psi4 cc_dipole_psi4.py` writes
# cc_dipole_psi4.json. Water/cc-pVDZ at two geometries: "h2o" that of
# tests/e2e/data/hf_reference.json (Angstrom), "h2o_distorted" the distorted water of the
# correlation unit tests (O (0.1, -0.2, 0.15), H (1.5, 0.9, -0.4), H (-1.3, 1.1, 0.3) bohr). RHF,
# scf_type pk, puream true, freeze_core true, symmetry c1, no reorientation, no shift of origin;
# e_convergence 1e-12, d_convergence 1e-10, r_convergence 1e-10. Dipoles in atomic units
# (psi4 1.3.2 keeps "CC DIPOLE" and "CI DIPOLE" in debye: divided by
# psi4.constants.dipmom_au2debye here).
#   unrelaxed  properties('ccsd', properties=['dipole'])  "CC DIPOLE X/Y/Z" (response-free density)
#              properties('cisd', properties=['dipole'])  "CI DIPOLE X/Y/Z" (detci)
#   field      ("h2o" only) energy('ccsd') and energy('scf') with perturb_h true, perturb_with dipole,
#              perturb_dipole (0, 0, +-1e-4): the central difference (E(+F) - E(-F)) / 2F, which
#              with psi4's sign convention is the dipole itself (the SCF difference is checked
#              against the SCF dipole below).
import json
import psi4

psi4.set_memory('2 GB')
psi4.set_num_threads(2)
psi4.set_output_file('cc_dipole_psi4.out', False)

MOLECULES = {
    'h2o': "0 1\nO 0.0 0.0 0.11779\nH 0.0 0.755453 -0.471161\nH 0.0 -0.755453 -0.471161\n"
           "units angstrom\nno_reorient\nno_com\nsymmetry c1\n",
    'h2o_distorted': "0 1\nO 0.1 -0.2 0.15\nH 1.5 0.9 -0.4\nH -1.3 1.1 0.3\n"
                     "units bohr\nno_reorient\nno_com\nsymmetry c1\n"}
COMMON = {'basis': 'cc-pvdz', 'reference': 'rhf', 'scf_type': 'pk', 'puream': True,
          'freeze_core': True, 'e_convergence': 1e-12, 'd_convergence': 1e-10,
          'r_convergence': 1e-10}
F = 1e-4
AU = psi4.constants.dipmom_au2debye


def fresh(name, extra=None):
    psi4.core.clean()
    psi4.core.clean_options()
    m = psi4.geometry(MOLECULES[name])
    psi4.set_options(dict(COMMON, **(extra or {})))
    return m


out = {'settings': dict(COMMON, field=F, program='psi4 1.3.2 (Debian package)'), 'results': {}}
results = out['results']

for name in MOLECULES:
    res = results.setdefault(name, {})
    m = fresh(name)
    psi4.properties('ccsd', properties=['dipole'], molecule=m)
    res['ccsd_unrelaxed'] = [psi4.variable('CC DIPOLE ' + k) / AU for k in 'XYZ']
    res['ccsd_energy'] = psi4.variable('CCSD TOTAL ENERGY')
    res['scf_dipole'] = [psi4.variable('SCF DIPOLE ' + k) / AU for k in 'XYZ']
    res['scf_energy'] = psi4.variable('SCF TOTAL ENERGY')

    m = fresh(name)
    psi4.properties('cisd', properties=['dipole'], molecule=m)
    res['cisd_unrelaxed'] = [psi4.variable('CI DIPOLE ' + k) / AU for k in 'XYZ']
    res['cisd_energy'] = psi4.variable('CISD TOTAL ENERGY')
    json.dump(out, open('cc_dipole_psi4.json', 'w'), indent=1)

res = results['h2o']
field = {}
for method in ('scf', 'ccsd'):
    e = []
    for s in (1, -1):
        m = fresh('h2o', {'perturb_h': True, 'perturb_with': 'dipole',
                          'perturb_dipole': [0, 0, s * F]})
        e.append(psi4.energy(method, molecule=m))
    field[method] = {'energies': e, 'dipole_z': (e[0] - e[1]) / (2 * F)}
res['field'] = field
# psi4's field term makes +dE/dF the dipole: the SCF difference matches the SCF dipole.
assert abs(field['scf']['dipole_z'] - res['scf_dipole'][2]) < 1e-6, field
json.dump(out, open('cc_dipole_psi4.json', 'w'), indent=1)

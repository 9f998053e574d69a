# Reference numbers of tests/e2e/test_cc_energy.py, run offline with psi4 1.3.2:
# `psi4 cc_psi4.py` (writes cc_psi4.json). Conventional closed-shell CI and coupled-cluster
# energies: reference rhf, scf_type pk, puream true, freeze_core true, symmetry c1, no
# reorientation; e_convergence 1e-10, d_convergence 1e-10, r_convergence 1e-9. Water at the
# geometry of tests/e2e/data/hf_reference.json (Angstrom, as psi4 read it; the tests give it in
# bohr with psi4's constant), H2 (0.74 Angstrom on z) and He at the origin.
#   ccsd  energy('ccsd')   (ccenergy)      cc2  energy('cc2')  (ccenergy)
#   cisd  energy('cisd')   (detci, qc_module detci)
#   cid   energy('detci'), ex_level 2, ex_allow [0, 1]
#   fci   energy('fci')    (two electrons only)
#   ccsd(t)  energy('ccsd(t)')  (ccenergy and cctriples): also "CCSD TOTAL ENERGY" and
#         "(T) CORRECTION ENERGY"
import json
import psi4

psi4.set_memory('2 GB')
psi4.set_num_threads(1)

GEOMETRIES = {
    'h2o': "0 1\nO 0.0 0.0 0.11779\nH 0.0 0.755453 -0.471161\nH 0.0 -0.755453 -0.471161\n",
    'h2': "0 1\nH 0.0 0.0 0.0\nH 0.0 0.0 0.74\n",
    'he': "0 1\nHe 0.0 0.0 0.0\n",
}
COMMON = {'reference': 'rhf', 'scf_type': 'pk', 'puream': True, 'freeze_core': True,
          'e_convergence': 1e-10, 'd_convergence': 1e-10, 'r_convergence': 1e-9}


def energy(name, basis, method, extra=None):
    psi4.core.clean()
    psi4.core.clean_options()
    psi4.set_output_file(f'{name}_{basis}_{method}.out', False)
    m = psi4.geometry(GEOMETRIES[name] + "units angstrom\nno_reorient\nno_com\nsymmetry c1\n")
    options = dict(COMMON, basis=basis)
    options.update(extra or {})
    psi4.set_options(options)
    if method == 'cid':
        e = psi4.energy('detci', molecule=m)
    else:
        e = psi4.energy(method, molecule=m)
    out = {'total': e, 'scf': psi4.variable('SCF TOTAL ENERGY')}
    if method == 'ccsd(t)':
        out['ccsd'] = psi4.variable('CCSD TOTAL ENERGY')
        out['(t)'] = psi4.variable('(T) CORRECTION ENERGY')
    return out


EXTRA = {'cid': {'ex_level': 2, 'ex_allow': [0, 1]}, 'cisd': {'qc_module': 'detci'}}
CASES = [('h2o', 'sto-3g'), ('h2o', 'cc-pvdz')]
out = {'settings': dict(COMMON, program='psi4 1.3.2 (Debian package)'), 'results': {}}
for name, basis in CASES:
    r = out['results'].setdefault(f'{name}/{basis}', {})
    for method in ('ccsd', 'cc2', 'cisd', 'cid', 'ccsd(t)'):
        r[method] = energy(name, basis, method, EXTRA.get(method))
        json.dump(out, open('cc_psi4.json', 'w'), indent=1)
for name in ('h2', 'he'):
    r = out['results'].setdefault(f'{name}/cc-pvdz', {})
    for method in ('fci', 'ccsd', 'cisd', 'ccsd(t)'):
        r[method] = energy(name, 'cc-pvdz', method)
    json.dump(out, open('cc_psi4.json', 'w'), indent=1)

# Reference numbers of the unrestricted MP3 gradient tests (tests/e2e/test_cc_open_gradient.py,
# part mp3), run offline with psi4 1.3.2: `psi4 mp3_gradient_psi4.py` (writes
# mp3_gradient_psi4.json). Analytic MP3 gradients of occ (mp_type conv, qc_module occ), every
# electron correlated (psi4 1.3.2 refuses frozen-core conventional gradients of occ): the
# distorted methyl radical of cc_open_gradient_psi4.py with reference uhf, and water (the
# geometry of tests/e2e/data/hf_reference.json) with reference rhf; scf_type pk, puream true,
# freeze_core false, symmetry c1, units bohr, no reorientation, no centre-of-mass shift;
# e_convergence 1e-10, d_convergence 1e-10, r_convergence 1e-9. Gradients in Eh/bohr, atoms in
# file order.
import json
import psi4

psi4.set_memory('2 GB')
psi4.set_num_threads(2)

B = 0.52917721067
CH3 = [("C", 0.0, 0.0, 0.0), ("H", 1.079 / B, 0.15, 0.10),
       ("H", -0.5395 / B, 0.934441 / B, 0.0), ("H", -0.5395 / B, -0.934441 / B, 0.0)]
H2O = [("O", 0.0, 0.0, 0.11779 / B), ("H", 0.0, 0.755453 / B, -0.471161 / B),
       ("H", 0.0, -0.755453 / B, -0.471161 / B)]
COMMON = {'scf_type': 'pk', 'puream': True, 'freeze_core': False, 'mp_type': 'conv',
          'qc_module': 'occ', 'e_convergence': 1e-10, 'd_convergence': 1e-10,
          'r_convergence': 1e-9}


def geometry(atoms, multiplicity):
    return ("0 %d\n" % multiplicity + "".join("%s %.12f %.12f %.12f\n" % a for a in atoms) +
            "units bohr\nno_reorient\nno_com\nsymmetry c1\n")


out = {'settings': dict(COMMON, program='psi4 1.3.2 (Debian package)', method="gradient('mp3')"),
       'atoms_bohr': {'ch3': [list(a) for a in CH3], 'h2o': [list(a) for a in H2O]},
       'results': {}}
for name, atoms, mult, reference in (('ch3', CH3, 2, 'uhf'), ('h2o', H2O, 1, 'rhf')):
    for basis in ('sto-3g', 'cc-pvdz'):
        psi4.core.clean()
        psi4.core.clean_options()
        psi4.set_output_file(f'{name}_{basis}_mp3_grad.out', False)
        m = psi4.geometry(geometry(atoms, mult))
        psi4.set_options(dict(COMMON, basis=basis, reference=reference))
        g = psi4.gradient('mp3', molecule=m)
        out['results'][f'{name}/{basis}'] = {
            'reference': reference, 'total': psi4.variable('CURRENT ENERGY'),
            'scf': psi4.variable('SCF TOTAL ENERGY'),
            'gradient': [[g.get(i, k) for k in range(3)] for i in range(g.rows())]}
        json.dump(out, open('mp3_gradient_psi4.json', 'w'), indent=1)
print(json.dumps(out, indent=1))

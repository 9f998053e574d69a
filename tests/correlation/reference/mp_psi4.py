# Reference numbers of the MP3 and MP4 tests, run offline with psi4 1.3.2: `psi4 mp_psi4.py`
# (writes mp_psi4.json). Conventional closed-shell perturbation energies: reference rhf,
# scf_type pk, puream true, freeze_core true, symmetry c1, no reorientation; e_convergence 1e-10,
# d_convergence 1e-10, r_convergence 1e-9. Water at the geometry of
# tests/e2e/data/hf_reference.json (Angstrom, as psi4 read it; the tests give it in bohr with
# psi4's constant), H2 (0.74 Angstrom on z) and He at the origin.
#   mp3       energy('mp3'), mp_type conv, qc_module occ
#   mp4(sdq)  energy('mp4(sdq)'), qc_module fnocc
#   mp4       energy('mp4'), qc_module fnocc: also "MP4(T) CORRECTION ENERGY", the triples part
# fnocc refuses water/STO-3G ("ndocc must be less than nvirt": 4 occupied, 2 virtual): there only
# MP3; the MP4 parts of STO-3G come from tests/tools/cc_spin_orbital.py.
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
EXTRA = {'mp3': {'mp_type': 'conv', 'qc_module': 'occ'},
         'mp4(sdq)': {'qc_module': 'fnocc'}, 'mp4': {'qc_module': 'fnocc'}}
KEEP = ('SCF TOTAL ENERGY', 'MP2 CORRELATION ENERGY', 'MP3 CORRELATION ENERGY',
        'MP3 TOTAL ENERGY', 'MP4(SDQ) CORRELATION ENERGY', 'MP4(SDQ) TOTAL ENERGY',
        'MP4(T) CORRECTION ENERGY', 'MP4 CORRELATION ENERGY', 'MP4 TOTAL ENERGY')


def energy(name, basis, method):
    psi4.core.clean()
    psi4.core.clean_options()
    psi4.core.clean_variables()
    psi4.set_output_file(f'{name}_{basis}_{method}.out', False)
    m = psi4.geometry(GEOMETRIES[name] + "units angstrom\nno_reorient\nno_com\nsymmetry c1\n")
    psi4.set_options(dict(COMMON, basis=basis, **EXTRA[method]))
    e = psi4.energy(method, molecule=m)
    out = {'total': e}
    for k in KEEP:
        if psi4.core.has_variable(k):
            out[k] = psi4.core.variable(k)
    return out


out = {'settings': dict(COMMON, program='psi4 1.3.2 (Debian package)',
                        methods={k: v for k, v in EXTRA.items()}), 'results': {}}
for name, basis in (('h2o', 'sto-3g'), ('h2o', 'cc-pvdz'), ('h2', 'cc-pvdz'), ('he', 'cc-pvdz')):
    r = out['results'].setdefault(f'{name}/{basis}', {})
    for method in ('mp3',) if basis == 'sto-3g' else ('mp3', 'mp4(sdq)', 'mp4'):
        r[method] = energy(name, basis, method)
        json.dump(out, open('mp_psi4.json', 'w'), indent=1)

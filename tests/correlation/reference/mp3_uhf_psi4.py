# Reference numbers of the unrestricted MP3 test (tests/correlation/test_mp_open.cpp), run offline
# with psi4 1.3.2: `psi4 mp3_uhf_psi4.py` (writes mp3_uhf_psi4.json). The doublet methyl radical
# (planar, C-H 1.079 Angstrom, the geometry of the MP2 tests), cc-pVDZ, reference uhf,
# energy('mp3') with mp_type conv and qc_module occ, scf_type pk, puream true, freeze_core true,
# symmetry c1, no reorientation; e_convergence 1e-10, d_convergence 1e-10, r_convergence 1e-9.
import json
import psi4

psi4.set_memory('2 GB')
psi4.set_num_threads(1)

METHYL = ("0 2\nC 0.0 0.0 0.0\nH 1.079 0.0 0.0\nH -0.5395 0.934441 0.0\nH -0.5395 -0.934441 0.0\n"
          "units angstrom\nno_reorient\nno_com\nsymmetry c1\n")
OPTIONS = {'reference': 'uhf', 'basis': 'cc-pvdz', 'scf_type': 'pk', 'puream': True,
            'freeze_core': True, 'mp_type': 'conv', 'qc_module': 'occ',
            'e_convergence': 1e-10, 'd_convergence': 1e-10, 'r_convergence': 1e-9}
KEEP = ('SCF TOTAL ENERGY', 'MP2 CORRELATION ENERGY', 'MP2 SAME-SPIN CORRELATION ENERGY',
        'MP2 OPPOSITE-SPIN CORRELATION ENERGY', 'MP2.5 CORRELATION ENERGY',
        'MP3 CORRELATION ENERGY', 'MP3 TOTAL ENERGY')

psi4.set_output_file('ch3_mp3.out', False)
m = psi4.geometry(METHYL)
psi4.set_options(OPTIONS)
e = psi4.energy('mp3', molecule=m)
out = {'settings': dict(OPTIONS, program='psi4 1.3.2 (Debian package)', method="energy('mp3')"),
       'results': {'ch3/cc-pvdz': dict({'total': e},
                                       **{k: psi4.core.variable(k) for k in KEEP
                                          if psi4.core.has_variable(k)})}}
json.dump(out, open('mp3_uhf_psi4.json', 'w'), indent=1)
print(json.dumps(out, indent=1))

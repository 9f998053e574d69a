# Reference number of the CCD&MP2 second-basis check in tests/e2e/test_local_cc.py, run offline
# with psi4 1.3.2: `psi4 ccd_mp2_psi4.py`. Conventional MP2 (scf_type pk, mp2_type conv) of water
# (the geometry of tests/e2e/data/hf_reference.json, Angstrom) in cc-pVTZ with the O 1s frozen;
# e_convergence 1e-10, d_convergence 1e-8. The start of CCD&MP2 is the MP2 of the whole virtual
# space of the orbital basis, whatever the second basis.
import json
import psi4

psi4.set_memory('2 GB')
psi4.set_num_threads(1)
psi4.set_output_file('ccd_mp2_psi4.out', False)
m = psi4.geometry("""0 1
O 0.0 0.0 0.11779
H 0.0 0.755453 -0.471161
H 0.0 -0.755453 -0.471161
units angstrom
no_reorient
no_com
symmetry c1
""")
psi4.set_options({'basis': 'cc-pvtz', 'scf_type': 'pk', 'mp2_type': 'conv', 'freeze_core': True,
                  'e_convergence': 1e-10, 'd_convergence': 1e-8})
psi4.energy('mp2', molecule=m)
v = psi4.variable
json.dump({'h2o/cc-pvtz': {'scf': v('SCF TOTAL ENERGY'), 'mp2_corr': v('MP2 CORRELATION ENERGY')}},
          open('ccd_mp2_psi4.json', 'w'), indent=1)

# psi4 1.3.2 gradient('eom-ccsd') of benzene/cc-pVDZ, the first root (roots_per_irrep [1]), every
# electron correlated, C1: the reference of bench_cc_state_density.py's benzene row, run offline as
#   PSI_SCRATCH=/tmp taskset -c 6,7 psi4 -n 2 psi4_benzene_eom_ccsd.py
# with bench/stamp_lines.py stamping psi4's output file as it grows. Each coupled-cluster module is
# wrapped to print its wall-clock start and end (psi4 1.3.2 prints no stamps for them).
import sys
import time

import psi4

psi4.set_memory("8 GB")
psi4.core.set_output_file("psi4_benzene_eom_ccsd.out", False)
psi4.geometry("""0 1
C          1.38302       -0.22143        0.00530
C          0.50681       -1.30670       -0.00823
C         -0.87108       -1.09046       -0.01426
C         -1.37294        0.21086       -0.00432
C         -0.49684        1.29609        0.01033
C          0.88119        1.07989        0.01425
H          2.45658       -0.38989        0.00928
H          0.89786       -2.32071       -0.01459
H         -1.55367       -1.93603       -0.02624
H         -2.44644        0.37922       -0.00819
H         -0.88779        2.31005        0.01855
H          1.56386        1.92550        0.02431
no_reorient
no_com
symmetry c1
""")
psi4.set_options({"basis": "cc-pvdz", "scf_type": "pk", "reference": "rhf", "puream": True,
                  "freeze_core": False, "e_convergence": 1e-10, "d_convergence": 1e-10,
                  "r_convergence": 1e-9, "roots_per_irrep": [1], "cceom__r_convergence": 1e-8})


def stamp(text):
    print("STAMP %.3f %s" % (time.time(), text), flush=True)


def timed(name, f):
    def call(*args, **kwargs):
        stamp("start " + name)
        try:
            return f(*args, **kwargs)
        finally:
            stamp("end " + name)
    return call


for m in ("cctransort", "ccenergy", "cchbar", "cceom", "cclambda", "ccdensity"):
    setattr(psi4.core, m, timed(m, getattr(psi4.core, m)))
stamp("start gradient")
g = psi4.gradient("eom-ccsd")
stamp("end gradient")
print("E= %.12f" % psi4.variable("CURRENT ENERGY"), flush=True)
g.print_out()

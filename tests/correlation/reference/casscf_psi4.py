"""psi4 1.3.2 CASSCF and CAS CI reference energies for tests/e2e/test_casscf.py, written to
casscf_psi4.json beside this script (run: psi4 casscf_psi4.py). C1, bohr unless noted, scf_type
pk, mcscf_type conv; restricted_docc is the CASSCF core (Nc + Nd of the input)."""
import json
import psi4

WATER = """
units bohr
symmetry c1
no_reorient
no_com
O 0.0 0.0 -0.12942
H 0.0 -1.49413 1.02743
H 0.0 1.49413 1.02743
"""
CH2 = """
units angstrom
symmetry c1
no_reorient
no_com
C 0.0 0.0 0.0
H 0.0 -0.859 0.664
H 0.0 0.859 0.664
"""
COMMON = {"basis": "cc-pvdz", "scf_type": "pk", "mcscf_type": "conv", "e_convergence": 1e-11,
          "d_convergence": 1e-10, "mcscf_e_convergence": 1e-11, "mcscf_r_convergence": 1e-8,
          "mcscf_maxiter": 300}
out = {}


def run(name, geometry, method, options):
    psi4.core.clean()
    psi4.core.clean_options()
    psi4.geometry(geometry)
    psi4.set_options(dict(COMMON, **options))
    e = psi4.energy(method)
    if method == "casscf":
        # The value returned for averaged states is not the average: take the printed total.
        with open("casscf_psi4.out") as f:
            totals = [l for l in f if "Total MCSCF energy" in l]
        out[name] = float(totals[-1].split("=")[1])
    else:
        out[name] = [psi4.variable("CI ROOT %d TOTAL ENERGY" % k)
                     for k in range(options.get("num_roots", 1))]


psi4.set_memory("2 GB")
psi4.core.set_output_file("casscf_psi4.out", False)
run("water_sto3g", WATER, "casscf", {"basis": "sto-3g", "restricted_docc": [1],
                                      "frozen_docc": [0], "active": [6]})
run("water_average", WATER, "casscf", {"restricted_docc": [1], "frozen_docc": [0], "active": [6],
                                        "avg_states": [0, 1], "avg_weights": [0.5, 0.5],
                                        "num_roots": 2, "mcscf_algorithm": "ah"})  # the default diverges
run("ch2_singlet", CH2, "casscf", {"restricted_docc": [3], "frozen_docc": [0], "active": [2]})
run("water_tcscf_ci", WATER, "detci", {"restricted_docc": [4], "frozen_docc": [0],
                                        "active": [2], "num_roots": 3})
with open("casscf_psi4.json", "w") as f:
    json.dump({"psi4": psi4.__version__, "energies": out}, f, indent=1, sort_keys=True)
    f.write("\n")

"""psi4 1.3.2 CASSCF / RASSCF reference energies for tests/e2e/test_mcscf.py, written to
mcscf_psi4.json beside this script (run: psi4 mcscf_psi4.py). C1, bohr, scf_type pk,
mcscf_type conv; the MCSCF core (Nc + Nd of the input) is psi4's restricted_docc."""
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
OH = """
0 2
units angstrom
symmetry c1
no_reorient
no_com
O 0.0 0.0 0.0
H 0.0 0.0 0.9697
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
    psi4.energy(method)
    # The value returned for averaged states is not the average: take the printed total.
    with open("mcscf_psi4.out") as f:
        totals = [l for l in f if "Total MCSCF energy" in l]
    out[name] = float(totals[-1].split("=")[1])


psi4.set_memory("2 GB")
psi4.core.set_output_file("mcscf_psi4.out", False)
run("water_cas", WATER, "casscf", {"restricted_docc": [1], "frozen_docc": [0], "active": [6]})
run("water_nc0", WATER, "casscf", {"restricted_docc": [0], "frozen_docc": [0], "active": [6]})
run("water_ras2", WATER, "rasscf", {"restricted_docc": [1], "frozen_docc": [0], "ras1": [4],
                                     "ras2": [0], "ras3": [2], "ex_level": 2})
run("oh_average", OH, "casscf", {"reference": "rohf", "restricted_docc": [1], "frozen_docc": [0],
                                  "active": [5], "avg_states": [0, 1], "avg_weights": [0.5, 0.5],
                                  "num_roots": 2})
with open("mcscf_psi4.json", "w") as f:
    json.dump({"psi4": psi4.__version__, "energies": out}, f, indent=1, sort_keys=True)
    f.write("\n")

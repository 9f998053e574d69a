"""Reference energies of the in-core CI drivers (tests/e2e/test_incore_ci.py): psi4 1.3.2 detci on
RHF orbitals, frozen core (freeze_core true), scf_type pk, puream, C1, for water (the geometry of
tests/e2e/data/hf_reference.json), hydrogen fluoride and singlet CH2 (geometries below, angstrom)
in STO-3G and cc-pVDZ: energy('cisd'), energy('cisdt'), CID (ex_level 2, ex_allow [0, 1]), CI(n)
(ex_level n; n = 4 in STO-3G only), and for water in STO-3G the lowest roots of CIS (ex_level 1)
and CISD with num_roots in the whole M_s = 0 space (ms0 false: singlets, the M_s = 0 components
of triplets and quintets), by diag_method rsp.

Run offline with psi4 1.3.2 from the repository's top directory:
psi4 tests/incore/tools/incore_ci_psi4.py
It writes tests/incore/data/incore_ci_psi4.json."""

import json

import psi4

psi4.set_output_file("incore_ci_psi4.out", False)
psi4.set_memory("2 GB")
psi4.set_num_threads(1)
GEOMETRY = "units angstrom\nno_reorient\nno_com\nsymmetry c1\n"
MOLECULES = {
    "h2o": "0 1\nO 0.0 0.0 0.11779\nH 0.0 0.755453 -0.471161\nH 0.0 -0.755453 -0.471161\n",
    "hf": "0 1\nF 0.0 0.0 0.0\nH 0.0 0.0 0.917\n",
    "ch2": "0 1\nC 0.0 0.0 0.0\nH 0.0 0.8626 0.6985\nH 0.0 -0.8626 0.6985\n",
}
common = {"scf_type": "pk", "puream": True, "e_convergence": 1e-12, "d_convergence": 1e-10,
          "r_convergence": 1e-9, "ci_maxiter": 300, "qc_module": "detci", "reference": "rhf",
          "freeze_core": True}
out = {"settings": "psi4 1.3.2 detci, RHF, scf_type pk, puream, freeze_core true, C1, "
                   "e_convergence 1e-12, d_convergence 1e-10, r_convergence 1e-9",
       "geometries_angstrom": MOLECULES, "results": {}}


def run(name, basis, method, **options):
    psi4.core.clean()
    psi4.core.clean_options()
    psi4.geometry(MOLECULES[name] + GEOMETRY)
    psi4.set_options(dict(common, basis=basis, **options))
    e = psi4.energy(method)
    return e


def roots(name, basis, level, count):
    # detci's Davidson iteration does not converge several roots in these small spaces: they are
    # diagonalised whole.
    run(name, basis, "detci", ex_level=level, num_roots=count, ms0=False, diag_method="rsp")
    return [psi4.variable("CI ROOT %d TOTAL ENERGY" % k) for k in range(count)]


for basis in ("sto-3g", "cc-pvdz"):
    for name in MOLECULES:
        r = {"scf": run(name, basis, "scf"),
             "cisd": run(name, basis, "cisd"),
             "cisdt": run(name, basis, "cisdt"),
             "cid": run(name, basis, "detci", ex_level=2, ex_allow=[0, 1]),
             "ci2": run(name, basis, "detci", ex_level=2),
             "ci3": run(name, basis, "detci", ex_level=3)}
        if basis == "sto-3g":
            r["ci4"] = run(name, basis, "detci", ex_level=4)
        if name == "h2o" and basis == "sto-3g":
            # detci's Davidson iteration stops with bad_alloc on several roots in cc-pVDZ.
            r["cis_roots"] = roots(name, basis, 1, 12)
            r["cisd_roots"] = roots(name, basis, 2, 12)
        out["results"]["%s/%s" % (name, basis)] = r
        with open("tests/incore/data/incore_ci_psi4.json", "w") as f:
            json.dump(out, f, indent=1)
            f.write("\n")

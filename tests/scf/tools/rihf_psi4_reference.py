#!/usr/bin/env python3
"""psi4 1.3.2 reference energies and gradients for theory RIHF, run offline (CI never runs it).

The molecules of tests/e2e/data/hf_reference.json (h2o, ch3, ethanol, benzene; Angstrom as psi4
reads them, so that the tests give them in bohr with psi4's constant; no reorientation or
centring) with the basis and basis2 groups of data/basis/cc-pvdz.in (cc-pVDZ and its JK fitting
set, spherical, built into psi4 from this repository's file), scf_type df with df_basis_scf =
basis2, e_convergence 1e-10, d_convergence 1e-8:

  energy   energy('scf'): RHF (h2o, ethanol, benzene), UHF and ROHF (ch3);
  gradient gradient('scf'): RHF (h2o, ethanol), UHF (ch3); psi4 has no density-fitted ROHF
           gradient (the tests take central differences of the energy instead).

Gradients in hartree/bohr, x, y, z per atom in the input order.
Usage: python3 tests/scf/tools/rihf_psi4_reference.py [--out FILE] [--jobs energy,gradient]
[molecules]; updates tests/e2e/data/rihf_reference.json (entries of other molecules stay; a few
minutes on 2 threads, most of it benzene).
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
DEFAULT_OUT = os.path.join(REPO, "tests", "e2e", "data", "rihf_reference.json")
BASIS_FILE = os.path.join(REPO, "data", "basis", "cc-pvdz.in")
MOLECULES = os.path.join(REPO, "tests", "e2e", "data", "hf_reference.json")
GRADIENTS = ("h2o", "ethanol", "ch3")


def launch(argv):
    import argparse
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=DEFAULT_OUT)
    ap.add_argument("--jobs", default="energy,gradient")
    ap.add_argument("molecules", nargs="*", default=["h2o", "ch3", "ethanol", "benzene"])
    a = ap.parse_args(argv)
    sys.path.insert(0, HERE)
    from fitted_xc_model import run_in_psi4
    settings = dict(out=os.path.abspath(a.out), molecules=a.molecules, jobs=a.jobs.split(","))
    run_in_psi4(__file__, settings, "__rihf_psi4__", "rihf_psi4_")


def inside_psi4(settings):
    import psi4
    sys.path.insert(0, HERE)
    from fitted_xc_model import read_basis_groups, set_bases
    core = psi4.core
    groups = read_basis_groups(BASIS_FILE)
    molecules = json.load(open(MOLECULES))["molecules"]
    symbols = {1: "H", 6: "C", 7: "N", 8: "O"}
    psi4.set_memory("2 GB")
    out = {"settings": {
        "program": "psi4 1.3.2 (Debian package), 2 threads",
        "geometry": "atoms_angstrom of tests/e2e/data/hf_reference.json as psi4 reads them "
                    "(bohr_in_angstrom 0.52917721067), no_reorient, no_com, symmetry c1",
        "basis": "basis and basis2 groups of data/basis/cc-pvdz.in (cc-pVDZ, cc-pVDZ-JKFIT), "
                 "spherical (puream)",
        "scf": "scf_type df, df_basis_scf = basis2, e_convergence 1e-10, d_convergence 1e-8",
        "energy": "energy('scf'): RHF, for ch3 UHF and ROHF",
        "gradient": "gradient('scf'): RHF, for ch3 UHF",
        "units": "hartree, hartree/bohr (x y z per atom)"}, "energy": {}, "gradient": {}}
    if os.path.exists(settings["out"]):
        old = json.load(open(settings["out"]))
        for job in ("energy", "gradient"):
            out[job].update(old.get(job, {}))
    for name in settings["molecules"]:
        m = molecules[name]
        mult = m.get("multiplicity", 1)
        geom = "0 %d\n" % mult + "".join(
            "%s %.10f %.10f %.10f\n" % ((symbols[a[0]],) + tuple(a[1:]))
            for a in m["atoms_angstrom"])
        geom += "units angstrom\nno_reorient\nno_com\nsymmetry c1\n"
        zs = [a[0] for a in m["atoms_angstrom"]]
        refs = ["rhf"] if mult == 1 else ["uhf", "rohf"]
        for job in settings["jobs"]:
            for ref in refs:
                if job == "gradient" and (name not in GRADIENTS or ref == "rohf"):
                    continue
                mol = psi4.geometry(geom, name=name)
                core.clean()
                set_bases(psi4, groups, zs, "molvane-cc-pvdz", "molvane-cc-pvdz-jkfit")
                psi4.set_options({"scf_type": "df", "reference": ref, "puream": True,
                                  "e_convergence": 1e-10, "d_convergence": 1e-8,
                                  "maxiter": 200})
                key = name if mult == 1 else "%s_%s" % (name, ref)
                if job == "energy":
                    out[job][key] = psi4.energy("scf", molecule=mol)
                else:
                    g = psi4.gradient("scf", molecule=mol)
                    out[job][key] = [[g.get(i, k) for k in range(3)] for i in range(g.rows())]
                core.print_out("%s %s done\n" % (key, job))
                with open(settings["out"], "w") as f:
                    json.dump(out, f, indent=1)
                    f.write("\n")


if __name__ == "__rihf_psi4__":
    inside_psi4(SETTINGS)  # noqa: F821 (given by the launcher)
elif __name__ == "__main__":
    launch(sys.argv[1:])

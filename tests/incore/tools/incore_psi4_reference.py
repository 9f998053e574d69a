#!/usr/bin/env python3
"""psi4 1.3.2 reference energies of the in-core path, run offline (CI never runs it).

The molecules h2o, ch3 and ethanol of tests/e2e/data/hf_reference.json (Angstrom as psi4 reads
them, no reorientation or centring, symmetry c1) with the basis and basis2 groups of
data/basis/cc-pvdz-ri.in (cc-pVDZ and cc-pVDZ-RI, spherical, built into psi4 from this
repository's file), e_convergence 1e-10, d_convergence 1e-8:

  rihf   energy('scf'), scf_type df, df_basis_scf = basis2: RHF (h2o, ethanol), UHF (ch3);
  rimp2  energy('mp2'), mp2_type df, scf_type df, df_basis_scf = df_basis_mp2 = basis2,
         freeze_core false, RHF reference (h2o, ethanol): the total and the correlation energy.

The exact-integral energies (scf_type pk) are those of tests/e2e/data/hf_reference.json.
Usage: python3 tests/incore/tools/incore_psi4_reference.py [--out FILE]; writes
tests/incore/data/incore_reference.json (about a minute on 2 threads).
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
DEFAULT_OUT = os.path.join(REPO, "tests", "incore", "data", "incore_reference.json")
BASIS_FILE = os.path.join(REPO, "data", "basis", "cc-pvdz-ri.in")
MOLECULES = os.path.join(REPO, "tests", "e2e", "data", "hf_reference.json")
TOOLS = os.path.join(REPO, "tests", "scf", "tools")


def launch(argv):
    import argparse
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=DEFAULT_OUT)
    a = ap.parse_args(argv)
    sys.path.insert(0, TOOLS)
    from fitted_xc_model import run_in_psi4
    run_in_psi4(__file__, dict(out=os.path.abspath(a.out)), "__incore_psi4__", "incore_psi4_")


def inside_psi4(settings):
    import psi4
    sys.path.insert(0, TOOLS)
    from fitted_xc_model import gbs_block, read_basis_groups
    core = psi4.core
    groups = read_basis_groups(BASIS_FILE)
    molecules = json.load(open(MOLECULES))["molecules"]
    symbols = {1: "H", 6: "C", 7: "N", 8: "O"}
    psi4.set_memory("2 GB")
    out = {"settings": {
        "program": "psi4 1.3.2 (Debian package), 2 threads",
        "geometry": "atoms_angstrom of tests/e2e/data/hf_reference.json as psi4 reads them "
                    "(bohr_in_angstrom 0.52917721067), no_reorient, no_com, symmetry c1",
        "basis": "basis and basis2 groups of data/basis/cc-pvdz-ri.in (cc-pVDZ, cc-pVDZ-RI), "
                 "spherical (puream)",
        "rihf": "energy('scf'), scf_type df, df_basis_scf = basis2, e_convergence 1e-10, "
                "d_convergence 1e-8; RHF, UHF for ch3",
        "rimp2": "energy('mp2'), mp2_type df, scf_type df, df_basis_scf = df_basis_mp2 = basis2, "
                 "freeze_core false, RHF; total and correlation energy",
        "units": "hartree"}, "rihf": {}, "rimp2": {}, "rimp2_correlation": {}}
    for name in ("h2o", "ch3", "ethanol"):
        m = molecules[name]
        mult = m.get("multiplicity", 1)
        geom = "0 %d\n" % mult + "".join(
            "%s %.10f %.10f %.10f\n" % ((symbols[a[0]],) + tuple(a[1:]))
            for a in m["atoms_angstrom"])
        geom += "units angstrom\nno_reorient\nno_com\nsymmetry c1\n"
        zs = [a[0] for a in m["atoms_angstrom"]]
        jobs = ["rihf"] + (["rimp2"] if mult == 1 else [])
        for job in jobs:
            mol = psi4.geometry(geom, name=name)
            core.clean()
            psi4.basis_helper(gbs_block("molvane-cc-pvdz", groups["basis"], zs),
                              name="molvane-cc-pvdz", key="BASIS")
            fit = gbs_block("molvane-cc-pvdz-ri", groups["basis2"], zs)
            psi4.basis_helper(fit, name="molvane-cc-pvdz-ri", key="DF_BASIS_SCF")
            psi4.basis_helper(fit, name="molvane-cc-pvdz-ri", key="DF_BASIS_MP2")
            psi4.set_options({"scf_type": "df", "mp2_type": "df", "freeze_core": False,
                              "reference": "rhf" if mult == 1 else "uhf", "puream": True,
                              "e_convergence": 1e-10, "d_convergence": 1e-8, "maxiter": 200})
            if job == "rihf":
                out["rihf"][name] = psi4.energy("scf", molecule=mol)
            else:
                out["rimp2"][name] = psi4.energy("mp2", molecule=mol)
                out["rimp2_correlation"][name] = psi4.variable("MP2 CORRELATION ENERGY")
            core.print_out("%s %s done\n" % (name, job))
            with open(settings["out"], "w") as f:
                json.dump(out, f, indent=1)
                f.write("\n")


if __name__ == "__incore_psi4__":
    inside_psi4(SETTINGS)  # noqa: F821 (given by the launcher)
elif __name__ == "__main__":
    launch(sys.argv[1:])

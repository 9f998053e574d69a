#!/usr/bin/env python3
"""psi4 1.3.2 reference energies for theory RIDFT, run offline (CI never runs it).

For the molecules of tests/e2e/data/dft_energy_reference.json (h2o, ch3, ethanol, benzene;
given to psi4 in bohr with the program's 1.8897259885789233 bohr per Angstrom, since psi4's own
factor differs by 7e-8, which moves the ethanol energy by 1e-7 Eh; no reorientation or
centring) with the orbital basis and the JK fitting set of
data/basis/def2-svp-jk.in (groups basis and basis2, spherical functions, built into psi4 from
this repository's file):

  df_hf    energy('scf'), scf_type df, RHF (UHF for ch3), e_convergence 1e-10,
           d_convergence 1e-8: the same model as RIDFT with `$dft functional=hf $end`;
  b3lyp    energy('b3lyp'), scf_type df, (99, 590) grid, RKS (UKS for ch3): exchange-correlation
           of the density matrix (the program's RIDFT takes it from the fitted density);
  pbe0     the same with energy('pbe0').

The script also records psi4's description of its B3LYP (the VWN form of its correlation).
Usage: python3 tests/scf/tools/ridft_psi4_reference.py [--out FILE] [--methods M ...] [molecule ...];
updates tests/e2e/data/ridft_reference.json (the entries already there for other molecules or
methods stay; about 10 minutes per molecule and method on 2 threads for benzene).
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
DEFAULT_OUT = os.path.join(REPO, "tests", "e2e", "data", "ridft_reference.json")
BASIS_FILE = os.path.join(REPO, "data", "basis", "def2-svp-jk.in")
MOLECULES = os.path.join(REPO, "tests", "e2e", "data", "dft_energy_reference.json")
BOHR = 1.8897259885789233  # bohr per Angstrom, as the program reads its input
METHODS = ("df_hf", "b3lyp", "pbe0")


def launch(argv):
    import argparse
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=DEFAULT_OUT)
    ap.add_argument("--methods", nargs="+", default=list(METHODS), choices=METHODS)
    ap.add_argument("molecules", nargs="*", default=["h2o", "ch3", "ethanol", "benzene"])
    a = ap.parse_args(argv)
    sys.path.insert(0, HERE)
    from fitted_xc_model import run_in_psi4
    settings = dict(out=os.path.abspath(a.out), molecules=a.molecules, methods=a.methods)
    run_in_psi4(__file__, settings, "__ridft_psi4__", "ridft_psi4_")


def inside_psi4(settings):
    import psi4
    sys.path.insert(0, HERE)
    from fitted_xc_model import read_basis_groups, set_bases
    core = psi4.core
    groups = read_basis_groups(BASIS_FILE)
    molecules = json.load(open(MOLECULES))["molecules"]
    numbers = {"H": 1, "C": 6, "N": 7, "O": 8}
    psi4.set_memory("2 GB")
    out = {"settings": {
        "program": "psi4 1.3.2 (Debian package)",
        "geometry": "the Angstrom coordinates times 1.8897259885789233, given in bohr",
        "basis": "basis and basis2 groups of data/basis/def2-svp-jk.in, spherical (puream)",
        "df_hf": "energy('scf'), scf_type df, df_basis_scf = basis2, e_convergence 1e-10, "
                 "d_convergence 1e-8, RHF (UHF for ch3)",
        "b3lyp": "energy('b3lyp'), scf_type df, (99 radial, 590 Lebedev) grid, e_convergence "
                 "1e-10, d_convergence 1e-8, RKS (UKS for ch3); exchange-correlation of the "
                 "density matrix",
        "pbe0": "energy('pbe0'), otherwise as b3lyp",
        "units": "hartree"}, "df_hf": {}, "b3lyp": {}, "pbe0": {}}
    if os.path.exists(settings["out"]):
        old = json.load(open(settings["out"]))
        for method in METHODS:
            out[method].update(old.get(method, {}))
    sup = psi4.driver.dft.build_superfunctional("B3LYP", False)[0]
    out["settings"]["psi4_b3lyp"] = "x_alpha %.3f; exchange %s; correlation %s" % (
        sup.x_alpha(), [x.name() for x in sup.x_functionals()],
        [c.name() for c in sup.c_functionals()])
    for name in settings["molecules"]:
        atoms = molecules[name]
        zs = [numbers[a[0]] for a in atoms]
        mult = 1 if sum(zs) % 2 == 0 else 2
        geom = "0 %d\n" % mult + "".join(
            "%s %.15f %.15f %.15f\n" % ((a[0],) + tuple(BOHR * float(x) for x in a[1:]))
            for a in atoms)
        geom += "units bohr\nno_reorient\nno_com\nsymmetry c1\n"
        for method in settings["methods"]:
            mol = psi4.geometry(geom, name=name)
            core.clean()
            set_bases(psi4, groups, zs, "molvane-svp", "molvane-svp-jk")
            ref = ("r" if mult == 1 else "u") + ("hf" if method == "df_hf" else "ks")
            psi4.set_options({"scf_type": "df", "reference": ref, "puream": True,
                              "e_convergence": 1e-10, "d_convergence": 1e-8, "maxiter": 200,
                              "dft_radial_points": 99, "dft_spherical_points": 590})
            e = psi4.energy("scf" if method == "df_hf" else method, molecule=mol)
            out[method][name] = e
            core.print_out("%s %s %.10f\n" % (name, method, e))
            with open(settings["out"], "w") as f:
                json.dump(out, f, indent=1)
                f.write("\n")


if __name__ == "__ridft_psi4__":
    inside_psi4(SETTINGS)  # noqa: F821 (given by the launcher)
elif __name__ == "__main__":
    launch(sys.argv[1:])

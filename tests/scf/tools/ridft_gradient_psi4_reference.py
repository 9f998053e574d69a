#!/usr/bin/env python3
"""psi4 1.3.2 reference gradients for theory RIDFT, run offline (CI never runs it).

The molecules, geometry, basis sets and SCF options of ridft_psi4_reference.py (bohr input with
the program's bohr per Angstrom, no reorientation or centring, the basis and basis2 groups of
data/basis/def2-svp-jk.in, spherical), with gradient() instead of energy():

  df_hf    gradient('scf'), scf_type df, df_basis_scf = basis2, RHF (UHF for ch3),
           e_convergence 1e-10, d_convergence 1e-8: the same model as RIDFT with
           `$dft functional=hf $end`;
  b3lyp    gradient('b3lyp'), scf_type df, (99, 590) grid, RKS (UKS for ch3): the
           exchange-correlation of the density matrix (RIDFT takes it from the fitted density);
  pbe0     the same with gradient('pbe0').

Gradients in hartree/bohr, x, y, z per atom in the input order.
Usage: python3 tests/scf/tools/ridft_gradient_psi4_reference.py [--out FILE] [molecules];
writes tests/e2e/data/ridft_gradient_reference.json.
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
DEFAULT_OUT = os.path.join(REPO, "tests", "e2e", "data", "ridft_gradient_reference.json")
BASIS_FILE = os.path.join(REPO, "data", "basis", "def2-svp-jk.in")
MOLECULES = os.path.join(REPO, "tests", "e2e", "data", "dft_energy_reference.json")
BOHR = 1.8897259885789233  # bohr per Angstrom, as the program reads its input


def launch(argv):
    import argparse
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=DEFAULT_OUT)
    ap.add_argument("--methods", default="df_hf,b3lyp,pbe0")
    ap.add_argument("molecules", nargs="*", default=["h2o", "ch3", "ethanol"])
    a = ap.parse_args(argv)
    sys.path.insert(0, HERE)
    from fitted_xc_model import run_in_psi4
    settings = dict(out=os.path.abspath(a.out), molecules=a.molecules,
                    methods=a.methods.split(","))
    run_in_psi4(__file__, settings, "__ridft_psi4__", "ridft_grad_psi4_")


def inside_psi4(settings):
    import psi4
    sys.path.insert(0, HERE)
    from fitted_xc_model import read_basis_groups, set_bases
    core = psi4.core
    groups = read_basis_groups(BASIS_FILE)
    molecules = json.load(open(MOLECULES))["molecules"]
    numbers = {"H": 1, "C": 6, "N": 7, "O": 8}
    psi4.set_memory("1 GB")
    out = {"settings": {
        "program": "psi4 1.3.2 (Debian package), 2 threads",
        "geometry": "the Angstrom coordinates times 1.8897259885789233, given in bohr, "
                    "no_reorient, no_com, symmetry c1",
        "basis": "basis and basis2 groups of data/basis/def2-svp-jk.in, spherical (puream)",
        "df_hf": "gradient('scf'), scf_type df, df_basis_scf = basis2, e_convergence 1e-10, "
                 "d_convergence 1e-8, RHF (UHF for ch3)",
        "b3lyp": "gradient('b3lyp'), scf_type df, (99 radial, 590 Lebedev) grid, "
                 "e_convergence 1e-10, d_convergence 1e-8, RKS (UKS for ch3)",
        "pbe0": "gradient('pbe0'), otherwise as b3lyp",
        "units": "hartree/bohr, x y z per atom"}}
    if os.path.exists(settings["out"]):
        out.update({k: v for k, v in json.load(open(settings["out"])).items() if k != "settings"})
    for method in settings["methods"]:
        out.setdefault(method, {})
        for name in settings["molecules"]:
            atoms = molecules[name]
            zs = [numbers[a[0]] for a in atoms]
            mult = 1 if sum(zs) % 2 == 0 else 2
            geom = "0 %d\n" % mult + "".join(
                "%s %.15f %.15f %.15f\n" % ((a[0],) + tuple(BOHR * float(x) for x in a[1:]))
                for a in atoms)
            geom += "units bohr\nno_reorient\nno_com\nsymmetry c1\n"
            mol = psi4.geometry(geom, name=name)
            core.clean()
            set_bases(psi4, groups, zs, "molvane-svp", "molvane-svp-jk")
            ref = ("r" if mult == 1 else "u") + ("hf" if method == "df_hf" else "ks")
            psi4.set_options({"scf_type": "df", "reference": ref, "puream": True,
                              "e_convergence": 1e-10, "d_convergence": 1e-8, "maxiter": 200,
                              "dft_radial_points": 99, "dft_spherical_points": 590})
            g = psi4.gradient("scf" if method == "df_hf" else method, molecule=mol)
            out[method][name] = [[g.get(i, k) for k in range(3)] for i in range(g.rows())]
            core.print_out("%s %s done\n" % (name, method))
            with open(settings["out"], "w") as f:
                json.dump(out, f, indent=1)
                f.write("\n")


if __name__ == "__ridft_psi4__":
    inside_psi4(SETTINGS)  # noqa: F821 (given by the launcher)
elif __name__ == "__main__":
    launch(sys.argv[1:])

#!/usr/bin/env python3
"""psi4 1.3.2 TDDFT excitation energies (PBE/def2-SVP, full linear response), run offline (CI
never runs it).

For water, formaldehyde, the NH2 radical and water again unrestricted (h2o_uks, 12 states: the
singlets and triplets) (the Angstrom coordinates of MOLECULES below, no reorientation or
centring, symmetry c1) with the orbital basis and the fitting set of
data/basis/def2-svp.in (groups basis and basis2, spherical functions, built into psi4 from this
repository's file):

  e, wfn = energy('pbe', return_wfn=True)   scf_type df (df_basis_scf = basis2), (99 radial,
                                            590 Lebedev) grid, e_convergence 1e-10,
                                            d_convergence 1e-8, save_jk true; RKS, UKS for
                                            nh2 and h2o_uks
  tdscf_excitations(wfn, states_per_irrep=[6], e_tol=1e-8, r_tol=1e-3)   (no tda: the full
                                            response; [12] for h2o_uks)

psi4's residual norms stall near 1e-4 while its energies no longer change (to 1e-15): with the
default r_tol 1e-8 the solver runs to its iteration limit of 100 and returns the same energies,
so the residual test is loosened to end it.

For NH2 the state is fixed by a second SCF in c2v (same settings, the frame of the input: the
molecule in the yz plane): its occupations by irrep (a1, a2, b1, b2) and energy are recorded
with the results; psi4 lands on the 2B1 ground state (the 1b1 pi orbital singly occupied), the
energy of the c1 run.

psi4's kernel is that of the density matrix on its grid (the program's is that of the fitted
density); psi4 1.3.2 prints no oscillator strengths.

Usage: python3 tests/properties/tools/tddft_psi4_reference.py [--out FILE] [molecule ...];
writes tests/e2e/data/tddft_psi4_reference.json (about a minute per molecule on 2 threads).
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
DEFAULT_OUT = os.path.join(REPO, "tests", "e2e", "data", "tddft_psi4_reference.json")
BASIS_FILE = os.path.join(REPO, "data", "basis", "def2-svp.in")
TOOLS = os.path.join(REPO, "tests", "scf", "tools")
# Symbol, x, y, z (Angstrom) and multiplicity.
MOLECULES = {
    "h2o": (1, [("O", 0.0, 0.0, 0.117790), ("H", 0.0, 0.755453, -0.471161),
                ("H", 0.0, -0.755453, -0.471161)]),
    "h2co": (1, [("C", 0.0, 0.0, -0.529500), ("O", 0.0, 0.0, 0.675500),
                 ("H", 0.0, 0.935900, -1.116200), ("H", 0.0, -0.935900, -1.116200)]),
    "h2o_uks": (1, [("O", 0.0, 0.0, 0.117790), ("H", 0.0, 0.755453, -0.471161),
                    ("H", 0.0, -0.755453, -0.471161)]),
    "nh2": (2, [("N", 0.0, 0.0, 0.142700), ("H", 0.0, 0.801800, -0.499400),
                ("H", 0.0, -0.801800, -0.499400)]),
}
# Unrestricted Kohn-Sham, and the states asked for where not 6 (water's singlets and triplets).
UNRESTRICTED = {"h2o_uks", "nh2"}
STATES = {"h2o_uks": 12}
NUMBERS = {"H": 1, "C": 6, "N": 7, "O": 8}


def launch(argv):
    import argparse
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=DEFAULT_OUT)
    ap.add_argument("molecules", nargs="*", default=sorted(MOLECULES))
    a = ap.parse_args(argv)
    sys.path.insert(0, TOOLS)
    from fitted_xc_model import run_in_psi4
    run_in_psi4(__file__, dict(out=os.path.abspath(a.out), molecules=a.molecules),
                "__tddft_psi4__", "tddft_psi4_")


def inside_psi4(settings):
    import psi4
    sys.path.insert(0, TOOLS)
    from fitted_xc_model import read_basis_groups, set_bases
    from psi4.driver.procrouting.response.scf_response import tdscf_excitations
    core = psi4.core
    groups = read_basis_groups(BASIS_FILE)
    psi4.set_memory("2 GB")
    out = {"settings": {
        "program": "psi4 1.3.2 (Debian package)",
        "geometry": "the Angstrom coordinates of 'molecules', no reorientation or centring, c1",
        "basis": "basis and basis2 groups of data/basis/def2-svp.in, spherical (puream)",
        "scf": "energy('pbe', return_wfn=True), scf_type df, df_basis_scf = basis2, (99 radial, "
               "590 Lebedev) grid, e_convergence 1e-10, d_convergence 1e-8, save_jk true; RKS, "
               "UKS for nh2 and h2o_uks (water's UKS: its 12 states are the singlets and triplets)",
        "tddft": "tdscf_excitations(wfn, states_per_irrep=[6] ([12] for h2o_uks), e_tol=1e-8, "
                 "r_tol=1e-3), full "
                 "response (no tda); the residuals stall near 1e-4 with the energies unchanged",
        "state": "nh2: the occupations by irrep (a1, a2, b1, b2) of an SCF in c2v with the same "
                 "settings (docc, socc, energy under 'c2v')",
        "units": "hartree"}, "molecules": {}, "results": {}}
    if os.path.exists(settings["out"]):
        old = json.load(open(settings["out"]))
        out["molecules"].update(old.get("molecules", {}))
        out["results"].update(old.get("results", {}))
    for name in settings["molecules"]:
        mult, atoms = MOLECULES[name]
        zs = [NUMBERS[a[0]] for a in atoms]
        geom = "0 %d\n" % mult + "".join("%s %.6f %.6f %.6f\n" % a for a in atoms)
        geom += "units angstrom\nno_reorient\nno_com\nsymmetry c1\n"
        mol = psi4.geometry(geom, name=name)
        core.clean()
        set_bases(psi4, groups, zs, "molvane-def2-svp", "molvane-def2-jfit")
        psi4.set_options({"scf_type": "df", "reference": "uks" if name in UNRESTRICTED else "rks",
                          "dft_radial_points": 99, "dft_spherical_points": 590,
                          "e_convergence": 1e-10, "d_convergence": 1e-8, "save_jk": True})
        e, wfn = psi4.energy("pbe", molecule=mol, return_wfn=True)
        states = tdscf_excitations(wfn, states_per_irrep=[STATES.get(name, 6)], e_tol=1e-8,
                                   r_tol=1e-3)
        out["molecules"][name] = {"multiplicity": mult, "atoms": [list(a) for a in atoms]}
        out["results"][name] = {"escf": e, "excitations": [s[0] for s in states]}
        if mult != 1:
            core.clean()
            sym = psi4.geometry(geom.replace("symmetry c1\n", ""), name=name + "_c2v")
            e2, wfn2 = psi4.energy("pbe", molecule=sym, return_wfn=True)
            out["results"][name]["c2v"] = {"docc": list(wfn2.doccpi().to_tuple()),
                                           "socc": list(wfn2.soccpi().to_tuple()), "escf": e2}
        sys.stdout.write("%s: ESCF %.10f, excitations %s\n" %
                         (name, e, " ".join("%.8f" % s[0] for s in states)))
    with open(settings["out"], "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    launch(sys.argv[1:])
elif __name__ == "__tddft_psi4__":
    inside_psi4(SETTINGS)  # noqa: F821 (given by the launcher)

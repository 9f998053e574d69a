#!/usr/bin/env python3
"""NWChem 7.0.2 unrestricted TDDFT excitation energies (PBE/def2-SVP, full linear response),
run offline (CI never runs it): a third program for the open-shell kernel, beside psi4's.

For the NH2 radical and water (unrestricted, 12 states: the singlets and triplets), with the
molecules of tests/e2e/data/tddft_psi4_reference.json (the Angstrom coordinates, no centring,
no reorientation, no symmetry) and the orbital basis of data/basis/def2-svp.in (group basis,
spherical functions) written in NWChem's format by this script. The input (one per molecule,
written to tddft_nwchem_<name>.nw beside this script):

  dft: xc xpbe96 cpbe96 (PBE), odft, mult 2 (NH2) / 1, grid xfine, no fitting set (the
       exchange-correlation and the Coulomb matrix of the density matrix itself), convergence
       energy 1e-10 density 1e-8, tolerances tight
  tddft: rpa (the full response, no Tamm-Dancoff), nroots 6 (12 for water), thresh 1e-6

The SCF state is checked, not fixed: NWChem's guess lands on NH2's 2B1 ground state (the ESCF
of psi4's 2B1 state to 1e-3 Eh, checked here; the 2A1 doublet lies 0.076 Eh higher).

What it settled (Eh): NH2's two beta excitations into the half-filled 1b1, psi4 0.114913 and
0.260534, NWChem 0.089487 and 0.246629, the program (fitxc=0, 99 radial shells) 0.089153 and
0.246270; the other four states within 6.1e-4 of psi4's. Water's UKS states: NWChem within
2e-4 of psi4's singlets and 1.8e-3 of its triplets. NH2 with the functional split (psi4 with
the same settings and a dictionary functional, NWChem with `xc slater`, `xc slater cpbe96`,
`xc xpbe96`): Slater exchange alone, the six states within 1.8e-4; Slater exchange and PBE
correlation, within 1.3e-3; PBE exchange alone, psi4's first and third states 0.0283 and 0.0148
above NWChem's (0.121739 and 0.267716 against 0.093455 and 0.252923), the others within 1.2e-3:
psi4 1.3.2's unrestricted kernel of gradient-corrected exchange is the one off.

Usage: python3 tests/properties/tools/tddft_nwchem_reference.py [--np N] [molecule ...]
(nwchem and mpirun on the PATH); writes the inputs and tests/e2e/data/tddft_nwchem_reference.json
(about 15 seconds per molecule on 2 processes).
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
DATA = os.path.join(REPO, "tests", "e2e", "data")
DEFAULT_OUT = os.path.join(DATA, "tddft_nwchem_reference.json")
MOLECULES = os.path.join(DATA, "tddft_psi4_reference.json")
BASIS_FILE = os.path.join(REPO, "data", "basis", "def2-svp.in")
sys.path.insert(0, os.path.join(REPO, "tests", "scf", "tools"))
from fitted_xc_model import SYMBOLS, read_basis_groups  # noqa: E402

NUMBERS = {s: z for z, s in SYMBOLS.items()}
STATES = {"nh2": 6, "h2o_uks": 12}


def basis_block(shells_by_z, symbols):
    """The orbital basis as NWChem's spherical basis block (normalised primitives' coefficients,
    as in the file: NWChem normalises the contraction itself)."""
    out = ['basis "ao basis" spherical']
    for s in sorted(set(symbols), key=lambda s: NUMBERS[s]):
        for l, prims in shells_by_z[NUMBERS[s]]:
            out.append("%s %s" % (s, "SPDFGHI"[l]))
            out += ["  %.10e  %.10e" % p for p in prims]
    return "\n".join(out) + "\nend\n"


def nwchem_input(name, molecule, groups):
    atoms, mult = molecule["atoms"], molecule["multiplicity"]
    geometry = "".join("  %s %.6f %.6f %.6f\n" % tuple(a) for a in atoms)
    return ("echo\nstart %s\nmemory 1000 mb\n\n"
            "geometry units angstrom nocenter noautoz noautosym\n%s"
            "  symmetry c1\nend\n\n%s\n"
            "dft\n  xc xpbe96 cpbe96\n  odft\n  mult %d\n  grid xfine\n"
            "  convergence energy 1e-10 density 1e-8\n  tolerances tight\n  iterations 200\n"
            "end\n\n"
            "tddft\n  rpa\n  nroots %d\n  thresh 1e-6\n  maxiter 200\nend\n\n"
            "task tddft energy\n" % (name, geometry, basis_block(groups["basis"],
                                                                  [a[0] for a in atoms]),
                                     mult, STATES[name]))


def parse(text):
    """ESCF, the excitation energies (Eh) and their <S2>, the alpha/beta electron counts."""
    escf = [float(x) for x in re.findall(r"Total DFT energy =\s+(-?\d+\.\d+)", text)]
    roots = [(float(e), float(s)) for e, s in
             re.findall(r"Root +\d+ +\S+ +(-?\d+\.\d+) a\.u\. +-?\d+\.\d+ eV *\n"
                        r" +<S2> = +(-?\d+\.\d+)", text)]
    if "Calculation type : TDDFT " not in text:
        raise SystemExit("NWChem's run is not the full response")
    if not escf or not roots:
        raise SystemExit("no energies in NWChem's output")
    return escf[-1], roots


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=DEFAULT_OUT)
    ap.add_argument("--np", type=int, default=2, help="MPI processes for NWChem")
    ap.add_argument("molecules", nargs="*", default=sorted(STATES))
    a = ap.parse_args(argv)
    reference = json.load(open(MOLECULES))
    groups = read_basis_groups(BASIS_FILE)
    out = {"settings": {
        "program": "NWChem 7.0.2 (Debian package)",
        "geometry": "the Angstrom coordinates of tddft_psi4_reference.json, nocenter noautoz "
                    "noautosym, symmetry c1",
        "basis": "basis group of data/basis/def2-svp.in, spherical; no fitting set",
        "scf": "dft: xc xpbe96 cpbe96, odft, grid xfine, convergence energy 1e-10 density "
               "1e-8, tolerances tight (exchange-correlation and Coulomb of the density matrix)",
        "tddft": "rpa (full response), nroots 6 (12 for h2o_uks: singlets and triplets), "
                 "thresh 1e-6",
        "inputs": "tests/properties/tools/tddft_nwchem_<name>.nw",
        "units": "hartree"}, "results": {}}
    if os.path.exists(a.out):
        out["results"].update(json.load(open(a.out)).get("results", {}))
    for name in a.molecules:
        text = nwchem_input(name, reference["molecules"][name], groups)
        inp = os.path.join(HERE, "tddft_nwchem_%s.nw" % name)
        with open(inp, "w") as f:
            f.write(text)
        work = tempfile.mkdtemp(prefix="tddft_nwchem_")
        shutil.copy(inp, work)
        r = subprocess.run(["mpirun", "--allow-run-as-root", "-np", str(a.np), "nwchem",
                            os.path.basename(inp)], cwd=work, capture_output=True, text=True)
        with open(os.path.join(work, "nwchem.out"), "w") as f:
            f.write(r.stdout + r.stderr)
        if r.returncode != 0:
            raise SystemExit("nwchem failed; its output is in %s" % work)
        escf, roots = parse(r.stdout)
        if abs(escf - reference["results"][name]["escf"]) > 1e-3:
            raise SystemExit("%s: NWChem's ESCF %.8f is not psi4's state (%.8f); its output is "
                             "in %s" % (name, escf, reference["results"][name]["escf"], work))
        out["results"][name] = {"escf": escf, "excitations": [e for e, s in roots],
                                "s2": [s for e, s in roots]}
        sys.stdout.write("%s: ESCF %.10f, excitations %s\n" %
                         (name, escf, " ".join("%.8f" % e for e, s in roots)))
        shutil.rmtree(work)
    with open(a.out, "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main(sys.argv[1:])

"""Benzene/cc-pVDZ CAS(6,6) (the input of bench/bench_casscf.py: bench/data/benzene.xyz, `$mcscf
occupied=3 virtual=3`): which stationary point each program reaches, and psi4 1.3.2 started from
the orbitals Molvane converges to. Writes casscf_benzene_psi4.json beside this script.

psi4 settings (every run): C1, no reorientation, Angstrom as in benzene.xyz, basis cc-pvdz
(puream), scf_type pk, mcscf_type conv, restricted_docc [18], frozen_docc [0], active [6],
e_convergence 1e-10, d_convergence 1e-8, mcscf_e_convergence 1e-10, mcscf_r_convergence 1e-6,
mcscf_maxiter 100. The energies are the printed "@MCSCF Final Energy" lines (energy() returns
another number when the start orbitals are reordered).

Runs:
- `scf`: from the RHF orbitals in energy order. Its active space starts as SCF orbitals 19-24
  (1-based): one sigma orbital (e2g), the pi e1g pair, the pi* e2u pair, one sigma*; the pi a2u
  orbital (17) lies in the core and the pi* b2g (30) among the virtual orbitals. Molvane starts
  from the same space (its first CI energy equals psi4's "Initial CI" to 1e-8).
- `pi`: from the RHF orbitals with the six pi orbitals (17, 20-23, 30) made the active ones.
- `molvane`: from Molvane's converged orbitals, read from the Molden block ("mos>" lines) of a
  report of the bench input with `print=vectors+molden` added to `$control`, given in the
  environment variable MOLVANE_REPORT (skipped without it). Its "Initial CI" is an independent
  CAS CI in Molvane's orbitals, and psi4's orbital gradient there says whether they are
  stationary.
- `scf_kicked`: from psi4's own converged `scf` orbitals with its core pi orbital and its
  active sigma orbital turned into each other by 0.05 rad.

Measured (casscf_benzene_psi4.json) and what it shows:
- Molvane (bench input, diagm=1, 1 and 2 processes): first CI energy -230.75613410 (psi4's
  Initial CI -230.756134095924: the same active space and state), 18 passes to
  -230.781515317, largest gradient element 2.4e-8. Its active orbitals are the sigma orbital it
  started with turned into another sigma bond orbital, the four pi orbitals e1g and e2u and a
  sigma* orbital; pi a2u stays in the core and pi* b2g among the virtual orbitals.
- psi4 `molvane`: its CAS CI in Molvane's orbitals gives -230.781515313737 (3.4e-9 above ours,
  within the 1e-8 to which the two programs agree on water), its orbital gradient (RMS) there
  is 1.5e-7 and it stays (-230.781515313738 after 4 iterations): Molvane's point is a true
  CASSCF stationary point of the same active space and state.
- psi4 `scf`: -230.765794573047, a stationary point of the same kind (sigma, e1g, e2u, sigma*)
  whose sigma pair is nearly uncorrelated (occupations 1.9968 and 0.0031 against Molvane's
  1.9807 and 0.0189); `scf_kicked` returns to it, so it is stable against that sigma-pi
  rotation and psi4's approximate-Hessian steps stay in it, while Molvane's exact-Hessian steps
  of length up to 0.25 leave its basin and reach the point 0.0157 Eh lower.
- psi4 `pi`: the pi active space is lower still, -230.794157784; neither program reaches it from
  the SCF orbital order. The two CASSCF energies of the bench therefore differ by design, not by a
  fault; neither program's number is wrong.

Run in this directory (about 20 minutes on 2 threads):
MOLVANE_REPORT=benzene.out psi4 casscf_benzene_psi4.py"""

import json
import os

import sys

import numpy as np
import psi4

HERE = os.getcwd()  # psi4 runs the script text: __file__ names psi4 itself
BENZENE = os.path.join(HERE, "..", "..", "..", "bench", "data", "benzene.xyz")
sys.path.insert(0, HERE)
from molvane_molden import molden_orbitals  # noqa: E402
OPTIONS = {"basis": "cc-pvdz", "puream": True, "scf_type": "pk", "mcscf_type": "conv",
           "restricted_docc": [18], "frozen_docc": [0], "active": [6], "e_convergence": 1e-10,
           "d_convergence": 1e-8, "mcscf_e_convergence": 1e-10, "mcscf_r_convergence": 1e-6,
           "mcscf_maxiter": 100}
OUTPUT = "casscf_benzene_psi4.out"


def geometry():
    rows = open(BENZENE).read().splitlines()
    atoms = "\n".join(rows[2:2 + int(rows[0])])
    return "0 1\n%s\nno_reorient\nno_com\nsymmetry c1\n" % atoms


def casscf(orbitals):
    """The RHF wavefunction, its orbitals replaced by `orbitals(wfn)` (an AO x MO array or None),
    then CASSCF; returns the first CI energy, the first orbital gradient, the final energy, the
    active natural occupations and the final orbitals."""
    psi4.core.clean()
    psi4.geometry(geometry())
    psi4.set_options(OPTIONS)
    start = sum(1 for _ in open(OUTPUT)) if os.path.exists(OUTPUT) else 0
    _, wfn = psi4.energy("scf", return_wfn=True)
    C = orbitals(wfn)
    if C is not None:
        wfn.Ca().np[:, :] = C
        wfn.Cb().np[:, :] = C
    _, cas = psi4.energy("casscf", ref_wfn=wfn, return_wfn=True)
    lines = open(OUTPUT).read().splitlines()[start:]
    first = next(l for l in lines if "Initial CI" in l).split()
    final = float(next(l for l in lines if "@MCSCF Final Energy" in l).split(":")[1])
    at = next(k for k, l in enumerate(lines) if "Natural occupation numbers" in l)
    occupations = [float(x) for l in lines[at + 2:at + 4] for x in l.split()[1::2]]
    return {"initial_ci": float(first[2]), "initial_gradient": float(first[4]), "final": final,
            "natural_occupations": occupations}, cas.Ca().to_array()


def pi_start(wfn):
    C = wfn.Ca().to_array()
    core = [k for k in range(18) if k != 16] + [18]
    active = [16, 19, 20, 21, 22, 29]
    rest = [k for k in range(C.shape[1]) if k not in core + active]
    return C[:, core + active + rest]


def kicked(converged, angle):
    def start(wfn):
        C = converged.copy()
        a, b = C[:, 16].copy(), C[:, 18].copy()  # core pi, active sigma of the `scf` run
        C[:, 16] = np.cos(angle) * a + np.sin(angle) * b
        C[:, 18] = np.cos(angle) * b - np.sin(angle) * a
        return C
    return start


psi4.set_memory("4 GB")
psi4.set_num_threads(2)
psi4.core.set_output_file(OUTPUT, False)
out = {}
out["scf"], converged = casscf(lambda wfn: None)
out["pi"], _ = casscf(pi_start)
if os.environ.get("MOLVANE_REPORT"):
    report = os.environ["MOLVANE_REPORT"]
    out["molvane"], _ = casscf(lambda wfn: molden_orbitals(wfn, report))
out["scf_kicked"], _ = casscf(kicked(converged, 0.05))
with open("casscf_benzene_psi4.json", "w") as f:
    json.dump({"psi4": psi4.__version__, "runs": out}, f, indent=1, sort_keys=True)
    f.write("\n")

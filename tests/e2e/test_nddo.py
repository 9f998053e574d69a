"""The NDDO model end to end (theory NDDO) with the shipped parameter set data/basis/hco.nddo:
the standard model's report and energy block on 1, 2 and 3 processes (the same node-0 lines),
the energy block against differences of energies, model 0's report, a geometry optimisation
that converges, the refusals (a multiplicity that does not fit the electron count, a field the
model does not couple, a gradient under a field, a gradient far from convergence) and an
unconverged energy."""

import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
env = {"basis": os.path.join(source, "data", "basis")}
params = os.path.join(source, "data", "basis", "hco.nddo")

FORMALDEHYDE = """$molecule
 cartesian
  6   0.000000   0.000000   0.000000
  8   0.000000   0.000000   1.210000
  1   0.000000   0.940000  -0.580000
  1   0.000000  -0.940000  -0.580000
$end
"""


def same_on_nodes(text, what, environment=env):
    return e2e.same_on_nodes(c, text, what, " nddo data file:", env=environment)


def with_model(word):
    """The shipped parameter set with model word 1 replaced."""
    with open(params) as f:
        text = f.read()
    return text[text.index("$nddo"):].replace(" model = 0, 5, 1", " model = 0, %d, 1" % word)


if e2e.part("standard"):
    r = same_on_nodes("$control theory=nddo task=gradient basis=hco.nddo $end\n" + FORMALDEHYDE,
                      "formaldehyde")
    c.contains(r, "\n NDDO: Natom=4\n Na=6 Nb=6 Nf=10 Nff=22\n")
    its = [l for l in r.lines if re.fullmatch(r" it=[ \d]\d: E= *-?\d+\.\d{15} g=\d\.\d{10} "
                                              r"x=\d\.\d{10}", l)]
    c.check(len(its) >= 3, "iteration lines (%d)" % len(its), r)
    for label in ("e:", "C:", " pop:", " bond:"):
        c.check(label in r.lines, "the line %r" % label, r)
    c.check(" no convergence!" not in r.lines, "converged", r)
    e = e2e.eng_energy(r)
    g = [x for row in e2e.eng_gradient(r) for x in row]
    c.check(e is not None and len(g) == 12, "energy block with E and 12 gradient values", r)
    c.check(abs(sum(g[0::3])) < 1e-8 and abs(sum(g[2::3])) < 1e-8, "the gradient sums to zero", r)
    # The gradient of the energy block against differences of energies (carbon along z, a step
    # of 1e-3 angstrom, since the block prints 13 digits; its gradient is in hartree/bohr).
    h = 1e-3
    moved = []
    for sign in (1, -1):
        text = FORMALDEHYDE.replace("6   0.000000   0.000000   0.000000",
                                    "6   0.000000   0.000000  %9.6f" % (sign * h))
        rr = e2e.run("$control theory=nddo task=energy basis=hco.nddo $end\n" + text, env=env)
        moved.append(e2e.eng_energy(rr))
    if None not in moved and e is not None and g:
        numeric = (moved[0] - moved[1]) / (2 * h) * 0.52917721092
        c.check(abs(numeric - g[2]) < 5e-6,
                "dE/dz of carbon %.9f against differences %.9f" % (g[2], numeric), r)

if e2e.part("model0"):
    # The group in the main input (no basis directory: an empty name means the input).
    r = same_on_nodes("$control theory=nddo task=gradient $end\n" + FORMALDEHYDE + with_model(0),
                      "model 0", None)
    c.contains(r, "\n Natom=4\n Na=6 Nb=6 Nf=10\n")
    for label in ("S:", "H:", "e:", "C:"):
        c.check(label in r.lines, "the line %r" % label, r)
    c.check(any(l.startswith("E0=") for l in r.lines), "the E0 line", r)
    c.check(e2e.eng_energy(r) is not None, "an energy block", r)

if e2e.part("models23"):
    # Model 2 (pairwise orthogonalised) and model 3 (mixed, with its polarisability response).
    r = same_on_nodes("$control theory=nddo task=gradient $end\n" + FORMALDEHYDE + with_model(2),
                      "model 2", None)
    c.contains(r, "\n Natom=4\n Na=6 Nb=6 Nf=10 NH=55 NR=1540\n")
    c.check(" no convergence!" not in r.lines, "model 2 converged", r)
    c.check(len([x for row in e2e.eng_gradient(r) for x in row]) == 12, "model 2 gradient", r)
    r = same_on_nodes("$control theory=nddo task=gradient $end\n" + FORMALDEHYDE + with_model(3),
                      "model 3", None)
    c.contains(r, "\n Natom=4\n Na=6 Nb=6 Nf=10 Nff=22 NH=55 NR=1210\n")
    c.check(any(re.fullmatch(r" it= 0: g=\d\.\d{10}", l) for l in r.lines), "response lines", r)
    c.check("a:" in r.lines, "the polarisability", r)
    c.check(" no convergence!" not in r.lines, "model 3 converged", r)
    c.check(e2e.eng_energy(r) is not None, "model 3 energy block", r)

if e2e.part("optimize"):
    r = e2e.run("$control theory=nddo task=optimize basis=hco.nddo $end\n" + FORMALDEHYDE,
                nodes=2, env=env)
    c.check(r.returncode == 0, "optimisation: exit 0", r)
    c.check(any(l.startswith(" OPTIMIZATION CONVERGED in ") for l in r.lines),
            "the optimisation converges", r)

if e2e.part("stops"):
    cases = [
        ("$control theory=nddo task=energy basis=hco.nddo $end\n" +
         FORMALDEHYDE.replace("$molecule\n", "$molecule\n mult=2\n"),
         "need an odd multiplicity, not 2"),
        ("$control theory=nddo task=energy basis=hco.nddo field=0,0,0.01 $end\n" + FORMALDEHYDE,
         "does not couple to an electric field"),
        ("$control theory=nddo task=gradient field=0,0,0.01 $end\n" + FORMALDEHYDE +
         with_model(0), "the gradient does not hold the field term"),
    ]
    # 75 CO molecules 10 A apart: model 4 holds (mu nu|la si) over 600 functions, 130 GB,
    # refused before any integral.
    many = "$molecule\n cartesian\n" + "".join(
        "  %d %.1f 0.0 %.2f\n" % (z, 10.0 * k, h) for k in range(75)
        for z, h in ((6, 0.0), (8, 1.13))) + "$end\n"
    cases.append(("$control theory=nddo task=energy $end\n" + many + with_model(4),
                  "NDDO: the integral list of 600 functions needs 130.0 GB, more than"))
    # The test parameters of tests/semiempirical/data/hcti.nddo leave the formyl radical's SCF
    # unconverged after 256 iterations: no gradient that far from convergence, the energy with
    # its warning.
    hcti = os.path.join(source, "tests", "semiempirical", "data", "hcti.nddo")
    formyl = ("$molecule\n mult=2\n cartesian\n  6 0.0 0.0 0.0\n  8 0.1 0.05 1.19\n"
              "  1 0.9 -0.05 -0.58\n$end\n")
    cases.append(("$control theory=nddo task=gradient basis=%s $end\n" % hcti + formyl,
                  " no convergence!\n\n SCF is far from convergence"))
    for text, message in cases:
        r = e2e.run(text, nodes=2, env=env if "basis=" in text else None)
        c.check(r.returncode != 0, "refused: " + message, r)
        c.contains(r, message)
    r = e2e.run("$control theory=nddo task=energy basis=%s $end\n" % hcti + formyl, nodes=2)
    c.check(r.returncode == 0 and " no convergence!" in r.lines and e2e.eng_energy(r) is not None,
            "an unconverged energy: the warning and the energy block", r)

c.finish()

"""MP2 and CID in an optimised virtual space (theory=omp2, theory=ocid) end to end: water/cc-pVDZ (frozen O 1s, two
active virtual orbitals) on 1, 2 and 3 processes with the printed lines of every cycle in order,
the final pass after the first converged cycle, the partition of the full MP2 energy whose vv part
is the final active-space energy; the minimal-basis limit (no other virtual orbital) against psi4
1.3.2's conventional MP2 (../correlation/reference/cc0d_psi4.json, all electrons: `$scf core=0`);
OCID on water/cc-pVDZ (its cycles, the CI restarts, the same energies on 1, 2 and 3 processes)
and its minimal-basis limit against psi4's CID (../correlation/reference/cc_psi4.json, frozen
O 1s); the stops before the SCF. The gradients, the Hessian products and the stationarity of the
energy are checked in tests/correlation/test_ovs.cpp."""

import json
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
with open(os.path.join(source, "tests", "e2e", "data", "hf_reference.json")) as f:
    hf_reference = json.load(f)
with open(os.path.join(source, "tests", "correlation", "reference", "cc0d_psi4.json")) as f:
    psi4 = json.load(f)["results"]
with open(os.path.join(source, "tests", "correlation", "reference", "cc_psi4.json")) as f:
    psi4_frozen = json.load(f)["results"]

HEADER = ("\n\n Second-Order Correlation Energy with Optimized Virtual Space:\n"
          " Nc= %2d, Noa= %2d, Nob= %2d, Nva= %3d, Nvb= %3d, NT= %d\n")
CYCLE = re.compile(r"^ Cycle    ( \d|\d\d): g = ( *\d+\.\d{8}), x = ( *\d+\.\d{8})$")
SUBSPACE = re.compile(r"^ subspace ( \d|\d\d): g = ( *\d+\.\d{8}), x = ( *\d+\.\d{8})$")
TOTAL = re.compile(r"^ Total Energy = ( *-?\d+\.\d{10})$")
PART = re.compile(r"^  E2(vv|vu|uu|  ) = ( *-?\d+\.\d{8})$")


def run(theory, basis, nodes=1, core="", task="energy", molecule="h2o", convergence="1e-9"):
    text = "$control theory=%s task=%s basis=%s.in $end\n" % (theory, task, basis)
    text += "$scf %sconvergence=%s $end\n" % (core, convergence)
    text += e2e.reference_molecule(hf_reference, molecule)
    return e2e.run(text, nodes=nodes, env={"basis": basis_dir})


def cycles(r, label):
    """Per cycle (total energy, g, x, subspace lines); checks the order of the lines."""
    out, k = [], 0
    lines = r.lines
    while True:
        k = e2e.index(lines, lambda l: l.startswith(" E2aa = "), k)
        if k < 0:
            break
        block = lines[k:k + 6]
        c.check(len(block) == 6 and block[4].startswith(" T0  = ") and TOTAL.match(block[5]),
                "%s: cycle %d second-order block, T0 and total" % (label, len(out)), r)
        total = float(TOTAL.match(block[5]).group(1)) if len(block) == 6 and TOTAL.match(
            block[5]) else None
        j, sub = k + 6, 0
        while j < len(lines) and not CYCLE.match(lines[j]):
            if SUBSPACE.match(lines[j]):
                sub += 1
            j += 1
        m = CYCLE.match(lines[j]) if j < len(lines) else None
        c.check(m is not None and int(m.group(1)) == len(out),
                "%s: the line ' Cycle    %2d'" % (label, len(out)), r)
        if m is None:
            break
        out.append((total, float(m.group(2)), float(m.group(3)), sub))
        k = j + 1
    return out


if e2e.part("water"):
    results = []
    # The cycles converge linearly (the Hessian keeps the amplitudes fixed): 1e-7 takes some 20
    # of the 32.
    for nodes, r in zip((1, 2, 3),
                        e2e.on_nodes(
                                lambda nodes: run("omp2", "cc-pvdz", nodes, convergence="1e-7"))):
        label = "OMP2 cc-pVDZ, %d processes" % nodes
        c.check(r.returncode == 0, "%s: exit 0" % label, r)
        c.contains(r, HEADER % (1, 4, 4, 2, 2, 64), "%s: header" % label)
        cyc = cycles(r, label)
        parts = {m.group(1): float(m.group(2)) for m in map(PART.match, r.lines) if m}
        energy = e2e.eng_energy(r)
        results.append((cyc, energy))
        if len(cyc) < 3 or len(parts) != 4:
            c.check(False, "%s: cycles and the partition" % label, r)
            continue
        # Converged: the last cycle is the final pass after the first converged one.
        c.check(cyc[-2][1] <= 1e-7 and cyc[-1][1] <= 1e-7 and cyc[-3][1] > 1e-7 and len(cyc) < 30,
                "%s: a final pass after the converged cycle" % label, r)
        converged = max((i for i, l in enumerate(r.lines) if l == " converged!"), default=-1)
        c.check(converged > 0 and CYCLE.match(r.lines[converged - 1]) and
                int(CYCLE.match(r.lines[converged - 1]).group(1)) == len(cyc) - 1,
                "%s: ' converged!' after the last cycle" % label, r)
        c.check(all(b[0] <= a[0] + 1e-10 for a, b in zip(cyc, cyc[1:])),
                "%s: the energy falls cycle by cycle" % label, r)
        c.check(cyc[0][0] - cyc[-1][0] > 0.01, "%s: the rotation lowers E2 by > 0.01" % label, r)
        c.check(all(x[3] > 0 for x in cyc[:3]), "%s: subspace lines while rotating" % label, r)
        c.check(abs(energy - cyc[-1][0]) < 1e-9, "%s: the result is the last pass" % label, r)
        e2_first = float(next(l for l in r.lines if l.startswith(" E2   = ")).split()[2])
        e2_last = cyc[-1][0] - (cyc[0][0] - e2_first)
        c.check(abs(parts["vv"] - e2_last) < 2e-8,
                "%s: E2vv %.8f is the final active-space energy %.8f" % (label, parts["vv"],
                                                                         e2_last), r)
        c.check(abs(parts["vv"] + parts["vu"] + parts["uu"] - parts["  "]) < 2e-8,
                "%s: the parts sum to E2" % label, r)
        c.check(abs(parts["  "] + 0.2017) < 0.01, "%s: the full E2 near MP2's" % label, r)
    if all(x[0] for x in results):
        base = results[0]
        for nodes, (cyc, energy) in zip((2, 3), results[1:]):
            c.check(len(cyc) == len(base[0]) and
                    all(abs(a[0] - b[0]) < 1e-10 for a, b in zip(cyc, base[0])) and
                    abs(energy - base[1]) < 1e-10,
                    "OMP2: the cycles and the energy on %d processes as on 1" % nodes)

if e2e.part("minimal"):
    # STO-3G: every virtual orbital is active, no rotation; the result is MP2.
    ref = psi4["h2o/sto-3g"]["mp2"]["total"]
    r = run("omp2", "sto-3g", core="core=0 ")
    cyc = cycles(r, "OMP2 STO-3G")
    energy = e2e.eng_energy(r)
    c.check(r.returncode == 0 and energy is not None and abs(energy - ref) < 1e-9,
            "OMP2 STO-3G: E %s is psi4's MP2 %.10f" % (energy, ref), r)
    c.check(len(cyc) == 2 and all(x[1] == 0 and x[2] == 0 and x[3] == 0 for x in cyc),
            "OMP2 STO-3G: cycle 0 converged without a step, then the final pass", r)
    c.has_line(r, "  E2vu =   0.00000000", "OMP2 STO-3G: no vu part")

if e2e.part("ocid"):
    results = []
    # The CI shares the threshold, which bounds how far the orbital gradient can fall.
    for nodes, r in zip((1, 2, 3),
                        e2e.on_nodes(
                                lambda nodes: run("ocid", "cc-pvdz", nodes, convergence="1e-6"))):
        label = "OCID cc-pVDZ, %d processes" % nodes
        c.check(r.returncode == 0, "%s: exit 0 (back to the dispatcher)" % label, r)
        c.contains(r, "\n\n Configuration Interaction with Double Substitutions:\n"
                   " Nc=  1, Noa=  4, Nob=  4, Nva=   2, Nvb=   2, NT= 64\n", "%s: header" % label)
        c.check(" iteration  0:" in r.lines and " Iteration  0:" not in r.lines,
                "%s: the CI's passes in lower case" % label, r)
        totals = [float(m.group(1)) for m in map(TOTAL.match, r.lines) if m]
        cyc = [(float(m.group(2)), float(m.group(3))) for m in map(CYCLE.match, r.lines) if m]
        energy = e2e.eng_energy(r)
        results.append((totals, energy))
        ok = len(cyc) >= 3 and len(totals) == len(cyc)
        c.check(ok and len(cyc) < 16 and cyc[-1][0] < 1e-6 and cyc[-2][0] < 1e-6 and
                cyc[-3][0] >= 1e-6, "%s: a final pass after the converged cycle" % label, r)
        if not ok:
            continue
        c.check(r.lines[-1] != " converged!" and
                max(i for i, l in enumerate(r.lines) if l == " converged!") ==
                max(i for i, l in enumerate(r.lines) if CYCLE.match(l)) + 1,
                "%s: ' converged!' after the last cycle" % label, r)
        c.check(all(b <= a + 1e-10 for a, b in zip(totals, totals[1:])),
                "%s: the energy falls cycle by cycle" % label, r)
        c.check(totals[0] - totals[-1] > 0.01, "%s: the rotation lowers E by > 0.01" % label, r)
        # Restarts: cycle 0, after the steps of 0.125 or more, and the final pass.
        blocks = sum(1 for l in r.lines if l.startswith(" E2   = "))
        restarts = 1 + sum(1 for x in cyc[:-2] if x[1] >= 0.125) + 1
        c.check(blocks == restarts, "%s: %d second-order blocks for %d restarts" %
                (label, blocks, restarts), r)
        c.check(abs(energy - totals[-1]) < 1e-9, "%s: the result is the last pass" % label, r)
    if all(x[1] is not None for x in results):
        for nodes, (totals, energy) in zip((2, 3), results[1:]):
            c.check(len(totals) == len(results[0][0]) and
                    all(abs(a - b) < 1e-9 for a, b in zip(totals, results[0][0])) and
                    abs(energy - results[0][1]) < 1e-10,
                    "OCID: the cycles and the energy on %d processes as on 1" % nodes)
    # STO-3G, frozen O 1s: every virtual orbital active, the result is CID.
    ref = psi4_frozen["h2o/sto-3g"]["cid"]["total"]
    r = run("ocid", "sto-3g")
    energy = e2e.eng_energy(r)
    c.check(r.returncode == 0 and energy is not None and abs(energy - ref) < 1e-8,
            "OCID STO-3G: E %s is psi4's CID %.10f" % (energy, ref), r)

if e2e.part("stops"):
    cases = [("omp2", "ch3", "energy", "theory OMP2 needs a closed-shell reference"),
             ("ocid", "ch3", "energy", "theory OCID needs a closed-shell reference"),
             ("omp2", "h2o", "gradient", "theory OMP2 has no analytic gradient"),
             ("ocid", "h2o", "gradient", "theory OCID has no analytic gradient")]
    for theory, molecule, task, text in cases:
        r = run(theory, "sto-3g", task=task, molecule=molecule)
        c.check(r.returncode != 0 and text in r.stdout + r.stderr,
                "%s %s %s: stops with %r" % (theory, molecule, task, text), r)
        c.check(not any(l.startswith(" Second-Order Correlation") for l in r.lines) and
                not any("Hartree-Fock Equations" in l for l in r.lines),
                "%s %s %s: before the SCF" % (theory, molecule, task), r)

c.finish()

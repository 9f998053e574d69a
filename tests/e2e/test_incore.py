"""The in-core path ($integral direct=-1) end to end on one process: HF, RIHF and RI-MP2 of water,
ethanol and the methyl radical (unrestricted) against psi4 1.3.2 (scf_type pk: the energies of
data/hf_reference.json; scf_type df and DF-MP2 with cc-pVDZ-RI: tests/incore/data/
incore_reference.json, written by tests/incore/tools/incore_psi4_reference.py) and against the
program's distributed HF and RIHF routes; the printed lines in order; the task RITEST; the
refusals before any integral and the stop on 2 and 3 processes.

The geometries of data/hf_reference.json are given in bohr, converted with psi4's constant."""

import json
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
with open(os.path.join(source, "tests", "e2e", "data", "hf_reference.json")) as f:
    geometry = json.load(f)
with open(os.path.join(source, "tests", "incore", "data", "incore_reference.json")) as f:
    psi4 = json.load(f)

HEADER = " it.       energy       energy change    gradient     time"
PASS = re.compile(r"^ +(\d+) +(-?\d+\.\d{10}) +(-?\d+\.\d{10}) +(\d+\.\d{8}) +(\d+\.\d)$")
INCORE = "$integral direct=-1 $end\n"


def run(name, theory, groups=INCORE, nodes=1, task="energy", basis="cc-pvdz-ri.in"):
    text = "$control theory=%s task=%s basis=%s $end\n" % (theory, task, basis)
    return e2e.run(text + e2e.reference_molecule(geometry, name) + groups, nodes=nodes,
                   env={"basis": basis_dir})


def energy(r):
    e = e2e.eng_energy(r)
    return float("nan") if e is None else e


def scf_energy(r):
    """The value of the " E = " line."""
    m = [l for l in r.lines if l.startswith(" E = ")]
    return float(m[-1][5:]) if len(m) == 1 else float("nan")


def check_scf(r, label, fitted):
    """The lines of one in-core SCF, in order; returns the index after the " E = " line."""
    c.check(r.returncode == 0, "%s: exit 0" % label, r)
    head = e2e.index(r.lines, lambda l: l == HEADER)
    c.check(head > 0 and r.lines[head - 1] == "", "%s: empty line, then the header" % label, r)
    if fitted:
        vmin = e2e.index(r.lines, lambda l: l.startswith(" vmin="))
        c.check(0 < vmin < head and re.fullmatch(
            r" vmin= *\d\.\de[-+]\d\d, vmax= *\d\.\de[-+]\d\d, vmin/vmax= *\d\.\de[-+]\d\d",
            r.lines[vmin]), "%s: the vmin/vmax line before the header" % label, r)
    passes = [(i, PASS.match(l)) for i, l in enumerate(r.lines) if PASS.match(l)]
    c.check(len(passes) >= 3, "%s: pass lines" % label, r)
    c.check([int(m.group(1)) for _, m in passes] == list(range(len(passes))),
            "%s: passes 0.." % label, r)
    c.check(passes and passes[0][1].group(3) == "0.0000000000",
            "%s: first energy change 0.0000000000" % label, r)
    c.check(passes and float(passes[-1][1].group(4)) < 1e-6, "%s: converged" % label, r)
    for i, m in passes:
        v = (int(m.group(1)), float(m.group(2)), float(m.group(3)), float(m.group(4)),
             float(m.group(5)))
        c.check(m.group(0) == " %3d%18.10f%15.10f%13.8f%9.1f" % v, "%s: format %r"
                % (label, m.group(0)), r)
        if fitted:
            c.check(re.fullmatch(r"EJ= *-?\d+\.\d{8}", r.lines[i - 1]) is not None,
                    "%s: EJ= line before pass %d" % (label, v[0]), r)
    c.check(" no convergence!" not in r.lines, "%s: no 'no convergence'" % label, r)
    e_line = e2e.index(r.lines, lambda l: l.startswith(" E = "))
    c.check(passes and e_line > passes[-1][0] and
            re.fullmatch(r" E = +-?\d+\.\d{8}", r.lines[e_line]) is not None,
            "%s: ' E = ' after the passes" % label, r)
    c.has_line(r, "eng>$Energy", "%s: energy block" % label)
    return e_line + 1


if e2e.part("hf"):
    for name, key in (("h2o", "h2o"), ("ch3", "ch3"), ("ethanol", "ethanol")):
        want = geometry["molecules"][name]["energy"]
        r = run(name, "hf")
        check_scf(r, "HF %s" % name, False)
        c.check(abs(scf_energy(r) - want) < 1e-8, "HF %s: %.10f against psi4 (pk) %.10f"
                % (name, scf_energy(r), want), r)
        c.check(abs(energy(r) - scf_energy(r)) < 1e-8, "HF %s: energy block %.10f" %
                (name, energy(r)), r)
        c.check("E2 = " not in r.stdout and "EJ=" not in r.stdout, "HF %s: no RI lines" % name, r)
        stored = run(name, "hf", groups="$scf convergence=1e-8 $end\n", nodes=2)
        c.check(abs(energy(stored) - scf_energy(r)) < 1e-8, "HF %s: %.10f against the stored "
                "route %.10f" % (name, scf_energy(r), energy(stored)), stored)

if e2e.part("rihf"):
    for name in ("h2o", "ch3", "ethanol"):
        want = psi4["rihf"][name]
        r = run(name, "rihf")
        check_scf(r, "RIHF %s" % name, True)
        c.check(abs(scf_energy(r) - want) < 1e-8, "RIHF %s: %.10f against psi4 (df) %.10f"
                % (name, scf_energy(r), want), r)
        c.check(abs(energy(r) - scf_energy(r)) < 1e-8, "RIHF %s: energy block" % name, r)
        routed = run(name, "rihf", groups="$scf convergence=1e-8 $end\n", nodes=2)
        c.check(abs(energy(routed) - scf_energy(r)) < 1e-8, "RIHF %s: %.10f against the "
                "distributed route %.10f" % (name, scf_energy(r), energy(routed)), routed)

if e2e.part("rimp2"):
    for name in ("h2o", "ethanol"):
        r = run(name, "rimp2")
        after = check_scf(r, "RIMP2 %s" % name, True)
        pairs = [(i, re.fullmatch(r"E\( *(\d+), *(\d+)\) = +(-?\d+\.\d{7})", l))
                 for i, l in enumerate(r.lines)]
        pairs = [(i, m) for i, m in pairs if m]
        occupied = {"h2o": 5, "ethanol": 13}[name]
        order = [(j, i) for i in range(occupied) for j in range(i + 1)]
        c.check([(int(m.group(1)), int(m.group(2))) for _, m in pairs] == order,
                "RIMP2 %s: pair lines (0,0), (0,1), (1,1), ..." % name, r)
        c.check(pairs and pairs[0][0] > after, "RIMP2 %s: pairs after the orbitals" % name, r)
        e2_at = [i for i, l in enumerate(r.lines) if re.fullmatch(r"E2 = +-?\d+\.\d{7}", l)]
        e2 = [float(r.lines[i][5:]) for i in e2_at]
        c.check(len(e2) == 1 and pairs and e2_at[0] == pairs[-1][0] + 1,
                "RIMP2 %s: one E2 line after the pairs" % name, r)
        total = sum(float(m.group(3)) for _, m in pairs)
        c.check(e2 and abs(total - e2[0]) < 1e-7 * len(pairs), "RIMP2 %s: pairs %.7f add up to "
                "E2 %.7f" % (name, total, e2[0] if e2 else 0), r)
        want, want2 = psi4["rimp2"][name], psi4["rimp2_correlation"][name]
        c.check(e2 and abs(e2[0] - want2) < 1e-7, "RIMP2 %s: E2 %.7f against psi4 %.10f" %
                (name, e2[0] if e2 else 0, want2), r)
        c.check(abs(energy(r) - want) < 1e-8, "RIMP2 %s: energy block %.10f against psi4 "
                "(DF-MP2) %.10f" % (name, energy(r), want), r)
        c.check(abs(scf_energy(r) - psi4["rihf"][name]) < 1e-8, "RIMP2 %s: reference" % name, r)

if e2e.part("ritest"):
    r = run("h2o", "rihf", task="ritest", groups="")
    c.check(r.returncode == 0, "RITEST: exit 0", r)
    rows = [re.fullmatch(r" +(\d+) +(\d+) +(-?\d+\.\d{8}) +(-?\d+\.\d{8})", l) for l in r.lines]
    rows = [m for m in rows if m]
    order = [(j, i) for i in range(24) for j in range(i + 1)]
    c.check([(int(m.group(1)), int(m.group(2))) for m in rows] == order,
            "RITEST: one line per pair (0,0), (0,1), (1,1), ... (%d lines)" % len(rows), r)
    c.check(all(float(m.group(4)) >= 0 for m in rows), "RITEST: errors never negative", r)
    c.check(all(float(m.group(3)) > 0 for m in rows), "RITEST: self-repulsions positive", r)
    c.check(max(float(m.group(4)) for m in rows) < 1e-2 * max(float(m.group(3)) for m in rows),
            "RITEST: small errors for the RI set", r)
    r = run("h2o", "rihf", task="ritest", groups="", nodes=2)
    c.check(r.returncode != 0, "RITEST on 2 processes: non-zero exit", r)
    c.contains(r, "\n The task RITEST runs on one process only: start it with mpiexec -n 1 "
                  "(2 processes were started)\n")

if e2e.part("riopt"):
    h2 = "$molecule units=bohr\n cartesian\n  1 0.0 0.0 0.0\n  1 0.0 0.0 1.4\n$end\n"
    text = "$control theory=rihf task=riopt basis=cc-pvdz-ri.in $end\n" + h2
    r = e2e.run(text, env={"basis": basis_dir})
    c.check(r.returncode == 0, "RIOPT: exit 0", r)
    xs = [l for l in r.lines if re.fullmatch(r"x= *\d+\.\d{6}", l)]
    c.check(len(xs) >= 4, "RIOPT: one x= line per exponent (%d)" % len(xs), r)
    its = [re.fullmatch(r"iter= *(\d+) E= *(-?\d+\.\d{12}) dE= *(-?\d+\.\d{12}) "
                        r"g= *(\d+\.\d{12}) d= *(\d+\.\d{12}) e= *(-?\d+\.\d{8})", l)
           for l in r.lines if l.startswith("iter=")]
    c.check(its and all(its), "RIOPT: iteration lines", r)
    its = [m for m in its if m]
    c.check([int(m.group(1)) for m in its] == list(range(len(its))), "RIOPT: iter 0..", r)
    c.check(all(float(m.group(2)) <= 0 for m in its), "RIOPT: fitting error never positive", r)
    # The objective (fitting error plus penalty) never falls; for H2 the penalty on two nearly
    # equal hydrogen exponents outweighs the tiny fitting error and moves them apart slowly.
    objective = [float(m.group(2)) + float(m.group(6)) for m in its]
    c.check(all(b >= a - 1e-12 for a, b in zip(objective, objective[1:])),
            "RIOPT: the objective grows: %s" % objective, r)
    c.check(its and float(its[-1].group(6)) > float(its[0].group(6)),
            "RIOPT: the penalty shrinks as the exponents move apart", r)
    c.check(("\n CONVERGED!\n" in r.stdout) != ("\n no convergence in 32 iterations: the fitting "
                                                  "basis of the last evaluation follows\n"
                                                  in r.stdout), "RIOPT: how it ended", r)
    c.check(r.stdout.count("(ij|ij):") == 2 and "D:" in r.lines, "RIOPT: (ij|ij): and D:", r)
    c.check(sum(l.startswith("bas>") for l in r.lines) > 4, "RIOPT: the basis on bas> lines", r)
    r = e2e.run(text, nodes=3, env={"basis": basis_dir})
    c.check(r.returncode != 0, "RIOPT on 3 processes: non-zero exit", r)
    c.contains(r, "\n The task RIOPT runs on one process only: start it with mpiexec -n 1 "
                  "(3 processes were started)\n")

if e2e.part("stops"):
    for nodes in (2, 3):
        r = run("h2o", "hf", nodes=nodes)
        c.check(r.returncode != 0, "%d processes: non-zero exit" % nodes, r)
        c.contains(r, "\n The in-core path ($integral direct=-1) runs on one process only: start "
                      "it with mpiexec -n 1 (%d processes were started)\n" % nodes)
        c.check(r.stdout.count("runs on one process only") == 1, "%d processes: one message"
                % nodes, r)
    cases = [
        ("ch3", "rimp2", "", "\n theory RIMP2 on the in-core path needs a closed-shell reference"),
        ("h2o", "cisd", "", "\n theory CISD on the in-core path needs an unrestricted reference: "
                            "give $scf restrict=0 $end\n"),
        ("h2o", "mp2", "", "\n theory MP2 is not a method of the in-core path"),
    ]
    for name, theory, extra, message in cases:
        r = run(name, theory, groups=INCORE + extra)
        c.check(r.returncode != 0, "%s %s: non-zero exit" % (name, theory), r)
        c.contains(r, message, "%s %s: %r" % (name, theory, message))
        c.check("One-Electron Integrals" not in r.stdout and HEADER not in r.lines,
                "%s %s: stops before any integral" % (name, theory), r)
    r = run("h2o", "hf", task="gradient")
    c.check(r.returncode != 0, "gradient: non-zero exit", r)
    c.contains(r, "\n the in-core path ($integral direct=-1) computes energies only")

c.finish()

"""The CI(n) front end end to end: `theory=ci(n) state=0,3` on water/6-31G with the O 1s frozen
(the basis file and geometry of ../correlation/reference/ci_front_psi4.py) against psi4 1.3.2
detci (ci_front_psi4.json beside that script): the ground state to 1e-8 Eh, the singlet excited
root among our states (our solver also finds the triplets, which psi4 skips), the dipole of the
CI one-particle density against psi4's `opdm` dipole, "Energy" and "Ec", the printed orbital
Lagrangian (its frozen-core column zero); the same results on 1, 2 and 3 processes; with no
frozen core (E0 the nuclear repulsion); the stops."""

import json
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
data_dir = os.path.join(source, "tests", "correlation", "data")
with open(os.path.join(source, "tests", "correlation", "reference", "ci_front_psi4.json")) as f:
    psi4 = json.load(f)["results"]

MOLECULE = ("$molecule units=bohr\n cartesian\n  8 0.1 -0.2 0.15\n  1 1.5 0.9 -0.4\n"
            "  1 -1.3 1.1 0.3\n$end\n")
N = 13  # basis functions
STATE = re.compile(r"^ CI State +(\d+): Energy = +(-?\d+\.\d{8})$")


def run(level, nodes=1, task="energy", groups="", state="0,3", scf=""):
    text = ("$control theory=ci(%d) task=%s state=%s basis=basis_6-31g_ho.in $end\n"
            "$scf convergence=1e-9%s $end\n" % (level, task, state, scf))
    return e2e.run(text + groups + MOLECULE, nodes=nodes, env={"basis": data_dir})


def lagrangian(r):
    """The printed Lagrangian: column b of N values after "ci_Yno(b,0):"."""
    cols = {}
    for k, line in enumerate(r.lines):
        m = re.fullmatch(r"ci_Yno\((\d+),0\):", line)
        if m:
            cols[int(m.group(1))] = [float(x) for x in r.lines[k + 1:k + 1 + N]]
    return cols


def eng_dipole(r):
    for line in r.lines:
        if line.startswith("eng> D="):
            return [float(x) for x in line[7:].split()]
    return None


def check_level(level, nt, mt):
    ref = psi4["ci%d" % level]
    runs = e2e.on_nodes(lambda nodes: run(level, nodes))
    for nodes, r in zip((1, 2, 3), runs):
        label = "ci(%d) on %d" % (level, nodes)
        c.check(r.returncode == 0, "%s: exit 0" % label, r)
        header = " CI: Nc=1 No=4 Nv=8 K=%d NT=%d MT=%d NE=3 IE=0" % (level, nt, mt)
        c.check(header in r.lines, "%s: header %r" % (label, header), r)
        c.check(any(re.fullmatch(r" E0= *-?\d+\.\d{10}", l) for l in r.lines),
                "%s: E0 line" % label, r)
        states = [(int(m.group(1)), float(m.group(2))) for m in map(STATE.match, r.lines) if m]
        c.check([s for s, _ in states] == [0, 1, 2], "%s: three states" % label, r)
        e = e2e.eng_energy(r)
        c.check(e is not None and abs(e - ref["roots"][0]) < 1e-8,
                "%s: ground state %s against psi4 %.10f" % (label, e, ref["roots"][0]), r)
        # psi4's first excited singlet is one of our states (printed to 8 decimals).
        c.check(any(abs(x - ref["roots"][1]) < 1.5e-8 for _, x in states),
                "%s: psi4's singlet %.10f among %s" % (label, ref["roots"][1], states), r)
        ec = [l for l in r.lines if " Ec =" in l]
        escf = [float(l.split("=")[1]) for l in r.lines if l.startswith(" Total   Energy =")]
        c.check(ec and escf and e is not None and
                abs(float(ec[0].split("Ec =")[1]) - (e - escf[0])) < 2e-8,
                "%s: Ec is E - ESCF" % label, r)
        d = eng_dipole(r)
        c.check(d is not None and
                max(abs(a - b) for a, b in zip(d, ref["dipole_root0_au"])) < 2e-7,
                "%s: CI dipole %s against psi4 %s" % (label, d, ref["dipole_root0_au"]), r)
        w = lagrangian(r)
        c.check(sorted(w) == list(range(N)) and all(len(v) == N for v in w.values()),
                "%s: Lagrangian of %d columns" % (label, N), r)
        c.check(w.get(0) == [0.0] * N, "%s: frozen-core column zero" % label, r)
        c.check(any(abs(x) > 1e-3 for b in range(1, N) for x in w.get(b, [])),
                "%s: active columns filled" % label, r)
    # The same numbers on every process count.
    w1, e1 = lagrangian(runs[0]), e2e.eng_energy(runs[0])
    for nodes, r in zip((2, 3), runs[1:]):
        w = lagrangian(r)
        c.check(e2e.eng_energy(r) == e1 and eng_dipole(r) == eng_dipole(runs[0]),
                "ci(%d): energy and dipole on %d processes as on one" % (level, nodes), r)
        c.check(sorted(w) == sorted(w1) and
                all(abs(a - b) < 1e-8 for k in w1 for a, b in zip(w1[k], w[k])),
                "ci(%d): Lagrangian on %d processes as on one" % (level, nodes), r)


if e2e.part("ci2"):
    check_level(2, 1425, 1024)

if e2e.part("ci3"):
    check_level(3, 12625, 5376)

if e2e.part("nocore"):
    # No frozen core: E0 is the nuclear repulsion and the Lagrangian's first column is filled.
    ref = psi4["ci2_all"]
    for nodes in (1, 3):
        r = run(2, nodes, scf=" core=0")
        label = "ci(2), no core, on %d" % nodes
        header = " CI: Nc=0 No=5 Nv=8 K=2 NT=2241 MT=1600 NE=3 IE=0"
        c.check(r.returncode == 0 and header in r.lines, "%s: header" % label, r)
        e0 = [float(l[4:]) for l in r.lines if l.startswith(" E0=")]
        c.check(e0 and abs(e0[0] - ref["nuclear"]) < 1e-9,
                "%s: E0 %s is the nuclear repulsion %.10f" % (label, e0, ref["nuclear"]), r)
        e = e2e.eng_energy(r)
        c.check(e is not None and abs(e - ref["roots"][0]) < 1e-8,
                "%s: ground state %s against psi4 %.10f" % (label, e, ref["roots"][0]), r)
        d = eng_dipole(r)
        c.check(d is not None and
                max(abs(a - b) for a, b in zip(d, ref["dipole_root0_au"])) < 2e-7,
                "%s: CI dipole %s against psi4 %s" % (label, d, ref["dipole_root0_au"]), r)
        c.check(any(abs(x) > 1e-3 for x in lagrangian(r).get(0, [])),
                "%s: first column of the Lagrangian filled" % label, r)

if e2e.part("stops"):
    for task, groups, state, message in (
            ("gradient", "", "0,3", "has no analytic gradient"),
            ("energy", "$integral direct=1 $end\n", "0,3", "needs the stored two-electron"),
            ("energy", "", "3,3", "is not one of the 3 states")):
        r = run(2, task=task, groups=groups, state=state)
        c.check(r.returncode != 0 and message in r.stdout + r.stderr and
                "Hartree-Fock Equations" not in r.stdout,
                "ci(2) %s %s state=%s: refused before the reference" % (task, groups.strip(),
                                                                        state), r)

c.finish()

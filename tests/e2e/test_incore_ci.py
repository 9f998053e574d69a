"""The in-core CI and coupled-cluster drivers end to end ($integral direct=-1, $scf restrict=0, one
process): CISD, CISDT, CID and CI(n) of water, hydrogen fluoride and singlet CH2 and UCI(n) of
water against psi4 1.3.2 detci on the same (restricted, frozen-core) orbitals
(tests/incore/data/incore_ci_psi4.json, written by tests/incore/tools/incore_ci_psi4.py); the CIS
and CISD roots of water in STO-3G against detci's roots of the whole M_s = 0 space (the
spin-orbital drivers hold every M_s, so each triplet appears three times); CID and CCD of water
and CID, CISD and CCD of the methyl radical against the spin-orbital numpy reference
(tests/correlation/reference/cc_spin_orbital*.json); the printed lines; the energy block holding
the ground-state energy; the stop on 2 and 3 processes."""

import json
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
with open(os.path.join(source, "tests", "e2e", "data", "hf_reference.json")) as f:
    geometry = json.load(f)
with open(os.path.join(source, "tests", "incore", "data", "incore_ci_psi4.json")) as f:
    psi4 = json.load(f)
with open(os.path.join(source, "tests", "correlation", "reference", "cc_spin_orbital.json")) as f:
    numpy_closed = json.load(f)["results"]
with open(os.path.join(source, "tests", "correlation", "reference",
                       "cc_spin_orbital_open.json")) as f:
    numpy_open = json.load(f)["results"]

# The molecules of the detci references in the form of hf_reference.json.
molecules = {"bohr_in_angstrom": geometry["bohr_in_angstrom"], "molecules": {}}
z = {"H": 1, "C": 6, "O": 8, "F": 9}
for name, text in psi4["geometries_angstrom"].items():
    atoms = [l.split() for l in text.splitlines()[1:]]
    molecules["molecules"][name] = {
        "atoms_angstrom": [[z[a[0]]] + [float(x) for x in a[1:]] for a in atoms]}
molecules["molecules"]["ch3"] = geometry["molecules"]["ch3"]

GROUPS = "$integral direct=-1 $end\n$scf restrict=0 $end\n"
TOL = 1e-8


def run(name, theory, basis="sto-3g", state=None, nodes=1):
    control = "$control theory=%s task=energy basis=%s.in%s $end\n" % (
        theory, basis, "" if state is None else " state=%d" % state)
    return e2e.run(control + e2e.reference_molecule(molecules, name) + GROUPS, nodes=nodes,
                   env={"basis": basis_dir})


def energy(r):
    e = e2e.eng_energy(r)
    return float("nan") if e is None else e


def near(label, r, got, want, tol=TOL):
    c.check(r.returncode == 0, "%s: exit 0" % label, r)
    c.check(abs(got - want) < tol, "%s: %.10f against %.10f (%.1e)" % (label, got, want,
                                                                      abs(got - want)), r)


def values(r, pattern):
    return [float(m.group(1)) for m in (re.fullmatch(pattern, l) for l in r.lines) if m]


def same_sets(label, r, ours, theirs, tol=TOL):
    """Every root of either list below the other's highest is a root of the other."""
    top = min(max(ours), max(theirs)) - 1e-6
    for a, b, what in ((ours, theirs, "ours in psi4's"), (theirs, ours, "psi4's in ours")):
        worst = max((min(abs(x - y) for y in b) for x in a if x < top), default=0.0)
        c.check(worst < tol, "%s: roots %s (worst %.1e)" % (label, what, worst), r)


if e2e.part("closed"):
    for name in ("h2o", "hf", "ch2"):
        ref = psi4["results"]["%s/sto-3g" % name]
        for theory, key in (("cisd", "cisd"), ("cisdt", "cisdt"), ("cid", "cid")):
            r = run(name, theory)
            near("%s STO-3G %s" % (name, theory), r, energy(r), ref[key])
        for level in (2, 3, 4):
            # In CH2 the lowest state of the reference and the singles is a triplet (M_s = 1
            # among them), which CI(n) of one state follows: six states hold the singlet.
            states = 6 if name == "ch2" else None
            r = run(name, "ci(%d)" % level, state=states)
            last = values(r, r"   E = +(-?\d+\.\d{10}), dE = +-?\d+\.\d{10}")[-(states or 1):]
            got = min(last, key=lambda e: abs(e - ref["ci%d" % level])) if last else 0.0
            near("%s STO-3G ci(%d)" % (name, level), r, got, ref["ci%d" % level])
            if states is None:
                near("%s STO-3G ci(%d) energy block" % (name, level), r, energy(r), got, 1e-10)
    ref = psi4["results"]["h2o/sto-3g"]
    for theory, key in (("uci(2)", "ci2"), ("uci(3)", "ci3"), ("uci(4)", "ci4")):
        r = run("h2o", theory)
        near("h2o STO-3G %s" % theory, r, energy(r), ref[key])
    for theory in ("cid", "ccd"):
        r = run("h2o", theory)
        near("h2o STO-3G %s against numpy" % theory, r, energy(r),
             numpy_closed["h2o/sto-3g"][theory])

if e2e.part("ccpvdz"):
    for name, theories in (("h2o", ("cisd", "cid", "ccd")), ("hf", ("cisd", "cid")),
                           ("ch2", ("cisd",))):
        ref = psi4["results"]["%s/cc-pvdz" % name]
        for theory in theories:
            r = run(name, theory, basis="cc-pvdz")
            if theory != "ccd":
                near("%s cc-pVDZ %s" % (name, theory), r, energy(r), ref[theory])
            if name == "h2o" and theory != "cisd":
                near("h2o cc-pVDZ %s against numpy" % theory, r, energy(r),
                     numpy_closed["h2o/cc-pvdz"][theory])
    r = run("hf", "ci(2)", basis="cc-pvdz")
    near("hf cc-pVDZ ci(2)", r, energy(r), psi4["results"]["hf/cc-pvdz"]["ci2"])

if e2e.part("roots"):
    ref = psi4["results"]["h2o/sto-3g"]
    r = run("h2o", "cis")
    cis = values(r, r" E = +(-?\d+\.\d{8})  dE = +-?\d+\.\d{8}")
    # O = 8 occupied and V = 4 virtual spin orbitals.
    c.check(len(cis) == 32, "CIS: 32 roots (%d)" % len(cis), r)
    # The reference and the CIS roots form detci's ex_level 1 spectrum (the roots are printed
    # with 8 decimals).
    same_sets("h2o STO-3G CIS", r, [ref["scf"]] + cis, ref["cis_roots"], 1.5e-8)
    r = run("h2o", "cisd")
    final = values(r, r" E = +(-?\d+\.\d{10})")
    c.check(len(final) == 16, "CISD: 16 final roots (%d)" % len(final), r)
    heads = [i for i, l in enumerate(r.lines) if re.fullmatch(r"ITERATION +\d+:", l)]
    c.check(heads and [int(r.lines[i].split()[1][:-1]) for i in heads] == list(range(len(heads)))
            and all(r.lines[i - 1] == "" for i in heads), "CISD: ITERATION 0.. after empty lines",
            r)
    c.check(all(all(re.fullmatch(r" g=\d\.\d{8}", l) for l in r.lines[i + 1:i + 17])
                for i in heads), "CISD: 16 g= lines per pass", r)
    same_sets("h2o STO-3G CISD", r, final, ref["cisd_roots"])
    near("h2o STO-3G CISD energy block", r, energy(r), final[0] if final else 0.0, 1e-10)

if e2e.part("open"):
    for basis in ("sto-3g", "cc-pvdz"):
        for theory in ("cid", "cisd", "ccd"):
            r = run("ch3", theory, basis=basis)
            near("ch3 %s %s against numpy" % (basis, theory), r, energy(r),
                 numpy_open["ch3/%s" % basis][theory])

if e2e.part("lines"):
    r = run("h2o", "ccd")
    its = [re.fullmatch(r" iter = +(\d+)  E = +(-?\d+\.\d{8})  g = +(\d+\.\d{7})", l)
           for l in r.lines if l.startswith(" iter =")]
    c.check(its and all(its), "CCD: iteration lines", r)
    c.check([int(m.group(1)) for m in its if m] == list(range(len(its))), "CCD: iter 0..", r)
    c.check(any(re.fullmatch(r"E2        = +-?\d+\.\d{8}", l) for l in r.lines), "CCD: E2", r)
    finals = values(r, r" E = +(-?\d+\.\d{10})")
    c.check(len(finals) == 2 and abs(finals[1] - energy(r)) < 1e-10,
            "CCD: two energy lines, the second in the energy block", r)
    r = run("h2o", "cisdt")
    first_cis = e2e.index(r.lines, lambda l: re.fullmatch(r" E = +-?\d+\.\d{8}  dE = .*", l))
    first_iter = e2e.index(r.lines, lambda l: l.startswith(" iter ="))
    c.check(0 < first_cis < first_iter, "CISDT: the CIS roots, then the iterations", r)
    r = run("h2o", "ci(3)", state=3)
    c.has_line(r, " Configuration Interaction:")
    c.has_line(r, " N =  3: No =   56, Nv =    4, No*Nv =      224")
    c.has_line(r, " states followed: 3")
    c.check(r.stdout.count("\n excitation level = ") == 2, "CI(3): levels 2 and 3", r)
    states = values(r, r"   E = +(-?\d+\.\d{10}), dE = +-?\d+\.\d{10}")
    c.check(len(states) == 6 and abs(states[3] - energy(r)) < 1e-10,
            "CI(3): three states per level, state 0 in the energy block", r)
    r = run("h2o", "uci(2)")
    c.has_line(r, " No =  4,  4  Nv =  2,  2")
    c.has_line(r, " K =  2: NAA =      6, NBB =      6, NT =       76")
    c.has_line(r, " states followed: 1")
    c.has_line(r, " excitation level =  2, N =      93")

if e2e.part("stops"):
    for nodes in (2, 3):
        r = run("h2o", "cisd", nodes=nodes)
        c.check(r.returncode != 0, "CISD on %d processes: non-zero exit" % nodes, r)
        c.contains(r, "\n The in-core path ($integral direct=-1) runs on one process only: start "
                      "it with mpiexec -n 1 (%d processes were started)\n" % nodes)

c.finish()

"""Closed-shell CID, CISD, CCD, CCSD and CC2 end to end (theory keyword through the dispatcher,
the integral transformation and the amplitude iteration) against psi4 1.3.2
(../correlation/reference/cc_psi4.json, made by cc_psi4.py beside it): water in STO-3G and
cc-pVDZ with the O 1s orbital frozen, H2 and He in cc-pVDZ; the printed lines on 1, 2 and 3
processes; the stored all-virtual integrals (`$ci v4=1`) against the AO ladder; the stops; the
connected triples after CCSD (CCSD4T, CCSD4T#1, CCSD4T#2) against psi4's CCSD(T) and the
spin-orbital E[4]T and E[5]ST of tests/tools/cc_spin_orbital.py; CCD4S and CCD4ST (the
fourth-order singles and triples of the CCD doubles) against the same tool.

The geometries are given in bohr, converted with psi4's constant."""

import json
import math
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
with open(os.path.join(source, "tests", "e2e", "data", "hf_reference.json")) as f:
    hf_reference = json.load(f)
with open(os.path.join(source, "tests", "correlation", "reference", "cc_psi4.json")) as f:
    psi4 = json.load(f)["results"]
# CCD, which psi4 1.3.2 has only density-fitted: the spin-orbital numpy reference of
# tests/tools/cc_spin_orbital.py on psi4's integrals (it reproduces psi4's CCSD and CID to 1e-11).
with open(os.path.join(source, "tests", "correlation", "reference", "cc_spin_orbital.json")) as f:
    spin_orbital = json.load(f)["results"]

# The two-electron systems at the geometries of cc_psi4.py.
BOHR = hf_reference["bohr_in_angstrom"]
SMALL = {"h2": [[1, 0.0, 0.0, 0.0], [1, 0.0, 0.0, 0.74]], "he": [[2, 0.0, 0.0, 0.0]]}

ITERATION = re.compile(r"^ it\.( *\d+): E =( *-?\d+\.\d{10}), T =( *\d+\.\d{8}), G =( *\d+\.\d{10})$")
DIIS = re.compile(r"^ diis:(( +-?\d+\.\d{5})+)$")
DOUBLES = re.compile(r"^ [ \d]\d,[ \d]\d -> [ \d]{2}\d,[ \d]{2}\d : [ -]\d\.\d{7}$")
SINGLES = re.compile(r"^ [ \d]\d    -> [ \d]{2}\d     : [ -]\d\.\d{7}$")


def molecule(name):
    if name in SMALL:
        lines = ["$molecule units=bohr", " cartesian"]
        lines += ["  %d %.12f %.12f %.12f" % (a[0], a[1] / BOHR, a[2] / BOHR, a[3] / BOHR)
                  for a in SMALL[name]]
        return "\n".join(lines) + "\n$end\n"
    return e2e.reference_molecule(hf_reference, name)


def cc(name, theory, basis="cc-pvdz", groups="", nodes=1, task="energy"):
    text = "$control theory=%s task=%s basis=%s.in $end\n" % (theory, task, basis)
    text += "$scf convergence=1e-9 $end\n" + groups
    return e2e.run(text + molecule(name), nodes=nodes, env={"basis": basis_dir})


def result_energy(r, method):
    for line in r.lines:
        m = re.fullmatch(r" E\(%s\) = +(-?\d+\.\d{10}), E\(corr\)= *(-?\d+\.\d{10})" %
                         re.escape(method), line)
        if m:
            return float(m.group(1)), float(m.group(2))
    return None, None


def check_run(r, label, method, no, nv, singles, ao_ladder_cid=False):
    """The printed report of one amplitude method; returns the energy of the energy block."""
    c.check(r.returncode == 0, "%s: exit 0" % label, r)
    c.contains(r, "\n Integral Transformation:\n", "%s: transformation" % label)
    lines = e2e.method_block(r, method)
    if ao_ladder_cid:
        header = " No=%d, Nv=%d, Nvvoo=%d" % (no, nv, nv * nv * no * no)
    elif singles:
        header = " No=%2d, Nv=%3d, Nvo=%5d, Nvvoo=%9d" % (no, nv, no * nv, nv * nv * no * no)
    else:
        header = " No=%2d, Nv=%3d, Nvvoo=%9d" % (no, nv, nv * nv * no * no)
    c.check(len(lines) > 3 and lines[1] == header, "%s: header %r" % (label, header), r)
    c.contains(r, "\n\n %s:\n" % method, "%s: blank lines before the header" % label)
    c.check(len(lines) > 3 and re.fullmatch(r"     E\(2\)  = *-?\d+\.\d{10}", lines[2]),
            "%s: E(2) line" % label, r)
    its = [(k, ITERATION.match(l)) for k, l in enumerate(lines) if l.startswith(" it.")]
    c.check(its and all(m for _, m in its), "%s: iteration lines" % label, r)
    its = [(k, m) for k, m in its if m]
    c.check([int(m.group(1)) for _, m in its] == list(range(len(its))),
            "%s: passes from 0" % label, r)
    # A " diis:" line after every pass but the last, newest slot first, summing to one.
    for n, (k, m) in enumerate(its[:-1]):
        d = DIIS.match(lines[k + 1]) if k + 1 < len(lines) else None
        c.check(d is not None, "%s: diis line after pass %d" % (label, n), r)
        if d:
            cs = [float(x) for x in d.group(1).split()]
            c.check(len(cs) == min(n + 1, 5) and abs(sum(cs) - 1) < 1e-4,
                    "%s: diis coefficients of pass %d: %s" % (label, n, cs), r)
    c.check(sum(1 for l in lines if l.startswith(" diis:")) == len(its) - 1,
            "%s: one diis line fewer than passes" % label, r)
    if its:
        c.check(float(its[-1][1].group(4)) <= 1e-9, "%s: converged" % label, r)
    c.check(" no convergence!" not in lines, "%s: no 'no convergence'" % label, r)
    total = e2e.eng_energy(r)
    c.check(total is not None, "%s: energy block" % label, r)
    if method in ("CCD", "CISD", "CCSD", "CC2"):
        e, corr = result_energy(r, method)
        c.check(e is not None and total is not None and abs(e - total) < 1e-9,
                "%s: result line %s against eng> %s" % (label, e, total), r)
        c.check(e is not None and abs(corr - float(its[-1][1].group(2))) < 1e-10,
                "%s: E(corr) is the energy of the last pass" % label, r)
    else:
        c.check(not any(l.startswith(" E(") for l in lines), "%s: no result line" % label, r)
    if singles and method != "CID":
        t = [l for l in lines if l.startswith(" T1 = ")]
        c.check(len(t) == 1 and re.fullmatch(r" T1 = +\d\.\d{7}, T2 = +\d\.\d{7}", t[0]),
                "%s: T1, T2 line" % label, r)
    for l in lines:
        if "->" in l:
            c.check(DOUBLES.match(l) or SINGLES.match(l), "%s: amplitude line %r" % (label, l), r)
    return total, lines


def same_lines(a, b, label, r):
    """Two runs' method blocks agree line by line (energies to the printed 1e-10)."""
    c.check(a == b, "%s: the same lines" % label, r)


if e2e.part("water"):
    # CCSD of water on 1, 2 and 3 processes, STO-3G and cc-pVDZ, against psi4 (ccenergy).
    for basis, no, nv in (("sto-3g", 4, 2), ("cc-pvdz", 4, 19)):
        want = psi4["h2o/%s" % basis]["ccsd"]["total"]
        blocks = []
        for nodes, r in zip((1, 2, 3),
                            e2e.on_nodes(lambda nodes: cc("h2o", "ccsd", basis, nodes=nodes))):
            label = "water/%s CCSD on %d" % (basis, nodes)
            e, lines = check_run(r, label, "CCSD", no, nv, True)
            c.check(e is not None and abs(e - want) < 1e-8,
                    "%s: %.10f against psi4 %.10f" % (label, e or 0, want), r)
            # Tighter against the spin-orbital CCSD on psi4's integrals (the quartic singles
            # terms of the residual move the energy by 2e-9 Eh in STO-3G).
            so = spin_orbital["h2o/%s" % basis]["ccsd"]
            c.check(e is not None and abs(e - so) < 5e-10,
                    "%s: %.10f against the spin-orbital CCSD %.12f" % (label, e or 0, so), r)
            c.contains(r, " time: CCSD Energy", "%s: timer" % label)
            for t in ("vvoooo terms", "vvvooo terms", "vvvvoo terms"):
                c.check(any(l.startswith(" time: " + t) for l in r.lines),
                        "%s: timer %s" % (label, t), r)
            blocks.append(lines)
        for nodes in (2, 3):
            same_lines(blocks[0], blocks[nodes - 1], "water/%s CCSD on 1 and %d" % (basis, nodes), r)
        # The stored all-virtual integrals give the energy of the AO ladder.
        r = cc("h2o", "ccsd", basis, groups="$ci v4=1 $end\n", nodes=3)
        e4, _ = check_run(r, "water/%s CCSD v4=1" % basis, "CCSD", no, nv, True)
        c.check(e4 is not None and e is not None and abs(e4 - e) < 1e-10,
                "water/%s CCSD: stored vvvv %s against the AO ladder %s" % (basis, e4, e), r)

if e2e.part("methods"):
    # CISD (detci), CID (detci, doubles only) and CC2 (ccenergy) against psi4, CCD against the
    # spin-orbital reference, each with the AO ladder on 1 process and the stored all-virtual
    # integrals on 3.
    for basis, no, nv in (("sto-3g", 4, 2), ("cc-pvdz", 4, 19)):
        for theory, method, singles in (("cisd", "CISD", True), ("cid", "CID", False),
                                        ("cc2", "CC2", True), ("ccd", "CCD", False)):
            energies = []
            for nodes, v4 in ((1, 0), (3, 1)):
                label = "water/%s %s on %d, v4=%d" % (basis, method, nodes, v4)
                r = cc("h2o", theory, basis, groups="$ci v4=%d $end\n" % v4, nodes=nodes)
                e, _ = check_run(r, label, method, no, nv, singles,
                                 ao_ladder_cid=method == "CID" and v4 == 0)
                energies.append(e)
                if theory == "ccd":
                    want, tol, who = spin_orbital["h2o/%s" % basis][theory], 1e-9, "spin orbitals"
                else:
                    want, tol, who = psi4["h2o/%s" % basis][theory]["total"], 1e-8, "psi4"
                c.check(e is not None and abs(e - want) < tol,
                        "%s: %.10f against %s %.10f" % (label, e or 0, who, want), r)
            c.check(None not in energies and abs(energies[0] - energies[1]) < 1e-10,
                    "water/%s %s: AO ladder %s and stored vvvv %s" % (basis, method, *energies))

if e2e.part("two"):
    # Two electrons: CISD = CCSD = full CI, CID = CCD.
    for name in ("h2", "he"):
        fci = psi4["%s/cc-pvdz" % name]["fci"]["total"]
        got = {}
        for theory in ("cisd", "ccsd", "cid", "ccd"):
            r = cc(name, theory, nodes=2)
            c.check(r.returncode == 0, "%s %s: exit 0" % (name, theory), r)
            got[theory] = e2e.eng_energy(r)
        for theory in ("cisd", "ccsd"):
            c.check(got[theory] is not None and abs(got[theory] - fci) < 1e-8,
                    "%s %s %s against psi4 FCI %.10f" % (name, theory, got[theory], fci))
        c.check(None not in (got["cid"], got["ccd"]) and abs(got["cid"] - got["ccd"]) < 1e-10,
                "%s: CID %s = CCD %s" % (name, got["cid"], got["ccd"]))

TRIPLES = re.compile(r"\n E\(4\)3 = ( *-?\d+\.\d{10})(\n       \+ ( *-?\d+\.\d{10}))?"
                     r"\n E     = ( *-?\d+\.\d{10})\n")


def triples_lines(r, label, singles_part):
    """E(4)3, the singles part (None without) and E of the triples lines, and the lines as
    printed."""
    m = TRIPLES.search(r.stdout)
    c.check(m is not None and (m.group(2) is not None) == singles_part,
            "%s: the triples lines%s" % (label, " with the singles part" if singles_part else ""), r)
    if not m:
        return None, None, None, None
    part = float(m.group(3)) if m.group(3) else None
    return float(m.group(1)), part, float(m.group(4)), m.group(0)


if e2e.part("triples"):
    # CCSD4T = CCSD(T): psi4's total and (T) correction; E(4)3 = E[4]T and the "+" line = E[5]ST
    # of the spin-orbital reference; CCSD4T#2 = CCSD[T] (the same E(4)3, no singles part);
    # CCSD4T#1 = E[4]T of tau. The program's CCSD energies lie within 1e-11 Eh of psi4's
    # (STO-3G) and 3e-10 Eh (cc-pVDZ); its triples parts within 1.5e-10 of the spin-orbital ones.
    for basis, no, nv, counts in (("sto-3g", 4, 2, (1, 2, 3)), ("cc-pvdz", 4, 19, (1, 3))):
        want = psi4["h2o/%s" % basis]["ccsd(t)"]
        so = spin_orbital["h2o/%s" % basis]
        printed = []
        for nodes in counts:
            label = "water/%s CCSD4T on %d" % (basis, nodes)
            r = cc("h2o", "ccsd4t", basis, nodes=nodes)
            c.check(r.returncode == 0, "%s: exit 0" % label, r)
            lines = e2e.method_block(r, "CCSD")
            c.check(len(lines) > 3 and lines[1] == " No=%2d, Nv=%3d, Nvo=%5d, Nvvoo=%9d" %
                    (no, nv, no * nv, nv * nv * no * no), "%s: the CCSD header" % label, r)
            e_ccsd, _ = result_energy(r, "CCSD")
            e3, e3b, e, text = triples_lines(r, label, True)
            total = e2e.eng_energy(r)
            if None in (e_ccsd, e3, total):
                continue
            c.check(abs(total - want["total"]) < 1e-8,
                    "%s: %.10f against psi4 CCSD(T) %.10f" % (label, total, want["total"]), r)
            c.check(abs(e3 + e3b - want["(t)"]) < 1e-8,
                    "%s: E(4)3 + singles part %.10f against psi4 (T) %.10f" %
                    (label, e3 + e3b, want["(t)"]), r)
            c.check(abs(e3 - so["e4t"]) < 2e-10 and abs(e3b - so["e5st"]) < 2e-10,
                    "%s: E(4)3 %.10f and + %.10f against E[4]T %.12f and E[5]ST %.12f" %
                    (label, e3, e3b, so["e4t"], so["e5st"]), r)
            c.check(abs(e - total) < 1e-9 and abs(e - (e_ccsd + e3 + e3b)) < 2e-10,
                    "%s: E %.10f = E(CCSD) + E(4)3 + singles part and the energy block" % (label, e),
                    r)
            c.check(any(l.startswith(" time: vvvvooo terms") for l in r.lines),
                    "%s: timer vvvvooo terms" % label, r)
            printed.append(text)
        c.check(len(printed) == len(counts) and len(set(printed)) == 1,
                "water/%s CCSD4T: the same triples lines on %s processes" % (basis, counts))
    so = spin_orbital["h2o/cc-pvdz"]
    for theory, want_e3 in (("ccsd4t#2", so["e4t"]), ("ccsd4t#1", so["e4t_tau"])):
        label = "water/cc-pvdz %s" % theory.upper()
        r = cc("h2o", theory, "cc-pvdz", nodes=2)
        c.check(r.returncode == 0, "%s: exit 0" % label, r)
        e_ccsd, _ = result_energy(r, "CCSD")
        e3, _, e, _ = triples_lines(r, label, False)
        if None not in (e_ccsd, e3):
            c.check(abs(e3 - want_e3) < 2e-10,
                    "%s: E(4)3 %.10f against %.12f" % (label, e3, want_e3), r)
            c.check(abs(e - (e_ccsd + e3)) < 2e-10 and abs(e - e2e.eng_energy(r)) < 1e-9,
                    "%s: E = E(CCSD) + E(4)3 and the energy block" % label, r)
    # Two electrons have no triples.
    r = cc("he", "ccsd4t", nodes=2)
    e3, e3b, e, _ = triples_lines(r, "He CCSD4T", True)
    want = psi4["he/cc-pvdz"]["ccsd(t)"]["total"]
    c.check(e3 == 0 and e3b == 0 and e is not None and abs(e - want) < 1e-8,
            "He CCSD4T: no triples, E %s against psi4 %.10f" % (e, want), r)

SINGLES4 = re.compile(r"\n E\(4\)1 = ( *-?\d+\.\d{10})\n E     = ( *-?\d+\.\d{10})\n")

if e2e.part("ccd4s"):
    # CCD4S: CCD, then the fourth-order singles of its doubles: E(4)1 against the spin-orbital
    # reference (ccd4s_e41), E = E(CCD) + E(4)1 = the energy block; the same lines on every
    # process count. CCD4ST adds E[4]T of the CCD doubles (ccd4st_e43) with its E(4)3 lines.
    for basis, counts in (("sto-3g", (1, 2, 3)), ("cc-pvdz", (1, 3))):
        so = spin_orbital["h2o/%s" % basis]
        printed = []
        for nodes in counts:
            label = "water/%s CCD4S on %d" % (basis, nodes)
            r = cc("h2o", "ccd4s", basis, nodes=nodes)
            c.check(r.returncode == 0, "%s: exit 0" % label, r)
            e_ccd, _ = result_energy(r, "CCD")
            m = SINGLES4.search(r.stdout)
            c.check(m is not None and e_ccd is not None, "%s: the E(4)1 lines" % label, r)
            if not m or e_ccd is None:
                continue
            e1, e = float(m.group(1)), float(m.group(2))
            c.check(abs(e_ccd - so["ccd"]) < 1e-9,
                    "%s: E(CCD) %.10f against %.12f" % (label, e_ccd, so["ccd"]), r)
            c.check(abs(e1 - so["ccd4s_e41"]) < 1e-9,
                    "%s: E(4)1 %.10f against %.12f" % (label, e1, so["ccd4s_e41"]), r)
            c.check(abs(e - (e_ccd + e1)) < 2e-10 and abs(e - e2e.eng_energy(r)) < 1e-9,
                    "%s: E %.10f = E(CCD) + E(4)1 and the energy block" % (label, e), r)
            printed.append(m.group(0))
        c.check(len(printed) == len(counts) and len(set(printed)) == 1,
                "water/%s CCD4S: the same lines on %s processes" % (basis, counts))
    so = spin_orbital["h2o/cc-pvdz"]
    for groups in ("", "$ci v4=1 $end\n"):
        label = "water/cc-pvdz CCD4ST %s" % groups.strip()
        r = cc("h2o", "ccd4st", "cc-pvdz", groups=groups, nodes=2)
        c.check(r.returncode == 0, "%s: exit 0" % label, r)
        e_ccd, _ = result_energy(r, "CCD")
        m = SINGLES4.search(r.stdout)
        e3, _, e, _ = triples_lines(r, label, False)
        if None in (e_ccd, m, e3):
            c.check(False, "%s: the CCD, E(4)1 and E(4)3 lines" % label, r)
            continue
        e1 = float(m.group(1))
        c.check(abs(e1 - so["ccd4s_e41"]) < 1e-9 and abs(e3 - so["ccd4st_e43"]) < 1e-9,
                "%s: E(4)1 %.10f and E(4)3 %.10f against %.12f and %.12f" %
                (label, e1, e3, so["ccd4s_e41"], so["ccd4st_e43"]), r)
        c.check(abs(e - (e_ccd + e1 + e3)) < 2e-10 and abs(e - e2e.eng_energy(r)) < 1e-9,
                "%s: E %.10f = E(CCD) + E(4)1 + E(4)3 and the energy block" % (label, e), r)
        c.check(r.stdout.index("E(4)1") < r.stdout.index("E(4)3") and
                any(l.startswith(" time: vvvvooo terms") for l in r.lines),
                "%s: E(4)1 before E(4)3, timer vvvvooo terms" % label, r)

if e2e.part("stops"):
    for groups, text in (("$ci ndiis=0 $end\n", "*** error in '$ci' : ndiis=0 out of range 1..8"),
                         ("$ci ndiis=5,9 $end\n",
                          "*** error in '$ci' : ndiis=9 out of range 1..8"),
                         ("$ci iterations=0 $end\n", "*** error in '$ci' : iterations=0 below 1")):
        r = cc("h2o", "ccsd", "sto-3g", groups=groups)
        c.check(r.returncode != 0, "%s: non-zero exit" % groups.strip(), r)
        c.contains(r, text, "%s: message" % groups.strip())
    # An iteration limit that is reached is not an error: the last amplitudes, one line fewer of
    # DIIS, and " no convergence!".
    r = cc("h2o", "ccsd", "sto-3g", groups="$ci iterations=3 $end\n")
    lines = e2e.method_block(r, "CCSD")
    c.check(r.returncode == 0, "3 iterations: exit 0", r)
    c.check(sum(1 for l in lines if l.startswith(" it.")) == 3 and
            sum(1 for l in lines if l.startswith(" diis:")) == 2,
            "3 iterations: three passes, two diis lines", r)
    c.check(" no convergence!" in lines and lines.index(" no convergence!") ==
            max(k for k, l in enumerate(lines) if l.startswith(" it.")) + 1,
            "3 iterations: no convergence after the last pass", r)
    r = cc("h2o", "ccsd", "sto-3g", groups="$integral direct=1 $end\n", nodes=2)
    c.check(r.returncode != 0, "direct: non-zero exit", r)
    c.contains(r, "theory CCSD needs the stored two-electron integrals", "direct: message")
    c.check("Hartree-Fock Equations" not in r.stdout, "direct: stops before the SCF", r)
    # CC2 has no response equations: its gradient is refused before the reference.
    r = cc("h2o", "cc2", "sto-3g", task="gradient", nodes=2)
    c.check(r.returncode != 0, "CC2 gradient: non-zero exit", r)
    c.contains(r, "theory CC2 has no relaxed density and no analytic gradient",
               "CC2 gradient: message")
    c.check("Hartree-Fock Equations" not in r.stdout, "CC2 gradient: stops before the SCF", r)

c.finish()

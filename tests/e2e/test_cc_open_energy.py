"""Unrestricted CID, CISD, CCD and CCSD end to end (theory keyword through the dispatcher, the
unrestricted integral transformation and the open-shell amplitude iteration): the methyl radical
(UHF, frozen C 1s) against psi4 1.3.2's UHF CCSD (../correlation/reference/cc_open_psi4.json,
made by cc_open_psi4.py beside it) and, for CID, CISD and CCD, which psi4 1.3.2 does not have for
a UHF reference, against the spin-orbital tool tests/tools/cc_spin_orbital.py on psi4's UHF
orbitals (cc_spin_orbital_open.json; its CCSD reproduces psi4's); CCD4S and CCD4ST (the
fourth-order singles and the connected triples of the UHF CCD doubles) against the same tool; the
printed lines on 1, 2 and 3 processes; `$ci v4=1` against the AO ladder; water run unrestricted against the closed-shell
drivers; the iteration limit and the refusals. CCSD4T (UHF CCSD(T)) against psi4 1.3.2
(cc_open_triples_psi4.json, made by cc_open_triples_psi4.py), its parts and CCSD4T#1, CCSD4T#2
against the tool."""

import json
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
with open(os.path.join(source, "tests", "e2e", "data", "hf_reference.json")) as f:
    hf_reference = json.load(f)
reference = os.path.join(source, "tests", "correlation", "reference")
with open(os.path.join(reference, "cc_open_psi4.json")) as f:
    psi4 = json.load(f)["results"]
with open(os.path.join(reference, "cc_spin_orbital_open.json")) as f:
    spin_orbital = json.load(f)["results"]
with open(os.path.join(reference, "cc_open_triples_psi4.json")) as f:
    triples_psi4 = json.load(f)["energies"]

ITERATION = re.compile(r"^ it\.( *\d+): E =( *-?\d+\.\d{10}), T =( *\d+\.\d{8}), G =( *\d+\.\d{10})$")
DIIS = re.compile(r"^ diis:(( +-?\d+\.\d{5})+)$")
NORM = re.compile(r"^[tg][12]=\d+\.\d{10}$")
E2 = {"CCD": [" E(2)aa    =", " E(2)bb    =", " E(2)ab    =", " E(2)      ="],
      "CID": ["     E(2)aa=", "     E(2)bb=", "     E(2)ab=", "     E(2)  ="]}
E2["CISD"] = E2["CCSD"] = ["     E(2)a =", "     E(2)b ="] + E2["CID"]
# (NOa, NOb, NVa, NVb) with the C 1s frozen.
COUNTS = {"sto-3g": (4, 3, 3, 4), "cc-pvdz": (4, 3, 24, 25)}


def run(name, theory, basis, groups="", nodes=1, task="energy"):
    text = "$control theory=%s task=%s basis=%s.in $end\n" % (theory, task, basis)
    text += "$scf convergence=1e-9 $end\n" + groups
    return e2e.run(text + e2e.reference_molecule(hf_reference, name), nodes=nodes,
                   env={"basis": basis_dir})


def check_run(r, label, method, counts, last=True):
    """The printed report of one method; returns the energy of the energy block and the lines.
    last: the method's result line holds the final energy (not for the CCSD4T family)."""
    c.check(r.returncode == 0, "%s: exit 0" % label, r)
    c.contains(r, "\n Integral Transformation:\n", "%s: transformation" % label)
    c.contains(r, "\n\n %s:\n No=%2d,%2d, Nv=%3d,%3d\n" % ((method,) + counts), "%s: header" % label)
    lines = e2e.method_block(r, method)
    # The multipliers of the relaxed density follow the amplitudes of CCD (no timers between).
    lines = lines[:next((k for k, l in enumerate(lines) if l.startswith(" E1(")), len(lines))]
    e2 = E2[method]
    c.check(len(lines) > len(e2) + 2 and
            all(re.fullmatch(re.escape(p) + r" *-?\d+\.\d{10}", l) for p, l in zip(e2, lines[2:])),
            "%s: the E(2) lines" % label, r)
    if len(lines) > len(e2) + 2:
        parts = [float(l.split("=")[1]) for l in lines[2:2 + len(e2)]]
        c.check(abs(sum(parts[:-1]) - parts[-1]) < 2e-10, "%s: E(2) is the sum of its parts" % label)
    its = [(k, ITERATION.match(l)) for k, l in enumerate(lines) if l.startswith(" it.")]
    c.check(its and all(m for _, m in its), "%s: iteration lines" % label, r)
    its = [(k, m) for k, m in its if m]
    c.check([int(m.group(1)) for _, m in its] == list(range(len(its))), "%s: passes" % label, r)
    for n, (k, m) in enumerate(its[:-1]):
        d = DIIS.match(lines[k + 1]) if k + 1 < len(lines) else None
        c.check(d is not None, "%s: diis line after pass %d" % (label, n), r)
        if d:
            cs = [float(x) for x in d.group(1).split()]
            c.check(len(cs) == min(n + 1, 5) and abs(sum(cs) - 1) < 1e-4,
                    "%s: diis coefficients of pass %d: %s" % (label, n, cs), r)
    if method == "CISD":
        # t1=, t2=, g1=, g2= before every iteration line.
        c.check(all(k >= 4 and all(NORM.match(l) for l in lines[k - 4:k]) and
                    [l[:3] for l in lines[k - 4:k]] == ["t1=", "t2=", "g1=", "g2="] for k, _ in its),
                "%s: the four norm lines before each pass" % label, r)
    if its:
        c.check(float(its[-1][1].group(4)) <= 1e-9, "%s: converged" % label, r)
    c.check(" no convergence!" not in lines, "%s: no 'no convergence'" % label, r)
    total = e2e.eng_energy(r)
    c.check(total is not None, "%s: energy block" % label, r)
    if method == "CCSD":
        t = [l for l in lines if l.startswith(" T1=")]
        c.check(len(t) == 1 and re.fullmatch(r" T1=\d+\.\d{10}, T2=\d+\.\d{10}", t[0]),
                "%s: T1, T2 line" % label, r)
        m = re.search(r"\n E\(CCSD\) = +(-?\d+\.\d{10}), E\(corr\)= *(-?\d+\.\d{10})\n", r.stdout)
        c.check(m is not None and total is not None and
                (not last or abs(float(m.group(1)) - total) < 1e-9) and
                its and abs(float(m.group(2)) - float(its[-1][1].group(2))) < 1e-10,
                "%s: E(CCSD) line" % label, r)
        c.contains(r, " time: CCSD Energy", "%s: timer" % label)
    else:
        c.check(not any(l.startswith(" E(%s)" % method) for l in lines), "%s: no result line" % label)
    return total, lines


if e2e.part("ccsd"):
    # UHF CCSD of the methyl radical/cc-pVDZ on 1, 2 and 3 processes against psi4 (ccenergy).
    want = psi4["ch3/cc-pvdz"]["ccsd"]["total"]
    blocks = []
    for nodes, r in zip((1, 2, 3), e2e.on_nodes(
            lambda nodes: run("ch3", "ccsd", "cc-pvdz", nodes=nodes))):
        label = "ch3/cc-pvdz CCSD on %d" % nodes
        e, lines = check_run(r, label, "CCSD", COUNTS["cc-pvdz"])
        c.check(e is not None and abs(e - want) < 1e-8,
                "%s: %.10f against psi4 %.10f" % (label, e or 0, want), r)
        c.contains(r, "\n Integral Transformation:\n N= 29, Nc= 1, No= 4, 3, Nv= 24, 25",
                   "%s: transformation counts" % label)
        blocks.append(lines)
    for nodes in (2, 3):
        c.check(blocks[0] == blocks[nodes - 1], "ch3 CCSD: the same lines on 1 and %d" % nodes)
    # The spin-orbital tool reproduces psi4's UHF CCSD, so that it can stand in for CID, CISD, CCD.
    for basis in ("sto-3g", "cc-pvdz"):
        so, ps = spin_orbital["ch3/%s" % basis]["ccsd"], psi4["ch3/%s" % basis]["ccsd"]["total"]
        c.check(abs(so - ps) < 1e-9, "ch3/%s: tool CCSD %.10f against psi4 %.10f" % (basis, so, ps))

if e2e.part("methods"):
    # CID, CISD, CCD (and CCSD in STO-3G) against the spin-orbital tool, the AO ladder on 1
    # process and the stored all-virtual integrals on 3 (CISD always stores them).
    for basis in ("sto-3g", "cc-pvdz"):
        for theory in ("cid", "cisd", "ccd") + (("ccsd",) if basis == "sto-3g" else ()):
            method = theory.upper()
            want = spin_orbital["ch3/%s" % basis][theory]
            energies = []
            for nodes, v4 in ((1, 0), (3, 1)):
                label = "ch3/%s %s on %d, v4=%d" % (basis, method, nodes, v4)
                r = run("ch3", theory, basis, groups="$ci v4=%d $end\n" % v4, nodes=nodes)
                e, _ = check_run(r, label, method, COUNTS[basis])
                energies.append(e)
                c.check(e is not None and abs(e - want) < 1e-9,
                        "%s: %.10f against the spin-orbital %.10f" % (label, e or 0, want), r)
            c.check(None not in energies and abs(energies[0] - energies[1]) < 1e-10,
                    "ch3/%s %s: AO ladder %s and stored vvvv %s" % (basis, method, *energies))

SINGLES4 = {"ccd4s": re.compile(r"\n E\(4\)1 = ( *-?\d+\.\d{10})\n E     = ( *-?\d+\.\d{10})\n"),
            "ccd4st": re.compile(r"\n E\(4\)1   = ( *-?\d+\.\d{10})\n E       = ( *-?\d+\.\d{10})\n")}
TRIPLES4 = re.compile("".join(r"\n %s= ( *-?\d+\.\d{10})" % p for p in (
    r"E\(4\)aaa ", r"E\(4\)bbb ", r"E\(4\)aab ", r"E\(4\)bba ", r"E\(4\)3   ", r"E       ")) + "\n")

if e2e.part("ccd4s"):
    # CCD4S: the UHF CCD, then the fourth-order singles of its doubles, E(4)1 and the new total;
    # CCD4ST adds the connected triples of the CCD doubles, E(4)3 as the sum of its four spin
    # parts. Both against the spin-orbital tool; the same lines on every process count and with
    # the stored all-virtual integrals; the energy block holds the last total.
    for basis, runs in (("sto-3g", ((1, 0), (2, 0), (3, 1))), ("cc-pvdz", ((1, 0), (3, 1)))):
        so = spin_orbital["ch3/%s" % basis]
        for theory in ("ccd4s", "ccd4st"):
            printed = []
            for nodes, v4 in runs:
                label = "ch3/%s %s on %d, v4=%d" % (basis, theory.upper(), nodes, v4)
                r = run("ch3", theory, basis, groups="$ci v4=%d $end\n" % v4, nodes=nodes)
                total, _ = check_run(r, label, "CCD", COUNTS[basis])
                m = SINGLES4[theory].search(r.stdout)
                t = TRIPLES4.search(r.stdout)
                if m is None or (theory == "ccd4st") != (t is not None) or total is None:
                    c.check(False, "%s: the E(4) lines" % label, r)
                    continue
                e1, e = float(m.group(1)), float(m.group(2))
                c.check(abs(e1 - so["ccd4s_e41"]) < 1e-9 and abs(e - so["ccd"] - e1) < 1e-9,
                        "%s: E(4)1 %.10f, E %.10f against the tool %.12f, %.12f" %
                        (label, e1, e, so["ccd4s_e41"], so["ccd"] + so["ccd4s_e41"]), r)
                if t:
                    v = [float(x) for x in t.groups()]
                    c.check(abs(sum(v[:4]) - v[4]) < 2e-10 and abs(v[5] - e - v[4]) < 2e-10 and
                            abs(v[4] - so["ccd4st_e43"]) < 1e-9,
                            "%s: E(4)3 %.10f (the sum of its parts) against the tool %.12f, "
                            "E %.10f" % (label, v[4], so["ccd4st_e43"], v[5]), r)
                    c.check(r.stdout.index("E(4)1") < r.stdout.index("E(4)aaa") and
                            any(l.startswith(" time: vvvvooo terms") for l in r.lines),
                            "%s: E(4)1 before the triples, timer vvvvooo terms" % label, r)
                    e = v[5]
                c.check(abs(total - e) < 1e-9, "%s: energy block %.10f" % (label, total), r)
                printed.append(m.group(0) + (t.group(0) if t else ""))
            c.check(len(printed) == len(runs) and len(set(printed)) == 1,
                    "ch3/%s %s: the same lines on every run" % (basis, theory.upper()))

TRIPLES_CCSD4T = re.compile("".join(r"\n %s= ( *-?\d+\.\d{10})" % p for p in (
    r"E\(4\)aaa ", r"E\(4\)bbb ", r"E\(4\)aab ", r"E\(4\)bba ", r"E\(4\)31  ", r"E\(4\)32  ",
    r"E\(4\)3   ", r"E       ")) + "\n")

if e2e.part("triples"):
    # CCSD4T = UHF CCSD(T): the total, the (T) energy and its AAA, BBB, AAB, ABB parts against
    # psi4 (cc_open_triples_psi4.json), on 1, 2 and 3 processes with the same lines, the AO ladder
    # and the stored all-virtual integrals; E(4)31 (the singles part) and E(4)32 against the
    # spin-orbital E[5]ST and E[4]T. CCSD4T#2 (CCSD[T]): E(4)3 = E[4]T; CCSD4T#1: E(4)3 = E[4]T
    # of tau; both print the six lines of CCD4ST after the CCSD energy.
    for basis, runs in (("sto-3g", ((1, 0), (2, 1))), ("cc-pvdz", ((1, 0), (3, 1)))):
        ref, so = triples_psi4["ch3/%s" % basis], spin_orbital["ch3/%s" % basis]
        printed = []
        for nodes, v4 in runs:
            label = "ch3/%s CCSD4T on %d, v4=%d" % (basis, nodes, v4)
            r = run("ch3", "ccsd4t", basis, groups="$ci v4=%d $end\n" % v4, nodes=nodes)
            total, _ = check_run(r, label, "CCSD", COUNTS[basis], last=False)
            m = TRIPLES_CCSD4T.search(r.stdout)
            c.check(m is not None and total is not None, "%s: the triples lines" % label, r)
            if m is None or total is None:
                continue
            v = [float(x) for x in m.groups()]
            parts = [ref["parts"][k] for k in ("AAA", "BBB", "AAB", "ABB")]
            c.check(max(abs(x - y) for x, y in zip(v[:4], parts)) < 1e-9,
                    "%s: the spin parts %s against psi4 %s" % (label, v[:4], parts), r)
            c.check(abs(v[4] + v[5] - v[6]) < 2e-10 and abs(sum(v[:4]) - v[6]) < 3e-10,
                    "%s: E(4)3 the sum of its parts" % label, r)
            c.check(abs(v[6] - ref["(t)"]) < 1e-9 and abs(v[7] - ref["total"]) < 1e-9 and
                    abs(total - v[7]) < 1e-9,
                    "%s: E(4)3 %.10f, E %.10f against psi4 %.12f, %.12f" %
                    (label, v[6], v[7], ref["(t)"], ref["total"]), r)
            if "e5st" in so:
                c.check(abs(v[4] - so["e5st"]) < 1e-10 and abs(v[5] - so["e4t"]) < 1e-10,
                        "%s: E(4)31, E(4)32 against the tool's E[5]ST %.12f, E[4]T %.12f" %
                        (label, so["e5st"], so["e4t"]), r)
            printed.append(m.group(0))
        c.check(len(printed) == len(runs) and len(set(printed)) == 1,
                "ch3/%s CCSD4T: the same lines on every run" % basis)
        for theory, key in (("ccsd4t#2", "e4t"), ("ccsd4t#1", "e4t_tau")):
            label = "ch3/%s %s" % (basis, theory.upper())
            r = run("ch3", theory, basis, nodes=2)
            total, _ = check_run(r, label, "CCSD", COUNTS[basis], last=False)
            t = TRIPLES4.search(r.stdout)
            c.check(t is not None and "E(4)31" not in r.stdout, "%s: the six lines" % label, r)
            if t is None or total is None:
                continue
            v = [float(x) for x in t.groups()]
            c.check(abs(v[5] - total) < 1e-9 and abs(v[5] - v[4] - ref["ccsd"]) < 1e-9,
                    "%s: E %.10f = CCSD + E(4)3" % (label, v[5]), r)
            if key in so:
                c.check(abs(v[4] - so[key]) < 1e-10,
                        "%s: E(4)3 %.10f against the tool %.12f" % (label, v[4], so[key]), r)

if e2e.part("closed"):
    # Water run unrestricted: the closed-shell energies, E(2)aa = E(2)bb and E(2)a = E(2)b.
    for theory in ("cid", "cisd", "ccd", "ccsd", "ccd4s", "ccd4st"):
        method = "CCD" if theory.startswith("ccd") else theory.upper()
        label = "water/sto-3g %s restrict=0" % theory.upper()
        closed = e2e.eng_energy(run("h2o", theory, "sto-3g", nodes=2))
        r = run("h2o", theory, "sto-3g", groups="$scf restrict=0 $end\n", nodes=2)
        e, lines = check_run(r, label, method, (4, 4, 2, 2))
        c.check(None not in (e, closed) and abs(e - closed) < 1e-10,
                "%s: %s against the closed-shell %s" % (label, e, closed), r)
        values = {l.split("=")[0].strip(): l.split("=")[1] for l in lines if l.strip().startswith("E(2)")}
        c.check(values.get("E(2)aa") == values.get("E(2)bb") and
                values.get("E(2)a") == values.get("E(2)b"), "%s: equal spin parts %s" % (label, values), r)
    # The connected triples after CCSD: the closed-shell totals.
    for theory in ("ccsd4t", "ccsd4t#1", "ccsd4t#2"):
        label = "water/sto-3g %s restrict=0" % theory.upper()
        closed = e2e.eng_energy(run("h2o", theory, "sto-3g", nodes=2))
        r = run("h2o", theory, "sto-3g", groups="$scf restrict=0 $end\n", nodes=3)
        e = e2e.eng_energy(r)
        c.check(r.returncode == 0 and None not in (e, closed) and abs(e - closed) < 1e-10,
                "%s: %s against the closed-shell %s" % (label, e, closed), r)

if e2e.part("stops"):
    # An iteration limit that is reached is not an error: " no convergence!" after the last pass.
    r = run("ch3", "ccsd", "sto-3g", groups="$ci iterations=3 $end\n")
    lines = e2e.method_block(r, "CCSD")
    c.check(r.returncode == 0, "3 iterations: exit 0", r)
    c.check(sum(1 for l in lines if l.startswith(" it.")) == 3 and
            sum(1 for l in lines if l.startswith(" diis:")) == 2,
            "3 iterations: three passes, two diis lines", r)
    c.check(" no convergence!" in lines and lines.index(" no convergence!") ==
            max(k for k, l in enumerate(lines) if l.startswith(" it.")) + 1,
            "3 iterations: no convergence after the last pass", r)
    c.check(any(l.startswith(" E(CCSD) = ") for l in lines), "3 iterations: the end lines", r)
    for groups, task, text in (
            ("$ci iterations=0 $end\n", "energy", "*** error in '$ci' : iterations=0 below 1"),
            ("$integral direct=1 $end\n", "energy",
             "theory CCSD needs the stored two-electron integrals")):
        label = (groups.strip() or task)
        r = run("ch3", "ccsd", "sto-3g", groups=groups, task=task, nodes=2)
        c.check(r.returncode != 0, "%s: non-zero exit" % label, r)
        c.contains(r, text, "%s: message" % label)
        c.check("Hartree-Fock Equations" not in r.stdout, "%s: stops before the SCF" % label, r)
    # The fourth-order keywords have no unrestricted method.
    r = run("ch3", "mp4sdq", "sto-3g")
    c.check(r.returncode != 0, "MP4SDQ: non-zero exit", r)
    c.contains(r, "theory MP4SDQ has no unrestricted form", "MP4SDQ: message")
    c.check("Hartree-Fock Equations" not in r.stdout, "MP4SDQ: stops before the SCF", r)

c.finish()

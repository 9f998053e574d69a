"""Closed-shell MP3, MP4D, MP4DQ, MP4SDQ and MP4SDTQ end to end (theory keyword through the
dispatcher, the integral transformation and the perturbation drivers) against psi4 1.3.2
(../correlation/reference/mp_psi4.json, made by mp_psi4.py beside it: MP3 of occ with
`mp_type conv`, MP4(SDQ) and MP4 of fnocc with its MP4(T) correction) and, for the fourth-order
parts psi4 does not print, the spin-orbital reference of tests/tools/cc_spin_orbital.py on
psi4's integrals (../correlation/reference/cc_spin_orbital.json, "mp4": E(2), E(3) and the
singles, doubles, quadruples and triples of fourth order; its sums reproduce psi4's MP3,
MP4(SDQ) and MP4(T) to 1e-12): water in STO-3G and cc-pVDZ with the O 1s orbital frozen, H2 and
He in cc-pVDZ; the printed lines on 1, 2 and 3 processes; the stored all-virtual integrals
(`$ci v4=1`) against the AO ladder; the refusal of direct integrals (the gradients:
test_cc_gradient.py). Also the unrestricted MP3 of the methyl radical against psi4's occ
(../correlation/reference/mp3_uhf_psi4.json), water run unrestricted against the closed-shell
energy and relaxed dipole, and PT4SDTQ, which on canonical Hartree-Fock
orbitals prints MP4SDTQ's lines."""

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
with open(os.path.join(reference, "mp_psi4.json")) as f:
    psi4 = json.load(f)["results"]
with open(os.path.join(reference, "cc_spin_orbital.json")) as f:
    spin_orbital = json.load(f)["results"]
with open(os.path.join(reference, "mp3_uhf_psi4.json")) as f:
    mp3_uhf = json.load(f)["results"]

BOHR = hf_reference["bohr_in_angstrom"]
SMALL = {"h2": [[1, 0.0, 0.0, 0.0], [1, 0.0, 0.0, 0.74]], "he": [[2, 0.0, 0.0, 0.0]]}
NUMBER = r" *(-?\d+\.\d{10})"
# The energy lines of each driver in their printed order (MP3 has narrower labels).
LINES = {
    "MP3": [("E(2)", " E(2) = "), ("E(3)", " E(3) = "), ("E(c)", " E(c) = "), ("E", " E    = ")],
    "MP4D": ["E(2)", "E(3)", "E(4)2", "E(c)", "E"],
    "MP4DQ": ["E(2)", "E(3)", "E(4)2", "E(4)4", "E(4)", "E(c)", "E"],
    "MP4SDQ": ["E(2)", "E(3)", "E(4)1", "E(4)2", "E(4)4", "E(4)", "E(c)", "E"],
    "MP4SDTQ": ["E(2)", "E(3)", "E(4)1", "E(4)2", "E(4)4", "E(4)3", "E(4)", "E(c)", "E"],
}
LINES["pt4SDTQ"] = LINES["MP4SDTQ"]


def labels(method):
    out = []
    for item in LINES[method]:
        if isinstance(item, tuple):
            out.append(item)
        else:
            out.append((item, " %-6s= " % item))
    return out


def molecule(name):
    if name in SMALL:
        lines = ["$molecule units=bohr", " cartesian"]
        lines += ["  %d %.12f %.12f %.12f" % (a[0], a[1] / BOHR, a[2] / BOHR, a[3] / BOHR)
                  for a in SMALL[name]]
        return "\n".join(lines) + "\n$end\n"
    return e2e.reference_molecule(hf_reference, name)


def mp(name, theory, basis="cc-pvdz", groups="", nodes=1, task="energy"):
    text = "$control theory=%s task=%s basis=%s.in $end\n" % (theory, task, basis)
    text += "$scf convergence=1e-9 $end\n" + groups
    return e2e.run(text + molecule(name), nodes=nodes, env={"basis": basis_dir})


def check_run(r, label, method, no, nv):
    """The report of one driver: header, the energy lines in order; returns the energies by
    label and the block's lines."""
    c.check(r.returncode == 0, "%s: exit 0" % label, r)
    c.contains(r, "\n Integral Transformation:\n", "%s: transformation" % label)
    start = e2e.index(r.lines, lambda l: l == " %s:" % method)
    c.check(start > 1 and r.lines[start - 1] == "" and r.lines[start - 2] == "",
            "%s: two blank lines and the header" % label, r)
    nvvoo = nv * nv * no * no
    if method == "MP3":
        header = " No=%d, Nv=%d, Nvvoo=%d" % (no, nv, nvvoo)
    elif method == "MP4SDQ":
        header = " No=%2d, Nv=%3d, Nvo=%5d, Nvvoo=%9d" % (no, nv, no * nv, nvvoo)
    elif method in ("MP4SDTQ", "pt4SDTQ"):
        header = " No=%2d, Nv=%3d, Nvo=%5d, Nvvoo=%9d, Nvvvooo=%17d" % (no, nv, no * nv, nvvoo,
                                                                      nvvoo * no * nv)
    else:
        header = " No=%2d, Nv=%3d, Nvvoo=%9d" % (no, nv, nvvoo)
    block = r.lines[start:start + 2 + len(LINES[method])] if start >= 0 else []
    c.check(len(block) > 1 and block[1] == header, "%s: header %r" % (label, header), r)
    energies = {}
    for k, (key, text) in enumerate(labels(method)):
        line = block[2 + k] if len(block) > 2 + k else ""
        m = re.fullmatch(re.escape(text.rstrip()) + NUMBER, line)
        c.check(m is not None, "%s: line %d is %r (%r)" % (label, k, text, line), r)
        if m:
            energies[key] = float(m.group(1))
    timers = ["vvoooo terms", "vvvooo terms", "vvvvoo terms"]
    if method in ("MP4SDTQ", "pt4SDTQ"):
        timers.append("vvvvooo terms")
    for t in timers:
        c.check(any(l.startswith(" time: " + t) for l in r.lines), "%s: timer %s" % (label, t), r)
    total = e2e.eng_energy(r)
    c.check(total is not None and "E" in energies and abs(total - energies["E"]) < 1e-9,
            "%s: eng> %s is the E line" % (label, total), r)
    parts = [energies.get(k, 0.0) for k in ("E(4)1", "E(4)2", "E(4)3", "E(4)4")]
    if "E(4)" in energies:
        c.check(abs(energies["E(4)"] - sum(parts)) < 2e-10, "%s: E(4) is the sum" % label, r)
    if "E(c)" in energies:
        c.check(abs(energies["E(c)"] - energies["E(2)"] - energies["E(3)"] - sum(parts)) < 3e-10,
                "%s: E(c) is the sum" % label, r)
    return energies, block


def near(got, want, tol, label, r=None):
    c.check(got is not None and abs(got - want) < tol,
            "%s: %.12f against %.12f (tolerance %g)" % (label, got or 0, want, tol), r)


WATER = (("sto-3g", 4, 2), ("cc-pvdz", 4, 19))

if e2e.part("mp3"):
    # MP3 of water on 1, 2 and 3 processes against psi4 (occ), the stored ladder on 3.
    for basis, no, nv in WATER:
        ref = psi4["h2o/%s" % basis]["mp3"]
        blocks = []
        for nodes, r in zip((1, 2, 3), e2e.on_nodes(
                lambda nodes: mp("h2o", "mp3", basis, nodes=nodes))):
            label = "water/%s MP3 on %d" % (basis, nodes)
            e, block = check_run(r, label, "MP3", no, nv)
            near(e.get("E"), ref["total"], 1e-9, label + ": E", r)
            near(e.get("E(2)"), ref["MP2 CORRELATION ENERGY"], 1e-9, label + ": E(2)", r)
            blocks.append(block)
        for nodes in (2, 3):
            c.check(blocks[0] == blocks[nodes - 1],
                    "water/%s MP3: the same lines on 1 and %d" % (basis, nodes))
        r = mp("h2o", "mp3", basis, groups="$ci v4=1 $end\n", nodes=3)
        e4, block = check_run(r, "water/%s MP3 v4=1" % basis, "MP3", no, nv)
        c.check(block == blocks[0], "water/%s MP3: stored vvvv prints the AO ladder's lines" % basis,
                r)

if e2e.part("mp4"):
    # MP4D, MP4DQ and MP4SDQ of water: every part against the spin-orbital reference, MP4(SDQ)
    # against psi4 (fnocc refuses STO-3G, whose 2 virtual orbitals are fewer than the occupied),
    # the parts the drivers share, the AO ladder on 1 process and the stored vvvv on 2 and 3.
    for basis, no, nv in WATER:
        so = spin_orbital["h2o/%s" % basis]["mp4"]
        want = {"E(2)": so["e2"], "E(3)": so["e3"], "E(4)1": so["e4s"], "E(4)2": so["e4d"],
                "E(4)4": so["e4q"]}
        seen = {}
        for method in ("MP4D", "MP4DQ", "MP4SDQ"):
            runs = []
            for nodes, v4 in ((1, 0), (2, 1), (3, 1)):
                label = "water/%s %s on %d, v4=%d" % (basis, method, nodes, v4)
                r = mp("h2o", method.lower(), basis, groups="$ci v4=%d $end\n" % v4, nodes=nodes)
                e, block = check_run(r, label, method, no, nv)
                for key, value in want.items():
                    if key in e:
                        near(e[key], value, 1e-10, "%s: %s" % (label, key), r)
                        seen.setdefault(key, set()).add(e[key])
                runs.append(block)
            c.check(runs[0] == runs[1] == runs[2],
                    "water/%s %s: the same lines on both ladders and 1, 2, 3 processes" %
                    (basis, method))
            if method == "MP4SDQ" and basis == "cc-pvdz":
                near(e.get("E"), psi4["h2o/cc-pvdz"]["mp4(sdq)"]["total"], 1e-9,
                     label + ": E against psi4 MP4(SDQ)", r)
        for key, values in seen.items():
            c.check(len(values) == 1, "water/%s: %s the same in every driver (%s)" %
                    (basis, key, sorted(values)))

if e2e.part("mp4t"):
    # MP4SDTQ of water on 1, 2 and 3 processes (the AO ladder on 1, the stored vvvv on 2 and 3):
    # every part against the spin-orbital reference, the total and E(4)3 against psi4's MP4 and
    # MP4(T) correction (cc-pVDZ; fnocc refuses STO-3G); MP4SDTQ - MP4SDQ is E(4)3.
    for basis, no, nv in WATER:
        so = spin_orbital["h2o/%s" % basis]["mp4"]
        want = {"E(2)": so["e2"], "E(3)": so["e3"], "E(4)1": so["e4s"], "E(4)2": so["e4d"],
                "E(4)4": so["e4q"], "E(4)3": so["e4t"]}
        runs = []
        for nodes, v4 in ((1, 0), (2, 1), (3, 1)):
            label = "water/%s MP4SDTQ on %d, v4=%d" % (basis, nodes, v4)
            r = mp("h2o", "mp4sdtq", basis, groups="$ci v4=%d $end\n" % v4, nodes=nodes)
            e, block = check_run(r, label, "MP4SDTQ", no, nv)
            for key, value in want.items():
                near(e.get(key), value, 1e-10, "%s: %s" % (label, key), r)
            runs.append(block)
        c.check(runs[0] == runs[1] == runs[2],
                "water/%s MP4SDTQ: the same lines on both ladders and 1, 2, 3 processes" % basis)
        r = mp("h2o", "mp4sdq", basis)
        sdq, _ = check_run(r, "water/%s MP4SDQ" % basis, "MP4SDQ", no, nv)
        if "E" in sdq and "E" in e:
            near(e["E"] - sdq["E"], e.get("E(4)3"), 2e-10,
                 "water/%s: MP4SDTQ - MP4SDQ is E(4)3" % basis, r)
        if basis == "cc-pvdz":
            ref = psi4["h2o/cc-pvdz"]["mp4"]
            near(e.get("E"), ref["total"], 1e-9, label + ": E against psi4 MP4", r)
            near(e.get("E(4)3"), ref["MP4(T) CORRECTION ENERGY"], 1e-10,
                 label + ": E(4)3 against psi4's MP4(T) correction", r)

if e2e.part("two"):
    # Two electrons: MP3, MP4(SDQ) and MP4 (no triples) of H2 and He against psi4.
    for name in ("h2", "he"):
        ref = psi4["%s/cc-pvdz" % name]
        for theory, method, key in (("mp3", "MP3", "mp3"), ("mp4sdq", "MP4SDQ", "mp4(sdq)"),
                                    ("mp4sdtq", "MP4SDTQ", "mp4")):
            r = mp(name, theory, nodes=2)
            c.check(r.returncode == 0, "%s %s: exit 0" % (name, method), r)
            near(e2e.eng_energy(r), ref[key]["total"], 1e-9, "%s %s" % (name, method), r)

OPEN_MP3 = [" E(2)aa = ", " E(2)bb = ", " E(2)ab = ", " E(2)   = ", " E(3)aa = ", " E(3)bb = ",
            " E(3)ab = ", " E(3)   = ", " E(c)   = ", " E      = "]

if e2e.part("mp3u"):
    # Unrestricted MP3 of the methyl radical/cc-pVDZ (C 1s frozen) against psi4's occ
    # (../correlation/reference/mp3_uhf_psi4.json, made by mp3_uhf_psi4.py beside it) on 1, 2 and
    # 3 processes with the same lines; water run unrestricted against the closed shell.
    ref = mp3_uhf["ch3/cc-pvdz"]
    blocks = []
    for nodes, r in zip((1, 2, 3), e2e.on_nodes(lambda nodes: mp("ch3", "mp3", nodes=nodes))):
        label = "ch3/cc-pvdz UHF MP3 on %d" % nodes
        c.check(r.returncode == 0, "%s: exit 0" % label, r)
        c.contains(r, "\n\n MP3:\n No= 4, 3, Nv= 24, 25\n", "%s: header" % label)
        start = e2e.index(r.lines, lambda l: l == " MP3:")
        block = r.lines[start + 2:start + 2 + len(OPEN_MP3)] if start >= 0 else []
        values = [float(l[len(p):]) if l.startswith(p) else None for p, l in zip(OPEN_MP3, block)]
        c.check(len(values) == len(OPEN_MP3) and None not in values, "%s: the lines" % label, r)
        if len(values) == len(OPEN_MP3) and None not in values:
            near(values[3], sum(values[:3]), 2e-10, label + ": E(2) the sum of its parts")
            near(values[7], sum(values[4:7]), 2e-10, label + ": E(3) the sum of its parts")
            near(values[3], ref["MP2 CORRELATION ENERGY"], 1e-9, label + ": E(2) against psi4")
            near(values[1] + values[0], ref["MP2 SAME-SPIN CORRELATION ENERGY"], 1e-9,
                 label + ": E(2)aa + E(2)bb against psi4's same-spin MP2")
            near(values[8], ref["MP3 CORRELATION ENERGY"], 1e-9, label + ": E(c) against psi4")
            near(values[9], ref["total"], 1e-9, label + ": E against psi4", r)
            near(e2e.eng_energy(r), values[9], 1e-9, label + ": eng> E")
        c.contains(r, "\n Density Matrix Transformation:", "%s: the relaxed density" % label)
        blocks.append(block)
    c.check(blocks[0] == blocks[1] == blocks[2], "ch3 UHF MP3: the same lines on 1, 2, 3")
    # Water run unrestricted: the closed-shell energy and relaxed dipole (the gradients:
    # test_cc_open_gradient.py).
    closed = mp("h2o", "mp3", "cc-pvdz")
    r = mp("h2o", "mp3", "cc-pvdz", groups="$scf restrict=0 $end\n", nodes=2)
    c.contains(r, "\n\n MP3:\n No= 4, 4, Nv= 19, 19\n", "water restrict=0 MP3: header")
    near(e2e.eng_energy(r), e2e.eng_energy(closed) or 0, 1e-10,
         "water restrict=0 MP3 against the closed shell", r)
    d0, d1 = (e2e.energy_block_values(x).get("D") for x in (closed, r))
    c.check(d0 is not None and d1 is not None and abs(d0[2] - d1[2]) < 1e-8,
            "water restrict=0 MP3: relaxed dipole %s against the closed shell %s" % (d1, d0), r)

if e2e.part("pt4"):
    # PT4SDTQ: with the Hartree-Fock functional (the default) the orbitals stay canonical and
    # every line is MP4SDTQ's, on 1, 2 and 3 processes, the AO ladder and the stored vvvv.
    # PT4SDQ and the gradient stop before the reference.
    for basis, no, nv in WATER:
        want, _ = check_run(mp("h2o", "mp4sdtq", basis), "water/%s MP4SDTQ" % basis, "MP4SDTQ",
                            no, nv)
        blocks = []
        for nodes, v4 in ((1, 0), (2, 1), (3, 0)):
            label = "water/%s PT4SDTQ on %d, v4=%d" % (basis, nodes, v4)
            r = mp("h2o", "pt4sdtq", basis, groups="$ci v4=%d $end\n" % v4, nodes=nodes)
            e, block = check_run(r, label, "pt4SDTQ", no, nv)
            for key, value in want.items():
                near(e.get(key), value, 1e-10, "%s: %s as MP4SDTQ's" % (label, key), r)
            blocks.append(block[2:])
        c.check(blocks[0] == blocks[1] == blocks[2],
                "water/%s PT4SDTQ: the same lines on 1, 2, 3 processes and both ladders" % basis)
    for theory, task, text in (
            ("pt4sdq", "energy", "theory PT4SDQ has no fourth-order method of its own"),
            ("pt4sdtq", "gradient", "theory PT4SDTQ has no relaxed density and no analytic")):
        r = mp("h2o", theory, "sto-3g", task=task, nodes=2)
        c.check(r.returncode != 0, "%s %s: non-zero exit" % (theory, task), r)
        c.contains(r, text, "%s %s: message" % (theory, task))
        c.check("Hartree-Fock Equations" not in r.stdout,
                "%s %s: stops before the SCF" % (theory, task), r)

if e2e.part("stops"):
    r = mp("h2o", "mp4sdq", "sto-3g", groups="$integral direct=1 $end\n", nodes=2)
    c.check(r.returncode != 0, "MP4SDQ direct: non-zero exit", r)
    c.contains(r, "theory MP4SDQ needs the stored two-electron integrals", "direct: message")
    c.check("Hartree-Fock Equations" not in r.stdout, "MP4SDQ direct: stops before the SCF", r)

c.finish()

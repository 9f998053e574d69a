"""The doubles with rotated orbitals end to end: CC0D (Brueckner CCD) against psi4 1.3.2's
energy('bccd') (../correlation/reference/cc0d_psi4.json, made by cc0d_psi4.py beside it; all
electrons correlated, so `$scf core=0`), MP2S against the numpy model of
tests/tools/mp2s_reference.py (../correlation/reference/mp2s_reference.json), water in STO-3G and
cc-pVDZ; the printed lines of every pass in order, the same energies on 1, 2 and 3 processes, the
frozen-core forms (CC0D: core rotations; MP2S against the model), and the stops before the
reference."""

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
with open(os.path.join(reference, "cc0d_psi4.json")) as f:
    psi4 = json.load(f)["results"]
with open(os.path.join(reference, "mp2s_reference.json")) as f:
    model = json.load(f)["results"]

CC0D_PASS = re.compile(r"^ E =( *-?\d+\.\d{10}) G2=(\d+\.\d{8}) G1=(\d+\.\d{8}),(\d+\.\d{8}),"
                       r"(\d+\.\d{8})$")
MP2S_PASS = re.compile(r"^ it\.( *\d+): E =( *-?\d+\.\d{10}), T =( *\d+\.\d{8}), G =( *\d+\.\d{10})$")
TOTAL = re.compile(r"^ Total Energy   =( *-?\d+\.\d{8})$")


def run(theory, basis, nodes=1, core="core=0 ", groups="", task="energy", molecule="h2o"):
    text = "$control theory=%s task=%s basis=%s.in $end\n" % (theory, task, basis)
    text += "$scf %sconvergence=1e-10 $end\n" % core + groups
    text += e2e.reference_molecule(hf_reference, molecule)
    return e2e.run(text, nodes=nodes, env={"basis": basis_dir})


def total_line(r):
    values = [float(m.group(1)) for m in map(TOTAL.match, r.lines) if m]
    return values[-1] if values else None


def cc0d_passes(r, label):
    """The passes of a CC0D run, checked line by line: " CCD", then per pass " E0=", (pass 0:
    " E2="), " it.%3d:", the energy line, " E0=", " Ec=", " T=" and, but after the last, the
    " diis:" line. Returns [(E, E0, Ec, G2, G1 vo, vc, oc)] and E2."""
    start = e2e.index(r.lines, lambda l: l == " CCD")
    c.check(start >= 0, "%s: the line ' CCD'" % label, r)
    lines = r.lines[start + 1:]
    passes, e2, k = [], None, 0
    while k < len(lines) and lines[k].startswith(" E0="):
        n = len(passes)
        e0 = float(lines[k][4:])
        k += 1
        if n == 0:
            ok = k < len(lines) and re.fullmatch(r" E2= *-?\d+\.\d{10}", lines[k])
            c.check(ok, "%s: ' E2=' after the first ' E0='" % label, r)
            e2 = float(lines[k][4:]) if ok else None
            k += 1
        head = lines[k] if k < len(lines) else ""
        c.check(head == " it.%3d:" % n, "%s: pass %d header %r" % (label, n, head), r)
        m = CC0D_PASS.match(lines[k + 1]) if k + 1 < len(lines) else None
        c.check(m is not None, "%s: pass %d energy line" % (label, n), r)
        tail = lines[k + 2:k + 5]
        c.check(len(tail) == 3 and re.fullmatch(r" E0= *-?\d+\.\d{10}", tail[0]) and
                float(tail[0][4:]) == e0 and re.fullmatch(r" Ec= *-?\d+\.\d{10}", tail[1]) and
                re.fullmatch(r" T=\d+\.\d{8}", tail[2]),
                "%s: pass %d lines E0, Ec, T" % (label, n), r)
        if m is None or len(tail) < 3:
            break
        ec = float(tail[1][4:])
        passes.append((float(m.group(1)), e0, ec) + tuple(float(m.group(g)) for g in range(2, 6)))
        c.check(abs(passes[-1][0] - (e0 + ec)) < 2e-10, "%s: pass %d E = E0 + Ec" % (label, n), r)
        k += 5
        if k < len(lines) and lines[k].startswith(" diis:"):
            k += 1
    c.check(k < len(lines) and TOTAL.match(lines[k]), "%s: the total after the last pass" % label,
            r)
    c.check(all(l != " E2=" and not l.startswith(" E2=") for l in lines[3:k]),
            "%s: ' E2=' in pass 0 only" % label, r)
    return passes, e2


if e2e.part("cc0d"):
    for basis in ("sto-3g", "cc-pvdz"):
        ref = psi4["h2o/%s" % basis]
        runs = [run("cc0d", basis, nodes) for nodes in ((1, 2, 3) if basis == "sto-3g" else (1,))]
        results = []
        for nodes, r in zip((1, 2, 3), runs):
            label = "CC0D %s, %d processes" % (basis, nodes)
            c.check(r.returncode == 0, "%s: exit 0" % label, r)
            passes, e2 = cc0d_passes(r, label)
            results.append((passes, e2, e2e.eng_energy(r), total_line(r)))
            if not passes:
                continue
            energy = e2e.eng_energy(r)
            c.check(energy is not None and abs(energy - ref["bccd"]["total"]) < 1e-8,
                    "%s: E %s against psi4 bccd %.10f" % (label, energy, ref["bccd"]["total"]), r)
            c.check(abs(total_line(r) - energy) < 6e-9, "%s: Total Energy is the result" % label, r)
            # The last pass is semicanonical and converged; pass 0 is the HF determinant with
            # the first-order doubles (all electrons: no core rotations).
            last = passes[-1]
            c.check(max(last[3:]) < 1e-7, "%s: the residuals of the last pass vanish" % label, r)
            c.check(passes[0][5] == 0 and passes[0][6] == 0, "%s: no core blocks" % label, r)
            mp2 = ref["mp2"]["total"] - ref["mp2"]["scf"]
            c.check(e2 is not None and abs(e2 - mp2) < 1e-9,
                    "%s: E2 %s is the MP2 energy %.10f" % (label, e2, mp2), r)
            c.check(abs(passes[0][1] - ref["mp2"]["scf"]) < 1e-9,
                    "%s: pass 0 has the Hartree-Fock E0" % label, r)
        for nodes, (passes, e2, energy, total) in zip((2, 3), results[1:]):
            base = results[0]
            c.check(len(passes) == len(base[0]) and
                    all(abs(a[0] - b[0]) < 1e-10 for a, b in zip(passes, base[0])) and
                    abs(energy - base[2]) < 1e-10 and total == base[3],
                    "CC0D %s: the passes and the energy on %d processes as on 1" % (basis, nodes))

    # Frozen core: the core orbitals rotate with the core-occupied and core-virtual residuals
    # (the Fock couplings), which start at zero and end at zero.
    r = run("cc0d", "sto-3g", core="")
    passes, _ = cc0d_passes(r, "CC0D frozen core")
    c.check(r.returncode == 0 and len(passes) > 2 and max(passes[1][5:]) > 1e-5 and
            max(passes[-1][3:]) < 1e-7,
            "CC0D frozen core: core residuals appear after the first rotation and vanish", r)

if e2e.part("mp2s"):
    for basis in ("sto-3g", "cc-pvdz"):
        ref = model["h2o/%s" % basis]
        energies = []
        for nodes in ((1, 2, 3) if basis == "sto-3g" else (1,)):
            label = "MP2S %s, %d processes" % (basis, nodes)
            r = run("mp2s", basis, nodes)
            c.check(r.returncode == 0, "%s: exit 0" % label, r)
            start = e2e.index(r.lines, lambda l: l.startswith(" E0="))
            passes, k = [], start
            while 0 <= k < len(r.lines) and re.fullmatch(r" E0= *-?\d+\.\d{12}", r.lines[k]):
                m = MP2S_PASS.match(r.lines[k + 1])
                c.check(m is not None and int(m.group(1)) == len(passes),
                        "%s: pass %d line" % (label, len(passes)), r)
                if m is None:
                    break
                passes.append((float(r.lines[k][4:]), float(m.group(2)), float(m.group(4))))
                k += 2
                if r.lines[k].startswith(" diis:"):
                    k += 1
            c.check(passes and TOTAL.match(r.lines[k]), "%s: the total after the passes" % label,
                    r)
            energy = e2e.eng_energy(r)
            energies.append(([p[1] for p in passes], energy))
            if not passes:
                continue
            c.check(abs(passes[0][0] + passes[0][1] - ref["mp2"]) < 1e-9,
                    "%s: the first pass gives MP2 %.10f" % (label, ref["mp2"]), r)
            c.check(energy is not None and abs(energy - ref["total"]) < 1e-8,
                    "%s: E %s against the model %.10f" % (label, energy, ref["total"]), r)
            c.check(abs(passes[-1][0] - ref["e0"]) < 1e-8 and passes[-1][2] <= 1e-10,
                    "%s: E0 of the rotated orbitals, residual below the threshold" % label, r)
        for nodes, (e, energy) in zip((2, 3), energies[1:]):
            c.check(len(e) == len(energies[0][0]) and
                    all(abs(a - b) < 1e-10 for a, b in zip(e, energies[0][0])) and
                    abs(energy - energies[0][1]) < 1e-10,
                    "MP2S sto-3g: the passes and the energy on %d processes as on 1" % nodes)

    # Frozen O 1s: the core orbital is canonical on its own and does not rotate.
    ref = model["h2o/cc-pvdz/fc"]
    r = run("mp2s", "cc-pvdz", core="")
    energy = e2e.eng_energy(r)
    c.check(r.returncode == 0 and energy is not None and abs(energy - ref["total"]) < 1e-8,
            "MP2S cc-pVDZ frozen core: E %s against the model %.10f" % (energy, ref["total"]), r)

if e2e.part("stops"):
    cases = [("cc0d", "h2o", "", "gradient", "theory CC0D has no analytic gradient"),
             ("mp2s", "ch3", "", "energy", "theory MP2S needs a closed-shell reference"),
             ("cc0d", "h2o", "$integral direct=1 $end\n", "energy",
              "theory CC0D needs the stored two-electron integrals")]
    for theory, molecule, groups, task, text in cases:
        r = run(theory, "sto-3g", groups=groups, task=task, molecule=molecule)
        c.check(r.returncode != 0 and text in r.stdout + r.stderr,
                "%s %s %s: stops with %r" % (theory, molecule, task, text), r)
        c.check(" CCD" not in r.lines and not any(l.startswith(" E0=") for l in r.lines),
                "%s %s %s: before the method" % (theory, molecule, task), r)

c.finish()

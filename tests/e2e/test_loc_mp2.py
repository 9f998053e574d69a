"""Local MP2 in domains of localised virtual orbitals (theory RILMP2, loc_mp2_solve) end to end,
on the localised-orbital RI reference (RILHF), basis=def2-svp-ri.in (def2-SVP with def2-SVP-RI for
the reference and MP2), the default frozen core.

Parts:
`full` water with every virtual in every domain ($ci ecut=0) and the domain threshold 0
  ($integral cutij=1e-10,0) on 1, 2 and 3 processes: the iteration lines and " conv.!", the maps
  "Kvo:", "Evo:", "Lv:"; the correlation energy (last iteration line) and the total energy
  against RI-MP2 of this program and psi4 1.3.2 DF-MP2 (../correlation/reference/
  loc_mp2_psi4.json, settings in loc_mp2_psi4.py beside it; measured 2e-10 Eh and 4e-11 Eh) to
  1e-9, the same on every process count to 1e-10.
`domains` real domains: water with ecut=1e-4 (domains of 11, 11, 13, 13 of 19 virtuals, in the
  order of the localised orbitals) keeps
  89.3% of the complete-domain correlation energy (gate 88% to 91%); ethanol with ecut=1e-5
  keeps 92.3% (gate 91% to 94%), with the same passes and energies (1e-10; the total, printed
  to 1e-10, to 3e-10) on 1 and 3 processes.
`cases` a gradient is refused before the reference; an optimisation too.
`pao` theory RILMP2_NO (projected atomic orbitals): water with every atom in every domain ($ci
  ecut=0) and cutij=1e-10,0 on 1, 2 and 3 processes: in the energy's part of the output (up to
  "loc_Zno:") the maps "Kn:", "Kc:", "Kv:", "Kno:", the pair virtual counts "nv:", the densities
  "Wnn:", "Dnn:", "Ynv:" and the gradient matrices "loc_Yno:", "loc_Zno:" (on one process: every
  atom in every domain, 19 pair virtuals, the virtual count, for every pair), the correlation
  energy against psi4 DF-MP2 and RILMP2 with complete domains (RI-MP2, see `full`) to 1e-9
  (measured 2e-10 Eh), the same on every process count to 1e-10. Then the orbital gradient check:
  one line "Y(a,i)" per occupied i (core included) and virtual a in that order, 4 Y - the central
  difference below 1e-6 on every line (measured 7e-10), the magnitudes of the differences the same on every
  process count (1e-7: energies alike to 1e-12 over a step of 2e-4; the two O-H orbitals may
  change places or signs), the closing line and exit 0. Real domains (atoms holding a tenth of an orbital's
  largest atom share, the default cutij) on 1 and 3 processes: water keeps 99.61% of the
  complete-domain energy (gate 99.3% to 99.8%), the same passes (1e-10); the check's lines of
  the active orbitals agree below 1e-6 (measured 2e-9); those of the core orbital below 1e-4 only:
  with the lone pairs' one-atom domains the energy bends strongly under a rotation of the core,
  and the step of 1e-4 leaves a central-difference error of up to 6e-5 (h^2: a step of 2.5e-5
  leaves 3.6e-6). A gradient task is refused before the reference.
`centrosymmetric` staggered ethane about its centre of inversion, where every canonical orbital
  has its centroid at the origin (a stationary point of the Foster-Boys functional), real
  domains, on 1, 2 and 3 processes: the localisations of the MP2 (active occupied, virtual)
  reach the same maxima on every process count (1e-8), the
  same domains ("Kvo:") and the same correlation energies (1e-10; the totals, as
  ethanol's in `domains`, to 3e-10). Started from the canonical orbitals the
  three runs reached different maxima: correlation energies -0.3016397, -0.3016515 and
  -0.3016405 Eh.
`alkane` all-trans decane C10H22 (the chain of bench/bench_local_mp2.py) in cc-pVDZ
  (cc-pvdz-ri.in), real domains of the threshold ecut=1e-6 (24 to 44 of 209 virtuals against 44
  to 78 with the default: the localisation is the same, the MP2 in them a sixth of the
  default's time), on 1, 2 and 3 processes: the virtual orbitals' localisation reaches the same
  maximum (F to 1e-6, F = 35990.79) and the correlation energies agree (1e-10;
  the totals to 1e-9: the RILHF energies of 1 and 3 processes differ by 4e-10). From the mixed start the sweeps over its 209 virtual orbitals end at
  one of two maxima 1.3e-3 apart (1.1e-7 of the spread) as the last digits of the SCF orbitals
  fall, and while that start's maximum was kept for any gain above 1e-9 of F the three runs
  gave -1.4427566120, -1.4427566120 and -1.4427540096 Eh (default domains). 10.5 CPU-s per
  run on one process, 15.7 with the default domains.
`peptide` alanine3 (the tripeptide of bench/bench_local_mp2.py, 33 atoms) with real domains of
  ecut=1e-6 (as in `alkane`: 23 to 27 of 247 virtuals against 42 to 49) on 1, 2 and 3
  processes: the same localised orbitals (the localize lines' F to 1e-6), the same domain maps
  ("Kvo:" and "Lv:" line for line; the estimates of "Kvo:" and "Evo:", printed to 1e-10, to one
  unit of their last digit: the SCF's last digits move a few across a rounding) and the same
  correlation energies (1e-10, measured 1.3e-12; the totals to 1e-9: the RILHF energies
  of 1 and 3 processes differ by 4e-10). From the mixed start the sweeps
  over its 247 virtual orbitals reach one of many maxima alike in F (0.9 to 5.5e-6 of the spread
  above the Cholesky start's) as the last digits of the SCF orbitals fall, and while such a
  maximum was kept the three runs gave -815.4074488503, -815.4073775795 and -815.4072874472 Eh
  (default domains of 49, 42, 46 ... against 49, 43, 46 ...). A choice of maximum that follows
  the process count shows here and in `alkane` as other maxima, domains and energies (on two
  and three processes the mixed start's maximum whenever higher: F 43850.494 against 43850.467,
  E 3.6e-4 Eh apart). 34 CPU-s per run on one process, 57 with the default domains (the MP2 in
  them 21 s of it).
`pao_ethanol` (not registered: every RILMP2_NO run ends with the check, for ethanol 1534 solves,
  minutes) ethanol with real domains keeps 98.37% of the complete-domain energy (gate 98% to
  98.7%), the same passes on 1 and 3 processes."""

import json
import math
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
with open(os.path.join(source, "tests", "e2e", "data", "hf_reference.json")) as f:
    geometry = json.load(f)
with open(os.path.join(source, "tests", "correlation", "reference", "loc_mp2_psi4.json")) as f:
    psi4 = json.load(f)

LINE = re.compile(r"^ it=([ \d]\d): E =(-?\d\.\d{15}e[-+]\d\d), xg=( ?-?\d\.\d{4}e[-+]\d\d), "
                  r"gg=( ?\d\.\d{4}e[-+]\d\d)$")
TIGHT = "$scf convergence=1e-8 $end\n"
FULL = "$integral cutij=1e-10,0 $end\n$ci ecut=0 $end\n"
# Domains of half the default size or less for the large molecules, whose checks are of the
# localisation and of the same results on every process count.
SMALL = "$ci ecut=1e-6 $end\n"


def run(name, theory="rilmp2", task="energy", groups=FULL, nodes=1):
    text = "$control theory=%s task=%s basis=def2-svp-ri.in $end\n" % (theory, task)
    return e2e.run(text + TIGHT + groups + e2e.reference_molecule(geometry, name, None),
                   nodes=nodes, env={"basis": basis_dir}, timeout=600)


def on_counts(text, timeout=900):
    """(processes, result) of `text` run on 1, 2 and 3 processes."""
    return zip((1, 2, 3), e2e.on_nodes(
        lambda nodes: e2e.run(text, nodes=nodes, env={"basis": basis_dir}, timeout=timeout)))


def energy(r):
    e = e2e.eng_energy(r)
    return float("nan") if e is None else e


def iterations(r):
    return [(i, m) for i, m in enumerate(LINE.match(l) for l in r.lines) if m]


def correlation(r, label):
    """The last iteration's E after the checks of the lines."""
    its = iterations(r)
    c.check(r.returncode == 0 and len(its) > 2, "%s: exit 0 and iteration lines" % label, r)
    c.check([int(m.group(1)) for _, m in its] == list(range(len(its))), "%s: it=0.." % label, r)
    conv = [i for i, l in enumerate(r.lines) if l == " conv.!"]
    c.check(len(conv) == 1 and its and conv[0] == its[-1][0] + 1,
            "%s: conv.! once, right after the last line" % label, r)
    c.check(its and abs(float(its[-1][1].group(3))) < 1e-16, "%s: |xg| below 1e-16" % label, r)
    return float(its[-1][1].group(2)) if its else float("nan")


def lv(r):
    k = e2e.index(r.lines, lambda l: l == "Lv:")
    return [int(x) for l in r.lines[k + 1:k + 5] for x in l.split()] if k >= 0 else []


if e2e.part("full"):
    want = psi4["h2o"]
    ri = energy(run("h2o", "rimp2", groups="$integral cutij=1e-10,0 $end\n"))
    totals, ecs = [], []
    for nodes, r in zip((1, 2, 3), e2e.on_nodes(lambda nodes: run("h2o", nodes=nodes))):
        label = "water, %d processes" % nodes
        ec = correlation(r, label)
        for head in (" AAAAAAAAAAAAAAA", "Kvo:", "Evo:", "Lv:"):
            c.check(head in r.lines, "%s: the line %r" % (label, head), r)
        c.check(lv(r) == [19] * 4, "%s: complete domains of 19 virtuals %s" % (label, lv(r)), r)
        c.check(abs(ec - want["correlation"]) < 1e-9,
                "%s: E %.12f against psi4 %.12f" % (label, ec, want["correlation"]), r)
        c.check(abs(energy(r) - want["total"]) < 1e-9,
                "%s: total %.12f against psi4 %.12f" % (label, energy(r), want["total"]), r)
        c.check(abs(energy(r) - ri) < 1e-9,
                "%s: total %.12f against RIMP2 %.12f" % (label, energy(r), ri), r)
        totals.append(energy(r))
        ecs.append(ec)
    c.check(max(totals) - min(totals) < 1e-10 and max(ecs) - min(ecs) < 1e-10,
            "water: the same on 1, 2, 3 processes %s %s" % (totals, ecs))

if e2e.part("domains"):
    full = correlation(run("h2o"), "water complete")
    r = run("h2o", groups="$ci ecut=1e-4 $end\n", nodes=2)
    part = correlation(r, "water ecut=1e-4")
    c.check(lv(r) == [11, 11, 13, 13], "water ecut=1e-4: domains %s" % lv(r), r)
    c.check(0.88 < part / full < 0.91, "water: %.4f of the correlation energy" % (part / full), r)
    full = correlation(run("ethanol", groups="$ci ecut=0 $end\n"), "ethanol complete")
    one, three = (run("ethanol", groups="$ci ecut=1e-5 $end\n", nodes=n) for n in (1, 3))
    part = correlation(one, "ethanol ecut=1e-5")
    c.check(0.91 < part / full < 0.94, "ethanol: %.4f of the correlation energy" % (part / full),
            one)
    e1, e3 = ([float(m.group(2)) for _, m in iterations(r)] for r in (one, three))
    c.check(len(e1) == len(e3) and max(abs(a - b) for a, b in zip(e1, e3)) < 1e-10 and
            abs(energy(one) - energy(three)) < 3e-10, "ethanol: the same passes and energies "
            "on 1 and 3 processes", three)

if e2e.part("cases"):
    for task, text in (("gradient", "theory RILMP2 has no analytic gradient"),
                       ("optimize", "theory RILMP2 has no analytic gradient")):
        r = run("h2o", task=task, nodes=2)
        c.check(r.returncode != 0 and text in r.stdout and not iterations(r),
                "task %s: the stop %r" % (task, text), r)

CHECK = re.compile(r"^Y\(([ \d]\d),([ \d]\d)\)= *(-?\d\.\d{12}) \( *(-?\d\.\d{12})\)$")
CLOSING = (" The run of RILMP2_NO ends after the check of its orbital gradient: the lines Y(a,i) "
           "are a check (finite difference, then 4 Y - difference), not a result")


def energy_part(r):
    """The lines of a RILMP2_NO run up to the gradient matrices (the check follows)."""
    k = e2e.index(r.lines, lambda l: l == "loc_Zno:")
    return r.lines[:k] if k >= 0 else r.lines


def pao_energy(r, label):
    """The checks of the energy's part; returns its passes' energies."""
    lines = energy_part(r)
    its = [(i, m) for i, m in enumerate(LINE.match(l) for l in lines) if m]
    conv = [i for i, l in enumerate(lines) if l == " conv.!"]
    c.check(len(its) > 2 and len(conv) == 1 and conv[0] == its[-1][0] + 1 and
            abs(float(its[-1][1].group(3))) < 1e-16, "%s: conv.! with |xg| < 1e-16" % label, r)
    return [float(m.group(2)) for _, m in its]


def pao_check(r, label, na=5, n=24, core=1, core_gate=1e-6):
    """The check's lines (a, i, difference, 4 Y - difference) after their order and gates."""
    rows = [m for m in (CHECK.match(l) for l in r.lines) if m]
    got = [(int(m.group(1)), int(m.group(2)), float(m.group(3)), float(m.group(4))) for m in rows]
    c.check(r.returncode == 0 and r.lines.count(CLOSING) == 1 and
            r.lines.index(CLOSING) > r.lines.index(rows[-1].group(0)) if rows else False,
            "%s: the check, its closing line, exit 0" % label, r)
    c.check([(a, i) for a, i, _, _ in got] == [(a, i) for i in range(na) for a in range(na, n)],
            "%s: one line per occupied i (core first) and virtual a" % label, r)
    worst = [max([abs(x[3]) for x in got if (x[1] < core) == is_core] or [0])
             for is_core in (True, False)]
    c.check(worst[0] < core_gate and worst[1] < 1e-6,
            "%s: 4 Y against the difference: core %.1e, active %.1e" % (label, *worst), r)
    c.check(sum(abs(x[2]) > 1e-3 for x in got) > 20, "%s: non-zero gradient lines" % label, r)
    return got


def same_checks(runs, label):
    """The magnitudes of the differences alike: the localised orbitals of a symmetric pair may
    come in the other order or sign on another process count."""
    ref = sorted(abs(x[2]) for x in runs[0])
    for got in runs[1:]:
        got = sorted(abs(x[2]) for x in got)
        c.check(len(got) == len(ref) and max(abs(x - y) for x, y in zip(got, ref)) < 1e-7,
                "%s: the same check lines on every process count" % label)


if e2e.part("pao"):
    want = psi4["h2o"]
    lmp2 = correlation(run("h2o"), "RILMP2 water complete")
    ecs, checks = [], []
    for nodes, r in zip((1, 2, 3), e2e.on_nodes(
            lambda nodes: run("h2o", "rilmp2_no", nodes=nodes))):
        label = "RILMP2_NO water, %d processes" % nodes
        passes = pao_energy(r, label)
        lines = energy_part(r)
        for head in ("Kn:", "Kc:", "Kv:", "Kno:", "nv:", "Wnn:", "Dnn:", "Ynv:", "loc_Yno:"):
            c.check(head in (lines if nodes == 1 else "\n".join(lines)), "%s: %r" % (label, head),
                    r)
        if nodes == 1:  # every process prints its own maps: read one process's lines
            k = e2e.index(lines, lambda l: l == "Kno:")
            c.check(lines[k + 1:k + 5] == [" '***'"] * 4, "%s: every atom in every domain" % label,
                    r)
            k = e2e.index(lines, lambda l: l == "nv:")
            nv = [int(x) for l in lines[k + 1:k + 5] for x in l.split()] if k >= 0 else []
            c.check(nv == [19] * 16, "%s: 19 pair virtuals in every pair %s" % (label, nv), r)
        ec = passes[-1] if passes else float("nan")
        c.check(abs(ec - want["correlation"]) < 1e-9,
                "%s: E %.12f against psi4 %.12f" % (label, ec, want["correlation"]), r)
        c.check(abs(ec - lmp2) < 1e-9, "%s: E %.12f against RILMP2 %.12f" % (label, ec, lmp2), r)
        ecs.append(ec)
        checks.append(pao_check(r, label))
    c.check(len(ecs) == 3 and max(ecs) - min(ecs) < 1e-10,
            "RILMP2_NO water: the same on 1, 2, 3 processes %s" % ecs)
    same_checks(checks, "RILMP2_NO water")

    runs = [run("h2o", "rilmp2_no", groups="", nodes=n) for n in (1, 3)]
    passes = [pao_energy(r, "RILMP2_NO water real domains") for r in runs]
    share = passes[0][-1] / ecs[0] if passes[0] else float("nan")
    c.check(0.993 < share < 0.998,
            "RILMP2_NO water: %.4f of the complete-domain energy" % share, runs[0])
    c.check(len(passes[1]) == len(passes[0]) and
            max(abs(a - b) for a, b in zip(passes[1], passes[0])) < 1e-10,
            "RILMP2_NO water: the same passes on 1 and 3 processes", runs[1])
    same_checks([pao_check(r, "RILMP2_NO water real domains, %d processes" % n, core_gate=1e-4)
                 for r, n in zip(runs, (1, 3))], "RILMP2_NO water real domains")

    r = run("h2o", "rilmp2_no", task="gradient", nodes=2)
    c.check(r.returncode != 0 and "theory RILMP2_NO has no analytic gradient" in r.stdout and
            not iterations(r),
            "RILMP2_NO gradient: refused before the reference", r)

ETHANE = """$molecule
 cartesian
  6 0.0000000000 0.0000000000 0.7650000000
  6 0.0000000000 0.0000000000 -0.7650000000
  1 1.0199622385 0.0000000000 1.1606172797
  1 -0.5099811193 0.8833132095 1.1606172797
  1 -0.5099811193 -0.8833132095 1.1606172797
  1 -1.0199622385 0.0000000000 -1.1606172797
  1 0.5099811193 -0.8833132095 -1.1606172797
  1 0.5099811193 0.8833132095 -1.1606172797
$end
"""
LOCALIZE = re.compile(r"^ localize: xx=(-?\d+\.\d{10}),(-?\d+\.\d{10}) nij=\d+ t=")

if e2e.part("centrosymmetric"):
    text = "$control theory=rilmp2 task=energy basis=def2-svp-ri.in $end\n" + TIGHT + ETHANE
    found = []
    for nodes, r in on_counts(text, timeout=600):
        label = "ethane, %d processes" % nodes
        ec = correlation(r, label)
        xx = [(float(m.group(1)), float(m.group(2))) for m in map(LOCALIZE.match, r.lines) if m]
        c.check(len(xx) > 2 and all(abs(start) < 1e-8 < f for f, start in xx),
                "%s: canonical orbitals centred at the origin (F0 = 0), localised (F > 0) %s"
                % (label, xx[-2:]), r)
        k = max([i for i, l in enumerate(r.lines) if l == "Kvo:"] or [-1])  # the domain map
        found.append((ec, energy(r), xx, r.lines[k + 1:k + 8] if k >= 0 else []))
    ref = found[0]
    for nodes, (ec, total, xx, domains) in zip((2, 3), found[1:]):
        label = "ethane, %d processes against 1" % nodes
        c.check(abs(ec - ref[0]) < 1e-10 and abs(total - ref[1]) < 3e-10,
                "%s: E %.12f %.12f, total %.12f %.12f" % (label, ec, ref[0], total, ref[1]))
        c.check(len(xx) == len(ref[2]) and
                all(abs(a - b) < 1e-8 for p, q in zip(xx[-2:], ref[2][-2:]) for a, b in zip(p, q)),
                "%s: the same maxima %s %s" % (label, xx[-2:], ref[2][-2:]))
        c.check(domains == ref[3] and len(domains) == 7 and
                all(d.startswith(" '") for d in domains),
                "%s: the domains of the 7 active orbitals (Kvo:) %s" % (label, domains))

def alkane(n):
    """The molecule group of all-trans C_nH_(2n+2) in the xy plane (C-C 1.54 A, C-H 1.09 A,
    tetrahedral angles) as bench/bench_local_mp2.py writes it: Angstrom to 6 decimals, then bohr
    to 12."""
    cc, ch, half = 1.54, 1.09, math.radians(109.4712) / 2.0
    dx, dy = cc * math.sin(half), cc * math.cos(half)
    carbons = [(i * dx, dy / 2.0 if i % 2 else -dy / 2.0) for i in range(n)]
    atoms = []
    for i, (x, y) in enumerate(carbons):
        u = 1.0 if i % 2 else -1.0
        atoms.append((6, x, y, 0.0))
        for s in (1.0, -1.0):
            atoms.append((1, x, y + ch * u * math.cos(half), s * ch * math.sin(half)))
    for i, step in ((0, -1), (n - 1, 1)):
        x, y = carbons[i]
        u = 1.0 if i % 2 else -1.0
        atoms.append((1, x + step * ch * math.sin(half), y - u * ch * math.cos(half), 0.0))
    bohr = geometry["bohr_in_angstrom"]
    rows = ("  %d %.12f %.12f %.12f\n" % ((z,) + tuple(float("%.6f" % v) / bohr for v in xyz))
            for z, *xyz in atoms)
    return "$molecule units=bohr\n cartesian\n" + "".join(rows) + "$end\n"


if e2e.part("alkane"):
    text = ("$control theory=rilmp2 task=energy basis=cc-pvdz-ri.in $end\n" + TIGHT + SMALL +
            alkane(10))
    found = []
    for nodes, r in on_counts(text):
        label = "decane, %d processes" % nodes
        ec = correlation(r, label)
        xx = [float(m.group(1)) for m in map(LOCALIZE.match, r.lines) if m]
        c.check(len(xx) > 2, "%s: the localize lines" % label, r)
        found.append((ec, energy(r), xx[-1] if xx else float("nan")))
    for nodes, (ec, total, virtual) in zip((2, 3), found[1:]):
        ref = found[0]
        c.check(abs(virtual - ref[2]) < 1e-6,
                "decane, %d processes against 1: the virtual orbitals' maximum %.10f %.10f"
                % (nodes, virtual, ref[2]))
        c.check(abs(ec - ref[0]) < 1e-10 and abs(total - ref[1]) < 1e-9,
                "decane, %d processes against 1: E %.12f %.12f, total %.12f %.12f"
                % (nodes, ec, ref[0], total, ref[1]))


ALANINE3 = """$molecule units=bohr
 cartesian
  6 7.409389370785 0.780513581598 -4.719042977755
  6 6.683602257781 0.657738075227 -1.925649819103
  7 7.498773416519 -1.771618242617 -0.806818569264
  6 7.900207937350 2.888106232060 -0.457200338793
  8 8.336451213412 4.926534906330 -1.442276773472
  7 8.368878913725 2.408115796193 2.073520888420
  6 9.489429814338 4.323617786002 3.717979460055
  6 8.596817678978 3.949565396729 6.436369388787
  6 12.418788767716 4.227581904307 3.574549247132
  8 13.728690226100 6.082121329309 4.007674475087
  7 13.459442047745 1.851837116642 3.199627583841
  6 16.194763922561 1.439593362374 3.059787850558
  6 17.248172853936 0.784897746209 5.660599019764
  6 16.762456547910 -0.696949892330 1.178754465277
  8 15.315455459124 -2.464543018300 0.775486910104
  8 19.014065226393 -0.501949053444 -0.018046884498
  1 6.588794698066 -0.787505568262 -5.791972780006
  1 9.465335806238 0.719437633223 -4.963762511001
  1 6.740180657977 2.544251666271 -5.573558234425
  1 4.622137822041 0.821482843998 -1.752267447092
  1 9.418754057246 -1.895678762753 -0.999211586097
  1 6.810932004114 -3.198285878292 -1.914689407575
  1 8.296086663372 0.575553886031 2.646259082524
  1 8.896830598655 6.184922430533 3.026528670749
  1 9.224357930720 2.119686897665 7.171170495410
  1 6.527378598989 3.997564440316 6.576587067296
  1 9.337609217418 5.421643151200 7.689616857929
  1 12.325681961515 0.379645978604 2.728084223756
  1 17.060334077066 3.174872171598 2.334756628003
  1 16.407698262378 -0.967709851586 6.380698057131
  1 16.848854826366 2.278348303158 7.039078639240
  1 19.299357179553 0.515914129511 5.606307188180
  1 20.009724127374 0.997113990098 0.391494561411
$end
"""


def block(r, head, count):
    """The `count` lines after the last line `head`."""
    k = max([i for i, l in enumerate(r.lines) if l == head] or [-1])
    return r.lines[k + 1:k + 1 + count] if k >= 0 else []


def first_block(r, head):
    """The numbers of the lines after the first line `head` up to one that starts otherwise
    than with a blank."""
    k = e2e.index(r.lines, lambda l: l == head)
    rows = []
    for l in r.lines[k + 1:] if k >= 0 else []:
        if not l.startswith(" "):
            break
        rows.extend(float(x) for x in l.split())
    return rows


if e2e.part("peptide"):
    text = ("$control theory=rilmp2 task=energy basis=def2-svp-ri.in $end\n" + TIGHT + SMALL +
            ALANINE3)
    found = []
    for nodes, r in on_counts(text):
        label = "alanine3, %d processes" % nodes
        ec = correlation(r, label)
        xx = [float(m.group(1)) for m in map(LOCALIZE.match, r.lines) if m]
        domains = block(r, "Kvo:", 46)
        c.check(len(xx) > 2 and all(d.startswith(" '") for d in domains),
                "%s: the localize lines and the domains of the 46 active orbitals" % label, r)
        found.append((ec, energy(r), xx[-2:], domains, block(r, "Lv:", 46), first_block(r, "Kvo:"),
                      first_block(r, "Evo:")))
    ref = found[0]
    for nodes, (ec, total, xx, domains, lv_, kvo, evo) in zip((2, 3), found[1:]):
        label = "alanine3, %d processes against 1" % nodes
        c.check(len(xx) == 2 and all(abs(a - b) < 1e-6 for a, b in zip(xx, ref[2])),
                "%s: the same maxima (occupied, virtual) %s %s" % (label, xx, ref[2]))
        c.check(domains == ref[3] and lv_ == ref[4] and len(lv_) == 46,
                "%s: the same domain maps (Kvo:, Lv: %s against %s)"
                % (label, " ".join(x.strip() for x in lv_[:8]),
                   " ".join(x.strip() for x in ref[4][:8])))
        c.check(len(kvo) == len(ref[5]) > 0 and len(evo) == len(ref[6]) > 0 and
                max(abs(a - b) for a, b in zip(kvo + evo, ref[5] + ref[6])) < 1.5e-10,
                "%s: the same estimates (Kvo:, Evo:)" % label)
        c.check(abs(ec - ref[0]) < 1e-10 and abs(total - ref[1]) < 1e-9,
                "%s: E %.12f %.12f, total %.12f %.12f" % (label, ec, ref[0], total, ref[1]))

if e2e.part("pao_ethanol"):
    full = run("ethanol", "rilmp2_no")
    full_e = pao_energy(full, "RILMP2_NO ethanol complete")
    runs = [run("ethanol", "rilmp2_no", groups="", nodes=n) for n in (1, 3)]
    passes = [pao_energy(r, "RILMP2_NO ethanol") for r in runs]
    share = passes[0][-1] / full_e[-1] if passes[0] and full_e else float("nan")
    c.check(0.98 < share < 0.987, "RILMP2_NO ethanol: %.4f of the complete-domain energy" % share,
            runs[0])
    c.check(len(passes[1]) == len(passes[0]) and
            max(abs(a - b) for a, b in zip(passes[1], passes[0])) < 1e-10,
            "RILMP2_NO ethanol: the same passes on 1 and 3 processes", runs[1])

c.finish()

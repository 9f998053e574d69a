"""Local MP2 (LMP2_N5) and local CCD (LCCD) in Foster-Boys orbitals end to end on water/cc-pVDZ
with the O 1s orbital frozen: with domains that hold every virtual orbital LMP2_N5 gives psi4
1.3.2's conventional MP2 (../correlation/reference/mp2_psi4.json) and LCCD the CCD energy
(../correlation/reference/cc_spin_orbital.json, on psi4's integrals) to 1e-9; real domains
recover a fixed share of it (water, and ethanol with the default cutoff); a cutoff no orbital reaches empties every domain and leaves the
reference energy; CCD&MP2 with the orbital basis as second basis gives the CCD energy, with
cc-pVDZ as second basis of cc-pVTZ it starts from the MP2 of cc-pVTZ and a larger second basis is
refused; LCCD+MP2 of one water is LCCD, of the water dimer with the donor as first fragment it
lies between LCCD and MP2; the printed lines and energies are the same on 1, 2 and 3 processes; the stops before the
reference.

The geometry is given in bohr, converted with psi4's constant."""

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
with open(os.path.join(reference, "mp2_psi4.json")) as f:
    mp2_all = json.load(f)
mp2 = mp2_all["h2o"]
with open(os.path.join(reference, "cc_spin_orbital.json")) as f:
    ccd = json.load(f)["results"]["h2o/cc-pvdz"]["ccd"]

PASS = re.compile(r"^ It=([ \d]\d): E=( *-?\d+\.\d{12}) g=(\d\.\de[-+]\d\d)$")
TWO_SPACE_PASS = re.compile(r"^ it\.[ \d]{2}\d: E=( *-?\d+\.\d{10}), T=")
DIIS = re.compile(r"^ diis:(( +-?\d+\.\d{5})+)$")
LOCALIZE = re.compile(r"^ localize: xx=(-?\d+\.\d{10}),(-?\d+\.\d{10}) nij=\d+ t=\d\.\de[-+]\d\d$")


def run(theory, groups="", nodes=1, task="energy", molecule="h2o"):
    text = "$control theory=%s task=%s basis=cc-pvdz.in $end\n" % (theory, task)
    text += "$scf convergence=1e-9 $end\n" + groups
    return e2e.run(text + e2e.reference_molecule(hf_reference, molecule), nodes=nodes,
                   env={"basis": basis_dir})


def method_lines(r):
    """The lines from the method's header to the energy block, without the timers."""
    start = e2e.index(r.lines, lambda l: l == " Nc= 1 No= 4 Nv= 19 N= 24")
    end = e2e.index(r.lines, lambda l: l.startswith("eng>"), max(start, 0))
    return [l for l in r.lines[start:end] if not l.startswith(" time:")] if start >= 0 else []


def same_lines(other, r):
    """The method lines of two runs alike: the pass lines of LMP2_N5 (12 decimals) to 1e-10 in
    E and 1 % in g; the localisation lines in their functionals (10 decimals) to 1e-9, not in
    the count of rotations and the last cut, which the last sweeps' noise-sized angles (1e-13
    to 1e-12, of the orbitals' last digits) move; every other line exactly."""
    a, b = method_lines(other), method_lines(r)
    if not a or len(a) != len(b):
        return False
    for x, y in zip(a, b):
        mx, my = PASS.match(x), PASS.match(y)
        lx, ly = LOCALIZE.match(x), LOCALIZE.match(y)
        if mx and my:
            if (mx.group(1) != my.group(1) or abs(float(mx.group(2)) - float(my.group(2))) > 1e-10
                    or abs(float(mx.group(3)) / float(my.group(3)) - 1) > 0.01):
                return False
        elif lx and ly:
            if any(abs(float(lx.group(k)) - float(ly.group(k))) > 1e-9 for k in (1, 2)):
                return False
        elif x != y:
            return False
    return True


def blocks_in_order(r, label):
    c.check(e2e.lines_in_order(r, [r"^ Nc= 1 No= 4 Nv= 19 N= 24$", r"^ Integral Transformation:$",
                                   r"^ci\.Qvo:$", r"^Evo:$", r"^Lv:$", r"^Kvo:$", r"^Lvoo:$",
                                   r"^Kvoo:$"]),
            "%s: header, transformation, q, Evo, Lv, Kvo, Lvoo, Kvoo in order" % label, r)


def domain_rows(r, tag, count):
    k = e2e.index(r.lines, lambda l: l == tag)
    return r.lines[k + 1:k + 1 + count] if k >= 0 else []


if e2e.part("lmp2"):
    # Full domains: $ci ecut=0 keeps every virtual (e_ia >= 0).
    runs = e2e.on_nodes(lambda nodes: run("lmp2_n5", "$ci ecut=0 $end\n", nodes))
    for nodes, r in zip((1, 2, 3), runs):
        label = "LMP2_N5 full domains, %d processes" % nodes
        c.check(r.returncode == 0, "%s: exit 0" % label, r)
        energy = e2e.eng_energy(r)
        c.check(energy is not None and abs(energy - mp2["mp2_total"]) < 1e-9,
                "%s: %r is psi4's conventional MP2 %r" % (label, energy, mp2["mp2_total"]), r)
    r = runs[0]
    blocks_in_order(r, "LMP2_N5")
    c.check(domain_rows(r, "Kvoo:", 16) == [" '%s'" % ("*" * 19)] * 16,
            "LMP2_N5 ecut=0: every pair domain full", r)
    passes = [PASS.match(l) for l in r.lines if l.startswith(" It=")]
    c.check(passes and all(passes) and [int(m.group(1)) for m in passes] ==
            list(range(len(passes))), "LMP2_N5: the pass lines", r)
    c.check(passes and float(passes[-1].group(3)) <= 1e-9 and
            r.lines[r.lines.index(passes[-1].group(0)) + 1] == " converged.",
            "LMP2_N5: ' converged.' after the last pass", r)
    for nodes, other in zip((2, 3), runs[1:]):
        c.check(same_lines(other, r),
                "LMP2_N5: the same lines on %d processes as on 1" % nodes, other)

    # Real domains: the pair domains of water hold 11 to 17 of the 19 virtuals, and they
    # recover 90.6 % of the MP2 correlation energy; (i, j) = (j, i). (Localised from the
    # canonical orbitals the virtuals stopped short of the maximum, F = 45.6411144 after 1024
    # sweeps; now F = 45.6411618 and one domain holds 11.)
    r = run("lmp2_n5", "$ci ecut=1e-4 $end\n")
    energy = e2e.eng_energy(r)
    share = (energy - mp2["scf"]) / mp2["mp2_corr"] if energy is not None else 0
    c.check(r.returncode == 0 and 0.90 < share < 0.91,
            "LMP2_N5 ecut=1e-4: %.4f of the MP2 correlation energy" % share, r)
    k = e2e.index(r.lines, lambda l: l == "Lvoo:")
    counts = [[int(x) for x in l.split()] for l in r.lines[k + 1:k + 5]] if k >= 0 else []
    c.check(len(counts) == 4 and all(counts[i][j] == counts[j][i] for i in range(4)
                                     for j in range(4)) and
            all(11 <= n <= 17 for row in counts for n in row) and min(map(min, counts)) < 19,
            "LMP2_N5 ecut=1e-4: pair domains symmetric and smaller than the virtual space", r)
    rows = domain_rows(r, "Kvoo:", 16)
    c.check(len(rows) == 16 and all(rows[4 * i + j] == rows[4 * j + i] for i in range(4)
                                    for j in range(4)),
            "LMP2_N5 ecut=1e-4: the picture of (i, j) is that of (j, i)", r)
    c.check(rows and domain_rows(r, "Kvo:", 4) == [rows[5 * i] for i in range(4)],
            "LMP2_N5 ecut=1e-4: the domain of (i, i) is the domain of i", r)

    # Ethanol with the default cutoff (1e-8): pair domains of 37 to 59 of the 72 virtuals keep
    # 99.88 % of the MP2 correlation energy (psi4 1.3.2 conventional MP2).
    ethanol = mp2_all["ethanol"]
    r = run("lmp2_n5", molecule="ethanol")
    energy = e2e.eng_energy(r)
    share = (energy - ethanol["scf"]) / ethanol["mp2_corr"] if energy is not None else 0
    c.check(r.returncode == 0 and 0.9985 < share < 0.9990,
            "LMP2_N5 ethanol, default cutoff: %.5f of the MP2 correlation energy" % share, r)

    # No e_ia reaches the cutoff: every domain empty, nothing to minimise, the reference energy.
    r = run("lmp2_n5", "$ci ecut=1e10 $end\n")
    c.check(r.returncode == 0 and domain_rows(r, "Kvo:", 4) == [" '%s'" % (" " * 19)] * 4,
            "LMP2_N5 ecut=1e10: every orbital domain empty", r)
    k = e2e.index(r.lines, lambda l: l == "Lvoo:")
    c.check(k >= 0 and all(l.split() == ["0"] * 4 for l in r.lines[k + 1:k + 5]),
            "LMP2_N5 ecut=1e10: every pair domain has 0 members", r)
    c.check(" converged." in r.lines and not any(l.startswith(" It=") for l in r.lines),
            "LMP2_N5 ecut=1e10: converged without a pass", r)
    energy = e2e.eng_energy(r)
    c.check(energy is not None and abs(energy - mp2["scf"]) < 1e-9,
            "LMP2_N5 ecut=1e10: the reference energy", r)

if e2e.part("lccd"):
    # The domains of ecut=1e-4 print but do not restrict LCCD.
    runs = e2e.on_nodes(lambda nodes: run("lccd", "$ci ecut=1e-4 $end\n", nodes))
    for nodes, r in zip((1, 2, 3), runs):
        label = "LCCD, %d processes" % nodes
        c.check(r.returncode == 0, "%s: exit 0" % label, r)
        energy = e2e.eng_energy(r)
        c.check(energy is not None and abs(energy - ccd) < 1e-9,
                "%s: %r is the CCD energy %r" % (label, energy, ccd), r)
    r = runs[0]
    blocks_in_order(r, "LCCD")
    c.check(e2e.lines_in_order(r, [r"^ CCD:$", r"^ No= 4, Nv= 19, Nvvoo=     5776$",
                                   r"^     E\(2\)  = *-?\d+\.\d{10}$", r"^ it\.  0: E =.*",
                                   r"^ Total Energy = +-76\.23730832$", r"^ it\.  0: G =.*"]),
            "LCCD: header, E(2), passes, total, multiplier passes", r)
    e2 = [l for l in r.lines if l.startswith("     E(2)  =")]
    c.check(e2 and abs(float(e2[0].split("=")[1]) - mp2["mp2_corr"]) < 1e-9,
            "LCCD: the start is the MP2 of the full Fock blocks", r)
    diis = [DIIS.match(l) for l in r.lines if l.startswith(" diis:")]
    c.check(diis and all(diis) and max(len(m.group(1).split()) for m in diis) == 5,
            "LCCD: at most 5 DIIS coefficients", r)
    for nodes, other in zip((2, 3), runs[1:]):
        c.check(same_lines(other, r),
                "LCCD: the same lines on %d processes as on 1" % nodes, other)

if e2e.part("ccd_mp2"):
    # The second basis is the orbital basis: v = u, and CCD&MP2 solves the CCD equations.
    runs = e2e.on_nodes(lambda nodes: run("ccd&mp2", nodes=nodes))
    for nodes, r in zip((1, 2, 3), runs):
        label = "CCD&MP2, %d processes" % nodes
        c.check(r.returncode == 0, "%s: exit 0" % label, r)
        energy = e2e.eng_energy(r)
        c.check(energy is not None and abs(energy - ccd) < 1e-9,
                "%s: %r is the CCD energy %r" % (label, energy, ccd), r)
    r = runs[0]
    c.check(e2e.lines_in_order(r, [r" Nc=1 No=4 Nv=19\+0 N=24,24",
                                   r" integral transformation: N= 24, Nc= 1, No= 4, Nv= 19,  0",
                                   r" CCD\+MP2: No=4, Nv=19,19 Nvvoo=5776,5776",
                                   r"     E\(2\) = *-?\d+\.\d{10}", r"E\(CCD\)= *-?\d+\.\d{8}",
                                   r" it\.  0: E= *-?\d+\.\d{10}, T= *\d+\.\d{8}, G=\d+\.\d{10}"]),
            "CCD&MP2: header, transformation, E(2) with one blank, E(CCD), pass lines", r)
    e2 = [l for l in r.lines if l.startswith("     E(2) =")]
    c.check(e2 and abs(float(e2[0].split("=")[1]) - mp2["mp2_corr"]) < 1e-9,
            "CCD&MP2: the start is MP2", r)
    passes = [l for l in r.lines if TWO_SPACE_PASS.match(l)]
    energies = [l for l in r.lines if l.startswith("E(CCD)=")]
    c.check(len(passes) > 3 and len(energies) == len(passes),
            "CCD&MP2: one E(CCD) line per residual", r)
    diis = [DIIS.match(l) for l in r.lines if l.startswith(" diis:")]
    c.check(diis and all(diis) and max(len(m.group(1).split()) for m in diis) <= 5,
            "CCD&MP2: at most 5 DIIS coefficients", r)
    for nodes, other in zip((2, 3), runs[1:]):
        a = [float(TWO_SPACE_PASS.match(l).group(1)) for l in other.lines
             if TWO_SPACE_PASS.match(l)]
        b = [float(TWO_SPACE_PASS.match(l).group(1)) for l in passes]
        c.check(len(a) == len(b) and all(abs(x - y) < 1e-10 for x, y in zip(a, b)),
                "CCD&MP2: the passes on %d processes as on 1" % nodes, other)

def two_basis_run(theory, sets, nodes=1, task="energy"):
    """Water with the orbital and the second basis of `sets` ("tz&dz": cc-pVTZ and cc-pVDZ) from
    one basis file whose groups are the library's cc-pVTZ and cc-pVDZ under those set names."""
    folder = e2e.named_sets_basis_dir(basis_dir, (("tz", "cc-pvtz.in"), ("dz", "cc-pvdz.in")))
    molecule = e2e.reference_molecule(hf_reference, "h2o").replace(
        " cartesian\n", " cartesian\n set=%s\n" % sets)
    text = "$control theory=%s task=%s basis=two.in $end\n" % (theory, task)
    return e2e.run(text + "$scf convergence=1e-9 $end\n" + molecule, nodes=nodes,
                   env={"basis": folder})


if e2e.part("ccd_mp2_second"):
    # Orbital basis cc-pVTZ, second basis cc-pVDZ: CCD in the 19 virtual directions cc-pVDZ
    # holds, MP2 in the other 34; the start is the MP2 of the whole virtual space.
    runs = e2e.on_nodes(lambda nodes: two_basis_run("ccd&mp2", "tz&dz", nodes))
    mp2_run = two_basis_run("mp2", "tz&dz")
    r = runs[0]
    for nodes, other in zip((1, 2, 3), runs):
        c.check(other.returncode == 0, "CCD&MP2 tz&dz, %d processes: exit 0" % nodes, other)
    c.check(e2e.lines_in_order(r, [r"^ Nc=1 No=4 Nv=19\+34 N=58,24$",
                                   r"^ integral transformation: N= 58, Nc= 1, No= 4, Nv= 19, 34$",
                                   r"^ CCD\+MP2: No=4, Nv=19,53 Nvvoo=5776,44944$"]),
            "CCD&MP2 tz&dz: the two spaces in the header lines", r)
    passes = [float(TWO_SPACE_PASS.match(l).group(1)) for l in r.lines if TWO_SPACE_PASS.match(l)]
    e2 = [float(l.split("=")[1]) for l in r.lines if l.startswith("     E(2) =")]
    energy, e_mp2 = e2e.eng_energy(r), e2e.eng_energy(mp2_run)
    ok = passes and e2 and energy is not None and e_mp2 is not None
    c.check(ok and abs((e_mp2 - (energy - passes[-1])) - e2[0]) < 2e-10,
            "CCD&MP2 tz&dz: the start is the MP2 of cc-pVTZ", r)
    c.check(ok and passes[-1] < e2[0] - 1e-3, "CCD&MP2 tz&dz: CCD moves the energy", r)
    for nodes, other in zip((2, 3), runs[1:]):
        a = [float(TWO_SPACE_PASS.match(l).group(1)) for l in other.lines
             if TWO_SPACE_PASS.match(l)]
        c.check(len(a) == len(passes) and all(abs(x - y) < 1e-10 for x, y in zip(a, passes)) and
                abs(e2e.eng_energy(other) - energy) < 1e-10,
                "CCD&MP2 tz&dz: the passes and energy on %d processes as on 1" % nodes, other)
    # The second basis larger than the orbital basis: refused before the SCF.
    big = two_basis_run("ccd&mp2", "dz&tz")
    c.check(big.returncode != 0 and "the second basis has 58 functions, more than the 24 of the "
            "orbital basis" in big.stdout + big.stderr, "CCD&MP2 dz&tz: stops", big)
    c.check("Hartree-Fock Equations" not in big.stdout, "CCD&MP2 dz&tz: before the SCF", big)
    # The gradients, with the orbital basis and with a smaller one as second basis, are in
    # test_local_gradient.py.

# A water dimer (Angstrom): the donor, then "/" and the acceptor as the second fragment.
DIMER = """$molecule units=angstrom
 cartesian
  8 -1.551007 -0.114520 0.000000
  1 -1.934259 0.762503 0.000000
  1 -0.599677 0.040712 0.000000
 /
  8 1.350625 0.111469 0.000000
  1 1.680398 -0.373741 -0.758561
  1 1.680398 -0.373741 0.758561
$end
"""


def dimer_run(theory, nodes=1, task="energy", basis="cc-pvdz.in", molecule=DIMER):
    text = "$control theory=%s task=%s basis=%s $end\n" % (theory, task, basis)
    return e2e.run(text + "$scf convergence=1e-9 $end\n" + molecule, nodes=nodes,
                   env={"basis": basis_dir})


if e2e.part("lccd_mp2"):
    # The whole molecule as the first fragment: the small space is the large one, LCCD.
    r = run("lccd+mp2")
    energy = e2e.eng_energy(r)
    c.check(r.returncode == 0 and energy is not None and abs(energy - ccd) < 1e-9,
            "LCCD+MP2 of one water: %r is the CCD energy %r" % (energy, ccd), r)
    # The donor at CCD level inside MP2 of the dimer.
    runs = e2e.on_nodes(lambda nodes: dimer_run("lccd+mp2", nodes))
    lccd_dimer, mp2_dimer = e2e.eng_energy(dimer_run("lccd")), e2e.eng_energy(dimer_run("mp2"))
    r = runs[0]
    energy = e2e.eng_energy(r)
    c.check(r.returncode == 0 and energy is not None and lccd_dimer is not None and
            mp2_dimer is not None and lccd_dimer + 1e-4 < energy < mp2_dimer - 1e-4,
            "LCCD+MP2 of the dimer: %r between LCCD %r and MP2 %r" % (energy, lccd_dimer,
                                                                       mp2_dimer), r)
    c.check(e2e.lines_in_order(r, [r"^ Nc= 2 NO= 8 NV= 38 N= 48$", r"^       No= 4 Nv= 19 M= 24$",
                                   r"^N=48, M=24$", r"^pop:$", r"^N=48, M=24$", r"^pop:$",
                                   r"^pop:$", r"^pop:$", r"^ Integral Transformation:$",
                                   r"^ N= 48, Nc= 2, No= 4, Nv= 19, NO= 8, NV= 38$", r"^ CCD:$",
                                   r"^ No= 4, Nv= 19, Nvvoo=     5776$",
                                   r"^     E\(2\)  = *-?\d+\.\d{10}$", r"^E\(CCD\)= *-?\d+\.\d{8}$",
                                   r"^ it\.  0: E =.*", r"^ Total Energy = +-\d+\.\d{8}$",
                                   r"^ it\.  0: G =.*"]),
            "LCCD+MP2 of the dimer: the header, the populations, the transformation, the passes", r)
    amplitude_passes = [l for l in r.lines if l.startswith(" it.") and " E =" in l]
    response_passes = [l for l in r.lines if l.startswith(" it.") and " G =" in l
                       and " E =" not in l]
    energies = [l for l in r.lines if l.startswith("E(CCD)=")]
    c.check(amplitude_passes and len(energies) == len(amplitude_passes) + len(response_passes),
            "LCCD+MP2 of the dimer: one E(CCD) line per residual", r)
    diis = [DIIS.match(l) for l in r.lines if l.startswith(" diis:")]
    c.check(diis and all(diis) and max(len(m.group(1).split()) for m in diis) == 5,
            "LCCD+MP2 of the dimer: at most 5 DIIS coefficients", r)
    for nodes, other in zip((2, 3), runs[1:]):
        a = [l for l in other.lines if l.startswith(" it.") or l.startswith("E(CCD)=")]
        b = [l for l in r.lines if l.startswith(" it.") or l.startswith("E(CCD)=")]
        c.check(other.returncode == 0 and a == b and
                abs(e2e.eng_energy(other) - energy) < 1e-10,
                "LCCD+MP2 of the dimer: the passes on %d processes as on 1" % nodes, other)
    # A first fragment without a virtual orbital (He in STO-3G): stops before the SCF (the
    # gradient is tested in test_local_gradient.py).
    helium = DIMER.replace("""  8 -1.551007 -0.114520 0.000000
  1 -1.934259 0.762503 0.000000
  1 -0.599677 0.040712 0.000000
""", "  2 -3.5 0.0 0.0\n")
    r = dimer_run("lccd+mp2", basis="sto-3g.in", molecule=helium)
    text = ("theory LCCD+MP2: the first fragment (1 alpha electrons, 0 frozen core orbitals, 1 "
            "basis functions) gives No=1 and Nv=0")
    c.check(r.returncode != 0 and text in r.stdout + r.stderr,
            "LCCD+MP2: stops with %r" % text, r)
    c.check("Hartree-Fock Equations" not in r.stdout, "LCCD+MP2 stop: before the SCF", r)

if e2e.part("stops"):
    # The LMP2_N5, LCCD and LCCD+MP2 gradients are tested in test_local_gradient.py.
    cases = [("lmp2_n5", "$scf iterations=0 $end\n", "energy",
              "theory LMP2_N5 needs at least one iteration ($scf iterations=0)"),
             ("lccd", "$integral direct=1 $end\n", "energy",
              "theory LCCD needs the stored two-electron integrals"),
             ("ccd&mp2", "$integral direct=1 $end\n", "energy",
              "theory CCD&MP2 needs the stored two-electron integrals")]
    for theory, groups, task, text in cases:
        r = run(theory, groups, task=task)
        c.check(r.returncode != 0 and text in r.stdout + r.stderr,
                "%s %s: stops with %r" % (theory, task, text), r)
        c.check("Hartree-Fock Equations" not in r.stdout, "%s %s: before the SCF" % (theory, task),
                r)

c.finish()

"""Closed-shell correlated relaxed densities and analytic gradients end to end (theory keyword,
transformation, amplitudes, multipliers, density blocks, back-transformation, orbital
relaxation, two-particle density, derivative integrals) on water: against psi4 1.3.2's
all-electron CCSD and CCSD(T) gradients (../correlation/reference/cc_gradient_psi4.json, made
by cc_gradient_psi4.py beside it; psi4 refuses frozen-core coupled-cluster gradients), and with
the default frozen O 1s against central differences of the program's own energies (steps of
1e-3 and 2e-3 bohr); the relaxed dipole against energies in a field of +-1e-4 au (for CCSD also
psi4's, ../correlation/reference/cc_dipole_psi4.json); the printed report and its
natural occupations on 1, 2 and 3 processes; every other keyword of the front end with a density
(CCD, CISD, CID, MP3, MP4D, MP4DQ, MP4SDQ, MP4SDTQ, CCD4S, CCD4ST, CCSD4T, CCSD4T#1, CCSD4T#2)
against central differences as a table, with the AO ladder and with stored all-virtual
integrals (`$ci v4=1`)."""

import json
import os
import re

import e2e

c = e2e.Checker()
source = e2e.args().source
basis_dir = os.path.join(source, "data", "basis")
with open(os.path.join(source, "tests", "e2e", "data", "hf_reference.json")) as f:
    hf_reference = json.load(f)
with open(os.path.join(source, "tests", "correlation", "reference", "cc_gradient_psi4.json")) as f:
    psi4 = json.load(f)["results"]
with open(os.path.join(source, "tests", "correlation", "reference", "cc_dipole_psi4.json")) as f:
    psi4_field = json.load(f)["results"]["h2o"]["field"]

# The report of a correlated gradient, in this order (patterns of whole lines).
REPORT = [r" Integral Transformation:", r" CCSD:", r" E\(CCSD\) = .*", r" E1\(CCSD\):",
          r" Density Matrix Transformation:", r" HF Response Contributions:",
          r" iter\.  0: g = \d\.\d{8}", r" Kinetic Energy = .*", r" Dipole  Moment = .*",
          r" Quadrupole Moment = .*", r" occupation numbers:", r"eng>\$Energy"]
# O z, H1 y, H1 z (atom, axis).
COORDINATES = ((0, 2), (1, 1), (1, 2))
STEP = 1e-3


def run(theory, task="energy", basis="cc-pvdz", groups="", nodes=1, shift=None, field=None):
    text = "$control theory=%s task=%s basis=%s.in" % (theory, task, basis)
    if field is not None:
        text += " field=0,0,%.6e" % field
    text += " $end\n$scf convergence=1e-10 $end\n" + groups
    text += e2e.reference_molecule(hf_reference, "h2o", shift)
    return e2e.run(text, nodes=nodes, env={"basis": basis_dir})


def flat_gradient(r):
    return [x for row in e2e.eng_gradient(r) for x in row]


def check_differences(label, r, theory, basis, groups, coordinates=COORDINATES, tol=5e-8):
    """The analytic gradient of run r against central differences; returns the table row."""
    def energy_at(shift):
        return e2e.eng_energy(run(theory, basis=basis, groups=groups, shift=shift))

    return e2e.check_gradient_differences(c, label, r, energy_at, coordinates, 3, STEP, tol)


if e2e.part("water"):
    # CCSD/cc-pVDZ with the O 1s frozen (the default) on 1, 2 and 3 processes.
    runs = e2e.on_nodes(lambda n: run("ccsd", "gradient", nodes=n))
    r = runs[0]
    c.check(r.returncode == 0 and e2e.lines_in_order(r, REPORT), "water CCSD: the report in order",
            r)
    c.has_line(r, " N= 24, Nc= 1, No= 4, Nv= 19", "water CCSD: the transformation's counts")
    c.check(all(re.fullmatch(r" iter\. *\d+: g = \d\.\d{8}", l) for l in r.lines
                if l.startswith(" iter.")), "water CCSD: the relaxation's iteration lines", r)
    c.check(sum(1 for l in r.lines if l.startswith(" Total   Energy")) == 1,
            "water CCSD: no total-energy line with the correlated density", r)
    # The relaxed density is no expectation value: the relaxed O 1s shell holds 2.0000072.
    occ = e2e.occupations(r)
    c.check(len(occ) == 24 and abs(sum(occ) - 10.0) < 1e-8 and occ == sorted(occ, reverse=True)
            and 0.0 <= occ[-1] and occ[0] < 2.0 + 1e-4,
            "water CCSD: 24 natural occupations in [0, 2 + 1e-4], largest first, Tr(D S) = 10: %s"
            % occ, r)
    # The energy block's Ec is the correlation energy of the CCSD result line.
    ec = [float(m.group(1)) for l in r.lines for m in [re.search(r" Ec = +(-?\d+\.\d{8})$", l)]
          if m]
    corr = [float(m.group(1)) for l in r.lines
            for m in [re.fullmatch(r" E\(CCSD\) = +-?\d+\.\d{10}, E\(corr\)= *(-?\d+\.\d{10})", l)]
            if m]
    c.check(len(ec) == 1 and len(corr) == 1 and abs(ec[0] - corr[0]) < 1e-8,
            "water CCSD: Ec %s is E(corr) %s" % (ec, corr), r)
    g, lines = flat_gradient(r), e2e.report_to_occupations(r, " CCSD:")
    for n, rn in zip((2, 3), runs[1:]):
        gn = flat_gradient(rn)
        c.check(rn.returncode == 0 and e2e.report_to_occupations(rn, " CCSD:") == lines and
                len(lines) > 40, "water CCSD: the same lines on %d processes" % n, rn)
        c.check(len(gn) == 9 and max(abs(x - y) for x, y in zip(g, gn)) < 1e-9,
                "water CCSD: the same gradient on %d processes" % n, rn)
    print(check_differences("water/cc-pvdz CCSD", r, "ccsd", "cc-pvdz", ""))

if e2e.part("psi4"):
    # Every electron correlated against psi4's analytic gradients: CCSD with the AO ladder,
    # CCSD4T (psi4's CCSD(T)) with stored all-virtual integrals.
    for basis, theory, name, groups, nodes in (
            ("sto-3g", "ccsd", "ccsd", "", 1), ("sto-3g", "ccsd4t", "ccsd(t)", "", 2),
            ("cc-pvdz", "ccsd", "ccsd", "", 2),
            ("cc-pvdz", "ccsd4t", "ccsd(t)", "$ci v4=1 $end\n", 3)):
        label = "water/%s %s all-electron on %d" % (basis, theory.upper(), nodes)
        want = psi4["h2o/%s" % basis][name]
        r = run(theory, "gradient", basis, "$scf core=0 $end\n" + groups, nodes)
        c.has_line(r, " N=%3d, Nc= 0, No= 5, Nv=%3d" % ((7, 2) if basis == "sto-3g" else (24, 19)),
                   "%s: no frozen core" % label)
        e, g = e2e.eng_energy(r), flat_gradient(r)
        ref = [x for row in want["gradient"] for x in row]
        c.check(e is not None and abs(e - want["total"]) < 1e-8,
                "%s: E %s against psi4 %.10f" % (label, e, want["total"]), r)
        c.check(len(g) == 9 and max(abs(x - y) for x, y in zip(g, ref)) < 1e-7,
                "%s: gradient %s against psi4 %s" % (label, g, ref), r)

if e2e.part("dipole"):
    # The dipole of the relaxed density is the derivative of the energy in the field (the
    # program's field term makes it +dE/dF).
    for theory in ("ccsd", "ccsd4t", "mp3"):
        label = "water/cc-pvdz %s" % theory.upper()
        r = run(theory)
        if theory == "ccsd":
            # An energy run forms the relaxed density as well: the same report.
            c.check(r.returncode == 0 and e2e.lines_in_order(r, REPORT),
                    "%s energy: the report in order" % label, r)
        d = e2e.energy_block_values(r).get("D")
        e = [e2e.eng_energy(run(theory, field=s * 1e-4)) for s in (1, -1)]
        c.check(d is not None and None not in e and abs(d[2] - (e[0] - e[1]) / 2e-4) < 1e-6,
                "%s: relaxed dipole %s against the finite field %s" %
                (label, d and d[2], None if None in e else (e[0] - e[1]) / 2e-4), r)
        if theory == "ccsd":
            # and against psi4's CCSD energies in the same field (O 1s frozen as here).
            want = psi4_field["ccsd"]["dipole_z"]
            c.check(d is not None and abs(d[2] - want) < 1e-6,
                    "%s: relaxed dipole %s against psi4's finite field %.10f" %
                    (label, d and d[2], want), r)

if e2e.part("minimal"):
    # The other keywords with a density against central differences (O 1s frozen), STO-3G, along
    # O z and H1 y (H1 z follows from them: the gradient sums to zero over the atoms and the
    # hydrogens mirror each other; part `water` checks all three); the table goes to the test's
    # output.
    table = []
    # CID takes another driver with stored all-virtual integrals: both.
    theories = ("ccd", "cisd", "cid", "cid", "mp3", "mp4d", "mp4dq", "mp4sdq", "mp4sdtq", "ccd4s",
                "ccd4st", "ccsd4t", "ccsd4t#1", "ccsd4t#2")
    shifts = [(atom, axis, s * STEP) for atom, axis in COORDINATES[:2] for s in (1, -1, 2, -2)]
    # Every gradient and displaced energy in one queue, three processes at a time.
    jobs = []
    for k, theory in enumerate(theories):
        groups = "$ci v4=%d $end\n" % (k % 2)
        jobs.append((1 + k % 3, lambda t=theory, g=groups, n=1 + k % 3:
                     run(t, "gradient", "sto-3g", g, nodes=n), []))
        jobs += [(1, lambda t=theory, g=groups, s=s:
                  e2e.eng_energy(run(t, basis="sto-3g", groups=g, shift=s)), []) for s in shifts]
    results = e2e.side_by_side(jobs)
    for k, theory in enumerate(theories):
        label = "sto-3g %s v4=%d" % (theory.upper(), k % 2)
        r = results[k * (1 + len(shifts))]
        energies = dict(zip(shifts, results[k * (1 + len(shifts)) + 1:(k + 1) * (1 + len(shifts))]))
        g = e2e.eng_gradient(r)
        c.check(len(g) == 3 and abs(g[1][1] + g[2][1]) < 1e-9 and abs(g[1][2] - g[2][2]) < 1e-9,
                "%s: the hydrogens' gradients mirror each other" % label, r)
        table.append(e2e.check_gradient_differences(c, label, r, energies.get, COORDINATES[:2], 3,
                                                    STEP))
    print("\n".join(table))

if e2e.part("dz"):
    # The same in cc-pVDZ (19 virtual orbitals), along two coordinates.
    table = []
    for theory in ("ccd", "cid", "cisd", "mp3", "mp4sdtq", "ccd4s", "ccsd4t"):
        label = "cc-pvdz %s" % theory.upper()
        r = run(theory, "gradient", "cc-pvdz", nodes=2)
        table.append(check_differences(label, r, theory, "cc-pvdz", "", COORDINATES[:2]))
    print("\n".join(table))

if e2e.part("stops"):
    # The front end transforms the stored integrals: with direct integrals a gradient is
    # refused before the reference as well.
    r = run("ccsd4t", "gradient", "sto-3g", "$integral direct=1 $end\n", nodes=2)
    c.check(r.returncode != 0, "direct: non-zero exit", r)
    c.contains(r, "theory CCSD4T needs the stored two-electron integrals", "direct: message")
    c.check("Hartree-Fock Equations" not in r.stdout, "direct: stops before the SCF", r)
    # Amplitudes or multipliers that are no solutions give no gradient (an energy they still
    # give, with " no convergence!").
    r = run("ccsd", "gradient", "sto-3g", "$ci iterations=3 $end\n", nodes=2)
    c.check(r.returncode != 0 and not e2e.eng_gradient(r), "3 iterations: no gradient", r)
    c.contains(r, "\n The CCSD amplitude equations did not converge: no gradient",
               "3 iterations: message")
    # CC2 has no relaxed density: no correlated density block, no natural orbitals.
    r = run("cc2", "energy", "sto-3g")
    c.check(r.returncode == 0 and " Density Matrix Transformation:" not in r.lines and
            " occupation numbers:" not in r.lines and
            sum(l.startswith(" Dipole  Moment") for l in r.lines) == 1,
            "CC2: the reference's density block only", r)

c.finish()

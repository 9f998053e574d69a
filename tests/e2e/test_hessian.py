"""The task HESSIAN end to end with model potentials (opt_model.py) through
the SCRIPT theory and with results given in `energy` groups: the analytic,
central and forward routes, steps split over runs and read back, the
frequencies against a numpy harmonic analysis of the same Hessian and
masses, the thermochemistry against the ideal-gas, rigid-rotor, harmonic
formulas, infrared, Raman and Raman-optical-activity intensities computed by
hand, and the refusals. Every case runs on 1, 2 and 3 processes with the
same node-0 report."""

import math
import re

import vib_e2e as ve
from vib_e2e import ANGSTROM, Case, F, KCAL, WAVENUMBERS, close
import numpy as np
import scipy.optimize

import e2e
import opt_e2e

e2e.args()
c = e2e.Checker()
model = opt_e2e.opt_model

# Water at the minimum of the water force field (bohr).
W = model.WATER
half = W["theta"] / 2
WATER_Z = [8, 1, 1]
WATER_X = np.array([[0, 0, 0], [0, W["re"] * math.sin(half), W["re"] * math.cos(half)],
                    [0, -W["re"] * math.sin(half), W["re"] * math.cos(half)]])
WATER_MOL = ve.molecule_group(WATER_Z, WATER_X)
_, _, WATER_H = ve.model("water", WATER_Z, WATER_X)


def control(extra=""):
    return "$control task=hessian theory=script %s $end\n" % extra


def final_hessian(case):
    """The packed Hessian of the last "eng>" block, as printed (strings)."""
    values, inside = [], False
    for line in case.lines:
        if line.startswith("eng>$Energy"):
            values, inside = [], False
        elif line.startswith("eng> H="):
            inside = True
            values += line[7:].split()
        elif line.startswith("eng>$end"):
            inside = False
        elif inside and line.startswith("eng>"):
            values += line[4:].split()
    return values


def unpacked(values, n):
    h = np.zeros((n, n))
    k = 0
    for r in range(n):
        for col in range(r + 1):
            h[r, col] = h[col, r] = float(values[k])
            k += 1
    return h


def mode_lines(case):
    """(frequency, imaginary) of the " mode %3d, freq=" lines."""
    out = []
    for line in case.lines:
        m = re.match(r"^ mode +\d+, freq= *([\d.]+)(.)?$", line)
        if m:
            out.append((float(m.group(1)), m.group(2) == "i"))
    return out


def check_frequencies(case, z, x, h, what):
    lam, _, disp = ve.harmonic(z, x, h)
    freq = ve.frequencies(lam)
    printed = mode_lines(case)
    rows = ve.summary_rows(case)
    c.check(len(printed) == len(freq) and len(rows) == len(freq),
            "%s: %d modes (%d, %d)" % (what, len(freq), len(printed), len(rows)), case.run)
    for k, (p, row) in enumerate(zip(printed, rows)):
        c.check(close(p[0], abs(freq[k]), 2) and p[1] == (freq[k] < 0),
                "%s: mode %d freq %.2f (%.4f)" % (what, k + 1, p[0], freq[k]))
        c.check(close(row[0], abs(freq[k]), 2) and row[1] == (freq[k] < 0),
                "%s: table row %d frequency" % (what, k + 1))
        reduced = 1 / np.dot(disp[:, k], disp[:, k]) / F
        c.check(close(row[2], reduced, 2), "%s: mode %d reduced mass %.2f (%.4f)" % (
            what, k + 1, row[2], reduced))
    return lam, disp


def check_thermo(case, z, x, lam, what, temperatures, sigma=1.0, linear=False):
    omega = np.sign(lam) * np.sqrt(np.abs(lam))
    zpve = 0.5 * sum(w for w in omega if w > 0)
    c.contains(case.run, "\n ZPVE = %8.6f a.u. = %9.4f kcal/mol\n" % (zpve, KCAL * zpve),
               "%s: ZPVE line" % what)
    tables = ve.printed_thermo(case)
    c.check(sorted(tables) == sorted(temperatures), "%s: tables at %s" % (what, temperatures),
            case.run)
    for t in temperatures:
        expected = ve.thermo_rows(z, x, omega, t, sigma, linear)
        for name, values in tables.get(t, {}).items():
            decimals = [4, 4, 4, 4, 4]
            ok = all(close(p, e, d) for p, e, d in zip(values, expected[name], decimals))
            c.check(ok, "%s: T=%.2f %s %s (%s)" % (what, t, name, values,
                                                  ["%.5f" % v for v in expected[name]]))


# ---- Routes ----------------------------------------------------------------------

# SCRIPT takes analytic second derivatives: one evaluation of order 2. The
# analysis with sigma 2 at two temperatures and the Molden block.
case = Case(c, "water analytic", "water",
            control("print=molden") + "$thermo sigma=2 temperature=298.15,400,-1 $end\n" +
            WATER_MOL)
c.contains(case.run, "\n ANALYTICAL COMPUTATION OF SECOND DERIVATIVES\n")
blocks = opt_e2e.energy_blocks(case.run)
c.check(case.evaluations() == 1 and len(blocks) == 1 and blocks[0][2],
        "water analytic: one evaluation of order 2", case.run)
c.contains(case.run, " Dipole Polarizability:\n     0.000000\n")
lam, disp = check_frequencies(case, WATER_Z, WATER_X, WATER_H, "water analytic")
check_thermo(case, WATER_Z, WATER_X, lam, "water analytic", [298.15, 400.0], sigma=2)
c.check("Molecule assumed to be linear" not in case.text, "water: not linear")
molden = [line for line in case.lines if line.startswith("freq>")]
c.check(molden[:2] == ["freq>[Molden Format]", "freq>[FREQ]"] and
        "freq>[FR-COORD]" in molden and "freq>[FR-NORM-COORD]" in molden and
        sum(1 for line in molden if line.startswith("freq>vibration")) == 3,
        "water analytic: Molden block", case.run)
freq = ve.frequencies(lam)
c.check(all(("freq>%8.2f" % f) in molden for f in freq), "water analytic: Molden frequencies")

# Central differences: 6N + 1 gradients, each printed as a numbered block;
# the Hessian agrees with the model's to O(h^2). A temperature list that
# starts with -1 prints no table.
central = Case(c, "water central", "water",
               control("derivative=numeric") + "$thermo temperature=-1 $end\n" + WATER_MOL)
c.contains(central.run, "\n NUMERICAL COMPUTATION OF SECOND DERIVATIVES\n")
c.has_line(central.run, " COmpute ENERGY at the reference geometry:")
c.contains(central.run, "\n Step 0.00100000 au FORWARD  for coordinate   1:\n")
c.contains(central.run, "\n Step 0.00100000 au BACKWARD for coordinate   9:\n")
c.contains(central.run, "\n NUMERICAL AND ANALYTICAL GRADIENT\n")
numbered = [line for line in central.lines if line.startswith("num>$Energy")]
c.check(central.evaluations() == 19 and
        numbered == ["num>$Energy%03d" % s for s in range(19)],
        "water central: 19 evaluations, blocks 000 to 018", central.run)
c.check(" steps " not in central.text, "water central: no step range line")
h_central = final_hessian(central)
scale = np.abs(WATER_H).max()
err_central = np.abs(unpacked(h_central, 9) - WATER_H).max() if h_central else 1.0
c.check(err_central < 1e-5 * scale, "water central: Hessian to %.1e" % err_central)
c.check(" T = " not in central.text, "water central: no thermochemistry table")
c.contains(central.run, "\n ZPVE = ")

# Forward differences: 3N + 1 gradients, first order in h.
forward = Case(c, "water forward", "water", control("derivative=numeric") +
               "$d2edr2 displace=1 $end\n$thermo temperature=-1 $end\n" + WATER_MOL)
c.check(forward.evaluations() == 10 and
        sum(1 for line in forward.lines if line.startswith("num>$Energy")) == 10 and
        "BACKWARD" not in forward.text, "water forward: 10 evaluations", forward.run)
h_forward = final_hessian(forward)
err_forward = np.abs(unpacked(h_forward, 9) - WATER_H).max() if h_forward else 0.0
c.check(20 * err_central < err_forward < 2e-3 * scale,
        "water forward: O(h) error %.1e (central %.1e)" % (err_forward, err_central))

# The engine's own differences, where a task other than HESSIAN asks for
# second derivatives (exact=1 of an optimisation) and derivative=numeric
# says how: 6N + 1 or 3N + 1 gradients, one block with the Hessian.
for displace, count in ((2, 19), (1, 10)):
    what = "water exact=1, displace=%d" % displace
    case = Case(c, what, "water",
                "$control task=optimize theory=script derivative=numeric $end\n"
                "$d2edr2 displace=%d $end\n$optimize exact=1 $end\n" % displace + WATER_MOL)
    c.check(case.evaluations() == count and ("BACKWARD" in case.text) == (displace == 2),
            "%s: %d gradients" % (what, count), case.run)
    hessian = final_hessian(case)
    err = np.abs(unpacked(hessian, 9) - WATER_H).max() if hessian else 1.0
    bound = 1e-5 * scale if displace == 2 else 2e-3 * scale
    c.check(err < bound and (displace == 2 or err > 20 * err_central),
            "%s: Hessian to %.1e (the task's central differences %.1e)" % (what, err, err_central),
            case.run)

# Any displace value other than 1 is central differences, the largest
# integer too (it once overflowed the count of displaced structures).
large = Case(c, "water displace=2147483647", "water", control("derivative=numeric") +
             "$d2edr2 displace=2147483647 $end\n$thermo temperature=-1 $end\n" + WATER_MOL)
h_large = final_hessian(large)
c.check(large.evaluations() == 19 and h_large == h_central,
        "water displace=2147483647: the central differences", large.run)

# ---- Steps split over runs ------------------------------------------------------

split = control("derivative=numeric") + "$thermo temperature=-1 $end\n" + WATER_MOL
first = Case(c, "split 0-6", "water", split + "$d2edr2 steps=0,6 $end\n")
c.has_line(first.run, " steps 0 to 6")
c.check(first.evaluations() == 7 and "VIBRATIONAL ANALYSIS" not in first.text and
        "NUMERICAL AND ANALYTICAL" not in first.text, "split 0-6: 7 steps, no analysis",
        first.run)
second = Case(c, "split 7-18", "water", split + "$d2edr2 steps=7,18 $end\n")
c.has_line(second.run, " steps 7 to 18")
c.check(second.evaluations() == 12 and "COmpute ENERGY" not in second.text and
        "VIBRATIONAL ANALYSIS" not in second.text, "split 7-18: 12 steps, no analysis",
        second.run)
given = "\n".join(line[4:] for run in (first, second) for line in run.lines
                  if line.startswith("num>"))
final = Case(c, "split read back", "water", split + "$d2edr2 steps=-1,-1 $end\n" + given)
c.check(final.evaluations() == 0, "split read back: no evaluation", final.run)
# The blocks carry 9 digits of each gradient: the Hessian agrees to that.
h_final = final_hessian(final)
err_final = np.abs(unpacked(h_final, 9) - unpacked(h_central, 9)).max() if h_final else 1.0
c.check(err_final < 1e-8 * scale, "split read back: the single run's Hessian (%.1e)" % err_final,
        final.run)
c.check(all(close(a[0], b[0], 2) for a, b in zip(mode_lines(final), mode_lines(central))) and
        len(mode_lines(final)) == 3, "split read back: the single run's frequencies")
# One step missing: a clear stop, not a Hessian from a zero gradient.
missing = re.sub(r"\$Energy005\n.*?\$end\n", "", given, flags=re.S)
case = Case(c, "split missing step", "water",
            split + "$d2edr2 steps=-1,-1 $end\n" + missing, expect_ok=False)
c.contains(case.run, "*** error in '$energy005' : step 5 needs its energy and gradient")
c.check("VIBRATIONAL ANALYSIS" not in case.text, "split missing step: no analysis")

# ---- Linear molecules and saddle points ---------------------------------------------

CO2_Z, co2 = model.reference("co2")
CO2_X = np.array(co2)
_, _, co2_h = ve.model("pairs:co2", CO2_Z, CO2_X)
case = Case(c, "co2", "pairs:co2", control() + ve.molecule_group(CO2_Z, CO2_X))
c.has_line(case.run, " Molecule assumed to be linear")
lam, _ = check_frequencies(case, CO2_Z, CO2_X, co2_h, "co2")
# The all-pairs model has no bending force: the two bends are vibrations of
# zero frequency, not rigid motions, and add nothing to the zero-point energy.
c.check(len(lam) == 4 and lam[0] == 0 and lam[1] == 0 and lam[2] > 0, "co2: four modes")
c.check(sum(1 for line in case.lines if re.match(r"^ mode +[12], freq=   0\.00 $", line)) == 2,
        "co2: two bends of zero frequency", case.run)
check_thermo(case, CO2_Z, CO2_X, lam, "co2", [298.15], linear=True)

# The Mueller-Brown saddle of the bent triatomic: mode 1 imaginary, out of
# the zero-point energy and the vibrational terms.
R0 = model.MB["r0"]
saddle = scipy.optimize.root(lambda p: np.array(model.mueller_brown(p[0], p[1])[1:]),
                             [-0.82, 0.62], tol=1e-14).x
r1, r2, bend = R0 + saddle[0], R0 + saddle[1], model.MB["theta"]
MB_Z = [6, 6, 6]
MB_X = np.array([[r1, 0, 0], [0, 0, 0], [r2 * math.cos(bend), r2 * math.sin(bend), 0]])
_, _, mb_h = ve.model("mb", MB_Z, MB_X)
case = Case(c, "mb saddle", "mb", control() + ve.molecule_group(MB_Z, MB_X))
lam, _ = check_frequencies(case, MB_Z, MB_X, mb_h, "mb saddle")
c.check(len(lam) == 3 and lam[0] < 0 < lam[1], "mb saddle: one imaginary mode", case.run)
c.check(re.search(r"^ mode   1, freq= *[\d.]+i$", case.text, re.M) is not None,
        "mb saddle: mode 1 printed with i")
check_thermo(case, MB_Z, MB_X, lam, "mb saddle", [298.15])

# ---- Intensities from given derivatives (no evaluation at all) ----------------------

PW_Z, pw = model.reference("water")
PW_X = np.array(pw)
pw_e, pw_g, pw_h = ve.model("pairs:water", PW_Z, PW_X)
n = 3 * len(PW_Z)
lam, modes, disp = ve.harmonic(PW_Z, PW_X, pw_h)
rng = np.random.RandomState(31)
charges = [-0.8, 0.4, 0.4]
dx = np.zeros((n, 3))  # d mu / d x_i: fixed charges
for i in range(n):
    dx[i, i % 3] = charges[i // 3]
mol_pw = ve.molecule_group(PW_Z, PW_X)


def fixture(extra_energy, control_extra=""):
    return (control(control_extra) + mol_pw +
            ve.energy_group(pw_e, pw_g, pw_h, ve.values("dx", dx) + extra_energy))


def raman(alpha):
    xx, xy, yy, xz, yz, zz = alpha
    a = (xx + yy + zz) / 3
    g2 = 0.5 * (3 * (xx * xx + yy * yy + zz * zz + 2 * (xy * xy + xz * xz + yz * yz)) - 9 * a * a)
    den = 45 * a * a + 4 * g2
    return 45 * a * a + 7 * g2, (3 * g2 / den if den else 0.0)


def full(alpha):
    xx, xy, yy, xz, yz, zz = alpha
    return np.array([[xx, xy, xz], [xy, yy, yz], [xz, yz, zz]])


def roa(alpha, gp, quad, omega):
    """ROA 90 and 180 from the full tensors: G'(a, b) = gp[a + 3b],
    A(a, bc) = quad[a + 3 p(bc)]."""
    al = full(alpha)
    g = gp.reshape(3, 3).T
    packed = {(0, 0): 0, (1, 0): 1, (1, 1): 2, (2, 0): 3, (2, 1): 4, (2, 2): 5}
    a3 = np.zeros((3, 3, 3))
    for p in range(3):
        for q in range(3):
            for r in range(3):
                a3[p, q, r] = quad[p + 3 * packed[(max(q, r), min(q, r))]]
    eps = np.zeros((3, 3, 3))
    eps[0, 1, 2] = eps[1, 2, 0] = eps[2, 0, 1] = 1
    eps[0, 2, 1] = eps[2, 1, 0] = eps[1, 0, 2] = -1
    aa = 1.5 * np.sum(al * al) - 0.5 * np.trace(al) ** 2
    ab = 1.5 * np.sum(al * g) - 0.5 * np.trace(al) * np.trace(g)
    aq = 1.5 * omega * np.einsum("ab,acd,cdb->", al, eps, a3)
    cc = 137.0359895
    return -(6 * ab - 2 * aq) / (3 * cc * aa), -(24 * ab + 8 * aq) / (3 * cc * aa)


def check_ir(case, what):
    rows = ve.summary_rows(case)
    for k, row in enumerate(rows):
        dmu = dx.T @ disp[:, k]
        c.check(close(row[3], F * 974.8939 * np.dot(dmu, dmu), 3),
                "%s: mode %d IR %.3f (%.5f)" % (what, k + 1, row[3], F * 974.8939 * dmu @ dmu))
    return rows


# Level 0: dipole derivatives only.
case = Case(c, "level 0", None, fixture(""))
c.check(case.evaluations() == 0 and " Hessian too." in case.text,
        "level 0: the given Hessian, no evaluation", case.run)
rows = check_ir(case, "level 0")
c.check(len(rows) == 3 and all(r[4] == 0 and r[5] == 0 for r in rows),
        "level 0: Raman 0", case.run)
c.check("e. dipole" not in case.text and "aa=" not in case.text, "level 0: no tensor blocks")

# Level 1 with polarisability derivatives out of the plane only: every
# in-plane mode has a zero derivative, activity and ratio 0.
ax = np.zeros(33 * n)
for i in range(0, n, 3):  # x coordinates
    ax[6 * i:6 * i + 6] = rng.uniform(-1, 1, 6)
case = Case(c, "level 1 zero", None, fixture(ve.values("ax", ax)))
rows = check_ir(case, "level 1 zero")
c.check(len(rows) == 3 and all(r[4] == 0 and r[5] == 0 and r[6] == 0 for r in rows),
        "level 1 zero: activity and ratio 0", case.run)
c.check("  e. dipole - e. dipole:" in case.lines and "aa=" not in case.text and
        "e. dipole - m. dipole" not in case.text and "nan" not in case.text.lower(),
        "level 1 zero: alpha blocks only", case.run)

# Level 2: all response derivatives, light of 532 nm.
ax = rng.uniform(-1, 1, 33 * n)
for i in range(0, n, 3):  # nothing out of the plane
    ax[6 * i:6 * i + 6] = 0
case = Case(c, "level 2", None, fixture(ve.values("ax", ax), "wavelength=532"))
c.contains(case.run, "\n incident light wavelength =  532.000 nm\n")
omega = 1e7 / (532 * WAVENUMBERS)
rows = check_ir(case, "level 2")
c.check(sum(1 for line in case.lines if line.startswith("aa=")) == 3 and
        "  e. dipole - e. quadrupole:" in case.lines, "level 2: aa= lines and tensor blocks",
        case.run)
for k, row in enumerate(rows):
    x = disp[:, k]
    alpha = ax[:6 * n].reshape(n, 6).T @ x
    gp = ax[6 * n:15 * n].reshape(n, 9).T @ x
    quad = ax[15 * n:].reshape(n, 18).T @ x
    act, ratio = raman(alpha)
    r90, r180 = roa(alpha, gp, quad, omega)
    c.check(close(row[4], F * 0.07841599489687914 * act, 3) and close(row[5], ratio, 4),
            "level 2: mode %d Raman %s (%.4f %.5f)" % (k + 1, row[4:6],
                                                      F * 0.07841599489687914 * act, ratio))
    c.check(close(row[6], 1e4 * r90, 5) and close(row[7], 1e4 * r180, 5),
            "level 2: mode %d ROA %s (%.6f %.6f)" % (k + 1, row[6:8], 1e4 * r90, 1e4 * r180))

# A temperature of 0 K is refused.
case = Case(c, "zero temperature", None, fixture("") + "$thermo temperature=300,0 $end\n",
            expect_ok=False)
c.contains(case.run, "*** error in '$thermo' : temperature(2)=0 K")
c.check(" T = " not in case.text, "zero temperature: no table")

c.finish()

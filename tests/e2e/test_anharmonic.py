"""The task ANHARMONIC end to end with diatomic model potentials
(opt_model.py) through the SCRIPT theory: where each side of a scan stops,
the levels of a harmonic and of a Morse oscillator against their closed
forms, the printed `surface` groups given back (all of them: nothing is
evaluated; the modes only: the scan is made again), and the refusals (an
imaginary mode, a reference energy neither given nor evaluated, a partial
set of finite-difference steps). Every case runs on 1, 2 and 3 processes
with the same node-0 report."""

import math
import re

import vib_e2e as ve
from vib_e2e import Case, F, WAVENUMBERS
import numpy as np
import scipy.optimize

import e2e
import opt_e2e

e2e.args()
c = e2e.Checker()
model = opt_e2e.opt_model

def diatomic(z1, z2, r=1.4):
    z, x = [z1, z2], np.array([[0, 0, 0], [0, 0, r]])
    return z, x, ve.molecule_group(z, x)


def reduced_mass(z):
    m1, m2 = ve.MASS[z[0]], ve.MASS[z[1]]
    return m1 * m2 / (m1 + m2) * F


def control(extra=""):
    return "$control task=anharmonic theory=script %s $end\n" % extra


def levels(case):
    """[(e_j, (j + 1/2) omega)] of the " %2d: e =" lines, cm^-1."""
    out = []
    for line in case.lines:
        m = re.match(r"^ +(\d+): e = *(-?[\d.]+) \( *(-?[\d.]+)\)$", line)
        if m:
            out.append((float(m.group(2)), float(m.group(3))))
    return out


def surf_groups(case):
    """The "surf>" lines without their prefix: the groups to give back."""
    return "\n".join(line[5:] for line in case.lines if line.startswith("surf>")) + "\n"


def result_lines(case):
    return [line for line in case.lines
            if re.match(r"^ +\d+: e =|^ (Anharmonic|  Harmonic|Difference) =", line)]


# ---- A harmonic diatomic: four points a side, the oscillator's levels -------------

Z, X, MOL = diatomic(1, 1)
k = model.HARMONIC["k"]
omega = math.sqrt(k / reduced_mass(Z))
harmonic = Case(c, "harmonic", "harmonic", control() + MOL)
c.contains(harmonic.run, "\n ==============================================\n Anharmonic "
           "Corrections to Vibrational Energies\n")
c.has_line(harmonic.run, " mode  1: harmonic frequency = %7.2f  cm^-1" % (omega * WAVENUMBERS))
# The Hessian's evaluation gives the reference energy: 1 + 8 evaluations.
c.check(harmonic.evaluations() == 9 and "Energy at Equilibrium" not in harmonic.text,
        "harmonic: 9 evaluations", harmonic.run)
c.check(harmonic.text.count(" sufficient.\n") == 2 and "point number limit" not in harmonic.text,
        "harmonic: both sides sufficient", harmonic.run)
c.has_line(harmonic.run, "surf> nx( 1)= 9")
numbers = [int(m) for m in re.findall(r"^surf>  x\( *(\d+)\)", harmonic.text, re.M)]
c.check(numbers == list(range(101, 110)), "harmonic: points 101 to 109 (%s)" % numbers)
# The level of the k-th point is k^2/2 + 1/2 exactly.
printed = [float(v) for v in re.findall(r"= +([\d.]+) harmonic levels", harmonic.text)]
c.check(printed == [1.0, 2.5, 5.0, 8.5] * 2, "harmonic: levels of the points %s" % printed)
lv = levels(harmonic)
c.check(len(lv) == 4, "harmonic: four levels", harmonic.run)
for j, (e, h) in enumerate(lv):
    exact = (j + 0.5) * omega * WAVENUMBERS
    c.check(abs(h - exact) < 0.006, "harmonic: (j + 1/2) omega of level %d" % j)
    # Spline and quadrature: measured 0.46, 2.5, 1.2 and 9.4 cm^-1.
    c.check(abs(e - exact) < (1.0 if j == 0 else 1e-3 * exact),
            "harmonic: level %d %.2f (%.2f)" % (j, e, exact))

# Every group given back, with the Hessian: nothing is evaluated and the
# levels are the same.
_, g0, h0 = ve.model("harmonic", Z, X)
given_hessian = ve.energy_group(0.0, g0, h0)
everything = Case(c, "harmonic read back", "harmonic",
                  control() + MOL + given_hessian + surf_groups(harmonic))
c.check(everything.evaluations() == 0 and "Energy =" not in everything.text,
        "harmonic read back: no evaluation", everything.run)
c.check(result_lines(everything) == result_lines(harmonic) and len(result_lines(harmonic)) == 7,
        "harmonic read back: the same levels", everything.run)

# The modes and vo given back, no points: the scan runs again; the
# reference is evaluated since nothing was evaluated before it.
modes_only = re.sub(r"\$surface\n nx\(.*?\$end\n", "", surf_groups(harmonic), flags=re.S)
again = Case(c, "harmonic modes given", "harmonic", control() + MOL + given_hessian + modes_only)
c.check(again.evaluations() == 9 and " Energy at Equilibrium Geometry:" in again.lines,
        "harmonic modes given: reference and 8 points", again.run)
c.check(result_lines(again) == result_lines(harmonic), "harmonic modes given: the same levels",
        again.run)

# ---- A shallow Gaussian well (D < 6 omega): seven points a side --------------------

well = Case(c, "well", "well", control() + MOL)
c.check(well.text.count(" point number limit reached.\n") == 2 and
        " sufficient." not in well.text, "well: the point limit on both sides", well.run)
c.has_line(well.run, "surf> nx( 1)=15")
c.check(well.evaluations() == 15, "well: 1 + 14 evaluations", well.run)

# ---- A Morse diatomic (CO-like masses, omega x / omega = 0.008) -------------------

Z, X, MOL = diatomic(6, 8, model.MORSE["re"])
d, a = model.MORSE["d"], model.MORSE["a"]
omega = a * math.sqrt(2 * d / reduced_mass(Z))
omega_x = omega * omega / (4 * d)
morse = Case(c, "morse", "morse", control() + MOL)
lv = levels(morse)
c.check(len(lv) == 4, "morse: four levels", morse.run)
# Measured: e_0 0.53 and e_1 2.0 cm^-1 above and below the closed form.
for j, tolerance in ((0, 0.8), (1, 3.0)):
    exact = (omega * (j + 0.5) - omega_x * (j + 0.5) ** 2) * WAVENUMBERS
    if j < len(lv):
        c.check(abs(lv[j][0] - exact) < tolerance,
                "morse: e_%d %.2f (%.2f, omega %.2f, omega x %.3f)" % (
                    j, lv[j][0], exact, omega * WAVENUMBERS, omega_x * WAVENUMBERS))

# ---- Refusals ---------------------------------------------------------------------

# The Mueller-Brown saddle: mode 1 is imaginary, no scan.
R0 = model.MB["r0"]
bend = model.MB["theta"]
saddle = scipy.optimize.root(lambda p: np.array(model.mueller_brown(p[0], p[1])[1:]),
                             [-0.82, 0.62], tol=1e-14).x
r1, r2 = R0 + saddle[0], R0 + saddle[1]
MB_Z = [6, 6, 6]
MB_X = np.array([[r1, 0, 0], [0, 0, 0], [r2 * math.cos(bend), r2 * math.sin(bend), 0]])
case = Case(c, "imaginary mode", "mb", control() + ve.molecule_group(MB_Z, MB_X),
            expect_ok=False)
c.contains(case.run, " mode  1 has an imaginary frequency")
c.check("Energy =" not in case.text, "imaginary mode: no scan", case.run)

# The modes given without vo after an evaluation (the analytic Hessian):
# no reference energy.
no_vo = re.sub(r"\$surface\n vo=.*?\$end\n", "", modes_only, flags=re.S)
Z, X, MOL = diatomic(1, 1)
case = Case(c, "no vo", "harmonic", control() + MOL + no_vo, expect_ok=False)
c.contains(case.run, "*** error in '$surface' : no reference energy vo")
c.check("Energy =" not in case.text, "no vo: no scan", case.run)

# Part of the finite-difference steps: no Hessian, so no scan either.
case = Case(c, "partial steps", "harmonic",
            control("derivative=numeric") + "$d2edr2 steps=0,2 $end\n" + MOL)
c.has_line(case.run, " steps 0 to 2")
c.check(case.evaluations() == 3 and "Anharmonic Corrections" not in case.text,
        "partial steps: 3 evaluations, no scan", case.run)

c.finish()

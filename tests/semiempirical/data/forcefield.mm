# Force field of the propane and water-dimer fixtures (atomic units).
$mmdata
type
 C CM H
 OW HW
atom
 C   0 0 -37.80  -0.18  3.40  1.80  0.0
 CM  0 0 -37.70  -0.12  3.35  1.75  0.0
 H   0 0  -0.50   0.06  2.40  2.10  0.0
 OW  0 0 -75.90  -0.80  3.00  2.20  0.0
 HW  0 0  -0.45   0.40  1.20  2.50  0.0
bond
 C  CM  0 0 2.89 0.33  0.02
 H  C   0 0 2.06 0.34 -0.03   # written higher type first: C loses 0.03
 CM H   0 0 2.07 0.33  0.025
 OW HW  0 0 1.81 0.55  0.0
angle
 H  C  H   0 0 1.89 0.080 0.010 0.020 0.035
 H  C  CM  0 0 1.92 0.090 0.015 0.030 0.010
 C  CM C   0 0 1.95 0.100 0.020 0.025 0.025
 H  CM C   0 0 1.91 0.085 0.012 0.040 0.015
 H  CM H   0 0 1.88 0.070 0.005 0.010 0.012
 HW OW HW  0 0 1.82 0.160 0.030 0.050 0.020
# torsions: chains about C-CM, and one improper at CM about its bond to H
torsion1
 H C CM C  3 0 0.10 0.00060 0.0
 H C CM H  3 0 0.00 0.00050 0.0
torsion2
 C CM H H  2 0 3.00 0.00070 0.0
pair
 C H 0 0 1.0 2.0 3.0
$end

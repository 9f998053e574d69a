#!/usr/bin/env python3
"""Local MP2 energies against canonical density-fitted MP2: theory RILMP2 (on the RILHF
reference) and LEMP2_N3 (on LEHF_N3) of linear alkanes C_nH_(2n+2), water clusters (H2O)_n and
alanine3 (when bench/data holds its structure), at the default thresholds, on a list of process
counts; beside them this program's canonical RI-MP2 (theory RIMP2, the bar for the energy) and
psi4 1.3.2 DF-MP2 (scf_type df, mp2_type df, the same orbital and fitting sets, frozen core) on as
many threads as processes when /usr/bin/psi4 exists, in the same run.

The alkanes are built here: an all-trans zig-zag chain in the xy plane, C-C 1.54 A, C-H 1.09 A,
tetrahedral angles. The water clusters are stacked copies of bench/data/h2o8.xyz (a cube of 2.8 A)
along z, n a multiple of 8.

Printed per case and process count: the wall time of every run, the reference time ("SCF
Equations" of the program's timers), the local correlation time (column "after": the program's
REAL time less its setup and reference timers, i.e. everything after the SCF; for RIMP2 its
"RI-MP2 Energy" timer, without the relaxation that follows), psi4's SCF and MP2 seconds, the total energies and
E(local) - E(RIMP2) in mEh with the share of the canonical correlation energy kept. Then per
method and process count the local step's time against n with its exponent between neighbouring
sizes (log t2/t1 over log n2/n1).

Column "passes": the local solver's iteration lines. Column "cpu": the CPU seconds of the local
step summed over the processes (their CPU times less the setup and reference timers' CPU),
steadier than "after" on a shared machine; the scaling table lists it as "<method> cpu".

Figures (shared machine, load 12 to 15; cc-pVDZ, C10H22, RILMP2 with --nodes 1,2,3 --no-lemp2,
each binary's run back to back, psi4 1.3.2 DF-MP2 on as many threads in the same run):
  local step ("after", s) on 1/2/3 processes: steepest descent, one pass per kernel, 37 passes:
  40.1/21.9/33.2 (psi4 MP2 9.7/14.7/17.0, SCF 16.3/26.0/34.3); conjugate gradients with the fused
  passes and the cheaper pair integrals, 20 passes: 22.3/14.8/14.0 (psi4 MP2 22.5/15.0/7.6, SCF
  44.6/28.9/11.6). The same energies to 1e-10 Eh in both (E(RILMP2) - E(RIMP2) = +5.054 mEh,
  99.65% of the correlation energy).
Seven passes over the pair records per iteration instead of 17 (T not formed, the dots in the
image and step passes, Y symmetrised inside the step), the virtual coupling once per pair and the
split pairs exchanged per partner node (--alkanes 10,20 --nodes 4 --old, load 45 to 64, psi4
DF-MP2 on 4 threads in the same run): local step ("after") C10H22 36.1 s against 36.4 s before
(psi4 MP2 31.3 s), C20H42 265.0 s against 400.7 s (psi4 MP2 483.7 s); exponent over n = 10 -> 20
2.87 against 3.46; energies unchanged (C20H42 +11.386 mEh above RIMP2, 99.60%). C10H22 on one
process: 40.3 -> 26.8 GB read from the store, 13.0 -> 9.5 GB written.
The pair integrals on the chunk columns inside the pair domain only (--alkanes 10,20 --nodes 2
--no-psi4 --no-lemp2 --no-canonical --old, load 17 to 35, back to back): local step C10H22 43.6 s
against 54.9 s before (pair integrals 4.3 against 8.4 s), C20H42 207.6 s against 279.6 s (pair
integrals 44.0 against 140.5 s; image 112.3 against 86.1 s, step 30.9 against 23.8 s, the old
run under the lighter load); exponent over n = 10 -> 20 2.25 against 2.35 (CPU 2.14 against
2.59); iteration lines identical.
The two localisation starts on nodes 0 and 1 side by side, K_kj formed for k <= j only and
symmetrised, the occupied coupling's dom(j) x dom(j) parts as matrix products (--alkanes 10,20
--waters "" --nodes 4 --no-lemp2 --no-canonical --old, load 27 to 32, psi4 DF-MP2 on 4 threads in
the same run): local step ("after") C10H22 19.0 s against 27.8 s before (psi4 MP2 67.4 s, SCF
233.6 s), C20H42 163.6 s against 205.1 s (psi4 MP2 281.2 s, SCF 1029.9 s; orbitals 11.7 against
40.9 s, pair integrals 27.2 against 34.8 s, image 70.5 against 74.1 s); CPU 26.4 -> 160.6 s
against 28.2 -> 169.9 s (exponent 2.60 against 2.59: the No^2 pair blocks of every pass, gathered
and scattered per block, stay); energies the same to the printed digits (C20H42 11.386 mEh above
psi4's DF-MP2). alanine3 def2-SVP (--molecules carotene --basis def2-svp, same load): local
step 48.4 s on 4 processes against psi4 MP2 106.2 s (SCF 52.4 s against 364.2 s), 15.35 mEh above
psi4's DF-MP2, 25 passes.
(H2O)16 cc-pVDZ on 4 processes (--waters 16, load 57 to 69, psi4 DF-MP2 on 4 threads on the
same cores but running beside the program, not after it): RILMP2 local step 41.9 s (pair
integrals 18.4, image 9.4, step 7.5), 17.078 mEh above RIMP2 (99.48% of the correlation energy),
22 passes; LEMP2_N3 670.5 s after its SCF (the robust canonical RI-MP2), 2.828 mEh above RIMP2;
RIMP2 "RI-MP2 Energy" 177.0 s; psi4 MP2 1976.8 s (SCF 2231.4 s), 1.2e-7 Eh below RIMP2.
At the default thresholds every chunk of Rmva holds all M fitting functions and all Nv virtual
orbitals (C10H22, C20H42, (H2O)16): the orbital domains stop growing (62 -> 65 virtuals from C10
to C20, 66 at C40), but C_j = V^-1 B_j in loc_pair_integrals costs No M^2 Nv and the pair
products No^2 M n^2. C40H82 RILMP2 on 4 processes (--memory 600, load 59 falling to 26): local
step 2592.4 s, CPU 1289.6 s (exponent 3.0 over C20's 160.6 s), orbitals 117.7, chain 67.5,
domains 73.1, pair integrals 652.4, image 458.1, step 1181.1 s (the pair records, 1.9 GB each,
through the store), 21 passes; psi4 DF-MP2 stopped during its integral set-up without a result.

The pair integrals through G^T B (V^-1 = G G^T from the Cholesky factor of V^-1, used when every
chunk holds every fitting function) and the occupied coupling's rest summed strip by strip
(--alkanes 10,20 --waters "" --nodes 4 --old, load 30 to 38, psi4 DF-MP2 on 4 threads in the
same run): C10H22 RILMP2 local step 26.5 s against 23.3 s before (pair integrals 3.5 against
3.8, image 12.6 against 10.5), psi4 SCF 171.8 s, MP2 116.0 s, our RIMP2 run 44.2 s in all;
LEMP2_N3 41.6 s after its SCF (58.1 s in all). C20H42 RILMP2 local step 147.1 s against 146.0 s
(CPU 135.8 against 151.3 s; pair integrals 28.4 against 18.9 s with the first, banded
triangular product, since replaced), psi4 SCF 647.8 s, MP2 328.9 s (RILMP2 253.0 s in all);
LEMP2_N3 needed --memory 600 on 4 processes from C20H42 on (alone beside the run: 1080.9 s in
all, SCF 146.4, after it 898.8 s: "MP2 Energy" 425.7, HF response 224.5). The final energies
are the same to the printed digits on 1, 2 and 3 processes; the iteration lines move by
about 3e-12 Eh (C10H22), as much as between process counts before. G^T B alone (M = 1708,
409 columns, one process): 0.05 s against 0.08 s for the full product V^-1 B_j; the Cholesky
factor of V^-1 on node 0 takes 0.8 s at M = 1708 and 9.4 s at M = 3388. C20H42 on 2 processes,
this form against the former, back to back (load 10 to 17): pair integrals CPU 12.9 s against
13.3 s (wall 7.9 against 8.9), image 46.2 against 45.2, step 15.7 against 17.6 s; under load
30 to 38 (CPU efficiency 21 to 43 %) 15.0 against 13.8 s with the unchanged step at 27.5
against 21.0 s. A small gain at C20H42 (the serial factor takes part of it); the product saved
grows as No M^2 Nv. Final energies the same (eng> -784.7709846431 on 2 processes).
LEMP2_N3 with each pair (i, j) once in its energy step (rows held in batches the pool allows),
the response products' exchange through the occupied orbitals only and the pair-fit
back-transformation in groups of atom blocks (--alkanes 10,20 --waters "" --molecules ""
--nodes 4 --methods lemp2_n3 --psi4-threads 2 --no-canonical, load 27 to 37): C20H42 now runs
in the default pool: 677.9 s in all (SCF 56.3, after it 602.8: (m|vo) 48.9, "MP2 Energy"
213.0, HF response 226.7) against psi4 DF-MP2 on 2 threads 836.4 s (SCF 652.0, MP2 184.4);
C10H22 33.4 s against 39.2 s (SCF 28.6, MP2 10.6). Energies as before (C20H42
-784.7780506336, C10H22 -392.9774252108). The blocked Cholesky factor of V^-1 (one process,
load about 35): 0.69 s against 2.56 s for the dot-product LDL^T at M = 1708, 4.6 s against
27.8 s at M = 3388, now on every node instead of node 0 alone.
LEMP2_N3 C20H42 on 2 processes by step (default pool of 128 MB, cores 2-7, load 15 to 24, the
CPU of both processes): SCF 76 to 86 s, (m|vo) 12 to 15 s, "MP2 Energy" 200 to 217 s, HF response
57 to 73 s (12 vectors), the back-transformations (m|vo) -> (m|no) of the Lagrangian, the two
full responses and the vectors 62 to 78 s, the whole run 263 to 393 s wall. The energy step is
bound by its products: 12 M Nv^2 flops per pair i >= j (M = 1708, Nv = 409, 1891 pairs: 6.5e12),
about 32 GFlop/s per process, with perf 91 % of its samples in the matrix product (macro kernel
85 %, packing 6.5 %), messages and copies about 4 %, the pair loop 1 %; the product shapes of the
step (X^T Y over 2M with 3 held rows, Y T^T and X T) run at 33 to 41 GFlop/s alone under the same
load, where the square 1024 product runs at 26 to 40. The back-transformation onto (m|no) read
and wrote its whole output record once per batch of orbitals (five to six batches in this pool),
the pair-fit (m|no) rows were read whole per batch, and the response's J read the (m|vo) rows
twice per vector; each now once. The former and the present binary side by side (same cores, same
load; lines identical on 1, 2 and 3 processes): HF response CPU 72.9 -> 68.0 s and 67.6 -> 57.1 s,
(m|vo) -> (m|no) 77.5 -> 68.4 and 69.9 -> 60.2 s, "Coulomb Matrix" 7.6 -> 4.8 and 7.1 -> 4.2 s,
system CPU (the store's copies) 93 -> 78 and 110 -> 98 s, wall 393 -> 368 and 607 -> 585 s.

The solve's pair records G, P and Y held in the pool (--memory large enough: the pool's high
water was 1.2-1.3 GB per process for carotene on 4 processes, 0.9 GB for cholesterol), def2-SVP
(basis=def2-svp-ri.in), shared machine, load 25 to 43 on 8 cores, the runs on 6 of them:
alanine3 (No = 46) --nodes 2,4 --old (psi4 DF-MP2 on 2 and 3 threads in the same run): local step
("after") 53.8 s against 76.8 s before on 2 processes (CPU 41.3 against 48.1; image 26.9
against 42.9, step 13.6 against 18.5), psi4 MP2 108.0 s, SCF 573.8 s (our RILHF 46.0 s); on 4
processes 50.1 against 40.3 s (the program's cholesterol and carotene runs started between
the two), psi4 on 3 threads MP2 236.9 s, SCF 303.4 s. E(RILMP2) - E(RIMP2) = +15.30 mEh (2
processes) and +15.35 mEh (4), 99.38% of the correlation energy, 25 passes; psi4 1.3.2 DF-MP2
3.8e-8 Eh above our RIMP2. Alternated pairs on 4 processes (alanine3, new, old, new, old, load
38 to 44): image + step wall 30.0 and 32.0 s against 34.5 and 46.7 s, CPU 30.2 and 35.7 against
39.5 and 44.2 s; per process 1.4-1.6 GB written to the store against 5.3-6.0 GB, 7.9-8.4 GB read
against 12.7-13.8 GB; the iteration lines the same to the last digit (1 and 4 processes).
Carotene (No = 108, Nv = 692, M = 2704) RILMP2 on 4 processes (--memory 1500 --disk 5): 1113.0 s
in all, SCF 718.2, local step 312.0 s (CPU 618.3: orbitals 30.6, chain 21.7, domains 15.5,
pair integrals 86.9, image 112.4, step 34.7), 31 passes, E = -1551.5239272440 (RILHF
-1546.0839274600, Ec -5.43999978); psi4 DF-MP2 on 3 threads, started
before it and running beside all of these runs: SCF 3935.6 s, MP2 1881.3 s, E =
-1551.5668654765 (DF-SCF -1546.0839273626, 9.7e-8 Eh above our RILHF): E(RILMP2) - E(DF-MP2)
= +42.94 mEh, 99.22% of the correlation energy.
Cholesterol (No = 80) on 4 processes (--memory 1200 --disk 5, heavier load): local step
367.7 s (CPU 445.9: pair integrals 75.0, image 190.7, step 57.0), 31 passes, E =
-1125.9688344580 (the same as before). CPU of the local step against the atom count (33, 74,
96): exponents 2.23 (alanine3 -> cholesterol) and 1.26 (cholesterol -> carotene), 2.00 over
the whole range (2.50 against No); the wall times follow the load more than the size.
Growth per timer (the bench's alkane inputs in def2-SVP, RILMP2 on 2 processes, $system
memory=600, the CPU of the report's closing timers summed over the processes; C10H22, C20H42,
C30H62, C40H82 = 32, 62, 92, 122 atoms; load 17 to 40, the former and the present binary side
by side per molecule): exponents against the atom count (least squares over the four) before ->
after the chunks were turned into G^T B once, before the domains, for both (ai|ai) ("EKvo", its
columns' squares) and the pair integrals: EKvo 4.23 -> 3.59 (C40H82: 50.0 -> 36.9 s; C30H62
24.4 -> 12.8 s), pair integrals 2.52 -> 2.47 (94.5 -> 56.6 s; 56.3 -> 38.0 s), image 2.42 ->
2.67 (210.5 -> 203.5 s, the same code), step 1.77 -> 1.83 (71.1 -> 67.7 s), orbitals 2.83 ->
3.08, chain 3.37 -> 3.15 (neither changed); the local step 2.43 -> 2.53 (504.7 -> 453.8 s;
C30H62 284.7 -> 252.5 s). Under this load two sets of the same code differ by up to 0.3 in an
exponent (C30H62 ran at load 30 to 40, C40H82 at 17 to 39). Iteration lines the same to the
last digit (alanine3, C10 to C40). What stays: G^T B (No M^2 Nv, now once), K over every pair
(No^2 M n^2 with n the union of two domains, 2 x 60 for most pairs of a long chain), the image's
virtual coupling over every pair (No^2 n^3): the method keeps all No^2 pairs and every fitting
function, so its growth is cubic at fixed domain sizes (quartic in the metric product), not
linear.
Profile of the local step (def2-SVP, RILMP2 on 2 processes, $system memory=600, load 35 to 45
on 8 cores, the CPU of the closing timers summed over both processes), C10H22 / C20H42 / C40H82:
orbitals 0.8 / 4.8 / 62.2 s, chain 0.4 / 3.0 / 39.8, domains 0.4 / 3.3 / 44.1 (EKvo 0.4 / 3.0 /
41.1), pair integrals 1.7 / 10.8 / 79.7, image 8.4 / 43.3 / 256.3, step 5.7 / 17.7 / 109.1 s,
21 passes each; exponents against the atom count from C20H42 to C40H82: orbitals 3.8, chain
3.8, EKvo 3.9, pair integrals 2.9, image 2.6, step 2.7, the local step 2.9 (83 -> 591 s). The
pairs (the "Kvo:" domain map): No = 31 / 61 / 121, domains of 60 / 62 / 63 virtuals on average
(at most 76), pair domains of n = 101 / 114 / 121 on average (at most 152), 32 / 61 / 79 % of
the pairs with disjoint domains, sum of n^2 over the No^2 blocks 1.0e7 / 5.0e7 / 2.2e8 doubles
(82 / 398 / 1756 MB per pair record), of n^3 1.1e9 / 6.0e9 / 2.8e10. Every virtual lies in the
domains of 9.3 (C20H42) and 9.5 (C40H82) orbitals on average, so the pair domains stop growing
and the solve's passes follow No^2 n^2 and No^2 n^3 (at C40H82 no pair record stays in a pool
of 600 MB, so image and step also wait on the store: perf over 25 s of one process's solve, 31 %
of the samples in the kernel's file copies, 29 % in the occupied coupling, 16 % in the matrix
products; C20H42: 28, 19 and 14 %). Inside the image (C20H42, CPU per process measured inside the
pass): the occupied coupling 8 to 10 s (the dom(j) x dom(j) product 0.8, the parts outside it
about 7: gathers 1.0 to 2.6, sums 1.3 and 1.7, the common-index runs 1.4, placing 1.0 to 1.3),
the virtual coupling with the dots 6.9 s (2 sum n^3 flops per pass: about 18 GFlop/s per
process). No block is zero or tiny at the default thresholds: between the two domains of every
disjoint pair of C20H42 the virtual Fock block has max |F_ab| >= 1e-4 Eh (node 0's 1154 such
blocks: 141 above 0.1, 527 in 0.01 to 0.1, 306 in 1e-3 to 1e-2, 180 in 1e-4 to 1e-3) and K
reaches 1e-6 to 1e-3 in them, so no product of a kept pair can be skipped while the energies
stay within 1e-10 Eh. With every pair and every fitting function kept the cost stays at least
quadratic (the step's No^2 n^2), cubic in the pair integrals (No^2 M n^2) and quartic in G^T B
(No M^2 Nv); near-linear growth needs pairs or fitting functions dropped.
Carotene def2-SVP on 6 processes (cores 2-7, $system memory=450 disk=5, load 40 to 44 on 8
cores, psi4 1.3.2 DF-MP2 on 6 threads with 1500 MB started with it on the same cores): RILMP2
1573.8 s in all, SCF 860.9, local step 651.9 s (CPU 858.7; wall: orbitals 26.5, chain 20.9,
domains 20.6, pair integrals 98.1, image 330.7, step 140.5), 31 passes, E = -1551.523927197
(RILHF -1546.08392742, Ec -5.43999978). Neither bar finished: this program's RIMP2, started
after RILMP2 on the same 6 processes, was still in its run after 62 minutes, and psi4 was at
DF-SCF iteration 4 after 92 minutes (SCF still running; both stopped). Against the DF-MP2 of
the 4-process carotene run above, E(RILMP2) - E(DF-MP2) = +42.94 mEh, as there.
Quiet machine, --alkanes 10,20 --waters "" --molecules "" --nodes 8,4 --no-canonical, psi4
DF-MP2 on as many threads in the same run, whole-run wall (s): C10H22 on 8: psi4 16.4 (SCF 11.7,
MP2 4.7), RILMP2 6.2, LEMP2_N3 10.0; on 4: psi4 14.3, RILMP2 7.6, LEMP2_N3 9.9. C20H42 on 8: psi4
98.6 (SCF 59.6, MP2 39.0), RILMP2 35.4, LEMP2_N3 86.3 (SCF 12.6, energy 35.9, HF response 16.1);
on 4: psi4 103.6, RILMP2 48.7, LEMP2_N3 104.7. On 2 (cores 0-1 while other work loaded the rest):
psi4 117.5, RILMP2 79.6, LEMP2_N3 184.8 (energy 94.1). RILMP2 crosses below n = 10 on every count;
LEMP2_N3, with about six times psi4's MP2 work per pair (the robust products over 2M and the
relaxed density's amplitude densities), wins only where its SCF and its scaling over processes
pay for that: at C20H42 on 8 processes, even on 4.

Usage: bench/bench_local_mp2.py BUILD_DIR [--alkanes 10,20] [--waters 8] [--nodes 1,2]
       [--molecules cholesterol,carotene] [--basis cc-pvdz|def2-svp] [--no-psi4] [--no-lemp2]
       [--old OTHER_BUILD_DIR] [--no-canonical] [--memory MB] [--disk GB]
       [--methods rilmp2,lemp2_n3] [--psi4-threads N] [--psi4-beside]
The full set: bench/bench_local_mp2.py build --alkanes 10,20,40 --waters 8,16 --nodes 1,2,4,8
The larger molecules in def2-SVP: bench/bench_local_mp2.py build --alkanes "" --waters ""
  --molecules cholesterol,carotene --basis def2-svp --nodes 1,2,4,8 --no-lemp2 --memory 600
  --disk 5 (carotene on 4 processes: 4 GB were too few; C40H82 on 4 processes ran with
  --memory 600 and the default disk); --memory 1500 holds carotene's pair records in the pool on
  4 processes (about 3000 on 2), --no-canonical --psi4-beside --psi4-threads 3 for runs that
  must fit a shared machine"""

import argparse
import math
import os
import re
import tempfile
import threading
import time

import bench_runs
from bench_runs import molvane_input

# Orbital set -> (the program's basis file with its fitting set, psi4's fitting set)
BASES = {"cc-pvdz": ("cc-pvdz-ri.in", "cc-pvdz-ri"), "def2-svp": ("def2-svp-ri.in", "def2-svp-ri")}


def alkane(n):
    """C_nH_(2n+2), all-trans zig-zag in the xy plane (angstrom, as text)."""
    cc, ch = 1.54, 1.09
    half = math.radians(109.4712) / 2.0
    dx, dy = cc * math.sin(half), cc * math.cos(half)
    carbons = [(i * dx, dy / 2.0 if i % 2 else -dy / 2.0) for i in range(n)]
    out = []
    for i, (x, y) in enumerate(carbons):
        out.append(("C", x, y, 0.0))
        u = 1.0 if i % 2 else -1.0  # in-plane direction away from the chain's neighbours
        # the two out-of-plane hydrogens: the H-C-H plane perpendicular to the C-C-C plane
        for s in (1.0, -1.0):
            out.append(("H", x, y + ch * u * math.cos(half), s * ch * math.sin(half)))
    # the end hydrogens take the place of the next carbon of the chain
    for i, step in ((0, -1), (n - 1, 1)):
        x, y = carbons[i]
        u = 1.0 if i % 2 else -1.0
        out.append(("H", x + step * ch * math.sin(half), y - u * ch * math.cos(half), 0.0))
    return [[a, "%.6f" % x, "%.6f" % y, "%.6f" % z] for a, x, y, z in out]


def water_cluster(n):
    """(H2O)_n, n/8 cubes of bench/data/h2o8.xyz stacked along z (5.6 A apart)."""
    cube = bench_runs.atoms("h2o8")
    return [[a, x, y, "%.6f" % (float(z) + 5.6 * k)] for k in range(n // 8) for a, x, y, z in cube]


# The program's timers of the steps before the reference's iterations (integrals, fit metric,
# guess). The local step's time is the run's REAL time less these and "SCF Equations".
SETUP = ("Initial Guess", "One-Electron Integrals", "Inversion of V-Matrix", "integral estimates",
         "Coulomb-type Integrals", "Two-Center Fit")

# The timers of RILMP2's and LEMP2_N3's parts (wall seconds of all their calls), printed under
# their rows.
LOCAL_STEPS = (("orbitals", "Local Orbitals"), ("chain", "Local Three-Index Chain"),
               ("domains", "Local Domains"), ("pair integrals", "Local Pair Integrals"),
               ("image", "Local MP2 Image"), ("step", "Local MP2 Step"),
               ("(m|vo)", "Transformation (m|no) -> (m|vo)"), ("energy", "MP2 Energy"),
               ("HF response", "HF response"), ("back", "Transformation (m|vo) -> (m|no)"))


def run(build, name, theory, basis_file, nodes, work, memory=0, disk=0):
    system = ("memory=%d " % memory if memory else "") + ("disk=%d " % disk if disk else "")
    text = molvane_input(name, "theory=%s task=energy basis=%s" % (theory, basis_file),
                         "$scf convergence=1e-8 $end\n" +
                         ("$system %s$end\n" % system if system else ""))
    p, wall = bench_runs.run_molvane(build, name, text, nodes, work)
    t = bench_runs.timers(p.stdout)
    scf = t.get("SCF Equations", (0.0, 0.0))[1]
    setup = sum(t.get(k, (0.0, 0.0))[1] for k in SETUP)
    setup_cpu = sum(t.get(k, (0.0, 0.0))[0] for k in SETUP)
    real = bench_runs.value(p.stdout, r"^ REAL time = +(\S+) sec")
    # every node's line; the timers' CPU seconds are sums over the nodes too
    cpu = sum(float(x) for x in re.findall(r"^ CPU  time = +(\S+) sec", p.stdout, re.M))
    energy = bench_runs.value(p.stdout, r"^eng> E=(\S+)")
    failure = ""
    if p.returncode != 0:
        # the program's own stop message, not MPICH's abort line after it
        lines = [l for l in (p.stdout + p.stderr).splitlines()
                 if l.strip() and not l.startswith("Abort(")]
        failure = next((l.strip() for l in lines if "not available" in l or "stop" in l.lower()),
                       lines[-1].strip() if lines else "")
    return {"rc": p.returncode, "wall": wall, "scf": scf, "setup": setup,
            "corr": real - setup - scf, "energy": energy, "failure": failure,
            "corr_cpu": cpu - setup_cpu - t.get("SCF Equations", (0.0, 0.0))[0],
            "reference": bench_runs.value(p.stdout, r"^ Total   Energy = +(\S+)"),
            "ec": bench_runs.value(p.stdout, r"^ +Ex = +\S+ +Ec = +(\S+)"),
            "rimp2": t.get("RI-MP2 Energy", (0.0, float("nan")))[1],
            "steps": {k: v for k, v in bench_runs.closing_timers(p.stdout).items()
                      if k in dict((b, a) for a, b in LOCAL_STEPS)},
            "passes": len(re.findall(r"^ it=[ \d]\d: E =", p.stdout, re.M))}


def none_run():
    """The row of a run not made: no time, no energy."""
    nan = float("nan")
    return {"rc": 0, "wall": nan, "scf": nan, "setup": nan, "corr": nan, "corr_cpu": nan,
            "energy": nan, "steps": {},
            "failure": "", "reference": nan, "ec": nan, "rimp2": nan, "passes": 0}


def failed(r):
    return "" if r["rc"] == 0 else "  FAILED (exit %d): %s" % (r["rc"], r["failure"])


PSI4_BODY = """t0 = time.time()
e_scf, wfn = psi4.energy("scf", return_wfn=True)
t1 = time.time()
e = psi4.energy("mp2", ref_wfn=wfn)
t2 = time.time()
print("E= %.12f S= %.3f M= %.3f R= %.12f" % (e, t1 - t0, t2 - t1, e_scf))
"""


def run_psi4(name, basis, fit, threads, work):
    options = bench_runs.psi4_df_options(1e-10, 1e-8, basis=basis, df_basis_scf=fit,
                                         df_basis_mp2=fit, mp2_type="df", freeze_core=True)
    start = time.time()
    out = bench_runs.run_psi4_timed(name, threads, work, "dfmp2", options, PSI4_BODY)
    m = re.search(r"E= (\S+) S= (\S+) M= (\S+) R= (\S+)", out)
    if not m:
        return {"energy": float("nan"), "scf": float("nan"), "mp2": float("nan"),
                "reference": float("nan"), "wall": time.time() - start}
    return {"energy": float(m.group(1)), "scf": float(m.group(2)), "mp2": float(m.group(3)),
            "reference": float(m.group(4)), "wall": time.time() - start}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--alkanes", default="10,20")
    ap.add_argument("--waters", default="8")
    ap.add_argument("--nodes", default="1,2")
    ap.add_argument("--molecules", default="alanine3", help="structures of bench/data, e.g. "
                    "cholesterol,carotene (sized by their atom count; \"\" for none)")
    ap.add_argument("--basis", default="cc-pvdz", choices=sorted(BASES))
    ap.add_argument("--no-psi4", action="store_true")
    ap.add_argument("--no-lemp2", action="store_true")
    ap.add_argument("--methods", default="", help="the local methods to run, e.g. lemp2_n3 "
                    "(default rilmp2,lemp2_n3; rilmp2 alone with --no-lemp2)")
    ap.add_argument("--psi4-threads", type=int, default=0,
                    help="psi4's threads (default: as many as the program's processes)")
    ap.add_argument("--old", default="", help="a second build whose local methods run right "
                    "after this build's (rows RILMP2/old, LEMP2_N3/old), for before-and-after "
                    "figures")
    ap.add_argument("--memory", type=int, default=0,
                    help="the pool in MB of every process ($system memory; carotene needs 600)")
    ap.add_argument("--disk", type=int, default=0,
                    help="the scratch store in GB of every process ($system disk; carotene "
                    "needs 5 on 4 processes)")
    ap.add_argument("--no-canonical", action="store_true",
                    help="skip this program's RIMP2 (the energy bar is then psi4's DF-MP2)")
    ap.add_argument("--psi4-beside", action="store_true",
                    help="psi4 runs at the same time as the program's runs of the same case and "
                    "process count, not after them (for the large molecules; both then share "
                    "the cores)")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    old = os.path.abspath(a.old) if a.old else ""
    nodes = [int(n) for n in a.nodes.split(",") if n]
    psi4 = not a.no_psi4 and os.path.exists("/usr/bin/psi4")
    basis_file, fit = BASES[a.basis]
    theories = (tuple(t for t in a.methods.split(",") if t) if a.methods
                else ("rilmp2",) if a.no_lemp2 else ("rilmp2", "lemp2_n3"))

    cases = []  # (name, size n, family)
    for n in (int(x) for x in a.alkanes.split(",") if x):
        bench_runs.generated["c%dh%d" % (n, 2 * n + 2)] = alkane(n)
        cases.append(("c%dh%d" % (n, 2 * n + 2), n, "alkane"))
    for n in (int(x) for x in a.waters.split(",") if x):
        if n % 8:
            raise SystemExit("--waters: multiples of 8")
        if n != 8:
            bench_runs.generated["h2o%d" % n] = water_cluster(n)
        cases.append(("h2o%d" % n, n, "water"))
    for name in [x for x in a.molecules.split(",") if x]:
        if os.path.exists(os.path.join(bench_runs.here, "data", name + ".xyz")):
            cases.append((name, len(bench_runs.atoms(name)), "molecules"))
        else:
            print("%s: no structure in bench/data, skipped" % name)

    local_times = {}  # (family, theory, nodes) -> [(n, seconds)]
    print("%s with its fitting set (%s); times in seconds; the machine may be shared: compare "
          "columns of one run, not runs" % (a.basis, basis_file))
    if a.no_canonical and psi4:
        print("dE, dEref and Ec kept against psi4's DF-MP2 (no RIMP2 run)")
    with tempfile.TemporaryDirectory() as work:
        # psi4's scratch files go with the work folder
        os.environ["PSI_SCRATCH"] = work
        for name, size, family in cases:
            print("\n%s (%d atoms)" % (name, len(bench_runs.atoms(name))))
            print(" procs  method       wall    SCF  after    cpu           energy  dE/mEh  dEref/mEh"
                  "   Ec kept passes%s" % ("   psi4 threads: SCF, MP2, energy, E(psi4)-E(RIMP2)/Eh"
                                    if psi4 else ""))
            for p in nodes:
                threads = min(p, a.psi4_threads) if a.psi4_threads > 0 else p
                beside = None
                if psi4 and a.psi4_beside:
                    beside = {}
                    psi4_thread = threading.Thread(target=lambda: beside.update(
                        run_psi4(name, a.basis, fit, threads, work)))
                    psi4_thread.start()
                canon = (none_run() if a.no_canonical
                         else run(build, name, "rimp2", basis_file, p, work, a.memory, a.disk))
                rows = []
                for t in theories:
                    rows.append((t.upper(), run(build, name, t, basis_file, p, work, a.memory, a.disk)))
                    if old:
                        rows.append((t.upper() + "/old",
                                     run(old, name, t, basis_file, p, work, a.memory, a.disk)))
                line = " %5d  %-10s %7.1f %6.1f %6.1f %6s  %16.10f" % (
                    p, "RIMP2", canon["wall"], canon["scf"], canon["rimp2"], "", canon["energy"])
                line += failed(canon)
                if psi4:
                    if beside is not None:
                        psi4_thread.join()
                        r = beside
                    else:
                        r = run_psi4(name, a.basis, fit, threads, work)
                    line += " " * 34 + "%d: %.1f, %.1f, %.10f, %+.1e" % (
                        threads, r["scf"], r["mp2"], r["energy"], r["energy"] - canon["energy"])
                    if a.no_canonical:
                        # psi4's DF-MP2 (the same fitting set) is the bar of the dE columns
                        canon = dict(canon, energy=r["energy"], reference=r["reference"],
                                     ec=r["energy"] - r["reference"])
                print(line, flush=True)
                for label, r in rows:
                    print(" %5d  %-10s %7.1f %6.1f %6.1f %6.1f  %16.10f %+7.3f %+10.4f %6.2f%% %6d%s" % (
                        p, label, r["wall"], r["scf"], r["corr"], r["corr_cpu"], r["energy"],
                        1e3 * (r["energy"] - canon["energy"]),
                        1e3 * (r["reference"] - canon["reference"]), 100 * r["ec"] / canon["ec"],
                        r["passes"], failed(r)), flush=True)
                    if r["steps"]:
                        print("        %s" % ", ".join("%s %.1f" % (label, r["steps"][name])
                                                        for label, name in LOCAL_STEPS
                                                        if name in r["steps"]), flush=True)
                    local_times.setdefault((family, label, p), []).append((size, r["corr"]))
                    local_times.setdefault((family, label + " cpu", p), []).append(
                        (size, r["corr_cpu"]))

    print("\nsize scaling of the local step (time after the reference against n; exponent "
          "between neighbouring sizes)")
    for (family, label, p), points in sorted(local_times.items()):
        if len(points) < 2:
            continue
        text = ", ".join("n=%d %.1f s" % pt for pt in points)
        slopes = ", ".join("%.2f" % (math.log(t2 / t1) / math.log(n2 / n1))
                           for (n1, t1), (n2, t2) in zip(points, points[1:]) if t1 > 0 and t2 > 0)
        print(" %-8s %-9s %d procs: %s; exponents %s" % (family, label, p, text, slopes or "-"))


if __name__ == "__main__":
    main()

#!/bin/sh
# Runs bench_xc_integration on 1, 2, 4 and 8 processes and prints its figures with the parallel
# efficiencies (the one-process time over P times the P-process time), from the wall times and
# from the largest CPU time of one process (the steadier figure on a shared machine). The last
# line compares caffeine's grid work of one SCF on 8 processes with its budget: a third of the
# 25 s wall target of the whole Kohn-Sham energy (psi4 1.3.2 needs 124 s on 8 cores).
#
# The POTENTIAL lines give xc_potential_on_grid's table: the scan, the weights, the two matrices
# and the whole call, with their efficiencies; the WORK lines the CPU seconds of each process
# outside message passing and barriers (the host area's fences, the host counter's resets) in
# the same steps, the largest and the mean over the processes (their ratio is the imbalance of
# the work; the mean against one process's, what the work grew by).
#
# Usage: bench/run_xc_integration.sh [BUILD-DIR] [MOLECULE.xyz ...]   (default: build)
#        PROCS="1 2 4" bench/run_xc_integration.sh ...   (other process counts)
#        FORMS="drawn dealt" bench/run_xc_integration.sh ...   (A/B of the pieces drawn by the
#        nodes against the points dealt in turn, run in turn at each process count; the tables
#        name them molecule-drawn and molecule-dealt)
set -e
build=${1:-build}
[ $# -gt 0 ] && shift
results=$(mktemp)
for p in ${PROCS:-1 2 4 8}; do
  for form in ${FORMS:-default}; do
    flag=
    [ "$form" = dealt ] && flag=--dealt
    suffix=
    [ "$form" = default ] || suffix="-$form"
    ${MPIEXEC:-mpiexec.mpich} -n $p "$build/bench/bench_xc_integration" $flag "$@" |
      sed "/^\(RESULT\|POTENTIAL\|WORK\) /s/^\([A-Z]*\) \([^ ]*\)/\1 \2$suffix/" |
      tee -a "$results" | grep -v '^RESULT\|^POTENTIAL\|^WORK'
    echo
  done
done
echo "                  seconds (wall / CPU)                                                 parallel efficiency (wall / CPU)"
echo "molecule   procs  construction     xc coarse       xc accurate     xc fock         SCF grid        constr.    xc fit     xc fock    SCF"
awk '$1 == "RESULT" {
  if ($3 == 1) { for (k = 4; k <= 13; ++k) one[$2, k] = $k }
  p = $3
  printf "%-10s %5d", $2, p
  for (k = 4; k <= 8; ++k) printf " %7.3f/%7.3f", $k, $(k + 5)
  split("4 6 7 8", cols, " ")
  for (i = 1; i <= 4; ++i) {
    k = cols[i]
    printf " %4.2f/%4.2f", one[$2, k] / (p * $k), one[$2, k + 5] / (p * $(k + 5))
  }
  printf "\n"
  if ($2 == "caffeine" && p == 8)
    printf "caffeine on 8 processes: grid work of one SCF %.2f s wall (%.2f s CPU) against a budget of %.2f s (a third of 25 s)\n", $8, $13, 25 / 3 > "/dev/stderr"
}' "$results" 2>&1
echo
echo "xc_potential_on_grid     seconds (wall / CPU)                                     parallel efficiency (wall / CPU)"
echo "molecule   procs  scan              weights           two matrices      whole call        scan       weights    matrices   whole"
awk '$1 == "POTENTIAL" {
  if ($3 == 1) { for (k = 4; k <= 11; ++k) one[$2, k] = $k }
  p = $3
  printf "%-10s %5d", $2, p
  for (k = 4; k <= 7; ++k) printf " %7.3f/%8.3f", $k, $(k + 4)
  for (k = 4; k <= 7; ++k) printf " %4.2f/%4.2f", one[$2, k] / (p * $k), one[$2, k + 4] / (p * $(k + 4))
  printf "\n"
}' "$results"
echo
echo "xc_potential_on_grid     CPU outside messages and barriers per process: largest / mean (s), largest over mean"
echo "molecule   procs  scan                    weights                 two matrices            whole call"
awk '$1 == "WORK" {
  printf "%-10s %5d", $2, $3
  for (k = 4; k <= 10; k += 2) printf "  %7.3f/%7.3f %5.2f", $k, $(k + 1), ($(k + 1) > 0 ? $k / $(k + 1) : 0)
  printf "\n"
}' "$results"
rm -f "$results"

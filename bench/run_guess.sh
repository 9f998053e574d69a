#!/bin/sh
# The initial guess (task GUESS) for caffeine and cholesterol with def2-SVP on 1, 2, 4 and 8
# processes: the timer lines "atomic calculations", "Orthogonalization" and "Initial Guess".
# Usage: bench/run_guess.sh BUILD_DIR
set -e
build=$(cd "${1:?usage: run_guess.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for name in caffeine cholesterol; do
  PYTHONPATH="$here" python3 -c 'import sys, bench_runs
sys.stdout.write(bench_runs.molvane_input(sys.argv[1], "task=guess basis=def2-svp.in"))' \
    "$name" > "$work/$name.inp"
  for nodes in 1 2 4 8; do
    echo "$name, $nodes processes:"
    (cd "$work" && basis="$here/../data/basis" ${MPIEXEC:-mpiexec.mpich} -n "$nodes" "$build/molvane" "$name.inp") |
      sed -n '/^ Initial Guess/,/^ time: Initial Guess/p' | grep "^ time:"
  done
done

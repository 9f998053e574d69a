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
  python3 - "$here/data/$name.xyz" > "$work/$name.inp" <<'PY'
import sys
z = {"H": 1, "C": 6, "N": 7, "O": 8}
lines = open(sys.argv[1]).read().split("\n")[2:]
print("$control task=guess basis=def2-svp.in $end\n$molecule\n cartesian")
for l in lines:
    f = l.split()
    if len(f) == 4:
        print("  %d %s %s %s" % (z[f[0]], f[1], f[2], f[3]))
print("$end")
PY
  for nodes in 1 2 4 8; do
    echo "$name, $nodes processes:"
    (cd "$work" && basis="$here/../data/basis" mpiexec -n "$nodes" "$build/molvane" "$name.inp") |
      sed -n '/^ Initial Guess/,/^ time: Initial Guess/p' | grep "^ time:"
  done
done

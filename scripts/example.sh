#!/bin/sh
# Installs what is missing, builds, and runs an example on 2 processes.
set -e
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
basis=data/basis mpiexec.mpich -n 2 build/molvane examples/system.inp

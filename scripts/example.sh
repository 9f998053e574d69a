#!/bin/sh
# Installs what is missing, builds, and runs an example on 2 processes: the PBE energy and
# gradient of water.
set -e
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
basis=data/basis mpiexec.mpich -n 2 build/molvane examples/water-pbe.inp

#!/bin/sh
# Installs what is missing, builds, and runs the whole test suite. The benchmarks of bench/ are
# left out of this build (about 5 CPU minutes of compiling and linking that no test uses);
# MOLVANE_BENCH=ON scripts/test.sh builds them too, as scripts/build.sh does.
set -e
cd "$(dirname "$0")/.."
scripts/install-deps.sh
MOLVANE_BENCH="${MOLVANE_BENCH:-OFF}" scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"

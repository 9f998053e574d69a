#!/bin/sh
# Configures and builds Molvane in build/ (Release, with ccache when present). The benchmarks
# of bench/ are built unless MOLVANE_BENCH=OFF is set.
set -e
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOLVANE_BENCH="${MOLVANE_BENCH:-ON}"
cmake --build build -j "$(nproc)"

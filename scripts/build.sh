#!/bin/sh
# Configures and builds Molvane in build/ (Release, with ccache when present).
set -e
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"

#!/bin/sh
# Installs what building and testing Molvane needs on Debian, if missing.
set -e
packages="build-essential cmake ninja-build ccache lld mpich libmpich-dev libgtest-dev
  python3 python3-mpmath python3-numpy python3-scipy libopenblas-dev liblapack-dev liblapacke-dev libxc-dev
  libint2-dev libeigen3-dev"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing="$missing $p"
done
[ -z "$missing" ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing

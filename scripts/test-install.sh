#!/usr/bin/env bash
# The install lane: a build without GoogleTest, installed, packaged, and its programs run.
#
# The newcomer's lane: configures as a machine without GoogleTest would
# (CMake is told not to find it), builds both programs, installs them into a
# fresh prefix, makes the Debian package, and runs tests/install against the
# installed and the packaged programs, on a loopback of its own.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/out/install
rm -rf "$out"
mkdir -p "$out"

echo "=== configuring with GoogleTest hidden"
maintainer="Install Lane <install-lane@lumbrano.example.org>"
cmake -S . -B "$out/build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DLUMBRANO_MAINTAINER="$maintainer" >"$out/configure.log" 2>&1 \
  || { cat "$out/configure.log"; exit 1; }
cat "$out/configure.log"
echo "=== building"
cmake --build "$out/build" -j "$(nproc)" || exit 1
echo "=== installing into $out/prefix, stripped as the package is"
cmake --install "$out/build" --strip --prefix "$out/prefix" || exit 1
echo "=== packaging"
(cd "$out/build" && cpack -G DEB) || exit 1

cd tests/install || exit 1
env INSTALL_BUILD="$out/build" INSTALL_MAINTAINER="$maintainer" INSTALL_PREFIX="$out/prefix" INSTALL_CONFIGURE_LOG="$out/configure.log" \
  INSTALL_SCRATCH="$out" PYTHONDONTWRITEBYTECODE=1 \
  timeout 300 "$root/scripts/isolated.sh" --or-shared python3 -m unittest -v test_install

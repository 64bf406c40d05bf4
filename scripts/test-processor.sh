#!/usr/bin/env bash
# One processor's lane: the programs and their tests cross-built with
# Debian's cross compiler for TRIPLE, and run here under its emulator.
#
#     bash scripts/test-processor.sh TRIPLE [JUNIT-FILE]
#
# TRIPLE names a toolchain file cmake/TRIPLE.cmake (aarch64-linux-gnu,
# s390x-linux-gnu, arm-linux-gnueabi, i686-linux-gnu). GoogleTest is built
# for that processor first from Debian's sources (/usr/src/googletest) into
# out/gtest/TRIPLE, once; the programs and tests go to out/TRIPLE. ctest
# runs the unit tests through the emulator and the end-to-end modules with
# it as their RUNNER.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
triple=${1:?usage: test-processor.sh TRIPLE [JUNIT-FILE]}
junit=${2:-$root/out/$triple/junit.xml}
toolchain=$root/cmake/$triple.cmake
[ -f "$toolchain" ] || { echo "no toolchain file $toolchain"; exit 1; }
jobs=$(nproc)
gtest=$root/out/gtest/$triple
build=$root/out/$triple

if [ ! -f "$gtest/prefix/.built" ]; then
  echo "=== building GoogleTest for $triple"
  rm -rf "$gtest"
  cmake -S /usr/src/googletest -B "$gtest/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
    -DCMAKE_INSTALL_PREFIX="$gtest/prefix" || exit 1
  cmake --build "$gtest/build" -j "$jobs" || exit 1
  cmake --install "$gtest/build" || exit 1
  touch "$gtest/prefix/.built"
fi

echo "=== configuring $build"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DBUILD_TESTING=ON \
  -DCMAKE_PREFIX_PATH="$gtest/prefix" || exit 1
echo "=== building $build"
cmake --build "$build" -j "$jobs" || exit 1
! command -v file >/dev/null || file "$build/server" "$build/client"
echo "=== testing $build"
# Emulated programs start slower than native ones: the harness's waits
# are stretched for them.
E2E_TIMEOUT=${E2E_TIMEOUT:-40} ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" \
  --test-output-size-passed 1048576 --test-output-size-failed 1048576 \
  --output-junit "$junit"

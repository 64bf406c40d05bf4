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

# libedit's static archive brings none of the libraries it calls: the
# finder must add them, or the client does not link.
libedit_archive=$(pkg-config --variable=libdir libedit 2>/dev/null)/libedit.a
if [ -f "$libedit_archive" ]; then
  echo "=== the client linked with $libedit_archive"
  cmake -S . -B "$out/static-libedit" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DLibedit_LIBRARY="$libedit_archive" >"$out/static-libedit.log" 2>&1 \
    || { cat "$out/static-libedit.log"; exit 1; }
  cmake --build "$out/static-libedit" -j "$(nproc)" --target client || exit 1
  if readelf -d "$out/static-libedit/client" | grep -q 'libedit\.so'; then
    echo "the client still loads the shared libedit"; exit 1
  fi
  transcript=$(printf 'quit\n' | "$root/scripts/isolated.sh" --or-shared "$out/static-libedit/client" 2>/dev/null)
  status=$?
  if [ "$status" -ne 1 ] || ! grep -qx 'Client Shutdown' <<<"$transcript"; then
    echo "the statically linked client did not run to its shutdown (status $status)"; exit 1
  fi
fi

cd tests/install || exit 1
env INSTALL_BUILD="$out/build" INSTALL_MAINTAINER="$maintainer" INSTALL_PREFIX="$out/prefix" INSTALL_CONFIGURE_LOG="$out/configure.log" \
  INSTALL_SCRATCH="$out" PYTHONDONTWRITEBYTECODE=1 \
  timeout 300 "$root/scripts/isolated.sh" --or-shared python3 -m unittest -v test_install

#!/usr/bin/env bash
# Installs, from Debian's packages, what the build and the tests need and this machine lacks.
# Needs root (or sudo) only when something is missing.
set -euo pipefail

# clang and libclang-rt-dev are Debian's default-version packages: each
# release points them at the same clang, so libFuzzer's runtime always
# matches the compiler that clang++ runs.
packages=(
  cmake g++ make                 # the build
  googletest libgtest-dev        # unit tests
  python3                        # end-to-end tests
  libedit-dev                    # the client's line editing at a terminal
  pkgconf                        # libedit's own libraries, for its static archive
  iproute2 util-linux            # a loopback of its own for each test (ip, unshare)
  tmux                           # the console pause at a real terminal
  clang libclang-rt-dev          # the fuzzer (libFuzzer)
  g++-mingw-w64-x86-64           # the Windows build
  wine64                         # running the Windows build
  ncat                           # the benchmark's reference peer
  procps                         # ps, for the benchmark's memory figures
  patch                          # the classic mistakes, applied to copies
  dpkg-dev groff-base            # the Debian package's dependencies, checking the manual pages
  g++-aarch64-linux-gnu          # the other processors' builds: 64-bit Arm,
  g++-s390x-linux-gnu            # big-endian IBM Z,
  g++-arm-linux-gnueabi          # 32-bit Arm without 64-bit atomics (armel),
  g++-i686-linux-gnu             # 32-bit x86, run through its own loader
  qemu-user                      # running the Arm and IBM Z builds here
  lintian                        # the release: Debian's checker of its packages,
  libncurses-dev libbsd-dev libmd-dev  # a static libedit's own libraries,
  g++-mingw-w64-i686             # the 32-bit Windows programs,
  zip unzip                      # the Windows ZIPs
  tshark strace socat xxd        # the labs: the dissector's lane, the lab pages' commands
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"

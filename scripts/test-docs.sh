#!/usr/bin/env bash
# The docs lane: README.md, docs/ and the manual pages against a run of the programs.
#
# Every figure, transcript and line of output those texts show is marked
# there and checked here against what the programs print (tests/docs/,
# docs_facts.py says how the marks look). It runs on the native build and
# on the POSIX.1-2008 build, whose first client number differs; the Wine
# numbers are checked in the Windows lane. The builds are the test
# command's own (out/native, out/posix2008), brought up to date here, or
# made when missing.
#
#   bash scripts/test-docs.sh
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

programs() {
  local dir=$1
  shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -DBUILD_TESTING=ON "$@" >"$dir.docs-configure.log" 2>&1 \
      || { echo "configuring $dir failed:"; tail -30 "$dir.docs-configure.log"; return 1; }
  fi
  cmake --build "$dir" -j "$jobs" --target server client >"$dir.docs-build.log" 2>&1 \
    || { echo "building $dir failed:"; tail -60 "$dir.docs-build.log"; return 1; }
}

mkdir -p out
programs out/native || exit 1
programs out/posix2008 -DLUMBRANO_POSIX_2008=ON || exit 1

failed=0
for build in native posix2008; do
  echo "--- the texts against the $build build"
  ( cd tests/docs &&
    scripts=../../scripts
    DOCS_BUILD=$build SERVER_BIN=$PWD/../../out/$build/server CLIENT_BIN=$PWD/../../out/$build/client \
      PYTHONDONTWRITEBYTECODE=1 timeout 300 "$scripts/isolated.sh" --or-shared \
      python3 -m unittest -v test_docs ) || failed=1
done
exit "$failed"

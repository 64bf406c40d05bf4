#!/usr/bin/env bash
# The benchmark: builds its tools and the programs measured, then runs every scenario.
#
# It prints the table; a full run also writes
# bench/RESULTS.md and bench/throughput.svg. --smoke runs each scenario once on
# a tiny workload (seconds), so the benchmark cannot rot unnoticed;
# --label NAME writes bench/results/NAME.* only (to compare another build);
# --before BIN and --wine-before EXE measure an earlier build's server (and
# server.exe) beside this one, row by row in the same run, and --client-before
# BIN an earlier client's typed lines; --connections-only measures only the
# typed lines and the connect bursts (into bench/results/LABEL.*).
#   SERVER_BIN / CLIENT_BIN: binaries to measure (default: the Release build
#   in out/bench/build that also holds the load generator and the profiler,
#   configured and built here).
#   WINE_SERVER_BIN: server.exe for the rows under Wine (default, for a full
#   run where MinGW-w64 and Wine are installed: a Release cross-build in
#   out/bench/windows; WINE_SERVER_BIN=none leaves Wine out).
# What it builds goes to out/bench/; a smoke run writes its results there too,
# so the test command leaves nothing else behind in the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

tools=out/bench
mkdir -p "$tools"
# One Release build holds the tools and, unless others are given, the
# programs measured.
cmake -S . -B "$tools/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DLUMBRANO_BENCH=ON >/dev/null
targets=(load_generator syscall_profile)
if [ -z "${SERVER_BIN:-}" ] || [ -z "${CLIENT_BIN:-}" ]; then
  targets+=(server client)
  export SERVER_BIN=$root/$tools/build/server CLIENT_BIN=$root/$tools/build/client
fi
cmake --build "$tools/build" -j "$(nproc)" --target "${targets[@]}" >/dev/null
command -v ncat >/dev/null || { echo "ncat is missing (scripts/install-deps.sh installs it)"; exit 1; }
smoke=0
for arg in "$@"; do [ "$arg" = --smoke ] && smoke=1; done
if [ "$smoke" = 1 ]; then
  export BENCH_RESULTS_DIR=$root/$tools/results
fi
if [ -z "${WINE_SERVER_BIN:-}" ] && [ "$smoke" = 0 ] && [ -x /usr/lib/wine/wine64 ] \
   && command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  if [ ! -f "$tools/windows/CMakeCache.txt" ]; then
    cmake -S . -B "$tools/windows" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  fi
  cmake --build "$tools/windows" -j "$(nproc)" --target server >/dev/null
  export WINE_SERVER_BIN=$root/$tools/windows/server.exe
fi

# Options go on to bench.py: --smoke, --label NAME, --before, --client-before,
# --wine-before, --connections-only.
wine_args=()
if [ -n "${WINE_SERVER_BIN:-}" ] && [ "$WINE_SERVER_BIN" != none ]; then
  wine_args=(--wine /usr/lib/wine/wine64 --wine-server "$WINE_SERVER_BIN")
fi
# A network namespace of its own: port 7654 may be in use by tests running
# at the same time.
exec timeout 1500 scripts/isolated.sh python3 bench/bench.py "$@" "${wine_args[@]}" \
  --generator "$root/$tools/build/bench/load_generator" \
  --profiler "$root/$tools/build/bench/syscall_profile.so" \
  --server "$SERVER_BIN" --client "$CLIENT_BIN" --ncat "$(command -v ncat)"

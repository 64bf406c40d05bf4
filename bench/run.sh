#!/usr/bin/env bash
# Runs every benchmark scenario and prints the table; a full run also writes
# bench/RESULTS.md and bench/throughput.svg. --smoke runs each scenario once on
# a tiny workload (seconds), so the benchmark cannot rot unnoticed;
# --label NAME writes bench/results/NAME.* only (to compare another build);
# --before BIN and --wine-before EXE measure an earlier build's server (and
# server.exe) beside this one, row by row in the same run.
#   SERVER_BIN / CLIENT_BIN: binaries to measure (default: a Release build in
#   build-bench, configured and built here when missing).
#   WINE_SERVER_BIN: server.exe for the rows under Wine (default, for a full
#   run where MinGW-w64 and Wine are installed: a Release cross-build in
#   build-bench-windows; WINE_SERVER_BIN=none leaves Wine out).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ -z "${BENCH_ISOLATED:-}" ]; then
  # A network namespace of its own: port 7654 may be in use by tests
  # running at the same time.
  mkdir -p bench/results
  flags=(-std=c++17 -O2 -Wall -Wextra -Werror)
  g++ "${flags[@]}" -pthread bench/load_generator.cpp -o bench/results/load_generator
  g++ "${flags[@]}" -fPIC -shared bench/syscall_profile.cpp -o bench/results/syscall_profile.so -ldl
  if [ -z "${SERVER_BIN:-}" ] || [ -z "${CLIENT_BIN:-}" ]; then
    if [ ! -f build-bench/CMakeCache.txt ]; then
      cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    fi
    cmake --build build-bench -j "$(nproc)" --target server client >/dev/null
    export SERVER_BIN=$root/build-bench/server CLIENT_BIN=$root/build-bench/client
  fi
  command -v ncat >/dev/null || { echo "ncat is missing (scripts/install-deps.sh installs it)"; exit 1; }
  smoke=0
  for arg in "$@"; do [ "$arg" = --smoke ] && smoke=1; done
  if [ -z "${WINE_SERVER_BIN:-}" ] && [ "$smoke" = 0 ] && [ -x /usr/lib/wine/wine64 ] \
     && command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
    if [ ! -f build-bench-windows/CMakeCache.txt ]; then
      cmake -S . -B build-bench-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    fi
    cmake --build build-bench-windows -j "$(nproc)" --target server >/dev/null
    export WINE_SERVER_BIN=$root/build-bench-windows/server.exe
  fi
  export BENCH_ISOLATED=1
  exec timeout 1500 tests/e2e/isolated.sh bash "$0" "$@"
fi

# Options go on to bench.py: --smoke, --label NAME, --before, --wine-before.
wine_args=()
if [ -n "${WINE_SERVER_BIN:-}" ] && [ "$WINE_SERVER_BIN" != none ]; then
  wine_args=(--wine /usr/lib/wine/wine64 --wine-server "$WINE_SERVER_BIN")
fi
exec python3 bench/bench.py "$@" "${wine_args[@]}" --generator bench/results/load_generator \
  --profiler "$root/bench/results/syscall_profile.so" \
  --server "$SERVER_BIN" --client "$CLIENT_BIN" --ncat "$(command -v ncat)"

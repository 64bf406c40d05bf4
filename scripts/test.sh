#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   the native build with unit and end-to-end tests,
#   the same under AddressSanitizer + UndefinedBehaviorSanitizer,
#   the same under ThreadSanitizer,
#   the Windows cross-build and its end-to-end run under Wine,
#   a bounded fuzzing run, and a tiny benchmark run so it cannot rot.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh || { echo "installing the dependencies failed"; exit 1; }

jobs=$(nproc)
passed=0
failed=0
failures=()

lane() {
  local name=$1
  shift
  echo
  echo "=== $name"
  local started=$SECONDS
  if "$@"; then
    passed=$((passed + 1))
    echo "=== $name: passed ($((SECONDS - started))s)"
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "=== $name: FAILED ($((SECONDS - started))s)"
  fi
}

build_and_test() {
  local dir=$1
  shift
  mkdir -p "$dir"
  cmake -S . -B "$dir" -DBUILD_TESTING=ON "$@" >"$dir/configure.log" 2>&1 \
    || { cat "$dir/configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" || return 1
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

lane "native build and tests" build_and_test build
lane "AddressSanitizer + UndefinedBehaviorSanitizer" \
  build_and_test build-asan -DSANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
lane "ThreadSanitizer" build_and_test build-tsan -DSANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
lane "Windows cross-build and Wine" bash scripts/test-windows.sh
lane "fuzzing" bash scripts/fuzz.sh
lane "benchmark smoke run" bash bench/run.sh --smoke

echo
if [ "$failed" -ne 0 ]; then
  echo "failed lanes: ${failures[*]}"
fi
echo "lanes: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

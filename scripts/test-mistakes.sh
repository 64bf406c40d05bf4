#!/usr/bin/env bash
# The classic mistakes, made on purpose: each patch in lab/mistakes/ is
# applied to a copy of the tree, built, and the tests that should catch it
# are run on that copy. They must fail, and fail for the right reason.
#
#   bash scripts/test-mistakes.sh [NAME...]     all mistakes, or the ones named
#                                               (01-whole-frame-at-once or just 01)
#
# The lane fails when a patch no longer applies, a copy does not build, or
# a mistake gets past its tests. The same tests pass on the tree as it is:
# the native and sanitizer lanes of scripts/test.sh run them there, so this
# lane runs them on the patched copies only. For the loop that never rests
# the catch is the benchmark's idle figure, not a test.
#
# Everything goes under out/mistakes/NAME/: the copy (src/), its build
# (build/) and the log of its tests (tests.log). The copies are built and
# tested side by side; each one's tests run on a loopback of their own.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/out/mistakes
patches=$root/lab/mistakes
jobs=${JOBS:-$(nproc)}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# What catches each mistake:
#   NAME | BUILD | TESTS (ctest names, each must fail) | WHAT THEIR OUTPUT MUST SHOW
# BUILD is native, asan (AddressSanitizer + UBSan) or tsan (ThreadSanitizer);
# bench is a native Release build measured by the load generator's idle-cpu.
catches=(
  "01-whole-frame-at-once|native|FrameAssemblyTest.ReassemblesFramesFromPiecesAndGivesUpOnBadPeers e2e_test_server_service|"
  "02-registry-without-its-lock|tsan|e2e_test_smoke|WARNING: ThreadSanitizer: data race"
  "03-output-without-its-lock|native|e2e_test_server_streams|lines broken into by another"
  "04-trusted-length|asan|FrameAssemblyTest.ReassemblesFramesFromPiecesAndGivesUpOnBadPeers e2e_test_server_service|ERROR: AddressSanitizer"
  "05-host-order-length|native|FrameAssemblyTest.ReassemblesFramesFromPiecesAndGivesUpOnBadPeers e2e_test_smoke|"
  "06-loop-that-never-rests|bench|idle-cpu|"
  "07-recv-that-blocks-on-one-client|native|e2e_test_server_service|"
  "08-disconnected-after-the-close|native|ServerOrder.ANumberIsReportedDisconnectedBeforeItIsConnectedAgain|"
)
# An idle server with no client that takes more of a core than this spins:
# a resting one takes next to nothing (bench/RESULTS.md), a spinning one all.
most_idle_percent=50

entry_for() {
  local entry
  for entry in "${catches[@]}"; do
    case "${entry%%|*}" in "$1" | "$1"-*) echo "$entry"; return 0 ;; esac
  done
  return 1
}

selected=()
if [ $# -eq 0 ]; then
  selected=("${catches[@]}")
else
  for name in "$@"; do
    entry=$(entry_for "$name") || { echo "no such mistake: $name"; exit 2; }
    selected+=("$entry")
  done
fi
# Every patch in the folder has its line above, and every line its patch.
for patch in "$patches"/*.patch; do
  entry_for "$(basename "$patch" .patch)" >/dev/null ||
    { echo "$patch: no tests named for it in scripts/test-mistakes.sh"; exit 1; }
done

source scripts/copy-tree.sh

# Copies, patches, configures and builds one mistake; its log says how far.
prepare() {
  local name=$1 build=$2 tests=$3 dir=$out/$1 flags=() targets=()
  copy_tree "$dir/src" || return 1
  # Afresh each time: the copy's files keep the tree's times, so an object
  # built from an earlier patch could look newer than its source.
  rm -rf "$dir/build"
  echo "=== applying $name.patch"
  (cd "$dir/src" && patch -p1 --fuzz=0 --no-backup-if-mismatch <"$patches/$name.patch") || return 1
  case $build in
    native) flags=(-DBUILD_TESTING=ON) ;;
    asan) flags=(-DBUILD_TESTING=ON -DSANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug) ;;
    tsan) flags=(-DBUILD_TESTING=ON -DSANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
                 -DCMAKE_DISABLE_FIND_PACKAGE_Libedit=ON) ;;
    bench) flags=(-DBUILD_TESTING=OFF -DLUMBRANO_BENCH=ON -DCMAKE_BUILD_TYPE=Release) ;;
  esac
  # Only what the named tests run: the unit tests' program, or the programs.
  case " $tests " in *" e2e_"* | *" idle-cpu "*) targets+=(server client) ;; esac
  case " $tests " in *" idle-cpu "*) targets+=(load_generator) ;; esac
  case $tests in *[A-Z]*.*) targets+=(unit_tests) ;; esac
  echo "=== configuring"
  cmake -S "$dir/src" -B "$dir/build" "${flags[@]}" || return 1
  echo "=== building ${targets[*]}"
  cmake --build "$dir/build" -j "$per_build_jobs" --target "${targets[@]}"
}

# Runs the named tests of one patched build; succeeds when every one of
# them failed and the output shows what it must.
catch() {
  local name=$1 build=$2 tests=$3 shows=$4 dir=$out/$1 regex test
  if [ "$build" = bench ]; then
    echo "=== the idle figure, no client"
    scripts/isolated.sh "$dir/build/bench/load_generator" idle-cpu --server "$dir/build/server" \
      --seconds 2 --conns 0 || return 1
    return 0
  fi
  regex="^($(echo "$tests" | sed 's/\./\\./g; s/ /|/g'))\$"
  local failed=$dir/build/Testing/Temporary/LastTestsFailed.log
  rm -f "$failed"
  echo "=== running $tests"
  # A mistake may hang a test rather than fail it: the time-out is a failure too.
  ctest --test-dir "$dir/build" --output-on-failure --timeout 300 -j 4 -R "$regex"
  echo "=== ctest ended with $?"
  for test in $tests; do
    grep -q ":$test\$" "$failed" 2>/dev/null || { echo "CAUGHT NOT: $test passed"; return 1; }
  done
}

judge() {
  local name=$1 build=$2 tests=$3 shows=$4 log=$out/$1/tests.log
  if [ "$build" = bench ]; then
    local percent
    percent=$(sed -n 's/^idle_cpu_percent=//p' "$log")
    [ -n "$percent" ] || { echo "$name: the load generator gave no idle figure"; return 1; }
    if awk -v p="$percent" -v most="$most_idle_percent" 'BEGIN { exit !(p > most) }'; then
      echo "$name: caught: idle CPU with no client $percent % of a core (more than $most_idle_percent %)"
      return 0
    fi
    echo "$name: NOT CAUGHT: idle CPU with no client $percent % of a core (at most $most_idle_percent %)"
    return 1
  fi
  if grep -q '^CAUGHT NOT' "$log"; then
    echo "$name: NOT CAUGHT: $(grep '^CAUGHT NOT' "$log" | sed 's/^CAUGHT NOT: //' | paste -sd, -)"
    return 1
  fi
  if [ -n "$shows" ] && ! grep -q "$shows" "$log"; then
    echo "$name: NOT CAUGHT for its reason: $tests failed, but no \"$shows\" in $log"
    return 1
  fi
  echo "$name: caught by $tests${shows:+ (\"$shows\")}"
}

mkdir -p "$out"
count=${#selected[@]}
per_build_jobs=$(( jobs / count > 0 ? jobs / count : 1 ))

# Copies and builds side by side, then the tests of each side by side.
pids=()
for entry in "${selected[@]}"; do
  IFS='|' read -r name build tests shows <<<"$entry"
  mkdir -p "$out/$name"
  prepare "$name" "$build" "$tests" >"$out/$name/build.log" 2>&1 &
  pids+=($!)
done
broken=0
i=0
for entry in "${selected[@]}"; do
  IFS='|' read -r name build tests shows <<<"$entry"
  if ! wait "${pids[$i]}"; then
    echo "$name: the patch does not apply or the copy does not build; the end of $out/$name/build.log:"
    tail -n 20 "$out/$name/build.log"
    broken=$((broken + 1))
  fi
  i=$((i + 1))
done
[ "$broken" -eq 0 ] || { echo "mistakes: $broken of $count not built"; exit 1; }

pids=()
for entry in "${selected[@]}"; do
  IFS='|' read -r name build tests shows <<<"$entry"
  catch "$name" "$build" "$tests" "$shows" >"$out/$name/tests.log" 2>&1 &
  pids+=($!)
done
caught=0
i=0
for entry in "${selected[@]}"; do
  IFS='|' read -r name build tests shows <<<"$entry"
  wait "${pids[$i]}"
  i=$((i + 1))
  if judge "$name" "$build" "$tests" "$shows"; then
    caught=$((caught + 1))
  else
    echo "------ the end of $out/$name/tests.log"
    tail -n 30 "$out/$name/tests.log"
    echo "------"
  fi
done
echo "mistakes: $caught of $count caught"
[ "$caught" -eq "$count" ]

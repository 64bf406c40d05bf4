#!/usr/bin/env bash
# The test command: installs what is missing, builds everything and runs every lane.
#
# The lanes:
#   the native build with unit and end-to-end tests,
#   the same under AddressSanitizer + UndefinedBehaviorSanitizer,
#   the same under ThreadSanitizer, built without the line editor,
#   a build without GoogleTest, installed and packaged, its programs run,
#   the Windows cross-build and its end-to-end run under Wine,
#   a bounded fuzzing run,
#   the unit tests and a shorter fuzzing run over the output buffer's
#   portable scan, which an x86-64 build never takes by itself,
#   the unit and end-to-end tests on the POSIX layer's POSIX.1-2008 forms,
#   the two slow end-to-end tests of peers that only keepalive finds gone,
#   the README, docs/ and the manual pages against a run of the programs,
#   the unit and end-to-end tests cross-built for aarch64, s390x
#   (big-endian), armel (32-bit Arm) and 32-bit x86, run under emulation,
#   the release made twice and compared, each of its packages used,
#   the labs: the dissector over its captures and every lab's commands,
#   the classic mistakes of lab/mistakes/, each applied to a copy and
#   caught by its tests (or, for the loop that never rests, by the
#   benchmark's idle figure),
#   the checker lab/lumbrano-check: our server (natively and under Wine)
#   and our client pass it, each classic mistake fails it by name,
#   and a tiny benchmark run so it cannot rot.
# Each lane prints one line: its result, its time and what its runner
# counted. Everything it builds and writes goes under out/: the lanes'
# full output in out/logs/, and a failing lane shows the end of its log.
set -uo pipefail
cd "$(dirname "$0")/.."

out=out
logs=$out/logs
mkdir -p "$logs"

if ! bash scripts/install-deps.sh >"$logs/install-deps.log" 2>&1; then
  echo "installing the dependencies failed; the end of $logs/install-deps.log:"
  tail -n 30 "$logs/install-deps.log"
  exit 1
fi
grep -m1 '^Installing:' "$logs/install-deps.log"

jobs=$(nproc)
passed=0
failed=0
failures=()

duration() {
  local seconds=$1
  if [ "$seconds" -ge 60 ]; then
    printf '%dm%02ds' $((seconds / 60)) $((seconds % 60))
  else
    printf '%ds' "$seconds"
  fi
}

# lane NAME LOG-NAME SUMMARY-KIND COMMAND...
lane() {
  local name=$1 log=$logs/$2.log kind=$3
  shift 3
  local started=$SECONDS status=0
  "$@" >"$log" 2>&1 || status=$?
  report "$name" "$log" "$kind" "$status" $((SECONDS - started))
}

# report NAME LOG SUMMARY-KIND EXIT-STATUS SECONDS: the lane's line.
report() {
  local name=$1 log=$2 kind=$3 status=$4 seconds=$5 result
  if [ "$status" -eq 0 ]; then
    result=passed
    passed=$((passed + 1))
  else
    result=FAILED
    failed=$((failed + 1))
    failures+=("$name")
  fi
  local summary
  summary=$(python3 scripts/lane-summary.py "$kind" "$log" "${log%.log}.junit.xml" 2>&1)
  printf '%-6s %-46s %7s  %s\n' "$result" "$name" "$(duration "$seconds")" "$summary"
  if [ "$result" = FAILED ]; then
    echo "------ the end of $log"
    tail -n 40 "$log"
    echo "------"
  fi
}

build_and_test() {
  local dir=$1 junit=$2
  shift 2
  mkdir -p "$dir"
  echo "=== configuring $dir"
  cmake -S . -B "$dir" -DBUILD_TESTING=ON "$@" || return 1
  echo "=== building $dir"
  cmake --build "$dir" -j "$jobs" || return 1
  echo "=== testing $dir"
  # No tests found would mean they were left out of the configuration.
  # Passed tests keep their whole output in the JUnit file, where their
  # Python modules' counts are read.
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" \
    --test-output-size-passed 1048576 --test-output-size-failed 1048576 \
    --output-junit "$PWD/$junit"
}

# The portable scan, forced: the unit tests (the rendering ones among them)
# and the fuzzer, each in a build folder of its own.
portable_scan() {
  local dir=$out/portable
  mkdir -p "$dir"
  echo "=== configuring $dir"
  cmake -S . -B "$dir" -DBUILD_TESTING=ON -DLUMBRANO_PORTABLE_SCAN=ON || return 1
  echo "=== building $dir"
  cmake --build "$dir" -j "$jobs" --target unit_tests native_tests || return 1
  echo "=== unit tests"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" -L unit || return 1
  echo "=== fuzzing"
  FUZZ_PORTABLE_SCAN=1 FUZZ_SECONDS=${PORTABLE_FUZZ_SECONDS:-15} bash scripts/fuzz.sh
}

# The POSIX.1-2008 forms that macOS and the BSDs take, forced on this
# machine: the unit and end-to-end tests on them, and a look at the
# programs' imports that none of the Linux calls slipped in.
posix_2008() {
  build_and_test $out/posix2008 $logs/posix2008.junit.xml -DLUMBRANO_POSIX_2008=ON || return 1
  echo "=== calls beyond POSIX.1-2008 the programs import"
  local linux_only
  linux_only=$(nm -D --undefined-only $out/posix2008/server $out/posix2008/client |
    grep -Ew 'eventfd|accept4|pipe2|epoll_[a-z_]+' || true)
  [ -z "$linux_only" ] || { echo "$linux_only"; return 1; }
  echo "none"
}

# The two slow end-to-end tests that the normal run leaves out: peers that
# only keepalive finds gone, after about 90 s (a link cut; a firewall that
# answers for them with ICMP unreachable). Side by side, each on a loopback
# of its own, on the native build.
slow_peers() {
  local test pids=() status=0
  for test in VanishedPeerTest FirewalledPeerTest; do
    ( cd tests/e2e &&
      E2E_VANISHED_PEER=1 SERVER_BIN=$PWD/../../out/native/server CLIENT_BIN=$PWD/../../out/native/client \
        PYTHONDONTWRITEBYTECODE=1 timeout 600 ../../scripts/isolated.sh \
        python3 -m unittest -v "test_server_connections.$test" ) &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || status=1
  done
  return $status
}

# The processors other than this one, each cross-built and run under its
# emulator. Together they would add minutes one after the other; they run
# side by side, each line printed once its lane is over, in this order.
processors=(
  "aarch64-linux-gnu:aarch64 under qemu-user"
  "s390x-linux-gnu:s390x (big-endian) under qemu-user"
  "arm-linux-gnueabi:armel (32-bit Arm) under qemu-arm"
  "i686-linux-gnu:32-bit x86 through its own loader"
)
processor_lanes() {
  local entry triple pids=() started=$SECONDS
  for entry in "${processors[@]}"; do
    triple=${entry%%:*}
    rm -f "$logs/$triple.result"
    ( local_started=$SECONDS
      status=0
      bash scripts/test-processor.sh "$triple" "$PWD/$logs/$triple.junit.xml" >"$logs/$triple.log" 2>&1 || status=$?
      echo "$status $((SECONDS - local_started))" >"$logs/$triple.result" ) &
    pids+=($!)
  done
  local i=0 status seconds
  for entry in "${processors[@]}"; do
    triple=${entry%%:*}
    wait "${pids[$i]}"
    i=$((i + 1))
    read -r status seconds <"$logs/$triple.result" || { status=1; seconds=$((SECONDS - started)); }
    report "${entry#*:}" "$logs/$triple.log" ctest "$status" "$seconds"
  done
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

lane "native build and tests" native ctest build_and_test $out/native $logs/native.junit.xml
lane "AddressSanitizer + UndefinedBehaviorSanitizer" asan ctest \
  build_and_test $out/asan $logs/asan.junit.xml -DSANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
# Built without libedit: the client has one thread, so the editor gains
# nothing from this sanitizer, and every test then runs on a terminal read
# in its own line mode, as on a machine without libedit.
lane "ThreadSanitizer, without line editing" tsan ctest \
  build_and_test $out/tsan $logs/tsan.junit.xml -DSANITIZE=thread -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_DISABLE_FIND_PACKAGE_Libedit=ON
lane "build without GoogleTest, install, package" install unittest bash scripts/test-install.sh
lane "Windows cross-build and Wine" windows unittest bash scripts/test-windows.sh
lane "fuzzing" fuzz fuzz bash scripts/fuzz.sh
lane "portable scan: unit tests and fuzzing" portable ctest+fuzz portable_scan
lane "POSIX.1-2008 forms: unit and end-to-end" posix2008 ctest posix_2008
lane "slow peers: found gone by keepalive" slowpeers unittest slow_peers
lane "texts against the programs" docs unittest bash scripts/test-docs.sh
processor_lanes
lane "release: made twice, compared, each package used" release unittest bash scripts/test-release.sh
lane "labs: dissector, captures and lab pages" labs labs bash scripts/test-labs.sh
lane "classic mistakes: each one caught" mistakes mistakes bash scripts/test-mistakes.sh
lane "checker: our programs pass, each mistake named" checker checker bash scripts/test-checker.sh
lane "benchmark smoke run" bench bench bash bench/run.sh --smoke

echo
if [ "$failed" -ne 0 ]; then
  echo "failed lanes: ${failures[*]} (full output in $logs/)"
fi
echo "lanes: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

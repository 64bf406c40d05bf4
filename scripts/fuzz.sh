#!/usr/bin/env bash
# The fuzzing lane: builds the frame fuzzer through CMake and runs it for a bounded time.
#
# libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, starting
# from the seed corpus. Exits non-zero when the fuzzer finds a crash.
#   FUZZ_SECONDS (default 30) sets how long it runs.
#   FUZZ_CXX (default clang++) is the compiler; it must carry libFuzzer.
#   FUZZ_PORTABLE_SCAN=1 builds with the output buffer's portable scan
#   (LUMBRANO_PORTABLE_SCAN), into out/fuzz-portable/ instead of out/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."

out=out/fuzz
defines=()
if [ "${FUZZ_PORTABLE_SCAN:-0}" = 1 ]; then
  out=out/fuzz-portable
  defines=(-DLUMBRANO_PORTABLE_SCAN=ON)
fi
seconds=${FUZZ_SECONDS:-30}
cxx=${FUZZ_CXX:-clang++}
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found (Debian package clang)"; exit 1; }

# -O1 as libFuzzer's own advice has it: fast enough, and the reports stay
# readable. Only the fuzzer is built; the rest of the tree needs no clang.
mkdir -p "$out"
cmake -S . -B "$out/build" -DCMAKE_CXX_COMPILER="$cxx" -DLUMBRANO_FUZZ=ON -DBUILD_TESTING=OFF \
  -DSANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  "${defines[@]}" >"$out/configure.log" 2>&1 \
  || { cat "$out/configure.log"; exit 1; }
cmake --build "$out/build" -j "$(nproc)" --target frame_fuzz

# The working corpus grows in out/fuzz; the committed seeds stay as they are.
mkdir -p "$out/corpus" "$out/artifacts"
for seed in tests/fuzz/corpus/*; do
  [ -e "$out/corpus/$(basename "$seed")" ] || cp "$seed" "$out/corpus/"
done
"$out/build/tests/fuzz/frame_fuzz" -max_total_time="$seconds" -max_len=12288 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/artifacts/" "$out/corpus"

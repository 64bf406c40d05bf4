#!/usr/bin/env bash
# Builds the frame fuzzer (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) into out/fuzz/ and runs it for a bounded time,
# starting from the seed corpus. Exits non-zero when the fuzzer finds a crash.
#   FUZZ_SECONDS (default 30) sets how long it runs.
set -euo pipefail
cd "$(dirname "$0")/.."

out=out/fuzz
seconds=${FUZZ_SECONDS:-30}
cxx=${FUZZ_CXX:-clang++}
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found (Debian package clang)"; exit 1; }

mkdir -p "$out/corpus" "$out/artifacts"
"$cxx" -std=c++17 -g -O1 -Wall -Wextra -Werror \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
  -I. \
  tests/fuzz/frame_fuzz.cpp \
  server/frame_assembly.cpp server/output_buffer.cpp \
  platform/platform.cpp platform/native_table.cpp platform/line_input.cpp platform/posix/*.cpp \
  -pthread -o "$out/frame_fuzz"

# The working corpus grows in out/fuzz; the committed seeds stay as they are.
for seed in tests/fuzz/corpus/*; do
  [ -e "$out/corpus/$(basename "$seed")" ] || cp "$seed" "$out/corpus/"
done
"$out/frame_fuzz" -max_total_time="$seconds" -max_len=12288 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/artifacts/" "$out/corpus"

#!/usr/bin/env bash
# The checker's lane: lab/lumbrano-check judged by servers whose faults are known.
#
# Our server passes every situation (lumbrano-check --all), on Linux and as
# server.exe under Wine, and the default ones built with ThreadSanitizer,
# which must find nothing to report; our client passes --client, natively
# and as client.exe; the plain server of lab/plain/, where there is one,
# passes the default run; and each classic mistake of lab/mistakes/,
# applied to a copy, fails with its FIRST failing line naming that mistake. The registry without its lock shows only to
# ThreadSanitizer: that copy is built with it, and the checker reads its
# reports.
#
#   bash scripts/test-checker.sh
#
# Everything goes under out/checker/: the builds, and one log per run of
# the checker (NAME.log). The runs go side by side, each on a loopback of
# its own, which the checker makes itself.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/out/checker
check=$root/lab/lumbrano-check
jobs=${JOBS:-$(nproc)}
mkdir -p "$out"

# The mistakes, and how each is built: tsan for the one only a sanitizer sees.
mistakes=(
  "01-whole-frame-at-once|native"
  "02-registry-without-its-lock|tsan"
  "03-output-without-its-lock|native"
  "04-trusted-length|native"
  "05-host-order-length|native"
  "06-loop-that-never-rests|native"
  "07-recv-that-blocks-on-one-client|native"
  "08-disconnected-after-the-close|native"
)
for patch in lab/mistakes/*.patch; do
  name=$(basename "$patch" .patch)
  printf '%s\n' "${mistakes[@]}" | grep -q "^$name|" ||
    { echo "$patch: not among the mistakes of scripts/test-checker.sh"; exit 1; }
done

source scripts/copy-tree.sh

# build DIR SOURCE TARGETS [CMAKE FLAGS...]
build() {
  local dir=$1 source=$2 targets=$3
  shift 3
  cmake -S "$source" -B "$dir" -DBUILD_TESTING=OFF "$@" >"$dir.log" 2>&1 &&
    cmake --build "$dir" -j "$per_build" --target $targets >>"$dir.log" 2>&1 ||
    { echo "building $dir failed; the end of $dir.log:"; tail -20 "$dir.log"; return 1; }
}

mistake() {
  local name=$1 kind=$2 dir=$out/$1 flags=()
  copy_tree "$dir/src"
  (cd "$dir/src" && patch -p1 --fuzz=0 --no-backup-if-mismatch <"$root/lab/mistakes/$name.patch") \
    >"$dir/patch.log" 2>&1 || { echo "$name.patch does not apply:"; cat "$dir/patch.log"; return 1; }
  [ "$kind" = tsan ] && flags=(-DSANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DCMAKE_DISABLE_FIND_PACKAGE_Libedit=ON)
  rm -rf "$dir/build"
  build "$dir/build" "$dir/src" server "${flags[@]}"
}

wine=""
for candidate in /usr/lib/wine/wine64 "$(command -v wine64 2>/dev/null)" "$(command -v wine 2>/dev/null)"; do
  [ -n "$candidate" ] && [ -x "$candidate" ] && { wine=$candidate; break; }
done
[ -n "$wine" ] || { echo "no Wine loader found (Debian package wine64)"; exit 1; }
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

per_build=$(( jobs / 10 > 0 ? jobs / 10 : 1 ))
echo "=== building our programs, server.exe and client.exe, and ${#mistakes[@]} mistakes"
pids=()
build "$out/native" "$root" "server client" & pids+=($!)
build "$out/windows" "$root" "server client" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" & pids+=($!)
build "$out/tsan" "$root" server -DSANITIZE=thread -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_DISABLE_FIND_PACKAGE_Libedit=ON & pids+=($!)
for entry in "${mistakes[@]}"; do
  mistake "${entry%%|*}" "${entry#*|}" & pids+=($!)
done
plain=$root/lab/plain/plain_server.c
if [ -f "$plain" ]; then
  cc -pthread -o "$out/plain_server" "$plain" || { echo "$plain does not build"; exit 1; }
fi
broken=0
for pid in "${pids[@]}"; do
  wait "$pid" || broken=1
done
[ "$broken" -eq 0 ] || exit 1

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# The Wine run: a fresh prefix, made ready here; its wineserver is stopped
# so that the one Wine starts inside the checker's namespace serves it.
wine_run() {
  local what=$1
  shift
  WINEPREFIX=$(mktemp -d /tmp/lumbrano-check-wine.XXXXXX)
  export WINEPREFIX WINEDEBUG=fixme-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
  unset WAYLAND_DISPLAY
  timeout 180 "$wine" wineboot -i >/dev/null 2>&1 || { echo "wineboot failed"; return 1; }
  "$wineserver" -w
  local status=0
  LUMBRANO_CHECK_WAIT=45 timeout 900 "$check" "$@" "$wine" "$out/windows/$what" || status=$?
  "$wineserver" -k 2>/dev/null
  "$wineserver" -w 2>/dev/null
  rm -rf "$WINEPREFIX"
  return $status
}

# Each run: NAME, then what must come of it: "pass", or the number of the
# mistake that the first failing line must name.
runs=(
  "server|pass|$check --all $out/native/server"
  "server-tsan|pass|$check $out/tsan/server"
  "client|pass|$check --client $out/native/client"
  "server.exe|pass|wine_run server.exe --all"
  "client.exe|pass|wine_run client.exe --client"
)
[ -f "$plain" ] && runs+=("plain-server|pass|$check $out/plain_server")
for entry in "${mistakes[@]}"; do
  name=${entry%%|*}
  runs+=("$name|${name%%-*}|$check $out/$name/build/server")
done

echo "=== ${#runs[@]} runs of the checker, side by side"
pids=()
for run in "${runs[@]}"; do
  IFS='|' read -r name expect command <<<"$run"
  case $command in
    wine_run*) ;;
    *) command="timeout 900 $command" ;;
  esac
  ( $command >"$out/$name.log" 2>&1; echo "exit status $?" >>"$out/$name.log" ) &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid"
done

good=0
for run in "${runs[@]}"; do
  IFS='|' read -r name expect command <<<"$run"
  log=$out/$name.log
  status=$(sed -n 's/^exit status //p' "$log")
  first=$(grep -m1 '^FAILED' "$log")
  if [ "$expect" = pass ]; then
    if [ "$status" = 0 ]; then
      echo "ok     $name: $(grep -E '^[0-9]+ of [0-9]+ situations passed' "$log")"
      good=$((good + 1))
      continue
    fi
    echo "WRONG  $name: should pass every situation (status $status)"
  else
    if [ "$status" = 1 ] && grep -q "classic mistake $expect " <<<"$first"; then
      echo "ok     $name: caught, first failing line: ${first:0:160}..."
      good=$((good + 1))
      continue
    fi
    echo "WRONG  $name: the first failing line should name mistake $expect (status $status)"
  fi
  echo "------ $log"
  cut -c1-400 "$log"
  echo "------"
done
echo "checker: $good of ${#runs[@]} runs as they should be"
[ "$good" -eq "${#runs[@]}" ]

#!/usr/bin/env bash
# The Windows lane's inner half: end-to-end modules against the .exe files under one wineserver.
#
# scripts/test-windows.sh runs it in a network namespace of its own
# (scripts/isolated.sh).
#
# Wine performs socket() in its wineserver process, so the wineserver and
# every test must share one namespace: this script starts the wineserver
# itself, inside the namespace it is given, and runs the modules one after
# the other.
#
#   scripts/wine-modules.sh WINE WINESERVER WIN_DIR HOST_DIR MODULE...
# WIN_DIR holds server.exe and client.exe, HOST_DIR the Linux programs the
# Linux<->Windows module checks them against. WINEPREFIX (a fresh prefix),
# WINEDEBUG and WINEDLLOVERRIDES come from the environment;
# WINE_MODULE_TIMEOUT (default 240) bounds each module.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 5 ]; then
  echo "usage: $0 WINE WINESERVER WIN_DIR HOST_DIR MODULE..." >&2
  exit 2
fi
wine=$1 wineserver=$2 win_dir=$3 host_dir=$4
shift 4
module_timeout=${WINE_MODULE_TIMEOUT:-240}
# Its logs are written beside it, and the lane removes both afterwards.
: "${WINEPREFIX:?WINEPREFIX must name a fresh Wine prefix}"

export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES DISPLAY=
# The harness's waits are upper bounds, so a longer one costs a passing run
# nothing. Under Wine a client has once taken longer than the usual 20 s to
# be seen connecting, on a CI machine and never here: give Wine more.
export E2E_TIMEOUT=${E2E_TIMEOUT:-45}
unset WAYLAND_DISPLAY

# Kept running between programs, so each .exe starts in a fraction of a
# second; it still ends by itself 30 s after the last one if the lane is
# stopped before its own `wineserver -k`.
"$wineserver" -p30 >"$WINEPREFIX.server.log" 2>&1 \
  || { echo "wineserver would not start:"; cat "$WINEPREFIX.server.log"; exit 1; }
# At the end, stop it and wait for it, before the prefix is removed.
trap '"$wineserver" -k >/dev/null 2>&1; "$wineserver" -w >/dev/null 2>&1' EXIT

echo "initialising the Wine prefix $WINEPREFIX"
started=$SECONDS
if ! timeout 180 "$wine" wineboot -i >"$WINEPREFIX.boot.log" 2>&1; then
  echo "wineboot failed or timed out; its output:"
  cat "$WINEPREFIX.boot.log"
  exit 1
fi
# A first real program proves the prefix can run ours at all.
if ! timeout 60 "$wine" cmd /c exit 0 >"$WINEPREFIX.cmd.log" 2>&1; then
  echo "Wine cannot run a program in the new prefix; its output:"
  cat "$WINEPREFIX.cmd.log"
  exit 1
fi

echo "prefix ready in $((SECONDS - started))s"

failed=()
cd tests/e2e || exit 1
for module in "$@"; do
  echo "--- $module under Wine"
  if [[ "$module" == test_windows_interop* ]]; then
    # Both builds at once: Linux programs as SERVER_BIN/CLIENT_BIN, no
    # runner for them, and the .exe files with their own runner.
    variables=(RUNNER= SERVER_BIN="$host_dir/server" CLIENT_BIN="$host_dir/client"
               WIN_RUNNER="$wine" WIN_SERVER_BIN="$win_dir/server.exe"
               WIN_CLIENT_BIN="$win_dir/client.exe")
  else
    variables=(RUNNER="$wine" SERVER_BIN="$win_dir/server.exe" CLIENT_BIN="$win_dir/client.exe")
  fi
  # The texts' statements of what the Windows build shows (tests/docs/).
  if [[ "$module" == test_docs ]]; then
    variables+=(DOCS_BUILD=wine PYTHONPATH=../docs)
  fi
  # A process group of its own: a module that hangs is stopped together
  # with every program it started, which would hold the port otherwise.
  # Its output is kept too, for the summary of what failed at the end.
  setsid env "${variables[@]}" PYTHONDONTWRITEBYTECODE=1 \
    timeout "$module_timeout" python3 -m unittest -v "$module" > >(tee "$WINEPREFIX.$module.log") 2>&1 &
  group=$!
  wait "$group"
  status=$?
  if [ "$status" -eq 124 ]; then
    echo "$module: stopped after ${module_timeout}s"
  fi
  kill -KILL -- "-$group" 2>/dev/null
  if [ "$status" -ne 0 ]; then
    failed+=("$module")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  # A failure far up a long log would be lost behind the modules after it:
  # the failing tests and their errors again, last, a line each.
  for module in "${failed[@]}"; do
    grep -E '^(FAIL|ERROR): |^[A-Za-z.]*(Error|Exception): ' "$WINEPREFIX.$module.log" | cut -c1-300 | head -n 12
  done
  echo "modules failing under Wine: ${failed[*]}"
  exit 1
fi
echo "all ${#} modules passed under Wine"

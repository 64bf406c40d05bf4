#!/usr/bin/env bash
# The Windows lane: cross-builds the .exe files and runs the end-to-end modules on them under Wine.
#
# It cross-builds server.exe and client.exe with MinGW-w64 and the Linux
# programs they are checked against, packages the ZIP, and runs the modules
# in a throw-away Wine prefix.
#
# The modules run in scripts/wine-modules.sh, inside one network namespace
# of their own (scripts/isolated.sh) that their wineserver shares.
#
#   bash scripts/test-windows.sh            all modules of the lane
#   bash scripts/test-windows.sh test_smoke  only the modules named
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# Every module the lane runs; each skips what only the Linux build can do.
default_modules() {
  local file
  for file in tests/e2e/test_smoke.py tests/e2e/test_server_*.py \
              tests/e2e/test_client_*.py tests/e2e/test_windows_interop.py \
              tests/docs/test_docs.py; do
    [ -f "$file" ] && basename "$file" .py
  done
}

# Bounds: a module that hangs is stopped (WINE_MODULE_TIMEOUT, read by
# scripts/wine-modules.sh), and so is the whole lane.
lane_timeout=${WINE_LANE_TIMEOUT:-600}

find_wine() {
  local candidate
  # Debian's wine64 package puts its loader here and no `wine` on PATH.
  for candidate in /usr/lib/wine/wine64 "$(command -v wine64 2>/dev/null)" \
                   "$(command -v wine 2>/dev/null)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

find_wineserver() {
  local candidate
  for candidate in "$(dirname "$1")/wineserver" /usr/lib/wine/wineserver \
                   "$(command -v wineserver 2>/dev/null)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

# The two builds, the prefix, then the namespace.
jobs=$(nproc)
# Under out/, with everything else the tests build and write.
win_dir=$root/out/windows
host_dir=$root/out/windows-host

wine=$(find_wine) || { echo "no Wine loader found (Debian package wine64)"; exit 1; }
wineserver=$(find_wineserver "$wine") || { echo "no wineserver found next to $wine"; exit 1; }
command -v x86_64-w64-mingw32-g++-posix >/dev/null || command -v x86_64-w64-mingw32-g++ >/dev/null \
  || { echo "no MinGW-w64 compiler (Debian package g++-mingw-w64-x86-64)"; exit 1; }

build() {
  local dir=$1
  shift
  mkdir -p "$(dirname "$dir")"
  cmake -S . -B "$dir" "$@" >"$dir.configure.log" 2>&1 \
    || { echo "configuring $dir failed:"; cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" --target server client >"$dir.build.log" 2>&1 \
    || { echo "building $dir failed:"; tail -60 "$dir.build.log"; return 1; }
}
build "$win_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DBUILD_TESTING=OFF || exit 1
build "$host_dir" -DBUILD_TESTING=OFF || exit 1
echo "built $win_dir/server.exe, $win_dir/client.exe and the Linux programs in $host_dir"

# The ZIP a Windows user unpacks: both programs and the README, nothing else.
(cd "$win_dir" && cpack -G ZIP >"$win_dir.cpack.log" 2>&1) \
  || { echo "cpack -G ZIP failed:"; tail -30 "$win_dir.cpack.log"; exit 1; }
python3 - "$win_dir" <<'CHECK' || exit 1
import glob, os, sys, zipfile
found = glob.glob(os.path.join(sys.argv[1], "lumbrano-*-windows-x86_64.zip"))
if len(found) != 1:
    sys.exit("expected one Windows ZIP, found %r" % found)
names = sorted(zipfile.ZipFile(found[0]).namelist())
top = os.path.basename(found[0])[:-len(".zip")]
wanted = sorted(top + "/" + name for name in ("README.md", "lumbrano-client.exe", "lumbrano-server.exe"))
if names != wanted:
    sys.exit("%s holds %r, expected %r" % (found[0], names, wanted))
print("packaged %s: %s" % (os.path.basename(found[0]), ", ".join(n.split("/", 1)[1] for n in names)))
CHECK

if [ $# -gt 0 ]; then
  modules=("$@")
else
  mapfile -t modules < <(default_modules)
fi

WINEPREFIX=$(mktemp -d /tmp/lumbrano-wine.XXXXXX)
trap 'rm -rf "$WINEPREFIX" "$WINEPREFIX".*.log' EXIT
# Errors from Wine itself reach the tests' stderr (shown when a test fails);
# its "fixme" chatter does not. Mono and Gecko are never offered.
export WINEPREFIX
export WINEDEBUG=${WINEDEBUG:-fixme-all}
export WINEDLLOVERRIDES="mscoree,mshtml="

# Where no namespace can be made the lane shares the machine's loopback, as
# CMake's end-to-end tests then do; the modules still run one at a time.
timeout --kill-after=20 "$lane_timeout" scripts/isolated.sh --or-shared \
  bash scripts/wine-modules.sh "$wine" "$wineserver" "$win_dir" "$host_dir" "${modules[@]}"
status=$?
[ "$status" -eq 124 ] && echo "the Wine lane was stopped after ${lane_timeout}s"
exit "$status"

#!/usr/bin/env bash
# The release lane: the release made twice from this commit, compared, and
# each of its files used the way its user uses it.
#
# Two fresh clones of the commit, in different folders, each run
# scripts/release.sh one after the other, the second with another umask,
# time zone and locale; every file they make must be the same byte for byte. Then, on the first one's files:
#   SHA256SUMS checks;
#   lintian reports no error and no warning on any .deb, and each .deb holds
#   the files it should, names libedit2 in its Depends exactly when its
#   client needs libedit, and its programs, extracted, run under emulation
#   (the smoke module, with the processor's cross libraries as their system);
#   each tarball's programs are static (no loader, no library), and run
#   under qemu-user with no library folder at all through every end-to-end
#   module, the line-editing ones as its README says;
#   the x86-64 ZIP is unpacked into a fresh folder and its programs run in a
#   fresh Wine prefix, against the Linux build too; the 32-bit ZIP is
#   checked for its form and its imports only, for want of a 32-bit Wine.
# Only committed work is tested: the clones take the commit, not the files
# beside it.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
base=$root/out/release-lane
jobs=$(nproc)
maintainer="Release Lane <release-lane@lumbrano.example.org>"
rm -rf "$base"
mkdir -p "$base"
commit=$(git rev-parse HEAD) || exit 1
[ -z "$(git status --porcelain --untracked-files=no)" ] \
  || echo "note: uncommitted changes are not in the release tested here (commit ${commit:0:12})"

failures=()
fail() {
  echo "FAILED: $*"
  failures+=("$1")
}

for copy in first second; do
  (
    # The second build later, with another umask, time zone and locale:
    # none of them may reach the files.
    if [ "$copy" = second ]; then
      umask 027
      export TZ=Pacific/Kiritimati LC_ALL=C.UTF-8
    fi
    git clone -q --no-checkout "$root" "$base/$copy/source" && git -C "$base/$copy/source" checkout -q "$commit" \
      || { echo "could not clone $commit"; exit 1; }
    echo "=== the release in $base/$copy"
    started=$SECONDS
    RELEASE_OUT=$base/$copy/release RELEASE_BUILD=$base/$copy/build \
      bash "$base/$copy/source/scripts/release.sh" "$maintainer" || { echo "the release failed"; exit 1; }
    echo "took $((SECONDS - started))s"
  ) || exit 1
  [ "$copy" = second ] || sleep 2
done

release=$base/first/release
echo "=== the same bytes from both"
(cd "$release" && ls) >"$base/first.list"
(cd "$base/second/release" && ls) >"$base/second.list"
diff "$base/first.list" "$base/second.list" || fail "the two releases hold different files"
for name in $(cat "$base/first.list"); do
  cmp -s "$release/$name" "$base/second/release/$name" || fail "$name differs between the two builds"
done
(cd "$release" && sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS does not check"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$base/first/build/deb-amd64/CMakeCache.txt")
for name in SHA256SUMS lumbrano_${version}_{amd64,arm64,armel,i386}.deb \
            lumbrano-$version-linux-{amd64,arm64,armel,i386}.tar.gz \
            lumbrano-$version-windows-{x86_64,i686}.zip; do
  [ -f "$release/$name" ] || fail "the release has no $name"
done

# The processors: Debian's name, the cross triple, the emulator.
processors=(amd64::qemu-x86_64 arm64:aarch64-linux-gnu:qemu-aarch64
            armel:arm-linux-gnueabi:qemu-arm i386:i686-linux-gnu:qemu-i386)
# qemu-i386 loses the server's connections with the cross libraries (the
# static programs it runs well): the i386 package's programs run as the
# processor lane runs them, through the cross libraries' own loader.
i386_loader="/usr/i686-linux-gnu/lib/ld-linux.so.2 --library-path /usr/i686-linux-gnu/lib"

# modules RESULTS-FOLDER VARIABLE=VALUE...: every end-to-end module, each
# in a network namespace of its own, several at a time.
modules() {
  local results=$1
  shift
  mkdir -p "$results"
  local module
  for module in "$root"/tests/e2e/test_*.py; do
    basename "$module" .py
  done | xargs -P "$jobs" -I{} sh -c 'cd "$0/tests/e2e" && env "$@" E2E_TIMEOUT=40 \
      PYTHONDONTWRITEBYTECODE=1 timeout 600 "$0/scripts/isolated.sh" --or-shared \
      python3 run_module.py {} >"'"$results"'/{}.log" 2>&1; status=$?
      [ $status -eq 0 ] || [ $status -eq 77 ] || { echo "{}: exit status $status"; tail -n 30 "'"$results"'/{}.log"; exit 1; }' \
      "$root" "$@"
  local status=$?
  # Each module's own report, for the lane's count.
  cat "$results"/*.log
  return $status
}

echo "=== the Debian packages"
for entry in "${processors[@]}"; do
  IFS=: read -r arch triple emulator <<<"$entry"
  deb=$release/lumbrano_${version}_$arch.deb
  [ -f "$deb" ] || continue
  echo "--- $(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
  # Named as a system of that processor names its packages: no cross
  # package, no architecture qualifier (but python3:any, any processor's).
  dpkg-deb -f "$deb" Depends | sed 's/:any\b//g' | grep -E -e '-cross\b' -e ':[a-z][a-z0-9]*' \
    && fail "the $arch package's Depends name this machine's cross packages"
  lintian --fail-on error,warning "$deb" >"$base/lintian-$arch.log" 2>&1 \
    || { cat "$base/lintian-$arch.log"; fail "lintian on $arch"; }
  grep -E '^[EW]: ' "$base/lintian-$arch.log" && fail "lintian on $arch"
  dpkg-deb -c "$deb" | awk '{ print $NF }' | grep -v '/$' | sort >"$base/contents-$arch"
  printf '%s\n' ./usr/bin/lumbrano-check ./usr/bin/lumbrano-client ./usr/bin/lumbrano-server \
    ./usr/share/doc/lumbrano/README.md ./usr/share/doc/lumbrano/changelog.gz \
    ./usr/share/doc/lumbrano/copyright ./usr/share/man/man1/lumbrano-check.1.gz ./usr/share/man/man1/lumbrano-client.1.gz \
    ./usr/share/man/man1/lumbrano-server.1.gz >"$base/contents-wanted"
  diff "$base/contents-wanted" "$base/contents-$arch" || fail "the $arch package's files"
  unpacked=$base/deb-$arch
  dpkg-deb -x "$deb" "$unpacked" || { fail "unpacking the $arch package"; continue; }
  if readelf -d "$unpacked/usr/bin/lumbrano-client" | grep -q 'NEEDED.*libedit'; then
    dpkg-deb -f "$deb" Depends | grep -qw libedit2 || fail "the $arch client needs libedit, its Depends do not say so"
  else
    dpkg-deb -f "$deb" Depends | grep -qw libedit2 && fail "the $arch package depends on libedit2, its client needs none"
  fi
  case $arch in
  amd64) runner="" ;;
  i386) runner=$i386_loader ;;
  *) runner="$emulator -L /usr/$triple" ;;
  esac
  (cd tests/e2e && env RUNNER="$runner" SERVER_BIN="$unpacked/usr/bin/lumbrano-server" \
     CLIENT_BIN="$unpacked/usr/bin/lumbrano-client" E2E_TIMEOUT=40 PYTHONDONTWRITEBYTECODE=1 \
     timeout 300 "$root/scripts/isolated.sh" --or-shared python3 run_module.py test_smoke) \
    >"$base/deb-$arch.log" 2>&1 || { tail -n 30 "$base/deb-$arch.log"; fail "the $arch package's programs"; }
done

echo "=== the static programs"
for entry in "${processors[@]}"; do
  IFS=: read -r arch triple emulator <<<"$entry"
  tarball=$release/lumbrano-$version-linux-$arch.tar.gz
  [ -f "$tarball" ] || continue
  unpacked=$base/static-$arch
  mkdir -p "$unpacked"
  tar -xzf "$tarball" -C "$unpacked" || { fail "unpacking $arch's tarball"; continue; }
  folder=$unpacked/lumbrano-$version-linux-$arch
  for program in server client; do
    if readelf -lW "$folder/bin/lumbrano-$program" | grep -q INTERP \
       || readelf -dW "$folder/bin/lumbrano-$program" | grep -q NEEDED; then
      fail "the $arch tarball's $program is not static"
    fi
  done
  [ -x "$folder/bin/lumbrano-check" ] || fail "the $arch tarball has no lumbrano-check"
  # What the README says of line editing is what the client does: the
  # line-editing module then tests it, or skips.
  if grep -q '^Line editing: the client edits' "$folder/README.txt"; then
    editor=1
  else
    editor=0
  fi
  [ "$(grep -c editrc "$folder/bin/lumbrano-client")" -gt 0 ] && linked=1 || linked=0
  [ "$editor" = "$linked" ] || fail "the $arch README says line editing $editor, the client has $linked"
  # qemu-x86_64 on this x86-64 machine turns a death by signal into SIGSEGV
  # and reads the terminal otherwise than the machine: the amd64 programs
  # run as their users run them, on the machine itself, static as readelf
  # shows them above.
  runner=$emulator
  [ "$arch" != amd64 ] || runner=""
  echo "--- $arch: every end-to-end module under ${runner:-this machine}, no library folder (line editing: $editor)"
  modules "$base/static-$arch-modules" RUNNER="$runner" SERVER_BIN="$folder/bin/lumbrano-server" \
    CLIENT_BIN="$folder/bin/lumbrano-client" LINE_EDITOR=$editor QEMU_LD_PREFIX=/nonexistent \
    || fail "the $arch tarball's programs"
done

echo "=== the Windows ZIPs"
windows=$base/windows
mkdir -p "$windows"
zip32=$release/lumbrano-$version-windows-i686.zip
if [ -f "$zip32" ]; then
  unzip -q "$zip32" -d "$windows/i686" || fail "unpacking the 32-bit ZIP"
  for program in server client; do
    exe=$windows/i686/lumbrano-$version-windows-i686/lumbrano-$program.exe
    objdump -f "$exe" | grep -q 'file format pei-i386' || fail "the 32-bit $program is no 32-bit program"
    # Only the system's own DLLs: the runtime is linked in.
    others=$(objdump -p "$exe" | sed -n 's/^\tDLL Name: //p' | grep -viE '^(kernel32|msvcrt|ws2_32|wsock32|user32|advapi32)\.dll$' || true)
    [ -z "$others" ] || fail "the 32-bit $program needs $others"
  done
fi
zip64=$release/lumbrano-$version-windows-x86_64.zip
if [ -f "$zip64" ]; then
  # Unpacked as a user would, into a folder of its own; the lane's Wine
  # runner knows the programs by the build folder's names.
  unzip -q "$zip64" -d "$windows/x86_64" || fail "unpacking the ZIP"
  folder=$windows/x86_64/lumbrano-$version-windows-x86_64
  names=$(cd "$folder" && ls | tr '\n' ' ')
  [ "$names" = "README.md lumbrano-client.exe lumbrano-server.exe " ] || fail "the ZIP holds $names"
  tr '\n' ' ' <"$folder/README.md" | grep -q 'start `lumbrano-server.exe`, then `lumbrano-client.exe`' \
    || fail "the ZIP's README does not say how to start its programs"
  mkdir -p "$windows/as-built"
  ln -s "$folder/lumbrano-server.exe" "$windows/as-built/server.exe"
  ln -s "$folder/lumbrano-client.exe" "$windows/as-built/client.exe"
  # The Linux build it is run against: the release's own static programs.
  mkdir -p "$windows/linux"
  ln -s "$base/static-amd64/lumbrano-$version-linux-amd64/bin/lumbrano-server" "$windows/linux/server"
  ln -s "$base/static-amd64/lumbrano-$version-linux-amd64/bin/lumbrano-client" "$windows/linux/client"
  wine=/usr/lib/wine/wine64
  [ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
  WINEPREFIX=$(mktemp -d /tmp/lumbrano-release-wine.XXXXXX)
  export WINEPREFIX WINEDEBUG=fixme-all WINEDLLOVERRIDES="mscoree,mshtml="
  timeout --kill-after=20 600 scripts/isolated.sh --or-shared bash scripts/wine-modules.sh \
    "$wine" "$(dirname "$wine")/wineserver" "$windows/as-built" "$windows/linux" \
    test_smoke test_client_server test_windows_interop || fail "the ZIP's programs under Wine"
  rm -rf "$WINEPREFIX" "$WINEPREFIX".*.log
fi

echo "=== sizes"
(cd "$release" && ls -l -- * | awk '{ printf "  %9d  %s\n", $5, $NF }')
if [ ${#failures[@]} -ne 0 ]; then
  echo "release lane: ${#failures[@]} failed: ${failures[*]}"
  exit 1
fi
echo "release lane: every check passed"

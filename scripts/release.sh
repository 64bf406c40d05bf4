#!/usr/bin/env bash
# The release: every package a user downloads, made from this checkout.
#
#     bash scripts/release.sh "Your Name <you@example.org>"
#
# The one argument is the Debian packages' maintainer (the CMake cache value
# LUMBRANO_MAINTAINER): whoever hands the packages out. Into out/release/
# (or RELEASE_OUT) go
#   lumbrano_VERSION_ARCH.deb                  for amd64, arm64, armel, i386,
#   lumbrano-VERSION-linux-ARCH.tar.gz         both programs linked statically,
#   lumbrano-VERSION-windows-x86_64.zip        and -windows-i686.zip,
#   SHA256SUMS                                 over all of them.
# The builds go to out/release-build/ (or RELEASE_BUILD). The version is the
# project's own (project() in CMakeLists.txt). The same commit gives the
# same bytes wherever and whenever it is built: every time in the files is
# the commit's (SOURCE_DATE_EPOCH), and no build folder's path is kept.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
maintainer=${1:?usage: release.sh MAINTAINER, the Debian packages maintainer as \"Name <address>\"}
out=${RELEASE_OUT:-$root/out/release}
work=${RELEASE_BUILD:-$root/out/release-build}
jobs=${RELEASE_JOBS:-$(nproc)}
started=$SECONDS

SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct) \
  || { echo "release.sh: the sources must be a git checkout: the release takes its commit's time" >&2; exit 1; }
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
umask 022

rm -rf "$out" "$work"
mkdir -p "$out" "$work"

# configure DIR [CMAKE-ARGUMENT...]: a release build of both programs.
# The prefix maps keep the source and build folders' paths out of the files.
configure() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$root=. -ffile-prefix-map=$dir=." \
    -DLUMBRANO_MAINTAINER="$maintainer" "$@" >"$dir.configure.log" 2>&1 \
    || { echo "configuring $dir failed:"; cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" --target server client >"$dir.build.log" 2>&1 \
    || { echo "building $dir failed:"; tail -40 "$dir.build.log"; return 1; }
}

# pack ARCHIVE FOLDER: FOLDER (under $work/stage) as a .tar.gz or .zip with
# its entries in name order, the commit's time on each and no owner's name.
pack() {
  local archive=$1 folder=$2
  find "$work/stage/$folder" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  case $archive in
  *.tar.gz)
    tar -C "$work/stage" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 \
      --numeric-owner --format=gnu -cf - "$folder" | gzip -9n >"$out/$archive" ;;
  *.zip)
    (cd "$work/stage" && find "$folder" | sort | zip -X -9 -q "$out/$archive" -@) ;;
  esac
}

# The Debian packages, one per processor, with the shared libraries of the
# processor they are for (dpkg-shlibdeps reads the cross libraries' shlibs
# files), and the line editor where that processor's libedit is installed.
debian=(amd64: arm64:aarch64-linux-gnu armel:arm-linux-gnueabi i386:i686-linux-gnu)
version=""
for entry in "${debian[@]}"; do
  arch=${entry%%:*} triple=${entry#*:}
  dir=$work/deb-$arch
  toolchain=()
  [ -z "$triple" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/$triple.cmake")
  configure "$dir" "${toolchain[@]}"
  if [ -z "$version" ]; then
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
    # The changelog records each version: it must have this one's entry.
    head -n1 "$root/packaging/changelog.in" | grep -qF "lumbrano ($version)" \
      || { echo "packaging/changelog.in has no entry for version $version at its top" >&2; exit 1; }
  fi
  (cd "$dir" && cpack -G DEB >"$dir.cpack.log" 2>&1) \
    || { echo "cpack -G DEB in $dir failed:"; tail -30 "$dir.cpack.log"; exit 1; }
  cp "$dir/lumbrano_${version}_$arch.deb" "$out/"
  echo "made lumbrano_${version}_$arch.deb"
done

# The static programs, one tarball per processor. A static libedit links
# only with static builds of what it needs (libtinfo, libbsd, libmd); where
# any of them is missing the client is built without it, and the tarball's
# README says which.
static_libraries() {
  local libdir=$1 name
  for name in edit tinfo bsd md; do
    [ -f "$libdir/lib$name.a" ] || return 1
  done
}
for entry in "${debian[@]}"; do
  arch=${entry%%:*} triple=${entry#*:}
  dir=$work/static-$arch
  if [ -z "$triple" ]; then
    toolchain=()
    libdir=/usr/lib/$(gcc -dumpmachine)
  else
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/$triple.cmake")
    libdir=/usr/$triple/lib
  fi
  if static_libraries "$libdir"; then
    editor=(-DLibedit_LIBRARY="$libdir/libedit.a" -DCMAKE_CXX_STANDARD_LIBRARIES="-ltinfo -lbsd -lmd")
    line_editing=yes
  else
    editor=(-DCMAKE_DISABLE_FIND_PACKAGE_Libedit=ON)
    line_editing=no
  fi
  configure "$dir" "${toolchain[@]}" "${editor[@]}" -DCMAKE_EXE_LINKER_FLAGS=-static
  folder=lumbrano-$version-linux-$arch
  cmake --install "$dir" --strip --prefix "$work/stage/$folder" >"$dir.install.log" 2>&1 \
    || { echo "installing $dir failed:"; cat "$dir.install.log"; exit 1; }
  {
    echo "Lumbrano $version for Linux on $arch, statically linked"
    echo
    echo "Both programs are linked statically: they need no shared library and"
    echo "run on any Linux for this processor. Start the server, then, in a"
    echo "second terminal, one client or more, and type lines at a client:"
    echo
    echo "    ./bin/lumbrano-server"
    echo "    ./bin/lumbrano-client"
    echo
    echo "Type quit to end a client; Ctrl-C ends the server. To try a server of"
    echo "your own, in any language, in the situations every server of this"
    echo "protocol must handle (it needs Python 3):"
    echo
    echo "    ./bin/lumbrano-check ./my_server"
    echo
    echo "The manual pages are"
    echo "under share/man (man -l share/man/man1/lumbrano-server.1.gz), and the"
    echo "project's README under share/doc/lumbrano. Copy bin/ and share/ under"
    echo "/usr/local to install them. No licence has been granted for them yet:"
    echo "see share/doc/lumbrano/copyright."
    echo
    if [ "$line_editing" = yes ]; then
      echo "Line editing: the client edits its lines at a terminal with libedit,"
      echo "linked in; it reads the terminal's description from the terminfo"
      echo "database (/usr/share/terminfo, /lib/terminfo or /etc/terminfo)."
    else
      echo "Line editing: none. No static libedit was at hand for $arch when this"
      echo "was built, so the client reads a terminal in the terminal's own line"
      echo "mode: no editing keys but the terminal's own, and at most 4095 bytes"
      echo "of a line (the Debian package for $arch is the same)."
    fi
    echo
    echo "Host names: the client looks up this machine's own name, in /etc/hosts"
    echo "and in DNS only. Where only another name service of the system knows the"
    echo "machine's name (nss-myhostname, say) it prints \"Could not find host!\":"
    echo "add the name to /etc/hosts, or use the Debian package."
  } >"$work/stage/$folder/README.txt"
  pack "$folder.tar.gz" "$folder"
  echo "made $folder.tar.gz (line editing: $line_editing)"
done

# The Windows ZIPs: the two .exe files and the README, flat, as cpack -G ZIP
# lays them out.
for entry in x86_64:mingw-w64 i686:mingw-w64-i686; do
  processor=${entry%%:*} toolchain=${entry#*:}
  dir=$work/windows-$processor
  configure "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain.cmake"
  folder=lumbrano-$version-windows-$processor
  cmake --install "$dir" --strip --prefix "$work/stage/$folder" >"$dir.install.log" 2>&1 \
    || { echo "installing $dir failed:"; cat "$dir.install.log"; exit 1; }
  pack "$folder.zip" "$folder"
  echo "made $folder.zip"
done

(cd "$out" && sha256sum -- *.deb *.tar.gz *.zip >SHA256SUMS)
echo "the release of $version, commit $(git -C "$root" rev-parse --short HEAD), in $out:"
(cd "$out" && ls -l --time-style=+ -- * | awk '{ printf "  %9d  %s\n", $5, $NF }')
echo "in $((SECONDS - started))s"

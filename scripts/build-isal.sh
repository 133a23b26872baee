#!/usr/bin/env bash
# Builds ISA-L (igzip) as a static library from Debian's source package, for
# the builds that cannot take the machine's libisal: the portable program
# (linked in, so it needs no libisal.so where it runs) and the Windows build
# (cross-compiled with MinGW-w64). The same sources as libisal-dev's, built
# for either target, code gzip as the release build does.
#
#   scripts/build-isal.sh {linux|mingw} DIR
#
# Leaves DIR/include/isa-l.h, DIR/include/isa-l/*.h and DIR/lib/libisal.a,
# and does nothing when they are there already (the build folder keeps them).
# The source is fetched with apt-get source, the version of the installed
# libisal-dev when there is one, otherwise the newest: the deb-src entries
# are the machine's own deb entries turned into deb-src, kept with apt's
# lists and cache under DIR/apt, so the machine's own lists are never
# changed. Needs apt-get, dpkg-source (dpkg-dev), nasm and make, and for
# mingw the MinGW-w64 C compiler; scripts/install-deps.sh installs them.
set -euo pipefail

usage() {
  echo "usage: $0 {linux|mingw} DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
target=$1
case $target in
  linux) make_args=() ;;
  mingw) make_args=(arch=mingw) ;;
  *) usage ;;
esac
mkdir -p "$2"
dir=$(realpath "$2")
done_file="$dir/lib/libisal.a"
[ -f "$done_file" ] && [ -f "$dir/include/isa-l.h" ] && exit 0

fail() {
  echo "build-isal: $*" >&2
  exit 1
}
for tool in apt-get dpkg-source nasm make; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool not found (scripts/install-deps.sh installs it)"
done

# The machine's sources, as deb-src entries, in a private apt state.
apt="$dir/apt"
source_dir="$dir/source"
if [ ! -f "$source_dir/Makefile.unx" ]; then
  rm -rf "$apt" "$source_dir"
  mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/download"
  : > "$apt/sources.list"
  for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$list" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$list" >> "$apt/sources.list"
  done
  for sources in /etc/apt/sources.list.d/*.sources; do
    [ -f "$sources" ] || continue
    sed 's/^Types:.*/Types: deb-src/' "$sources" > "$apt/sources.list.d/$(basename "$sources")"
  done
  apt_options=(
    -o "Dir::Etc::SourceList=$apt/sources.list"
    -o "Dir::Etc::SourceParts=$apt/sources.list.d"
    -o "Dir::State=$apt"
    -o "Dir::State::Lists=$apt/lists"
    -o "Dir::Cache=$apt/cache"
    -o "Dir::State::status=/var/lib/dpkg/status"
    -o "Debug::NoLocking=true"
    -o "APT::Sandbox::User=$(id -un)"
  )
  apt-get "${apt_options[@]}" -q update > "$apt/update.log" 2>&1 \
    || { cat "$apt/update.log" >&2; fail "apt-get update of the deb-src entries failed"; }
  package=libisal-dev
  installed=$(dpkg-query -W -f '${Version}' libisal-dev 2>/dev/null || true)
  [ -z "$installed" ] || package="libisal-dev=$installed"
  (cd "$apt/download" && apt-get "${apt_options[@]}" -q source --download-only "$package") > "$apt/source.log" 2>&1 \
    || { cat "$apt/source.log" >&2; fail "apt-get source $package failed"; }
  # apt has checked the files against the signed archive's lists.
  dpkg-source --no-check -x "$apt/download"/*.dsc "$source_dir" > "$apt/unpack.log" 2>&1 \
    || { cat "$apt/unpack.log" >&2; fail "dpkg-source could not unpack the source"; }
fi

# The make of the source tree; a make that called this script must not hand
# down its own options.
unset MAKEFLAGS MFLAGS MAKELEVEL
build="$dir/build"
rm -rf "$build"
cp -R "$source_dir" "$build"
make -C "$build" -f Makefile.unx -j "${ISAL_JOBS:-4}" "${make_args[@]}" AS=nasm lib isa-l.h > "$dir/build.log" 2>&1 \
  || { tail -n 30 "$dir/build.log" >&2; fail "the ISA-L build failed (all of it in $dir/build.log)"; }

rm -rf "$dir/include" "$dir/lib"
mkdir -p "$dir/include/isa-l" "$dir/lib"
cp "$build"/include/*.h "$dir/include/isa-l/"
cp "$build/isa-l.h" "$dir/include/isa-l.h"
cp "$build/bin/isa-l.a" "$dir/lib/libisal.a.part"
mv "$dir/lib/libisal.a.part" "$done_file"
rm -rf "$build"
echo "build-isal: $(sed -n 's/^#define ISAL_\(MAJOR\|MINOR\|PATCH\)_VERSION //p' "$dir/include/isa-l.h" | paste -sd .)" \
  "for $target in $dir"

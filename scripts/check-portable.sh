#!/usr/bin/env bash
# Checks the portable program against the release build:
#   scripts/check-portable.sh PORTABLE RELEASE
# - it needs nothing from the machine but the C library family (ldd lists
#   only the vDSO, libc, libm, libpthread, libdl, librt and the loader);
# - it compresses with ISA-L, the version of the release build;
# - with --seed it bins the bundled examples, and a gzip copy of one, as the
#   release build does: the same account and the same outputs, byte for byte,
#   the gzip output too.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 PORTABLE RELEASE" >&2; exit 2; }
portable=$(realpath "$1")
release=$(realpath "$2")
examples=$(realpath "$(dirname "$0")/../examples")

failed=0
fail() {
  echo "check-portable: $*" >&2
  failed=1
}

libraries=$(ldd "$portable")
others=$(echo "$libraries" | grep -Ev '^\s*(linux-vdso\.so|(/\S*/)?ld-linux-x86-64\.so|lib(c|m|pthread|dl|rt)\.so)' || true)
[ -z "$others" ] || fail "$portable needs more than the C library:"$'\n'"$others"

compression=$("$release" --version | grep '^compression: isal ') || fail "$release does not compress with ISA-L"
"$portable" --version | grep -qxF "$compression" || fail "$portable does not compress as $release does ($compression)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for build in portable release; do
  mkdir -p "$work/$build"
  cp -R "$examples" "$work/$build/example"
  gzip -c "$examples/synthetic_200x40.txt" > "$work/$build/example/synthetic_gz.txt.gz"
  (cd "$work/$build" && "${!build}" --seed 42 -t 2 example > account.txt)
done
cmp "$work/portable/account.txt" "$work/release/account.txt" || fail "the accounts differ"
diff -r "$work/portable/example" "$work/release/example" || fail "the outputs differ"
gzip -t "$work/portable/example/synthetic_gz.bin.txt.gz" || fail "gzip refuses the portable gzip output"

[ $failed -eq 0 ] && echo "check-portable: $portable needs only the C library and bins as $release does"
exit $failed

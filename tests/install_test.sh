#!/bin/sh
# Installs the build into a scratch prefix, as a user would and as a
# distribution does (DESTDIR staging), and checks what lands where.
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR VERSION
set -u
cmake=$1
build=$2
source=$3
version=$4

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT INT TERM
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# Checks one installed tree: $1 is the directory that stands for the prefix.
check_tree() {
  root=$1
  binary=$root/bin/Kelvaro
  page=$root/share/man/man1/Kelvaro.1
  if [ ! -f "$binary" ] || [ ! -x "$binary" ]; then
    fail "no executable $binary"
  else
    out=$("$binary" --version; echo "status $?")
    expected="Kelvaro $version
status 0"
    [ "$out" = "$expected" ] || fail "$binary --version gave: $out"
  fi
  if [ ! -f "$page" ]; then
    fail "no manual page $page"
  elif ! cmp -s "$page" "$source/doc/Kelvaro.1"; then
    fail "$page differs from doc/Kelvaro.1"
  fi
}

"$cmake" --install "$build" --prefix "$tmp/prefix" >"$tmp/log" 2>&1 ||
  { cat "$tmp/log"; fail "cmake --install --prefix failed"; }
check_tree "$tmp/prefix"

DESTDIR=$tmp/stage "$cmake" --install "$build" --prefix /usr >"$tmp/log" 2>&1 ||
  { cat "$tmp/log"; fail "cmake --install with DESTDIR failed"; }
check_tree "$tmp/stage/usr"
# Staging must not leak outside DESTDIR's /usr.
extra=$(cd "$tmp/stage" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$extra" ] || fail "files staged outside /usr: $extra"

[ "$failed" -eq 0 ] && echo "install layout as expected"
exit "$failed"

#!/usr/bin/env bash
# Builds the Debian package from the `package` preset's tree, checks it with
# lintian (which must report nothing) and checks what it holds, installs it
# with dpkg, runs the installed tool once, finds its manual page through
# man, and removes the package again; then builds the portable archive of
# the default (static) build, and the i386 package. The package is removed
# on every path once it has been installed; a machine that already has a
# kelvaro package, or files at its paths, is left alone and the step fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
build=$source_dir/build-package

package=kelvaro
files=(/usr/bin/Kelvaro /usr/share/man/man1/Kelvaro.1.gz /usr/share/doc/kelvaro/copyright
       /usr/share/doc/kelvaro/changelog.gz)

tmp=$(mktemp -d)
installed=0
cleanup() {
  status=$?
  if [ "$installed" -eq 1 ]; then
    echo "removing $package"
    dpkg -r "$package" >/dev/null || status=1
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() { echo "FAIL: $*" >&2; exit 1; }

package_state() {
  dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true
}

# The package's build tree, as README's commands make it.
cmake --preset package >/dev/null
cmake --build --preset package >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"

echo "-- cpack -G DEB"
(cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) ||
  { cat "$tmp/cpack.log"; fail "cpack failed"; }
debs=("$tmp"/out/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
[ "$(basename "$deb")" = "${package}_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "unexpected package file name $(basename "$deb")"

echo "-- dpkg-deb -c $(basename "$deb")"
dpkg-deb -c "$deb" | tee "$tmp/contents"
awk '{print $6}' "$tmp/contents" | sort >"$tmp/names"
printf '%s\n' ./usr/ ./usr/bin/ ./usr/bin/Kelvaro ./usr/share/ ./usr/share/man/ \
  ./usr/share/man/man1/ ./usr/share/man/man1/Kelvaro.1.gz ./usr/share/doc/ \
  ./usr/share/doc/kelvaro/ ./usr/share/doc/kelvaro/copyright \
  ./usr/share/doc/kelvaro/changelog.gz | sort >"$tmp/expected-names"
diff -u "$tmp/expected-names" "$tmp/names" || fail "the package holds other files than expected"
grep -Eq '^-rwxr-xr-x root/root .* \./usr/bin/Kelvaro$' "$tmp/contents" ||
  fail "/usr/bin/Kelvaro is not an executable owned by root"
grep -Eq '^-rw-r--r-- root/root .* \./usr/share/man/man1/Kelvaro\.1\.gz$' "$tmp/contents" ||
  fail "the manual page has the wrong mode or owner"
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/man/man1/Kelvaro.1.gz | gzip -dc |
  cmp -s - "$source_dir/doc/Kelvaro.1" || fail "the packaged manual page is not doc/Kelvaro.1"

echo "-- lintian $(basename "$deb")"
lintian_clean() {
  # Every tag counts, information ones too.
  lintian -I --tag-display-limit 0 "$1" 2>&1 | grep -v 'running with root privileges' >"$tmp/lintian" || true
  [ ! -s "$tmp/lintian" ] || { cat "$tmp/lintian"; fail "lintian has something to say about $(basename "$1")"; }
}
lintian_clean "$deb"

echo "-- control fields"
dpkg-deb -f "$deb" Package Version Architecture Maintainer Section Priority Depends Description
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$package" ] || fail "Package is not $package"
[ "$(field Version)" = "$version" ] || fail "Version is not $version"
[ "$(field Section)" = utils ] || fail "Section is not utils"
field Maintainer | grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' || fail "Maintainer is not 'Name <address>'"
# A statically linked tool needs no shared library; a dynamic build needs libc6.
if file -b "$build/Kelvaro" | grep -q 'statically linked'; then
  [ -z "$(field Depends)" ] || fail "a statically linked tool has Depends: $(field Depends)"
else
  field Depends | grep -q 'libc6' || fail "Depends does not name the C library"
fi
[ "$(field Description | wc -l)" -gt 2 ] || fail "Description has no extended text"

echo "-- dpkg -i"
state=$(package_state)
[ -z "$state" ] || [ "$state" = not-installed ] ||
  fail "a $package package is already here ($state); not touching it"
for f in "${files[@]}"; do
  [ ! -e "$f" ] || fail "$f already exists; not overwriting it"
done
installed=1
# Re-include the page in case this machine's dpkg is set to drop manual pages.
dpkg -i --path-include=/usr/share/man/man1/Kelvaro.1.gz "$deb" >"$tmp/dpkg.log" 2>&1 ||
  { cat "$tmp/dpkg.log"; fail "dpkg -i failed"; }
[ "$(package_state)" = installed ] || fail "$package is not installed after dpkg -i"

echo "-- the installed /usr/bin/Kelvaro"
out=$(/usr/bin/Kelvaro --version) || fail "--version exited with $?"
[ "$out" = "Kelvaro $version" ] || fail "--version printed '$out'"
# A block of 0x20 bytes from offset 0x10 of the source lands at offset 8 of
# the destination; everything else in the destination stays.
head -c 256 /dev/urandom >"$tmp/src"
head -c 64 /dev/urandom >"$tmp/dst"
{ head -c 8 "$tmp/dst"; tail -c +17 "$tmp/src" | head -c 32; tail -c +41 "$tmp/dst"; } >"$tmp/expected"
cmp -s "$tmp/dst" "$tmp/expected" && fail "random test data happens to hold the block already"
set +e
out=$(/usr/bin/Kelvaro "$tmp/src" "$tmp/dst" 10 30 8)
status=$?
set -e
[ "$status" -eq 0 ] || fail "the copy exited with $status, printing '$out'"
[ "$out" = 20 ] || fail "the copy printed '$out' instead of the block length 20"
cmp "$tmp/dst" "$tmp/expected" || fail "the destination does not hold the block where expected"

echo "-- man -w Kelvaro"
page=$(env -u MANPATH man -w Kelvaro) || fail "man -w Kelvaro found no page"
echo "$page"
[ "$page" = /usr/share/man/man1/Kelvaro.1.gz ] || fail "man -w Kelvaro found $page"
env -u MANPATH LC_ALL=C MANPAGER=cat PAGER=cat man --warnings Kelvaro >"$tmp/man.out" 2>"$tmp/man.err" ||
  { cat "$tmp/man.err"; fail "man Kelvaro failed"; }
[ ! -s "$tmp/man.err" ] || { cat "$tmp/man.err"; fail "man Kelvaro warned"; }
grep -q 'copy a block of bytes' "$tmp/man.out" || fail "man Kelvaro did not show the page"

echo "-- dpkg -r $package"
dpkg -r "$package" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -r failed"; }
installed=0
state=$(package_state)
[ -z "$state" ] || [ "$state" = not-installed ] || fail "$package is still $state after dpkg -r"
for f in "${files[@]}"; do
  [ ! -e "$f" ] || fail "$f is still there after dpkg -r"
done
echo "-- the portable archive (cpack -G TGZ in the default tree)"
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
(cd "$source_dir/build" && cpack -G TGZ -B "$tmp/tgz" >"$tmp/cpack.log" 2>&1) ||
  { cat "$tmp/cpack.log"; fail "cpack -G TGZ failed"; }
archive="$tmp/tgz/kelvaro-$version-Linux-$(uname -m).tar.gz"
[ -f "$archive" ] || fail "no $archive"
tar -xzf "$archive" -C "$tmp/tgz"
tool="$tmp/tgz/kelvaro-$version-Linux-$(uname -m)/bin/Kelvaro"
file -b "$tool" | grep -q 'statically linked' || fail "the archive's Kelvaro is not statically linked"
[ "$("$tool" --version)" = "Kelvaro $version" ] || fail "the archive's Kelvaro does not run"

if [ "$(dpkg --print-architecture)" = amd64 ] && command -v i686-linux-gnu-g++ >/dev/null; then
  echo "-- the i386 package"
  cmake -S "$source_dir" -B "$tmp/i386" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchains/i686-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKELVARO_BUILD_TESTS=OFF -DKELVARO_STATIC_RUNTIME=OFF \
    "-DCMAKE_EXE_LINKER_FLAGS=-static-libstdc++ -static-libgcc -Wl,-z,relro -Wl,-z,now" \
    -DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2 >/dev/null
  cmake --build "$tmp/i386" >/dev/null
  (cd "$tmp/i386" && cpack -G DEB -B "$tmp/i386-out" >"$tmp/cpack.log" 2>&1) ||
    { cat "$tmp/cpack.log"; fail "cpack for i386 failed"; }
  i386_deb="$tmp/i386-out/${package}_${version}_i386.deb"
  [ -f "$i386_deb" ] || fail "no ${package}_${version}_i386.deb"
  [ "$(dpkg-deb -f "$i386_deb" Architecture)" = i386 ] || fail "the i386 package is not for i386"
  lintian_clean "$i386_deb"
fi
echo "package built, checked, installed, run and removed; archive and i386 package built"

#!/usr/bin/env bash
# The Windows build: cross-compiles the tool and its unit tests for 64-bit
# Windows with MinGW-w64, runs the unit tests under Wine, runs the host's
# end-to-end suites against build-windows/Kelvaro.exe under Wine (the
# cases that need the Linux build skip, saying why), and builds the zip.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD

fail() { echo "FAIL: $*" >&2; exit 1; }

# Debian's 64-bit loader; `wine` there wants the 32-bit one and says so.
wine64=""
for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)"; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then wine64=$candidate; break; fi
done
if [ -z "$wine64" ] || ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  echo "Windows build skipped: needs wine64 and g++-mingw-w64-x86-64"
  exit 0
fi
wineserver=$(dirname "$wine64")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

# A prefix of the build's own (the test preset names the same one), Wine's
# notes kept off standard error, and a UTF-8 locale, which Wine converts
# names and arguments with.
export WINEPREFIX="$source_dir/build-windows/wine-prefix"
export WINEDEBUG=-all
export LC_ALL=C.UTF-8

echo "-- build (cmake --preset windows)"
cmake --preset windows >/dev/null
cmake --build --preset windows
exe=$source_dir/build-windows/Kelvaro.exe
[ -f "$exe" ] || fail "no $exe"
# Only DLLs that every Windows has: the runtime is linked in.
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p' | tr 'a-z' 'A-Z' | sort | tr '\n' ' ')
echo "Kelvaro.exe loads: $dlls"
[ "$dlls" = "KERNEL32.DLL MSVCRT.DLL SHELL32.DLL " ] || fail "Kelvaro.exe needs other DLLs: $dlls"

echo "-- Wine prefix and a wineserver that stays up"
if [ ! -d "$WINEPREFIX" ]; then
  "$wine64" wineboot -i >/dev/null 2>&1 || fail "wineboot could not make $WINEPREFIX"
fi
# Kept for 120 s after its last program ends, so that each run of a
# Windows program costs tens of milliseconds instead of seconds.
"$wineserver" -p120 2>/dev/null || echo "a wineserver runs for this prefix already"
"$wine64" "$exe" --version >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c 4096 /dev/urandom >"$tmp/src"
head -c 4096 /dev/urandom >"$tmp/dst"
times=()
for _ in $(seq 21); do
  start=$(date +%s%N)
  (cd "$tmp" && "$wine64" "$exe" src dst 0 1000 0 >/dev/null) || fail "Kelvaro.exe failed"
  times+=($(( ($(date +%s%N) - start) / 1000 )))
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n | tr '\n' ' ')
read -r -a ordered <<<"$sorted"
echo "a 4 KiB copy under Wine, 21 runs: median $((ordered[10] / 1000)) ms," \
     "fastest $((ordered[0] / 1000)) ms, slowest $((ordered[20] / 1000)) ms"
cmp -s "$tmp/dst" "$tmp/src" || fail "the 4 KiB copy did not arrive"

echo "-- unit tests under Wine (ctest --preset windows)"
ctest --preset windows

echo "-- end-to-end suites against Kelvaro.exe (ctest --preset test -L end-to-end)"
cmake --preset test >/dev/null
cmake --build --preset test
KELVARO_TEST_TOOL=$exe KELVARO_TEST_EMULATOR=$wine64 ctest --preset test -L end-to-end

echo "-- zip (cpack)"
(cd build-windows && cpack -B "$tmp/package" >"$tmp/cpack.log" 2>&1) ||
  { cat "$tmp/cpack.log"; fail "cpack failed"; }
zip=$tmp/package/kelvaro-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-windows/CMakeCache.txt)-windows-x86_64.zip
[ -f "$zip" ] || fail "no $zip"
unzip -Z1 "$zip" | sed 's|^[^/]*/||' | grep -v '/$' | sort >"$tmp/names"
printf '%s\n' Kelvaro.exe Kelvaro.txt README.md doc/failures.md doc/performance.md doc/platforms.md | sort >"$tmp/expected"
diff -u "$tmp/expected" "$tmp/names" || fail "the zip holds other files than expected"
echo "Windows build, unit tests, end-to-end suites and zip passed"

#!/usr/bin/env bash
# The ARM builds, as stand-ins for small boards: cross-compiles the tool for
# 32-bit (armhf) and 64-bit (aarch64) ARM Linux, linked statically, checks
# that each runs under qemu-user, and runs the host's end-to-end suites
# against each under it. The cases that need the tool to run natively (the
# preload library, which goes into the host's own build; calls qemu does not
# pass on) skip and say why; doc/platforms.md lists them.
#
# The cross compilers and qemu-user are in .ci/packages.txt: a machine
# without them fails this step rather than skip it.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD

fail() { echo "FAIL: $*" >&2; exit 1; }

echo "-- host test programs (cmake --preset test)"
cmake --preset test >/dev/null
cmake --build --preset test
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-test/CMakeCache.txt)

for arch in armhf aarch64; do
  case "$arch" in
    armhf) qemu=qemu-arm; machine="ELF 32-bit LSB executable, ARM, EABI5" ;;
    aarch64) qemu=qemu-aarch64; machine="ELF 64-bit LSB executable, ARM aarch64" ;;
  esac
  emulator=$(command -v "$qemu") || fail "no $qemu (Debian's qemu-user)"

  echo "-- $arch build (cmake --preset $arch)"
  cmake --preset "$arch" >/dev/null
  cmake --build --preset "$arch"
  tool=$source_dir/build-$arch/Kelvaro
  described=$(file -b "$tool")
  echo "build-$arch/Kelvaro: $described"
  case "$described" in "$machine"*) ;; *) fail "build-$arch/Kelvaro is not an $arch program" ;; esac
  # qemu is given no ARM C library: the program must need none.
  case "$described" in *"statically linked"*) ;; *) fail "build-$arch/Kelvaro is not linked statically" ;; esac
  shown=$("$emulator" "$tool" --version) || fail "$qemu could not run build-$arch/Kelvaro"
  [ "$shown" = "Kelvaro $version" ] || fail "$qemu build-$arch/Kelvaro --version printed: $shown"

  echo "-- end-to-end suites against build-$arch/Kelvaro under $qemu (ctest --preset test -L end-to-end)"
  KELVARO_TEST_TOOL=$tool KELVARO_TEST_EMULATOR=$emulator ctest --preset test -L end-to-end
done
echo "ARM builds and their end-to-end suites under qemu-user passed"

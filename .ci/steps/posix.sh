#!/usr/bin/env bash
# Builds the tool and every test on the plain POSIX system layer (the one
# macOS and the BSDs build), forced on this Linux machine, and runs the
# whole suite: what the layer cannot offer, the engine must do without, and
# the tests that need it skip with their reason. Then checks that the
# layer's own code asks the system for nothing that only Linux has: the
# objects of the library and of the tool's main file (not the C library
# they are linked with) call none of those functions, and no ioctl at all,
# so no request that only Linux defines. The tool alone, without the tests,
# must configure and build too. Last, the tool and the tests that CMake
# builds on a POSIX system other than Linux are built as there, as far as
# this machine can: CMake told the system is FreeBSD, Linux's own headers
# out of reach, and the objects checked for Linux's calls the same way;
# the unit tests so built run.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset posix && cmake --build --preset posix && ctest --preset posix

tool_only=build-posix-tool-only
rm -rf "$tool_only"
cmake --preset posix -B "$tool_only" -DKELVARO_BUILD_TESTS=OFF
cmake --build "$tool_only"
test -x "$tool_only/Kelvaro"
rm -rf "$tool_only"

objects=(build-posix/libkelvaro_core.a build-posix/CMakeFiles/Kelvaro.dir/Kelvaro.cpp.o)
for object in "${objects[@]}"; do
  [ -s "$object" ] || { echo "FAIL: $object is missing" >&2; exit 1; }
done
# The functions the objects call that they do not define, one a line.
called=$(nm -u "${objects[@]}" | awk 'NF >= 2 && $(NF - 1) == "U" { print $NF }' | sort -u)
# The check sees the calls at all: every build reads with pread.
if ! grep -Eqx 'pread(64)?' <<<"$called"; then
  echo "FAIL: nm shows no call of pread in ${objects[*]}; the check below would see nothing" >&2
  exit 1
fi
# With 64-bit offsets the C library's names may end in 64; a 32-bit build
# with 64-bit time calls ioctl as __ioctl_time64.
linux_only=(copy_file_range sendfile fallocate sync_file_range syscall sched_getaffinity
            __sched_cpucount cachestat statfs fstatfs ioctl)
pattern="($(IFS='|'; echo "${linux_only[*]}"))(64)?|__ioctl_time64"
if found=$(grep -Ex "$pattern" <<<"$called"); then
  echo "FAIL: the posix build's own objects call what only Linux offers:" >&2
  for symbol in $found; do
    echo "  $symbol, in:" >&2
    for object in "${objects[@]}"; do
      nm -A -u "$object" | awk -v s="$symbol" '$NF == s { sub(/:$/, "", $1); print "    " $1 }' >&2
    done
  done
  exit 1
fi
echo "The posix build's objects call none of ${linux_only[*]} (nor their 64-bit names)"

echo "-- the tool and its tests as a POSIX system other than Linux builds them"
elsewhere=build-posix-elsewhere
rm -rf "$elsewhere"
mkdir -p "$elsewhere/linux-headers/linux" "$elsewhere/linux-headers/sys"
# The headers only Linux has that the sources may name; glibc's own
# headers reach a few others, which cannot be hidden from them.
for header in linux/fs.h linux/fiemap.h linux/magic.h linux/loop.h linux/btrfs.h sys/vfs.h \
              sys/statfs.h sys/sendfile.h sys/prctl.h sys/sysmacros.h sys/inotify.h; do
  echo "#error \"<$header> is Linux's own\"" >"$elsewhere/linux-headers/$header"
done
cmake -S . -B "$elsewhere" -G Ninja -DCMAKE_SYSTEM_NAME=FreeBSD \
  -DCMAKE_LIBRARY_ARCHITECTURE="$(gcc -print-multiarch)" -DCMAKE_BUILD_TYPE=Release \
  -DKELVARO_PLATFORM=posix "-DCMAKE_CXX_FLAGS=-isystem $PWD/$elsewhere/linux-headers" >/dev/null
cmake --build "$elsewhere"
mapfile -t test_objects < <(find "$elsewhere/tests" -name '*.o')
[ "${#test_objects[@]}" -gt 0 ] || { echo "FAIL: no test was built in $elsewhere" >&2; exit 1; }
called=$(nm -u "$elsewhere/libkelvaro_core.a" "${test_objects[@]}" |
         awk 'NF >= 2 && $(NF - 1) == "U" { print $NF }' | sort -u)
if found=$(grep -Ex "$pattern" <<<"$called"); then
  echo "FAIL: built as elsewhere, the tool or its tests call what only Linux offers:" $found >&2
  exit 1
fi
# ctest's list of the tests that skipped, which name what they need, left out.
ctest --test-dir "$elsewhere" --output-on-failure -j 4 | awk '!/ \(Skipped\)$/'
rm -rf "$elsewhere"

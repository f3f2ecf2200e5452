#!/usr/bin/env bash
# Builds the tool and every test for 32-bit x86 Linux (i686) with the cross
# compiler and runs the whole suite on this x86-64 kernel, which runs i686
# binaries natively: 64-bit offsets, and the system calls that strace
# injects into, are those of a 32-bit build there.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(dpkg --print-architecture)" != amd64 ]; then
  echo "i686 tests skipped: this machine cannot run i686 binaries natively"
  exit 0
fi
cmake --preset i686 && cmake --build --preset i686 && ctest --preset i686

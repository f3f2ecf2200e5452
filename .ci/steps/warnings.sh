#!/usr/bin/env bash
# Builds the tool and every test with g++ and with clang, each warning an
# error: the two compilers warn on different things (clang's -Wconversion
# takes in changes of signedness), and a build that only prints a warning
# passes unseen.
set -euo pipefail
cd "$(dirname "$0")/../.."

for compiler in g++ clang++; do
  dir="build-warnings-$compiler"
  echo "== $compiler, warnings as errors"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVARO_BUILD_TESTS=ON \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_CXX_FLAGS=-Werror >/dev/null
  cmake --build "$dir"
done

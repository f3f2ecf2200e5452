#!/usr/bin/env bash
# Runs the engine's unit tests and the signal and concurrency suites with
# the tool built under ThreadSanitizer: the parallel path shares one copy's
# state among its threads, and a signal stops them all. A race is a report,
# and a report fails the run that made it.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset tsan && cmake --build --preset tsan && ctest --preset tsan

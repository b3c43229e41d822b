#!/usr/bin/env bash
# Builds everything and runs every test: release build, then the sanitizer build, then short
# runs of the fuzz targets.
# Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
for preset in release debug; do
  echo "== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== ${preset}: tests"
  ctest --preset "$preset" -j "$jobs"
done
echo "== fuzz targets: short runs from the fixtures (ASan + UBSan)"
scripts/fuzz.sh --runs 20000
# Windows: the cross build of the parts without image codecs, its tests under Wine. CI installs
# the tool chain; elsewhere the step runs when it is there.
if [[ "${CI:-}" == "true" ]]; then
  scripts/install-deps.sh --windows
fi
if command -v x86_64-w64-mingw32-g++-posix >/dev/null && { command -v wine64 || command -v wine; } >/dev/null &&
  [[ -f /usr/src/googletest/CMakeLists.txt ]]; then
  echo "== windows: configure and build (MinGW-w64)"
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$jobs"
  echo "== windows: tests under Wine"
  # The tests share one Wine server, which a ctest fixture starts and ends. Under load Wine now
  # and then fails a process start with "Internal error."; such a test is run again (at most
  # three times) rather than failing the run.
  ctest --preset windows -j "$jobs" --repeat until-pass:3
else
  echo "== windows: SKIPPED, MinGW-w64, Wine or the GoogleTest sources are missing" \
    "(scripts/install-deps.sh --windows installs them)"
fi
echo "== all tests passed"

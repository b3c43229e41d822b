#!/usr/bin/env bash
# Builds everything and runs every test: release build, then the sanitizer build, the
# ThreadSanitizer build, then short runs of the fuzz targets.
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
# ThreadSanitizer (clang) over the tests of the threaded parts, with the process allowed on more
# processors than the machine has, so that the shared pool runs many threads on two cores too.
echo "== tsan: configure and build"
start=$SECONDS
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
echo "== tsan: tests"
ctest --preset tsan -j "$jobs"
echo "== tsan: $((SECONDS - start)) s"
echo "== fuzz targets: short runs from the fixtures (ASan + UBSan)"
scripts/fuzz.sh --runs 20000
# Windows: the cross build of the core and velmora_cli with the image libraries built from
# Debian's sources, its tests under Wine. CI installs the tool chain and builds the libraries
# (kept in build/windows-deps until a version changes); elsewhere the step runs when they are there.
if [[ "${CI:-}" == "true" ]]; then
  scripts/install-deps.sh --windows
fi
if command -v x86_64-w64-mingw32-g++-posix >/dev/null && { command -v wine64 || command -v wine; } >/dev/null &&
  [[ -f build/windows-deps/prefix/VERSIONS.key ]]; then
  echo "== windows: configure and build (MinGW-w64)"
  start=$SECONDS
  # A rebuilt library prefix may link differently: configure afresh then.
  fresh=()
  if [[ build/windows-deps/prefix/VERSIONS.key -nt build/windows/CMakeCache.txt ]]; then fresh=(--fresh); fi
  cmake --preset windows "${fresh[@]}" >/dev/null
  cmake --build --preset windows -j "$jobs"
  echo "== windows: built in $((SECONDS - start)) s; tests under Wine"
  start=$SECONDS
  # The tests share one Wine server, which a ctest fixture starts. Under load Wine now and then
  # fails a process start with "Internal error."; such a test is run again (at most three times)
  # rather than failing the run.
  ctest --preset windows -j "$jobs" --repeat until-pass:3
  echo "== windows: tests in $((SECONDS - start)) s"
else
  echo "== windows: SKIPPED, MinGW-w64, Wine or the Windows image libraries are missing" \
    "(scripts/install-deps.sh --windows installs and builds them)"
fi
echo "== all tests passed"

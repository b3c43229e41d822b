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
echo "== all tests passed"

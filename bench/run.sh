#!/usr/bin/env bash
# Builds the benchmarks and runs every bench/*.sh script (or only those named: bench/run.sh png jpeg).
# Installs the peers (ImageMagick, libvips) and the timing tools first. Prints figures and ratios.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
"$top/scripts/install-deps.sh" --bench
cmake --preset bench -S "$top" >/dev/null
cmake --build "$top/build/bench" -j "$(nproc)" >/dev/null
export VELMORA_BUILD="$top/build/bench"
shopt -s nullglob
for script in "$here"/*.sh; do
  name="$(basename "$script" .sh)"
  [[ "$name" == run ]] && continue
  if (($# > 0)) && [[ ! " $* " == *" $name "* ]]; then continue; fi
  echo "=== $name"
  bash "$script"
done

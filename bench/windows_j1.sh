#!/usr/bin/env bash
# The headline job (1000 x 1000 JPEG photo, x4 Lanczos-3 on the processor, fitted into 3000 x 3000
# with black borders, JPEG 95) through the Windows velmora_cli.exe under Wine and through the Linux
# velmora_cli, on all cores and on two; prints the medians, the ratio and whether the files are alike.
# Environment: VELMORA_BUILD (set by bench/run.sh), VELMORA_WINDOWS_BUILD (default build/windows),
# RUNS (default 5), TWO_CORES (default "2,3"; empty skips the two-core runs).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
cli="$(realpath "${VELMORA_BUILD:-$top/build/release}/src/cli/velmora_cli")"
windows_build="$(realpath "${VELMORA_WINDOWS_BUILD:-$top/build/windows}")"
exe="$windows_build/src/cli/velmora_cli.exe"
runs="${RUNS:-5}"
two_cores="${TWO_CORES-2,3}"
wine="$(command -v wine64 || command -v wine || true)"
if [[ ! -x "$exe" || -z "$wine" ]]; then
  echo "windows_j1: SKIPPED, needs $exe (cmake --preset windows && cmake --build --preset windows) and Wine"
  exit 0
fi
export WINEPREFIX="$windows_build/wine-prefix" WINEDEBUG=-all
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tmp" "$work/linux" "$work/windows"
im="$(command -v convert-im6.q16 || command -v convert)"
"$im" -seed 7 -size 1000x1000 plasma:fractal -blur 0x0.6 -attenuate 0.4 +noise Gaussian -quality 92 "$work/photo.jpg"
wineserver -p60 2>/dev/null || true
"$wine" "$exe" --version >/dev/null  # the Wine prefix's first start is not timed

job=(upscale --cpu --scale 4 --target 3000 --fit fill_black --format jpg --quality 95)
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
time_runs() { # label cores command...
  local label=$1 cores=$2
  shift 2
  local times=()
  for ((i = 0; i < runs; i++)); do
    local start end
    start=$(date +%s.%N)
    if [[ -n "$cores" ]]; then set -- taskset -c "$cores" "$@"; fi
    "$@" >"$work/last.log" 2>&1 || { echo "windows_j1: $label failed:" >&2; cat "$work/last.log" >&2; exit 1; }
    if [[ -n "$cores" ]]; then shift 3; fi
    end=$(date +%s.%N)
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')")
  done
  printf '%s\n' "${times[@]}" | median
}
cd "$work"
for cores in "" $two_cores; do
  label="${cores:+cores $cores}"
  label="${label:-all cores}"
  linux=$(TMPDIR="$work/tmp" time_runs linux "$cores" "$cli" "${job[@]}" -o linux photo.jpg)
  windows=$(TMP='tmp' time_runs windows "$cores" "$wine" "$exe" "${job[@]}" -o windows photo.jpg)
  ratio=$(awk -v w="$windows" -v l="$linux" 'BEGIN { printf "%.2f", w / l }')
  printf 'J1 %-12s Linux %6.2f s   Windows under Wine %6.2f s   ratio %s\n' "$label" "$linux" "$windows" "$ratio"
done
if cmp -s linux/photo_3000.jpg windows/photo_3000.jpg; then
  echo "J1 outputs: the same bytes"
else
  echo "J1 outputs: DIFFERENT"
  exit 1
fi

#!/usr/bin/env bash
# The processor upscaler and the fit against ImageMagick and libvips, side by side:
#   (a) 1000 x 1000 RGB photo enlarged x4 with Lanczos-3, on all threads and on one;
#   (b) the 4000 x 4000 result fitted into 3000 x 3000 with black borders (triangle filter).
# Every program reads binary PPM and encodes an uncompressed format (ours: the RGBA canvas as PAM,
# the peers: PPM) into a file name that is a symbolic link to /dev/null: encoding is timed, but
# neither compression nor the page-cache cost of 48-64 MB output files (large on this VM), which
# the *_file rows show separately. libvips enlarges with a cheaper bicubic interpolator even when
# asked for lanczos3.
# Prints hyperfine medians, peak memory (GNU time) and the ratios; then our resampling alone, in-process.
# Environment: VELMORA_BUILD (set by bench/run.sh), RUNS (default 7).
set -euo pipefail

driver="${VELMORA_BUILD:?set VELMORA_BUILD to the bench build folder}/bench/upscale_driver"
runs="${RUNS:-7}"
base=/dev/shm
[[ -d "$base" && -w "$base" ]] || base="${TMPDIR:-/tmp}"
work="$(mktemp -d "$base/velmora_upscale_bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
im="$(command -v convert-im6.q16 || command -v convert)"
cores="$(nproc)"

# A photo-like picture: fractal plasma (smooth areas and fine detail) with a little grain.
"$im" -seed 7 -size 1000x1000 plasma:fractal -blur 0x0.6 -attenuate 0.4 +noise Gaussian -depth 8 "$work/photo.ppm"
"$im" "$work/photo.ppm" -filter Lanczos -resize 400% -depth 8 "$work/big.ppm"

for ext in ppm pam; do ln -s /dev/null "$work/sink.$ext"; done
cat >"$work/cmds" <<CMDS
ours_all|$driver upscale $work/photo.ppm $work/sink.pam 4
ours_one|taskset -c 0 $driver upscale $work/photo.ppm $work/sink.pam 4
magick_all|$im $work/photo.ppm -filter Lanczos -resize 400% $work/sink.ppm
magick_one|env MAGICK_THREAD_LIMIT=1 $im $work/photo.ppm -filter Lanczos -resize 400% $work/sink.ppm
vips_all|vips resize $work/photo.ppm $work/sink.ppm 4 --kernel lanczos3
vips_one|env VIPS_CONCURRENCY=1 vips resize $work/photo.ppm $work/sink.ppm 4 --kernel lanczos3
ours_file|$driver upscale $work/photo.ppm $work/ours.pam 4
magick_file|$im $work/photo.ppm -filter Lanczos -resize 400% $work/magick.ppm
vips_file|vips resize $work/photo.ppm $work/vips.v 4 --kernel lanczos3
fit_ours|$driver fit $work/big.ppm $work/sink.ppm 3000
fit_magick|$im $work/big.ppm -filter Triangle -resize 3000x3000 -background black -gravity center -extent 3000x3000 $work/sink.ppm
fit_vips|vips resize $work/big.ppm $work/sink.ppm 0.75 --kernel linear
CMDS

declare -A median peak
while IFS='|' read -r name cmd; do
  hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/$name.json" "$cmd" >/dev/null
  median[$name]="$(python3 -c 'import json,sys; print("%.1f" % (json.load(open(sys.argv[1]))["results"][0]["median"] * 1000))' "$work/$name.json")"
  # shellcheck disable=SC2086
  peak[$name]="$(/usr/bin/time -f %M $cmd 2>&1 >/dev/null | tail -1)"
done <"$work/cmds"

ratio() { python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"; }
printf '%-12s %12s %12s\n' job "median ms" "peak MiB"
while IFS='|' read -r name _; do
  printf '%-12s %12s %12s\n' "$name" "${median[$name]}" "$(python3 -c "print('%.1f' % (${peak[$name]} / 1024))")"
done <"$work/cmds"

echo
echo "(a) x4 Lanczos-3, whole process, output encoded to /dev/null, $cores threads:"
echo "  ImageMagick / ours: $(ratio "${median[magick_all]}" "${median[ours_all]}")   (target >= 5)"
echo "  libvips / ours:     $(ratio "${median[vips_all]}" "${median[ours_all]}")   (target >= 2)"
echo "  one thread: ImageMagick / ours $(ratio "${median[magick_one]}" "${median[ours_one]}"), libvips / ours $(ratio "${median[vips_one]}" "${median[ours_one]}")"
echo "  ours, one thread / all threads: $(ratio "${median[ours_one]}" "${median[ours_all]}")"
echo "  written to memory-backed files: ImageMagick / ours $(ratio "${median[magick_file]}" "${median[ours_file]}"), libvips / ours $(ratio "${median[vips_file]}" "${median[ours_file]}")"
canvas_kib=$((4000 * 4000 * 4 / 1024))
source_kib=$((1000 * 1000 * 3 / 1024))
echo "  peak memory / (canvas + decoded source): $(ratio "${peak[ours_all]}" $((canvas_kib + source_kib)))   (target <= 1.3)"
echo "(b) fit 4000 x 4000 into 3000 x 3000:"
echo "  ImageMagick / ours: $(ratio "${median[fit_magick]}" "${median[fit_ours]}"), libvips / ours: $(ratio "${median[fit_vips]}" "${median[fit_ours]}")"
echo "  peak memory / (input + output): $(ratio "${peak[fit_ours]}" $(((4000 * 4000 + 3000 * 3000) * 3 / 1024)))"

all="$("$driver" upscale "$work/photo.ppm" "$work/sink.pam" 4 15)"
one="$(taskset -c 0 "$driver" upscale "$work/photo.ppm" "$work/sink.pam" 4 5)"
fit_all="$("$driver" fit "$work/big.ppm" "$work/sink.ppm" 3000 9)"
fit_one="$(taskset -c 0 "$driver" fit "$work/big.ppm" "$work/sink.ppm" 3000 3)"
echo "fit alone (fit_to_target, median): $fit_all ms on $cores threads, $fit_one ms on one: $(ratio "$fit_one" "$fit_all") x"
echo "resampling alone (upscale_on_cpu, median): $all ms on $cores threads, $one ms on one: $(ratio "$one" "$all") x   (target >= 8)"

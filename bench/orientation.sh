#!/usr/bin/env bash
# The cost of an EXIF orientation: the headline job (a 1000 x 1000 JPEG photo, x4 Lanczos-3 on
# the processor, fitted into 3000 x 3000 with black borders, JPEG 95) on the same picture without
# a tag and with Orientation 6 (the portrait phone photo: decoded, turned upright, then upscaled).
# Rounds alternate the two; prints the medians and their ratio against the target (at most 1.05).
# Twice: the headline picture as ImageMagick writes it at quality 92 (4:4:4), and the same picture
# with 4:2:0 chroma as phone cameras write it.
# Environment: VELMORA_BUILD (set by bench/run.sh), RUNS (rounds, default 9).
set -euo pipefail

build="${VELMORA_BUILD:?set VELMORA_BUILD to the bench build folder}"
cli="$build/src/cli/velmora_cli"
runs="${RUNS:-9}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR" "$work/out"

im="$(command -v convert-im6.q16 || command -v convert)"
request() { # input output
  printf '{"request":{"input_path":"%s","output_path":"%s","model":"realesrgan-x4plus","scale":4,"target_size":3000,"fit_mode":"fill_black","output_format":"jpg","jpg_quality":95,"force_cpu":true}}' "$1" "$2"
}
seconds() { # command...
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo "$(((end - start) / 1000))"
}
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

for sampling in 1x1 2x2; do
  "$im" -seed 7 -size 1000x1000 plasma:fractal -blur 0x0.6 -attenuate 0.4 +noise Gaussian -quality 92 \
    -sampling-factor "$sampling" "$work/plain.jpg"
  # The same bytes with an APP1 Exif segment after the start marker: IFD0 holding Orientation = 6.
  {
    head -c 2 "$work/plain.jpg"
    printf '\xff\xe1\x00\x22Exif\x00\x00MM\x00\x2a\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00\x00\x00\x00\x00'
    tail -c +3 "$work/plain.jpg"
  } >"$work/turned.jpg"
  : >"$work/plain.times"
  : >"$work/turned.times"
  for _ in $(seq "$runs"); do
    seconds "$cli" call upscale_image "$(request "$work/plain.jpg" "$work/out/plain.jpg")" >>"$work/plain.times"
    seconds "$cli" call upscale_image "$(request "$work/turned.jpg" "$work/out/turned.jpg")" >>"$work/turned.times"
  done
  plain=$(median <"$work/plain.times")
  turned=$(median <"$work/turned.times")
  label=$([ "$sampling" = 1x1 ] && echo "4:4:4" || echo "4:2:0")
  awk -v p="$plain" -v t="$turned" -v l="$label" 'BEGIN {
    printf "%s headline, no orientation:   %8.1f ms\n", l, p / 1000
    printf "%s headline, Orientation 6:    %8.1f ms\n", l, t / 1000
    printf "%s ratio %.3f (target at most 1.05) %s\n", l, t / p, (t / p <= 1.05 ? "ok" : "OVER")
  }'
done

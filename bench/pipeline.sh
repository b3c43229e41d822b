#!/usr/bin/env bash
# Whole jobs through `velmora_cli call`, side by side with the same chains in ImageMagick and libvips:
#   headline: 1000 x 1000 JPEG photo, x4 Lanczos-3 on the processor, fitted into 3000 x 3000 with
#             black borders, JPEG 95 without chroma subsampling;
#   png:      the same x4 written as PNG, no target;
#   batch:    20 photos of 500 x 500 through upscale_batch with the headline options.
# Prints medians (hyperfine), peak memory (GNU time) and our time as a ratio of each peer's.
# Environment: VELMORA_BUILD (set by bench/run.sh), RUNS (default 5), BATCH_RUNS (default 3).
set -euo pipefail

cli="${VELMORA_BUILD:?set VELMORA_BUILD to the bench build folder}/src/cli/velmora_cli"
runs="${RUNS:-5}"
batch_runs="${BATCH_RUNS:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR" "$work/out" "$work/batch" "$work/batch_out" "$work/vips_batch_out" "$work/bin"

# ImageMagick 6 under its own Debian name, so no wrapper of the same name sits in between.
im="$(command -v convert-im6.q16 || command -v convert)"

# A photo-like picture: fractal plasma (smooth areas and fine detail) with a little grain.
photo() { # size seed file
  "$im" -seed "$2" -size "$1x$1" plasma:fractal -blur 0x0.6 -attenuate 0.4 +noise Gaussian \
    -quality 92 "$3"
}
photo 1000 7 "$work/photo.jpg"
for i in $(seq -w 1 20); do photo 500 "$i" "$work/batch/img$i.jpg"; done

request() { # output_path extra-json
  printf '{"request":{"input_path":"%s","output_path":"%s","model":"realesrgan-x4plus","scale":4,%s"force_cpu":true}}' \
    "$work/photo.jpg" "$1" "$2"
}
headline_args="$(request "$work/out/ours.jpg" '"target_size":3000,"fit_mode":"fill_black","output_format":"jpg","jpg_quality":95,')"
png_args="$(request "$work/out/ours_png.png" '"output_format":"png",')"
inputs="$(printf '"%s",' "$work"/batch/*.jpg)"
batch_args="$(printf '{"request":{"input_paths":[%s],"output_dir":"%s","model":"realesrgan-x4plus","scale":4,"target_size":3000,"fit_mode":"fill_black","output_format":"jpg","jpg_quality":95,"force_cpu":true}}' \
  "${inputs%,}" "$work/batch_out")"

# Each job as one small script, so hyperfine and GNU time see the same thing.
cat >"$work/bin/ours_headline" <<EOF
#!/bin/sh
exec "$cli" call upscale_image '$headline_args' >/dev/null
EOF
cat >"$work/bin/ours_png" <<EOF
#!/bin/sh
exec "$cli" call upscale_image '$png_args' >/dev/null
EOF
cat >"$work/bin/ours_batch" <<EOF
#!/bin/sh
exec "$cli" call upscale_batch '$batch_args' >/dev/null
EOF
cat >"$work/bin/magick_headline" <<EOF
#!/bin/sh
exec "$im" "$work/photo.jpg" -filter Lanczos -resize 400% -resize 3000x3000 -background black -gravity center \
  -extent 3000x3000 -quality 95 -sampling-factor 1x1 "$work/out/magick.jpg"
EOF
# libvips: Lanczos-3 x4, shrink with a linear kernel so the longer side is 3000, centre on black.
cat >"$work/bin/vips_chain" <<'EOF'
#!/bin/sh
# vips_chain IN OUT.jpg SCRATCH [rgba-temp]
set -e
in="$1"; out="$2"; s="$3"
vips resize "$in" "$s.big.v" 4 --kernel lanczos3
if [ "${4:-}" = rgba-temp ]; then
  vips bandjoin_const "$s.big.v" "$s.rgba.v" 255
  vips pngsave "$s.rgba.v" "$s.tmp.png" --compression 1
  vips copy "$s.tmp.png" "$s.big.v"
  rm -f "$s.rgba.v" "$s.tmp.png"
  vips extract_band "$s.big.v" "$s.rgb.v" 0 --n 3
  mv "$s.rgb.v" "$s.big.v"
fi
w=$(vipsheader -f width "$s.big.v"); h=$(vipsheader -f height "$s.big.v")
long=$(( w > h ? w : h ))
vips resize "$s.big.v" "$s.fit.v" "$(awk "BEGIN { print 3000 / $long }")" --kernel linear
fw=$(vipsheader -f width "$s.fit.v"); fh=$(vipsheader -f height "$s.fit.v")
vips embed "$s.fit.v" "$out[Q=95,subsample-mode=off]" $(( (3000 - fw) / 2 )) $(( (3000 - fh) / 2 )) 3000 3000 \
  --extend black
rm -f "$s.big.v" "$s.fit.v"
EOF
cat >"$work/bin/vips_headline" <<EOF
#!/bin/sh
exec sh "$work/bin/vips_chain" "$work/photo.jpg" "$work/out/vips.jpg" "$work/vh"
EOF
cat >"$work/bin/vips_temp_png" <<EOF
#!/bin/sh
exec sh "$work/bin/vips_chain" "$work/photo.jpg" "$work/out/vips_tmp.jpg" "$work/vt" rgba-temp
EOF
cat >"$work/bin/vips_png" <<EOF
#!/bin/sh
exec vips resize "$work/photo.jpg" "$work/out/vips.png[compression=1]" 4 --kernel lanczos3
EOF
cat >"$work/bin/vips_batch" <<EOF
#!/bin/sh
set -e
for f in "$work"/batch/*.jpg; do
  n=\$(basename "\$f" .jpg)
  sh "$work/bin/vips_chain" "\$f" "$work/vips_batch_out/\${n}_3000.jpg" "$work/vb"
done
EOF
chmod +x "$work"/bin/*

# Every command must work before it is timed.
for job in ours_headline ours_png ours_batch magick_headline vips_headline vips_temp_png vips_png vips_batch; do
  "$work/bin/$job" || { echo "$job failed" >&2; exit 1; }
done
echo "outputs: $(vipsheader "$work/out/ours.jpg" "$work/out/ours_png.png" | tr '\n' ';')"

declare -A median peak
# Interleave the peers round by round so drifting machine load hits all of them alike.
single=(ours_headline magick_headline vips_headline vips_temp_png ours_png vips_png)
hyperfine --style none --warmup 1 --runs "$runs" --export-csv "$work/single.csv" \
  $(for j in "${single[@]}"; do printf -- '-n %s %s ' "$j" "$work/bin/$j"; done) >/dev/null
hyperfine --style none --warmup 1 --runs "$batch_runs" --export-csv "$work/batch.csv" \
  -n ours_batch "$work/bin/ours_batch" -n vips_batch "$work/bin/vips_batch" >/dev/null
while IFS=, read -r name _ _ med _; do
  [[ "$name" == command ]] && continue
  median[$name]="$med"
done < <(cat "$work/single.csv" "$work/batch.csv")
for job in "${single[@]}" ours_batch vips_batch; do
  peak[$job]="$( { /usr/bin/env time -f "%M" "$work/bin/$job" >/dev/null; } 2>&1 | tail -n 1)"
done

calc() { awk "BEGIN { print $1 }"; }
printf '\n%-16s %10s %12s\n' job "median s" "peak MB"
for job in "${single[@]}" ours_batch vips_batch; do
  printf '%-16s %10.3f %12.1f\n' "$job" "${median[$job]}" "$(calc "${peak[$job]} / 1024")"
done

ratio() { # label ours peer target-text
  printf '%-44s %6.2f   (target %s)\n' "$1" "$(calc "${median[$2]} / ${median[$3]}")" "$4"
}
echo
ratio "headline / ImageMagick" ours_headline magick_headline "<= 0.50"
ratio "headline / libvips" ours_headline vips_headline "<= 1.50"
ratio "headline / libvips with temporary RGBA PNG" ours_headline vips_temp_png "<= 0.25"
ratio "x4 PNG / libvips" ours_png vips_png "<= 0.50"
ratio "batch of 20 / libvips loop" ours_batch vips_batch "<= 0.80"
printf '%-44s %6.1f   (target < 300)\n' "headline peak memory, MB" "$(calc "${peak[ours_headline]} / 1024")"

#!/usr/bin/env bash
# Whole jobs through `velmora_cli call`, side by side with the same chains in libvips and
# ImageMagick (which write no temporary PNG):
#   headline: 1000 x 1000 JPEG photo, x4 Lanczos-3 on the processor, fitted into 3000 x 3000 with
#             black borders, JPEG 95 without chroma subsampling;
#   png:      the same x4 written as PNG, no target;
#   wide:     a 1920 x 1200 JPEG, x4 (7680 x 4800), fitted into 3000 x 3000, JPEG 95;
#   batch:    20 RGBA PNGs of 500 x 500 through upscale_batch with the headline options.
# Every job runs on all cores and on two (`taskset -c 2,3`, the peers limited to two threads).
# Rounds interleave all commands, so drifting machine load hits them alike; prints medians, peak
# resident memory (GNU time) and our time as a ratio of each peer's against the targets.
# Environment: VELMORA_BUILD (set by bench/run.sh), RUNS (rounds, default 5), BATCH_RUNS (default 3),
# TWO_CORES (default "2,3": the cores of the two-core runs; empty skips them), BENCH_GROUPS (default
# "headline png wide batch": the jobs to time).
set -euo pipefail

cli="${VELMORA_BUILD:?set VELMORA_BUILD to the bench build folder}/src/cli/velmora_cli"
runs="${RUNS:-5}"
batch_runs="${BATCH_RUNS:-3}"
two_cores="${TWO_CORES-2,3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR" "$work/out" "$work/batch" "$work/bin"

# ImageMagick 6 under its own Debian name, so no wrapper of the same name sits in between.
im="$(command -v convert-im6.q16 || command -v convert)"

# A photo-like picture: fractal plasma (smooth areas and fine detail) with a little grain.
photo() { # width height seed file [extra options]
  "$im" -seed "$3" -size "$1x$2" plasma:fractal -blur 0x0.6 -attenuate 0.4 +noise Gaussian "${@:5}" "$4"
}
photo 1000 1000 7 "$work/photo.jpg" -quality 92
photo 1920 1200 8 "$work/wide.jpg" -quality 92
# RGBA: the plasma's brightness as a soft alpha channel.
for i in $(seq -w 1 20); do
  photo 500 500 "$i" "$work/batch/img$i.png" \( +clone -colorspace gray \) -alpha off -compose copy_opacity -composite
done

request() { # input output_path extra-json
  printf '{"request":{"input_path":"%s","output_path":"%s","model":"realesrgan-x4plus","scale":4,%s"force_cpu":true}}' \
    "$1" "$2" "$3"
}
fit='"target_size":3000,"fit_mode":"fill_black","output_format":"jpg","jpg_quality":95,'
inputs="$(printf '"%s",' "$work"/batch/*.png)"
batch_args() { # output dir
  printf '{"request":{"input_paths":[%s],"output_dir":"%s","model":"realesrgan-x4plus","scale":4,%s"force_cpu":true}}' \
    "${inputs%,}" "$1" "$fit"
}

# libvips: Lanczos-3 x4, alpha dropped, shrunk with a linear kernel so the longer side is 3000,
# centred on black.
cat >"$work/bin/vips_chain" <<'EOF'
#!/bin/sh
# vips_chain IN OUT.jpg SCRATCH
set -e
in="$1"; out="$2"; s="$3"
vips resize "$in" "$s.big.v" 4 --kernel lanczos3
if [ "$(vipsheader -f bands "$s.big.v")" = 4 ]; then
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
cat >"$work/bin/magick_chain" <<EOF
#!/bin/sh
exec "$im" "\$1" -alpha off -filter Lanczos -resize 400% -filter Triangle -resize 3000x3000 -background black \
  -gravity center -extent 3000x3000 -quality 95 -sampling-factor 1x1 "\$2"
EOF

# Each job as one small script, so the timer and GNU time see the same thing.
job() { # name body
  printf '#!/bin/sh\nset -e\n%s\n' "$2" >"$work/bin/$1"
  chmod +x "$work/bin/$1"
}
o="$work/out"
job ours_headline "exec '$cli' call upscale_image '$(request "$work/photo.jpg" "$o/ours.jpg" "$fit")' >/dev/null"
job vips_headline "exec sh '$work/bin/vips_chain' '$work/photo.jpg' '$o/vips.jpg' '$o/vh'"
job magick_headline "exec sh '$work/bin/magick_chain' '$work/photo.jpg' '$o/magick.jpg'"
job ours_png "exec '$cli' call upscale_image '$(request "$work/photo.jpg" "$o/ours_png.png" '"output_format":"png",')' >/dev/null"
job vips_png "exec vips resize '$work/photo.jpg' '$o/vips.png[compression=1]' 4 --kernel lanczos3"
job magick_png "exec '$im' '$work/photo.jpg' -filter Lanczos -resize 400% -quality 10 '$o/magick.png'"
job ours_wide "exec '$cli' call upscale_image '$(request "$work/wide.jpg" "$o/ours_wide.jpg" "$fit")' >/dev/null"
job vips_wide "exec sh '$work/bin/vips_chain' '$work/wide.jpg' '$o/vips_wide.jpg' '$o/vw'"
job magick_wide "exec sh '$work/bin/magick_chain' '$work/wide.jpg' '$o/magick_wide.jpg'"
job ours_batch "mkdir -p '$o/ours_batch'; exec '$cli' call upscale_batch '$(batch_args "$o/ours_batch")' >/dev/null"
job vips_batch "mkdir -p '$o/vips_batch'
for f in '$work'/batch/*.png; do
  n=\$(basename \"\$f\" .png)
  sh '$work/bin/vips_chain' \"\$f\" '$o/vips_batch/'\"\$n\"_3000.jpg '$o/vb'
done"
job magick_batch "mkdir -p '$o/magick_batch'
for f in '$work'/batch/*.png; do
  n=\$(basename \"\$f\" .png)
  sh '$work/bin/magick_chain' \"\$f\" '$o/magick_batch/'\"\$n\"_3000.jpg
done"

# Two cores: pinned, and the peers told to use two threads.
for script in "$work"/bin/{ours,vips,magick}_*; do
  name="$(basename "$script")"
  printf '#!/bin/sh\nexport VIPS_CONCURRENCY=2 MAGICK_THREAD_LIMIT=2 OMP_NUM_THREADS=2\nexec taskset -c %s "%s"\n' \
    "$two_cores" "$script" >"$work/bin/2c_$name"
  chmod +x "$work/bin/2c_$name"
done

read -r -a groups <<<"${BENCH_GROUPS:-headline png wide batch}"
peers=(ours vips magick)
all_jobs=()
for g in "${groups[@]}"; do for p in "${peers[@]}"; do all_jobs+=("${p}_$g"); done; done
if [[ -n "$two_cores" ]]; then
  for g in "${groups[@]}"; do for p in "${peers[@]}"; do all_jobs+=("2c_${p}_$g"); done; done
fi

# Every command must work before it is timed.
for j in "${all_jobs[@]}"; do "$work/bin/$j" || { echo "$j failed" >&2; exit 1; }; done
echo "outputs: $(for f in ours.jpg ours_png.png ours_wide.jpg; do [[ ! -f "$o/$f" ]] || vipsheader "$o/$f"; done | tr '\n' ';')"

# One timed run: wall seconds and peak resident kB appended to the job's files.
measure() {
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f %M -o "$work/mem.tmp" "$work/bin/$1" >/dev/null
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", (b - a) / 1e9 }' >>"$work/$1.t"
  tail -n 1 "$work/mem.tmp" >>"$work/$1.m"
}
for round in $(seq 1 "$runs"); do
  for j in "${all_jobs[@]}"; do
    [[ "$j" == *batch && "$round" -gt "$batch_runs" ]] && continue
    measure "$j"
  done
done

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
# Every job at most half of libvips' time; on all cores the x4 PNG at most 0.16 and the batch 0.4.
declare -A target=([headline]=0.50 [png]=0.16 [wide]=0.50 [batch]=0.40)
declare -A two_core_target=([headline]=0.50 [png]=0.50 [wide]=0.50 [batch]=0.40)
declare -A mem_target=([headline]=130 [wide]=230)
table() { # prefix title targets
  local -n goal="$3"
  printf '\n%s\n%-9s %9s %9s %9s %9s %9s %7s %9s %9s %8s\n' "$2" job "ours s" "vips s" "magick s" "/vips" "target" "/magick" \
    "ours MB" "vips MB" "MB max"
  for g in "${groups[@]}"; do
    local ours vips magick
    ours=$(median "$work/${1}ours_$g.t"); vips=$(median "$work/${1}vips_$g.t"); magick=$(median "$work/${1}magick_$g.t")
    printf '%-9s %9.3f %9.3f %9.3f %9s %9s %7s %9.0f %9.0f %8s\n' "$g" "$ours" "$vips" "$magick" \
      "$(calc "$ours / $vips")" "<= ${goal[$g]}" "$(calc "$ours / $magick")" \
      "$(calc "$(median "$work/${1}ours_$g.m") / 1024")" "$(calc "$(median "$work/${1}vips_$g.m") / 1024")" \
      "${mem_target[$g]:--}"
  done
}
table "" "all cores ($(nproc)), medians of $runs rounds ($batch_runs for batches)" target
[[ -n "$two_cores" ]] && table "2c_" "two cores ($two_cores), peers at two threads" two_core_target
echo

#!/usr/bin/env bash
# Whole jobs through `velmora_cli call`, side by side with the same jobs in libvips (bench/vips_job:
# one process, one demand-driven pipeline per picture through the C API, no intermediate files)
# and ImageMagick (one `convert`):
#   headline: 1000 x 1000 JPEG photo, x4 Lanczos-3 on the processor, fitted into 3000 x 3000 with
#             black borders, JPEG 95 without chroma subsampling;
#   png:      the same x4 written as PNG, no target;
#   wide:     a 1920 x 1200 JPEG, x4 (7680 x 4800), fitted into 3000 x 3000, JPEG 95;
#   batch:    20 RGBA PNGs of 500 x 500 through upscale_batch with the headline options (libvips:
#             all 20 in one process).
# libvips runs twice, reading its input with random access (faster when the fit shrinks) and
# sequentially (less memory on many cores); our time is compared with the faster of the two, our
# peak memory with the smaller.
# Every job runs on all cores and on two (`taskset -c 2,3`, the peers limited to two threads); the
# wide job of ours also on five, for the speed-up from five cores to all.
# Rounds interleave all commands, so drifting machine load hits them alike; prints medians, peak
# resident memory (GNU time) and our figures as ratios of the peers' against the targets.
# PROGRESS=1 adds two rows per job: `velmora_cli upscale` under `script` (a terminal) with its
# standard output sent to /dev/null ("cli"), and with standard output on the terminal ("progress");
# the difference is the cost of drawing progress.
# Environment: VELMORA_BUILD (set by bench/run.sh), RUNS (rounds, default 5), BATCH_RUNS (default 3),
# TWO_CORES (default "2,3": the cores of the two-core runs; empty skips them), FIVE_CORES (default
# "0-4"; empty skips the five-core run), BENCH_GROUPS (default "headline png wide batch": the jobs
# to time), PROGRESS (default 0).
set -euo pipefail

build="${VELMORA_BUILD:?set VELMORA_BUILD to the bench build folder}"
cli="$build/src/cli/velmora_cli"
vips_job="$build/bench/vips_job"
[[ -x "$vips_job" ]] || { echo "$vips_job is missing: it is built when libvips' headers (libvips-dev) are installed" >&2; exit 1; }
runs="${RUNS:-5}"
batch_runs="${BATCH_RUNS:-3}"
two_cores="${TWO_CORES-2,3}"
five_cores="${FIVE_CORES-0-4}"
progress="${PROGRESS:-0}"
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
batch_pairs="$(for f in "$work"/batch/*.png; do n="$(basename "$f" .png)"; printf "'%s' '%s' " "$f" "$o/vips_batch/${n}_3000.jpg"; done)"
vips_jobs() { # group arguments: the random-access and the sequential row
  job "vips_$1" "${3:-}exec '$vips_job' --access random $2"
  job "vipsseq_$1" "${3:-}exec '$vips_job' --access sequential $2"
}
job ours_headline "exec '$cli' call upscale_image '$(request "$work/photo.jpg" "$o/ours.jpg" "$fit")' >/dev/null"
vips_jobs headline "--target 3000 --quality 95 '$work/photo.jpg' '$o/vips.jpg'"
job magick_headline "exec sh '$work/bin/magick_chain' '$work/photo.jpg' '$o/magick.jpg'"
job ours_png "exec '$cli' call upscale_image '$(request "$work/photo.jpg" "$o/ours_png.png" '"output_format":"png",')' >/dev/null"
vips_jobs png "'$work/photo.jpg' '$o/vips.png'"
job magick_png "exec '$im' '$work/photo.jpg' -filter Lanczos -resize 400% -quality 10 '$o/magick.png'"
job ours_wide "exec '$cli' call upscale_image '$(request "$work/wide.jpg" "$o/ours_wide.jpg" "$fit")' >/dev/null"
vips_jobs wide "--target 3000 --quality 95 '$work/wide.jpg' '$o/vips_wide.jpg'"
job magick_wide "exec sh '$work/bin/magick_chain' '$work/wide.jpg' '$o/magick_wide.jpg'"
job ours_batch "mkdir -p '$o/ours_batch'; exec '$cli' call upscale_batch '$(batch_args "$o/ours_batch")' >/dev/null"
vips_jobs batch "--target 3000 --quality 95 $batch_pairs" "mkdir -p '$o/vips_batch'
"
job magick_batch "mkdir -p '$o/magick_batch'
for f in '$work'/batch/*.png; do
  n=\$(basename \"\$f\" .png)
  sh '$work/bin/magick_chain' \"\$f\" '$o/magick_batch/'\"\$n\"_3000.jpg
done"
# The terminal front end under `script`, which gives it a terminal: standard output to /dev/null
# (no progress line) and on the terminal (progress drawn).
declare -A cli_args=([headline]="'$work/photo.jpg'" [png]="--target none --format png '$work/photo.jpg'"
  [wide]="'$work/wide.jpg'" [batch]="'$work'/batch/*.png")
for g in "${!cli_args[@]}"; do
  job "ourscli_$g" "exec script -qec \"'$cli' upscale --cpu -o '$o/cli_$g' ${cli_args[$g]} >/dev/null\" /dev/null"
  job "oursprog_$g" "exec script -qec \"'$cli' upscale --cpu -o '$o/prog_$g' ${cli_args[$g]}\" /dev/null"
done

# Two cores: pinned, and the peers told to use two threads; five for ours alone.
for script in "$work"/bin/{ours,vips,magick}*_*; do
  name="$(basename "$script")"
  printf '#!/bin/sh\nexport VIPS_CONCURRENCY=2 MAGICK_THREAD_LIMIT=2 OMP_NUM_THREADS=2\nexec taskset -c %s "%s"\n' \
    "$two_cores" "$script" >"$work/bin/2c_$name"
  chmod +x "$work/bin/2c_$name"
done
printf '#!/bin/sh\nexec taskset -c %s "%s"\n' "$five_cores" "$work/bin/ours_wide" >"$work/bin/5c_ours_wide"
chmod +x "$work/bin/5c_ours_wide"

read -r -a groups <<<"${BENCH_GROUPS:-headline png wide batch}"
peers=(ours vips vipsseq magick)
[[ "$progress" == 1 ]] && peers+=(ourscli oursprog)
all_jobs=()
for g in "${groups[@]}"; do for p in "${peers[@]}"; do all_jobs+=("${p}_$g"); done; done
if [[ -n "$two_cores" ]]; then
  for g in "${groups[@]}"; do for p in "${peers[@]}"; do all_jobs+=("2c_${p}_$g"); done; done
fi
[[ -n "$five_cores" && " ${groups[*]} " == *" wide "* ]] && all_jobs+=(5c_ours_wide)

# Every command must work before it is timed.
for j in "${all_jobs[@]}"; do "$work/bin/$j" >/dev/null || { echo "$j failed" >&2; exit 1; }; done
# Sizes, and checksums of ours to compare across builds (the outputs must stay the same bytes).
for f in ours.jpg ours_png.png ours_wide.jpg vips.jpg vips.png vips_wide.jpg; do
  [[ -f "$o/$f" ]] || continue
  printf '%-14s %s' "$f" "$(cd "$o" && vipsheader -f width "$f")x$(cd "$o" && vipsheader -f height "$f")x$(cd "$o" && vipsheader -f bands "$f")"
  [[ "$f" == ours* ]] && printf '  sha256 %s' "$(sha256sum "$o/$f" | cut -c1-16)"
  echo
done
[[ -d "$o/ours_batch" ]] && echo "ours_batch/    sha256 $(cat "$o"/ours_batch/* | sha256sum | cut -c1-16) (all 20 in name order)"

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
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b) ? a : b }'; }
mb() { calc "$(median "$1") / 1024"; }
# Time: ours over the faster libvips row. All cores: every job at most 0.40, the x4 PNG 0.16.
# Two cores: the headline 0.35, the wide job 0.45, the PNG 0.50, the batch 0.40.
declare -A target=([headline]=0.40 [png]=0.16 [wide]=0.40 [batch]=0.40)
declare -A two_core_target=([headline]=0.35 [png]=0.50 [wide]=0.45 [batch]=0.40)
# Memory: at most the smaller libvips row of the same job and core count, and at most these MB.
declare -A mem_cap=([headline]=130 [png]=80 [wide]=230)
declare -A two_core_mem_cap=([png]=80 [wide]=85)
table() { # prefix title targets memory-caps
  local -n goal="$3" cap="$4"
  printf '\n%s\n%-9s %8s %8s %8s %8s %6s %7s %7s %8s %8s %8s %7s  %s\n' "$2" job "ours s" "vips s" "vseq s" "magick s" \
    "/vips" "target" "/magick" "ours MB" "vips MB" "vseq MB" "MB max" "met"
  for g in "${groups[@]}"; do
    local ours vips vseq magick best ratio ours_mb vips_mb vseq_mb mb_max met=""
    ours=$(median "$work/${1}ours_$g.t"); vips=$(median "$work/${1}vips_$g.t"); vseq=$(median "$work/${1}vipsseq_$g.t")
    magick=$(median "$work/${1}magick_$g.t")
    best=$(min "$vips" "$vseq"); ratio=$(calc "$ours / $best")
    ours_mb=$(mb "$work/${1}ours_$g.m"); vips_mb=$(mb "$work/${1}vips_$g.m"); vseq_mb=$(mb "$work/${1}vipsseq_$g.m")
    mb_max=$(min "$vips_mb" "$vseq_mb"); [[ -n "${cap[$g]:-}" ]] && mb_max=$(min "$mb_max" "${cap[$g]}")
    awk -v r="$ratio" -v t="${goal[$g]}" 'BEGIN { exit !(r > t) }' && met+=" time"
    awk -v m="$ours_mb" -v t="$mb_max" 'BEGIN { exit !(m > t) }' && met+=" memory"
    printf '%-9s %8.3f %8.3f %8.3f %8.3f %6s %7s %7s %8.0f %8.0f %8.0f %7.0f  %s\n' "$g" "$ours" "$vips" "$vseq" "$magick" \
      "$ratio" "<= ${goal[$g]}" "$(calc "$ours / $magick")" "$ours_mb" "$vips_mb" "$vseq_mb" "$mb_max" \
      "${met:+missed:}${met:-yes}"
  done
}
progress_table() { # prefix
  [[ "$progress" == 1 ]] || return 0
  printf 'velmora_cli upscale under a terminal, without and with progress:\n%-9s %8s %10s %7s %8s %11s\n' job "cli s" \
    "progress s" "cost" "cli MB" "progress MB"
  for g in "${groups[@]}"; do
    local plain drawn
    plain=$(median "$work/${1}ourscli_$g.t"); drawn=$(median "$work/${1}oursprog_$g.t")
    printf '%-9s %8.3f %10.3f %6s%% %8.0f %11.0f\n' "$g" "$plain" "$drawn" "$(calc "($drawn / $plain - 1) * 100")" \
      "$(mb "$work/${1}ourscli_$g.m")" "$(mb "$work/${1}oursprog_$g.m")"
  done
}
table "" "all cores ($(nproc)), medians of $runs rounds ($batch_runs for batches)" target mem_cap
progress_table ""
if [[ -n "$two_cores" ]]; then
  table "2c_" "two cores ($two_cores), peers at two threads" two_core_target two_core_mem_cap
  progress_table "2c_"
fi
if [[ -n "$five_cores" && -f "$work/5c_ours_wide.t" ]]; then
  all=$(median "$work/ours_wide.t"); five=$(median "$work/5c_ours_wide.t")
  printf '\nwide, ours: %.3f s on all cores, %.3f s on five (%s): %s x faster on all   (target >= 2.4)\n' "$all" "$five" \
    "$five_cores" "$(calc "$five / $all")"
fi
echo

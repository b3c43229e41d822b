#!/usr/bin/env bash
# Batches as catalogues are run: the real engine over 20 pictures of 200 x 200, and the processor
# path over thousands of tiny files.
#   per-image: the engine started once per picture (what a batch did before it had a folder mode);
#   folder:    the engine's own folder mode over the same files (-i DIR -o DIR), once;
#   ours:      `velmora_cli upscale` over the folder, no target (PNG) and with a 3000 target (JPEG).
# Targets: ours without a target at most 1.10 x folder, with the 3000 target at most 1.15 x.
# Then `velmora_cli upscale --cpu` over 1,000 and 10,000 files of 8 x 8: time per file and peak
# resident memory (GNU time); the memory must stay flat, the cost per file under 5 ms.
# Environment: VELMORA_BUILD (set by bench/run.sh), ENGINE_DIR (default: the real engine in
# ../shared/engine beside the source tree), RUNS (rounds, default 3), MANY (default "1000 10000").
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${VELMORA_BUILD:?set VELMORA_BUILD to the bench build folder}"
engine_dir="${ENGINE_DIR:-$here/../../shared/engine}"
runs="${RUNS:-3}"
many="${MANY:-1000 10000}"
[[ -x "$engine_dir/realesrgan-ncnn-vulkan" ]] || { echo "no engine in $engine_dir (set ENGINE_DIR)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR" "$work/app" "$work/pics"

# The program with the engine and its models beside it, as shipped.
cp "$build/src/cli/velmora_cli" "$engine_dir/realesrgan-ncnn-vulkan" "$work/app/"
cp -r "$engine_dir/models" "$work/app/models"
cli="$work/app/velmora_cli"
engine="$work/app/realesrgan-ncnn-vulkan"
model=realesr-animevideov3

im="$(command -v convert-im6.q16 || command -v convert)"
for i in $(seq -w 1 20); do
  "$im" -seed "$i" -size 200x200 plasma:fractal -blur 0x0.6 "$work/pics/p$i.png"
done

now() { date +%s.%N; }
# Seconds of one command, its output dropped.
timed() {
  local start end
  start=$(now)
  "$@" >/dev/null 2>&1
  end=$(now)
  echo "$end - $start" | bc -l
}
median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

per_image() {
  rm -rf "$work/o1" && mkdir -p "$work/o1"
  for f in "$work"/pics/*.png; do
    "$engine" -i "$f" -o "$work/o1/$(basename "$f")" -n "$model" -s 4 -m "$work/app/models" -f png
  done
}
folder() {
  rm -rf "$work/o2" && mkdir -p "$work/o2"
  "$engine" -i "$work/pics" -o "$work/o2" -n "$model" -s 4 -m "$work/app/models" -f png
}
ours_plain() {
  rm -rf "$work/o3"
  "$cli" upscale --model "$model" --scale 4 --target none --format png -o "$work/o3" "$work/pics"
}
ours_target() {
  rm -rf "$work/o4"
  "$cli" upscale --model "$model" --scale 4 --target 3000 --format jpg -o "$work/o4" "$work/pics"
}

declare -A times
for ((r = 0; r < runs; r++)); do
  for job in per_image folder ours_plain ours_target; do
    times[$job]+="$(timed "$job") "
  done
done
declare -A med
for job in per_image folder ours_plain ours_target; do
  med[$job]=$(tr ' ' '\n' <<<"${times[$job]}" | grep . | median)
done
# The engine's results and ours without a target are the same pictures.
same=yes
for f in "$work"/o2/*.png; do
  b="$(basename "$f" .png)"
  cmp -s <("$im" "$f" rgba:-) <("$im" "$work/o3/${b}_upscaled.png" rgba:-) || same=no
done

printf '%-34s %9s %9s\n' "20 x 200 x 200 through the engine" seconds "x folder"
for job in per_image folder ours_plain ours_target; do
  printf '%-34s %9.2f %9.2f\n' "$job" "${med[$job]}" "$(echo "${med[$job]} / ${med[folder]}" | bc -l)"
done
echo "same pixels as the engine's folder run: $same"
echo "targets: ours_plain <= 1.10, ours_target <= 1.15"

# Many tiny files through the processor.
echo
printf '%-34s %9s %12s %12s\n' "tiny files, --cpu" seconds "ms per file" "peak KiB"
for n in $many; do
  dir="$work/many$n"
  mkdir -p "$dir"
  "$im" -size 8x8 plasma:fractal "$dir/seed.png"
  for ((i = 0; i < n; i++)); do ln "$dir/seed.png" "$dir/f$(printf '%05d' "$i").png"; done
  rm "$dir/seed.png"
  rm -rf "$work/om"
  start=$(now)
  /usr/bin/time -f '%M' -o "$work/peak" "$cli" upscale --cpu --scale 2 --target none --format png -o "$work/om" \
    "$dir" >/dev/null 2>&1
  peak=$(tail -1 "$work/peak")
  end=$(now)
  secs=$(echo "$end - $start" | bc -l)
  printf '%-34s %9.2f %12.3f %12s\n' "$n files" "$secs" "$(echo "1000 * $secs / $n" | bc -l)" "$peak"
  rm -rf "$dir" "$work/om"
done

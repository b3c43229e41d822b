#!/usr/bin/env bash
# PNG decode throughput of a 4000 x 4000 RGBA photo-like image: velmora's decoder against plain libpng,
# and our own writer's file with its band index against the same file without it.
set -euo pipefail
bench="${VELMORA_BUILD:?set VELMORA_BUILD to the bench build folder}/bench/decode_bench"
out="$("$bench" --benchmark_format=console --benchmark_counters_tabular=true)"
echo "$out"
echo "$out" | awk '/BM_PngDecode_Velmora\// {v=$2} /BM_PngDecode_Libpng/ {l=$2}
  END { if (v > 0 && l > 0) printf "velmora decode time as a ratio of libpng: %.2f (%.1fx faster)\n", v / l, l / v }'
echo "$out" | awk '/BM_PngDecode_Velmora_OwnEncoderFile\// {i=$2} /BM_PngDecode_Velmora_OwnEncoderFile_NoIndex/ {s=$2}
  END { if (i > 0 && s > 0) printf "own encoder file with band index as a ratio of without: %.2f (%.1fx faster)\n", i / s, s / i }'

#!/usr/bin/env bash
# PNG decode throughput of a 4000 x 4000 RGBA photo-like image: velmora's decoder against plain libpng.
set -euo pipefail
bench="${VELMORA_BUILD:?set VELMORA_BUILD to the bench build folder}/bench/decode_bench"
out="$("$bench" --benchmark_format=console --benchmark_counters_tabular=true)"
echo "$out"
echo "$out" | awk '/BM_PngDecode_Velmora\// {v=$2} /BM_PngDecode_Libpng/ {l=$2}
  END { if (v > 0 && l > 0) printf "velmora decode time as a ratio of libpng: %.2f (%.1fx faster)\n", v / l, l / v }'

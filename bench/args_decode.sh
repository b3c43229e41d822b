#!/usr/bin/env bash
# Argument reading for upscale_image and a 1000-file upscale_batch: our reader and record decoder
# against nlohmann's DOM parse of the same text. Prints times and our time as a ratio of the peer's.
set -euo pipefail
bin="${VELMORA_BUILD:?set VELMORA_BUILD to the bench build folder}/bench/args_decode"
"$bin" --benchmark_format=csv 2>/dev/null | awk -F, '
  NR > 1 { gsub(/"/, "", $1); t[$1] = $3; printf "%-26s %10.0f ns\n", $1, $3 }
  END {
    for (case_ in t) if (case_ ~ /_ours$/) {
      base = case_; sub(/_ours$/, "", base); peer = base "_nlohmann_dom"
      if (peer in t) printf "%-26s ours / nlohmann DOM = %.2f\n", base, t[case_] / t[peer]
    }
  }'

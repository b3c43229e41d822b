#!/usr/bin/env bash
# Starting a child and collecting its output: our process runner against popen. Prints times
# and our time as a ratio of popen's.
set -euo pipefail
bin="${VELMORA_BUILD:?set VELMORA_BUILD to the bench build folder}/bench/process_run"
"$bin" --benchmark_format=csv 2>/dev/null | awk -F, '
  NR > 1 { gsub(/"/, "", $1); t[$1] = $3; printf "%-14s %12.1f %s\n", $1, $3, $5 }
  END {
    for (case_ in t) if (case_ ~ /_ours$/) {
      base = case_; sub(/_ours$/, "", base); peer = base "_popen"
      if (peer in t) printf "%-14s ours / popen = %.2f\n", base, t[case_] / t[peer]
    }
  }'

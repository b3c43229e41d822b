#!/usr/bin/env bash
# The cost of progress reports to a processor job: times without a control, with one and no sink,
# and with a sink writing JSON events, and each as a ratio of the first (expected: within noise).
set -euo pipefail
bin="${VELMORA_BUILD:?set VELMORA_BUILD to the bench build folder}/bench/job_report"
"$bin" --benchmark_format=csv --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true 2>/dev/null | awk -F, '
  NR > 1 && $1 ~ /_median"?$/ { gsub(/"/, "", $1); sub(/_median$/, "", $1); sub(/\/.*/, "", $1); t[$1] = $3; order[++n] = $1 }
  END {
    for (i = 1; i <= n; ++i) printf "%-22s %9.2f ms  ratio %.3f\n", order[i], t[order[i]], t[order[i]] / t["no_control"]
  }'

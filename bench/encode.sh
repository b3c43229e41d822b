#!/usr/bin/env bash
# PNG (4000 x 4000 RGBA) and JPEG (3000 x 3000, quality 95) encode throughput against libpng
# and TurboJPEG. Needs VELMORA_BUILD (set by bench/run.sh).
set -euo pipefail
"${VELMORA_BUILD:?run through bench/run.sh}/bench/encode_bench" --benchmark_min_time=1 "$@"

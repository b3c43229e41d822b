#!/usr/bin/env bash
# Writing a small file into an empty folder and into one of 10,000 files (the folder sweep's cost).
set -euo pipefail
bin="${VELMORA_BUILD:?set VELMORA_BUILD to the bench build folder}/bench/replace_file"
"$bin" --benchmark_format=console 2>/dev/null

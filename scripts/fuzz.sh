#!/usr/bin/env bash
# Runs the libFuzzer targets (ASan + UBSan, clang) from the fixtures' seeds.
# Usage: scripts/fuzz.sh [--runs N | --time SECONDS] [--jobs J] [TARGET...]
#   --runs N      N inputs per target after the seeds, with a fixed seed (what ./test.sh runs)
#   --time S      S seconds per target; new inputs are kept in build/fuzz/corpus/TARGET
#   TARGET        decode_image, dispatch_request, read_metadata, band_reader, whole_job (default: all)
# A crash, a hang (-timeout) or a memory blow-up (-rss_limit_mb) leaves its input in
# build/fuzz/artifacts and ends the script with status 1; add it to the regression fixtures.
set -euo pipefail
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer || true)}
cd "$(dirname "$0")/.."

runs=""
seconds=""
jobs=1
targets=()
while (($#)); do
    case "$1" in
        --runs) runs=$2; shift 2 ;;
        --time) seconds=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        -h|--help) sed -n 2,9p "$0"; exit 0 ;;
        *) targets+=("$1"); shift ;;
    esac
done
((${#targets[@]})) || targets=(decode_image dispatch_request read_metadata band_reader whole_job)
[[ -n "$runs" || -n "$seconds" ]] || seconds=600

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
root=$PWD/build/fuzz
bin=$root/tests/fuzz
seeds=$root/seeds
rm -rf "$seeds"
"$bin/fuzz_seeds" "$seeds"
mkdir -p "$root/artifacts"

status=0
for t in "${targets[@]}"; do
    flags=(-timeout=10 -rss_limit_mb=3072 -max_len=262144 -artifact_prefix="$root/artifacts/${t}-" -print_final_stats=1)
    # A band file is read through small buffers and a picture of at most a megapixel: any larger
    # allocation was sized from a length the file cannot back.
    [[ "$t" == band_reader ]] && flags+=(-malloc_limit_mb=64)
    if [[ -n "$runs" ]]; then
        corpus=$(mktemp -d)
        flags+=(-runs="$runs" -seed=1)
    else
        corpus=$root/corpus/$t
        mkdir -p "$corpus"
        flags+=(-max_total_time="$seconds" -jobs="$jobs" -workers="$jobs")
    fi
    echo "== fuzz $t"
    start=$(date +%s)
    # Parallel jobs write their logs (fuzz-N.log) into the working folder.
    mkdir -p "$root/logs-$t"
    if ! (cd "$root/logs-$t" && "$bin/fuzz_$t" "${flags[@]}" "$corpus" "$seeds/$t" >"$root/$t.log" 2>&1); then
        status=1
        tail -n 40 "$root/$t.log"
    fi
    grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "$root/$t.log" | tail -n 2 || true
    echo "   $(($(date +%s) - start)) s"
    [[ -n "$runs" ]] && rm -rf "$corpus"
done
exit $status

#!/bin/bash
# Times focalis-stack on the real focus series (10 JPEG frames, 2048 x 1536), on one worker
# thread and on all, three runs each; the best run counts.
#   bench/engine/time_focalis_stack.sh [BUILD_DIR] [SERIES_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
series=${2:-/work/shared/data/pcb-series}
tool=$build/bin/focalis-stack
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

TIMEFORMAT='%R'
for threads in 1 0; do
    best=
    for run in 1 2 3; do
        t=$( { time "$tool" -o "$out/sharp.bmp" -m "$out/model.bmp" -j "$threads" "$series"/*.JPG 2>/dev/null; } 2>&1 )
        if [[ -z $best ]] || (( $(echo "$t < $best" | bc) )); then best=$t; fi
    done
    echo "focalis-stack -j $threads: ${best} s (best of 3)"
done

#!/bin/bash
# focalis-stack on the real focus series (10 JPEG frames, 2048 x 1536), the sharp image written
# as BMP, PNG and TIFF; the runs alternate so that all see the same machine load, and the best
# of five counts. Prints each time and its ratio to the BMP run.
#   bench/imgtools/time_png_output.sh [BUILD_DIR] [SERIES_DIR] [FRAMES]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
series=${2:-$here/../../../shared/data/pcb-series}
frames=${3:-10}
tool=$build/bin/focalis-stack
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
mapfile -t inputs < <(ls "$series"/*.JPG | head -n "$frames")

formats=(bmp png tif)
declare -A best
for round in 1 2 3 4 5; do
    for format in "${formats[@]}"; do
        start=$(date +%s.%N)
        "$tool" -o "$out/sharp.$format" "${inputs[@]}" 2>/dev/null
        t=$(echo "$(date +%s.%N) - $start" | bc)
        if [[ -z ${best[$format]:-} ]] || (( $(echo "$t < ${best[$format]}" | bc) )); then best[$format]=$t; fi
    done
done
for format in "${formats[@]}"; do
    printf '%d frames -o sharp.%s: %.3f s (best of 5), %.2f x the BMP run\n' "${#inputs[@]}" "$format" \
        "${best[$format]}" "$(echo "${best[$format]} / ${best[bmp]}" | bc -l)"
done

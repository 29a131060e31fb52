#!/bin/bash
# Times focalis-stack on the real focus series with and without --align, in one run and on the
# same frames, on all cores; the runs alternate so that both see the same machine load. The
# best of five counts; alignment's share is the difference over the aligned time.
#   bench/engine/time_alignment.sh [BUILD_DIR] [SERIES_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
series=${2:-/work/shared/data/pcb-series}
tool=$build/bin/focalis-stack
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

seconds() {
    local start end
    start=$(date +%s.%N)
    "$tool" "$@" -o "$out/sharp.bmp" -m "$out/model.bmp" "$series"/*.JPG 2>/dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}

plain=
aligned=
for run in 1 2 3 4 5; do
    t=$(seconds -j 0)
    if [[ -z $plain ]] || (( $(echo "$t < $plain" | bc) )); then plain=$t; fi
    t=$(seconds -j 0 --align)
    if [[ -z $aligned ]] || (( $(echo "$t < $aligned" | bc) )); then aligned=$t; fi
done
printf 'focalis-stack -j 0:         %.3f s (best of 5)\n' "$plain"
printf 'focalis-stack -j 0 --align: %.3f s (best of 5)\n' "$aligned"
printf 'alignment: %.3f s, %.0f %% of the aligned run\n' "$(echo "$aligned - $plain" | bc)" \
    "$(echo "100 * ($aligned - $plain) / $aligned" | bc -l)"

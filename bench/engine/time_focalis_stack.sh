#!/bin/bash
# Times focalis-stack on the real focus series (10 JPEG frames, 2048 x 1536), on one worker
# thread and on all, without and with --align, writing the results in every output format: the
# README's command (sharp image PNG, height map BMP), then both in PNG, BMP, JPEG and TIFF.
# All runs alternate so that all see the same machine load; the best and the median of ROUNDS
# (default 5) count. Alignment's share is the difference over the aligned time (best of each).
#   bench/engine/time_focalis_stack.sh [BUILD_DIR] [SERIES_DIR] [ROUNDS]
# FOCALIS_BENCH_OUTPUTS chooses the outputs: words SHARP:MODEL or FORMAT (both in it).
# The heights between layers (--heights, a .gsf) are timed the same way against the plain run
# on all cores.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
series=${2:-/work/shared/data/pcb-series}
rounds=${3:-5}
outputs=${FOCALIS_BENCH_OUTPUTS:-png:bmp png bmp jpg tif}
tool=$build/bin/focalis-stack
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

runs=("-j 1" "-j 0" "-j 1 --align" "-j 0 --align" "-j 0 --heights")
declare -A times
for ((round = 0; round < rounds; round++)); do
    for output in $outputs; do
        sharp=${output%%:*} model=${output##*:}
        for args in "${runs[@]}"; do
            rm -f "$out"/sharp.* "$out"/model.* "$out"/heights.gsf
            start=$(date +%s.%N)
            # shellcheck disable=SC2086
            "$tool" ${args/--heights/--heights $out/heights.gsf} -o "$out/sharp.$sharp" -m "$out/model.$model" "$series"/*.JPG 2>/dev/null
            times["$output $args"]+="$(echo "$(date +%s.%N) - $start" | bc) "
        done
    done
done
best() { tr ' ' '\n' | grep . | sort -n | head -1; }
median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
for output in $outputs; do
    sharp=${output%%:*} model=${output##*:}
    for args in "${runs[@]}"; do
        printf 'focalis-stack %-12s -> %s, model %s: %.3f s best, %.3f s median of %d\n' "$args" "$sharp" "$model" \
            "$(best <<<"${times["$output $args"]}")" "$(median <<<"${times["$output $args"]}")" "$rounds"
    done
    for threads in 1 0; do
        plain=$(best <<<"${times["$output -j $threads"]}")
        aligned=$(best <<<"${times["$output -j $threads --align"]}")
        printf 'alignment on -j %s -> %s, model %s: %.3f s, %.0f %% of the aligned run\n' "$threads" "$sharp" "$model" \
            "$(echo "$aligned - $plain" | bc)" "$(echo "100 * ($aligned - $plain) / $aligned" | bc -l)"
    done
    plain=$(best <<<"${times["$output -j 0"]}")
    heights=$(best <<<"${times["$output -j 0 --heights"]}")
    printf 'heights between layers on -j 0 -> %s, model %s: %.2f x the plain run\n' "$sharp" "$model" \
        "$(echo "$heights / $plain" | bc -l)"
done

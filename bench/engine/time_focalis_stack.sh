#!/bin/bash
# Times focalis-stack on the real focus series (10 JPEG frames, 2048 x 1536), on one worker
# thread and on all, without and with --align; the four runs alternate so that all see the same
# machine load, and the best of five counts. Alignment's share is the difference over the
# aligned time. The heights between layers (--heights) are timed the same way against the plain
# run on all cores.
#   bench/engine/time_focalis_stack.sh [BUILD_DIR] [SERIES_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
series=${2:-/work/shared/data/pcb-series}
tool=$build/bin/focalis-stack
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

runs=("-j 1" "-j 0" "-j 1 --align" "-j 0 --align" "-j 0 --heights")
declare -A best
for round in 1 2 3 4 5; do
    for args in "${runs[@]}"; do
        start=$(date +%s.%N)
        # shellcheck disable=SC2086
        "$tool" ${args/--heights/--heights $out/heights.gsf} -o "$out/sharp.bmp" -m "$out/model.bmp" "$series"/*.JPG 2>/dev/null
        t=$(echo "$(date +%s.%N) - $start" | bc)
        if [[ -z ${best[$args]:-} ]] || (( $(echo "$t < ${best[$args]}" | bc) )); then best[$args]=$t; fi
    done
done
for args in "${runs[@]}"; do
    printf 'focalis-stack %-12s %.3f s (best of 5)\n' "$args:" "${best[$args]}"
done
for threads in 1 0; do
    plain=${best["-j $threads"]}
    aligned=${best["-j $threads --align"]}
    printf 'alignment on -j %s: %.3f s, %.0f %% of the aligned run\n' "$threads" "$(echo "$aligned - $plain" | bc)" \
        "$(echo "100 * ($aligned - $plain) / $aligned" | bc -l)"
done
printf 'heights on -j 0: %.2f x the plain run\n' "$(echo "${best["-j 0 --heights"]} / ${best["-j 0"]}" | bc -l)"

#!/bin/bash
# Times focalis-stack on the real focus series (10 JPEG frames, 2048 x 1536), on one worker
# thread and on all, without and with --align, writing the results in every output format: the
# README's command (sharp image PNG, height map BMP), then both in PNG, BMP, JPEG and TIFF.
# All runs alternate so that all see the same machine load; the best and the median of ROUNDS
# (default 5) count. Alignment's share is the difference over the aligned time (best of each),
# its cost the aligned run's best over the plain one's, with the peak memory of each (largest of
# the rounds).
#   bench/engine/time_focalis_stack.sh [BUILD_DIR] [SERIES_DIR] [ROUNDS]
# FOCALIS_BENCH_OUTPUTS chooses the outputs: words SHARP:MODEL or FORMAT (both in it).
# The heights between layers (--heights, a .gsf) are timed the same way against the plain run
# on all cores.
# FOCALIS_BENCH_BEFORE names another build whose focalis-stack takes turns with this one's, for
# before/after figures from the same run (its heights are not timed).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
series=${2:-/work/shared/data/pcb-series}
rounds=${3:-5}
outputs=${FOCALIS_BENCH_OUTPUTS:-png:bmp png bmp jpg tif}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
declare -A tools=([now]=$build/bin/focalis-stack)
[[ -n ${FOCALIS_BENCH_BEFORE:-} ]] && tools[before]=$FOCALIS_BENCH_BEFORE/bin/focalis-stack

runs=("-j 1" "-j 0" "-j 1 --align" "-j 0 --align" "-j 0 --heights")
declare -A times memory
for ((round = 0; round < rounds; round++)); do
    for output in $outputs; do
        sharp=${output%%:*} model=${output##*:}
        for args in "${runs[@]}"; do
            for build in "${!tools[@]}"; do
                [[ $build == before && $args == *--heights* ]] && continue
                rm -f "$out"/sharp.* "$out"/model.* "$out"/heights.gsf
                start=$(date +%s.%N)
                # shellcheck disable=SC2086
                /usr/bin/time -f %M -o "$out/peak" "${tools[$build]}" ${args/--heights/--heights $out/heights.gsf} \
                    -o "$out/sharp.$sharp" -m "$out/model.$model" "$series"/*.JPG 2>/dev/null
                key="$build $output $args"
                times["$key"]+="$(echo "$(date +%s.%N) - $start" | bc) "
                peak=$(tail -1 "$out/peak")
                ((peak > ${memory["$key"]:-0})) && memory["$key"]=$peak
            done
        done
    done
done
best() { tr ' ' '\n' | grep . | sort -n | head -1; }
median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
for build in "${!tools[@]}"; do
    for output in $outputs; do
        sharp=${output%%:*} model=${output##*:}
        for args in "${runs[@]}"; do
            key="$build $output $args"
            [[ -z ${times["$key"]:-} ]] && continue
            printf '%-6s focalis-stack %-12s -> %s, model %s: %.3f s best, %.3f s median of %d, %d MB at most\n' \
                "$build" "$args" "$sharp" "$model" "$(best <<<"${times["$key"]}")" \
                "$(median <<<"${times["$key"]}")" "$rounds" "$((memory["$key"] / 1024))"
        done
        for threads in 1 0; do
            plain=$(best <<<"${times["$build $output -j $threads"]}")
            aligned=$(best <<<"${times["$build $output -j $threads --align"]}")
            printf '%-6s alignment on -j %s -> %s, model %s: %.3f s, %.0f %% of the aligned run, aligned %.2f x plain, memory %.2f x\n' \
                "$build" "$threads" "$sharp" "$model" "$(echo "$aligned - $plain" | bc)" \
                "$(echo "100 * ($aligned - $plain) / $aligned" | bc -l)" "$(echo "$aligned / $plain" | bc -l)" \
                "$(echo "${memory["$build $output -j $threads --align"]} / ${memory["$build $output -j $threads"]}" | bc -l)"
        done
    done
done
for output in $outputs; do
    sharp=${output%%:*} model=${output##*:}
    plain=$(best <<<"${times["now $output -j 0"]}")
    heights=$(best <<<"${times["now $output -j 0 --heights"]}")
    plainMedian=$(median <<<"${times["now $output -j 0"]}")
    heightsMedian=$(median <<<"${times["now $output -j 0 --heights"]}")
    printf 'heights between layers on -j 0 -> %s, model %s: %.2f x the plain run (best), %.2f x (median)\n' \
        "$sharp" "$model" "$(echo "$heights / $plain" | bc -l)" "$(echo "$heightsMedian / $plainMedian" | bc -l)"
done

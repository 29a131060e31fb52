#!/bin/bash
# A whole focalis-stack run against the single-threaded plain arithmetic (bench_reference_run,
# the engine benchmark's reference) on the same frames: 8 BMP frames of 2000 x 1500, generated
# once with focalis-sample. Each repetition times the reference, then each build's run, so that
# the machine's load falls on all alike; the figures are medians of RUNS repetitions (default 7)
# and the ratio is the reference's time over the run's, per repetition, its median reported with
# the lowest and highest. The reference's time leaves out the decoding; the run's is everything:
# start, reading, merging and writing the sharp image and the height map.
#
#   bench/engine/whole_run_ratio.sh BUILD [OTHER_BUILD] [RUNS]
#
# FOCALIS_BENCH_OUTPUTS chooses the outputs: words SHARP:MODEL or FORMAT, default "png:bmp bmp".
# FOCALIS_BENCH_THREADS: focalis-stack's -j, default 0 (all the CPUs it may use).
# FOCALIS_BENCH_OUT: the folder the results go to, default a new one in /tmp. The writes are
# synced, so on a disk that others keep busy the sync's wait can outweigh the rest of the run;
# a folder on tmpfs (/dev/shm) leaves the disk out.
set -euo pipefail
build=$(cd "$1" && pwd)
other=${2:+$(cd "$2" && pwd)}
runs=${3:-7}
outputs=${FOCALIS_BENCH_OUTPUTS:-png:bmp bmp}
threads=${FOCALIS_BENCH_THREADS:-0}
series=${FOCALIS_BENCH_SERIES:-/tmp/focalis-bench}/bmp2000
out=$(mktemp -d ${FOCALIS_BENCH_OUT:+-p "$FOCALIS_BENCH_OUT"})
trap 'rm -rf "$out"' EXIT

source "$(dirname "$0")/bench_common.sh"
make_series "$build" "$series" 8 2000 1500 bmp
frames=("$series"/*.bmp)
builds=("$build")
[[ -n $other ]] && builds+=("$other")
echo "8 BMP 2000x1500, focalis-stack -j $threads, $(nproc) CPUs online, load $(cut -d' ' -f1-3 /proc/loadavg), results in $out"

seconds() { echo "($2 - $1) / 1000000000" | bc -l; }

for output in $outputs; do
    sharp=${output%%:*} model=${output##*:}
    : >"$out/reference"
    for i in "${!builds[@]}"; do : >"$out/$i.t"; : >"$out/$i.r"; : >"$out/$i.m"; done
    for ((k = 0; k < runs; k++)); do
        reference=$("$build/bin/bench_reference_run" "${frames[@]}")
        echo "$reference" >>"$out/reference"
        for i in "${!builds[@]}"; do
            rm -f "$out"/sharp.* "$out"/model.*
            start=$(date +%s%N)
            /usr/bin/time -f %M -o "$out/peak" "${builds[$i]}/bin/focalis-stack" -j "$threads" \
                -o "$out/sharp.$sharp" -m "$out/model.$model" "${frames[@]}"
            end=$(date +%s%N)
            t=$(seconds "$start" "$end")
            echo "$t" >>"$out/$i.t"
            echo "$reference / $t" | bc -l >>"$out/$i.r"
            tail -1 "$out/peak" >>"$out/$i.m"
        done
    done
    printf -- "-> %s, model %s: reference %.3f s\n" "$sharp" "$model" "$(median <"$out/reference")"
    for i in "${!builds[@]}"; do
        printf "  [%s] %.3f s, %.2f x the reference (%.2f .. %.2f), %d MB\n" "${builds[$i]}" \
            "$(median <"$out/$i.t")" "$(median <"$out/$i.r")" "$(sort -n "$out/$i.r" | head -1)" \
            "$(sort -n "$out/$i.r" | tail -1)" $(($(sort -n "$out/$i.m" | tail -1) / 1024))
    done
done

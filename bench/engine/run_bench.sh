#!/bin/bash
# Whole runs of focalis-stack, today's build against another (for example main's, built in a
# separate folder), alternately on the same frames so that the machine's load falls on both:
# median wall time of RUNS runs, its spread (slowest less fastest over the median), MP-layers per
# second (frame pixels times frames per second of wall time) and peak memory, and the ratio of
# the two builds. Each series is written in every output format: the README's command (sharp
# image PNG, height map BMP), then both in PNG, BMP, JPEG and TIFF; writing a 4000 x 3000 PNG
# costs more than merging a frame, so the format is part of every figure.
#
#   bench/engine/run_bench.sh BUILD [OTHER_BUILD] [RUNS]
#
# FOCALIS_BENCH_OUTPUTS chooses the outputs: words SHARP:MODEL or FORMAT (both in it), default
# "png:bmp png bmp jpg tif".
#
# Series: the real pcb series (10 JPEG 2048 x 1536), and, generated once into
# ${FOCALIS_BENCH_SERIES:-/tmp/focalis-bench} with focalis-sample, 30 PNG 4000 x 3000 and
# 20 JPEG 6000 x 4000.
set -euo pipefail
build=$(cd "$1" && pwd)
other=${2:+$(cd "$2" && pwd)}
runs=${3:-5}
outputs=${FOCALIS_BENCH_OUTPUTS:-png:bmp png bmp jpg tif}
pcb=${FOCALIS_PCB_SERIES:-$(cd "$(dirname "$0")/../../.." && pwd)/shared/data/pcb-series}
series=${FOCALIS_BENCH_SERIES:-/tmp/focalis-bench}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

source "$(dirname "$0")/bench_common.sh"
make_series "$build" "$series/png4000" 30 4000 3000 png
make_series "$build" "$series/jpg6000" 20 6000 4000 jpg

# One timed run: prints "seconds peak_kilobytes".
run_once() { # build threads sharp_format model_format frames...
    local tool=$1/bin/focalis-stack threads=$2 sharp=$3 model=$4
    shift 4
    local start end
    rm -f "$out"/sharp.* "$out"/model.*
    start=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$out/time" "$tool" -j "$threads" -o "$out/sharp.$sharp" -m "$out/model.$model" "$@"
    end=$(date +%s%N)
    echo "$(echo "($end - $start) / 1000000000" | bc -l) $(cat "$out/time")"
}


spread() { sort -n | awk '{v[NR]=$1} END {print v[NR] - v[1]}'; }

bench() { # label threads megapixels frames...
    local label=$1 threads=$2 mp=$3
    shift 3
    local output
    for output in $outputs; do
        bench_output "$label" "$threads" "$mp" "${output%%:*}" "${output##*:}" "$@"
    done
}

bench_output() { # label threads megapixels sharp_format model_format frames...
    local label=$1 threads=$2 mp=$3 sharp=$4 model=$5
    shift 5
    local builds=("$build") i k
    [[ -n $other ]] && builds+=("$other")
    for i in "${!builds[@]}"; do : >"$out/$i.t"; : >"$out/$i.m"; done
    for ((k = 0; k < runs; k++)); do
        for i in "${!builds[@]}"; do
            read -r t m < <(run_once "${builds[$i]}" "$threads" "$sharp" "$model" "$@")
            echo "$t" >>"$out/$i.t"
            echo "$m" >>"$out/$i.m"
        done
    done
    local line="$label -j $threads -> $sharp, model $model:" medians=()
    for i in "${!builds[@]}"; do
        local t m s
        t=$(median <"$out/$i.t")
        s=$(spread <"$out/$i.t")
        m=$(sort -n "$out/$i.m" | tail -1)
        medians+=("$t")
        line+=$(printf "  [%s] %.3f s ±%.0f %% %.0f MP-layers/s %d MB" "${builds[$i]}" "$t" \
            "$(echo "50 * $s / $t" | bc -l)" "$(echo "$mp / $t" | bc -l)" $((m / 1024)))
    done
    if [[ -n $other ]]; then
        line+=$(printf "  speed-up %.2f" "$(echo "${medians[1]} / ${medians[0]}" | bc -l)")
    fi
    echo "$line"
}

bench "pcb series" 0 31.457 "$pcb"/*.JPG
bench "pcb series" 1 31.457 "$pcb"/*.JPG
bench "one 2048x1536 JPEG" 0 3.146 "$pcb"/pcb_000.JPG
bench "30 PNG 4000x3000" 0 360 "$series"/png4000/*.png
bench "20 JPEG 6000x4000" 0 480 "$series"/jpg6000/*.jpg

#!/bin/bash
# focalis-stack against enfuse (Hugin's exposure and focus fusion) in its focus-stacking mode, in
# one run on the same frames: each repetition runs both, so that the machine's load falls on
# both alike. Figures are the medians of RUNS repetitions (default 3) of the wall time, the
# ratio enfuse / focalis-stack per repetition (median, lowest and highest) and the peak memory
# of each (/usr/bin/time, largest of the repetitions).
#
#   bench/engine/enfuse_compare.sh BUILD [RUNS]
#
# Series: (a) the real pcb series (10 JPEG 2048 x 1536), (b) 20 PNG 4000 x 3000 generated once
# with focalis-sample into ${FOCALIS_BENCH_SERIES:-/tmp/focalis-bench}; both written as PNG.
# enfuse picks each pixel from the frame of the highest local contrast, as the layer stack does:
# no exposure or saturation weight, a hard mask (no blending) and a 5-pixel contrast window.
# focalis-stack writes the sharp image only, as enfuse writes its one picture.
#
# enfuse is for this benchmark alone, not a build or test dependency; on Debian:
#   sudo apt-get install -y enfuse
# FOCALIS_BENCH_OUT: the folder the results go to (default a new one in /tmp); FOCALIS_BENCH_THREADS:
# focalis-stack's -j (default 0, all). enfuse takes what OpenMP gives it (OMP_NUM_THREADS).
set -euo pipefail
if ! command -v enfuse >/dev/null; then
    echo "enfuse is missing: install Debian's package for this benchmark (sudo apt-get install -y enfuse)" >&2
    exit 1
fi
build=$(cd "$1" && pwd)
runs=${2:-3}
threads=${FOCALIS_BENCH_THREADS:-0}
pcb=${FOCALIS_PCB_SERIES:-$(cd "$(dirname "$0")/../../.." && pwd)/shared/data/pcb-series}
series=${FOCALIS_BENCH_SERIES:-/tmp/focalis-bench}/png4000x20
out=$(mktemp -d ${FOCALIS_BENCH_OUT:+-p "$FOCALIS_BENCH_OUT"})
trap 'rm -rf "$out"' EXIT

source "$(dirname "$0")/bench_common.sh"
make_series "$build" "$series" 20 4000 3000 png
echo "$(enfuse --version | head -1); focalis-stack -j $threads; $(nproc) CPUs online, load $(cut -d' ' -f1-3 /proc/loadavg)"


# One timed run: appends its seconds to $out/$1.t and its peak kilobytes to $out/$1.m.
timed() { # tag command...
    local tag=$1 start end
    shift
    rm -f "$out"/result.*
    start=$(date +%s%N)
    /usr/bin/time -f %M -o "$out/peak" "$@" >/dev/null 2>"$out/log" || {
        cat "$out/log" >&2
        return 1
    }
    end=$(date +%s%N)
    echo "($end - $start) / 1000000000" | bc -l >>"$out/$tag.t"
    tail -1 "$out/peak" >>"$out/$tag.m"
}

compare() { # label frames...
    local label=$1 k
    shift
    : >"$out/ours.t" && : >"$out/ours.m" && : >"$out/enfuse.t" && : >"$out/enfuse.m" && : >"$out/ratio"
    for ((k = 0; k < runs; k++)); do
        timed ours "$build/bin/focalis-stack" -j "$threads" -o "$out/result.png" "$@"
        timed enfuse enfuse --exposure-weight=0 --saturation-weight=0 --contrast-weight=1 --hard-mask \
            --contrast-window-size=5 --output="$out/result.png" "$@"
        echo "$(tail -1 "$out/enfuse.t") / $(tail -1 "$out/ours.t")" | bc -l >>"$out/ratio"
    done
    printf "%s -> PNG: focalis-stack %.3f s %d MB, enfuse %.3f s %d MB; enfuse / focalis-stack %.1f x (%.1f .. %.1f)\n" \
        "$label" "$(median <"$out/ours.t")" $(($(sort -n "$out/ours.m" | tail -1) / 1024)) \
        "$(median <"$out/enfuse.t")" $(($(sort -n "$out/enfuse.m" | tail -1) / 1024)) \
        "$(median <"$out/ratio")" "$(sort -g "$out/ratio" | head -1)" "$(sort -g "$out/ratio" | tail -1)"
}

compare "pcb series (10 JPEG 2048x1536)" "$pcb"/*.JPG
compare "20 PNG 4000x3000" "$series"/*.png

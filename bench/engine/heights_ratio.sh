#!/bin/bash
# The price of --heights in a whole focalis-stack run: the pcb series (10 JPEG frames, 2048 x
# 1536) merged on all cores into the sharp image (PNG) and the height map (BMP), without and with
# the heights between layers (.gsf), the runs taking turns so that the machine's load falls on
# both alike. Everything counts: start, reading, merging, the heights' fit and fill, writing
# and putting the files in place over those of the run before, as repeated runs to the same
# names do. The figures are medians of ROUNDS (default 21); the ratio is the heights run's
# median over the plain run's.
#
#   bench/engine/heights_ratio.sh [BUILD] [ROUNDS] [OTHER_BUILD]
#
# With OTHER_BUILD its runs take turns with BUILD's too, for before/after figures from the same
# rounds. FOCALIS_BENCH_SERIES names another series folder (*.JPG); FOCALIS_BENCH_OUT the folder
# the results go to (default a new one in /dev/shm, which leaves the disk out).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
rounds=${2:-21}
other=${3:+$(cd "$3" && pwd)}
series=${FOCALIS_BENCH_SERIES:-$here/../../../shared/data/pcb-series}
out=$(mktemp -d -p "${FOCALIS_BENCH_OUT:-/dev/shm}")
trap 'rm -rf "$out"' EXIT
frames=("$series"/*.JPG)
builds=("$build")
[[ -n $other ]] && builds+=("$other")
echo "${#frames[@]} frames of $series, $(nproc) CPUs online, load $(cut -d' ' -f1-3 /proc/loadavg)"

source "$(dirname "$0")/bench_common.sh"
for i in "${!builds[@]}"; do : >"$out/$i.plain"; : >"$out/$i.heights"; done
for ((k = 0; k < rounds; k++)); do
    for i in "${!builds[@]}"; do
        for kind in plain heights; do
            extra=()
            [[ $kind == heights ]] && extra=(--heights "$out/h.gsf")
            start=$(date +%s%N)
            "${builds[$i]}/bin/focalis-stack" -o "$out/s.png" -m "$out/m.bmp" "${extra[@]}" "${frames[@]}"
            end=$(date +%s%N)
            echo "($end - $start) / 1000000000" | bc -l >>"$out/$i.$kind"
        done
    done
done
for i in "${!builds[@]}"; do
    plain=$(median <"$out/$i.plain") heights=$(median <"$out/$i.heights")
    printf '[%s] plain %.3f s, --heights %.3f s: %.2f x (medians of %d)\n' "${builds[$i]}" "$plain" \
        "$heights" "$(echo "$heights / $plain" | bc -l)" "$rounds"
done

#!/bin/bash
# The sharp images of the halo series (blend_quality) and of the pcb series, made by the layer
# pick, the seamless blend and Debian's enfuse (measurement only: apt-get install enfuse) in its
# two focus-stacking modes, and their figures: PSNR against the truth and the moat around the
# particles per series, the high-pass deviation of flat board areas of the pcb series against a
# raw frame's.
#
#   bench/engine/compare_blend.sh BUILD [OUT]
#
# OUT (default a temporary folder) keeps the series and the images.
set -euo pipefail
build=$(cd "$1" && pwd)
out=${2:-$(mktemp -d)}
mkdir -p "$out"
pcb=${FOCALIS_PCB_SERIES:-$(cd "$(dirname "$0")/../../.." && pwd)/shared/data/pcb-series}
quality=$build/bin/blend_quality
stack=$build/bin/focalis-stack
# enfuse's focus stacking: contrast alone, with a hard mask on a 5-pixel window, or its soft mask.
enfuse_hard=(--exposure-weight=0 --saturation-weight=0 --contrast-weight=1 --hard-mask --contrast-window-size=5)
enfuse_soft=(--exposure-weight=0 --saturation-weight=0 --contrast-weight=1 --soft-mask --contrast-window-size=5)

methods="layer seamless enfuse-hard enfuse-soft"

make_all() { # dir align frames...; enfuse takes the frames as focalis-stack lays them
    local dir=$1 align=$2
    shift 2
    "$stack" $align --blend layer -o "$dir/layer.png" "$@" >/dev/null
    "$stack" $align --blend seamless -o "$dir/seamless.png" "$@" >/dev/null
    if [[ -n $align ]]; then
        mkdir -p "$dir/aligned"
        "$build/bin/align_series" "$dir/aligned" "$@"
        set -- "$dir"/aligned/*.png
    fi
    enfuse "${enfuse_hard[@]}" -o "$dir/enfuse-hard.tif" "$@" 2>/dev/null
    enfuse "${enfuse_soft[@]}" -o "$dir/enfuse-soft.tif" "$@" 2>/dev/null
}

image_of() { # dir method
    if [[ -f $1/$2.png ]]; then echo "$1/$2.png"; else echo "$1/$2.tif"; fi
}

echo "| series | method | PSNR dB | darkest ring around the particles, less the truth |"
echo "|---|---|---|---|"
for kind in particles steps line; do
    dir=$out/$kind
    mkdir -p "$dir"
    "$quality" series "$kind" "$dir"
    make_all "$dir" "" "$dir"/frame_*.png
    for m in $methods; do
        image=$(image_of "$dir" "$m")
        moat=-
        [[ $kind == particles ]] && moat=$("$quality" moat "$image" "$dir/truth.png" "$dir/features.txt")
        echo "| $kind | $m | $("$quality" psnr "$image" "$dir/truth.png") | $moat |"
    done
done

# Flat board areas of the pcb series (x,y,w,h in pixels of its 2048 x 1536 frames).
flat=${FOCALIS_FLAT_AREAS:-"1720,800,160,160 320,120,160,160 1640,240,160,110"}
dir=$out/pcb
mkdir -p "$dir"
make_all "$dir" --align "$pcb"/*.JPG
# The raw frame: the first (the geometry of the results), and the one sharpest on the board.
cp "$(ls "$pcb"/*.JPG | head -1)" "$dir/frame.jpg"
echo
mean_of() { awk '{s=0; for(i=1;i<=NF;i++) s+=$i; print s/NF}'; }
base=$("$quality" highpass "$dir/frame.jpg" $flat | mean_of)
sharpest=$dir/frame.jpg sharpest_mean=$base
for f in "$dir"/aligned/*.png; do
    m=$("$quality" highpass "$f" $flat | mean_of)
    if (( $(echo "$m > $sharpest_mean" | bc -l) )); then sharpest=$f sharpest_mean=$m; fi
done
echo "| pcb | high-pass std per area ($flat) | mean | against frame 0 | against $(basename "$sharpest") |"
echo "|---|---|---|---|---|"
for m in frame $methods; do
    image=$dir/frame.jpg
    [[ $m != frame ]] && image=$(image_of "$dir" "$m")
    values=$("$quality" highpass "$image" $flat)
    mean=$(echo "$values" | mean_of)
    echo "| $m | $values | $mean | $(echo "$mean / $base" | bc -l | cut -c1-5) | $(echo "$mean / $sharpest_mean" | bc -l | cut -c1-5) |"
done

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

make_all() { # dir align frames...
    local dir=$1 align=$2
    shift 2
    "$stack" $align --blend layer -o "$dir/layer.png" "$@" >/dev/null
    "$stack" $align --blend seamless -o "$dir/seamless.png" "$@" >/dev/null
    enfuse "${enfuse_hard[@]}" -o "$dir/enfuse-hard.tif" "$@" 2>/dev/null
    enfuse "${enfuse_soft[@]}" -o "$dir/enfuse-soft.tif" "$@" 2>/dev/null
}

image_of() { # dir method
    if [[ -f $1/$2.png ]]; then echo "$1/$2.png"; else echo "$1/$2.tif"; fi
}

echo "| series | method | PSNR dB | moat mean / darkest (grey levels) |"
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
flat=${FOCALIS_FLAT_AREAS:-"60,1300,200,150 1700,80,250,150 900,1380,220,120"}
dir=$out/pcb
mkdir -p "$dir"
make_all "$dir" --align "$pcb"/*.JPG
cp "$(ls "$pcb"/*.JPG | head -1)" "$dir/frame.jpg"
echo
echo "| pcb | high-pass std per area ($flat) | mean | against the frame |"
echo "|---|---|---|---|"
base=$("$quality" highpass "$dir/frame.jpg" $flat | awk '{s=0; for(i=1;i<=NF;i++) s+=$i; print s/NF}')
for m in frame $methods; do
    image=$dir/frame.jpg
    [[ $m != frame ]] && image=$(image_of "$dir" "$m")
    values=$("$quality" highpass "$image" $flat)
    mean=$(echo "$values" | awk '{s=0; for(i=1;i<=NF;i++) s+=$i; print s/NF}')
    echo "| $m | $values | $mean | $(echo "$mean / $base" | bc -l | cut -c1-5) |"
done

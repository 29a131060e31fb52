# Shared by the whole-run benchmarks (sourced): a generated series made once, and the median.

# make_series BUILD DIR FRAMES WIDTH HEIGHT FORMAT: the frames of focalis-sample in DIR, written
# once and kept for later runs (DIR/done marks a finished series).
make_series() {
    local build=$1 dir=$2
    if [[ ! -f $dir/done ]]; then
        rm -rf "$dir"
        "$build/bin/focalis-sample" -o "$dir" -n "$3" -W "$4" -H "$5" -f "$6"
        touch "$dir/done"
    fi
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

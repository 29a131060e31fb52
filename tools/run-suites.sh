#!/bin/sh
# Runs every ctest label of a build folder side by side, each on a virtual X server of its own:
# GUI suites on one server would fight over focus and the active window, so inside a suite the
# cases run one after another, while the suites themselves share the machine's cores.
# Usage: run-suites.sh BUILD_DIR
set -eu
build=${1:-build}
logs="$build/suite-logs"
rm -rf "$logs"
mkdir -p "$logs"
export LIBGL_ALWAYS_SOFTWARE=1
labels=$(ctest --test-dir "$build" --print-labels | sed -n 's/^  *//p' | grep -v '^Test project' || true)
[ -n "$labels" ] || { echo "no test labels in $build" >&2; exit 1; }

# Suites that open no window may also run their cases side by side.
headless=" engine cli measure "
cores=$(nproc)

# Explicit server numbers: xvfb-run -a picks the first free one and races when started in parallel.
display=$((120 + $$ % 300))
# Cases without a label run as a suite of their own, so that none is left out.
for label in $labels unlabelled; do
    if [ "$label" = unlabelled ]; then select="-LE ."; else select="-L ^$label\$"; fi
    case "$headless" in *" $label "*) jobs=$cores ;; *) jobs=1 ;; esac
    (
        status=0
        # shellcheck disable=SC2086
        xvfb-run -n "$display" -s "-screen 0 1600x1200x24 -nolisten tcp" \
            ctest --test-dir "$build" $select -j "$jobs" --output-on-failure --timeout 600 \
            >"$logs/$label.log" 2>&1 || status=$?
        echo "$status" >"$logs/$label.rc"
    ) &
    display=$((display + 1))
done
wait

failed=""
for label in $labels unlabelled; do
    rc=$(cat "$logs/$label.rc")
    if [ "$rc" -ne 0 ]; then
        failed="$failed $label"
        echo "===== $label: failed (exit $rc)"
        cat "$logs/$label.log"
    else
        summary=$(grep -E 'tests passed|tests failed|No tests were found' "$logs/$label.log" | tail -n 1 || true)
        echo "===== $label: ${summary:-passed}"
    fi
done
if [ -n "$failed" ]; then
    echo "failed suites:$failed" >&2
    exit 1
fi
echo "all suites passed"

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

# One suite on a server of its own. The server picks a free display itself (-displayfd), so
# that suites started together, or beside other users of the machine, never race for one.
# -noreset: by default the server resets when its last client leaves, and a case starting during
# that reset cannot connect; the cases of a suite come one after another, so each would risk it.
run_suite() {
    label=$1
    select=$2
    jobs=$3
    display_file="$logs/$label.display"
    : >"$display_file"
    Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp -noreset 3>"$display_file" 2>"$logs/$label.xvfb" &
    server=$!
    waited=0
    while [ ! -s "$display_file" ] && [ "$waited" -lt 300 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    if [ ! -s "$display_file" ]; then
        echo "Xvfb did not start" >"$logs/$label.log"
        cat "$logs/$label.xvfb" >>"$logs/$label.log"
        kill "$server" 2>/dev/null || true
        return 1
    fi
    status=0
    # shellcheck disable=SC2086
    DISPLAY=":$(head -n 1 "$display_file")" \
        ctest --test-dir "$build" $select -j "$jobs" --output-on-failure --timeout 600 \
        >"$logs/$label.log" 2>&1 || status=$?
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    return "$status"
}

# Cases without a label run as a suite of their own, so that none is left out.
for label in $labels unlabelled; do
    if [ "$label" = unlabelled ]; then select="-LE ."; else select="-L ^$label\$"; fi
    case "$headless" in *" $label "*) jobs=$cores ;; *) jobs=1 ;; esac
    (
        status=0
        run_suite "$label" "$select" "$jobs" || status=$?
        echo "$status" >"$logs/$label.rc"
    ) &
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

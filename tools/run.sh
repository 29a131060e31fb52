#!/bin/sh
# Installs what is missing, builds Focalis 3D, prepares a sample focus series in its Image
# folder and starts it. FOCALIS_TEST_CAMERA=1 asks for the built-in test camera to be offered
# among the video devices; SANE's own test scanner is offered beside the system's scanners.
set -eu
cd "$(dirname "$0")/.."
./tools/setup-debian.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Only what running needs; tools/test.sh builds the suites and benchmarks too.
cmake --build build --target focalis-run
if [ ! -d build/bin/Image/sample ]; then
    ./build/bin/focalis-sample -o build/bin/Image/sample -n 8 -W 800 -H 600
fi
# SANE reads its configuration from the first folder of SANE_CONFIG_DIR that has the file; the
# trailing colon lets the system's folder serve the real scanners' own files.
if [ -z "${SANE_CONFIG_DIR:-}" ] && [ -f /etc/sane.d/test.conf ]; then
    sane=build/sane-config
    mkdir -p "$sane"
    { cat /etc/sane.d/dll.conf 2>/dev/null || true; echo test; } > "$sane/dll.conf"
    # The test scanner's pages: a colour pattern instead of a black sheet.
    sed -e 's/^mode .*/mode Color/' -e 's/^test-picture .*/test-picture "Color pattern"/' \
        /etc/sane.d/test.conf > "$sane/test.conf"
    SANE_CONFIG_DIR="$PWD/$sane:"
    export SANE_CONFIG_DIR
fi
FOCALIS_TEST_CAMERA=1 exec ./build/bin/Focalis3D

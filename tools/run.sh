#!/bin/sh
# Installs what is missing, builds Focalis 3D, prepares a sample focus series in its Image
# folder and starts it. FOCALIS_TEST_CAMERA=1 asks for the built-in test camera to be offered
# among the video devices.
set -eu
cd "$(dirname "$0")/.."
./tools/setup-debian.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Only what running needs; tools/test.sh builds the suites and benchmarks too.
cmake --build build --target focalis-run
if [ ! -d build/bin/Image/sample ]; then
    ./build/bin/focalis-sample -o build/bin/Image/sample -n 8 -W 800 -H 600
fi
FOCALIS_TEST_CAMERA=1 exec ./build/bin/Focalis3D

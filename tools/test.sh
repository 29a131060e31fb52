#!/bin/sh
# Installs what is missing, builds Focalis 3D and runs every test suite under a virtual X
# server with Mesa's software OpenGL.
set -eu
cd "$(dirname "$0")/.."
./tools/setup-debian.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
export LIBGL_ALWAYS_SOFTWARE=1
xvfb-run -a -s "-screen 0 1600x1200x24" ctest --test-dir build --output-on-failure --timeout 600

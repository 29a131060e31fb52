#!/bin/sh
# Installs what is missing, builds Focalis 3D and runs every test suite under a virtual X
# server with Mesa's software OpenGL.
set -eu
cd "$(dirname "$0")/.."
./tools/setup-debian.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
exec ./tools/run-suites.sh build

#!/bin/sh
# The engine's worker pool and pipeline, the image layer's codecs and the V4L2 device under AddressSanitizer and
# the undefined-behaviour sanitizer: an exception crossing worker threads, a crafted header's
# arithmetic. Only the suites that need no window are built, so that it fits a small machine.
set -eu
cd "$(dirname "$0")/.."
./tools/setup-debian.sh
launcher=""
command -v ccache >/dev/null 2>&1 && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
# shellcheck disable=SC2086
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFOCALIS_BUILD_BENCH=OFF \
    -DFOCALIS_ASAN=ON -DFOCALIS_UBSAN=ON $launcher
cmake --build build-sanitize --target engine_tests imgcodecs_tests imgtools_disk_tests video_v4l2_tests
export ASAN_OPTIONS=detect_leaks=1
export QT_QPA_PLATFORM=offscreen
build-sanitize/bin/engine_tests --gtest_filter='WorkerPool*:CpuCount*:Pipeline*:Stack*:Sharpness*'
build-sanitize/bin/imgcodecs_tests
build-sanitize/bin/imgtools_disk_tests
# The V4L2 device behind its emulated driver: a source freed while a dialog still holds it.
build-sanitize/bin/video_v4l2_tests

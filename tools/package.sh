#!/bin/sh
# Installs what is missing, builds the Debian packages of Focalis 3D from a copy of the sources
# in build/package/focalis3d and leaves them in build/package: focalis3d (the program and its
# tools), libmensulo1 and libmensulo-dev. ccache serves the build where it is installed.
set -eu
cd "$(dirname "$0")/.."
./tools/setup-debian.sh debhelper dpkg-dev
root=$PWD
out=$root/build/package
src=$out/focalis3d
rm -rf "$src"
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mkdir -p "$src"
# The same folder every time, so that the compiler cache knows the build again.
tar -C "$root" --exclude=./.git --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$src" -xf -
if command -v ccache >/dev/null 2>&1; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    # debhelper gives the build a home folder of its own: keep the user's cache and settings.
    CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
    export CCACHE_DIR
    config=$(ccache -sv 2>/dev/null | sed -n 's/^Config file: *//p')
    if [ -z "${CCACHE_CONFIGPATH:-}" ] && [ -n "$config" ] && [ -f "$config" ]; then
        CCACHE_CONFIGPATH=$config
        export CCACHE_CONFIGPATH
    fi
fi
DEB_BUILD_OPTIONS="parallel=${FOCALIS_JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}"
export DEB_BUILD_OPTIONS
(cd "$src" && dpkg-buildpackage -us -uc -b)
ls "$out"/*.deb

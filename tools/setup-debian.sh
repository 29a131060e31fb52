#!/bin/sh
# Installs, from Debian's packages, what building, running and testing Focalis 3D needs.
# Only missing packages are installed; apt-get runs as root or through sudo. Packages named as
# arguments are wanted too (tools/package.sh names what building the Debian package needs).
set -eu
packages="cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev qt6-image-formats-plugins qt6-translations-l10n
  libgl-dev libglu1-mesa-dev mesa-utils libgl1-mesa-dri
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth fonts-dejavu-core
  libsane-dev sane-utils libv4l-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-video-dev libjpeg62-turbo-dev libpng-dev libdeflate-dev
  cups printer-driver-cups-pdf poppler-utils imagemagick desktop-file-utils
  libgwyddion20-dev libglib2.0-dev libtiff-dev
  $*"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=900 update
$sudo apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends $missing

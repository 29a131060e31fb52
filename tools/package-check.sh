#!/bin/sh
# CI: builds the Debian packages (tools/package.sh), checks them with lintian and the desktop
# entry and AppStream validators, installs them, stacks the sample series with the installed
# focalis-stack, starts the installed program from its menu entry under a virtual X server with
# a fresh home folder and checks that its working folders and the sample series appear there,
# then removes the packages again. Runs as root or through sudo, like tools/setup-debian.sh.
set -eu
cd "$(dirname "$0")/.."
./tools/setup-debian.sh debhelper dpkg-dev lintian appstream desktop-file-utils dex x11-utils
./tools/package.sh

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
apt_get() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@"; }
packages="focalis3d libmensulo1 libmensulo-dev"
appid=com.example.focalis3d
out=$PWD/build/package
arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
work=$(mktemp -d)
installed=""
cleanup() {
    status=$?
    if [ -n "$installed" ]; then apt_get purge -y $packages >/dev/null || status=1; fi
    rm -rf "$work"
    exit $status
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() { echo "package-check: $*" >&2; exit 1; }

echo "== lintian"
lintian --fail-on error --display-info "$out/focalis3d_${version}_$arch.changes"

echo "== install"
# A copy left by an earlier run would make apt keep its files.
for p in $packages; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        apt_get purge -y "$p" >/dev/null
    fi
done
installed=yes
apt_get install -y "$out/focalis3d_${version}_$arch.deb" "$out/libmensulo1_${version}_$arch.deb" \
    "$out/libmensulo-dev_${version}_$arch.deb"

echo "== desktop entry and AppStream metadata"
desktop-file-validate "/usr/share/applications/$appid.desktop"
appstreamcli validate --no-net "/usr/share/metainfo/$appid.metainfo.xml"
for size in 16 22 24 32 48 64 128 256; do
    [ -s "/usr/share/icons/hicolor/${size}x$size/apps/$appid.png" ] || fail "no ${size}x$size icon"
done
for page in Focalis3D focalis-stack focalis-sample focalis-measure; do
    man -w "$page" >/dev/null || fail "no manual page $page"
done

echo "== installed focalis-stack on the sample series"
sample=/usr/share/focalis3d/sample
focalis-stack -o "$work/sharp.png" -m "$work/model.bmp" "$sample"/sample_*.png
focalis-stack --align -o "$work/aligned.png" "$sample"/sample_*.png
[ -s "$work/sharp.png" ] && [ -s "$work/model.bmp" ] && [ -s "$work/aligned.png" ] ||
    fail "focalis-stack wrote no results"

echo "== a program against the installed libMensulo"
printf '#include <Mensulo.h>\nint main(void) { return GetPixelLine(0, 0, 3, 4) == 5.0f ? 0 : 1; }\n' \
    > "$work/mensulo.c"
cc -o "$work/mensulo" "$work/mensulo.c" -lMensulo
"$work/mensulo" || fail "libMensulo measured a 3-4-5 line wrongly"

echo "== installed program started from its menu entry, fresh home folder"
home=$work/home
mkdir -p "$home"
export LIBGL_ALWAYS_SOFTWARE=1
# Waits (at most a minute) for the main window, takes a picture of it and ends the
# program by the process id its window gives.
cat > "$work/start.sh" <<'EOS'
#!/bin/sh
set -eu
dex "/usr/share/applications/$1.desktop"
window=""
tries=0
while [ -z "$window" ]; do
    tries=$((tries + 1))
    [ $tries -le 120 ] || { echo "package-check: the main window did not appear" >&2; exit 1; }
    sleep 0.5
    window=$(xwininfo -root -tree | sed -n 's/^ *\(0x[0-9a-f]*\) "VARNIK Focalis 3D".*/\1/p' | head -n 1)
    if [ -n "$window" ] && ! xwininfo -id "$window" | grep -q "Map State: IsViewable"; then
        window=""
    fi
done
sleep 2 # the first frames of the window
import -window "$window" "$2"
pid=$(xprop -id "$window" _NET_WM_PID | sed -n 's/.* = \([0-9]*\)$/\1/p')
[ -n "$pid" ] || { echo "package-check: the window gives no process id" >&2; exit 1; }
kill "$pid"
EOS
chmod +x "$work/start.sh"
env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR HOME="$home" \
    timeout 180 xvfb-run -a -s "-screen 0 1280x900x24" "$work/start.sh" "$appid" "$out/installed-menu-start.png"
data=$home/.local/share/Focalis3D
for folder in Config Image Model3D; do
    [ -d "$data/$folder" ] || fail "no $folder in the data folder $data"
done
for frame in "$sample"/*; do
    cmp "$frame" "$data/Image/sample/$(basename "$frame")" || fail "the sample series was not copied"
done
[ ! -e /usr/bin/Config ] && [ ! -e /usr/bin/Image ] || fail "working folders made beside /usr/bin"
echo "working folders in $data:"
ls "$data" "$data/Image/sample"
echo "screen: $out/installed-menu-start.png"

echo "== remove"
apt_get purge -y $packages
installed=""
[ ! -e /usr/bin/Focalis3D ] || fail "the program is still installed"
echo "package-check: all checks passed"

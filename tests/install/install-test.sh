#!/bin/sh
# Installs a build tree as a package manager would and checks the result:
#   1. `cmake --install BUILD --prefix /usr` into a temporary DESTDIR: the
#      links in usr/bin reach the programs, Tada.wav lies beside tessaro, the
#      desktop entry, the AppStream metadata and the systemd user unit are
#      valid and name what was installed;
#   2. `cpack -G DEB` builds the package, which carries the same files and
#      its shared-library dependencies;
#   3. dpkg installs the package into an empty temporary root and removes it
#      again, leaving nothing behind.
# usage: install-test.sh BUILD_DIR CMAKE CPACK
set -eu

build=$1
cmake=$2
cpack=$3
app_id=io.tessaro.Tessaro
programs="tessaro tessaro-dataserver fire-cli"

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaro-install.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The sorted paths of every file and link below a root, relative to it.
files_below() {
    (cd "$1" && find usr -type f -o -type l) | LC_ALL=C sort
}

# Checks the layout below the root $1 of an installation with prefix /usr.
check_layout() {
    root=$1
    for program in $programs; do
        link="$root/usr/bin/$program"
        [ -L "$link" ] || fail "$link is not a symbolic link"
        case $(readlink "$link") in
            /*) fail "$link points to an absolute path, which breaks below another root" ;;
        esac
        target=$(readlink -f "$link")
        [ -f "$target" ] && [ -x "$target" ] || fail "$link does not lead to a program"
        [ "$(basename "$target")" = "$program" ] || fail "$link leads to $target"
    done
    program_folder=$(dirname "$(readlink -f "$root/usr/bin/tessaro")")
    [ "$(head -c 4 "$program_folder/Tada.wav")" = RIFF ] ||
        fail "no Tada.wav beside tessaro in $program_folder"
    grep -qx 'ExecStart=/usr/bin/tessaro --headless --debug-log' \
        "$root/usr/lib/systemd/user/tessaro.service" ||
        fail "the user unit does not start /usr/bin/tessaro --headless --debug-log"
}

echo "== cmake --install --prefix /usr into a temporary DESTDIR"
destdir="$work/destdir"
DESTDIR="$destdir" "$cmake" --install "$build" --prefix /usr >"$work/install.log" ||
    { cat "$work/install.log"; fail "cmake --install failed"; }
check_layout "$destdir"

echo "== desktop entry and icon"
desktop="$destdir/usr/share/applications/$app_id.desktop"
desktop-file-validate "$desktop"
icon=$(sed -n 's/^Icon=//p' "$desktop")
[ -s "$destdir/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
    fail "the desktop entry's icon $icon is not installed"
exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
[ -L "$destdir/usr/bin/$exec_program" ] || fail "the desktop entry starts $exec_program"

echo "== AppStream metadata"
metainfo="$destdir/usr/share/metainfo/$app_id.metainfo.xml"
appstreamcli validate --no-net "$metainfo"
grep -q "<id>$app_id</id>" "$metainfo" || fail "the metadata's id is not $app_id"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
    fail "the metadata does not launch $app_id.desktop"

echo "== systemd user unit"
unit="$destdir/usr/lib/systemd/user/tessaro.service"
for line in 'Restart=on-failure' 'WantedBy=default.target' 'StandardOutput=journal' \
    'StandardError=journal'; do
    grep -qx "$line" "$unit" || fail "the user unit lacks $line"
done
if command -v systemd-analyze >/dev/null 2>&1; then
    # verify wants the program on this machine: the copy starts the one
    # installed below DESTDIR. It reports a bad key without failing, so
    # anything it says is a fault.
    mkdir "$work/unit"
    sed "s|^ExecStart=/usr/|ExecStart=$destdir/usr/|" "$unit" >"$work/unit/tessaro.service"
    report=$(systemd-analyze verify --man=no --generators=no "$work/unit/tessaro.service" 2>&1) ||
        fail "systemd-analyze verify: $report"
    [ -z "$report" ] || fail "systemd-analyze verify: $report"
else
    echo "systemd-analyze is missing: only the unit's keys were checked"
fi

echo "== cpack -G DEB"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
set -- "$work"/package/tessaro_*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "cpack made no single tessaro_*.deb"
deb=$1
[ "$(dpkg-deb --field "$deb" Package)" = tessaro ] || fail "the package is not named tessaro"
[ "$(dpkg-deb --field "$deb" Section)" = net ] || fail "the package's section is not net"
[ -n "$(dpkg-deb --field "$deb" Maintainer)" ] || fail "the package has no maintainer"
depends=$(dpkg-deb --field "$deb" Depends)
for library in libqt6widgets6 libcurl4 libsqlite3-0; do
    case $depends in
        *"$library"*) ;;
        *) fail "the package does not depend on $library: $depends" ;;
    esac
done

echo "== dpkg -i and -r in a temporary root"
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkg_in_root() {
    dpkg --root="$root" --force-not-root --force-depends --log="$work/dpkg.log" "$@"
}
dpkg_in_root -i "$deb" >"$work/dpkg-install.log" 2>&1 ||
    { cat "$work/dpkg-install.log"; fail "dpkg -i failed"; }
[ "$(dpkg-query --root="$root" -W -f='${Status}' tessaro)" = "install ok installed" ] ||
    fail "dpkg does not list tessaro as installed"
check_layout "$root"
files_below "$destdir" >"$work/installed-files"
files_below "$root" >"$work/package-files"
diff -u "$work/installed-files" "$work/package-files" ||
    fail "the package's files differ from those of cmake --install"
dpkg_in_root -r tessaro >"$work/dpkg-remove.log" 2>&1 ||
    { cat "$work/dpkg-remove.log"; fail "dpkg -r failed"; }
[ ! -e "$root/usr" ] || fail "files left after dpkg -r: $(find "$root/usr" | head -n 5)"

echo "== install checks passed"

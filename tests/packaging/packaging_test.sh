#!/usr/bin/env bash
# The installed application, seen as a user's system sees it.
#
#   packaging_test.sh install BUILD_DIR   `cmake --install` into a scratch DESTDIR, then uninstall
#   packaging_test.sh deb BUILD_DIR       the Debian packages: control fields and contents
#
# Both check the desktop entry, the AppStream metadata and the icons, and that the installed
# program finds its window module. Exit 77 (skipped) when a validator is not installed.
set -euo pipefail

mode=${1:?mode}
build=$(realpath "${2:?build dir}")
app=org.harlume.Harlume
sizes=(16 24 32 48 64 128 256 512)

for tool in desktop-file-validate appstreamcli file; do
  command -v "$tool" > /dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
if [ "$mode" = deb ]; then
  for tool in cpack dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" > /dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
  done
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/harlume-packaging.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2> /dev/null || true; wait "$server_pid" 2> /dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect_files ROOT FILE... — ROOT holds exactly these regular files.
expect_files() {
  local root=$1
  shift
  local want got
  want=$(printf '%s\n' "$@" | sort)
  got=$(cd "$root" && find . -type f -printf '%P\n' | sort)
  [ "$want" = "$got" ] || fail "files under $root differ from the expected list:
$(diff <(echo "$want") <(echo "$got") || true)"
}

# check_desktop_files SHARE — the entry, the metadata and the icons under SHARE (a share/ folder).
check_desktop_files() {
  local share=$1 entry=$1/applications/$app.desktop size
  desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
  grep -qx 'Name=Harlume' "$entry" || fail "the entry's Name is not Harlume"
  grep -q '^Comment=.' "$entry" || fail "the entry has no Comment"
  grep -qx "Icon=$app" "$entry" || fail "the entry's Icon is not $app"
  grep -qx 'Exec=harlume' "$entry" || fail "the entry does not start the window mode (Exec=harlume)"
  grep -Eq '^Categories=(.*;)?Network;(.*;)?FileTransfer;' "$entry" || fail "the entry is not in Network;FileTransfer"

  local report
  report=$(appstreamcli validate --no-net "$share/metainfo/$app.metainfo.xml" 2>&1) \
    || fail "appstreamcli validate: $report"
  if grep -Eq '^[IWE]: ' <<< "$report"; then fail "appstreamcli reports issues: $report"; fi
  grep -q "<launchable type=\"desktop-id\">$app.desktop</launchable>" "$share/metainfo/$app.metainfo.xml" \
    || fail "the metadata does not launch $app.desktop"

  grep -q '<svg' "$share/icons/hicolor/scalable/apps/$app.svg" || fail "the scalable icon is not an SVG"
  for size in "${sizes[@]}"; do
    file -b "$share/icons/hicolor/${size}x${size}/apps/$app.png" | grep -q "^PNG image data, $size x $size," \
      || fail "the ${size}x${size} icon is not a $size x $size PNG"
  done
}

# expect_window_line PROGRAM TEXT — PROGRAM in window mode on a display that cannot be opened logs
# one "no window" line holding TEXT, then serves.
expect_window_line() {
  local program=$1 text=$2 err=$scratch/program.err i
  : > "$err"
  env -u WAYLAND_DISPLAY DISPLAY=:99999 HOME="$scratch" TMPDIR="$scratch" \
    "$program" -addr 127.0.0.1:0 > /dev/null 2> "$err" &
  server_pid=$!
  for ((i = 0; i < 400; i++)); do   # up to 20 s
    grep -q 'serving headless' "$err" && break
    kill -0 "$server_pid" 2> /dev/null || break
    sleep 0.05
  done
  grep -qF "$text" "$err" || fail "$program: no window line with '$text'; it logged: $(cat "$err")"
  kill "$server_pid" 2> /dev/null || true
  wait "$server_pid" 2> /dev/null || true
  server_pid=""
}

desktop_files=("share/applications/$app.desktop" "share/metainfo/$app.metainfo.xml"
  "share/icons/hicolor/scalable/apps/$app.svg")
for size in "${sizes[@]}"; do desktop_files+=("share/icons/hicolor/${size}x${size}/apps/$app.png"); done
module=harlume-window-gtk.so

case "$mode" in
install)
  root=$scratch/root
  DESTDIR=$root cmake --install "$build" --prefix /opt/harlume-test > /dev/null
  prefix=$root/opt/harlume-test
  expect_files "$prefix" bin/harlume "lib/harlume/$module" "${desktop_files[@]}"
  check_desktop_files "$prefix/share"
  # The module is found from the program's own folder, and its absence is named.
  expect_window_line "$prefix/bin/harlume" "GTK cannot open the display"
  mv "$prefix/lib/harlume/$module" "$scratch/"
  expect_window_line "$prefix/bin/harlume" "the window module is not installed (looked for $prefix/bin/$module and $prefix/lib/harlume/$module)"
  mv "$scratch/$module" "$prefix/lib/harlume/"

  DESTDIR=$root cmake -DCMAKE_INSTALL_PREFIX=/opt/harlume-test -P "$build/uninstall.cmake" > /dev/null
  expect_files "$prefix"
  if [ -e "$prefix/lib/harlume" ]; then fail "uninstall left lib/harlume behind"; fi
  ;;
deb)
  cpack --config "$build/CPackConfig.cmake" -B "$scratch/packages" > "$scratch/cpack.log" 2>&1 \
    || { cat "$scratch/cpack.log"; fail "cpack failed"; exit 1; }
  version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
  program_deb=$(ls "$scratch/packages/harlume_${version}_"*.deb)
  desktop_deb=$(ls "$scratch/packages/harlume-desktop_${version}_"*.deb)
  field() { dpkg-deb -f "$1" "$2"; }
  gui='gtk|gdk|webkit|javascriptcore|x11|xcb|wayland|cairo|pango|glib|gstreamer|soup'

  # The program's package: nothing graphical among its hard dependencies.
  [ "$(field "$program_deb" Package)" = harlume ] || fail "first package is not named harlume"
  depends=$(field "$program_deb" Depends)
  grep -q 'libc6' <<< "$depends" || fail "harlume's Depends were not computed: '$depends'"
  grep -q 'libboost-json' <<< "$depends" || fail "harlume does not depend on Boost.JSON: '$depends'"
  if grep -Eiq "$gui" <<< "$depends $(field "$program_deb" Pre-Depends)"; then
    fail "harlume depends on a GUI library: '$depends'"
  fi
  [ "$(field "$program_deb" Recommends)" = harlume-desktop ] || fail "harlume does not recommend harlume-desktop"
  for f in Version Architecture Maintainer Description Section; do
    [ -n "$(field "$program_deb" "$f")" ] || fail "harlume has no $f field"
  done
  mkdir -p "$scratch/program" "$scratch/desktop"
  dpkg-deb -x "$program_deb" "$scratch/program"
  dpkg-deb -x "$desktop_deb" "$scratch/desktop"
  expect_files "$scratch/program" usr/bin/harlume

  # The window's package: the toolkit, and exactly this version of the program.
  depends=$(field "$desktop_deb" Depends)
  grep -q "harlume (= $version)" <<< "$depends" || fail "harlume-desktop does not depend on harlume $version"
  for lib in libgtk-3-0 libwebkit2gtk-4.1-0; do
    grep -q "$lib" <<< "$depends" || fail "harlume-desktop does not depend on $lib: '$depends'"
  done
  expect_files "$scratch/desktop" "usr/lib/harlume/$module" "${desktop_files[@]/#/usr/}"
  check_desktop_files "$scratch/desktop/usr/share"

  # Both unpacked together, as dpkg lays them out: the program finds the module.
  cp -a "$scratch/desktop/usr/." "$scratch/program/usr/"
  expect_window_line "$scratch/program/usr/bin/harlume" "GTK cannot open the display"
  ;;
*)
  echo "unknown mode $mode" >&2
  exit 2
  ;;
esac

[ "$failures" = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all checks passed"

#!/usr/bin/env bash
# The installed application, seen as a user's system sees it.
#
#   packaging_test.sh install BUILD_DIR   `cmake --install` into a scratch DESTDIR, then uninstall
#   packaging_test.sh deb BUILD_DIR       the Debian packages: control fields, contents, lintian, and
#                                         the service as systemd reads it and as it starts the program
#
# Both check the desktop entry, the AppStream metadata, the icons and the manual page, and that the
# installed program finds its window module. Exit 77 (skipped) when a validator is not installed.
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

# check_manual_page PAGE — the gzipped manual page renders without a groff warning, and names its
# sections and options.
check_manual_page() {
  local page=$1 text warnings section
  for tool in man lexgrog; do
    command -v "$tool" > /dev/null || { fail "$tool is not installed (man-db)"; return; }
  done
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 > "$scratch/man.txt") \
    || fail "man -l $page failed: $warnings"
  [ -z "$warnings" ] || fail "man -l $page warns: $warnings"
  text=$(cat "$scratch/man.txt")
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS' ENVIRONMENT FILES EXAMPLES 'SEE ALSO'; do
    grep -qx "$section" <<< "$text" || fail "the manual page has no $section section"
  done
  for word in -addr -headless -root -help 0.0.0.0:9460 lanfile-root.txt TMPDIR HOME 'harlume@'; do
    grep -qF -- "$word" <<< "$text" || fail "the manual page does not mention $word"
  done
  lexgrog "$page" | grep -q ': "harlume - ' || fail "lexgrog finds no whatis line in $page"
}

# check_lintian DEB — lintian with its default profile reports no error and no warning; its
# informational lines are shown.
check_lintian() {
  local deb=$1 report
  command -v lintian > /dev/null || { fail "lintian is not installed"; return; }
  # lintian exits non-zero when it finds errors: its report is what counts.
  report=$(lintian --display-info "$deb" 2>&1 | grep -v '^running with root privileges' || true)
  [ -z "$report" ] || echo "lintian $(basename "$deb"):"$'\n'"$report"
  if grep -Eq '^[EW]: ' <<< "$report"; then fail "lintian reports errors or warnings for $(basename "$deb")"; fi
}

# start_as_unit UNIT BINARY ADDR ROOT — starts BINARY with the ExecStart words of UNIT, each
# ${NAME} filled in as systemd does for a braced variable (one word, blanks and all), with
# HARLUME_ADDR=ADDR and HARLUME_ROOT=ROOT; HOME and TMPDIR in the scratch folder. Sets server_pid
# and leaves the standard output in $scratch/unit.out, the log in $scratch/unit.err.
start_as_unit() {
  local unit=$1 binary=$2 addr=$3 root=$4 line word
  local -a words=() command=()
  line=$(sed -n 's/^ExecStart=//p' "$unit")
  read -r -a words <<< "$line"
  for word in "${words[@]}"; do
    word=${word//"\${HARLUME_ADDR}"/$addr}
    word=${word//"\${HARLUME_ROOT}"/$root}
    command+=("$word")
  done
  [ "${command[0]}" = /usr/bin/harlume ] || fail "the unit does not start /usr/bin/harlume: $line"
  command[0]=$binary
  : > "$scratch/unit.out"
  HOME=$scratch/home TMPDIR=$scratch "${command[@]}" > "$scratch/unit.out" 2> "$scratch/unit.err" &
  server_pid=$!
}

# stop_server — stops the program that start_as_unit started; its exit status is in $exit_status.
stop_server() {
  kill "$server_pid" 2> /dev/null || true
  exit_status=0
  wait "$server_pid" 2> /dev/null || exit_status=$?
  server_pid=""
}

# expect_unit_serves UNIT BINARY ROOT SHARED — the unit's command line with HARLUME_ROOT=ROOT
# serves, and shares the folder SHARED.
expect_unit_serves() {
  local unit=$1 binary=$2 root=$3 shared=$4 port="" info i
  start_as_unit "$unit" "$binary" 127.0.0.1:0 "$root"
  for ((i = 0; i < 400; i++)); do   # up to 20 s
    port=$(sed -n 's/^HARLUME_PORT=//p' "$scratch/unit.out")
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2> /dev/null || break
    sleep 0.05
  done
  if [ -z "$port" ]; then
    fail "the unit's command line (HARLUME_ROOT='$root') did not serve: $(cat "$scratch/unit.err")"
  else
    info=$(curl -sS --max-time 10 "http://127.0.0.1:$port/lanfile/info") || fail "no answer on port $port"
    grep -qF "\"root\":\"$shared\"" <<< "$info" \
      || fail "the unit's command line (HARLUME_ROOT='$root') shares the wrong folder: $info"
  fi
  stop_server
}

# check_service ROOT — the service in the unpacked tree ROOT: systemd-analyze verify accepts it (the
# program's path and the manual page pointed into ROOT), its command line shares the folder its
# user chose before or the one set in its settings, and a folder that is not there stops it with
# the status that the unit does not restart on.
check_service() {
  local root=$1 unit=$1/lib/systemd/system/harlume@.service units=$scratch/units report status i
  command -v systemd-analyze > /dev/null || { fail "systemd-analyze is not installed (systemd)"; return; }
  [ -f "$unit" ] || { fail "no harlume@.service in the package"; return; }
  grep -qx 'User=%i' "$unit" || fail "the unit does not run as the user it is named for"
  grep -qx 'Restart=on-failure' "$unit" || fail "the unit does not restart on failure"
  grep -Eqx 'RestartPreventExitStatus=(.* )?2( .*)?' "$unit" || fail "the unit restarts after a bad command line"
  if grep -q '^ProtectHome=' "$unit"; then fail "the unit hides the home folders, where shares and ~/.harlume live"; fi
  if grep -qx 'ProtectSystem=strict' "$unit"; then fail "ProtectSystem=strict makes every share read-only"; fi
  # The settings file documents exactly the variables the unit reads.
  for name in HARLUME_ROOT HARLUME_ADDR; do
    grep -qF "\${$name}" "$unit" || fail "the unit does not read $name"
    grep -q "^#$name=" "$root/etc/default/harlume" || fail "/etc/default/harlume does not show $name"
  done

  # systemd-analyze checks that ExecStart is an executable file and, with --man, that the manual
  # page in Documentation= is found.
  mkdir -p "$units"
  sed "s|/usr/bin/harlume|$root/usr/bin/harlume|" "$unit" > "$units/harlume@.service"
  status=0
  report=$(cd "$units" && SYSTEMD_UNIT_PATH="$units:" MANPATH="$root/usr/share/man" \
    systemd-analyze verify --man=yes harlume@alice.service 2>&1) || status=$?
  echo "systemd-analyze verify harlume@alice.service: status $status${report:+$'\n'$report}"
  if [ "$status" != 0 ] || [ -n "$report" ]; then fail "systemd-analyze verify does not accept the unit"; fi

  mkdir -p "$scratch/home/.harlume" "$scratch/chosen folder" "$scratch/set folder"
  printf '%s' "$scratch/chosen folder" > "$scratch/home/.harlume/lanfile-root.txt"
  expect_unit_serves "$unit" "$root/usr/bin/harlume" "" "$scratch/chosen folder"
  expect_unit_serves "$unit" "$root/usr/bin/harlume" "$scratch/set folder" "$scratch/set folder"
  start_as_unit "$unit" "$root/usr/bin/harlume" 127.0.0.1:0 "$scratch/no such folder"
  for ((i = 0; i < 400; i++)); do kill -0 "$server_pid" 2> /dev/null || break; sleep 0.05; done
  stop_server
  [ "$exit_status" = 2 ] || fail "a settings file naming no folder ends with status $exit_status, not 2"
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
  expect_files "$prefix" bin/harlume share/man/man1/harlume.1.gz "lib/harlume/$module" "${desktop_files[@]}"
  check_desktop_files "$prefix/share"
  check_manual_page "$prefix/share/man/man1/harlume.1.gz"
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
  expect_files "$scratch/program" usr/bin/harlume usr/share/man/man1/harlume.1.gz \
    usr/share/doc/harlume/copyright usr/share/doc/harlume/changelog.gz \
    lib/systemd/system/harlume@.service etc/default/harlume
  check_manual_page "$scratch/program/usr/share/man/man1/harlume.1.gz"
  check_service "$scratch/program"
  dpkg-deb --ctrl-tarfile "$program_deb" | tar -xOf - ./conffiles | grep -qx /etc/default/harlume \
    || fail "/etc/default/harlume is not a conffile"

  # One maintainer, named by the build: in both control files and in the changelogs' trailer, whose
  # first entry is this version.
  maintainer=$(sed -n 's/^HARLUME_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
  for deb in "$program_deb" "$desktop_deb"; do
    [ "$(field "$deb" Maintainer)" = "$maintainer" ] || fail "$(basename "$deb"): Maintainer is not '$maintainer'"
    [ "$(field "$deb" Version)" = "$version" ] || fail "$(basename "$deb"): Version is not $version"
    check_lintian "$deb"
  done
  for package in harlume harlume-desktop; do
    doc=$scratch/program/usr/share/doc/$package
    [ "$package" = harlume ] || doc=$scratch/desktop/usr/share/doc/$package
    changelog=$(zcat "$doc/changelog.gz")
    head -n1 <<< "$changelog" | grep -q "^harlume ($version) " \
      || fail "$package's changelog does not start with version $version"
    grep -qF -- " -- $maintainer  " <<< "$changelog" || fail "$package's changelog is not signed by '$maintainer'"
    head -n1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
      || fail "$package's copyright file is not in the machine-readable format"
    grep -qx 'Files: node_modules/vue/dist/vue.global.prod.js' "$doc/copyright" \
      || fail "$package's copyright file does not name the embedded script library"
  done

  # The window's package: the toolkit, and exactly this version of the program.
  depends=$(field "$desktop_deb" Depends)
  grep -q "harlume (= $version)" <<< "$depends" || fail "harlume-desktop does not depend on harlume $version"
  for lib in libgtk-3-0 libwebkit2gtk-4.1-0; do
    grep -q "$lib" <<< "$depends" || fail "harlume-desktop does not depend on $lib: '$depends'"
  done
  expect_files "$scratch/desktop" "usr/lib/harlume/$module" "${desktop_files[@]/#/usr/}" \
    usr/share/doc/harlume-desktop/copyright usr/share/doc/harlume-desktop/changelog.gz \
    usr/share/lintian/overrides/harlume-desktop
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

#!/usr/bin/env bash
# Tries the README's two commands as a newcomer would, in fresh Debian 12 roots made with
# debootstrap: as root, as a user with sudo, and installs a built package on a bare root.
# Not part of `make test`: it downloads several hundred packages and takes 20-40 minutes.
#
# Usage (as root): scripts/try-fresh-debian.sh [base] [root] [user] [package <folder>]
#   base     only make the pristine root (kept for later runs)
#   root     make run, then make test, as root on a fresh root
#   user     the same as a user who has sudo
#   package  on a fresh root, apt-get install the harlume package of <folder> (`make deb` puts
#            them in build/packages) as a server would and start it; then harlume-desktop
# With no scenario, runs root and user. Environment: FRESH_DIR (default /var/tmp/harlume-fresh;
# the pristine root is kept there as base.tar for the next run), MIRROR (default deb.debian.org),
# FRESH_LIMIT (seconds each command may take, default 3600).
set -euo pipefail

[ "$(id -u)" -eq 0 ] || { echo "$0: needs root (debootstrap, chroot and mounts)" >&2; exit 2; }
command -v debootstrap > /dev/null || { echo "$0: needs debootstrap (apt-get install debootstrap)" >&2; exit 2; }

REPO=$(cd "$(dirname "$0")/.." && pwd)
FRESH_DIR=${FRESH_DIR:-/var/tmp/harlume-fresh}
MIRROR=${MIRROR:-http://deb.debian.org/debian}
FRESH_LIMIT=${FRESH_LIMIT:-3600}
BASE=$FRESH_DIR/base.tar
mkdir -p "$FRESH_DIR"

scenarios=()
debs=
while [ $# -gt 0 ]; do
  case "$1" in
    root | user | base) scenarios+=("$1") ;;
    package)
      if [ $# -lt 2 ] || ! compgen -G "$2/harlume_*.deb" > /dev/null; then
        echo "$0: package needs the folder that holds the .deb files" >&2
        exit 2
      fi
      debs=$(realpath "$2")
      scenarios+=(package)
      shift
      ;;
    *) echo "usage: $0 [base] [root] [user] [package <folder>]" >&2; exit 2 ;;
  esac
  shift
done
[ ${#scenarios[@]} -gt 0 ] || scenarios=(root user)

say() { printf '\n== %s %s\n' "$(date +%H:%M:%S)" "$*"; }

# ---- the pristine root, made once -----------------------------------------------------------
if [ ! -f "$BASE" ]; then
  say "debootstrap --variant=minbase bookworm"
  rm -rf "$FRESH_DIR/base"
  debootstrap --variant=minbase bookworm "$FRESH_DIR/base" "$MIRROR" > "$FRESH_DIR/debootstrap.log"
  tar -C "$FRESH_DIR/base" -cf "$BASE.part" .
  mv "$BASE.part" "$BASE"
  rm -rf "$FRESH_DIR/base"
fi

# ---- one fresh root at a time, its mounts always undone ---------------------------------------
ROOT=
MOUNTS=()
unmount_all() {
  # What the scenario mounted inside (`ip netns` binds /run/netns) goes first, deepest first.
  if [ -n "$ROOT" ]; then
    local inside
    while read -r inside; do
      umount "$inside" 2> /dev/null || umount -l "$inside" 2> /dev/null || true
    done < <(awk -v root="$ROOT/" 'index($2, root) == 1 { print $2 }' /proc/self/mounts | sort -r)
  fi
  local i
  for ((i = ${#MOUNTS[@]} - 1; i >= 0; i--)); do
    umount "${MOUNTS[i]}" 2> /dev/null || umount -l "${MOUNTS[i]}" 2> /dev/null || true
  done
  MOUNTS=()
}
stop_started() {
  # Whatever a scenario left running in its root (a server, Xvfb) goes with it.
  [ -n "$ROOT" ] || return 0
  local proc
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2> /dev/null)" = "$ROOT" ] && kill -9 "${proc#/proc/}" 2> /dev/null
  done
  return 0
}
cleanup() {
  stop_started
  unmount_all
}
trap cleanup EXIT
trap 'exit 130' INT TERM

new_root() {
  ROOT=$FRESH_DIR/$1
  rm -rf "$ROOT"
  mkdir -p "$ROOT"
  tar -C "$ROOT" -xf "$BASE"
  local fs
  for fs in proc sys dev dev/pts dev/shm; do
    mount --bind "/$fs" "$ROOT/$fs"
    MOUNTS+=("$ROOT/$fs")
  done
  # As the installer sets up a default system: point releases and security updates too.
  printf 'deb %s bookworm main\ndeb %s bookworm-updates main\ndeb http://deb.debian.org/debian-security bookworm-security main\n' \
    "$MIRROR" "$MIRROR" > "$ROOT/etc/apt/sources.list"
  # debootstrap writes no hosts file, and the tests resolve "localhost".
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n127.0.1.1\t%s\n' "$(hostname)" > "$ROOT/etc/hosts"
  cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
  # Certificate authorities this host adds of its own (a proxy's) are taken along; the
  # ca-certificates package picks them up when set-up installs it.
  if compgen -G "/usr/local/share/ca-certificates/*.crt" > /dev/null; then
    mkdir -p "$ROOT/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$ROOT/usr/local/share/ca-certificates/"
  fi
  # The repository to clone, as it stands on this machine's main branch.
  git clone -q --bare "$REPO" "$ROOT/srv/harlume.git"
}

# Runs a shell command in the root as root or as the newcomer, with a login's clean environment.
in_root() {
  local user=$1
  shift
  local home=/root
  [ "$user" = root ] || home=/home/$user
  local extra=()
  # A host whose traffic passes a proxy with its own authority points Node.js at it; so does the root.
  [ -z "${NODE_EXTRA_CA_CERTS:-}" ] || extra=(NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)
  timeout "$FRESH_LIMIT" chroot --userspec="$user:$user" "$ROOT" /usr/bin/env -i HOME="$home" USER="$user" \
    LOGNAME="$user" SHELL=/bin/bash PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    "${extra[@]}" /bin/bash -c "cd ~ && $*"
}

# shellcheck disable=SC2016 # ${...} are dpkg-query's fields, not the shell's
package_count() { chroot "$ROOT" dpkg-query -W -f='${Status}\n' | grep -c 'install ok installed'; }
# shellcheck disable=SC2016 # the same
package_kib() { chroot "$ROOT" dpkg-query -W -f='${Status} ${Installed-Size}\n' | awk '/install ok installed/ { s += $4 } END { print s }'; }

# Runs a timed step and reports the packages it added.
step() {
  local what=$1
  shift
  local before_n before_k start status
  before_n=$(package_count)
  before_k=$(package_kib)
  start=$(date +%s)
  say "$what"
  set +e
  "$@"
  status=$?
  set -e
  local after_n after_k
  after_n=$(package_count)
  after_k=$(package_kib)
  printf '== %s: exit %d after %d s; %d packages added (%d MB installed)\n' "$what" "$status" \
    $(($(date +%s) - start)) $((after_n - before_n)) $(((after_k - before_k) / 1024)) | tee -a "$FRESH_DIR/summary.txt"
  return "$status"
}

# `make run` until the program announces its port and serves the page, then stopped.
# shellcheck disable=SC2317 # run by step
make_run() {
  local user=$1 log=$FRESH_DIR/make-run-$1.log
  : > "$log"
  in_root "$user" "cd harlume && exec setsid make run ARGS='-addr 127.0.0.1:0'" > "$log" 2>&1 &
  local runner=$! port='' deadline=$((SECONDS + FRESH_LIMIT))
  while [ -z "$port" ] && [ "$SECONDS" -lt "$deadline" ] && kill -0 "$runner" 2> /dev/null; do
    port=$(sed -n 's/^HARLUME_PORT=\([0-9]*\)$/\1/p' "$log" | head -n 1)
    sleep 2
  done
  local ok=1
  if [ -n "$port" ] && curl -fsS --max-time 10 "http://127.0.0.1:$port/" | grep -q '<div id="app"'; then
    echo "make run: serving the page on port $port"
    grep -a '\[harlume\]' "$log" | tail -n 3
    ok=0
  else
    echo "make run: no page (see $log)"
    tail -n 30 "$log"
  fi
  stop_started_program
  wait "$runner" 2> /dev/null || true
  return "$ok"
}
stop_started_program() {
  local proc
  for proc in /proc/[0-9]*; do
    if [ "$(readlink "$proc/root" 2> /dev/null)" = "$ROOT" ] && [ "$(cat "$proc/comm" 2> /dev/null)" = harlume ]; then
      kill "${proc#/proc/}" 2> /dev/null || true
    fi
  done
}

readme_commands() {
  local user=$1 sudo=
  [ "$user" = root ] || sudo="sudo "
  step "$user: ${sudo}apt-get install -y make git; git clone" \
    in_root "$user" "${sudo}apt-get update -qq && ${sudo}env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq make git > /dev/null && git clone -q /srv/harlume.git harlume"
  step "$user: make run" make_run "$user"
  step "$user: make test" in_root "$user" "cd harlume && make test" > "$FRESH_DIR/make-test-$user.log" 2>&1 ||
    { tail -n 60 "$FRESH_DIR/make-test-$user.log"; return 1; }
  tail -n 5 "$FRESH_DIR/make-test-$user.log"
}

try_base() { :; }

try_root() {
  new_root root
  readme_commands root
}

try_user() {
  new_root user
  # A desktop install's first user: sudo, and the right to use it.
  chroot "$ROOT" /bin/bash -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq sudo > /dev/null"
  chroot "$ROOT" useradd -m -s /bin/bash newcomer
  chroot "$ROOT" chown -R newcomer:newcomer /srv/harlume.git
  echo 'newcomer ALL=(ALL) NOPASSWD:ALL' > "$ROOT/etc/sudoers.d/newcomer"
  chmod 440 "$ROOT/etc/sudoers.d/newcomer"
  readme_commands newcomer
}

try_package() {
  new_root package
  mkdir -p "$ROOT/tmp/packages"
  cp "$debs"/harlume*.deb "$ROOT/tmp/packages/"
  step "package: apt-get install ./harlume_*.deb (a server)" \
    in_root root "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /tmp/packages/harlume_*.deb > /dev/null"
  in_root root "dpkg-query -W -f='\${Package} \${Version}\n  Depends: \${Depends}\n  Recommends: \${Recommends}\n' harlume"
  serve_installed "served by the server install" || return 1
  step "package: apt-get install ./harlume-desktop_*.deb" \
    in_root root "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /tmp/packages/harlume-desktop_*.deb > /dev/null"
  in_root root "ls /usr/share/applications/*arlume* /usr/lib/harlume/"
  # Window mode without a display: the module is there, the display is not; it serves.
  serve_installed "window mode without a display" ""
}

# Starts the installed program on a scratch share and downloads a file from it.
serve_installed() {
  local what=$1 mode=${2--headless}
  local log=$FRESH_DIR/package-run.log
  in_root root "mkdir -p share && echo hello > share/hello.txt && exec harlume $mode -addr 127.0.0.1:0 -root share" > "$log" 2>&1 &
  local runner=$! port='' deadline=$((SECONDS + 30))
  while [ -z "$port" ] && [ "$SECONDS" -lt "$deadline" ] && kill -0 "$runner" 2> /dev/null; do
    port=$(sed -n 's/^HARLUME_PORT=\([0-9]*\)$/\1/p' "$log" | head -n 1)
    sleep 0.2
  done
  local status=1
  if [ -n "$port" ] && curl -fsS --max-time 10 "http://127.0.0.1:$port/lanfile/download?path=hello.txt" | grep -q hello; then
    echo "package: $what, port $port"
    status=0
  fi
  cat "$log"
  stop_started_program
  wait "$runner" 2> /dev/null || true
  return "$status"
}

run_scenario() {
  case "$1" in
    base) try_base ;;
    root) try_root ;;
    user) try_user ;;
    package) try_package ;;
  esac
}

: > "$FRESH_DIR/summary.txt"
failed=0
for scenario in "${scenarios[@]}"; do
  if run_scenario "$scenario"; then
    say "$scenario: passed"
  else
    say "$scenario: FAILED"
    failed=1
  fi
  cleanup
  ROOT=
done
say "summary"
cat "$FRESH_DIR/summary.txt"
exit $failed

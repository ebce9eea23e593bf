#!/usr/bin/env bash
# Measures harlume next to reference servers on loopback and prints one Markdown table.
#
# Usage: bench/run.sh <harlume binary>
#
# Environment (all optional):
#   BENCH_QUICK=1        small sizes and short runs, for a fast check of the harness
#   BENCH_SECONDS=n      length of each wrk run (default 10, quick 3)
#   BENCH_RUNS=n         timed transfers per server in the download and upload sections
#                        (default 3, quick 1; the median is reported)
#   BENCH_ONLY=10,50     run only the sections whose number is listed
#   BENCH_SECTION_LIMIT  seconds after which one section is stopped (default 900)
#   BENCH_OUT=file       also write the table (and notes) to this file
#
# Everything runs in a scratch folder under $TMPDIR (or /tmp) that is removed at the end, and
# every server listens on 127.0.0.1 on a free port. The exit status is 0 when every section ran,
# 1 when something could not run (a figure that misses its aim never fails the run), 2 for a
# bad command line.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 <harlume binary>" >&2
  exit 2
fi

BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
HARLUME_BIN=$(realpath "$1")
export BENCH_DIR
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$BENCH_DIR/lib.sh"

# ---- sizes and durations -------------------------------------------------------------------
if [ "${BENCH_QUICK:-0}" = "1" ]; then
  : "${BENCH_SECONDS:=3}" "${BENCH_RUNS:=1}" "${BENCH_DOWNLOAD_MIB:=256}" "${BENCH_UPLOAD_MIB:=256}"
  : "${BENCH_LIST_FILES:=10000}" "${BENCH_RELAYS:=10}" "${BENCH_RELAY_MIB:=256}"
else
  : "${BENCH_SECONDS:=10}" "${BENCH_RUNS:=3}" "${BENCH_DOWNLOAD_MIB:=2048}" "${BENCH_UPLOAD_MIB:=1024}"
  : "${BENCH_LIST_FILES:=100000}" "${BENCH_RELAYS:=10}" "${BENCH_RELAY_MIB:=1024}"
fi
: "${BENCH_SECTION_LIMIT:=900}" "${BENCH_ONLY:=}" "${BENCH_OUT:=}"
export BENCH_QUICK="${BENCH_QUICK:-0}" BENCH_SECONDS BENCH_RUNS BENCH_DOWNLOAD_MIB BENCH_UPLOAD_MIB \
  BENCH_LIST_FILES BENCH_RELAYS BENCH_RELAY_MIB

for tool in curl wrk awk dd timeout; do
  command -v "$tool" > /dev/null || { echo "bench: '$tool' is missing (make bench installs it)" >&2; exit 1; }
done

# ---- scratch folder and clean-up -----------------------------------------------------------
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/harlume-bench.XXXXXX")
STATE=$SCRATCH/state
SHARE=$SCRATCH/share
SRC=$SCRATCH/src
BENCH_RESULTS=$SCRATCH/results.tsv
BENCH_NOTES=$SCRATCH/notes.txt
mkdir -p "$STATE" "$SHARE" "$SRC" "$SCRATCH/home" "$SCRATCH/tmp" "$SCRATCH/www" "$SCRATCH/pids"
: > "$BENCH_RESULTS"
: > "$BENCH_NOTES"
export SCRATCH STATE SHARE SRC BENCH_RESULTS BENCH_NOTES

TABLE_PRINTED=0
FAILED=0

print_table() {
  [ "$TABLE_PRINTED" = 1 ] && return 0
  TABLE_PRINTED=1
  {
    echo
    echo "## Harlume bench"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uname -r); harlume $(harlume_rev);" \
      "quick=${BENCH_QUICK}, wrk ${BENCH_SECONDS} s, ${BENCH_RUNS} run(s) per transfer figure."
    echo
    echo "| figure | harlume | peer | peer name | ratio | aim |"
    echo "|---|---|---|---|---|---|"
    awk -F '\t' '{
      for (i = 1; i <= 6; i++) { gsub(/\|/, "\\|", $i); if ($i == "") $i = "—" }
      printf "| %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6 }' "$BENCH_RESULTS"
    if [ -s "$BENCH_NOTES" ]; then
      echo
      echo "Notes:"
      sed 's/^/- /' "$BENCH_NOTES"
    fi
  } | if [ -n "$BENCH_OUT" ]; then tee "$BENCH_OUT"; else cat; fi
}

harlume_rev() {
  git -C "$(dirname "$HARLUME_BIN")" describe --always --dirty 2> /dev/null || echo "(not in a git tree)"
}

# shellcheck disable=SC2317 # run by the traps
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  for f in "$SCRATCH"/pids/*; do   # the running section ("0-section") first
    [ -f "$f" ] && stop_pid "$(cat "$f")"
  done
  if [ "$TABLE_PRINTED" = 0 ] && [ -s "$BENCH_RESULTS" ]; then
    add_note "the run was cut short (status $status); figures after the last row are missing"
    print_table
  fi
  rm -rf "$SCRATCH"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- harlume ---------------------------------------------------------------------------------
log "scratch folder $SCRATCH"
start_bg harlume "$SCRATCH/harlume.out" "$SCRATCH/harlume.err" \
  env HOME="$SCRATCH/home" TMPDIR="$SCRATCH/tmp" "$HARLUME_BIN" -headless -addr 127.0.0.1:0 -root "$SHARE"
HARLUME_PID=$BG_PID
HARLUME_PORT=""
for ((i = 0; i < 100; i++)); do
  HARLUME_PORT=$(sed -n '1s/^HARLUME_PORT=\([0-9][0-9]*\)$/\1/p' "$SCRATCH/harlume.out")
  [ -n "$HARLUME_PORT" ] && break
  kill -0 "$HARLUME_PID" 2> /dev/null || break
  sleep 0.1
done
if [ -z "$HARLUME_PORT" ] || [ "$HARLUME_PORT" = 0 ]; then
  echo "bench: harlume did not announce a usable port:" >&2
  cat "$SCRATCH/harlume.out" "$SCRATCH/harlume.err" >&2
  exit 1
fi
HARLUME_URL=http://127.0.0.1:$HARLUME_PORT
wait_http "$HARLUME_URL/" 10 || { echo "bench: harlume does not answer on $HARLUME_URL" >&2; exit 1; }
export HARLUME_PID HARLUME_PORT HARLUME_URL
log "harlume pid $HARLUME_PID on $HARLUME_URL"

# The page bytes that nginx serves for the GET / comparison come from harlume itself.
status=$(http_body_status "$SCRATCH/www/page.html" "$HARLUME_URL/")
[ "$status" = 200 ] || { echo "bench: GET / on harlume answered $status" >&2; exit 1; }

# ---- nginx -----------------------------------------------------------------------------------
NGINX_URL=""
NGINX_PID=""
NGINX_PUT_DIR=$SCRATCH/nginx-put
start_nginx() {
  command -v nginx > /dev/null || { add_note "nginx is not installed: every nginx figure is missing"; return 1; }
  local prefix=$SCRATCH/nginx port user_line=""
  mkdir -p "$prefix"/{body,proxy,fastcgi,uwsgi,scgi} "$NGINX_PUT_DIR"
  port=$(free_port) || return 1
  # Run as root, nginx hands requests to workers of user "nobody", who cannot read the scratch
  # folder (mode 0700); the workers keep the invoking user instead.
  [ "$(id -u)" = 0 ] && user_line="user root;"
  # WebDAV PUT needs the dav module, compiled into Debian's nginx-light.
  local dav="dav_methods PUT DELETE;"
  nginx -V 2>&1 | grep -q -- '--with-http_dav_module' || dav=""
  cat > "$prefix/nginx.conf" << EOF
$user_line
daemon off;
master_process on;
worker_processes auto;
pid $prefix/nginx.pid;
error_log $prefix/error.log warn;
events { worker_connections 4096; }
http {
    access_log $prefix/access.log combined buffer=64k flush=1s;
    client_body_temp_path $prefix/body;
    proxy_temp_path $prefix/proxy;
    fastcgi_temp_path $prefix/fastcgi;
    uwsgi_temp_path $prefix/uwsgi;
    scgi_temp_path $prefix/scgi;
    default_type application/octet-stream;
    sendfile on;
    server_tokens off;
    keepalive_requests 1000000;
    keepalive_timeout 75s;
    server {
        listen 127.0.0.1:$port;
        # GET /: the bytes of harlume's page, with its Content-Type and Cache-Control.
        location = / {
            root $SCRATCH/www;
            types { }
            default_type "text/html; charset=utf-8";
            add_header Cache-Control no-store;
            etag off;
            open_file_cache max=16 inactive=60s;
            try_files /page.html =404;
        }
        # Downloads: the shared folder, with sendfile.
        location /files/ { alias $SHARE/; }
        # Folder listings of the shared folder as JSON.
        location /list/ { alias $SHARE/; autoindex on; autoindex_format json; }
        # Uploads as WebDAV PUT, the body spooled next to the target and renamed into place,
        # through a 1 MiB body buffer (the default 16 KiB writes the spool file in small pieces).
        location /put/ {
            alias $NGINX_PUT_DIR/;
            $dav
            client_max_body_size 0;
            client_body_buffer_size 1m;
            client_body_temp_path $prefix/body;
        }
    }
}
EOF
  if ! nginx -t -q -p "$prefix" -e "$prefix/error.log" -c "$prefix/nginx.conf" 2> "$prefix/test.err"; then
    add_note "nginx rejected its configuration: $(tr '\n' ' ' < "$prefix/test.err")"
    return 1
  fi
  start_bg nginx "$prefix/stdout" "$prefix/stderr" \
    nginx -p "$prefix" -e "$prefix/error.log" -c "$prefix/nginx.conf"
  if ! wait_http "http://127.0.0.1:$port/" 10; then
    add_note "nginx did not start: $(tail -n 3 "$prefix/error.log" 2> /dev/null | tr '\n' ' ')"
    stop_bg nginx
    return 1
  fi
  [ -n "$dav" ] || add_note "this nginx has no WebDAV module: the nginx PUT figure is missing"
  NGINX_URL=http://127.0.0.1:$port
  NGINX_PID=$BG_PID
  log "nginx $(nginx -v 2>&1 | sed 's/.*\///') on $NGINX_URL"
}
start_nginx || FAILED=1
export NGINX_URL NGINX_PID NGINX_PUT_DIR

# ---- Node.js busboy upload server -----------------------------------------------------------
BUSBOY_URL=""
BUSBOY_PID=""
BUSBOY_DIR=$SCRATCH/busboy-uploads
start_busboy() {
  local node_dir=$BENCH_DIR/node
  if ! command -v node > /dev/null || ! command -v npm > /dev/null; then
    add_note "Node.js or npm is missing: the busboy figure is missing"
    return 1
  fi
  # npm ci only when the lock file changed since the last install.
  local stamp=$node_dir/node_modules/.bench-lock.sha256 want
  want=$(sha256sum "$node_dir/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    log "npm ci in bench/node"
    if ! (cd "$node_dir" && timeout 300 npm ci --no-audit --no-fund --loglevel=error) >&2; then
      add_note "npm ci in bench/node failed: the busboy figure is missing"
      return 1
    fi
    echo "$want" > "$stamp"
  fi
  mkdir -p "$BUSBOY_DIR"
  start_bg busboy "$SCRATCH/busboy.out" "$SCRATCH/busboy.err" \
    node "$node_dir/upload-server.js" "$BUSBOY_DIR" 127.0.0.1
  local port="" i
  for ((i = 0; i < 100; i++)); do
    port=$(sed -n '1s/^PEER_PORT=\([0-9][0-9]*\)$/\1/p' "$SCRATCH/busboy.out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    add_note "the busboy server did not start: $(head -c 300 "$SCRATCH/busboy.err" | tr '\n' ' ')"
    stop_bg busboy
    return 1
  fi
  BUSBOY_URL=http://127.0.0.1:$port
  BUSBOY_PID=$BG_PID
  log "busboy $(node -p 'require(process.argv[1]).version' "$node_dir/node_modules/busboy/package.json") on Node.js $(node --version) at $BUSBOY_URL"
}
start_busboy || FAILED=1
export BUSBOY_URL BUSBOY_PID BUSBOY_DIR

# ---- Python's http.server --------------------------------------------------------------------
# A second download peer: the plain file server that many people reach for first.
PYHTTP_URL=""
PYHTTP_PID=""
start_pyhttp() {
  command -v python3 > /dev/null || { add_note "python3 is missing: the http.server figure is missing"; return 1; }
  local port
  port=$(free_port) || { add_note "no free port for http.server"; return 1; }
  start_bg pyhttp "$SCRATCH/pyhttp.out" "$SCRATCH/pyhttp.err" \
    python3 -m http.server "$port" --bind 127.0.0.1 --directory "$SHARE"
  if ! wait_http "http://127.0.0.1:$port/" 10; then
    add_note "http.server did not start: $(tail -n 3 "$SCRATCH/pyhttp.err" | tr '\n' ' ')"
    stop_bg pyhttp
    return 1
  fi
  PYHTTP_URL=http://127.0.0.1:$port
  PYHTTP_PID=$BG_PID
  log "Python $(python3 -c 'import platform; print(platform.python_version())') http.server on $PYHTTP_URL"
}
start_pyhttp || FAILED=1
export PYHTTP_URL PYHTTP_PID

# ---- sections --------------------------------------------------------------------------------
for section in "$BENCH_DIR"/sections/[0-9]*.sh; do
  name=$(basename "$section" .sh)
  number=${name%%-*}
  if [ -n "$BENCH_ONLY" ] && [[ ",$BENCH_ONLY," != *",$number,"* ]]; then
    continue
  fi
  if ! kill -0 "$HARLUME_PID" 2> /dev/null; then
    add_row "section $name" "harlume has exited" "" "" "" ""
    FAILED=1
    continue
  fi
  log "section $name"
  errf=$SCRATCH/$name.err
  # In the background and waited for, so that a signal to run.sh is handled at once; the exit
  # trap then stops the section's timeout, which takes the section's processes with it.
  timeout -k 10 "$BENCH_SECTION_LIMIT" bash "$section" 2> >(tee "$errf" >&2) &
  echo $! > "$SCRATCH/pids/0-section"
  set +e
  wait "$!"
  rc=$?
  set -e
  rm -f "$SCRATCH/pids/0-section"
  if [ "$rc" -ne 0 ]; then
    FAILED=1
    why="failed (exit $rc)"
    [ "$rc" = 124 ] && why="stopped after ${BENCH_SECTION_LIMIT} s"
    add_row "section $name" "$why" "" "" "" ""
    add_note "section $name: $(grep -v '^\[bench ' "$errf" | tail -n 3 | tr '\n' ' ')"
  fi
done

if ! kill -0 "$HARLUME_PID" 2> /dev/null; then
  FAILED=1
  add_note "harlume exited during the run: $(tail -n 3 "$SCRATCH/harlume.err" | tr '\n' ' ')"
fi

stop_bg pyhttp
stop_bg busboy
stop_bg nginx
stop_bg harlume
print_table
exit "$FAILED"

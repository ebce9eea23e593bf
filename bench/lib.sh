# shellcheck shell=bash disable=SC2034 # the variables set here are read by the callers
# Helpers shared by bench/run.sh and the sections in bench/sections/. Sourced, never run.
#
# Environment that run.sh sets up for the sections (all exported):
#   BENCH_DIR       this folder
#   SCRATCH         the run's scratch folder (removed at the end)
#   STATE           $SCRATCH/state: files that pass figures from one section to a later one
#   SHARE           the folder harlume shares; nginx serves the same folder
#   SRC             $SCRATCH/src: source files for uploads and relays (outside the share)
#   HARLUME_PID, HARLUME_URL      the program under test (http://127.0.0.1:<port>)
#   NGINX_URL       nginx, or empty when it could not start
#   NGINX_PID       nginx's master (its workers are its children: proc_tree), or empty
#   NGINX_PUT_DIR   where nginx stores WebDAV PUT uploads
#   BUSBOY_URL      the Node.js busboy upload server, or empty when it could not start
#   BUSBOY_DIR      where that server stores uploads
#   BUSBOY_PID      that server's pid, or empty
#   PYHTTP_URL      Python's http.server serving SHARE, or empty when it could not start
#   PYHTTP_PID      its pid, or empty
#   BENCH_QUICK, BENCH_SECONDS, BENCH_RUNS, BENCH_DOWNLOAD_MIB, BENCH_UPLOAD_MIB,
#   BENCH_LIST_FILES, BENCH_RELAYS, BENCH_RELAY_MIB   sizes and durations (see run.sh)
#   BENCH_RESULTS, BENCH_NOTES    where rows and notes are appended

NOT_YET="not available yet"

log() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# add_row FIGURE HARLUME PEER PEER_NAME RATIO AIM — one line of the final table.
# Cells must not contain tabs; "|" is escaped when the table is printed.
add_row() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "$6" >> "$BENCH_RESULTS"
}

# add_note TEXT — one bullet under the table.
add_note() { printf '%s\n' "$*" >> "$BENCH_NOTES"; }

is_number() { [[ "${1:-}" =~ ^[0-9]+([.][0-9]+)?$ ]]; }

# ratio A B — A/B with two decimals, or "—" when either is not a number or B is zero.
ratio() {
  if is_number "${1:-}" && is_number "${2:-}"; then
    awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "—"; else printf "%.2f", a / b }'
  else
    echo "—"
  fi
}

# verdict_cmp A B CONDITION — ": met" or ": missed", to append to an aim; CONDITION is an awk
# expression over a and b, e.g. verdict_cmp "$mine" "$peer" 'a >= 0.9 * b'. Prints nothing when
# A or B is not a number.
verdict_cmp() {
  if is_number "${1:-}" && is_number "${2:-}"; then
    awk -v a="$1" -v b="$2" "BEGIN { if ($3) print \": met\"; else print \": missed\" }"
  fi
}

# fmt VALUE DECIMALS — a number rounded for the table.
fmt() { awk -v v="$1" -v d="${2:-1}" 'BEGIN { printf "%.*f", d, v }'; }

# median N1 N2 ... — the median of numbers (the mean of the two middle ones for an even count),
# with as many decimals as the numbers have at most.
median() {
  printf '%s\n' "$@" | sort -g | awk '
    { v[NR] = $1; d = index($1, ".") ? length($1) - index($1, ".") : 0; if (d > dec) dec = d }
    END { if (NR) printf "%.*f\n", dec, (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# free_port — a TCP port on loopback that no socket uses right now (picked at random).
free_port() {
  local used=" " line port hex tries
  for f in /proc/net/tcp /proc/net/tcp6; do
    [ -r "$f" ] || continue
    while read -r _ line _; do
      hex=${line##*:}
      [[ "$hex" =~ ^[0-9A-Fa-f]{4}$ ]] && used+="$((16#$hex)) "
    done < "$f"
  done
  for ((tries = 0; tries < 200; tries++)); do
    port=$((20000 + RANDOM % 12000))
    [[ "$used" == *" $port "* ]] || { echo "$port"; return 0; }
  done
  return 1
}

# wait_http URL SECONDS — waits until URL answers anything over HTTP.
wait_http() {
  local url=$1 limit=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    curl -s -o /dev/null --max-time 1 "$url" && return 0
    sleep 0.1
  done
  return 1
}

# start_bg NAME OUT ERR CMD... — starts CMD in the background, stdout to OUT and stderr to ERR,
# sets BG_PID and records it in $SCRATCH/pids/NAME so that stop_bg (and run.sh's exit trap) can
# stop it. Call it directly, not in $(...), so that the process stays this shell's child.
start_bg() {
  local name=$1 out=$2 err=$3
  shift 3
  mkdir -p "$SCRATCH/pids"
  "$@" > "$out" 2> "$err" < /dev/null &
  BG_PID=$!
  echo "$BG_PID" > "$SCRATCH/pids/$name"
}

# stop_pid PID — TERM, then KILL after 10 s; only ever a pid that this harness started.
stop_pid() {
  local pid=$1 i
  kill -0 "$pid" 2> /dev/null || return 0
  kill -TERM "$pid" 2> /dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2> /dev/null && kill -KILL "$pid" 2> /dev/null
  wait "$pid" 2> /dev/null || true
}

stop_bg() {
  local f="$SCRATCH/pids/$1"
  [ -f "$f" ] || return 0
  stop_pid "$(cat "$f")"
  rm -f "$f"
}

# vm_hwm_mib PID — peak resident memory of PID in MiB (VmHWM), empty when unreadable.
vm_hwm_mib() {
  awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status" 2> /dev/null || true
}

# vm_rss_mib PID — current resident memory in MiB.
vm_rss_mib() {
  awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status" 2> /dev/null || true
}

# hwm_reset PID — lowers VmHWM to the current resident size (Linux clear_refs 5).
hwm_reset() { echo 5 > "/proc/$1/clear_refs" 2> /dev/null; }

# make_file PATH MIB — a real (fully written) file of MIB MiB of zeros, then read once so that it
# sits in the page cache.
make_file() {
  local path=$1 mib=$2
  if [ ! -f "$path" ] || [ "$(stat -c %s "$path")" -ne $((mib * 1048576)) ]; then
    dd if=/dev/zero of="$path" bs=1M count="$mib" status=none
  fi
  cat "$path" > /dev/null
}

# http_status ARGS... — runs curl with ARGS and prints only the status code ("000" on failure).
http_status() {
  curl -s -o /dev/null -w '%{http_code}' --max-time 30 "$@" || true
}

# http_body_status OUTFILE ARGS... — as http_status, the body saved in OUTFILE.
http_body_status() {
  local out=$1
  shift
  curl -s -o "$out" -w '%{http_code}' --max-time 30 "$@" || true
}

# built STATUS — true unless STATUS is 404 (an endpoint that is not built yet answers 404).
built() { [ "$1" != "404" ]; }

# to_ms VALUE_WITH_UNIT — wrk's "850.00us", "1.20ms", "2.00s", "1.00m" in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.2f", n }'
}

# run_wrk OUTFILE ARGS... — runs wrk --latency ARGS into OUTFILE, then sets WRK_RPS, WRK_P99_MS,
# WRK_REQUESTS, WRK_NON2XX and WRK_ERRORS from its report. Returns non-zero when wrk failed.
run_wrk() {
  local out=$1
  shift
  WRK_RPS="" WRK_P99_MS="" WRK_REQUESTS="" WRK_NON2XX=0 WRK_ERRORS=0
  local limit=$(( ${BENCH_SECONDS:-10} + 60 ))
  if ! timeout -k 5 "$limit" wrk --latency "$@" > "$out" 2>&1; then
    return 1
  fi
  WRK_RPS=$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' "$out")
  WRK_P99_MS=$(to_ms "$(awk '$1 == "99%" { print $2 }' "$out")")
  WRK_REQUESTS=$(awk '/requests in/ { print $1 }' "$out")
  WRK_NON2XX=$(awk '/Non-2xx or 3xx responses:/ { print $NF }' "$out")
  WRK_NON2XX=${WRK_NON2XX:-0}
  WRK_ERRORS=$(awk '/Socket errors:/ {
      s = 0; for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) s += $i; print s }' "$out")
  WRK_ERRORS=${WRK_ERRORS:-0}
  [ -n "$WRK_RPS" ]
}

# note_wrk_errors LABEL — a note when the last run_wrk saw non-2xx answers or socket errors.
note_wrk_errors() {
  if [ "$WRK_NON2XX" != 0 ] || [ "$WRK_ERRORS" != 0 ]; then
    add_note "$1: $WRK_NON2XX non-2xx answers, $WRK_ERRORS socket errors in $WRK_REQUESTS requests"
  fi
}

# curl_transfer OUTFILE ARGS... — one timed curl; sets CURL_STATUS, CURL_BYTES (body bytes
# downloaded), CURL_UP (bytes uploaded), CURL_SECONDS. The reply body goes to OUTFILE.
curl_transfer() {
  local out=$1 line
  shift
  line=$(curl -sS -o "$out" --max-time 600 \
    -w '%{http_code} %{size_download} %{size_upload} %{time_total}' "$@" 2>> "$SCRATCH/curl.err") || true
  read -r CURL_STATUS CURL_BYTES CURL_UP CURL_SECONDS <<< "${line:-000 0 0 0}"
}

# mbps BYTES SECONDS — MB/s (10^6 bytes per second), one decimal.
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.1f", b / s / 1e6; else print "" }'; }

# proc_tree PID — PID and every process below it (from /proc/<pid>/task/*/children), one a line;
# nothing when PID is gone. Finds an nginx master's workers by their parent, never by name.
proc_tree() {
  local pid=$1 child
  [ -d "/proc/$pid" ] || return 0
  echo "$pid"
  # shellcheck disable=SC2013 # the file holds pids separated by blanks
  for child in $(cat "/proc/$pid"/task/*/children 2> /dev/null); do
    proc_tree "$child"
  done
}

# cpu_seconds PID... — user + system CPU seconds that the processes have used so far, summed
# (fields 14 and 15 of each /proc/<pid>/stat, every thread's included, the ended ones too). The
# command name in field 2 may hold blanks and ")", so the fields are counted after its last ")".
# Resolution: one clock tick (0.01 s) per process. A pid that is gone counts 0.
CLOCK_TICKS=$(getconf CLK_TCK)
cpu_seconds() {
  local pid
  for pid in "$@"; do cat "/proc/$pid/stat" 2> /dev/null || true; done \
    | awk -v hz="$CLOCK_TICKS" '
      { s = $0; sub(/^.*\) /, "", s); split(s, f, " "); t += f[12] + f[13] }
      END { printf "%.2f\n", t / hz }'
}

# cpu_per_gib BEFORE AFTER BYTES — CPU seconds per GiB moved, from two cpu_seconds readings.
cpu_per_gib() {
  awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { if (n > 0) printf "%.3f", (b - a) * 1073741824 / n }'
}

# add_moved BYTES — counts bytes that harlume moved, for the memory section.
add_moved() { echo "$1" >> "$STATE/moved_bytes"; }

# size_label MIB — "2 GiB" for whole GiB, otherwise "256 MiB".
size_label() {
  if [ $(($1 % 1024)) -eq 0 ]; then echo "$(($1 / 1024)) GiB"; else echo "$1 MiB"; fi
}

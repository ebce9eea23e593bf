#!/usr/bin/env bash
# A fresh headless harlume, before any other section has touched a server:
#  - the port line: from exec to "HARLUME_PORT=" on its standard output, median of several starts
#    after two untimed ones (warm cache);
#  - idle resident memory (VmRSS) once it has served the page once, next to an nginx worker's;
#  - the shared objects it maps, next to an nginx worker's, and whether any is a GUI library.
# Aims: the port line within 20 ms; idle RSS at most 8 MiB; no GUI library mapped.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../lib.sh
source "$BENCH_DIR/lib.sh"

starts=${BENCH_STARTS:-11}
# The binary under test, as run.sh started it.
HARLUME_BIN_PATH=$(readlink "/proc/$HARLUME_PID/exe")
home=$SCRATCH/startup-home
mkdir -p "$home"

# An nginx worker: a child of the master that run.sh started (the largest, when there are several).
nginx_worker=""
if [ -n "$NGINX_URL" ] && [ -f "$SCRATCH/pids/nginx" ]; then
  master=$(cat "$SCRATCH/pids/nginx")
  best=0
  # shellcheck disable=SC2013 # the file holds pids separated by blanks
  for pid in $(cat "/proc/$master/task/"*/children 2> /dev/null); do
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2> /dev/null || echo 0)
    if [ "${rss:-0}" -gt "$best" ]; then best=$rss nginx_worker=$pid; fi
  done
fi
[ -n "$nginx_worker" ] && echo "$nginx_worker" > "$STATE/nginx_worker"

# mapped_objects PID — the distinct shared objects in PID's address space, one file name a line.
mapped_objects() {
  awk '$6 ~ /\.so/ { n = split($6, p, "/"); print p[n] }' "/proc/$1/maps" | sort -u
}

# ---- port line --------------------------------------------------------------------------------
if command -v python3 > /dev/null; then
  # Python's clock around fork, exec and the first line; the process is killed by its pid.
  port_ms=$(HOME=$home TMPDIR=$home python3 - "$HARLUME_BIN_PATH" "$starts" << 'PY'
import statistics, subprocess, sys, time
binary, starts = sys.argv[1], int(sys.argv[2])
times = []
for i in range(starts + 2):
    t0 = time.perf_counter()
    p = subprocess.Popen([binary, "-headless", "-addr", "127.0.0.1:0"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = p.stdout.readline()
    t1 = time.perf_counter()
    p.kill()
    p.wait(timeout=10)
    if not line.startswith(b"HARLUME_PORT="):
        sys.exit("no port line: %r" % line)
    if i >= 2:
        times.append((t1 - t0) * 1000)
print("%.1f" % statistics.median(times))
PY
  )
  add_row "headless start: exec to the port line, median of $starts, ms" "$port_ms" "" "" "" \
    "≤ 20 ms$(verdict_cmp "$port_ms" 20 'a <= b')"
else
  add_row "headless start: exec to the port line, ms" "n/a" "" "" "" "≤ 20 ms"
  add_note "python3 is missing: the start-up time was not measured"
fi

# ---- idle memory and mapped objects ---------------------------------------------------------------
start_bg startup-harlume "$SCRATCH/startup.out" "$SCRATCH/startup.err" \
  env HOME="$home" TMPDIR="$home" "$HARLUME_BIN_PATH" -headless -addr 127.0.0.1:0
pid=$BG_PID
port=""
for ((i = 0; i < 100; i++)); do
  port=$(sed -n '1s/^HARLUME_PORT=\([0-9][0-9]*\)$/\1/p' "$SCRATCH/startup.out")
  [ -n "$port" ] && break
  kill -0 "$pid" 2> /dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { echo "the fresh harlume announced no port: $(cat "$SCRATCH/startup.err")" >&2; exit 1; }
status=$(http_status "http://127.0.0.1:$port/")
[ "$status" = 200 ] || { echo "GET / on the fresh harlume answered $status" >&2; exit 1; }

idle=$(vm_rss_mib "$pid")
peer_idle="n/a"
[ -n "$nginx_worker" ] && peer_idle=$(vm_rss_mib "$nginx_worker")
add_row "idle headless RSS after one GET /, MiB" "$idle" "$peer_idle" "nginx worker" \
  "$(ratio "$idle" "$peer_idle")" "≤ 8 MiB$(verdict_cmp "$idle" 8 'a <= b')"

mapped_objects "$pid" > "$SCRATCH/startup.maps"
objects=$(wc -l < "$SCRATCH/startup.maps")
gui=$(grep -Ec '^lib(gtk|gdk|webkit|javascriptcore|gst|soup|X11|xcb|wayland|cairo|pango|atk|epoxy|EGL|GL)' \
  "$SCRATCH/startup.maps" || true)
peer_objects="n/a"
[ -n "$nginx_worker" ] && peer_objects=$(mapped_objects "$nginx_worker" | wc -l)
verdict=": met"
[ "$gui" = 0 ] || verdict=": missed ($gui GUI libraries)"
add_row "idle headless: shared objects mapped, count" "$objects" "$peer_objects" "nginx worker" \
  "$(ratio "$objects" "$peer_objects")" "no GUI library$verdict"
add_note "harlume headless maps: $(tr '\n' ' ' < "$SCRATCH/startup.maps")"

stop_bg startup-harlume
exit 0

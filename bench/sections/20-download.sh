#!/usr/bin/env bash
# Download of one page-cached file (BENCH_DOWNLOAD_MIB MiB, default 2 GiB) with curl -o /dev/null:
# harlume's GET /lanfile/download against nginx serving the same file with sendfile on.
# One untimed warm-up each, then the median of BENCH_RUNS runs each, alternating. In the same runs,
# each server's CPU seconds (user + system, from /proc/<pid>/stat; nginx's master and workers) per
# GiB sent. Aims: at least nginx's rate and at most nginx's CPU per GiB; at least http.server's rate.
# Also opens the memory window of section 40: harlume's VmHWM is reset here.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../lib.sh
source "$BENCH_DIR/lib.sh"

name=bench-download.bin
file=$SHARE/$name
bytes=$((BENCH_DOWNLOAD_MIB * 1048576))
label="download $(size_label "$BENCH_DOWNLOAD_MIB") page-cached file, curl, MB/s"

# Is the endpoint there? A small file of the share answers 200 once it is built, 404 before.
printf 'probe\n' > "$SHARE/bench-probe.txt"
status=$(http_status "$HARLUME_URL/lanfile/download?path=bench-probe.txt")
rm -f "$SHARE/bench-probe.txt"
available=1
if ! built "$status"; then
  available=0
elif [ "$status" != 200 ]; then
  echo "download of a small file from harlume answered $status" >&2
  exit 1
fi
echo "$available" > "$STATE/download_available"

if hwm_reset "$HARLUME_PID"; then
  echo reset > "$STATE/mem_window"
else
  echo "not reset" > "$STATE/mem_window"
fi
vm_rss_mib "$HARLUME_PID" > "$STATE/mem_rss_before"

log "writing and caching a ${BENCH_DOWNLOAD_MIB} MiB file"
make_file "$file" "$BENCH_DOWNLOAD_MIB"
sync
trap 'rm -f "$file"' EXIT

# The servers' pids, read once: nginx's workers stay the same for the whole run.
mapfile -t n_pids < <([ -n "${NGINX_PID:-}" ] && proc_tree "$NGINX_PID")
h_speeds=() n_speeds=() p_speeds=() h_cpu=() n_cpu=() p_cpu=()
for ((run = 0; run <= BENCH_RUNS; run++)); do   # run 0 is an untimed warm-up
  if [ "$available" = 1 ]; then
    cpu0=$(cpu_seconds "$HARLUME_PID")
    curl_transfer /dev/null "$HARLUME_URL/lanfile/download?path=$name"
    cpu1=$(cpu_seconds "$HARLUME_PID")
    if [ "$CURL_STATUS" != 200 ] || [ "$CURL_BYTES" != "$bytes" ]; then
      echo "harlume download: status $CURL_STATUS, $CURL_BYTES of $bytes bytes" >&2
      exit 1
    fi
    add_moved "$CURL_BYTES"
    [ "$run" = 0 ] || { h_speeds+=("$(mbps "$CURL_BYTES" "$CURL_SECONDS")"); h_cpu+=("$(cpu_per_gib "$cpu0" "$cpu1" "$bytes")"); }
  fi
  if [ -n "$NGINX_URL" ]; then
    cpu0=$(cpu_seconds "${n_pids[@]}")
    curl_transfer /dev/null "$NGINX_URL/files/$name"
    cpu1=$(cpu_seconds "${n_pids[@]}")
    if [ "$CURL_STATUS" != 200 ] || [ "$CURL_BYTES" != "$bytes" ]; then
      echo "nginx download: status $CURL_STATUS, $CURL_BYTES of $bytes bytes" >&2
      exit 1
    fi
    [ "$run" = 0 ] || { n_speeds+=("$(mbps "$CURL_BYTES" "$CURL_SECONDS")"); n_cpu+=("$(cpu_per_gib "$cpu0" "$cpu1" "$bytes")"); }
  fi
  if [ -n "${PYHTTP_URL:-}" ]; then
    cpu0=$(cpu_seconds "$PYHTTP_PID")
    curl_transfer /dev/null "$PYHTTP_URL/$name"
    cpu1=$(cpu_seconds "$PYHTTP_PID")
    if [ "$CURL_STATUS" != 200 ] || [ "$CURL_BYTES" != "$bytes" ]; then
      echo "http.server download: status $CURL_STATUS, $CURL_BYTES of $bytes bytes" >&2
      exit 1
    fi
    [ "$run" = 0 ] || { p_speeds+=("$(mbps "$CURL_BYTES" "$CURL_SECONDS")"); p_cpu+=("$(cpu_per_gib "$cpu0" "$cpu1" "$bytes")"); }
  fi
done
vm_hwm_mib "$HARLUME_PID" > "$STATE/mem_hwm_after_download"

cpu_label="download $(size_label "$BENCH_DOWNLOAD_MIB"), server CPU s (user + sys) per GiB"
h=$NOT_YET hc=$NOT_YET
[ "$available" = 1 ] && { h=$(median "${h_speeds[@]}"); hc=$(median "${h_cpu[@]}"); }
n="n/a" nc="n/a"
[ -n "$NGINX_URL" ] && { n=$(median "${n_speeds[@]}"); nc=$(median "${n_cpu[@]}"); }
add_row "$label" "$h" "$n" "nginx (sendfile on)" "$(ratio "$h" "$n")" \
  "≥ 1.00× peer$(verdict_cmp "$h" "$n" 'a >= b')"
add_row "$cpu_label" "$hc" "$nc" "nginx (master + workers)" "$(ratio "$hc" "$nc")" \
  "≤ 1.00× peer$(verdict_cmp "$hc" "$nc" 'a <= b')"
p="n/a" pc="n/a"
[ -n "${PYHTTP_URL:-}" ] && { p=$(median "${p_speeds[@]}"); pc=$(median "${p_cpu[@]}"); }
add_row "$label" "$h" "$p" "Python http.server" "$(ratio "$h" "$p")" \
  "≥ peer$(verdict_cmp "$h" "$p" 'a >= b')"
add_row "$cpu_label" "$hc" "$pc" "Python http.server" "$(ratio "$hc" "$pc")" "—"
[ "$BENCH_RUNS" -gt 1 ] && \
  add_note "download runs (MB/s): harlume ${h_speeds[*]:-$NOT_YET}; nginx ${n_speeds[*]:-n/a}; http.server ${p_speeds[*]:-n/a}"
[ "$BENCH_RUNS" -gt 1 ] && \
  add_note "download CPU s per GiB: harlume ${h_cpu[*]:-$NOT_YET}; nginx ${n_cpu[*]:-n/a}; http.server ${p_cpu[*]:-n/a}"
exit 0

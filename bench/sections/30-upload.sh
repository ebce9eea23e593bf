#!/usr/bin/env bash
# Upload of one file (BENCH_UPLOAD_MIB MiB, default 1 GiB) from the page cache:
#  - harlume: POST /lanfile/upload, curl -F path= -F files=@file (multipart/form-data);
#  - busboy:  a small Node.js server that streams the multipart part to disk, same curl command;
#  - nginx:   WebDAV PUT of the same bytes (a plain body, no multipart).
# Median of BENCH_RUNS runs each, alternating; every stored file is checked for its size and
# deleted before the next run. In the same runs, each server's CPU seconds (user + system, from
# /proc/<pid>/stat; nginx's master and workers) per GiB received; writeback of the stored bytes
# runs in kernel threads and counts for nobody. Aims: at least 2x busboy's rate; at least nginx
# PUT's rate, at most its CPU per GiB.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../lib.sh
source "$BENCH_DIR/lib.sh"

bytes=$((BENCH_UPLOAD_MIB * 1048576))
src=$SRC/bench-upload.bin
size=$(size_label "$BENCH_UPLOAD_MIB")
curl_up=(-H 'Expect:')   # no 100-continue round trip: browsers do not send Expect either

# shellcheck disable=SC2317 # run by the trap
cleanup() {
  rm -f "$src" "$SHARE"/bench-upload* "$SHARE"/bench-probe-up* "$BUSBOY_DIR"/* "$NGINX_PUT_DIR"/*
}
trap cleanup EXIT

# stored_size FILE... — size of the one file that an upload left, "none" / "several".
stored_size() {
  local files=()
  for f in "$@"; do [ -f "$f" ] && files+=("$f"); done
  case ${#files[@]} in
    0) echo none ;;
    1) stat -c %s "${files[0]}" ;;
    *) echo several ;;
  esac
}

# Is the endpoint there? A small multipart upload answers 200 once it is built, 404 before.
printf 'probe\n' > "$SRC/bench-probe-up.txt"
status=$(http_body_status "$SCRATCH/upload-probe.json" "${curl_up[@]}" -F 'path=' \
  -F "files=@$SRC/bench-probe-up.txt" "$HARLUME_URL/lanfile/upload")
rm -f "$SRC/bench-probe-up.txt" "$SHARE"/bench-probe-up*
available=1
if ! built "$status"; then
  available=0
elif [ "$status" != 200 ]; then
  echo "upload of a small file to harlume answered $status: $(head -c 200 "$SCRATCH/upload-probe.json")" >&2
  exit 1
fi
echo "$available" > "$STATE/upload_available"

log "writing and caching a $size file"
make_file "$src" "$BENCH_UPLOAD_MIB"

mapfile -t n_pids < <([ -n "${NGINX_PID:-}" ] && proc_tree "$NGINX_PID")
h_speeds=() b_speeds=() n_speeds=() h_cpu=() b_cpu=() n_cpu=()
for ((run = 1; run <= BENCH_RUNS; run++)); do
  if [ "$available" = 1 ]; then
    sync
    cpu0=$(cpu_seconds "$HARLUME_PID")
    curl_transfer "$SCRATCH/upload.json" "${curl_up[@]}" -F 'path=' \
      -F "files=@$src;filename=bench-upload.bin" "$HARLUME_URL/lanfile/upload"
    cpu1=$(cpu_seconds "$HARLUME_PID")
    stored=$(stored_size "$SHARE"/bench-upload*)
    if [ "$CURL_STATUS" != 200 ] || ! grep -q '"count":1' "$SCRATCH/upload.json" || [ "$stored" != "$bytes" ]; then
      echo "harlume upload: status $CURL_STATUS, reply $(head -c 200 "$SCRATCH/upload.json"), stored $stored of $bytes bytes" >&2
      exit 1
    fi
    rm -f "$SHARE"/bench-upload*
    add_moved "$bytes"
    h_speeds+=("$(mbps "$bytes" "$CURL_SECONDS")")
    h_cpu+=("$(cpu_per_gib "$cpu0" "$cpu1" "$bytes")")
  fi
  if [ -n "$BUSBOY_URL" ]; then
    sync
    cpu0=$(cpu_seconds "$BUSBOY_PID")
    curl_transfer "$SCRATCH/upload.json" "${curl_up[@]}" -F "files=@$src;filename=bench-upload.bin" "$BUSBOY_URL/upload"
    cpu1=$(cpu_seconds "$BUSBOY_PID")
    stored=$(stored_size "$BUSBOY_DIR"/*)
    if [ "$CURL_STATUS" != 200 ] || [ "$stored" != "$bytes" ]; then
      echo "busboy upload: status $CURL_STATUS, stored $stored of $bytes bytes" >&2
      exit 1
    fi
    rm -f "$BUSBOY_DIR"/*
    b_speeds+=("$(mbps "$bytes" "$CURL_SECONDS")")
    b_cpu+=("$(cpu_per_gib "$cpu0" "$cpu1" "$bytes")")
  fi
  if [ -n "$NGINX_URL" ]; then
    sync
    cpu0=$(cpu_seconds "${n_pids[@]}")
    curl_transfer /dev/null "${curl_up[@]}" -T "$src" "$NGINX_URL/put/bench-upload.bin"
    cpu1=$(cpu_seconds "${n_pids[@]}")
    stored=$(stored_size "$NGINX_PUT_DIR"/*)
    if [ "$CURL_STATUS" = 405 ]; then
      : # no WebDAV module (run.sh noted it)
    elif [ "$CURL_STATUS" != 201 ] && [ "$CURL_STATUS" != 204 ] || [ "$stored" != "$bytes" ]; then
      echo "nginx PUT: status $CURL_STATUS, stored $stored of $bytes bytes" >&2
      exit 1
    else
      n_speeds+=("$(mbps "$bytes" "$CURL_SECONDS")")
      n_cpu+=("$(cpu_per_gib "$cpu0" "$cpu1" "$bytes")")
    fi
    rm -f "$NGINX_PUT_DIR"/*
  fi
done
vm_hwm_mib "$HARLUME_PID" > "$STATE/mem_hwm_after_upload"

h=$NOT_YET hc=$NOT_YET
[ "$available" = 1 ] && { h=$(median "${h_speeds[@]}"); hc=$(median "${h_cpu[@]}"); }
b="n/a" n="n/a" bc="n/a" nc="n/a"
[ ${#b_speeds[@]} -gt 0 ] && { b=$(median "${b_speeds[@]}"); bc=$(median "${b_cpu[@]}"); }
[ ${#n_speeds[@]} -gt 0 ] && { n=$(median "${n_speeds[@]}"); nc=$(median "${n_cpu[@]}"); }
cpu_label="upload $size, server CPU s (user + sys) per GiB"
add_row "upload $size, curl -F multipart, MB/s" "$h" "$b" "Node.js $(node --version 2> /dev/null) + busboy" \
  "$(ratio "$h" "$b")" "≥ 2.00× peer$(verdict_cmp "$h" "$b" 'a >= 2 * b')"
add_row "upload $size, MB/s (peer: plain PUT body)" "$h" "$n" "nginx WebDAV PUT, 1 MiB body buffer" \
  "$(ratio "$h" "$n")" "≥ 1.00× peer$(verdict_cmp "$h" "$n" 'a >= b')"
add_row "$cpu_label (harlume: multipart)" "$hc" "$bc" "Node.js + busboy" "$(ratio "$hc" "$bc")" "—"
add_row "$cpu_label (harlume: multipart; peer: plain PUT body)" "$hc" "$nc" "nginx WebDAV PUT (master + workers)" \
  "$(ratio "$hc" "$nc")" "≤ 1.00× peer$(verdict_cmp "$hc" "$nc" 'a <= b')"
[ "$BENCH_RUNS" -gt 1 ] && \
  add_note "upload runs (MB/s): harlume ${h_speeds[*]:-$NOT_YET}; busboy ${b_speeds[*]:-n/a}; nginx PUT ${n_speeds[*]:-n/a}"
[ "$BENCH_RUNS" -gt 1 ] && \
  add_note "upload CPU s per GiB: harlume ${h_cpu[*]:-$NOT_YET}; busboy ${b_cpu[*]:-n/a}; nginx PUT ${n_cpu[*]:-n/a}"
exit 0

#!/usr/bin/env bash
# A folder downloaded as one zip (/lanfile/archive, stored entries streamed as they are built):
# - its rate against plain downloads of the same bytes: a folder of eight page-cached files of
#   BENCH_DOWNLOAD_MIB / 8 MiB each (2 GiB in all by default), fetched as one archive and as eight
#   /lanfile/download requests on one kept-alive curl, alternating, one untimed warm-up each, the
#   median of BENCH_RUNS; MB/s of file content. Aim: at least 0.8 of the plain rate. In the same
#   runs, harlume's CPU seconds (user + system) per GiB of file content, both ways (no aim).
# - harlume's peak resident memory (VmHWM, reset first) while zipping a folder of
#   BENCH_ARCHIVE_FILES files (100,000 by default) and a sparse file of BENCH_ARCHIVE_SPARSE_GIB GiB
#   (20 by default), each against its resident size just before. Aim: within 16 MiB of it.
# Runs after section 40, so that its memory figure stays that of the transfers alone.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../lib.sh
source "$BENCH_DIR/lib.sh"

if [ "${BENCH_QUICK:-0}" = "1" ]; then
  : "${BENCH_ARCHIVE_FILES:=10000}" "${BENCH_ARCHIVE_SPARSE_GIB:=2}"
else
  : "${BENCH_ARCHIVE_FILES:=100000}" "${BENCH_ARCHIVE_SPARSE_GIB:=20}"
fi

folder=$SHARE/bench-zip
many=$SHARE/bench-zip-many
sparse=$SHARE/bench-zip-sparse
trap 'rm -rf "$folder" "$many" "$sparse"' EXIT
mkdir -p "$folder" "$many" "$sparse"

printf 'probe\n' > "$folder/probe.txt"
status=$(http_status "$HARLUME_URL/lanfile/archive?path=bench-zip")
rm -f "$folder/probe.txt"
if ! built "$status"; then
  add_row "folder as zip" "$NOT_YET" "" "" "" ""
  exit 0
fi

# ---- rate -------------------------------------------------------------------------------------
part_mib=$((BENCH_DOWNLOAD_MIB / 8))
bytes=$((part_mib * 8 * 1048576))
log "writing and caching eight files of $part_mib MiB"
urls=()
for ((i = 0; i < 8; i++)); do
  make_file "$folder/part-$i.bin" "$part_mib"
  urls+=(-o /dev/null "$HARLUME_URL/lanfile/download?path=bench-zip/part-$i.bin")
done
sync

zip_speeds=() plain_speeds=() zip_cpu=() plain_cpu=()
for ((run = 0; run <= BENCH_RUNS; run++)); do   # run 0 is an untimed warm-up
  cpu0=$(cpu_seconds "$HARLUME_PID")
  curl_transfer /dev/null "$HARLUME_URL/lanfile/archive?path=bench-zip"
  cpu1=$(cpu_seconds "$HARLUME_PID")
  if [ "$CURL_STATUS" != 200 ] || [ "$CURL_BYTES" -lt "$bytes" ]; then
    echo "archive: status $CURL_STATUS, $CURL_BYTES bytes for $bytes of files" >&2
    exit 1
  fi
  [ "$run" = 0 ] || { zip_speeds+=("$(mbps "$bytes" "$CURL_SECONDS")"); zip_cpu+=("$(cpu_per_gib "$cpu0" "$cpu1" "$bytes")"); }
  cpu0=$(cpu_seconds "$HARLUME_PID")
  start=$(date +%s.%N)
  got=$(curl -sS --max-time 600 -w '%{size_download}\n' "${urls[@]}" | awk '{ s += $1 } END { printf "%.0f", s }')
  end=$(date +%s.%N)
  cpu1=$(cpu_seconds "$HARLUME_PID")
  if [ "$got" != "$bytes" ]; then
    echo "plain downloads: $got of $bytes bytes" >&2
    exit 1
  fi
  if [ "$run" != 0 ]; then
    plain_speeds+=("$(mbps "$bytes" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')")")
    plain_cpu+=("$(cpu_per_gib "$cpu0" "$cpu1" "$bytes")")
  fi
done
z=$(median "${zip_speeds[@]}")
p=$(median "${plain_speeds[@]}")
add_row "folder of $(size_label $((part_mib * 8))) (8 files) as one zip, curl, MB/s" "$z" "$p" \
  "harlume, the 8 files downloaded" "$(ratio "$z" "$p")" "≥ 0.80× peer$(verdict_cmp "$z" "$p" 'a >= 0.8 * b')"
zc=$(median "${zip_cpu[@]}")
pc=$(median "${plain_cpu[@]}")
add_row "folder of $(size_label $((part_mib * 8))) (8 files) as one zip, harlume CPU s (user + sys) per GiB of content" \
  "$zc" "$pc" "harlume, the 8 files downloaded" "$(ratio "$zc" "$pc")" "—"
[ "$BENCH_RUNS" -gt 1 ] && add_note "archive runs (MB/s): zip ${zip_speeds[*]}; plain ${plain_speeds[*]}"
[ "$BENCH_RUNS" -gt 1 ] && add_note "archive CPU s per GiB: zip ${zip_cpu[*]}; plain ${plain_cpu[*]}"
rm -f "$folder"/part-*.bin

# ---- memory -----------------------------------------------------------------------------------
# memory_row LABEL PATH — zips PATH (the client discards it) and adds the peak over the idle size.
memory_row() {
  local label=$1 path=$2 idle peak
  hwm_reset "$HARLUME_PID" || add_note "VmHWM could not be reset: the $label figure includes earlier peaks"
  idle=$(vm_rss_mib "$HARLUME_PID")
  curl_transfer /dev/null "$HARLUME_URL/lanfile/archive?path=$path"
  if [ "$CURL_STATUS" != 200 ]; then
    echo "archive of $path: status $CURL_STATUS" >&2
    exit 1
  fi
  peak=$(vm_hwm_mib "$HARLUME_PID")
  add_row "peak RSS zipping $label, MiB over idle ($idle MiB)" "$(fmt "$(awk -v a="$peak" -v b="$idle" 'BEGIN { print a - b }')")" \
    "$idle" "harlume idle, just before" "" "≤ 16 MiB over idle$(verdict_cmp "$peak" "$idle" 'a - b <= 16')"
  add_note "zip of $label: $CURL_BYTES bytes in $(fmt "$CURL_SECONDS") s"
}

log "making $BENCH_ARCHIVE_FILES files"
python3 - "$many" "$BENCH_ARCHIVE_FILES" << 'EOF_PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    sub = os.path.join(root, "d%03d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "photo-%06d.jpg" % i), "wb") as f:
        f.write(b"x" * (i % 7))
EOF_PY
memory_row "$BENCH_ARCHIVE_FILES files" bench-zip-many
rm -rf "$many"

truncate -s "${BENCH_ARCHIVE_SPARSE_GIB}G" "$sparse/sparse.bin"
memory_row "a sparse ${BENCH_ARCHIVE_SPARSE_GIB} GiB file" bench-zip-sparse
exit 0

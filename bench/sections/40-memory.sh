#!/usr/bin/env bash
# Peak resident memory (VmHWM) of harlume over the download and upload sections (20, 30 and 35),
# which reset the high-water mark at their start and count the bytes that harlume moved.
# Aim: at most 16 MiB, whatever the size of the files. Beside it, the peak of an nginx worker
# (the one that section 05 found); its high-water mark is never reset, so it covers the whole run.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../lib.sh
source "$BENCH_DIR/lib.sh"

down=$(cat "$STATE/download_available" 2> /dev/null || echo 0)
up=$(cat "$STATE/upload_available" 2> /dev/null || echo 0)
moved=$(awk '{ s += $1 } END { printf "%.0f", s }' "$STATE/moved_bytes" 2> /dev/null || echo 0)
moved_gib=$(awk -v b="${moved:-0}" 'BEGIN { printf "%.1f", b / 1073741824 }')

if [ "$down" != 1 ] && [ "$up" != 1 ]; then
  add_row "peak RSS (VmHWM) during download + upload, MiB" "$NOT_YET" "" "" "" "≤ 16 MiB"
  exit 0
fi

hwm=$(vm_hwm_mib "$HARLUME_PID")
[ -n "$hwm" ] || { echo "cannot read /proc/$HARLUME_PID/status" >&2; exit 1; }
what=""
[ "$down" = 1 ] && what="download"
[ "$up" = 1 ] && what="${what:+$what + }upload"
peer="n/a"
worker=$(cat "$STATE/nginx_worker" 2> /dev/null || true)
[ -n "$worker" ] && peer=$(vm_hwm_mib "$worker")
[ -n "$peer" ] || peer="n/a"
add_row "peak RSS (VmHWM) during $what, $moved_gib GiB moved, MiB" "$hwm" "$peer" "nginx worker (whole run)" \
  "$(ratio "$hwm" "$peer")" "≤ 16 MiB$(verdict_cmp "$hwm" 16 'a <= b')"
note="harlume RSS before the download section: $(cat "$STATE/mem_rss_before" 2> /dev/null) MiB"
[ -f "$STATE/mem_hwm_after_download" ] && note+="; VmHWM after download: $(cat "$STATE/mem_hwm_after_download") MiB"
[ -f "$STATE/mem_hwm_after_upload" ] && note+="; after upload: $(cat "$STATE/mem_hwm_after_upload") MiB"
[ -f "$STATE/mem_hwm_after_resumable" ] && note+="; after resumable upload: $(cat "$STATE/mem_hwm_after_resumable") MiB"
add_note "$note"
[ "$(cat "$STATE/mem_window" 2> /dev/null)" = reset ] || \
  add_note "VmHWM could not be reset before the download (clear_refs not writable): the peak includes the earlier sections"
if [ "$down" != 1 ] || [ "$up" != 1 ]; then
  if [ -f "$STATE/download_available" ] && [ -f "$STATE/upload_available" ]; then
    add_note "the memory figure covers only the ${what} (the other endpoint is $NOT_YET)"
  else
    add_note "the memory figure covers only the ${what} (the other section did not run)"
  fi
fi
exit 0

#!/usr/bin/env bash
# Resumable upload of one file (BENCH_UPLOAD_MIB MiB, default 1 GiB) from the page cache, next to
# the multipart upload of the same file in the same section:
#  - resumable: tools/tus-sendfile.c (compiled here into the scratch folder), POST /lanfile/uploads
#    then one PATCH per chunk of BENCH_TUS_CHUNK_MIB MiB (default 8, as the page), one at a time
#    on one kept-alive connection, each body sent from the file with sendfile(2) so that the
#    client is not what limits the rate;
#  - multipart: curl -F path= -F files=@file to /lanfile/upload, as section 30.
# Median of BENCH_RUNS runs each, alternating, with harlume's CPU seconds (user + system) per GiB
# in the same runs. Then one untimed resumable upload with node/tus-upload.js whose connection is
# closed in the middle of a chunk; the client asks HEAD for the offset and goes on. Figures: MiB/s
# both ways (aim: resumable at least 0.95x multipart), CPU per GiB both ways (aim: resumable at
# most 0.6x multipart) and the bytes sent again after the cut (PATCH body bytes written minus the
# file's size; aim: at most one chunk). Every stored file is compared byte for byte with the
# source and deleted before the next run.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../lib.sh
source "$BENCH_DIR/lib.sh"

: "${BENCH_TUS_CHUNK_MIB:=8}"
bytes=$((BENCH_UPLOAD_MIB * 1048576))
chunk=$((BENCH_TUS_CHUNK_MIB * 1048576))
src=$SRC/bench-resumable.bin
stored=$SHARE/bench-resumable.bin
size=$(size_label "$BENCH_UPLOAD_MIB")
client=$SCRATCH/tus-sendfile
cut_client=$BENCH_DIR/node/tus-upload.js

# shellcheck disable=SC2317 # run by the trap
cleanup() {
  rm -f "$src" "$SHARE"/bench-resumable* "$SHARE"/.harlume-upload-*
}
trap cleanup EXIT

# check_stored LABEL — the one stored file has the source's bytes, and no partial upload is left.
check_stored() {
  local files=("$SHARE"/bench-resumable*) partial=("$SHARE"/.harlume-upload-*)
  if [ "${#files[@]}" -ne 1 ] || [ ! -f "$stored" ] || ! cmp -s "$src" "$stored"; then
    echo "$1: stored ${files[*]} ($(stat -c %s "$stored" 2> /dev/null || echo none) of $bytes bytes) differs from the source" >&2
    exit 1
  fi
  if [ -e "${partial[0]}" ]; then
    echo "$1: partial upload files left in the share: ${partial[*]}" >&2
    exit 1
  fi
  rm -f "$stored"
}

# json_field FILE KEY — one number from the client's line of JSON.
json_field() { sed -n "s/.*\"$2\":\\([0-9.e+-]*\\).*/\\1/p" "$1"; }

# Is the endpoint there? OPTIONS answers 204 once it is built, 404 before.
status=$(http_status -X OPTIONS "$HARLUME_URL/lanfile/uploads")
if ! built "$status"; then
  add_row "resumable upload $size, ${BENCH_TUS_CHUNK_MIB} MiB chunks, MiB/s" "$NOT_YET" "" "" "" "≥ 0.95× multipart"
  exit 0
elif [ "$status" != 204 ]; then
  echo "OPTIONS /lanfile/uploads answered $status" >&2
  exit 1
fi
command -v node > /dev/null || { echo "node is missing" >&2; exit 1; }
command -v cc > /dev/null || { echo "cc is missing (make bench installs gcc)" >&2; exit 1; }
cc -O2 -Wall -Wextra -o "$client" "$BENCH_DIR/tools/tus-sendfile.c" 2> "$SCRATCH/tus-cc.err" \
  || { echo "tools/tus-sendfile.c did not compile: $(head -c 300 "$SCRATCH/tus-cc.err")" >&2; exit 1; }

# Random bytes, so that a chunk stored at the wrong offset cannot go unnoticed.
log "writing and caching a $size file of random bytes"
head -c "$bytes" /dev/urandom > "$src"
cat "$src" > /dev/null
rm -f "$stored"

t_speeds=() m_speeds=() t_cpu=() t_server=() m_server=()
for ((run = 1; run <= BENCH_RUNS; run++)); do
  sync
  cpu0=$(cpu_seconds "$HARLUME_PID")
  timeout -k 5 600 "$client" "$HARLUME_URL" "$src" bench-resumable.bin "$BENCH_TUS_CHUNK_MIB" \
    > "$SCRATCH/tus.json" 2>> "$SCRATCH/tus.err" || { tail -n 3 "$SCRATCH/tus.err" >&2; exit 1; }
  t_server+=("$(cpu_per_gib "$cpu0" "$(cpu_seconds "$HARLUME_PID")" "$bytes")")
  check_stored "resumable upload"
  seconds=$(json_field "$SCRATCH/tus.json" seconds)
  t_speeds+=("$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%.1f", b / s / 1048576 }')")
  t_cpu+=("$(fmt "$(json_field "$SCRATCH/tus.json" cpu)" 2)/$(fmt "$seconds" 2)")
  add_moved "$bytes"

  sync
  cpu0=$(cpu_seconds "$HARLUME_PID")
  curl_transfer "$SCRATCH/upload.json" -H 'Expect:' -F 'path=' \
    -F "files=@$src;filename=bench-resumable.bin" "$HARLUME_URL/lanfile/upload"
  if [ "$CURL_STATUS" != 200 ] || ! grep -q '"count":1' "$SCRATCH/upload.json"; then
    echo "multipart upload: status $CURL_STATUS, reply $(head -c 200 "$SCRATCH/upload.json")" >&2
    exit 1
  fi
  m_server+=("$(cpu_per_gib "$cpu0" "$(cpu_seconds "$HARLUME_PID")" "$bytes")")
  check_stored "multipart upload"
  m_speeds+=("$(awk -v b="$bytes" -v s="$CURL_SECONDS" 'BEGIN { if (s > 0) printf "%.1f", b / s / 1048576 }')")
  add_moved "$bytes"
done

vm_hwm_mib "$HARLUME_PID" > "$STATE/mem_hwm_after_resumable"

t=$(median "${t_speeds[@]}")
m=$(median "${m_speeds[@]}")
add_row "resumable upload $size, ${BENCH_TUS_CHUNK_MIB} MiB chunks, MiB/s (peer: multipart, same file)" \
  "$t" "$m" "harlume curl -F /lanfile/upload" "$(ratio "$t" "$m")" "≥ 0.95× peer$(verdict_cmp "$t" "$m" 'a >= 0.95 * b')"
tc=$(median "${t_server[@]}")
mc=$(median "${m_server[@]}")
add_row "resumable upload $size, harlume CPU s (user + sys) per GiB (peer: multipart, same file)" \
  "$tc" "$mc" "harlume curl -F /lanfile/upload" "$(ratio "$tc" "$mc")" "≤ 0.60× peer$(verdict_cmp "$tc" "$mc" 'a <= 0.6 * b')"
add_note "resumable runs (MiB/s): ${t_speeds[*]}; multipart runs: ${m_speeds[*]}; resumable client (tools/tus-sendfile.c) CPU s / wall s: ${t_cpu[*]}"
add_note "harlume CPU s per GiB uploaded: resumable ${t_server[*]}; multipart ${m_server[*]}"

# The cut: in the middle chunk, after half of its bytes and a little more.
chunks=$(((bytes + chunk - 1) / chunk))
cut_chunk=$((chunks / 2))
cut_bytes=$((chunk / 2 + 4321))
sync
timeout -k 5 600 node "$cut_client" "$HARLUME_URL" "$src" bench-resumable.bin "$BENCH_TUS_CHUNK_MIB" \
  "$cut_chunk" "$cut_bytes" > "$SCRATCH/tus-cut.json" 2>> "$SCRATCH/tus.err" || { tail -n 3 "$SCRATCH/tus.err" >&2; exit 1; }
check_stored "resumable upload with a cut"
add_moved "$bytes"
sent=$(json_field "$SCRATCH/tus-cut.json" sent)
cut_at=$(json_field "$SCRATCH/tus-cut.json" cutAt)
resumed_at=$(json_field "$SCRATCH/tus-cut.json" resumedAt)
resent=$((sent - bytes))
add_row "resumable upload $size: bytes sent again after a cut mid-chunk" "$resent" "$chunk" \
  "one chunk (${BENCH_TUS_CHUNK_MIB} MiB)" "$(ratio "$resent" "$chunk")" "≤ 1 chunk$(verdict_cmp "$resent" "$chunk" 'a <= b')"
add_note "cut: chunk $cut_chunk of $chunks closed after $cut_bytes of its bytes (at $((cut_at + cut_bytes))); HEAD then answered $resumed_at, $((resumed_at - cut_at)) bytes into the chunk"
exit 0

#!/usr/bin/env bash
# Listing of one folder with BENCH_LIST_FILES files (default 100,000): harlume's
# GET /lanfile/list?path=big against nginx's autoindex (JSON) of the same folder.
# One warm-up request each, then the median of 5 timed requests each, alternating.
# Aim: under 1 s, and at most 0.8x nginx's time.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../lib.sh
source "$BENCH_DIR/lib.sh"

n=$BENCH_LIST_FILES
dir=$SHARE/big
trap 'rm -rf "$dir"' EXIT

# count_entries FILE KIND — entries in a listing reply: KIND harlume (the "files" list) or
# nginx (the whole array); empty when Node.js is missing.
count_entries() {
  command -v node > /dev/null || return 0
  node -e '
    const j = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    console.log(process.argv[2] === "harlume" ? (j.files || []).length : j.length);' "$1" "$2"
}

# Is the endpoint there? Listing the top of the share answers 200 once it is built, 404 before.
status=$(http_status "$HARLUME_URL/lanfile/list?path=")
available=1
if ! built "$status"; then
  available=0
elif [ "$status" != 200 ]; then
  echo "listing the top of the share on harlume answered $status" >&2
  exit 1
fi

log "creating $n files in one folder"
mkdir -p "$dir"
half=$((n / 2))
(cd "$dir" && seq -f 'IMG_%07g.JPG' 1 "$half" | xargs touch \
  && seq -f 'document %07g.pdf' $((half + 1)) "$n" | tr '\n' '\0' | xargs -0 touch)
created=$(find "$dir" -maxdepth 1 -type f | wc -l)
[ "$created" = "$n" ] || { echo "created $created files instead of $n" >&2; exit 1; }

h_times=() n_times=()
for ((run = 0; run <= 5; run++)); do   # run 0 is the warm-up
  if [ "$available" = 1 ]; then
    curl_transfer "$SCRATCH/list-harlume.json" "$HARLUME_URL/lanfile/list?path=big"
    [ "$CURL_STATUS" = 200 ] || { echo "harlume listing answered $CURL_STATUS" >&2; exit 1; }
    if [ "$run" = 0 ]; then
      got=$(count_entries "$SCRATCH/list-harlume.json" harlume)
      [ -z "$got" ] || [ "$got" = "$n" ] || { echo "harlume listed $got files of $n" >&2; exit 1; }
      h_bytes=$CURL_BYTES
    else
      h_times+=("$(awk -v s="$CURL_SECONDS" 'BEGIN { printf "%.1f", s * 1000 }')")
    fi
  fi
  if [ -n "$NGINX_URL" ]; then
    curl_transfer "$SCRATCH/list-nginx.json" "$NGINX_URL/list/big/"
    [ "$CURL_STATUS" = 200 ] || { echo "nginx listing answered $CURL_STATUS" >&2; exit 1; }
    if [ "$run" = 0 ]; then
      got=$(count_entries "$SCRATCH/list-nginx.json" nginx)
      [ -z "$got" ] || [ "$got" = "$n" ] || { echo "nginx listed $got files of $n" >&2; exit 1; }
      n_bytes=$CURL_BYTES
    else
      n_times+=("$(awk -v s="$CURL_SECONDS" 'BEGIN { printf "%.1f", s * 1000 }')")
    fi
  fi
done

h=$NOT_YET
[ "$available" = 1 ] && h=$(median "${h_times[@]}")
p="n/a"
[ ${#n_times[@]} -gt 0 ] && p=$(median "${n_times[@]}")
add_row "list a folder of $n files, median of 5, ms" "$h" "$p" "nginx autoindex (JSON)" "$(ratio "$h" "$p")" \
  "< 1000 ms and ≤ 0.80× peer$(verdict_cmp "$h" "$p" 'a < 1000 && a <= 0.8 * b')"
[ "$available" = 1 ] && add_note "listing replies: harlume ${h_bytes:-—} bytes, nginx ${n_bytes:-—} bytes; times (ms) harlume ${h_times[*]:-—}; nginx ${n_times[*]:-—}"
exit 0

#!/usr/bin/env bash
# The access key's cost: GET / and a listing of a folder of 200 files under wrk (2 threads, 64
# connections, BENCH_SECONDS s each) on harlume without a key and on a second harlume over the same
# share with -key, whose listing requests carry the cookie. Runs alternate off, on, on, off so that
# drift on a busy machine falls on both; each figure is the mean of its two runs.
# Aim: with the key at least 0.95 of without.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../lib.sh
source "$BENCH_DIR/lib.sh"

conns=64
binary=$(readlink "/proc/$HARLUME_PID/exe") # the program under test, the one run.sh started
key="bench key of the access check"
dir=$SHARE/key-listing
mkdir -p "$dir" "$SCRATCH/home-key"
trap 'rm -rf "$dir"' EXIT
(cd "$dir" && seq -f 'photo %03g.jpg' 1 200 | tr '\n' '\0' | xargs -0 touch)

start_bg harlume-key "$SCRATCH/harlume-key.out" "$SCRATCH/harlume-key.err" \
  env HOME="$SCRATCH/home-key" TMPDIR="$SCRATCH/tmp" "$binary" -headless -addr 127.0.0.1:0 \
  -root "$SHARE" "-key=$key"
port=""
for ((i = 0; i < 100; i++)); do
  port=$(sed -n '1s/^HARLUME_PORT=\([0-9][0-9]*\)$/\1/p' "$SCRATCH/harlume-key.out")
  [ -n "$port" ] && break
  kill -0 "$BG_PID" 2> /dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { cat "$SCRATCH/harlume-key.err" >&2; exit 1; }
key_url=http://127.0.0.1:$port
wait_http "$key_url/" 10 || { echo "the keyed harlume does not answer" >&2; exit 1; }

cookie=$(curl -s -D - -o /dev/null --max-time 10 --data-binary "$key" "$key_url/lanfile/key" \
  | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\);.*/\1/p')
[ -n "$cookie" ] || { echo "the key was not traded for a cookie" >&2; exit 1; }
list="/lanfile/list?path=key-listing"
[ "$(http_status "$key_url$list")" = 401 ] || { echo "the keyed listing answers without the key" >&2; exit 1; }
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "$key_url$list")" = 200 ] \
  || { echo "the keyed listing refuses the cookie" >&2; exit 1; }

# measure LABEL URL [HEADER] — one wrk run; prints its requests/s.
measure() {
  local label=$1 url=$2
  shift 2
  run_wrk "$SCRATCH/wrk-key-$label.txt" -t 2 -c "$conns" -d "${BENCH_SECONDS}s" "$@" "$url" \
    || { cat "$SCRATCH/wrk-key-$label.txt" >&2; exit 1; }
  note_wrk_errors "$label"
  echo "$WRK_RPS"
}

mean() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (a + b) / 2 }'; }

for what in page listing; do
  if [ "$what" = page ]; then
    path=/ figure="GET / with the key on (page open to all), requests/s"
  else
    path=$list figure="GET $list (200 files) with the key on and its cookie, requests/s"
  fi
  off1=$(measure "$what-off-1" "$HARLUME_URL$path")
  on1=$(measure "$what-on-1" "$key_url$path" -H "Cookie: $cookie")
  on2=$(measure "$what-on-2" "$key_url$path" -H "Cookie: $cookie")
  off2=$(measure "$what-off-2" "$HARLUME_URL$path")
  on=$(mean "$on1" "$on2") off=$(mean "$off1" "$off2")
  add_row "$figure, wrk 2 threads $conns conns ${BENCH_SECONDS} s ×2" "$on" "$off" "harlume, key off" \
    "$(ratio "$on" "$off")" "≥ 0.95× peer$(verdict_cmp "$on" "$off" 'a >= 0.95 * b')"
  add_note "key $what runs (requests/s): off $off1, on $on1, on $on2, off $off2"
done
stop_bg harlume-key
exit 0

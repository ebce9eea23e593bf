#!/usr/bin/env bash
# Presence poll (POST /lanfile/poll with a JSON body):
#  1. wrk, 2 threads, 50 connections, BENCH_SECONDS s, each thread its own device id:
#     requests/s and p99 latency.
#  2. Paced polls (10 devices, one poll each every 100 ms, over kept-alive connections, like
#     open pages that poll often) while BENCH_RELAYS relays of BENCH_RELAY_MIB MiB run at once
#     (POST /lanfile/send, a poll for the transfer id, then GET /lanfile/receive): p99 latency
#     of the polls, next to the same prober on the idle server as the "peer".
#     Aim: p99 under 50 ms.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../lib.sh
source "$BENCH_DIR/lib.sh"

poll_body() { printf '{"id":"%s","name":"%s"}' "$1" "$2"; }
poll() {   # poll ID OUTFILE — prints the status
  http_body_status "$2" -X POST -H 'Content-Type: application/json' \
    --data "$(poll_body "$1" "Bench $1")" "$HARLUME_URL/lanfile/poll"
}
first_tid() { grep -o '"tid":"[^"]*"' "$1" | head -n 1 | cut -d'"' -f4; }

probe_devices=10 probe_interval=100
relay_label="poll p99 latency, $probe_devices devices every $probe_interval ms, during $BENCH_RELAYS relays of $(size_label "$BENCH_RELAY_MIB") at once, ms"

status=$(poll bench-probe "$SCRATCH/poll-probe.json")
if ! built "$status"; then
  add_row "poll, requests/s, wrk 2 threads 50 conns ${BENCH_SECONDS} s" "$NOT_YET" "" "" "" "—"
  add_row "poll p99 latency under wrk, ms" "$NOT_YET" "" "" "" "< 50 ms"
  add_row "$relay_label" "$NOT_YET" "" "" "" "< 50 ms"
  exit 0
fi
if [ "$status" != 200 ] || ! grep -q '"you":"bench-probe"' "$SCRATCH/poll-probe.json"; then
  echo "poll on harlume answered $status: $(head -c 200 "$SCRATCH/poll-probe.json")" >&2
  exit 1
fi

# ---- 1. wrk --------------------------------------------------------------------------------
run_wrk "$SCRATCH/wrk-poll.txt" -t 2 -c 50 -d "${BENCH_SECONDS}s" -s "$BENCH_DIR/lua/poll.lua" \
  "$HARLUME_URL/lanfile/poll" || { cat "$SCRATCH/wrk-poll.txt" >&2; exit 1; }
note_wrk_errors "poll under wrk"
# The wrk threads must have registered as their own devices, or the figure measured something else.
poll bench-probe "$SCRATCH/poll-after-wrk.json" > /dev/null
for id in bench-wrk-1 bench-wrk-2; do
  grep -q "\"id\":\"$id\"" "$SCRATCH/poll-after-wrk.json" ||
    { echo "device $id of the wrk script is not online after the wrk run" >&2; exit 1; }
done
add_row "poll, requests/s, wrk 2 threads 50 conns ${BENCH_SECONDS} s" "$WRK_RPS" "" "" "" "—"
add_row "poll p99 latency under wrk, ms" "$WRK_P99_MS" "" "" "" "< 50 ms$(verdict_cmp "$WRK_P99_MS" 50 'a < b')"

# ---- 2. paced polls, idle and during relays ------------------------------------------------
if ! command -v node > /dev/null; then
  add_row "$relay_label" "n/a (Node.js missing)" "" "" "" "< 50 ms"
  exit 0
fi
# probe_run STOPFILE MAXSECONDS OUT — runs the paced prober in the foreground.
probe_run() {
  node "$BENCH_DIR/node/poll-probe.js" "$HARLUME_PORT" "$probe_devices" "$probe_interval" "$1" "$2" \
    127.0.0.1 > "$3"
}
probe_field() { tr ' ' '\n' < "$1" | sed -n "s/^$2=//p"; }

idle_seconds=5
[ "$BENCH_QUICK" = 1 ] && idle_seconds=2
probe_run "$SCRATCH/no-stop-file" "$idle_seconds" "$SCRATCH/probe-idle.txt"
idle_p99=$(probe_field "$SCRATCH/probe-idle.txt" p99_ms)
is_number "$idle_p99" || { echo "the poll prober measured nothing: $(cat "$SCRATCH/probe-idle.txt")" >&2; exit 1; }
idle_name="harlume idle ($probe_devices devices every $probe_interval ms, no relays)"

# Are send and receive there? A small relayed file goes through once they are built.
printf 'probe\n' > "$SRC/relay-probe.txt"
status=$(http_body_status "$SCRATCH/send-probe.json" -H 'Expect:' -F "files=@$SRC/relay-probe.txt" \
  "$HARLUME_URL/lanfile/send?to=bench-relay-probe&from=Bench")
relay_available=1
if ! built "$status"; then
  relay_available=0
elif [ "$status" != 200 ] || ! grep -q '"count":1' "$SCRATCH/send-probe.json"; then
  echo "relay send of a small file answered $status: $(head -c 200 "$SCRATCH/send-probe.json")" >&2
  exit 1
else
  poll bench-relay-probe "$SCRATCH/poll-relay-probe.json" > /dev/null
  tid=$(first_tid "$SCRATCH/poll-relay-probe.json")
  [ -n "$tid" ] || { echo "the relayed probe file is not in its recipient's inbox" >&2; exit 1; }
  status=$(http_body_status "$SCRATCH/receive-probe.txt" "$HARLUME_URL/lanfile/receive?tid=$tid")
  if ! built "$status"; then
    relay_available=0
  elif [ "$status" != 200 ] || ! cmp -s "$SCRATCH/receive-probe.txt" "$SRC/relay-probe.txt"; then
    echo "relay receive of the probe answered $status" >&2
    exit 1
  fi
fi
if [ "$relay_available" = 0 ]; then
  add_row "$relay_label" "$NOT_YET" "$idle_p99" "$idle_name" "" "< 50 ms"
  exit 0
fi

src=$SRC/relay.bin
bytes=$((BENCH_RELAY_MIB * 1048576))
log "writing and caching a $(size_label "$BENCH_RELAY_MIB") file"
make_file "$src" "$BENCH_RELAY_MIB"
trap 'rm -f "$src"' EXIT
sync

# relay_one I — sends the file to device bench-relay-I, finds its transfer id with a poll as
# that device, receives it; writes "ok SEND_S RECEIVE_S" or an error to $STATE/relay-I.
relay_one() {
  local i=$1 to="bench-relay-$1" line status tid
  line=$(curl -sS -o "$STATE/relay-$i.send" --max-time 900 -w '%{http_code} %{time_total}' -H 'Expect:' \
    -F "files=@$src;filename=relay-$i.bin" "$HARLUME_URL/lanfile/send?to=$to&from=Bench%20$i" 2>&1) || true
  read -r status send_s <<< "$line"
  if [ "$status" != 200 ] || ! grep -q '"count":1' "$STATE/relay-$i.send"; then
    echo "send failed: $line" > "$STATE/relay-$i"
    return
  fi
  poll "$to" "$STATE/relay-$i.poll" > /dev/null
  tid=$(first_tid "$STATE/relay-$i.poll")
  [ -n "$tid" ] || { echo "no transfer id in the inbox" > "$STATE/relay-$i"; return; }
  line=$(curl -sS -o /dev/null --max-time 900 -w '%{http_code} %{size_download} %{time_total}' \
    "$HARLUME_URL/lanfile/receive?tid=$tid" 2>&1) || true
  read -r status got recv_s <<< "$line"
  if [ "$status" != 200 ] || [ "$got" != "$bytes" ]; then
    echo "receive failed: $line" > "$STATE/relay-$i"
    return
  fi
  echo "ok $send_s $recv_s" > "$STATE/relay-$i"
}

stop_file=$SCRATCH/probe-stop
rm -f "$stop_file"
probe_run "$stop_file" 900 "$SCRATCH/probe-relay.txt" &
probe_pid=$!
sleep 0.5
log "$BENCH_RELAYS relays of $(size_label "$BENCH_RELAY_MIB") at once"
start=$(date +%s.%N)
relay_pids=()
for ((i = 1; i <= BENCH_RELAYS; i++)); do
  relay_one "$i" &
  relay_pids+=($!)
done
for pid in "${relay_pids[@]}"; do wait "$pid" || true; done
end=$(date +%s.%N)
touch "$stop_file"
wait "$probe_pid" || true

failed=0
for ((i = 1; i <= BENCH_RELAYS; i++)); do
  r=$(cat "$STATE/relay-$i" 2> /dev/null || echo "no result")
  [[ "$r" == ok* ]] || { failed=$((failed + 1)); echo "relay $i: $r" >&2; }
done
[ "$failed" = 0 ] || { echo "$failed of $BENCH_RELAYS relays failed" >&2; exit 1; }

p99=$(probe_field "$SCRATCH/probe-relay.txt" p99_ms)
polls=$(probe_field "$SCRATCH/probe-relay.txt" polls)
errors=$(probe_field "$SCRATCH/probe-relay.txt" errors)
if ! is_number "$p99"; then
  echo "the poll prober measured nothing: $(cat "$SCRATCH/probe-relay.txt")" >&2
  exit 1
fi
add_row "$relay_label" "$p99" "$idle_p99" "$idle_name" "$(ratio "$p99" "$idle_p99")" \
  "< 50 ms$(verdict_cmp "$p99" 50 'a < b')"
seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
add_row "$BENCH_RELAYS relays of $(size_label "$BENCH_RELAY_MIB") at once (send, then receive): all done in s" \
  "$seconds" "" "" "" "—"
add_note "during the relays: $polls polls (max $(probe_field "$SCRATCH/probe-relay.txt" max_ms) ms, $errors errors); relayed $(awk -v b="$bytes" -v n="$BENCH_RELAYS" -v s="$seconds" 'BEGIN { printf "%.0f MB/s in and %.0f MB/s out on aggregate", b * n / s / 1e6, b * n / s / 1e6 }')"
exit 0

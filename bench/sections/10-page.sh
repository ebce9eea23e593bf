#!/usr/bin/env bash
# GET / (the page, served from memory) under wrk: 2 threads, 64 connections, BENCH_SECONDS s,
# against harlume and against nginx serving the same bytes with the same Content-Type and
# Cache-Control. Aim: at least 1.2x nginx's request rate.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../lib.sh
source "$BENCH_DIR/lib.sh"

conns=64
size=$(stat -c %s "$SCRATCH/www/page.html")

run_wrk "$SCRATCH/wrk-page-harlume.txt" -t 2 -c "$conns" -d "${BENCH_SECONDS}s" "$HARLUME_URL/" \
  || { cat "$SCRATCH/wrk-page-harlume.txt" >&2; exit 1; }
h_rps=$WRK_RPS h_p99=$WRK_P99_MS
note_wrk_errors "GET / on harlume"

n_rps="" n_p99=""
if [ -n "$NGINX_URL" ]; then
  run_wrk "$SCRATCH/wrk-page-nginx.txt" -t 2 -c "$conns" -d "${BENCH_SECONDS}s" "$NGINX_URL/" \
    || { cat "$SCRATCH/wrk-page-nginx.txt" >&2; exit 1; }
  n_rps=$WRK_RPS n_p99=$WRK_P99_MS
  note_wrk_errors "GET / on nginx"
fi

add_row "GET / ($size B page), requests/s, wrk 2 threads $conns conns ${BENCH_SECONDS} s" \
  "$h_rps" "${n_rps:-n/a}" "nginx" "$(ratio "$h_rps" "$n_rps")" \
  "≥ 1.20× peer$(verdict_cmp "$h_rps" "$n_rps" 'a >= 1.2 * b')"
add_row "GET / p99 latency, ms" "$h_p99" "${n_p99:-n/a}" "nginx" "$(ratio "$h_p99" "$n_p99")" "—"

#!/usr/bin/env bash
# The page with a big folder in headless Chromium (bench/big-folder.mjs): the time from the
# listing's arrival to the first 50 rows and to every row, for 10,000 and 100,000 files, next to a
# static HTML page of the same rows. Also the longest frame gap while the rows go in and
# the JavaScript heap at the end. Median of BENCH_RUNS runs (quick: 1).
# Aims for 100,000 files: the first 50 rows within 300 ms of the listing's arrival, and no frame
# gap over 100 ms while the rest go in.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../lib.sh
source "$BENCH_DIR/lib.sh"

root=$(cd "$BENCH_DIR/.." && pwd)
probe=$BENCH_DIR/big-folder.mjs
counts=(10000 100000)
[ "$BENCH_QUICK" = 1 ] && counts=(10000)

if ! command -v node > /dev/null || [ ! -d "$root/node_modules/playwright-core" ]; then
  add_row "page: first 50 rows of a big folder, ms" "n/a" "n/a" "static HTML" "—" "≤ 300 ms"
  add_note "big-folder page: Node.js or playwright-core is missing (make test installs them)"
  exit 0
fi

dir=""
trap '[ -n "$dir" ] && rm -rf "$dir"' EXIT

# pick KIND FIELD — the median of FIELD over the result lines of KIND.
pick() {
  local values
  values=$(node -e '
    const [kind, field] = process.argv.slice(1);
    const lines = require("fs").readFileSync(0, "utf8").trim().split("\n").map((l) => JSON.parse(l));
    console.log(lines.filter((l) => l.kind === kind).map((l) => l[field].toFixed(1)).join(" "));' "$1" "$2" \
    < "$SCRATCH/big-folder.jsonl")
  # shellcheck disable=SC2086 # one number per word
  median $values
}

for n in "${counts[@]}"; do
  name=big-page-$n
  dir=$SHARE/$name
  log "creating $n files in $name"
  mkdir -p "$dir"
  (cd "$dir" && seq -f 'IMG_%07g.JPG' 1 "$n" | xargs touch)
  log "measuring the page with $n files, $BENCH_RUNS run(s)"
  if ! timeout -k 10 600 node "$probe" "$HARLUME_URL" "$name" "$BENCH_RUNS" > "$SCRATCH/big-folder.jsonl"; then
    echo "the big-folder probe failed for $n files" >&2
    exit 1
  fi
  rm -rf "$dir"
  dir=""

  h_first=$(pick harlume first) s_first=$(pick static first)
  h_all=$(pick harlume all) s_all=$(pick static all)
  h_gap=$(pick harlume gap) s_gap=$(pick static gap)
  h_heap=$(pick harlume heapMiB) s_heap=$(pick static heapMiB)
  aim="—" gap_aim="—"
  [ "$n" = 100000 ] && aim="≤ 300 ms$(verdict_cmp "$h_first" 0 'a <= 300')"
  [ "$n" = 100000 ] && gap_aim="≤ 100 ms$(verdict_cmp "$h_gap" 0 'a <= 100')"
  add_row "page: first 50 rows of $n files, ms after the listing arrived (Chromium)" \
    "$h_first" "$s_first" "static HTML, same rows" "$(ratio "$h_first" "$s_first")" "$aim"
  add_row "page: all rows of $n files, ms after the listing arrived" \
    "$h_all" "$s_all" "static HTML, same rows" "$(ratio "$h_all" "$s_all")" "every row in the end"
  add_row "page: longest frame gap while $n rows go in, ms" \
    "$h_gap" "$s_gap" "static HTML, same rows" "$(ratio "$h_gap" "$s_gap")" "$gap_aim"
  add_row "page: JavaScript heap with $n rows, MiB" \
    "$h_heap" "$s_heap" "static HTML, same rows" "$(ratio "$h_heap" "$s_heap")" "—"
done
add_note "big-folder page: times run from the last byte of the listing (harlume) or the first byte of the document (static page, which shows rows while it is still arriving) to the first animation frame with that many rows"
exit 0

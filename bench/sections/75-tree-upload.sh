#!/usr/bin/env bash
# A folder of many small files uploaded through the page in headless Chromium (bench/tree-upload.mjs),
# against one file of the same bytes, both through a link that delays each direction by 5 ms
# (10 ms of round trip, as on a Wi-Fi): BENCH_TREE_FILES files of 256 KiB (2,000 by default).
# The folder goes file by file over the resumable endpoint, small files whole in their creating
# request, three at a time; the one file goes in 8 MiB chunks. MB/s of file content, the median
# of BENCH_RUNS runs. Aim: the tree at least 0.8 of the one file's rate.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../lib.sh
source "$BENCH_DIR/lib.sh"

root=$(cd "$BENCH_DIR/.." && pwd)
if [ "${BENCH_QUICK:-0}" = "1" ]; then
  : "${BENCH_TREE_FILES:=200}"
else
  : "${BENCH_TREE_FILES:=2000}"
fi

if ! command -v node > /dev/null || [ ! -d "$root/node_modules/playwright-core" ]; then
  add_row "page: folder of $BENCH_TREE_FILES files over a 10 ms link, MB/s" "n/a" "n/a" "one file, same bytes" "—" "≥ 0.8x"
  add_note "tree upload: Node.js or playwright-core is missing (make test installs them)"
  exit 0
fi

log "uploading $BENCH_TREE_FILES files of 256 KiB through the page, and one file of the same bytes, $BENCH_RUNS run(s)"
if ! timeout -k 10 1800 node "$BENCH_DIR/tree-upload.mjs" "$HARLUME_URL" "$SHARE" "$BENCH_TREE_FILES" 256 10 \
  "$BENCH_RUNS" > "$SCRATCH/tree-upload.jsonl"; then
  echo "the tree-upload probe failed" >&2
  exit 1
fi

# pick FIELD — the median of FIELD over the runs.
pick() {
  local values
  values=$(node -e '
    const field = process.argv[1];
    const lines = require("fs").readFileSync(0, "utf8").trim().split("\n").map((l) => JSON.parse(l));
    console.log(lines.map((l) => l[field].toFixed(1)).join(" "));' "$1" < "$SCRATCH/tree-upload.jsonl")
  # shellcheck disable=SC2086 # one number per word
  median $values
}
tree=$(pick tree) file=$(pick file)
add_row "page: folder of $BENCH_TREE_FILES files of 256 KiB over a 10 ms link, MB/s (Chromium)" \
  "$tree" "$file" "one file of the same bytes, same link" "$(ratio "$tree" "$file")" \
  "≥ 0.8x$(verdict_cmp "$tree" "$file" 'a >= 0.8 * b')"
add_note "tree upload: a local link delays each direction by 5 ms; times run from the pick to the status line's end"
exit 0

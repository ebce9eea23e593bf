#!/usr/bin/env bash
# Builds every fuzz/<name>_fuzz.cpp as a libFuzzer binary (clang, AddressSanitizer,
# UndefinedBehaviorSanitizer) in its own build tree and runs each for a bounded time over a
# scratch copy of its seed corpus fuzz/corpus/<name>/. Fails when any target finds a crash, a
# leak or a hang, and says where the input that caused it is.
#
# Usage: scripts/fuzz.sh [name ...]        (default: every target; names without "_fuzz")
#   FUZZ_SECONDS=60    time per target
#   FUZZ_BUILD=build-fuzz
#   FUZZ_MERGE=1       afterwards merge the new inputs that add coverage into fuzz/corpus/<name>/
#   FUZZ_ARGS="..."    more libFuzzer options for every target (e.g. -len_control=0)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build-fuzz}
merge=${FUZZ_MERGE:-0}
# libFuzzer reads 0 as "no limit".
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: FUZZ_SECONDS must be a positive number" >&2; exit 2; }
command -v clang++ >/dev/null || { echo "fuzz: clang++ missing; run scripts/bootstrap.sh fuzz" >&2; exit 2; }

# The longest input each target is given.
max_len() {
    case "$1" in
    multipart) echo 140000 ;; # past the 64 KiB read buffer and header block
    poll_body) echo 8192 ;;   # its padding byte already carries a body up to the 64 KiB limit
    *) echo 4096 ;;
    esac
}

# How many inputs a corpus folder holds (libFuzzer names them by their hash: no dot files).
inputs() {
    find "$1" -mindepth 1 -maxdepth 1 ! -name '.*' | wc -l
}

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
    for source in fuzz/*_fuzz.cpp; do
        name=${source#fuzz/}
        names+=("${name%_fuzz.cpp}")
    done
fi
binaries=()
for name in "${names[@]}"; do
    [ -f "fuzz/${name}_fuzz.cpp" ] || { echo "fuzz: no target fuzz/${name}_fuzz.cpp" >&2; exit 2; }
    binaries+=("${name}_fuzz")
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DHARLUME_FUZZ=ON -DHARLUME_WINDOW=none >/dev/null
cmake --build "$build" --target "${binaries[@]}"

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
failed=()
for name in "${names[@]}"; do
    binary="$build/${name}_fuzz"
    work="$build/fuzz-work/$name"
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/artifacts"
    [ -d "fuzz/corpus/$name" ] && cp -R "fuzz/corpus/$name/." "$work/corpus/"
    options=(-max_total_time="$seconds" -max_len="$(max_len "$name")" -timeout=10 -rss_limit_mb=2048
        -print_final_stats=1 -artifact_prefix="$work/artifacts/")
    [ -f "fuzz/$name.dict" ] && options+=(-dict="fuzz/$name.dict")
    read -r -a extra <<< "${FUZZ_ARGS:-}"
    options+=("${extra[@]}")

    echo "fuzz: $name for ${seconds}s (log $work/fuzz.log)"
    if "$binary" "${options[@]}" "$work/corpus" >"$work/fuzz.log" 2>&1; then
        echo "  $(grep -E '^#[0-9]+[[:space:]]' "$work/fuzz.log" | tail -n 1 | cut -c1-100)"
        echo "  $(grep -E '^Done [0-9]+ runs' "$work/fuzz.log" || true), $(inputs "$work/corpus") inputs in $work/corpus"
        if [ "$merge" = 1 ]; then
            mkdir -p "fuzz/corpus/$name"
            "$binary" -merge=1 -max_len="$(max_len "$name")" "fuzz/corpus/$name" "$work/corpus" \
                >"$work/merge.log" 2>&1
            echo "  merged into fuzz/corpus/$name ($(inputs "fuzz/corpus/$name") inputs)"
        fi
    else
        failed+=("$name")
        echo "fuzz: $name FAILED; end of its log:" >&2
        tail -n 40 "$work/fuzz.log" | sed 's/^/  | /' >&2
        for input in "$work"/artifacts/*; do
            [ -e "$input" ] || continue
            echo "fuzz: input that failed: $input" >&2
            echo "      rerun it: $binary $input" >&2
            echo "      keep it as a regression: copy it into fuzz/corpus/$name/ (replayed by ctest)" >&2
        done
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: failures in: ${failed[*]}" >&2
    exit 1
fi
echo "fuzz: no failures in ${names[*]}"

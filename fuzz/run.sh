#!/usr/bin/env bash
# Runs every fuzz target in BINDIR (or the ones named) for SECONDS each: first over its regression
# inputs (fuzz/regressions/<target>/, every input must pass), then fuzzing from its seed corpus
# (fuzz/corpus/<target>/). A crash fails the run and leaves its input in fuzz/crashes/.
#   fuzz/run.sh build-fuzz/fuzz 600 fuzz_bytediff fuzz_container    # a long run of two targets
set -euo pipefail
bindir=${1:?usage: fuzz/run.sh BINDIR [SECONDS [TARGET...]]}
seconds=${2:-8}
shift $(($# < 2 ? $# : 2))
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$here/crashes"
targets=("$@")
if ((${#targets[@]} == 0)); then
    for target in "$bindir"/fuzz_*; do
        [[ -x "$target" ]] && targets+=("$(basename "$target")")
    done
fi
status=0
for name in "${targets[@]}"; do
    target=$bindir/$name
    regress="$here/regressions/$name"
    if [[ -d "$regress" ]] && ls "$regress"/* >/dev/null 2>&1; then
        "$target" "$regress"/* >/dev/null 2>&1 || { echo "FAIL $name: regression input"; status=1; continue; }
    fi
    work=$(mktemp -d)
    found=$(mktemp -d)
    [[ -d "$here/corpus/$name" ]] && cp -r "$here/corpus/$name/." "$work/"
    note=
    for attempt in 1 2; do
        if "$target" -max_total_time="$seconds" -print_final_stats=1 -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
            -artifact_prefix="$found/" "$work" >"$work.log" 2>&1; then
            echo "ok   $name ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$work.log" | tail -1 | awk '{print $2}') runs," \
                "$(grep -o 'cov: [0-9]* ft: [0-9]*' "$work.log" | tail -1))$note"
            break
        fi
        # The leak checker's own thread sometimes dies on this glibc's thread-local storage of a
        # library loaded at run time (the saved input then passes alone): that is no finding, and
        # one more run decides. Any other failure keeps its input for the regressions.
        if ((attempt == 1)) && ! grep -q 'detected memory leaks' "$work.log" &&
            grep -q 'LeakSanitizer has encountered a fatal error\|in __lsan::' "$work.log"; then
            note=" after the leak checker itself crashed once"
            rm -f "$found"/*
            continue
        fi
        for input in "$found"/*; do
            [[ -e $input ]] && mv "$input" "$here/crashes/$name-${input##*/}"
        done
        echo "FAIL $name"; tail -40 "$work.log"; status=1
        break
    done
    rm -rf "$work" "$work.log" "$found"
done
exit $status

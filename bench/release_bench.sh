#!/usr/bin/env bash
# `vt3-release build` over two builds of this project's own install tree: `update` with its
# translations, `vtpatch` and `vt3-release`, stripped, as a publisher ships them. The second build has one function added to
# the patch engine (linked into all three, so the code after it moves) and to the updater's zip
# reader (`update` and `vt3-release`), and one message of `vtpatch` reworded: a small release.
# Prints what a user of the first build downloads to reach the second (with patches, with packed
# files only, and the raw bytes of the changed files), and the time and peak memory of the build
# and of building it again on unchanged input (everything taken from the first build).
#
#   bench/release_bench.sh [BUILD_DIR]
#
# vt3-release comes from BUILD_DIR (default build/), the two builds from a copy of the source tree
# under BUILD_DIR/release-bench/ (kept, so a second run only recompiles the changed files). Signs
# with the repository's test key. BENCH_WORK=DIR keeps the trees and the release there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
. "$here/bench/lib.sh"
tool=$build/bin/vt3-release
bench_require_built "$tool" vt3-release
bench_require_tools cmake ninja strip tar /usr/bin/time awk

bench_work_dir

# --- two builds of the install tree ------------------------------------------------------------
bench_source_copy "$build/release-bench"
changed=("$src/deps/vtpatch/src/lib/ensemble.cc" "$src/src/fileunpackfunc_zip.cpp" "$src/tools/vtpatch/cmd_ensemble.cc")
install_tree() { # install_tree DIR: the built programs, stripped, as an installation holds them
    mkdir -p "$1/tools" "$1/translations"
    cmake --build "$obj" --target update vtpatch_tool vt3-release -j2 >/dev/null
    strip -o "$1/update" "$obj/src/update"
    cp "$obj"/src/translations/update_*.qm "$1/translations/"
    strip -o "$1/tools/vtpatch" "$obj/bin/vtpatch"
    strip -o "$1/tools/vt3-release" "$obj/bin/vt3-release"
}
rm -rf "$work/1" "$work/2" "$work/out"
install_tree "$work/1"
for file in "${changed[@]}"; do cp "$file" "$work/$(basename "$file").orig"; done
trap 'for file in "${changed[@]}"; do cp "$work/$(basename "$file").orig" "$file"; done' EXIT
bench_change_engine "$src"
bench_add_updater_function "$src"
install_tree "$work/2"
for file in "${changed[@]}"; do cp "$work/$(basename "$file").orig" "$file"; done
trap - EXIT
[[ -z ${BENCH_WORK:-} ]] && trap 'rm -rf "$work"' EXIT

# --- the release ------------------------------------------------------------------------------
release() { # release LOG: builds version 2 from version 1 into $work/out; "seconds peak_kib" in LOG
    /usr/bin/time -f '%e %M' -o "$1" "$tool" build "$work/2" --version 2 --version-text "bench 2" \
        --out "$work/out" --key "$here/keys/test-only-private.der" --from "$work/1" >"$work/summary"
}
release "$work/first.time"
release "$work/again.time"
grep -q ' 0 made' "$work/summary" || { echo "building again made something:" >&2; cat "$work/summary" >&2; exit 1; }
read -r first_s first_kib <"$work/first.time"
read -r again_s again_kib <"$work/again.time"
# The summary's row for version 1: label, files, patched, download, no-patches, raw.
read -r _ files patched download packed raw < <(awk '$1 == "1"' "$work/summary")
total=$(find "$work/2" -type f -printf '%s\n' | awk '{ sum += $1 } END { print sum }')
count=$(find "$work/2" -type f | wc -l)

echo "install tree: update, translations, tools/vtpatch, tools/vt3-release (stripped): $count files," \
    "$total bytes; $files changed"
printf '%-34s %10s %8s\n' "download from version 1 to 2" bytes "x raw"
printf '%-34s %10d %8.3f\n' "raw (the changed files)" "$raw" 1
printf '%-34s %10d %8.3f\n' "packed files, no patches" "$packed" "$(awk -v a="$packed" -v b="$raw" 'BEGIN { print a / b }')"
printf '%-34s %10d %8.3f\n' "with patches ($patched patched)" "$download" \
    "$(awk -v a="$download" -v b="$raw" 'BEGIN { print a / b }')"
echo "(downloads include the packed client manifest and its signature)"
printf 'build: %s s, peak %d MiB (%d cores); again on unchanged input: %s s, peak %d MiB\n' "$first_s" \
    $((first_kib / 1024)) "$(nproc)" "$again_s" $((again_kib / 1024))

#!/usr/bin/env bash
# One large download over loopback from nginx: the updater's DownloadTaskSpecification with the
# digest check it makes on every planned file (through bench_download) beside curl of the same URL,
# both writing to disk; and the updater's transfer alone, without the digest. Best of three runs
# each; prints the throughputs and their ratios to curl (goal: at least 0.9).
#
# curl checks nothing, and the digest costs CPU time (SHA-512 runs at about 0.75 GB/s per core), so
# where the CPU is the limit (a local server, few cores) the checked download falls behind; set
# BENCH_RATE (for example 200m) to measure behind a network of that speed instead.
#
#   bench/download_bench.sh [BUILD_DIR] [SIZE_MB]     defaults: build/ and 500
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
size_mb=${2:-500}
. "$here/bench/lib.sh"
driver=$build/bin/bench_download
bench_require_built "$driver" bench_download
bench_require_tools nginx curl sha512sum python3

bench_work_dir
mkdir -p "$work/www/1"
echo "making a ${size_mb} MB file of random bytes..."
head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$work/www/1/big.bin"
digest=$(sha512sum "$work/www/1/big.bin" | cut -d' ' -f1)
bench_start_nginx
url=http://127.0.0.1:$port/1/big.bin

bytes=$((size_mb * 1024 * 1024))
curl_times=() our_times=() bare_times=()
for run in 1 2 3; do
    rm -f "$work/curl.out" "$work/ours.out" "$work/bare.out"
    curl_times+=("$(curl -sf -o "$work/curl.out" -w '%{time_total}' "$url")")
    out=$("$driver" "http://127.0.0.1:$port/" 1 big.bin "$work/ours.out" "$bytes" "$digest" 2>/dev/null)
    [[ ${out##* } == "$bytes" ]] || { echo "bench_download wrote ${out##* } bytes, expected $bytes" >&2; exit 1; }
    our_times+=("${out%% *}")
    out=$("$driver" "http://127.0.0.1:$port/" 1 big.bin "$work/bare.out" "$bytes" 2>/dev/null)
    bare_times+=("${out%% *}")
    echo "run $run: curl ${curl_times[-1]}s, updater ${our_times[-1]}s, without digest ${bare_times[-1]}s"
done
for copy in curl ours bare; do
    cmp -s "$work/$copy.out" "$work/www/1/big.bin" || { echo "the copy $copy.out differs" >&2; exit 1; }
done

awk -v b="$bytes" -v rate="${BENCH_RATE:-none}" -v c="$(bench_best "${curl_times[@]}")" \
    -v o="$(bench_best "${our_times[@]}")" -v t="$(bench_best "${bare_times[@]}")" 'BEGIN {
    printf "one file, %.1f MB, rate limit: %s\n", b / 1e6, rate
    printf "curl:                     %8.1f MB/s (%.3f s)\n", b / c / 1e6, c
    printf "updater, digest checked:  %8.1f MB/s (%.3f s)  ratio %.2f (goal >= 0.9)\n", b / o / 1e6, o, c / o
    printf "updater, transfer alone:  %8.1f MB/s (%.3f s)  ratio %.2f\n", b / t / 1e6, t, c / t
}'

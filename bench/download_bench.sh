#!/usr/bin/env bash
# One large download over loopback from nginx: the updater's DownloadTaskSpecification with the
# digest check it makes on every planned file (through bench_download) beside curl of the same URL,
# both writing to disk. Best of three runs each; prints both throughputs and their ratio (goal: the
# updater reaches at least 0.9 of curl).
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
curl_times=() our_times=()
for run in 1 2 3; do
    rm -f "$work/curl.out" "$work/ours.out"
    curl_times+=("$(curl -sf -o "$work/curl.out" -w '%{time_total}' "$url")")
    out=$("$driver" "http://127.0.0.1:$port/" 1 big.bin "$work/ours.out" "$bytes" "$digest" 2>/dev/null)
    [[ ${out##* } == "$bytes" ]] || { echo "bench_download wrote ${out##* } bytes, expected $bytes" >&2; exit 1; }
    our_times+=("${out%% *}")
    echo "run $run: curl ${curl_times[-1]}s, updater ${our_times[-1]}s"
done
cmp -s "$work/curl.out" "$work/www/1/big.bin" || { echo "curl's copy differs" >&2; exit 1; }
cmp -s "$work/ours.out" "$work/www/1/big.bin" || { echo "the updater's copy differs" >&2; exit 1; }

awk -v b="$bytes" -v c="$(bench_best "${curl_times[@]}")" -v o="$(bench_best "${our_times[@]}")" 'BEGIN {
    printf "curl:    %8.1f MB/s (%.3f s)\n", b / c / 1e6, c
    printf "updater: %8.1f MB/s (%.3f s)\n", b / o / 1e6, o
    printf "ratio updater/curl: %.2f (goal >= 0.9)\n", c / o
}'

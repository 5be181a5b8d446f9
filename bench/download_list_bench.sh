#!/usr/bin/env bash
# The download stage over loopback from nginx: 200 files of mixed sizes (1 KB to 20 MB) fetched by
# the updater's DownloadFileListTaskSpecification with 6 streams and the digest check of every file
# (through bench_download_list), beside curl --parallel --parallel-max 6 over the same URLs, both
# writing to disk; and the updater's transfers alone, without the digests. Best of three runs each;
# prints the throughputs and their ratios to curl (goal: at least 0.9).
#
# curl checks nothing, and the digests cost CPU time (SHA-512 runs at about 0.75 GB/s per core), so
# where the CPU is the limit (a local server, few cores) the checked download falls behind; set
# BENCH_RATE (per connection, for example 50m) to measure behind a network of that speed instead.
#
#   bench/download_list_bench.sh [BUILD_DIR] [FILES]     defaults: build/ and 200
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
files=${2:-200}
. "$here/bench/lib.sh"
driver=$build/bin/bench_download_list
bench_require_built "$driver" bench_download_list
bench_require_tools nginx curl sha512sum python3

bench_work_dir
mkdir -p "$work/www/1/client"
echo "making $files files of 1 KB to 20 MB..."
# Sizes spread evenly on a log scale, so that small files (where per-file costs show) and large
# ones (where throughput shows) both count; the order is shuffled, as a manifest's names would be.
python3 - "$work/www/1/client" "$files" <<'CODE'
import math, os, random, sys
out, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(11)
sizes = [int(1024 * math.exp(math.log(20 * 1024) * i / max(n - 1, 1))) for i in range(n)]
rng.shuffle(sizes)
for i, size in enumerate(sizes):
    with open(os.path.join(out, 'f%03d.bin' % i), 'wb') as f:
        f.write(os.urandom(size))
CODE
bench_start_nginx
(cd "$work/www/1/client" && sha512sum -- *.bin) | python3 -c '
import os, sys
for line in sys.stdin:
    digest, name = line.rstrip("\n").split("  ", 1)
    print("client\t%s\t%s\t%d" % (name, digest, os.path.getsize(os.path.join(sys.argv[1], name))))
' "$work/www/1/client" > "$work/list.tsv"
bytes=$(awk -F'\t' '{ s += $4 } END { print s }' "$work/list.tsv")
awk -F'\t' -v p="$port" -v w="$work" '{ printf "url = \"http://127.0.0.1:%s/1/client/%s\"\noutput = \"%s/curl/%s\"\n", p, $2, w, $2 }' \
    "$work/list.tsv" > "$work/curl.conf"

curl_times=() our_times=() bare_times=()
for run in 1 2 3; do
    rm -rf "$work/curl" "$work/ours" "$work/bare"
    mkdir -p "$work/curl" "$work/ours" "$work/bare"
    start=$(date +%s.%N)
    curl -sf --no-progress-meter --parallel --parallel-max 6 -K "$work/curl.conf"
    curl_times+=("$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')")
    out=$("$driver" "http://127.0.0.1:$port/" 1 "$work/list.tsv" "$work/ours" 6 2>/dev/null)
    our_times+=("${out%% *}")
    out=$("$driver" "http://127.0.0.1:$port/" 1 "$work/list.tsv" "$work/bare" 6 --no-digest 2>/dev/null)
    bare_times+=("${out%% *}")
    echo "run $run: curl ${curl_times[-1]}s, updater ${our_times[-1]}s, without digests ${bare_times[-1]}s"
done
diff -rq "$work/curl" "$work/www/1/client" >/dev/null || { echo "curl's copies differ" >&2; exit 1; }
for dir in ours bare; do
    diff -rq "$work/$dir" "$work/www/1/client" >/dev/null || { echo "the updater's copies ($dir) differ" >&2; exit 1; }
done

awk -v b="$bytes" -v n="$files" -v rate="${BENCH_RATE:-none}" -v c="$(bench_best "${curl_times[@]}")" \
    -v o="$(bench_best "${our_times[@]}")" -v t="$(bench_best "${bare_times[@]}")" 'BEGIN {
    printf "%d files, %.1f MB, 6 streams, rate limit per connection: %s\n", n, b / 1e6, rate
    printf "curl:                      %8.1f MB/s (%.3f s)\n", b / c / 1e6, c
    printf "updater, digests checked:  %8.1f MB/s (%.3f s)  ratio %.2f (goal >= 0.9)\n", b / o / 1e6, o, c / o
    printf "updater, transfers alone:  %8.1f MB/s (%.3f s)  ratio %.2f\n", b / t / 1e6, t, c / t
}'

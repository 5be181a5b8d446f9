#!/usr/bin/env bash
# Planning an update of a large installation: the updater's MakeDownloadReplaceListTaskSpecification
# (through bench_plan), which hashes every installed file on all cores, beside one sha512sum run over
# the same files, both from the page cache. The installation (20,000 files, 2 GB, sizes spread on a
# log scale from 1 KB to 8 MB) is generated into a temporary directory and removed afterwards; its
# manifest lists every file, 1% of them changed. Best of three runs each; prints both times and their
# ratio (goal: at most 0.7 of sha512sum's time on 2 cores).
#
#   bench/plan_bench.sh [BUILD_DIR] [FILES] [TOTAL_MB]     defaults: build/, 20000 and 2048
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
files=${2:-20000}
total_mb=${3:-2048}
. "$here/bench/lib.sh"
driver=$build/bin/bench_plan
bench_require_built "$driver" bench_plan
bench_require_tools sha512sum python3 xargs

bench_work_dir
echo "making $files files, $total_mb MB in all..."
python3 - "$work/install" "$files" "$total_mb" <<'CODE'
import math, os, random, sys
out, n, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) << 20
rng = random.Random(5)
weights = [math.exp(rng.uniform(math.log(1024), math.log(8 << 20))) for _ in range(n)]
scale = total / sum(weights)
block = os.urandom(1 << 20)
for i, w in enumerate(weights):
    d = os.path.join(out, 'dir%03d' % (i // 100))
    os.makedirs(d, exist_ok=True)
    size = max(1, int(w * scale))
    with open(os.path.join(d, 'file%05d.bin' % i), 'wb') as f:
        # Each file different: a counter before bytes of one random block.
        f.write(i.to_bytes(8, 'little'))
        size -= 8
        while size > 0:
            f.write(block[:min(size, len(block))])
            size -= len(block)
CODE
(cd "$work/install" && find . -type f -printf '%P\0' | sort -z) > "$work/files.lst"
bytes=$(find "$work/install" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')

echo "writing the manifest..."
mkdir -p "$work/temp"
(cd "$work/install" && xargs -0 sha512sum < "$work/files.lst") | python3 -c '
import os, sys
root = sys.argv[1]
print("[client]")
for n, line in enumerate(sys.stdin, 1):
    digest, name = line.rstrip("\n").split("  ", 1)
    if n % 100 == 0:
        digest = "0" + digest[1:] if digest[0] != "0" else "1" + digest[1:]  # 1% of the files changed
    print("%s=%s::%d" % (name, digest, os.path.getsize(os.path.join(root, name))))
' "$work/install" > "$work/temp/vt3_client_linux_amd64.ini"

ref_times=() our_times=() planned=""
for run in 1 2 3; do
    (cd "$work/install" && xargs -0 cat < "$work/files.lst" > /dev/null) # the page cache holds all
    start=$(date +%s.%N)
    (cd "$work/install" && xargs -0 sha512sum < "$work/files.lst" > /dev/null)
    ref_times+=("$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')")
    out=$("$driver" "$work/install" "$work/temp" 2>/dev/null)
    our_times+=("${out%% *}")
    planned=${out#* }
    echo "run $run: sha512sum ${ref_times[-1]}s, updater ${our_times[-1]}s"
done
[[ $planned == "$((files / 100)) $((files / 100))" ]] || { echo "unexpected plan: $planned" >&2; exit 1; }

awk -v b="$bytes" -v n="$files" -v r="$(bench_best "${ref_times[@]}")" -v o="$(bench_best "${our_times[@]}")" \
    -v cores="$(nproc)" 'BEGIN {
    printf "%d files, %.1f MB, %d cores\n", n, b / 1e6, cores
    printf "sha512sum: %7.1f MB/s (%.3f s)\n", b / r / 1e6, r
    printf "updater:   %7.1f MB/s (%.3f s), plan made\n", b / o / 1e6, o
    printf "ratio updater/sha512sum time: %.2f (goal <= 0.7)\n", o / r
}'

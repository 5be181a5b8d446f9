#!/usr/bin/env bash
# Executable update pairs from Debian's packages (bench/exe_corpus.sh builds them): for every
# pair, the patch size, make time, apply time and apply peak memory of `vtpatch make-patch` and
# `apply` beside bsdiff/bspatch, xdelta3 -9 and zstd --patch-from -19 --long, each also as a ratio
# to bsdiff's, all in one run; every output is compared with the new file (cmp). Ends with the
# summary the executable-patch goals are stated in: vtpatch's size against bsdiff's (geometric
# mean and worst pair), its make time and its apply time and peak against bsdiff's (worst pair).
#
#   bench/exe_corpus_bench.sh [BUILD_DIR [PAIR...]]
#
# vtpatch comes from BUILD_DIR (default build/); PAIR names limit the run to those pairs (see
# `bench/exe_corpus.sh --list`). Makes and applies are timed as the fastest of BENCH_RUNS runs
# (default 3; BENCH_MAKE_RUNS for the makes alone): on a shared machine a single run can be off
# by half. Measure when `uptime` shows a low load. BENCH_BASELINE=PATH adds the rows of another
# vtpatch build ("baseline"), say the one before a change, measured in the same run.
# BENCH_WORK=DIR keeps the patches there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
case ${1:-} in
-h | --help)
    sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
esac
build=${1:-$here/build}
shift || true
. "$here/bench/lib.sh"
bench_start_comparison
corpus=$("$here/bench/exe_corpus.sh")

bench_make_runs=${BENCH_MAKE_RUNS:-${BENCH_RUNS:-3}}
bench_apply_runs=${BENCH_RUNS:-3}
bench_zstd_level=-19
bench_tools="vtpatch bsdiff xdelta3 zstd"
if [[ -n ${BENCH_BASELINE:-} ]]; then
    vtpatch_baseline=$(realpath "$BENCH_BASELINE")
    bench_require_built "$vtpatch_baseline" "the baseline"
    bench_tools="baseline $bench_tools"
fi

names=("$@")
if (( ${#names[@]} == 0 )); then
    mapfile -t names < <(awk '{ print $1 }' "$corpus/VERSIONS")
fi

echo "load before: $(uptime | sed 's/.*load average: //')" >&2
results=$work/results.tsv
: >"$results"
for name in "${names[@]}"; do
    [[ -f $corpus/$name.old ]] || { echo "no pair $name in $corpus" >&2; exit 1; }
    echo "$name..." >&2
    declare -A size=() secs=() mem=() make=() make_mem=()
    bench_run_tools "$name" "$corpus/$name.old" "$corpus/$name.new" make-patch apply
    for tool in $bench_tools; do
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$(stat -c %s "$corpus/$name.new")" "$tool" \
            "${size[$tool]}" "${make[$tool]}" "${make_mem[$tool]}" "${secs[$tool]}" "${mem[$tool]}" >>"$results"
    done
done
echo "load after: $(uptime | sed 's/.*load average: //')" >&2

python3 - "$results" <<'CODE'
import math, sys
rows = [line.rstrip('\n').split('\t') for line in open(sys.argv[1])]
by = {}
for name, new, tool, size, make_s, make_kib, apply_s, apply_kib in rows:
    by.setdefault(name, {})[tool] = dict(new=int(new), size=int(size), make=float(make_s), make_mem=int(make_kib),
                                         apply=float(apply_s), mem=int(apply_kib))
print('%-10s %-8s %10s %11s %6s %8s %6s %8s %6s %9s %6s' % (
    'pair', 'tool', 'new_bytes', 'patch_bytes', 'x_bs', 'make_s', 'x_bs', 'apply_s', 'x_bs', 'peak_MiB', 'x_bs'))
ratio = lambda a, b: a / b if b > 0 else float('inf')
for name, tools in by.items():
    bs = tools['bsdiff']
    for tool in ('baseline', 'vtpatch', 'bsdiff', 'xdelta3', 'zstd'):
        if tool not in tools:
            continue
        t = tools[tool]
        print('%-10s %-8s %10d %11d %6.2f %8.2f %6.2f %8.3f %6.2f %9.1f %6.2f' % (
            name, tool, t['new'], t['size'], ratio(t['size'], bs['size']), t['make'],
            ratio(t['make'], max(bs['make'], 0.001)), t['apply'], ratio(t['apply'], max(bs['apply'], 0.001)),
            t['mem'] / 1024, ratio(t['mem'], bs['mem'])))
worst = lambda d: max(d.items(), key=lambda item: item[1])
def summary(tool):
    size_x, make_x, apply_x, mem_x = {}, {}, {}, {}
    for name, tools in by.items():
        bs, v = tools['bsdiff'], tools[tool]
        size_x[name] = ratio(v['size'], bs['size'])
        make_x[name] = ratio(v['make'], max(bs['make'], 0.001))
        apply_x[name] = ratio(v['apply'], max(bs['apply'], 0.001))
        mem_x[name] = ratio(v['mem'], bs['mem'])
    geo = math.exp(sum(math.log(x) for x in size_x.values()) / len(size_x))
    print()
    print('%s against bsdiff over %d pairs:' % (tool, len(by)))
    print('  size   geometric mean %.3fx (goal <= 0.5), worst %.3fx on %s (goal <= 0.6)' % (geo, worst(size_x)[1], worst(size_x)[0]))
    print('  make   worst %.2fx on %s (goal <= 3)' % (worst(make_x)[1], worst(make_x)[0]))
    print('  apply  time worst %.2fx on %s (goal <= 1.0), peak worst %.2fx on %s (goal <= 2)' % (
        worst(apply_x)[1], worst(apply_x)[0], worst(mem_x)[1], worst(mem_x)[0]))
for tool in ('baseline', 'vtpatch'):
    if tool in next(iter(by.values())):
        summary(tool)
CODE

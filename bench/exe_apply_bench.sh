#!/usr/bin/env bash
# Applying executable patches beside bspatch: for every pair of the corpus (bench/exe_corpus.sh),
# one vtpatch patch and one bsdiff patch are made, then applied over and over, the tools taking
# turns, in BENCH_ROUNDS rounds (default 3). Each round gives each tool BENCH_RUNS timed runs
# (default 10; wall time: the fastest run of all rounds) and a `perf stat -r BENCH_RUNS` of its
# task-clock (CPU time of all its threads: the lowest mean of the rounds; without perf, the
# rusage of the timed runs). The peak is the largest resident set of a run under /usr/bin/time.
# Every output is compared with the new file (cmp). Prints each tool's figures with their ratios
# to bspatch's, and the load average before and after.
#
#   bench/exe_apply_bench.sh [BUILD_DIR [PAIR...]]
#
# vtpatch comes from BUILD_DIR (default build/); PAIR names limit the run to those pairs (see
# `bench/exe_corpus.sh --list`). BENCH_BASELINE=PATH adds another vtpatch build ("baseline"),
# say the one before a change, applying the same patches in the same rounds. The applier may use
# both cores: on a machine where other work runs, its wall time depends on that work more than
# bspatch's does. Measure when `uptime` shows a low load. BENCH_WORK=DIR keeps the patches there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
case ${1:-} in
-h | --help)
    sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
esac
build=${1:-$here/build}
shift || true
. "$here/bench/lib.sh"
vtpatch=$build/bin/vtpatch
bench_require_built "$vtpatch" vtpatch_tool
bench_require_tools bsdiff bspatch /usr/bin/time python3
baseline=
if [[ -n ${BENCH_BASELINE:-} ]]; then
    baseline=$(realpath "$BENCH_BASELINE")
    bench_require_built "$baseline" "the baseline"
fi
bench_work_dir
corpus=$("$here/bench/exe_corpus.sh")

names=("$@")
if (( ${#names[@]} == 0 )); then
    mapfile -t names < <(awk '{ print $1 }' "$corpus/VERSIONS")
fi
for name in "${names[@]}"; do
    [[ -f $corpus/$name.old ]] || { echo "no pair $name in $corpus" >&2; exit 1; }
    [[ -f $work/$name.vtpatch ]] || "$vtpatch" make-patch "$corpus/$name.old" "$corpus/$name.new" "$work/$name.vtpatch" \
        >/dev/null
    [[ -f $work/$name.bsdiff ]] || bsdiff "$corpus/$name.old" "$corpus/$name.new" "$work/$name.bsdiff"
done

echo "load before: $(uptime | sed 's/.*load average: //')" >&2
python3 - "$corpus" "$work" "$vtpatch" "$baseline" "${BENCH_ROUNDS:-3}" "${BENCH_RUNS:-10}" "${names[@]}" <<'CODE'
import os, re, shutil, subprocess, sys, time
corpus, work, vtpatch, baseline, rounds, runs = sys.argv[1:7]
rounds, runs, names = int(rounds), int(runs), sys.argv[7:]
perf = shutil.which('perf')
tools = (['baseline'] if baseline else []) + ['vtpatch', 'bspatch']

def command(tool, name):
    old, out = f'{corpus}/{name}.old', f'{work}/{name}.{tool}.out'
    if tool == 'bspatch':
        return [tool, old, out, f'{work}/{name}.bsdiff'], out
    return [baseline if tool == 'baseline' else vtpatch, 'apply', old, f'{work}/{name}.vtpatch', out], out

def timed(cmd):
    start = time.perf_counter()
    process = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        sys.exit('FAILED: ' + ' '.join(cmd))
    return time.perf_counter() - start, usage.ru_utime + usage.ru_stime

def task_clock(cmd):
    done = subprocess.run([perf, 'stat', '-x,', '-e', 'task-clock', '-r', str(runs), '--'] + cmd,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in done.stderr.splitlines():
        fields = line.split(',')
        if len(fields) > 2 and fields[2].startswith('task-clock') and re.match(r'^[0-9.]+$', fields[0]):
            return float(fields[0]) / 1000
    return None

def peak(cmd):
    log = f'{work}/time.log'
    subprocess.run(['/usr/bin/time', '-f', '%M', '-o', log] + cmd, stdout=subprocess.DEVNULL, check=True)
    return int(open(log).read().split()[-1]) / 1024

print('%-10s %-8s %9s %6s %9s %6s %9s %6s' % ('pair', 'tool', 'wall_ms', 'x_bs', 'cpu_ms', 'x_bs', 'peak_MiB', 'x_bs'))
for name in names:
    wall = {t: float('inf') for t in tools}
    cpu = {t: float('inf') for t in tools}
    mem = {t: 0.0 for t in tools}
    for _ in range(rounds):
        for tool in tools:
            cmd, out = command(tool, name)
            times = [timed(cmd) for _ in range(runs)]
            wall[tool] = min(wall[tool], min(w for w, _ in times))
            clock = task_clock(cmd) if perf else None
            cpu[tool] = min(cpu[tool], clock if clock is not None else sum(c for _, c in times) / runs)
            mem[tool] = max(mem[tool], peak(cmd))
            if subprocess.run(['cmp', '-s', out, f'{corpus}/{name}.new']).returncode != 0:
                sys.exit(f'{tool} did not reproduce {name}')
    for tool in tools:
        print('%-10s %-8s %9.1f %6.2f %9.1f %6.2f %9.1f %6.2f' % (
            name, tool, wall[tool] * 1000, wall[tool] / wall['bspatch'], cpu[tool] * 1000, cpu[tool] / cpu['bspatch'],
            mem[tool], mem[tool] / mem['bspatch']))
    sys.stdout.flush()
CODE
echo "load after: $(uptime | sed 's/.*load average: //')" >&2

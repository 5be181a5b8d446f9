#!/usr/bin/env bash
# A whole update of a large installation, as a user gets it: version 1 of a product (N files, T MB,
# sizes spread on a log scale as in plan_bench.sh) is installed, version 2 changes 5% of its files (a
# 4 KB block each, at a random place) and its updater, `vt3-release build --from` publishes it, nginx
# serves it on 127.0.0.1, and the installation's real `update` runs both steps. For each scenario
# prints the time and peak memory of each step, the bytes downloaded, and checks that the
# installation is version 2 afterwards.
#
# Peak memory: the script makes itself the reaper of orphaned descendants, so the second step
# (started detached by the first) is its child too, and samples every 20 ms each step's VmHWM (the
# peak resident set, a high-water mark the kernel keeps, so a sample taken after the peak holds it)
# and RssAnon (what the updater allocates, without the pages of files the patch engine maps or of
# its libraries). The figures of a detached program count from its exec on; wait4()'s ru_maxrss
# would add the fork of the step that started it. Each step pauses a second before it starts the
# next program (the new updater, the client), as it always does; the times include that.
#
# The scenarios show where memory goes: the same file sizes with 10x the files (2,000 files / 200 MB
# against 20,000 / 2 GB), the same total in 10x larger files (2,000 files / 2 GB), and one large
# file. Files are a 4 KB random head and zeros after it, so that publishing 2 GB takes minutes, not
# an hour; what the updater does with them (hash, download, patch, install) does not depend on it.
#
#   bench/load_bench.sh [BUILD_DIR] [FILES:MB ...]     defaults: build/, 20000:2048 2000:205 2000:2048 1:1024
#
# Needs about 3 x the largest scenario on disk in $TMPDIR, and for a single file of T MB about 9 x T
# of memory while vt3-release makes its patch. BENCH_WORK=DIR keeps everything in DIR.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
case ${1:-} in
-h | --help)
    sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
esac
build=$(cd "${1:-$here/build}" && pwd)
shift || true
scenarios=("$@")
[[ ${#scenarios[@]} -gt 0 ]] || scenarios=(20000:2048 2000:205 2000:2048 1:1024)
. "$here/bench/lib.sh"
updater=$build/src/update
tool=$build/bin/vt3-release
bench_require_built "$updater" update
bench_require_built "$tool" vt3-release
bench_require_tools nginx python3 strip diff awk
bench_work_dir
nginx_pid=
stop_nginx() {
    [[ -z $nginx_pid ]] || { kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; }
    nginx_pid=
}
trap 'stop_nginx; [[ -n ${BENCH_WORK:-} ]] || rm -rf "$work"' EXIT

# One product version: its files below DIR, the updater with a trailer of the version's own.
make_version() { # make_version DIR VERSION FILES TOTAL_MB
    local dir=$1 version=$2
    python3 - "$dir" "$version" "$3" "$4" <<'CODE'
import math, os, random, sys
out, version, n, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]) << 20
rng = random.Random(5)
weights = [math.exp(rng.uniform(math.log(1024), math.log(8 << 20))) for _ in range(n)]
scale = total / sum(weights)
changed = set(rng.sample(range(n), max(1, round(n * 0.05))))
zeros = bytes(1 << 20)
for i, w in enumerate(weights):
    d = os.path.join(out, 'data', 'dir%03d' % (i // 100))
    os.makedirs(d, exist_ok=True)
    size = max(16, int(w * scale))
    file_rng = random.Random(i)
    head = file_rng.randbytes(min(size, 4096))
    edit = None
    if version == 2 and i in changed:
        at = file_rng.randrange(max(1, size - 4096))
        edit = (at, random.Random(-1 - i).randbytes(min(4096, size - at)))
    with open(os.path.join(d, 'file%05d.bin' % i), 'wb') as f:
        f.write(head)
        left = size - len(head)
        while left > 0:
            f.write(zeros[:min(left, len(zeros))])
            left -= len(zeros)
        if edit:
            f.seek(edit[0])
            f.write(edit[1])
CODE
    mkdir -p "$dir/translations"
    strip -o "$dir/update" "$updater"
    printf '\0load bench updater, version %s\n' "$version" >>"$dir/update"
    cp "$build"/src/translations/update_de.qm "$dir/translations/"
    printf '#!/bin/sh\nexit 0\n' >"$dir/vt3client_runscript.sh"
    chmod 755 "$dir/update" "$dir/vt3client_runscript.sh"
}

# Runs the installation's updater to the end of both steps; prints one line per process of the
# update: "role seconds peak_kib anon_peak_kib exit_status", role step1, step2 or client.
run_update() { # run_update INSTALL ENV_ROOT URL
    python3 - "$@" <<'CODE'
import ctypes, os, sys, threading, time
install, root, url = sys.argv[1:4]
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER: orphans of the update become ours
env = dict(os.environ, QT_QPA_PLATFORM='offscreen', TMPDIR=root + '/tmp', HOME=root + '/home',
           VT3_CONFIG_DIR=root + '/config', XDG_RUNTIME_DIR=root + '/runtime',
           VT3_DOWNLOAD_BASE_URL=url + '/', VT3_VERSION_SERVER_URL=url + '/vt3-client-2')
for d in ('tmp', 'home', 'config', 'runtime'):
    os.makedirs(root + '/' + d, exist_ok=True)
os.chmod(root + '/runtime', 0o700)

# pid -> [role, started, VmHWM peak kib, RssAnon peak kib]. A detached program is a fork of the step
# that starts it until it execs: its figures count from the exec on, when its command line changes.
seen = {}
lock = threading.Lock()
done = threading.Event()
me = os.getpid()

def role_of(pid):
    try:
        args = open('/proc/%d/cmdline' % pid, 'rb').read().split(b'\0')
    except OSError:
        return None
    if b'--clientupdate' in args:
        return 'step2'
    if args and args[0].endswith(b'/update'):
        return 'step1'
    if args and any(a.endswith(b'vt3client_runscript.sh') for a in args):
        return 'client'
    return None  # a zombie, or a fork before its exec

def sample():
    while not done.is_set():
        for entry in os.listdir('/proc'):
            if not entry.isdigit():
                continue
            pid = int(entry)
            try:
                stat = open('/proc/%d/stat' % pid).read()
                if int(stat[stat.rindex(')') + 2:].split()[1]) != me:
                    continue
                figures = {}
                for line in open('/proc/%d/status' % pid):
                    if line.startswith(('VmHWM:', 'RssAnon:')):
                        figures[line.split(':')[0]] = int(line.split()[1])
            except (OSError, ValueError):
                continue
            role = role_of(pid)
            if role is None or 'VmHWM' not in figures:
                continue
            with lock:
                if pid not in seen or seen[pid][0] != role:
                    seen[pid] = [role, time.monotonic(), 0, 0]
                seen[pid][2] = max(seen[pid][2], figures['VmHWM'])
                seen[pid][3] = max(seen[pid][3], figures.get('RssAnon', 0))
        time.sleep(0.02)

os.chdir(install)
start = time.monotonic()
pid = os.posix_spawn(install + '/update', [install + '/update'], env, file_actions=[
    (os.POSIX_SPAWN_OPEN, 1, root + '/update.out', os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644),
    (os.POSIX_SPAWN_OPEN, 2, root + '/update.out', os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)])
with lock:
    seen[pid] = ['step1', start, 0, 0]
sampler = threading.Thread(target=sample)
sampler.start()
while True:
    try:
        ended, status = os.waitpid(-1, 0)
    except ChildProcessError:
        break
    now = time.monotonic()
    with lock:
        role, first, peak, anon = seen.get(ended, ['other', now, 0, 0])
    print('%s %.2f %d %d %d' % (role, now - first, peak, anon, os.waitstatus_to_exitcode(status)))
    sys.stdout.flush()
done.set()
sampler.join()
print('total %.2f 0 0 0' % (time.monotonic() - start))
CODE
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GB", $2 / 2^20 }' /proc/meminfo)"
printf '%-20s %6s %8s %12s %8s %8s %9s %9s %8s %9s %9s %12s %5s\n' scenario files MB files_changed release_s \
    step1_s step1_MiB step1_anon step2_s step2_MiB step2_anon downloaded requests
for scenario in "${scenarios[@]}"; do
    files=${scenario%%:*} total_mb=${scenario##*:}
    dir=$work/$files-$total_mb
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "== $files files, $total_mb MB: making versions 1 and 2..." >&2
    make_version "$dir/v1" 1 "$files" "$total_mb"
    make_version "$dir/v2" 2 "$files" "$total_mb"
    changed=$(diff -rq "$dir/v1" "$dir/v2" | grep -c '/data/' || true)
    echo "== publishing version 2..." >&2
    release_start=$(date +%s.%N)
    "$tool" build "$dir/v2" --version 2 --version-text "load 2" --out "$dir/www" \
        --key "$here/keys/test-only-private.der" --from "$dir/v1" >"$dir/release.out"
    release_s=$(awk -v s="$release_start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.0f", e - s }')
    cp -a "$dir/v1" "$dir/install"
    "$here/scripts/nginx-serve.sh" "$dir/www" "$dir/nginx" &
    nginx_pid=$!
    for _ in $(seq 200); do [[ -f $dir/nginx/url ]] && break; sleep 0.05; done
    url=$(cat "$dir/nginx/url")
    echo "== updating the installation (load $(cut -d' ' -f1 /proc/loadavg))..." >&2
    run_update "$dir/install" "$dir/env" "$url" >"$dir/run.out"
    stop_nginx
    cat "$dir/run.out" >&2
    if ! diff -rq -x update.ini "$dir/v2" "$dir/install" >&2; then
        echo "the installation is not version 2 after the update (see $dir/env/update.out)" >&2
        exit 1
    fi
    # A step's fork that starts the next program carries the step's command line until its exec; the
    # step itself is the one that lived longest.
    for step in step1 step2; do
        awk -v role=$step '$1 == role' "$dir/run.out" | sort -k2,2gr | head -n 1 >"$dir/$step"
        [[ -s $dir/$step ]] || { echo "no $step process seen (see $dir/run.out)" >&2; exit 1; }
    done
    read -r _ step1_s step1_kib step1_anon step1_code <"$dir/step1"
    read -r _ step2_s step2_kib step2_anon step2_code <"$dir/step2"
    [[ $step1_code == 0 && $step2_code == 0 ]] || { echo "an updater step failed (see $dir/env/update.out)" >&2; exit 1; }
    read -r downloaded requests < <(awk '{ s += $4; n++ } END { print s, n }' "$dir/nginx/access.log")
    awk -v label="$files files, $total_mb MB" -v f="$files" -v mb="$total_mb" -v c="$changed" -v r="$release_s" \
        -v s1="$step1_s" -v m1="$step1_kib" -v a1="$step1_anon" -v s2="$step2_s" -v m2="$step2_kib" \
        -v a2="$step2_anon" -v d="$downloaded" -v n="$requests" 'BEGIN {
        printf "%-20s %6d %8d %12d %8s %8s %9.1f %9.1f %8s %9.1f %9.1f %12d %5d\n", label, f, mb, c, r, s1,
            m1 / 1024, a1 / 1024, s2, m2 / 1024, a2 / 1024, d, n }'
    [[ -n ${BENCH_WORK:-} ]] || rm -rf "$dir"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

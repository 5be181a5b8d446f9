#!/usr/bin/env bash
# The updater's main job, on a small demo product: builds everything, makes an installation of
# version 1 and a release of version 2 with the publisher tools, serves the release with nginx on
# 127.0.0.1, runs the updater in the installation without arguments (both steps, as a user sees them;
# on Qt's offscreen platform when there is no display), and prints what changed.
#
#   scripts/demo.sh            DEMO_DIR=/some/dir scripts/demo.sh   (default: a new /tmp/vt3-demo.*)
#
# Everything the demo makes stays in DEMO_DIR for a closer look: v1/ and v2/ (the product's
# versions), www/ (what the file server holds), install/ (the updated installation), nginx/ (its
# access log), tmp/ (the updater's temporary directory) and demo.log (what the client and the
# post-install command wrote).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target update update_translations vt3-release

work=${DEMO_DIR:-$(mktemp -d /tmp/vt3-demo.XXXXXX)}
rm -rf "$work"/{v1,v2,www,install,nginx,tmp,home,config,demo.log,src}
mkdir -p "$work"/{src,tmp,home,config}
work=$(cd "$work" && pwd)
export VT3_DEMO_LOG=$work/demo.log

nginx_pid=""
cleanup() {
    [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    return 0
}
trap cleanup EXIT

# --- the demo product -------------------------------------------------------------------------------
echo "== making versions 1 and 2 of a demo product in $work"
strip -o "$work/src/update" build/src/update
cat >"$work/src/libvt3demo.c" <<'C'
const char *vt3demo_greeting(void) { return "library " VERSION; }
C
cat >"$work/src/client.c" <<'C'
#include <stdio.h>
const char *vt3demo_greeting(void);
int main(void) { printf("Vantorel demo client " VERSION " started (%s)\n", vt3demo_greeting()); return 0; }
C

# make_version N: the product's version N in $work/vN, with the modes an installation has.
make_version() {
    local v=$1 dir=$work/v$1
    mkdir -p "$dir"/{bin,lib,data,tools,translations}
    # The project's own updater; version 1 is an "older build" (same code, other bytes).
    cp "$work/src/update" "$dir/update"
    [[ $v == 1 ]] && printf '\0demo updater, an older build\n' >>"$dir/update"
    cp build/src/translations/update_de.qm "$dir/translations/"
    gcc -O2 -shared -fPIC -DVERSION="\"$v.0\"" -o "$dir/lib/libvt3demo.so.1" "$work/src/libvt3demo.c"
    gcc -O2 -DVERSION="\"$v.0\"" -o "$dir/bin/vt3client_linux_amd64" "$work/src/client.c" \
        "$dir/lib/libvt3demo.so.1" -Wl,-rpath,'$ORIGIN/../lib'
    strip "$dir/lib/libvt3demo.so.1" "$dir/bin/vt3client_linux_amd64"
    cat >"$dir/vt3client_runscript.sh" <<'SH'
#!/bin/sh
cd "$(dirname "$0")" && exec ./bin/vt3client_linux_amd64 >>"${VT3_DEMO_LOG:-/dev/null}" 2>&1
SH
    cat >"$dir/tools/postinstall.sh" <<'SH'
#!/bin/sh
echo "post-install command ran with: $*" >>"${VT3_DEMO_LOG:-/dev/null}"
SH
    # 2 MB of game data of which version 2 changes a few KB; text that changes a little.
    python3 - "$dir/data/levels.dat" "$v" <<'PY'
import random, sys
data = bytearray(random.Random(7).randbytes(2 << 20))
if sys.argv[2] == "2":
    data[700000:704096] = random.Random(2).randbytes(4096)
open(sys.argv[1], "wb").write(data)
PY
    {
        echo "Vantorel demo client, version $v.0"
        for i in $(seq 1 200); do echo "line $i of the manual"; done
        [[ $v == 2 ]] && echo "version 2 adds a chapter on patches"
    } >"$dir/data/readme.txt"
    if [[ $v == 1 ]]; then
        echo "notes that version 2 no longer ships" >"$dir/data/old-notes.txt"
        mkdir -p "$dir/plugins/legacy" && echo "a plugin version 2 dropped" >"$dir/plugins/legacy/plugin.txt"
    else
        echo "a file new in version 2" >"$dir/data/new-feature.txt"
    fi
    chmod 0755 "$dir/update" "$dir/bin/vt3client_linux_amd64" "$dir/lib/libvt3demo.so.1" "$dir/vt3client_runscript.sh"
    find "$dir" -type f ! -perm -u=x -exec chmod 0644 {} +
}
make_version 1
make_version 2

echo "postinstall tools/postinstall.sh linux64 -- __VT3_DIR__" >"$work/commands.txt"
echo "== releasing version 2 with vt3-release build (patches from version 1)"
build/bin/vt3-release build "$work/v2" --version 2 --version-text "2.0 (demo)" --out "$work/www" \
    --key keys/test-only-private.der --from "$work/v1" --commands "$work/commands.txt"

# --- the file server --------------------------------------------------------------------------------
scripts/nginx-serve.sh "$work/www" "$work/nginx" &
nginx_pid=$!
for _ in $(seq 200); do [[ -f $work/nginx/url ]] && break; sleep 0.05; done
url=$(cat "$work/nginx/url")
echo "== serving $work/www at $url"

# --- the update -------------------------------------------------------------------------------------
cp -a "$work/v1" "$work/install"
export TMPDIR=$work/tmp HOME=$work/home VT3_CONFIG_DIR=$work/config
export VT3_DOWNLOAD_BASE_URL=$url/ VT3_VERSION_SERVER_URL=$url/vt3-client-2
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
    export QT_QPA_PLATFORM=offscreen
    echo "(no display: the updater runs on Qt's offscreen platform; its boxes go to standard error)"
fi
echo "== running $work/install/update (step one updates the updater, step two the client)"
start=$(date +%s.%N)
(cd "$work/install" && ./update) || { echo "the updater ended with exit code $?" >&2; exit 1; }

# Step two runs detached from the session directory and ends by starting the client.
running_below() { # prints the PIDs whose program lies below $1
    local exe pid
    for pid in /proc/[0-9]*; do
        exe=$(readlink "$pid/exe" 2>/dev/null) || continue
        [[ $exe == "$1"/* ]] && echo "${pid#/proc/}"
    done
    return 0
}
for _ in $(seq 3000); do
    [[ -z $(running_below "$work") ]] && break
    sleep 0.1
done
[[ -z $(running_below "$work") ]] || { echo "the update did not end within 5 minutes" >&2; exit 1; }
elapsed=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')

# --- what changed -----------------------------------------------------------------------------------
echo
echo "== what the client and the post-install command wrote ($VT3_DEMO_LOG)"
sed 's/^/   /' "$VT3_DEMO_LOG"
echo
echo "== what changed in the installation (both steps took ${elapsed} s)"
patched=$(sed -n 's|^GET /2/[a-z]*/\(.*\)\.[0-9a-f]*\._patch_ 200 .*|\1|p' "$work/nginx/access.log" | sort -u)
(cd "$work/v1" && find . -type f | sed 's|^\./||' | sort) >"$work/v1.files"
(cd "$work/install" && find . -type f ! -name update.ini | sed 's|^\./||' | sort) >"$work/install.files"
while read -r f; do echo "   added     $f"; done < <(comm -13 "$work/v1.files" "$work/install.files")
while read -r f; do
    cmp -s "$work/v1/$f" "$work/install/$f" && continue
    if grep -qxF "$f" <<<"$patched"; then echo "   patched   $f"; else echo "   replaced  $f"; fi
done < <(comm -12 "$work/v1.files" "$work/install.files")
while read -r f; do echo "   deleted   $f"; done < <(comm -23 "$work/v1.files" "$work/install.files")
while read -r d; do echo "   deleted   $d/"; done < <(cd "$work/v1" && find . -mindepth 1 -type d | sed 's|^\./||' |
    while read -r d; do [[ -d $work/install/$d ]] || echo "$d"; done | sort)
downloaded=$(awk '$2 ~ /^\/2\// { n += $4 } END { print n + 0 }' "$work/nginx/access.log")
full=$(find "$work/v2" -type f -printf '%s\n' | awk '{ n += $1 } END { print n }')
echo
awk -v d="$downloaded" -v f="$full" \
    'BEGIN { printf "== downloaded %d bytes for an installation of %d bytes (%.1f%%)\n", d, f, 100 * d / f }'

if diff -r --exclude=update.ini "$work/v2" "$work/install" >/dev/null; then
    echo "== the installation is now version 2, byte for byte"
else
    echo "the installation differs from version 2:" >&2
    diff -r --exclude=update.ini "$work/v2" "$work/install" >&2 || true
    exit 1
fi

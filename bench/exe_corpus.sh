#!/usr/bin/env bash
# Builds a corpus of real executable update pairs from Debian's own packages: for each package
# below, the version of the release and the version of its security or point update (the archive
# keeps both, in bookworm and bookworm-security/-updates), downloaded with `apt-get download`,
# one ELF file taken out of each and stripped. The corpus is what bench/exe_corpus_bench.sh
# measures.
#
#   bench/exe_corpus.sh            builds (or reuses) the corpus and prints the directory
#   bench/exe_corpus.sh --list     prints the pairs and their versions, downloading nothing new
#
# Everything is kept outside the repository, in $VT3_BENCH_CACHE (default ~/.cache/vt3-bench):
# debs/ holds the packages, corpus/ the pairs as NAME.old and NAME.new and corpus/VERSIONS the
# versions they came from. Once two versions of a package are in debs/, they are used again,
# whatever the archive offers by then: the corpus stays the same from run to run.
set -euo pipefail
cache=${VT3_BENCH_CACHE:-$HOME/.cache/vt3-bench}
debs=$cache/debs
corpus=$cache/corpus

# name, package, end of the ELF file's path inside the package, what kind of program it is.
pairs=(
    "libcrypto  libssl3                      libcrypto.so.3                   crypto library"
    "python3    python3.11-minimal           bin/python3.11                   interpreter"
    "libperl    libperl5.36                  libperl.so.5.36                  interpreter library"
    "libzstd    libzstd1                     libzstd.so.1                     compression library"
    "liblzma    liblzma5                     liblzma.so.5                     compression library"
    "ssh        openssh-client               bin/ssh                          client program"
    "git        git                          bin/git                          client program"
    "libc       libc6                        libc.so.6                        C library"
    "postgres   postgresql-15                bin/postgres                     database server"
    "libgs      libgs10                      libgs.so.10                      large library"
)

list_only=false
case ${1:-} in
--list) list_only=true ;;
-h | --help)
    sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
"") ;;
*)
    echo "unknown argument: $1 (see --help)" >&2
    exit 2
    ;;
esac

need() {
    local tool=$1 package=$2
    command -v "$tool" >/dev/null && return
    $list_only && { echo "missing $tool" >&2; exit 1; }
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo=sudo
    $sudo apt-get install -y -qq --no-install-recommends "$package" >/dev/null
}
need dpkg-deb dpkg
need strip binutils
need readelf binutils

# The versions of PACKAGE already downloaded, oldest first.
cached_versions() {
    local package=$1 deb
    for deb in "$debs/${package}"_*.deb; do
        [[ -f $deb ]] && dpkg-deb -f "$deb" Version
    done | sort -u | sort -V
}

# The versions the archive offers for PACKAGE, oldest first (apt-cache madison lists each suite).
archive_versions() {
    apt-cache madison "$1" | awk -F'|' '{ gsub(/ /, "", $2); print $2 }' | sort -u |
        while read -r v; do echo "$v"; done | sort -V
}

# Prints "OLD NEW" versions of PACKAGE, downloading what the cache lacks.
pick_versions() {
    local package=$1 versions
    mapfile -t versions < <(cached_versions "$package")
    if (( ${#versions[@]} < 2 )); then
        $list_only && { echo "not downloaded yet"; return; }
        mapfile -t versions < <(archive_versions "$package")
        if (( ${#versions[@]} < 2 )); then
            local sudo=""
            [[ $(id -u) -ne 0 ]] && sudo=sudo
            $sudo apt-get update -qq >/dev/null
            mapfile -t versions < <(archive_versions "$package")
        fi
        (( ${#versions[@]} >= 2 )) || { echo "the archive offers only one version of $package" >&2; exit 1; }
        # The newest two: the release as it stands and its latest update.
        versions=("${versions[-2]}" "${versions[-1]}")
        local v
        for v in "${versions[@]}"; do
            (cd "$debs" && apt-get download -qq -o APT::Sandbox::User=root "$package=$v" >/dev/null) ||
                { echo "apt-get download $package=$v failed" >&2; exit 1; }
        done
    fi
    echo "${versions[0]} ${versions[-1]}"
}

# The .deb of PACKAGE at VERSION in the cache.
deb_of() {
    local package=$1 version=$2 deb
    for deb in "$debs/${package}"_*.deb; do
        [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] && { echo "$deb"; return; }
    done
    echo "no cached deb of $package $version" >&2
    exit 1
}

# Takes the file whose path ends in PATH out of DEB (following a symbolic link inside the package), strips it
# into OUT.
extract() {
    local deb=$1 path=$2 out=$3 tmp
    tmp=$(mktemp -d)
    dpkg-deb -x "$deb" "$tmp"
    local file
    file=$(find "$tmp" -path "*/$path" \( -type f -o -type l \) | head -n 1)
    while [[ -L $file ]]; do
        local target
        target=$(readlink "$file")
        [[ $target == /* ]] && file=$tmp$target || file=$(dirname "$file")/$target
    done
    [[ -n $file && -f $file ]] || { echo "$path is not in $deb" >&2; rm -rf "$tmp"; exit 1; }
    readelf -h "$file" 2>/dev/null | grep -q 'X86-64' || { echo "$path in $deb is not an x86-64 ELF file" >&2; exit 1; }
    strip -o "$out" "$file"
    rm -rf "$tmp"
}

mkdir -p "$debs" "$corpus"
versions_file=$corpus/VERSIONS
$list_only || : >"$versions_file.tmp"
for entry in "${pairs[@]}"; do
    read -r name package path kind <<<"$entry"
    read -r old_version new_version <<<"$(pick_versions "$package")"
    line=$(printf '%-10s %-28s %-26s -> %-26s %s' "$name" "$package" "$old_version" "${new_version:-}" "$kind")
    if $list_only; then
        echo "$line"
        continue
    fi
    if [[ ! -f $corpus/$name.old || ! -f $corpus/$name.new || $corpus/$name.new -ot $(deb_of "$package" "$new_version") ]]; then
        echo "extracting $name ($package $old_version -> $new_version)" >&2
        extract "$(deb_of "$package" "$old_version")" "$path" "$corpus/$name.old"
        extract "$(deb_of "$package" "$new_version")" "$path" "$corpus/$name.new"
        cmp -s "$corpus/$name.old" "$corpus/$name.new" && { echo "$name: both versions are the same file" >&2; exit 1; }
    fi
    echo "$line" >>"$versions_file.tmp"
done
$list_only || { mv "$versions_file.tmp" "$versions_file"; echo "$corpus"; }

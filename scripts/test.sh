#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds everything with warnings as errors and runs
# every test, four ways:
#   1. the normal build (build/)            — all tests
#   2. the ASan+UBSan build (build-asan/)   — all tests again under the sanitizers
#   3. the ThreadSanitizer build (build-tsan/) — the task framework tests, where threads meet
#   4. the libFuzzer build (build-fuzz/)    — each fuzz target for a bounded time on its seed corpus
# Options: --quick runs step 1 only. Environment: JOBS (parallel jobs, default: number of cores),
# FUZZ_SECONDS (per target, default 8).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

quick=0
[[ "${1:-}" == "--quick" ]] && quick=1
jobs=${JOBS:-$(nproc)}

scripts/install-deps.sh

echo "== formatting"
if ! scripts/format.sh --check; then
    echo "Unformatted C++ sources (above); run scripts/format.sh" >&2
    exit 1
fi

# Compiler cache shared by the build directories and by clones in other places: paths are hashed
# relative to the checkout.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

# Every ctest run appends its summary here; the last line of this script adds them up.
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
run_ctest() { # run_ctest <build dir> <ctest args...>
    local dir=$1; shift
    (cd "$dir" && ctest "$@") | tee -a "$summary"
    return "${PIPESTATUS[0]}"
}
report() {
    local passed=0 failed=0 total f
    while read -r f total; do
        failed=$((failed + f)); passed=$((passed + total - f))
    done < <(sed -n 's/.* \([0-9][0-9]*\) tests* failed out of \([0-9][0-9]*\).*/\1 \2/p' "$summary")
    echo "$passed passed, $failed failed"
}

build() { # build <dir> <extra cmake args...>
    local dir=$1; shift
    cmake -S "$root" -B "$dir" -G Ninja -DVT3_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

echo "== build"
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== tests"
run_ctest build -j "$jobs" --output-on-failure

if [[ $quick -eq 1 ]]; then report; exit 0; fi

echo "== sanitizer build (ASan+UBSan)"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DVT3_SANITIZE=ON -DVT3_BUILD_BENCH=OFF
echo "== sanitizer tests"
run_ctest build-asan -j "$jobs" --output-on-failure

# ThreadSanitizer over the places where threads meet: the task framework and the patch engine (an
# application's two threads, make-patch's candidates); Qt is not instrumented, tests/tsan.supp explains
# each suppression.
echo "== ThreadSanitizer build (task framework, patch engine)"
tsan_tests=(taskspecification asynctaskspecification composedtaskspecification taskstress) # tests/app/tst_*.cpp
tsan_engine_tests=(background_task ensemble ensemble_create)                               # tests/vtpatch/tst_*.cpp
cmake -S "$root" -B build-tsan -G Ninja -DVT3_WARNINGS_AS_ERRORS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT3_TSAN=ON \
    -DVT3_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]/#/app_tst_}" "${tsan_engine_tests[@]/#/vtpatch_tst_}"
echo "== ThreadSanitizer tests"
TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/tsan.supp" \
    run_ctest build-tsan -j "$jobs" --output-on-failure \
    -R "^(app/tst_($(IFS='|'; echo "${tsan_tests[*]}"))|vtpatch/tst_($(IFS='|'; echo "${tsan_engine_tests[*]}")))\$"

echo "== fuzz build"
CC=clang CXX=clang++ cmake -S "$root" -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVT3_WARNINGS_AS_ERRORS=ON -DVT3_FUZZ=ON -DVT3_BUILD_TESTS=OFF -DVT3_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzzers
echo "== fuzzing"
fuzz/run.sh build-fuzz/fuzz "${FUZZ_SECONDS:-8}"
report

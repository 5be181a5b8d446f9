#!/usr/bin/env bash
# Formats every C++ source of the repository with clang-format and the repository's .clang-format.
#   scripts/format.sh           rewrite the files in place
#   scripts/format.sh --check   change nothing; list the files that are not formatted and fail
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(find src deps tools tests bench fuzz \
    -path tests/data -prune -o -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' \) -print | sort)

if [[ "${1:-}" == "--check" ]]; then
    clang-format --dry-run -Werror "${files[@]}"
else
    clang-format -i "${files[@]}"
fi

#!/usr/bin/env bash
# Formats the project's C++ code with the root .clang-format.
#
#   scripts/format.sh            rewrite files in place
#   scripts/format.sh --check    change nothing; fail on any file that is not formatted
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

mode=(-i)
if [[ "${1:-}" == --check ]]; then
    mode=(--dry-run -Werror)
elif [[ $# -gt 0 ]]; then
    echo "usage: $0 [--check]" >&2
    exit 2
fi

folders=(platform sim binding stream transfer install tools tests bench fuzz examples)
existing=()
for folder in "${folders[@]}"; do
    [[ -d "$folder" ]] && existing+=("$folder")
done

files=()
while IFS= read -r -d '' file; do
    files+=("$file")
done < <(find "${existing[@]}" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.cc' -o -name '*.c' -o -name '*.hpp' \) -print0 | sort -z)
[[ -f dll_main.cpp ]] && files+=(dll_main.cpp)

if [[ ${#files[@]} -eq 0 ]]; then
    echo "format: no source files" >&2
    exit 1
fi
clang-format "${mode[@]}" "${files[@]}"
if [[ "${mode[0]}" == -i ]]; then
    echo "format: ${#files[@]} files formatted"
else
    echo "format: ${#files[@]} files checked"
fi

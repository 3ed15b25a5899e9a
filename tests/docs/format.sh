#!/usr/bin/env bash
# Every C++ file git knows is laid out as .clang-format says: names the
# files that stray and fails. `git clang-format` mends the lines a change
# touched; `clang-format -i FILE` a whole file.
set -euo pipefail
cd "$1"
command -v clang-format >/dev/null || { echo "clang-format is missing (./setup installs it)"; exit 1; }
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.cc' '*.c')
((${#files[@]})) || { echo "no C++ files found under $1"; exit 1; }
if ! out=$(clang-format --dry-run -Werror "${files[@]}" 2>&1); then
  echo "not laid out as .clang-format says:"
  grep -o '^[^:]*:[0-9]*:[0-9]*: error' <<<"$out" | cut -d: -f1 | sort -u
  exit 1
fi
echo "${#files[@]} files laid out as .clang-format says"

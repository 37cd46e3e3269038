#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from what clang-format makes
# of it with the repository's .clang-format.
set -uo pipefail
ROOT=${1:?usage: check_format.sh <source root>}
cd "$ROOT" || exit 2
if ! command -v clang-format >/dev/null; then
  echo "clang-format is not installed (scripts/install-deps.sh installs it)"
  exit 1
fi
if ! git rev-parse --git-dir >/dev/null 2>&1; then
  echo "not a git checkout: nothing to check"
  exit 0
fi
# clang-format names each file that differs, with its lines, on stderr.
out=$(git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 -r -n 25 -P 4 clang-format --dry-run --Werror 2>&1)
if [ -n "$out" ]; then
  grep -oE '^[^:]+\.(c|cpp|h):' <<<"$out" | sort -u | sed 's/:$//; s/^/not formatted (clang-format -i): /'
  exit 1
fi
echo "format: every source as clang-format writes it"

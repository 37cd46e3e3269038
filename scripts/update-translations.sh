#!/usr/bin/env bash
# Brings the translation files in line with the texts of the program: lupdate
# reads every folder of the program, screens and C++ alike, adds each new
# text as unfinished and drops the texts that are gone; translations already
# written stay. Arguments: the .ts files to update (default: every file
# under app/translations/). Test code, test peers and benchmarks show no
# text of the program and are not read.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
LUPDATE=$(command -v lupdate-qt5 || command -v /usr/lib/qt5/bin/lupdate || command -v lupdate) || {
  echo "lupdate is not installed (scripts/install-deps.sh installs qttools5-dev-tools)" >&2
  exit 1
}
cd "$ROOT"
folders=()
for dir in */; do
  dir=${dir%/}
  case $dir in
  tests | testing | bench | docs | scripts | cmake | build*) continue ;;
  esac
  folders+=("$dir")
done
if [ $# -eq 0 ]; then
  set -- app/translations/*.ts
fi
# -I: a class's context is its full name (zd::sharing::LoopbackSignIn); lupdate
# knows the namespace only when it can read the header an include names.
exec "$LUPDATE" -locations none -no-obsolete -I "$ROOT" "${folders[@]}" -ts "$@"

#!/usr/bin/env bash
# Fails when a text of the screens is missing from the translation files:
# lupdate over app/qml, run on a copy of each .ts, must find nothing new.
set -uo pipefail
ROOT=${1:?usage: check_translations.sh <source root>}
cd "$ROOT" || exit 2
LUPDATE=$(command -v lupdate-qt5 || command -v /usr/lib/qt5/bin/lupdate || command -v lupdate) || {
  echo "lupdate is not installed (scripts/install-deps.sh installs qttools5-dev-tools)"
  exit 1
}
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
bad=0
for ts in app/translations/*.ts; do
  cp "$ts" "$SCRATCH/copy.ts"
  out=$("$LUPDATE" -locations none app/qml -ts "$SCRATCH/copy.ts" 2>&1)
  if ! grep -qE '\(0 new and' <<<"$out"; then
    echo "$ts lacks texts of the screens ($(grep -oE 'Found .*' <<<"$out"));"
    echo "  run: $LUPDATE -locations none app/qml -ts $ts"
    diff <(grep -o '<source>.*</source>' "$ts" | sort -u) <(grep -o '<source>.*</source>' "$SCRATCH/copy.ts" | sort -u) |
      grep '^>' | head -20
    bad=1
  fi
done
[ "$bad" = 0 ] && echo "translations: every text of the screens is in the .ts files"
exit $bad

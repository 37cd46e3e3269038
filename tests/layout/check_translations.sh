#!/usr/bin/env bash
# Fails when a text of the program misses the translator:
#  - scripts/update-translations.sh (lupdate over every folder of the
#    program), run on a copy of each .ts, must find nothing new;
#  - no QML document or script shows a bare text literal (qml_bare_texts.py
#    says which literals count).
set -uo pipefail
ROOT=${1:?usage: check_translations.sh <source root>}
HERE=$(cd "$(dirname "$0")" && pwd)
cd "$ROOT" || exit 2
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
bad=0
for ts in app/translations/*.ts; do
  cp "$ts" "$SCRATCH/copy.ts"
  if ! out=$(bash scripts/update-translations.sh "$SCRATCH/copy.ts" 2>&1); then
    echo "$out"
    exit 1
  fi
  if ! grep -qE '\(0 new and' <<<"$out"; then
    echo "$ts lacks texts of the program ($(grep -oE 'Found .*' <<<"$out"));"
    echo "  run: bash scripts/update-translations.sh"
    diff <(grep -o '<source>.*</source>' "$ts" | sort -u) <(grep -o '<source>.*</source>' "$SCRATCH/copy.ts" | sort -u) |
      grep '^>' | head -20
    bad=1
  fi
done
PYTHON=$(command -v /usr/bin/python3 || command -v python3)
if ! bare=$("$PYTHON" "$HERE/qml_bare_texts.py" app/qml); then
  echo "texts shown without qsTr (wrap them in qsTr(), with .arg() for the parts that vary):"
  echo "$bare"
  bad=1
fi
[ "$bad" = 0 ] && echo "translations: every text of the program goes through the translator and is in the .ts files"
exit $bad

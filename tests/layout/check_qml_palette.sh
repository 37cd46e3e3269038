#!/usr/bin/env bash
# Fails when a QML document or script of the screens writes a colour of its
# own: every colour is named once in the palette (app/qml/ui/Theme.qml) and
# used from there. Hex strings, Qt.rgba and its kin, and colour names in a
# value position all count; "transparent" is no colour and passes.
set -uo pipefail
ROOT=${1:?usage: check_qml_palette.sh <source root>}
cd "$ROOT/app/qml" 2>/dev/null || { echo "no app/qml under $ROOT"; exit 2; }
NAMES='white|black|red|green|blue|yellow|orange|gray|grey|lightgray|lightgrey|darkgray|darkgrey|silver|navy|purple|magenta|cyan'
out=$(grep -rnE --include='*.qml' --include='*.js' \
  -e "[\"']#[0-9a-fA-F]{3,8}[\"']" \
  -e 'Qt\.(rgba|hsla|hsva|darker|lighter|tint)[[:space:]]*\(' \
  -e "[:?][[:space:]]*[\"']($NAMES)[\"']" . | grep -v '^\./ui/Theme\.qml:')
if [ -n "$out" ]; then
  echo "colour written outside the palette (name it in ui/Theme.qml and use Theme.<name>):"
  sed 's/^\.\//app\/qml\//' <<<"$out"
  exit 1
fi
echo "palette: every colour comes from ui/Theme.qml"

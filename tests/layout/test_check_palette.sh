#!/usr/bin/env bash
# The palette check itself: a scratch screen with one colour of each form
# fails it; the same screen using the theme passes.
set -uo pipefail
CHECK=${1:?usage: test_check_palette.sh <check_qml_palette.sh>}
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
mkdir -p "$SCRATCH/app/qml/ui" "$SCRATCH/app/qml/Gallery"
printf 'pragma Singleton\nimport QtQuick 2.15\nQtObject { readonly property color accent: "#f48e34" }\n' \
  >"$SCRATCH/app/qml/ui/Theme.qml"
fails=0
expect() {
  local want=$1 what=$2 line=$3
  printf 'import QtQuick 2.15\nimport "../ui"\nRectangle {\n    %s\n}\n' "$line" >"$SCRATCH/app/qml/Gallery/Screen.qml"
  bash "$CHECK" "$SCRATCH" >"$SCRATCH/out" 2>&1
  local got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what: exited $got, expected $want"
    sed 's/^/    /' "$SCRATCH/out"
    fails=1
  else
    echo "ok: $what"
  fi
}
expect 0 "the theme's colour" 'color: Theme.accent'
expect 0 "no colour at all" 'color: "transparent"'
expect 0 "a word in a text" 'property string hint: qsTr("black and white")'
expect 1 "a hex colour" 'color: "#f48e34"'
expect 1 "a hex colour with alpha, single quotes" "color: '#80000000'"
expect 1 "a short hex colour" 'border.color: "#fff"'
expect 1 "a colour in a condition" 'color: area.pressed ? Theme.accent : "white"'
expect 1 "a colour name" 'color: "black"'
expect 1 "Qt.rgba" 'color: Qt.rgba(0, 0, 0, 0.1)'
expect 1 "Qt.darker" 'color: Qt.darker(Theme.accent, 1.2)'
exit $fails

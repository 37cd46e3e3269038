#!/usr/bin/env bash
# The palette check itself: a scratch screen with one colour or spacing of
# each form fails it; the same screen using the theme passes.
set -uo pipefail
CHECK=${1:?usage: test_check_palette.sh <check_qml_palette.sh>}
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
mkdir -p "$SCRATCH/app/qml/ui" "$SCRATCH/app/qml/Gallery"
printf 'pragma Singleton\nimport QtQuick 2.15\nQtObject {\n    readonly property color accent: "#f48e34"\n    readonly property int spacingSmall: 8\n}\n' \
  >"$SCRATCH/app/qml/ui/Theme.qml"
# One measure off the scale is known in this screen; a second is new.
printf '# file value count\nGallery/Screen.qml 7 1\n' >"$SCRATCH/exceptions.txt"
fails=0
# shellcheck source=expect_exit.sh
. "$(dirname "${BASH_SOURCE[0]}")/expect_exit.sh"
expect() {
  printf 'import QtQuick 2.15\nimport "../ui"\nRectangle {\n    %s\n}\n' "$3" >"$SCRATCH/app/qml/Gallery/Screen.qml"
  expect_exit "$1" "$2" bash "$CHECK" "$SCRATCH" "$SCRATCH/exceptions.txt"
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
expect 1 "Qt.hsla" 'color: Qt.hsla(0.1, 0.5, 0.5, 1)'
expect 1 "a colour name outside the basic ones" 'color: "steelblue"'
expect 1 "a colour name in capitals and spaced" 'color: "Light Blue"'
expect 1 "a colour assigned in JavaScript" 'onWidthChanged: border.color = "red"'
expect 1 "a hex colour assigned in JavaScript" 'onWidthChanged: { var c = area.pressed ? "#123" : Theme.accent; color = c }'
expect 1 "a colour name in a condition in JavaScript" 'onWidthChanged: color = area.pressed ? "pink" : Theme.accent'
expect 1 "a canvas style" 'Canvas { onPaint: { var ctx = getContext("2d"); ctx.fillStyle = "tomato" } }'
expect 1 "a colour in rich text" "property string hint: '<font color=\"navy\">a</font>'"
expect 1 "a hex colour in rich text" 'property string hint: "<font color=#ff0000>a</font>"'
expect 1 "a colour on a later line of a template" $'property string hint: `one\n  #abcdef`'
expect 0 "a colour in a comment" '// was "#f48e34" and "white" before the palette'
expect 0 "a colour word a text translates" 'property string plan: qsTr("Gold")'
expect 0 "a hash that is no colour" 'property string tag: "#1 of 3"'
expect 1 "a name the palette lacks" 'color: Theme.accentt'
expect 1 "a palette name in JavaScript the palette lacks" 'onWidthChanged: color = Theme.nosuch'
expect 0 "the scale" 'anchors.margins: Theme.spacingSmall; spacing: Theme.spacingSmall'
expect 0 "no spacing" 'anchors.margins: 0; spacing: 0'
expect 0 "a measure the list knows" 'Row { spacing: 7 }'
expect 1 "a second measure the list knows once" 'Row { spacing: 7 } Column { spacing: 7 }'
expect 1 "a literal spacing" 'Row { spacing: 8 }'
expect 1 "a literal margin" 'anchors.leftMargin: 12'
expect 1 "a negative margin" 'anchors.margins: -6'
expect 1 "a sum of literals" 'anchors.topMargin: 80 + 9'
expect 1 "literals a condition chooses between" 'Row { spacing: parent.wide ? 20 : 0 }'
expect 1 "a literal spacing in JavaScript" 'onWidthChanged: row.spacing = 6'
expect 1 "a literal padding" 'Button { padding: 4 }'
expect 0 "a measure from an expression" 'anchors.leftMargin: parent.width / 2'
exit $fails

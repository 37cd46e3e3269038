#!/usr/bin/env bash
# The translation check itself, on a scratch tree: a text of C++ in any
# folder of the program that the .ts file lacks fails it, and so does a
# bare text of a screen in each form; texts through qsTr, symbols, keys and
# comparisons pass.
set -uo pipefail
CHECK=${1:?usage: test_check_translations.sh <check_translations.sh> <update-translations.sh>}
UPDATE=${2:?usage: test_check_translations.sh <check_translations.sh> <update-translations.sh>}
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
mkdir -p "$SCRATCH/scripts" "$SCRATCH/app/translations" "$SCRATCH/app/qml/ui" "$SCRATCH/sharing" "$SCRATCH/tests"
cp "$UPDATE" "$SCRATCH/scripts/update-translations.sh"
printf '<?xml version="1.0" encoding="utf-8"?>\n<!DOCTYPE TS>\n<TS version="2.1" language="ru_RU">\n</TS>\n' \
  >"$SCRATCH/app/translations/x_ru.ts"
cat >"$SCRATCH/sharing/Link.h" <<'EOF'
#pragma once
#include <QObject>
namespace zd::sharing {
class Link : public QObject {
    Q_OBJECT
public:
    QString failure() const;
};
} // namespace zd::sharing
EOF
printf '#include "sharing/Link.h"\nnamespace zd::sharing {\nQString Link::failure() const { return tr("The link is gone."); }\n}\n' \
  >"$SCRATCH/sharing/Link.cpp"
# Test code shows nothing to a user: its texts are never asked for.
printf 'QString t() { return QObject::tr("A test text."); }\n' >"$SCRATCH/tests/test_x.cpp"

fails=0
# shellcheck source=expect_exit.sh
. "$(dirname "${BASH_SOURCE[0]}")/expect_exit.sh"
run() { expect_exit "$1" "$2" bash "$CHECK" "$SCRATCH"; }
screen() {
  printf 'import QtQuick 2.15\nItem {\n    %s\n}\n' "$1" >"$SCRATCH/app/qml/ui/Screen.qml"
}

screen 'Text { text: qsTr("Hello") }'
bash "$SCRATCH/scripts/update-translations.sh" >/dev/null 2>&1
run 0 "every text in the .ts file"
grep -q 'zd::sharing::Link' "$SCRATCH/app/translations/x_ru.ts" ||
  { echo "FAIL: the C++ text is not under its class's full name"; fails=1; }
! grep -q 'A test text' "$SCRATCH/app/translations/x_ru.ts" ||
  { echo "FAIL: a text of the tests went into the .ts file"; fails=1; }

printf 'QString late() { return QObject::tr("A new text."); }\n' >>"$SCRATCH/sharing/Link.cpp"
run 1 "a new tr() text in sharing/"
bash "$SCRATCH/scripts/update-translations.sh" >/dev/null 2>&1
mkdir -p "$SCRATCH/newlayer"
printf '#include <QCoreApplication>\nQString t() { return QCoreApplication::translate("X", "From a new folder."); }\n' \
  >"$SCRATCH/newlayer/X.cpp"
run 1 "a text in a folder nobody listed"
bash "$SCRATCH/scripts/update-translations.sh" >/dev/null 2>&1
run 0 "the .ts file brought up to date"

screen 'Text { text: "Hello" }'
run 1 "a bare text on a screen"

# Each screen line on its own through the rule the check applies to screens.
SCANNER=$(dirname "$CHECK")/qml_bare_texts.py
PYTHON=$(command -v /usr/bin/python3 || command -v python3)
expect() {
  screen "$3"
  expect_exit "$1" "$2" "$PYTHON" "$SCANNER" "$SCRATCH/app/qml"
}
expect 0 "a text through qsTr" 'Text { text: qsTr("Hello") }'
expect 0 "a text with its argument" 'Text { text: qsTr("Delete %1?").arg(parent.objectName) }'
expect 0 "a symbol" 'Text { text: "\u21BB" }'
expect 0 "an object name" 'Item { objectName: "deleteButton" }'
expect 0 "a state compared" 'property bool closed: state === "Closed"'
expect 0 "a log line" 'Component.onCompleted: console.log("The screen is loaded now")'
expect 0 "a time pattern" 'Text { text: Qt.formatDateTime(new Date(), "hh:mm AP") }'
expect 0 "a font name" 'Text { font.family: "Open Sans" }'
expect 0 "an allowed format name" 'Text { text: "TS" }'
expect 0 "a translated branch and an empty one" 'Text { text: visible ? qsTr("Away") : "" }'
expect 1 "a bare text" 'Text { text: "Hello" }'
expect 1 "a bare text in single quotes" "Text { text: 'Hello' }"
expect 1 "a bare title" 'property string title: "Settings"'
expect 1 "a bare placeholder" 'TextInput { property string placeholderText: "Your e-mail" }'
expect 1 "a bare tool tip" 'Item { ToolTip.text: "Close" }'
expect 1 "a bare word beside a translated one" 'Text { text: qsTr("Hello") + " world" }'
expect 1 "bare words in a condition" 'Text { text: visible ? "Away" : "Home" }'
expect 1 "a bare word on a continued line" 'Text { text: visible
        ? qsTr("Away")
        : "Home" }'
expect 1 "a bare confirmation" 'function ask() { confirm("Delete it?", qsTr("Yes"), null) }'
expect 1 "a bare busy text" 'function busy(p) { setBusyText("Recording " + p + "%") }'
expect 1 "a bare message given to a loader" 'function tell(l) { l.setSource("qrc:/x.qml", { "message": "Not enabled" }) }'
expect 1 "a bare text assigned" 'function done(t) { t.text = "Done" }'
expect 1 "bare prose in any property" 'readonly property string warningLine: "Your system is too old for this."'
exit $fails

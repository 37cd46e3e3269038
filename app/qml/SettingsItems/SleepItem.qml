import QtQuick 2.15

OnOffItem { objectName: "sleepItem"; label: qsTr("Sleep:") }

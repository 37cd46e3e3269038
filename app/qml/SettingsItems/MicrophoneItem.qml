import QtQuick 2.15

OnOffItem { objectName: "microphoneItem"; label: qsTr("Zelvo’s Microphone:") }

import QtQuick 2.15
import QtQuick.Controls 2.15
import "SharePalette.js" as Palette

// A published link: read-only, with the platform's mark and a copy button
// that selects the whole link and copies it.
Row {
    id: row
    property string link: ""
    property string logo: ""
    property color logoColor: Palette.text
    spacing: 14
    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: row.logo
        color: row.logoColor
        font.pixelSize: 26
        font.bold: true
    }
    Rectangle {
        width: 400
        height: Palette.fieldHeight
        radius: 4
        border.color: Palette.fieldBorder
        TextInput {
            id: field
            objectName: "linkField"
            anchors.fill: parent
            anchors.margins: 10
            readOnly: true
            selectByMouse: true
            clip: true
            text: row.link
            color: Palette.text
            font.pixelSize: Palette.fieldSize
            font.family: latoRegular.name
        }
    }
    Text {
        objectName: "copyButton"
        anchors.verticalCenter: parent.verticalCenter
        text: "\u2398"
        font.pixelSize: 22
        color: Palette.text
        MouseArea {
            id: copyArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: { field.selectAll(); field.copy() }
        }
        ToolTip.visible: copyArea.containsMouse
        ToolTip.text: qsTr("Copy the link")
        ToolTip.delay: 500
    }
}

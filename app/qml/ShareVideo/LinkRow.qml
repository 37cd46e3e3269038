import QtQuick 2.15
import QtQuick.Controls 2.15
import "../ui"

// A published link: read-only, with the platform's mark and a copy button
// that selects the whole link and copies it.
Row {
    id: row
    property string link: ""
    property string logo: ""
    property color logoColor: Theme.text
    spacing: 14
    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: row.logo
        color: row.logoColor
        font.pixelSize: Theme.textDisplayLarge
        font.bold: true
    }
    Rectangle {
        width: 400
        height: Theme.fieldHeight
        radius: 4
        border.color: Theme.fieldBorder
        TextInput {
            id: field
            objectName: "linkField"
            anchors.fill: parent
            anchors.margins: Theme.spacingNormal
            readOnly: true
            selectByMouse: true
            clip: true
            text: row.link
            color: Theme.text
            font.pixelSize: Theme.textBody
            font.family: latoRegular.name
        }
    }
    Text {
        objectName: "copyButton"
        anchors.verticalCenter: parent.verticalCenter
        text: "\u2750"
        font.pixelSize: Theme.textHeading
        color: Theme.text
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

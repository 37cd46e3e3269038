import QtQuick 2.15
import QtQuick.Controls 2.15 as QQC

// The link of an uploaded photo, with a copy button.
Item {
    id: link
    property string urlSnapShot: ""
    anchors.fill: parent
    function close() { main.messageShower.source = "" }

    Rectangle {
        anchors.fill: parent
        color: Theme.black
        opacity: 0.5
        MouseArea { anchors.fill: parent; onClicked: link.close() }
    }
    Rectangle {
        width: 420 + 2 * 18 + 100
        height: column.height + 4 * 18
        radius: 4
        anchors.centerIn: parent
        MouseArea { anchors.fill: parent }
        Column {
            id: column
            y: 18
            spacing: 18
            anchors.horizontalCenter: parent.horizontalCenter
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("Photo uploaded successfully")
                font.pixelSize: Theme.textEmphasis
                font.family: latoBold.name
                font.bold: true
                color: Theme.strongText
            }
            Rectangle {
                width: 420
                height: 40
                radius: 4
                border.color: Theme.fieldBorder
                TextInput {
                    id: field
                    anchors.fill: parent
                    anchors.margins: Theme.spacingNormal
                    readOnly: true
                    selectByMouse: true
                    clip: true
                    text: link.urlSnapShot
                    color: main.mainTextColor
                    font.pixelSize: Theme.textBody
                    font.family: latoRegular.name
                }
                Text {
                    anchors.left: parent.right; anchors.leftMargin: 19
                    anchors.verticalCenter: parent.verticalCenter
                    objectName: "copyButton"
                    text: "\u2750"
                    font.pixelSize: Theme.textTitle
                    color: Theme.labelText
                    MouseArea {
                        id: copyArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: { field.selectAll(); field.copy() }
                    }
                    QQC.ToolTip.visible: copyArea.containsMouse
                    QQC.ToolTip.text: qsTr("Copy the link")
                    QQC.ToolTip.delay: 500
                }
            }
            ZDButton {
                anchors.horizontalCenter: parent.horizontalCenter
                textButton: qsTr("Ok")
                onClicked: link.close()
            }
        }
    }
}

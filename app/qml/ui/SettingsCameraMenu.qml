import QtQuick 2.15
import QtGraphicalEffects 1.15

// The context menu of a camera: rows of `currentModel` (roles `name` and
// `buttonText`); a click names the row.
Item {
    id: menu
    property var currentModel
    signal buttonClicked(string name)
    width: 169
    height: list.contentHeight + 10

    RectangularGlow {
        anchors.fill: body
        glowRadius: 10
        spread: 0
        color: Theme.black
        opacity: 0.4
        cornerRadius: body.radius + glowRadius
    }
    Rectangle {
        id: body
        anchors.fill: parent
        radius: 4
        color: Theme.menuBackground
        MouseArea { anchors.fill: parent }
        ListView {
            id: list
            anchors.fill: parent
            anchors.margins: Theme.spacingTiny
            interactive: false
            model: menu.currentModel
            delegate: Item {
                width: list.width
                height: 30
                opacity: rowArea.pressed ? 0.6 : 1
                Text {
                    x: 21
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr(buttonText)
                    font.pixelSize: Theme.textBody
                    font.family: latoRegular.name
                    color: rowArea.containsMouse ? Theme.black : Theme.controlText
                }
                MouseArea {
                    id: rowArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: menu.buttonClicked(name)
                }
            }
        }
    }
}

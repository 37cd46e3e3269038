import QtQuick 2.15
import QtQuick.Controls 2.15 as QQC

// A header button drawn with a symbol: orange while hovered, lighter while
// pressed; `tip` says what it does when the pointer rests on it.
Item {
    id: button
    property string glyph: ""
    property string tip: ""
    signal clicked()
    implicitWidth: 28
    implicitHeight: 28
    Text {
        anchors.centerIn: parent
        text: button.glyph
        font.pixelSize: Theme.textHeadline
        color: area.pressed ? Theme.accentPressed : area.containsMouse ? Theme.accentHovered : Theme.buttonGlyph
    }
    MouseArea {
        id: area
        anchors.fill: parent
        anchors.margins: -Theme.spacingNormal
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
    QQC.ToolTip.visible: tip !== "" && area.containsMouse
    QQC.ToolTip.delay: 600
    QQC.ToolTip.text: tip
}

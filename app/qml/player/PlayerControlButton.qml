import QtQuick 2.15
import QtQuick.Controls 2.15
import "../ui"

// One round control of the player's bar, drawn with a symbol or a short
// text: lighter while pressed, faded while it cannot be used. Its tip says
// in words what the symbol stands for.
Item {
    id: button
    property string glyph: ""
    property color glyphColor: Theme.white
    property int glyphSize: 20
    // A wider button with a caption in place of the round symbol.
    property string caption: ""
    property bool checked: false
    // Drawn struck through (a switched-off sound).
    property bool struckOut: false
    property string tip: ""
    readonly property bool pressed: area.pressed
    signal clicked()

    implicitWidth: caption !== "" ? label.implicitWidth + 24 : 40
    implicitHeight: 40
    opacity: enabled ? 1 : 0.4

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: area.pressed ? Theme.accent : button.checked ? Theme.accentTranslucent : Theme.overlayButton
        border.color: area.containsMouse && button.enabled ? Theme.accent : Theme.overlayButtonBorder
        border.width: 1
    }
    Text {
        id: label
        anchors.centerIn: parent
        text: button.caption !== "" ? button.caption : button.glyph
        color: button.glyphColor
        font.pixelSize: button.caption !== "" ? Theme.textCaption : button.glyphSize
        font.bold: button.caption !== ""
        font.strikeout: button.struckOut
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
    ToolTip.text: tip
    ToolTip.visible: tip !== "" && area.containsMouse
    ToolTip.delay: 600
}

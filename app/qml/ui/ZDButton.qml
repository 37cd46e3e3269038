import QtQuick 2.15

// The program's button, of one of three kinds: "primary" (orange, the
// default), "secondary" (white) or "destructive" (red).
Rectangle {
    id: button
    property string kind: "primary"
    property string textButton: ""
    // A primary button with black text.
    property bool whiteMode: false
    signal clicked()

    readonly property bool primary: kind !== "secondary" && kind !== "destructive"
    readonly property bool destructive: kind === "destructive"

    width: Theme.buttonWidth
    height: Theme.buttonHeight
    radius: Theme.buttonRadius
    clip: true
    // The primary kind shows a press by fading, the others by their colours.
    opacity: primary && area.pressed ? 0.6 : 1
    color: primary ? Theme.primaryFrame
                   : destructive ? (area.pressed ? Theme.destructivePressed
                                                 : area.containsMouse ? Theme.destructiveHovered : Theme.destructive)
                                 : Theme.white
    border.width: primary ? 0 : 1
    border.color: destructive ? Theme.destructiveBorder : Theme.controlBorder
    gradient: primary || destructive ? undefined : secondaryGradient

    property Gradient secondaryGradient: Gradient {
        GradientStop { position: 0; color: area.pressed ? Theme.white : area.containsMouse ? Theme.buttonHoveredTop : Theme.buttonTop }
        GradientStop { position: 1; color: area.pressed ? Theme.white : area.containsMouse ? Theme.buttonHoveredBottom : Theme.buttonBottom }
    }

    // The primary kind: a 1-pixel frame around an orange gradient.
    Rectangle {
        visible: button.primary
        anchors.fill: parent
        anchors.margins: 1
        radius: Theme.buttonRadius
        gradient: Gradient {
            GradientStop { position: 0; color: Theme.accent }
            GradientStop { position: 1; color: Theme.primaryShade }
        }
    }
    Text {
        anchors.centerIn: parent
        text: button.textButton
        font.pixelSize: button.primary ? Theme.textLarge : Theme.textNormal
        font.family: button.primary ? latoRegular.name : latoMedium.name
        color: button.primary ? (button.whiteMode ? Theme.black : button.enabled ? Theme.white : Theme.primaryDisabledText)
                              : button.destructive ? Theme.white
                                                   : button.enabled ? Theme.controlText : Theme.disabledText
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: !button.primary
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}

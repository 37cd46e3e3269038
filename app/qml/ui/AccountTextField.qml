import QtQuick 2.15

// One input line of the account screens: a framed single-line field with a
// grey placeholder. Password fields mask what is typed. It is a focus
// scope, so a screen can give it the focus (or name it in KeyNavigation)
// and the typing goes to the line inside.
FocusScope {
    id: field
    property alias text: input.text
    property alias echoMode: input.echoMode
    property alias input: input
    property string placeholder: ""
    // Each key typed into the line, before the line takes it (or its
    // validator refuses it).
    signal keyTyped(string typed)
    width: 520
    height: 40

    Rectangle {
        anchors.fill: parent
        radius: 3
        color: Theme.white
        border.color: input.activeFocus ? Theme.accent : Theme.accountFieldBorder
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.IBeamCursor
        onClicked: field.forceActiveFocus()
    }
    TextInput {
        id: input
        focus: true
        anchors.fill: parent
        anchors.leftMargin: Theme.spacingMedium
        anchors.rightMargin: Theme.spacingMedium
        verticalAlignment: TextInput.AlignVCenter
        clip: true
        selectByMouse: true
        font.pixelSize: Theme.textNormal
        font.family: latoRegular.name
        color: Theme.text
        passwordCharacter: "\u2022"
        Keys.onPressed: if (event.text !== "") field.keyTyped(event.text)
    }
    Text {
        anchors.fill: input
        verticalAlignment: Text.AlignVCenter
        visible: input.text.length === 0
        text: field.placeholder
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.pixelSize: Theme.textNormal
        font.family: latoRegular.name
        color: Theme.accountPlaceholderText
    }
}

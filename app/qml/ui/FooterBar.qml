import QtQuick 2.15

// The footer of the frame: the product logo (with the developer entry of
// non-production builds) and the buy button.
Rectangle {
    id: footer
    height: 66
    color: Theme.background

    // The maker's order page.
    property string orderUrl: "https://zelvo.example/order"
    property int logoClicks: 0
    property alias logoArea: logoArea
    property alias buyButton: buyButton

    Rectangle { width: parent.width; height: 1; color: Theme.separator }
    Rectangle { y: 1; width: parent.width; height: 1; color: Theme.white }

    Text {
        id: logo
        x: 26
        anchors.verticalCenter: parent.verticalCenter
        visible: !editor_app
        text: qsTr("ZELVO")
        color: Theme.accent
        font.pixelSize: Theme.textDisplayLarge
        font.family: latoBold.name
        font.bold: true
        font.letterSpacing: 2
        MouseArea {
            id: logoArea
            anchors.fill: parent
            enabled: !is_production
            onClicked: {
                footer.logoClicks += 1
                if (footer.logoClicks >= 10) {
                    footer.logoClicks = 0
                    console.log("OPEN DEV MODE")
                    main.loaderSettingsScreen.source = "qrc:/qml/player/InputCameraUrlForm.qml"
                }
            }
        }
    }

    Rectangle {
        id: buyButton
        objectName: "buyButton"
        width: 131
        height: 40
        radius: 4
        anchors.left: logo.right
        anchors.leftMargin: 18
        anchors.verticalCenter: parent.verticalCenter
        visible: !editor_app
        enabled: visible
        border.color: Theme.controlBorder
        gradient: Gradient {
            GradientStop { position: 0; color: buyArea.pressed ? Theme.white : buyArea.containsMouse ? Theme.buttonHoveredTop : Theme.buttonTop }
            GradientStop { position: 1; color: buyArea.pressed ? Theme.white : buyArea.containsMouse ? Theme.buttonHoveredBottom : Theme.buttonBottom }
        }
        Row {
            anchors.centerIn: parent
            spacing: Theme.spacingNormal
            Text { text: qsTr("Buy Zelvo"); color: Theme.controlText; font.pixelSize: Theme.textNormal; font.family: latoMedium.name }
            Rectangle { width: 14; height: 14; radius: 7; color: Theme.accent; anchors.verticalCenter: parent.verticalCenter }
        }
        MouseArea {
            id: buyArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: main.openLink(footer.orderUrl)
        }
    }
}

import QtQuick 2.15

// The footer of the frame: the product logo (with the developer entry of
// non-production builds) and the buy button.
Rectangle {
    id: footer
    height: 66
    color: "#f8f8f8"

    // The maker's order page.
    property string orderUrl: "https://zelvo.example/order"
    property int logoClicks: 0
    property alias logoArea: logoArea
    property alias buyButton: buyButton

    Rectangle { width: parent.width; height: 1; color: "#eaeaea" }
    Rectangle { y: 1; width: parent.width; height: 1; color: "#ffffff" }

    Text {
        id: logo
        x: 26
        anchors.verticalCenter: parent.verticalCenter
        visible: !editor_app
        text: "ZELVO"
        color: "#f48e34"
        font.pixelSize: 26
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
        border.color: "#c6c6c6"
        gradient: Gradient {
            GradientStop { position: 0; color: buyArea.pressed ? "#ffffff" : buyArea.containsMouse ? "#ececec" : "#fcfcfc" }
            GradientStop { position: 1; color: buyArea.pressed ? "#ffffff" : buyArea.containsMouse ? "#eaeaea" : "#f1f1f1" }
        }
        Row {
            anchors.centerIn: parent
            spacing: 10
            Text { text: "Buy Zelvo"; color: "#3d3d3d"; font.pixelSize: 16; font.family: latoMedium.name }
            Rectangle { width: 14; height: 14; radius: 7; color: "#f48e34"; anchors.verticalCenter: parent.verticalCenter }
        }
        MouseArea {
            id: buyArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: Qt.openUrlExternally(footer.orderUrl)
        }
    }
}

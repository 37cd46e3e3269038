import QtQuick 2.15

// "By continuing I agree to ... Terms of Service and Privacy Policy." under
// the sign-in and sign-up forms. The two pages' addresses live here only.
Row {
    id: notice
    readonly property string termsUrl: "https://cloud.zelvo.example/legal/terms-of-service"
    readonly property string privacyUrl: "https://cloud.zelvo.example/legal/privacy-policy"

    component Words: Text {
        font.pixelSize: 14
        font.family: latoRegular.name
        color: "#8a8a8a"
        textFormat: Text.PlainText
    }
    component Link: Words {
        id: link
        property string url: ""
        font.bold: true
        color: linkArea.containsMouse ? "#f48e34" : "#6b6b6b"
        MouseArea {
            id: linkArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: Qt.openUrlExternally(link.url)
        }
    }

    Words { text: "By continuing I agree to Zelvo Desk " }
    Link { objectName: "termsLink"; text: "Terms of Service"; url: notice.termsUrl }
    Words { text: " and " }
    Link { objectName: "privacyLink"; text: "Privacy Policy"; url: notice.privacyUrl }
    Words { text: "." }
}

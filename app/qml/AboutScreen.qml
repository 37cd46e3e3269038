import QtQuick 2.15
import "ui"

// The About page: the maker's pages, the licences and the support mail.
Rectangle {
    id: about
    objectName: "AboutScreen"
    color: Theme.background

    // The maker's pages and support mailbox.
    property string privacyUrl: "https://zelvo.example/privacy"
    property string termsUrl: "https://zelvo.example/terms"
    property string warrantyUrl: "https://zelvo.example/warranty"
    property string supportAddress: "support@zelvo.example"

    function contactUrl() {
        return "mailto:" + supportAddress + "?subject=" + encodeURIComponent("Zelvo Desktop support")
                + "&body=" + encodeURIComponent(zd_profile_manager.getSystemInfo())
    }
    function activate(text) {
        switch (text) {
        case "Privacy Policy": main.openLink(privacyUrl); break
        case "Terms of Service": main.openLink(termsUrl); break
        case "Warranty": main.openLink(warrantyUrl); break
        case "Third-Party Licenses": main.loaderSettingsScreen.source = "qrc:/qml/ThirdPartyLicensesScreen.qml"; break
        case "Contact Us": main.openLink(contactUrl()); break
        }
    }

    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: links.top
        anchors.bottomMargin: 80
        text: qsTr("ZELVO")
        color: Theme.accent
        font.pixelSize: Theme.textHuge
        font.family: latoBold.name
        font.bold: true
        font.letterSpacing: 4
    }
    Column {
        id: links
        anchors.centerIn: parent
        spacing: 30
        Repeater {
            model: [QT_TR_NOOP("Privacy Policy"), QT_TR_NOOP("Terms of Service"), QT_TR_NOOP("Warranty"),
                    QT_TR_NOOP("Third-Party Licenses"), QT_TR_NOOP("Contact Us")]
            delegate: Text {
                objectName: "link_" + modelData
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr(modelData)
                font.pixelSize: Theme.textTitle
                font.family: latoBold.name
                font.bold: true
                color: linkArea.containsMouse ? Theme.accentLink : Theme.quietLink
                MouseArea {
                    id: linkArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: about.activate(modelData)
                }
            }
        }
    }
}

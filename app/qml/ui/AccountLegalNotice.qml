import QtQuick 2.15

// "By continuing I agree to ... Terms of Service and Privacy Policy." under
// the sign-in and sign-up forms. The two pages' addresses live here only.
Row {
    id: notice
    readonly property string termsUrl: "https://cloud.zelvo.example/legal/terms-of-service"
    readonly property string privacyUrl: "https://cloud.zelvo.example/legal/privacy-policy"

    component Words: Text {
        font.pixelSize: Theme.textLabel
        font.family: latoRegular.name
        color: Theme.accountNoteText
        textFormat: Text.PlainText
    }
    component PageLink: AccountLink {
        font.pixelSize: Theme.textLabel
        font.bold: true
        color: hovered ? Theme.accent : Theme.secondaryText
    }

    Words { text: qsTr("By continuing I agree to Zelvo Desk ") }
    PageLink { objectName: "termsLink"; text: qsTr("Terms of Service"); onClicked: main.openLink(notice.termsUrl) }
    Words { text: qsTr(" and ") }
    PageLink { objectName: "privacyLink"; text: qsTr("Privacy Policy"); onClicked: main.openLink(notice.privacyUrl) }
    Words { text: "." }
}

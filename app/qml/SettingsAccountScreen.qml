import QtQuick 2.15
import QtQuick.Controls 2.15 as QQC
import QtQuick.Dialogs 1.3
import CppImport 1.0
import "ui"
import "ui/CloudText.js" as CloudText

// The program's settings page, over the main screens in the shell's
// settings loader: the cloud account, the two video platforms used for
// sharing, the media folders, the versions and a newer program's download.
// Below its header it shows either its list or one sub-screen (password
// change, cloud recording, plan selection), which reach the area through
// `subScreenLoader`.
Rectangle {
    id: page
    objectName: "SettingsAccountScreen"
    color: Theme.background
    focus: true

    property bool hasNewVersion: false
    property bool downloading: false
    // The package is in and its script installs it: nothing to stop.
    property bool installing: false
    property int recievedKB: 1
    property int totalKB: 0
    property string login: ""
    property string pathToPhoto: ""
    property string pathToVideo: ""
    // This page's own "Edit Plan" request is the one whose answer it takes.
    property bool askedForUser: false

    property alias subScreenLoader: subScreenLoader
    property alias accountGroup: accountGroup
    property alias facebookConnect: facebookConnect
    property alias facebookAccount: facebookAccount
    property alias youtubeConnect: youtubeConnect
    property alias youtubeAccount: youtubeAccount
    property alias buildLine: buildLine
    property alias codecLines: codecLines
    property alias updateGroup: updateGroup
    property alias installButton: installButton
    property alias progressBar: progressBar
    property alias list: list

    readonly property string subScreenName: subScreenLoader.item ? subScreenLoader.item.objectName : ""
    readonly property string title: subScreenName === "ResetCloudPasswordScreen" ? qsTr("Change password")
                                  : subScreenName === "CloudRecordingScreen" ? qsTr("Cloud Recording")
                                  : subScreenName === "CloudPlanScreen" ? qsTr("Select Plan")
                                  : qsTr("Settings")
    readonly property bool windows: Qt.platform.os === "windows"

    function showMessage(text) {
        main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message": CloudText.of(text) })
    }
    function close() {
        if (main.stackViewRoot.currentItem && main.stackViewRoot.currentItem.objectName === "GalleryScreen")
            main.mainStackView.open("qrc:/qml/Gallery/GalleryScreen.qml")
        main.loaderSettingsScreen.source = ""
    }
    function editPlan() {
        askedForUser = true
        main.screenIndicator.message = qsTr("Getting user data...")
        cloud_api_manager.callMethod(CloudApiManager.M_GET_USER, {})
    }
    function changePassword() {
        var account = zd_profile_manager.getCloudLoginAndPassword()
        subScreenLoader.setSource("qrc:/qml/ResetCloudPasswordScreen.qml",
                                  { "login": account.login, "currentPassword": account.password || "",
                                    "subScreenLoader": subScreenLoader })
    }
    function logOut() {
        // A call of the signed-out account still running would make the
        // client drop the next user's sign-in calls.
        cloud_api_manager.cancelMethod()
        zd_profile_manager.rememberCloudLoginAndPassword("", "")
        zd_profile_manager.logout()
        social_network_manager.endSession()
        main.loaderSettingsScreen.source = ""
        main.mainStackView.back("qrc:/qml/LoginScreen.qml")
    }
    // A folder address from the dialog as a path: without its scheme and
    // with its escaped characters as they are.
    function pathOf(url) {
        var text = url.toString()
        var prefix = windows ? "file:///" : "file://"
        if (text.indexOf(prefix) === 0)
            text = text.slice(prefix.length)
        return decodeURIComponent(text)
    }
    function folderChosen(photos, url) {
        var path = pathOf(url)
        if (path === "")
            return
        if (photos) {
            pathToPhoto = path
            zd_profile_manager.setNewPathToSnapshots(path)
        } else {
            pathToVideo = path
            zd_profile_manager.setNewPathToVideo(path)
        }
    }
    function chooseFolder(photos) {
        folderDialog.active = true
        var dialog = folderDialog.item
        dialog.photos = photos
        dialog.title = photos ? qsTr("Please choose a path to photos") : qsTr("Please choose a path to videos")
        dialog.folder = "file://" + (photos ? pathToPhoto : pathToVideo)
        dialog.open()
    }
    function install() {
        if (downloading) {
            update_manager.cancelDownload()
            downloading = false
        } else {
            recievedKB = 1
            totalKB = 0
            downloading = true
            update_manager.startDownloadNewVersion()
        }
    }

    Component.onCompleted: {
        login = zd_profile_manager.getCloudLoginAndPassword().login || ""
        var folders = zd_profile_manager.getPathToVideoAndPhotos()
        pathToPhoto = folders.pathToPhoto || ""
        pathToVideo = folders.pathToVideo || ""
        social_network_manager.openFaceBookWebView(false)
        hasNewVersion = update_manager.hasNewVersion()
        forceActiveFocus()
    }
    Component.onDestruction: {
        social_network_manager.closeWebView()
        if (downloading)
            update_manager.cancelDownload()
    }

    Keys.onPressed: {
        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && main.messageShower.source != "") {
            main.messageShower.item.close()
            event.accepted = true
        } else if (event.key === Qt.Key_Escape) {
            if (subScreenLoader.source != "")
                main.backClicked()
            else
                page.close()
            event.accepted = true
        }
    }

    Connections {
        target: main
        function onBackClicked() {
            if (page.subScreenName === "CloudRecordingScreen" || page.subScreenName === "ResetCloudPasswordScreen")
                subScreenLoader.source = ""
        }
    }
    Connections {
        target: cloud_api_manager
        function onMethodAnswered(name, data) {
            if (name !== CloudApiManager.M_GET_USER || !page.askedForUser || cloud_api_manager.eventAccepted)
                return
            cloud_api_manager.eventAccepted = true
            page.askedForUser = false
            main.screenIndicator.message = ""
            if (data.result === CloudApiManager.M_SUCCESS)
                subScreenLoader.setSource("qrc:/qml/CloudRecordingScreen.qml", {
                    "payment": data.payment, "trial": data.trial, "subscription": data.subscription,
                    "cameras": data.cameras, "bonus_hours": data.bonus_hours, "onHeader": false })
            else
                page.showMessage(CloudText.message(data.message))
        }
    }
    Connections {
        target: social_network_manager
        function onAuthorizationError(message) { page.showMessage(message) }
    }
    Connections {
        target: update_manager
        function onProgressChanged(totalKBytes, recievedKBytes) {
            page.totalKB = totalKBytes
            page.recievedKB = recievedKBytes
        }
        function onDownloadError() {
            page.downloading = false
            main.loaderUpdate.source = ""
            page.showMessage(qsTr("Download error"))
        }
        // Only this page's own download is followed here.
        function onUpdateStarted(script) { page.installing = page.downloading }
        function onUpdateInstalled(version) {
            if (!page.downloading)
                return
            page.downloading = false
            page.installing = false
            page.hasNewVersion = false
            page.showMessage(qsTr("Version %1 is installed. Restart Zelvo Desk to use it.").arg(version))
        }
        function onInstallError() {
            if (!page.downloading)
                return
            page.downloading = false
            page.installing = false
            page.showMessage(qsTr("The update could not be installed.") + "\n" + update_manager.lastError)
        }
    }

    // Nothing under the page reacts to the mouse.
    MouseArea { anchors.fill: parent }

    Rectangle {
        id: header
        width: parent.width
        height: 56
        color: Theme.background
        z: 2
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.separator }
        IconButton {
            objectName: "backButton"
            glyph: "\u2039"
            width: 60
            height: 56
            visible: subScreenLoader.source != ""
            tip: qsTr("Back")
            onClicked: main.backClicked()
        }
        Text {
            objectName: "title"
            anchors.centerIn: parent
            text: page.title
            font.pixelSize: Theme.textLarge
            font.family: latoBold.name
            color: Theme.strongText
        }
        IconButton {
            objectName: "closeButton"
            glyph: "\u00D7"
            width: 60
            height: 56
            anchors.right: parent.right
            tip: qsTr("Close settings")
            onClicked: page.close()
        }
    }

    Flickable {
        id: list
        objectName: "settingsList"
        anchors.fill: parent
        anchors.topMargin: Theme.headerHeight
        visible: subScreenLoader.source == ""
        contentHeight: column.height + 60
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        QQC.ScrollBar.vertical: QQC.ScrollBar {
            width: 6
            policy: list.contentHeight > list.height ? QQC.ScrollBar.AlwaysOn : QQC.ScrollBar.AlwaysOff
        }

        Column {
            id: column
            width: 520
            y: 30
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: Theme.spacingEdge

            Column {
                id: accountGroup
                objectName: "accountGroup"
                width: parent.width
                spacing: Theme.spacingEdge
                visible: !editor_app
                Heading { text: qsTr("Account settings:") }
                Line {
                    label: qsTr("Your Account:")
                    Value { objectName: "loginText"; text: page.login; width: 330 }
                }
                Line {
                    label: qsTr("Password:")
                    AccountLink { objectName: "changePasswordLink"; text: qsTr("Change Password"); onClicked: page.changePassword() }
                }
                Line {
                    label: qsTr("Plan:")
                    AccountLink { objectName: "editPlanLink"; text: qsTr("Edit Plan"); onClicked: page.editPlan() }
                }
                ZDButton {
                    objectName: "logOutButton"
                    kind: "destructive"
                    width: 160
                    height: 40
                    textButton: qsTr("Log Out")
                    onClicked: page.logOut()
                }
                Rule {}
            }

            Heading { text: qsTr("Social accounts:") }
            Item {
                width: parent.width
                height: 40
                ConnectButton {
                    id: facebookConnect
                    objectName: "facebookConnect"
                    platform: "facebook"
                    visible: social_network_manager.facebookAccessToken === ""
                    onClicked: social_network_manager.openFaceBookWebView(true)
                }
                Line {
                    id: facebookAccount
                    objectName: "facebookAccount"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !facebookConnect.visible
                    label: qsTr("Facebook Account: ")
                    Value { text: social_network_manager.facebookName; width: 250 }
                    AccountLink { objectName: "facebookSignOut"; text: qsTr("Sign Out"); onClicked: social_network_manager.logoutFacebook() }
                }
            }
            Item {
                width: parent.width
                height: 40
                ConnectButton {
                    id: youtubeConnect
                    objectName: "youtubeConnect"
                    platform: "YouTube"
                    visible: social_network_manager.googleAccessToken === ""
                    onClicked: social_network_manager.openGoogleWebView(true)
                }
                Line {
                    id: youtubeAccount
                    objectName: "youtubeAccount"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !youtubeConnect.visible
                    label: qsTr("Google Account: ")
                    Value { text: social_network_manager.googleName; width: 250 }
                    AccountLink { objectName: "youtubeSignOut"; text: qsTr("Sign Out"); onClicked: social_network_manager.logoutYoutube() }
                }
            }
            Rule {}

            Heading { text: qsTr("Storage settings:") }
            Line {
                label: qsTr("Photos:")
                Value { objectName: "photoFolder"; text: page.pathToPhoto; width: 280; elide: Text.ElideMiddle }
                ZDButton { kind: "secondary"; objectName: "photoEdit"; width: 80; height: 32; textButton: qsTr("Edit"); onClicked: page.chooseFolder(true) }
            }
            Line {
                label: qsTr("Videos:")
                Value { objectName: "videoFolder"; text: page.pathToVideo; width: 280; elide: Text.ElideMiddle }
                ZDButton { kind: "secondary"; objectName: "videoEdit"; width: 80; height: 32; textButton: qsTr("Edit"); onClicked: page.chooseFolder(false) }
            }
            Rule {}

            Column {
                width: parent.width
                spacing: Theme.spacingNormal
                Value { objectName: "versionLine"; textFormat: Text.StyledText; text: "<b>" + qsTr("Current version:") + "</b> " + sw_version }
                Value {
                    id: buildLine
                    objectName: "buildLine"
                    visible: app_number !== ""
                    textFormat: Text.StyledText
                    text: "<b>" + qsTr("Build number:") + "</b> " + app_number
                }
                Column {
                    id: codecLines
                    objectName: "codecLines"
                    visible: page.windows
                    spacing: Theme.spacingNormal
                    Value { textFormat: Text.StyledText; text: "<b>" + qsTr("Converting codec:") + "</b> " + editor_settings.convertingCodec() }
                    Value { textFormat: Text.StyledText; text: "<b>" + qsTr("Streaming codec:") + "</b> " + editor_settings.streamingCodec() }
                }
            }

            Column {
                id: updateGroup
                objectName: "updateGroup"
                width: parent.width
                spacing: 14
                visible: page.hasNewVersion
                Rule {}
                Heading { text: qsTr("Software Updates:") }
                Value { width: parent.width; wrapMode: Text.WordWrap; text: qsTr("Available the new version of the software. Want to install it now?") }
                Value { text: qsTr("Ver: ") + update_manager.getAvailableVersion() }
                Value {
                    objectName: "progressText"
                    visible: page.downloading
                    text: page.installing ? qsTr("Installing the update...")
                                          : page.recievedKB + qsTr("kb/") + page.totalKB + qsTr("kb")
                }
                Rectangle {
                    id: progressBar
                    objectName: "progressBar"
                    visible: page.downloading
                    width: parent.width
                    height: 8
                    radius: 4
                    border.color: Theme.fieldBorder
                    Rectangle {
                        objectName: "progressFill"
                        x: 1; y: 1
                        height: parent.height - 2
                        radius: 3
                        color: Theme.accent
                        width: page.installing ? parent.width - 2
                               : page.totalKB > 0 ? Math.max(0, Math.min(1, page.recievedKB / page.totalKB) * parent.width - 2) : 0
                        Behavior on width { NumberAnimation { duration: 300 } }
                    }
                }
                ZDButton {
                    id: installButton
                    objectName: "installButton"
                    width: 160
                    height: 40
                    textButton: page.downloading ? qsTr("Stop") : qsTr("Install")
                    enabled: !page.installing
                    onClicked: page.install()
                }
            }
        }
    }

    Loader {
        id: subScreenLoader
        objectName: "subScreenLoader"
        anchors.fill: parent
        anchors.topMargin: Theme.headerHeight
        visible: source != ""
    }

    // Made when first asked for.
    Loader {
        id: folderDialog
        active: false
        sourceComponent: FileDialog {
            property bool photos: true
            selectFolder: true
            selectExisting: true
            onAccepted: page.folderChosen(photos, fileUrl)
        }
    }

    component Heading: Text {
        textFormat: Text.PlainText
        font.pixelSize: Theme.textEmphasis
        font.family: latoBold.name
        color: Theme.strongText
    }
    component Value: Text {
        textFormat: Text.PlainText
        font.pixelSize: Theme.textEmphasis
        font.family: latoRegular.name
        color: Theme.text
        elide: Text.ElideRight
    }
    component Rule: Rectangle { width: 520; height: 1; color: Theme.rule }
    // A caption and what follows it on one line.
    component Line: Row {
        property string label: ""
        spacing: Theme.spacingMedium
        Text {
            width: implicitWidth < 140 ? 140 : implicitWidth
            text: parent.label
            textFormat: Text.PlainText
            font.pixelSize: Theme.textEmphasis
            font.family: latoMedium.name
            color: Theme.strongText
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    // "Connect to" with the platform's name in its colours; disabled while a
    // sign-in runs.
    component ConnectButton: Rectangle {
        id: connect
        property string platform: ""
        signal clicked()
        width: 200
        height: 40
        radius: 4
        enabled: !social_network_manager.loading
        opacity: enabled ? 1 : 0.5
        color: area.pressed ? Theme.flatButtonPressed : area.containsMouse ? Theme.flatButtonHovered : Theme.white
        border.color: Theme.fieldBorder
        Row {
            anchors.centerIn: parent
            spacing: Theme.spacingSmall
            Text { text: qsTr("Connect to"); font.pixelSize: Theme.textNormal; font.family: latoRegular.name; color: Theme.text }
            Text {
                text: connect.platform
                font.pixelSize: Theme.textNormal
                font.family: latoBold.name
                color: connect.platform === "YouTube" ? Theme.youtubeRed : Theme.facebookBlue
            }
        }
        MouseArea {
            id: area
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: connect.clicked()
        }
    }
}

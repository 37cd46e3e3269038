import QtQuick 2.15
import QtQuick.Controls 2.15 as QQC
import "ui"

// The people one cloud camera is shared with: each with "Manage", and
// "Add user" to invite another.
SharePage {
    id: screen
    objectName: "ShareCameraUsers"

    property alias usersModel: usersModel
    property alias addButton: addButton

    function settings(properties) {
        var all = { "urlPreview": urlPreview, "idCameras": idCameras }
        for (var key in properties)
            all[key] = properties[key]
        main.loaderSettingsScreen.setSource("qrc:/qml/ShareCameraSettings.qml", all)
    }
    function manage(index) {
        var row = usersModel.get(index)
        settings({ "changeMode": true, "m_name": row.name, "m_email": row.email, "m_record": row.record_video,
                   "m_twoWayTalk": row.two_way_talk, "m_youtubeStreaming": row.yt_streaming })
    }

    Component.onCompleted: {
        usersModel.clear()
        var shares = zd_profile_manager.getMySharedEmails(parseInt(idCameras, 10) || 0)
        for (var i = 0; i < shares.length; ++i)
            usersModel.append({ "name": String(shares[i].name), "email": String(shares[i].email),
                                "record_video": !!shares[i].record_video, "two_way_talk": !!shares[i].two_way_talk,
                                "yt_streaming": !!shares[i].yt_streaming })
    }

    Text {
        id: usersHeading
        objectName: "usersHeading"
        visible: usersModel.count > 0
        text: qsTr("Users:")
        font.pixelSize: Theme.textEmphasis
        font.family: latoBold.name
        color: Theme.strongText
    }
    ListView {
        id: usersList
        objectName: "usersList"
        anchors.top: usersHeading.bottom
        anchors.topMargin: Theme.spacingNormal
        anchors.bottom: addButton.top
        anchors.bottomMargin: Theme.spacingLarge
        width: parent.width
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: usersModel
        QQC.ScrollBar.vertical: QQC.ScrollBar { width: 6 }
        delegate: Item {
            objectName: "userRow" + index
            width: usersList.width
            height: 40
            Text {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 100
                elide: Text.ElideRight
                text: name
                textFormat: Text.PlainText
                font.pixelSize: Theme.textNormal
                font.family: latoRegular.name
                color: Theme.text
            }
            AccountLink {
                objectName: "manageLink"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("Manage")
                onClicked: screen.manage(index)
            }
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.separator }
        }
    }
    ZDButton {
        id: addButton
        objectName: "addButton"
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Theme.spacingWide
        anchors.horizontalCenter: parent.horizontalCenter
        textButton: qsTr("Add user")
        onClicked: screen.settings({})
    }

    ListModel { id: usersModel }
}

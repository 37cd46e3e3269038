import QtQuick 2.15
import QtQuick.Controls 2.15
import CppImport 1.0
import "../ui"

// Developer form: plays any stream address with a lens profile typed by
// hand and the chosen mount orientation.
Rectangle {
    id: form
    objectName: "InputCameraUrlForm"
    color: Theme.background

    // The lens profile of the camera's usual two-lens module.
    property string defaultProfile:
        "<profile dynamic_stitch=\"false\" name=\"Zelvo\" scale=\"0.001\" stitch_theta_factor=\"1\">\n"
        + "    <up>0 -1 0</up>\n"
        + "    <camera phi=\"0\" theta=\"1.5\" type=\"pano\"/>\n"
        + "    <semisphere>\n"
        + "        <distorsion k1=\"-0.1\" k2=\"-0.1\" k3=\"-1.3\"/>\n"
        + "        <geometry cx=\"0.5\" cy=\"0.49707\" rad_x=\"0.468796\" rad_y=\"0.468796\""
        + " phi=\"0.000108281\" shift_phi=\"94.2118\" shift_theta=\"1.99909\""
        + " convergence_phi=\"-57.113\" convergence_value=\"0.000902245\" radius=\"10000\" units=\"relative\"/>\n"
        + "    </semisphere>\n"
        + "    <semisphere>\n"
        + "        <distorsion k1=\"-0.1\" k2=\"-0.1\" k3=\"-1.3\"/>\n"
        + "        <geometry cx=\"0.499512\" cy=\"0.483398\" rad_x=\"0.478634\" rad_y=\"0.478634\""
        + " phi=\"0\" shift_phi=\"-83.6463\" shift_theta=\"1.9806\""
        + " convergence_phi=\"-124.239\" convergence_value=\"0.00108212\" radius=\"10000\" units=\"relative\"/>\n"
        + "    </semisphere>\n"
        + "</profile>\n"

    property alias address: addressField.text
    property alias profileText: profileArea.text
    property alias orientationChooser: orientationChooser
    readonly property bool canConnect: addressField.text !== "" && addressField.acceptableInput

    function close() {
        main.loaderSettingsScreen.source = ""
    }
    function connectToCamera() {
        if (!canConnect)
            return
        var url = addressField.text
        var player = main.glitem1
        player.setDefaultProfile(profileArea.text)
        player.setOrientation(orientationChooser.currentOrientation)
        player.state = "PlayingURL"
        player.videoUrl = url
        main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
        // The form goes last: it is the object running this function.
        close()
    }

    // Swallows the clicks meant for the page beneath.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        onWheel: wheel.accepted = true
    }

    Item {
        id: header
        width: parent.width
        height: 56
        Text {
            anchors.centerIn: parent
            text: qsTr("Input Camera Ip Form")
            font.pixelSize: Theme.textLarge
            font.family: latoMedium.name
            color: Theme.labelText
        }
        IconButton {
            objectName: "closeButton"
            anchors.right: parent.right
            anchors.rightMargin: Theme.spacingWide
            anchors.verticalCenter: parent.verticalCenter
            glyph: "\u2715"
            onClicked: form.close()
        }
        Rectangle { anchors.bottom: parent.bottom; anchors.bottomMargin: 1; width: parent.width; height: 1; color: Theme.separator }
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.white }
    }

    Flickable {
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: content.height + 40
        clip: true

        Column {
            id: content
            y: 20
            width: 500
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: Theme.spacingNormal

            Text {
                text: qsTr("Camera address:")
                font.pixelSize: Theme.textBody
                font.family: latoBold.name
                color: Theme.labelText
            }
            TextField {
                id: addressField
                objectName: "addressField"
                width: 500
                height: 40
                text: "tcp://192.168.1.10:2000"
                selectByMouse: true
                font.pixelSize: Theme.textBody
                font.family: latoRegular.name
                validator: RegularExpressionValidator { regularExpression: /[^<>'\\"`%&|]*/ }
                background: Rectangle {
                    color: Theme.white
                    border.color: Theme.fieldBorder
                    radius: 4
                }
                Keys.onReturnPressed: form.connectToCamera()
                Keys.onEnterPressed: form.connectToCamera()
            }
            ZDButton {
                id: connectButton
                objectName: "connectButton"
                kind: "secondary"
                textButton: qsTr("Connect")
                enabled: form.canConnect
                onClicked: form.connectToCamera()
            }
            OrientationItem {
                id: orientationChooser
                objectName: "orientationChooser"
                setOrientation: ZDTypes.WALL_LENS_SIDES
            }
            Text {
                text: qsTr("Default profile:")
                font.pixelSize: Theme.textBody
                font.family: latoBold.name
                color: Theme.labelText
            }
            ScrollView {
                width: 500
                height: 200
                background: Rectangle {
                    color: Theme.white
                    border.color: Theme.fieldBorder
                    radius: 4
                }
                TextArea {
                    id: profileArea
                    objectName: "profileArea"
                    text: form.defaultProfile
                    selectByMouse: true
                    wrapMode: TextEdit.NoWrap
                    font.pixelSize: Theme.textNote
                    font.family: "monospace"
                }
            }
        }
    }
}

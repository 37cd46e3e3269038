import QtQuick 2.15
import QtQuick.Controls 2.15
import CppImport 1.0

// Asks for the name of a piece cut out of the video that plays, cuts it and
// reports the outcome. Loaded into the window's settings loader by the
// player's crop mode, which has checked the piece's length and paused.
Item {
    id: cropScreen
    anchors.fill: parent

    property real startTime: 0
    property real endTime: 0
    property string videoName: ""
    // Would cut over the original file; nothing sets it.
    property bool cropOriginalFile: false

    // The window's pieces the dialog works with: its settings loader, the
    // gallery and the player item, the root's own by default. The busy
    // overlay and the message box are the root's screen indicator and message
    // shower unless a host hands others (an object with `text`, one with
    // `show(text)`).
    readonly property var root: typeof main !== "undefined" ? main : null
    property var screenLoader: root ? root.loaderSettingsScreen : null
    property var busyOverlay: null
    property var messageBox: null
    property var galleryManager: typeof gallery_manager !== "undefined" ? gallery_manager : null
    property var playerItem: root ? root.glitem1 : null

    readonly property string trimmedName: nameField.text.trim()
    readonly property bool nameAcceptable: trimmedName.length > 0 && trimmedName.charAt(0) !== "."
    // A file name holds at most 255 bytes, and the piece's preview picture
    // (".jpg" after the video's name) and the temporary file of its safe
    // write (7 more) are named after it.
    readonly property int maxNameBytes: 255 - 4 - 7
    // A cut runs: it ends on its own and says how, so the dialog stays
    // until then, also past the page it was opened on.
    property bool cutting: false

    signal closed()

    function close() {
        if (screenLoader)
            screenLoader.source = ""
        closed()
    }
    function setBusyText(text) {
        if (busyOverlay)
            busyOverlay.text = text
        else if (root)
            root.screenIndicator.message = text
    }
    function showMessage(text) {
        if (messageBox)
            messageBox.show(text)
        else if (root)
            root.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message": text })
    }
    function utf8Length(text) { return encodeURIComponent(text).replace(/%[0-9A-F]{2}/g, "x").length }
    // "The trimmed video is ready: <name>" and its folder, as the other
    // notices of a new file say.
    function readyNotice(path) {
        var p = String(path).replace(/\/{2,}/g, "/")
        var slash = p.lastIndexOf("/")
        return qsTr("The trimmed video is ready: %1\nIt is saved in %2 and shown in My Gallery.")
            .arg(p.substring(slash + 1)).arg(slash > 0 ? p.substring(0, slash) : p)
    }
    function apply() {
        if (!nameAcceptable)
            return
        var target = trimmedName + (videoName.endsWith(".ts") ? ".ts" : ".mp4")
        if (utf8Length(target) > maxNameBytes) {
            showMessage(qsTr("The name is too long. Please choose a shorter one."))
            return
        }
        if (editor.checkFile(target)) {
            showMessage(qsTr("File with the same name already exists"))
            return
        }
        var outName = cropOriginalFile ? videoName : trimmedName
        cutting = editor.trimVideo(videoName, startTime, endTime, outName)
        if (!cutting) {
            setBusyText("")
            showMessage(qsTr("Error"))
        }
    }

    VideoEditor {
        id: editor
        onTrimVideoProgressChanged: function (progress) {
            cropScreen.setBusyText(qsTr("Recording %1%").arg(Math.round(progress * 100)))
        }
        onTrimVideoFinished: function (trimmedFile) {
            cropScreen.cutting = false
            cropScreen.setBusyText("")
            cropScreen.showMessage(cropScreen.readyNotice(trimmedFile))
            var player = cropScreen.playerItem
            var gallery = cropScreen.galleryManager
            cropScreen.close()
            if (trimmedFile.endsWith(".mp4") && player && typeof player.write360MetaData === "function")
                player.write360MetaData(trimmedFile)
            if (gallery && typeof gallery.getList === "function")
                gallery.getList()
        }
        onTrimVideoError: function (error) {
            cropScreen.cutting = false
            cropScreen.setBusyText("")
            cropScreen.showMessage(error)
        }
    }

    Rectangle {
        objectName: "shade"
        anchors.fill: parent
        color: Theme.black
        opacity: 0.3
        MouseArea {
            anchors.fill: parent
            onClicked: cropScreen.close()
        }
    }

    Rectangle {
        id: panel
        objectName: "panel"
        width: 344
        height: 220
        anchors.centerIn: parent
        color: Theme.background

        MouseArea {
            anchors.fill: parent // swallows clicks
        }

        Text {
            id: title
            anchors.top: parent.top
            anchors.topMargin: Theme.spacingWide
            anchors.horizontalCenter: parent.horizontalCenter
            objectName: "title"
            text: qsTr("Trim video")
            font.family: "Lato"
            font.pixelSize: Theme.textLarge
            color: Theme.labelText
        }
        Rectangle {
            id: line1
            y: 57
            width: parent.width
            height: 1
            color: Theme.separator
        }
        Rectangle {
            id: line2
            y: 58
            width: parent.width
            height: 1
            color: Theme.white
        }
        Text {
            id: nameLabel
            anchors.top: line2.bottom
            anchors.topMargin: Theme.spacingMedium
            anchors.left: parent.left
            anchors.leftMargin: Theme.spacingExtraWide
            text: qsTr("File Name:")
            font.family: "Lato"
            font.bold: true
            font.pixelSize: Theme.textBody
            color: Theme.strongText
        }
        TextField {
            id: nameField
            objectName: "nameField"
            anchors.top: nameLabel.bottom
            anchors.topMargin: Theme.spacingNormal
            anchors.left: parent.left
            anchors.leftMargin: Theme.spacingExtraWide
            anchors.right: parent.right
            anchors.rightMargin: Theme.spacingExtraWide
            height: 40
            enabled: !cropScreen.cropOriginalFile
            font.family: "Open Sans"
            font.pixelSize: Theme.textBody
            color: Theme.controlText
            selectByMouse: true
            // One or more characters, none of < > ' \ " / ` % & |
            validator: RegularExpressionValidator {
                regularExpression: /^[^<>'\\"\/`%&|]+$/
            }
            background: Rectangle {
                color: Theme.white
                border.width: 1
                border.color: Theme.fieldBorder
                radius: 4
            }
        }
        ZDButton {
            objectName: "cancelButton"
            kind: "secondary"
            anchors.top: nameField.bottom
            anchors.topMargin: 19
            anchors.left: parent.left
            anchors.leftMargin: Theme.spacingEdge
            width: 141
            height: 41
            textButton: qsTr("Cancel")
            onClicked: cropScreen.close()
        }
        ZDButton {
            objectName: "applyButton"
            kind: "secondary"
            anchors.top: nameField.bottom
            anchors.topMargin: 19
            anchors.right: parent.right
            anchors.rightMargin: Theme.spacingEdge
            width: 141
            height: 41
            textButton: qsTr("Apply")
            enabled: cropScreen.nameAcceptable
            opacity: enabled ? 1 : 0.5
            onClicked: cropScreen.apply()
        }
    }
}

import QtQuick 2.15
import QtQuick.Controls 2.15
import "../ui"

// Converts a stream recording of the gallery into a 360-degree MP4 file:
// shows the recording paused in the shared player (seen through the video
// area), takes the output name and options, runs the conversion on the
// player and shows its progress until the player reports the end.
Item {
    id: screen
    objectName: "ConvertingProgressScreen"
    property int progress: 0
    property string pathToVideo: ""
    property string fileName: ""
    // The movie the running conversion writes: the gallery leaves it out
    // until it is complete, and a stopped one for good.
    property string outputPath: ""

    readonly property var player: main.glitem1
    readonly property bool framesChoice: Qt.platform.os !== "osx"
    readonly property string enteredName: fileNameField.text
    readonly property bool nameAcceptable: enteredName !== "" && enteredName.charAt(0) !== "."
                                           && fileNameField.acceptableInput
    // Set once the screen has handed the player back: a later destruction
    // (the loader emptied from elsewhere) then leaves the player alone.
    property bool done: false
    // The close image and Stop are off while the player finalises a
    // finished recording.
    property bool stopEnabled: true

    property alias fileNameField: fileNameField
    property alias convertButton: convertButton
    property alias stopButton: stopButton
    property alias closeButton: closeButton
    property alias label: label
    property alias thirtyFps: thirtyFps
    property alias twentyFps: twentyFps
    property alias keepOriginal: keepOriginal
    property alias useAccelerometer: useAccelerometer
    property alias directMask: directMask
    property alias progressTimer: progressTimer
    property alias videoArea: videoArea

    // The output sits next to the recording: its folder, the entered name
    // and ".mp4". Only the last path component is replaced, so a folder
    // named like the recording keeps its name.
    function outputPathFor(name) {
        var slash = pathToVideo.lastIndexOf("/")
        return (slash < 0 ? "" : pathToVideo.substring(0, slash + 1)) + name + ".mp4"
    }

    // Whole percent of a playback fraction; an unknown position (negative)
    // counts as the start.
    function percentOf(fraction) {
        var p = fraction * 100
        return p > 0 ? Math.min(100, Math.floor(p)) : 0
    }
    // Where the finished movie went.
    function convertedNotice(outputUrl) {
        var p = String(outputUrl)
        if (p.startsWith("file://"))
            p = decodeURIComponent(p.substring(7))
        var slash = p.lastIndexOf("/")
        return qsTr("The 360° video is ready: %1\nIt is saved in %2 and shown in My Gallery.")
            .arg(p.substring(slash + 1)).arg(slash > 0 ? p.substring(0, slash) : p)
    }
    // The page's message screen shows outside text as written.
    function showMessage(text) { main.glitem1.showMessage(text) }
    function closeScreen() {
        done = true
        progressTimer.stop()
        main.loaderSettingsScreen.source = ""
    }

    function convert() {
        if (!convertButton.enabled)
            return
        var output = outputPathFor(enteredName)
        // The encoder would replace it without a word.
        if (gallery_manager.fileExists(output)) {
            showMessage(qsTr("A file named ") + enteredName + ".mp4" + qsTr(" already exists. Please choose another name."))
            return
        }
        player.rememberCurrentSourceState()
        player.stopVideo(false)
        progress = 0
        state = "converting"
        player.state = "Encoding"
        editor_settings.setGenerateThirtyFps(thirtyFps.checked)
        outputPath = output
        gallery_manager.holdBackFile(output)
        player.startConvertingVideo(pathToVideo, output, !keepOriginal.checked, useAccelerometer.checked)
        progressTimer.start()
    }

    function stopProcess() {
        if (!stopEnabled)
            return
        main.screenIndicator.message = qsTr("Finalize video converting...")
        player.updateFrameTimer.stop()
        player.state = "Closed"
        // The stop returns before the unfinished movie is deleted.
        player.stopConverting(false)
        gallery_manager.releaseFile(outputPath, false)
        main.screenIndicator.message = ""
        gallery_manager.getList()
        closeScreen()
    }

    function closeClicked() {
        if (state === "converting") {
            stopProcess()
            return
        }
        player.stopVideo(false)
        closeScreen()
    }

    // The framing view stands the picture as the movie will: ticking or
    // unticking the accelerometer opens the first picture again that way,
    // aimed where the view looked.
    function frameAgain() {
        if (state !== "preparing" || done || !player)
            return
        player.rememberCurrentSourceState()
        state = "loading"
        player.stopRender()
        player.prepareConvertingWithAccelerometer(pathToVideo, useAccelerometer.checked)
        if (player.isPaused())
            player.hitPause(false)
        player.restartRender()
    }

    function framingAt(p) {
        return state === "preparing" && p.x >= 0 && p.y >= 0 && p.x < videoArea.width && p.y < videoArea.height
    }

    // The player's news is this screen's only while its conversion runs:
    // a conversion that ended as an earlier screen closed tells its end
    // late, and the page that asked for it has gone.
    function ownsNews() {
        return !done && state === "converting" && player.newsIsOfLastOutput()
    }

    function placePlayer() {
        if (done || !player || !player.parent)
            return
        var p = videoArea.mapToItem(player.parent, 0, 0)
        player.x = p.x
        player.y = p.y
        player.width = videoArea.width
        player.height = videoArea.height
    }

    state: "loading"
    states: [
        State { name: "loading" },
        State { name: "preparing" },
        State { name: "converting" }
    ]

    Component.onCompleted: {
        // Only the extension goes: a ".ts" inside the name stays.
        fileNameField.text = fileName.endsWith(".ts") ? fileName.slice(0, -3) : fileName
        placePlayer()
        player.state = "PrepareConverting"
        player.videoUrl = pathToVideo
        player.playerScreenOpened()
    }
    Component.onDestruction: {
        if (done || !player)
            return
        progressTimer.stop()
        if (state === "converting") {
            player.updateFrameTimer.stop()
            player.state = "Closed"
            player.stopConverting(false)
            gallery_manager.releaseFile(outputPath, false)
        } else {
            player.stopVideo(false)
        }
    }

    Connections {
        target: screen.player
        function onFirstPainted() {
            if (screen.state === "loading")
                screen.state = "preparing"
        }
        function onVideoFinished() {
            if (screen.state !== "converting")
                return
            screen.stopEnabled = false
            screen.player.stopConverting(true)
            screen.player.state = "Closed"
            screen.stopEnabled = true
        }
        function onEncodingCompited(outputUrl) {
            if (!screen.ownsNews())
                return
            gallery_manager.releaseFile(outputUrl, true)
            gallery_manager.getList()
            screen.showMessage(screen.convertedNotice(outputUrl))
            screen.closeScreen()
        }
        function onEncodingError(message) {
            if (!screen.ownsNews())
                return
            screen.player.stopConverting(false)
            gallery_manager.releaseFile(screen.outputPath, false)
            screen.player.state = "Closed"
            gallery_manager.getList()
            screen.player.updateFrameTimer.stop()
            screen.showMessage(message)
            screen.closeScreen()
        }
    }

    Timer {
        id: progressTimer
        interval: 500
        repeat: true
        onTriggered: screen.progress = screen.percentOf(screen.player.getVideoProgress())
    }

    // Swallows the clicks meant for the page beneath. The player shows
    // through the video area: while the framing overlay asks for it, the
    // presses there go on to the player, whose drags direct the camera.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onPressed: mouse.accepted = !screen.framingAt(mapToItem(videoArea, mouse.x, mouse.y))
        onWheel: wheel.accepted = true
    }

    // ---- the background around the video area ----
    Rectangle { x: 0; y: 0; width: parent.width; height: videoArea.y; color: Theme.background }
    Rectangle { x: 0; y: videoArea.y; width: videoArea.x; height: videoArea.height; color: Theme.background }
    Rectangle {
        x: videoArea.x + videoArea.width; y: videoArea.y
        width: parent.width - x; height: videoArea.height
        color: Theme.background
    }
    Rectangle {
        y: videoArea.y + videoArea.height
        width: parent.width; height: parent.height - y
        color: Theme.background
    }

    // ---- header ----
    Item {
        id: header
        width: parent.width
        height: 56
        Text {
            anchors.centerIn: parent
            text: qsTr("Convert video")
            font.pixelSize: Theme.textLarge
            font.family: latoMedium.name
            color: Theme.labelText
        }
        IconButton {
            id: closeButton
            objectName: "closeButton"
            anchors.right: parent.right
            anchors.rightMargin: Theme.spacingWide
            anchors.verticalCenter: parent.verticalCenter
            glyph: "\u2715"
            enabled: screen.stopEnabled
            onClicked: screen.closeClicked()
        }
        Rectangle { anchors.bottom: parent.bottom; anchors.bottomMargin: 1; width: parent.width; height: 1; color: Theme.separator }
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.white }
    }

    // ---- video ----
    Item {
        id: videoArea
        objectName: "videoArea"
        readonly property int below: (screen.framesChoice ? 93 + choiceHeight + 12 + choiceHeight : 93)
                                     + 12 + 14 + 10 + 41 + 10
        readonly property int choiceHeight: 24
        anchors.top: header.bottom
        anchors.topMargin: 26
        anchors.horizontalCenter: parent.horizontalCenter
        height: Math.max(0, screen.height - header.height - 26 - below)
        width: Math.round(height * 16 / 9)
        onXChanged: screen.placePlayer()
        onYChanged: screen.placePlayer()
        onWidthChanged: screen.placePlayer()
        onHeightChanged: screen.placePlayer()

        DirectMask {
            id: directMask
            anchors.fill: parent
            visible: screen.state === "preparing"
        }
    }

    // ---- under the video ----
    Item {
        id: panel
        width: 619
        anchors.top: videoArea.bottom
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter

        Text {
            id: label
            objectName: "label"
            y: screen.state === "converting" ? 27 : 12
            text: screen.state === "converting" ? screen.progress + "%" : qsTr("File Name:")
            font.pixelSize: Theme.textBody
            font.bold: true
            font.family: latoBold.name
            color: Theme.labelText
        }

        TextField {
            id: fileNameField
            objectName: "fileNameField"
            anchors.top: label.bottom
            anchors.topMargin: Theme.spacingSmall
            width: parent.width
            height: 40
            visible: screen.state !== "converting"
            selectByMouse: true
            font.pixelSize: Theme.textBody
            font.family: latoRegular.name
            validator: RegularExpressionValidator { regularExpression: /[^<>'\\"\/`%&|]+/ }
            background: Rectangle { color: Theme.white; border.color: Theme.fieldBorder; border.width: 1; radius: 4 }
            Keys.onReturnPressed: screen.convert()
            Keys.onEnterPressed: screen.convert()
        }

        Rectangle {
            id: progressBar
            objectName: "progressBar"
            anchors.top: label.bottom
            anchors.topMargin: Theme.spacingNormal
            x: (parent.width - width) / 2
            width: 579
            height: 11
            radius: 7
            border.color: Theme.progressBorder
            visible: screen.state === "converting"
            Rectangle {
                x: 3
                anchors.verticalCenter: parent.verticalCenter
                width: 573 * screen.progress / 100
                height: 5
                radius: 2.5
                color: Theme.done
                Behavior on width { NumberAnimation { duration: 300 } }
            }
        }

        Column {
            id: options
            anchors.top: fileNameField.bottom
            anchors.topMargin: Theme.spacingMedium
            spacing: Theme.spacingMedium
            enabled: screen.state === "preparing"
            opacity: enabled ? 1 : 0.4

            Choice {
                id: twentyFps
                objectName: "twentyFps"
                visible: screen.framesChoice
                text: qsTr("20 fps")
                checked: true
                onClicked: { checked = true; thirtyFps.checked = false }
            }
            Row {
                visible: screen.framesChoice
                spacing: Theme.spacingMedium
                Choice {
                    id: thirtyFps
                    objectName: "thirtyFps"
                    text: qsTr("30 fps")
                    onClicked: { checked = true; twentyFps.checked = false }
                }
                // The warning icon: an orange disc with an exclamation mark.
                Rectangle {
                    width: 16; height: 16; radius: 8
                    anchors.verticalCenter: parent.verticalCenter
                    color: Theme.warning
                    Text {
                        anchors.centerIn: parent
                        text: "!"
                        color: Theme.white
                        font.pixelSize: Theme.textNote
                        font.bold: true
                    }
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    textFormat: Text.RichText
                    text: qsTr("<b>Warning:</b> requires more time. Please use for post processing.")
                    font.pixelSize: Theme.textCaption
                    font.family: latoRegular.name
                    color: Theme.labelText
                }
            }
            Check {
                id: keepOriginal
                objectName: "keepOriginal"
                text: qsTr("Keep original file (.ts)")
                checked: true
            }
            Check {
                id: useAccelerometer
                objectName: "useAccelerometer"
                text: qsTr("Use accelerometer data")
                checked: true
                onCheckedChanged: screen.frameAgain()
            }
        }

        ZDButton {
            id: convertButton
            objectName: "convertButton"
            kind: "secondary"
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.bottomMargin: Theme.spacingNormal
            width: 141
            height: 41
            textButton: qsTr("Convert")
            visible: screen.state !== "converting"
            enabled: visible && screen.state === "preparing" && screen.nameAcceptable
            opacity: enabled ? 1 : 0.4
            onClicked: screen.convert()
        }
        ZDButton {
            id: stopButton
            objectName: "stopButton"
            kind: "secondary"
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.bottomMargin: Theme.spacingNormal
            width: 141
            height: 41
            textButton: "     " + qsTr("Stop Process")
            visible: screen.state === "converting"
            enabled: screen.stopEnabled
            onClicked: screen.stopProcess()
            // The stop icon.
            Rectangle {
                x: 14
                anchors.verticalCenter: parent.verticalCenter
                width: 11; height: 11; radius: 2
                color: Theme.failure
            }
        }
    }

    // One entry of an exclusive choice.
    component Choice: Row {
        id: choice
        property bool checked: false
        property string text: ""
        signal clicked()
        spacing: Theme.spacingNormal
        height: 24
        Rectangle {
            width: 18; height: 18; radius: 9
            anchors.verticalCenter: parent.verticalCenter
            border.color: choice.checked ? Theme.accent : Theme.controlBorder
            border.width: choice.checked ? 5 : 1
            MouseArea {
                anchors.fill: parent
                anchors.margins: -Theme.spacingNormal
                cursorShape: Qt.PointingHandCursor
                onClicked: choice.clicked()
            }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: choice.text
            font.pixelSize: Theme.textLabel
            font.family: latoMedium.name
            color: Theme.labelText
        }
    }

    // An on/off check: a box with a tick while selected.
    component Check: Row {
        id: check
        property bool checked: false
        property string text: ""
        spacing: Theme.spacingNormal
        height: 14
        Rectangle {
            width: 14; height: 14; radius: 2
            anchors.verticalCenter: parent.verticalCenter
            color: check.checked ? Theme.accent : Theme.white
            border.color: check.checked ? Theme.accent : Theme.controlBorder
            Text {
                anchors.centerIn: parent
                visible: check.checked
                text: "\u2713"
                color: Theme.white
                font.pixelSize: Theme.textSmall
                font.bold: true
            }
            MouseArea {
                anchors.fill: parent
                anchors.margins: -Theme.spacingNormal
                cursorShape: Qt.PointingHandCursor
                onClicked: check.checked = !check.checked
            }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: check.text
            font.pixelSize: Theme.textLabel
            font.family: latoMedium.name
            color: Theme.labelText
        }
    }
}

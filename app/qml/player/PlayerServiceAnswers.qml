import QtQuick 2.15
import CppImport 1.0
import "../Gallery/ShownAsWritten.js" as ShownAsWritten
import "../ui/CloudText.js" as CloudText

// The player page's handling of the services' answers and of the window's
// back and delete keys. Nothing here acts while the page is closed: an
// answer then belongs to the screen that asked for it.
Item {
    id: answers
    visible: false
    property var player: null

    // Viewers of the running YouTube broadcast, shown under the eye icon.
    property int viewersCount: 0
    // How long a busy text waiting on the live-stream service may stay.
    property int busyBoundMs: 60000

    // ---- GUI thread: the page's pending waits ----
    // The next finishedAdbSignal answers our own port forward.
    property bool adbAccepted: false
    // The confirmation this page opened, dropped when the page closes.
    property var pendingConfirmation

    readonly property bool closed: !player || player.state === "Closed"

    function setIndicator(text) {
        main.screenIndicator.message = text
    }

    function startLiveStreamTimer() {
        var timer = player.controls ? player.controls.liveStreamTimer : undefined
        if (timer)
            timer.start()
    }

    // Takes a camera or cloud answer for this page unless the page is closed
    // or another screen took it first.
    function accept(service) {
        if (closed || service.eventAccepted)
            return false
        service.eventAccepted = true
        return true
    }

    // An encoder output's news is for the page that started it: a later
    // page, which started nothing, neither shows it nor closes.
    function ownOutputNews() {
        return !closed && player.outputNewsIsOwn()
    }

    // Shows a busy text that only the live-stream service ends; busyGuard
    // ends it should the service never answer.
    function setGuardedIndicator(text) {
        player.showBusy(text, busyGuard)
    }

    function confirm(text, button, action) {
        var dialog = main.areYouSureScreen
        var guarded = function () {
            if (answers.pendingConfirmation !== guarded)
                return
            answers.pendingConfirmation = undefined
            action()
        }
        pendingConfirmation = guarded
        dialog.textMessage = text
        dialog.textDelete = button
        dialog.removeFunction = guarded
        dialog.visible = true
    }

    function findByName(item, name) {
        if (!item)
            return null
        if (item.objectName === name)
            return item
        var kids = item.children
        for (var i = 0; kids && i < kids.length; ++i) {
            var found = findByName(kids[i], name)
            if (found)
                return found
        }
        return null
    }

    function interruptStream() {
        confirm(qsTr("Live streaming on YouTube\nAre you sure that you want interrupt live stream?"), qsTr("Yes"), function () {
            player.closePage(true)
        })
    }

    function deleteCurrentFile() {
        var index = player.fileIndex
        var question = qsTr("Are you sure you want to delete %1?").arg(player.currentVideoName)
        confirm(ShownAsWritten.message(question), qsTr("Remove"), function () {
            if (full_screen_manager.isFullScreen())
                player.doubleClick()
            player.closePage(false)
            setIndicator(qsTr("Getting file list..."))
            gallery_manager.removeElement(index, true)
        })
    }

    function liveStreamAnswered(data) {
        setIndicator("")
        // A success that names no address leaves nothing to play.
        if (data.result === CamAlg.M_SUCCESS && !data.url) {
            player.dropPage(qsTr("Failed to connect to Zelvo"))
        } else if (data.result === CamAlg.M_SUCCESS) {
            if (player.isYoutubeStreaming) {
                player.setCurrentUrl(data.url)
                live_stream_manager.continueToStream()
            } else if (player.isRtmpStreaming) {
                player.setCurrentUrl(data.url)
                if (!player.continueStream())
                    player.showMessage(qsTr("Failed continue stream"))
            } else {
                player.playVideo(data.url)
            }
        } else if (data.result === CamAlg.M_NO_RESPONSE) {
            // The camera went silent while it was watched: the list says so.
            player.markCameraReachable(false)
            player.dropPage(qsTr("Failed to connect to Zelvo"))
        } else {
            player.dropPage(data.message ? data.message : qsTr("Failed to connect to Zelvo"))
        }
    }

    function restreamAnswered(data) {
        if (data.result === CloudApiManager.M_SUCCESS && !data.restream_url) {
            player.dropPage(qsTr("Failed to connect to Zelvo"))
        } else if (data.result === CloudApiManager.M_SUCCESS) {
            if (player.isYoutubeStreaming) {
                player.setCurrentUrl(data.restream_url)
                live_stream_manager.continueToStream()
            } else {
                player.playVideo(data.restream_url)
            }
        } else {
            player.dropPage(data.message ? CloudText.message(data.message) : qsTr("Failed to connect to Zelvo"))
        }
    }

    Timer {
        id: busyGuard
        interval: answers.busyBoundMs
        onTriggered: {
            var text = answers.player ? answers.player.busyText : ""
            if (text === "" || main.screenIndicator.message !== text)
                return
            console.log("[Player]: no answer to \"" + text + "\"")
            answers.player.busyText = ""
            answers.setIndicator("")
            if (!answers.closed)
                answers.player.showMessage(qsTr("The live stream service did not answer. Please try again."))
        }
    }

    Connections {
        target: answers.player
        function onStateChanged() {
            if (!answers.closed)
                return
            answers.adbAccepted = false
            var dialog = main.areYouSureScreen
            if (answers.pendingConfirmation !== undefined && dialog.removeFunction === answers.pendingConfirmation)
                dialog.cancel()
            answers.pendingConfirmation = undefined
        }
    }

    // The page asks the camera for its stream only in "CameraEvent" and the
    // cloud for a restream only in "ReStream"; in any other state such an
    // answer is another screen's and must neither be taken nor close a file.
    Connections {
        target: cam_manager
        function onMethodAnswered(name, data) {
            if (name !== CamAlg.M_START_LIVE_STREAM || answers.closed || answers.player.state !== "CameraEvent"
                    || !answers.accept(cam_manager))
                return
            answers.liveStreamAnswered(data)
        }
    }

    Connections {
        target: cloud_api_manager
        function onMethodAnswered(name, data) {
            if (name !== CloudApiManager.M_GET_RESTREAM_SERVER || answers.closed || answers.player.state !== "ReStream"
                    || !answers.accept(cloud_api_manager))
                return
            answers.restreamAnswered(data)
        }
    }

    Connections {
        target: search_manager
        function onCameraFound(camFound, data) {
            if (answers.player.state !== "CameraUSB" || main.loaderSettingsScreen.source != "")
                return
            if (!camFound || !data || !data.adbId) {
                answers.setIndicator("")
                answers.player.showMessage(qsTr("Your camera should be connected via USB"))
                answers.player.closePage(true)
                return
            }
            answers.adbAccepted = true
            adb_manager.getCommandAdb(AdbManager.ADB_FORWARD_2000, data.adbId)
        }
    }

    Connections {
        target: adb_manager
        function onFinishedAdbSignal() {
            if (!answers.adbAccepted || !answers.player.enabled)
                return
            answers.adbAccepted = false
            if (answers.closed)
                return
            answers.setIndicator("")
            if (answers.player.streaming) {
                answers.player.setCurrentUrl("tcp://localhost:2000")
                live_stream_manager.continueToStream()
            } else {
                answers.player.playVideo("tcp://localhost:2000")
            }
        }
    }

    Connections {
        target: editor_settings
        function onEncodingError() {
            if (!answers.ownOutputNews() || answers.player.state === "Encoding")
                return
            answers.player.eventReconnect()
        }
        function onOpenOutputError() {
            if (!answers.ownOutputNews())
                return
            answers.setIndicator("")
            answers.player.showMessage(qsTr("Cannot open output url."))
            if (!answers.player.streaming) {
                answers.player.closePage(false)
                return
            }
            // A broadcast that cannot reach its address ends, not the view:
            // the user stays where the broadcast was started, watching.
            answers.player.needSetEventMode = true
            answers.player.stopVideo(true)
        }
    }

    Connections {
        target: encoder_controller
        function onStreamNetworkError() {
            if (answers.player.state !== "CameraSecurity")
                return
            answers.player.showMessage(qsTr("Please check your Internet connection"))
            answers.player.closePage(false)
        }
    }

    Connections {
        target: zd_profile_manager
        function onPublicCamListGetted() {
            if (answers.closed)
                return
            answers.player.videosList = zd_profile_manager.getPublicCameraList()
        }
    }

    Connections {
        target: social_network_manager
        function onWebViewWinowClosed() {
            if (answers.closed || !answers.player.enabled)
                return
            answers.setIndicator("")
        }
        function onAuthorizationError(message) {
            if (answers.closed || !answers.player.enabled)
                return
            answers.setIndicator("")
            if (!answers.player.streaming)
                answers.player.showMessage(message)
        }
        function onNeedGetListOfBroadcasts() {
            if (answers.closed || !answers.player.enabled)
                return
            answers.setGuardedIndicator(qsTr("Get list of broadcasts..."))
            live_stream_manager.getListOfBroadcasts()
        }
    }

    Connections {
        target: live_stream_manager
        function onListOfBroadcastsRecieved(listOfBroadcasts) {
            if (answers.closed)
                return
            answers.setIndicator("")
            if (listOfBroadcasts && listOfBroadcasts.length > 0)
                main.youtubeStreamingLoader.setSource("qrc:/qml/ShareVideo/ListOfBroadcastsScreen.qml",
                                                      { "listOfBroadcasts": listOfBroadcasts })
            else
                main.youtubeStreamingLoader.setSource("qrc:/qml/ShareVideo/YoutubeStreamingScreen.qml")
        }
        function onViewersCountRecieved(count) {
            if (answers.closed)
                return
            answers.viewersCount = parseInt(count, 10) || 0
        }
        function onErrorLiveStream(error_message) {
            if (answers.closed)
                return
            answers.setIndicator("")
            answers.player.showMessage(error_message)
            answers.player.needSetEventMode = true
            answers.player.stopVideo(true)
        }
        function onPermisionError() {
            if (answers.closed)
                return
            answers.setIndicator("")
            main.youtubeStreamingLoader.source = ""
            main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", {
                "message": qsTr("Live stream is not enabled. Go to your youtube account settings and enable Live streaming"),
                "before_ok_function": function () { main.openLink("https://www.youtube.com/features") }
            })
        }
        function onLiveStreamIsStarted() {
            if (answers.closed)
                return
            answers.setIndicator("")
            answers.viewersCount = 0
            answers.startLiveStreamTimer()
        }
        function onStreamIsCompleted() {
            if (answers.closed)
                return
            answers.player.closePage(true)
            answers.player.showMessage(qsTr("Live stream is completed"))
        }
        function onNeedStartLiveStream(streamUrl, streamWidth, streamHeight) {
            if (answers.closed)
                return
            answers.player.startLiveStreamYoutube(streamUrl, streamWidth, streamHeight)
        }
    }

    Connections {
        target: main
        function onBackClicked() {
            var player = answers.player
            if (!player.enabled)
                return
            if (main.youtubeStreamingLoader.source != "") {
                main.youtubeStreamingLoader.source = ""
            } else if (main.areYouSureScreen.visible) {
                main.areYouSureScreen.cancel()
            } else if (player.recording) {
                answers.confirm(qsTr("The recording will be stopped if you will exit"), qsTr("Ok"), function () {
                    player.closePage(player.streaming)
                })
            } else if (player.streaming) {
                answers.interruptStream()
            } else {
                player.closePage(false)
            }
        }
        function onDeleteClicked() {
            if (answers.closed || !answers.player.enabled)
                return
            var button = answers.findByName(answers.player.controls, "deleteButton")
            if (button && button.enabled && button.visible)
                answers.deleteCurrentFile()
        }
        function onStartLiveStream() {
            if (answers.closed)
                return
            answers.setGuardedIndicator(qsTr("Starting live stream..."))
        }
        function onStartRTMPStream() {
            if (answers.closed)
                return
            answers.player.isRtmpStreaming = true
            answers.startLiveStreamTimer()
        }
    }

    Connections {
        target: qApp
        function onLastWindowClosed() {
            if (social_network_manager.webViewDidOpened()) {
                social_network_manager.webViewClosed()
                return
            }
            if (answers.player.enabled)
                answers.player.initDestructor()
        }
    }
}

import QtQuick 2.15

// The player page's on-screen controls, shown per player state.
Item {
    id: controls
    property var player: null
    property alias recordTimer: recordTimer
    property bool recording: false

    function stopRecording() {}
    function stopLiveStreamTimers() {}

    Timer {
        id: recordTimer
        interval: 200
        repeat: true
    }
}

import QtQuick 2.15

// The cloud-recording timeline of a camera.
Item {
    id: timeLine
    property int server_datetime: 0
    property var intervalList: []
    property int differentTime: 0
    property int startChank: 0
    property string videoUrl: ""
    property string videoUrlForPlayer: ""
    property bool initialized: false
    property int currentValue: 0
    property bool reconnecting: false
    property int cameraId: 0
    property int currentSliderValue: 0
    property string intervalName: ""
    property date nowDate: new Date()
    property bool visibleLiveIndicator: false
    property bool visibleGoToLiveButton: false
    height: 44

    signal needUpdateSliderPosition()

    function getIntervalList(url) {}
    function playSelectedChank(time) {}
    function playLastChank() {}
    function reconnect() {}
    function reopenPlayer() {}
    function pause() {}
    function unpause() {}
}

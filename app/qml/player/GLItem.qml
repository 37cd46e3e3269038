import QtQuick 2.15

// The player document of the root window. Until the player page lands it
// carries the player's interface to the shell only: its states, address,
// broadcast flag, camera record and the calls the remote view makes.
Item {
    id: player
    visible: false

    property string videoUrl: ""
    property string currentVideoName: ""
    property bool isYoutubeStreaming: false
    property var cameraData: ({})
    property int internalPort: 0

    signal doubleClick()

    state: "Closed"
    states: [
        State { name: "Closed" },
        State { name: "CameraP2P" },
        State { name: "ReStream" },
        State { name: "Snapshot" },
        State { name: "Video" },
        State { name: "EquirectangularVideo" },
        State { name: "ConvertingSnapshot" },
        State { name: "Encoding" }
    ]

    function setInternalPort(port) { internalPort = port }
    // The local relay the camera connects to plays at this address.
    function connectToLocalHost() { videoUrl = "tcp://127.0.0.1:8888" }
}

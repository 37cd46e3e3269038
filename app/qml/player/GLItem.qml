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

    // ---- gallery hand-over: the file shown and the ".jts" conversion ----
    // The "_index" of the gallery element being shown.
    property int fileIndex: -1
    // The ".jpg" form of the shown ".jts" was written and playback stopped.
    signal snapshotConverted()
    // The played stream has ended and the player has closed it.
    signal streamEOF()
    // Starts playback of videoUrl according to state.
    function playerScreenOpened() { enabled = true }
    // Deletes a converted snapshot's old ".jts"; true when it is gone.
    function removeFile(fileName) { return gallery_manager.removeConvertedSnapshot(fileName) }
    // ---- end of gallery hand-over ----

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

import QtQuick 2.15

// Converts a stream recording of the gallery into a 360-degree MP4 file.
Rectangle {
    id: screen
    objectName: "ConvertingProgressScreen"
    property int progress: 0
    property string pathToVideo: ""
    property string fileName: ""
    color: "#f8f8f8"
}

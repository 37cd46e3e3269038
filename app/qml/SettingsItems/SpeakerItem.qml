import QtQuick 2.15
import QtQuick.Controls 2.15

// "Zelvo's Speaker:": the volume from 0 to 1.
SettingsRow {
    property alias value: slider.value
    label: qsTr("Zelvo's Speaker: ")
    Slider {
        id: slider
        objectName: "speakerSlider"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: 300
        from: 0; to: 1; stepSize: 0.01
    }
}

import QtQuick 2.15
import CppImport 1.0
import "../ui"

// The networks an account camera attached over USB sees, inside the
// camera settings.
WiFiListView {
    id: screen
    objectName: "WiFiConnectionUSB"
    focus: true

    property string adbId: ""
    property string blePassword: ""
    property var cameraId: 0
    property alias networks: networks

    model: WiFiNetworkModel { id: networks }

    function requestList() {
        networks.clear()
        main.screenIndicator.message = qsTr("Getting WiFi list...")
        adb_manager.getCommandAdb(AdbManager.ADB_FORWARD, adbId)
    }
    function close() { rootSettings.subScreenLoader.source = "" }
    function open(page, properties) {
        properties.adbId = adbId
        properties.blePassword = blePassword
        properties.cameraId = cameraId
        rootSettings.subScreenLoader.setSource(page, properties)
    }

    Component.onCompleted: {
        forceActiveFocus()
        requestList()
    }
    onRescan: requestList()
    onChosen: {
        if (row.locked)
            open("qrc:/qml/SettingsItems/WiFiPassInputUSB.qml", { "name": row.name, "locked": row.locked, "level": row.level })
        else
            chain.connect(row.name, "")
    }
    onOther: open("qrc:/qml/SettingsItems/OtherWiFiPassInputUSB.qml", {})

    Keys.onPressed: {
        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && main.messageShower.source != "") {
            main.messageShower.item.close()
        } else if (event.key === Qt.Key_Escape && main.screenIndicator.message === "") {
            close()
        }
        event.accepted = true
    }
    Connections {
        target: main
        function onBackClicked() { screen.close() }
    }
    Connections {
        target: adb_manager
        function onFinishedAdbSignal() { cam_manager.callMethod(CamAlg.M_GET_WIFI_NETWORKS, { "blePassword": screen.blePassword }) }
    }
    Connections {
        target: cam_manager
        function onMethodAnswered(name, data) {
            if (name !== CamAlg.M_GET_WIFI_NETWORKS)
                return
            main.screenIndicator.message = ""
            if (data.result === CamAlg.M_SUCCESS)
                networks.fill(data.wifiList)
            else
                chain.show(data.result === CamAlg.M_NO_RESPONSE ? qsTr("No response") : String(data.message || ""))
        }
    }
    WiFiUsbChain {
        id: chain
        blePassword: screen.blePassword
        cameraId: screen.cameraId
    }
}

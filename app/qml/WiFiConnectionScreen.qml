import QtQuick 2.15
import CppImport 1.0
import "ui"

// The networks a new camera attached over USB sees; choosing one joins it
// and adds the camera to the signed-in account.
WiFiListView {
    id: screen
    objectName: "WiFiConnectionScreen"
    focus: true

    property string adbId: ""
    property string phoneId: ""
    property alias currentBlePassword: chain.currentBlePassword
    property alias networks: networks
    readonly property string loadingText: qsTr("Getting WiFi list...")

    model: WiFiNetworkModel { id: networks }

    function requestList() {
        networks.clear()
        main.screenIndicator.message = loadingText
        adb_manager.getCommandAdb(AdbManager.ADB_FORWARD, adbId)
    }
    function leave() {
        cam_manager.callMethod(CamAlg.M_STOP_RESCAN_NETWORKS, {})
        main.screenIndicator.message = ""
        main.mainStackView.back("qrc:/qml/FindCameraScreen.qml")
    }

    Component.onCompleted: {
        forceActiveFocus()
        requestList()
    }
    onRescan: requestList()
    onChosen: {
        if (row.locked) {
            main.mainStackView.next("qrc:/qml/WiFiPassInputScreen.qml",
                { "name": row.name, "locked": row.locked, "level": row.level, "adbId": adbId, "phoneId": phoneId })
            return
        }
        chain.connect(row.name, "")
    }
    onOther: main.mainStackView.next("qrc:/qml/OtherWiFiScreen.qml", { "adbId": adbId, "phoneId": phoneId })

    Keys.onPressed: {
        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && main.messageShower.source != "") {
            main.messageShower.item.close()
            event.accepted = true
        } else if (event.key === Qt.Key_Escape) {
            if (main.screenIndicator.message === loadingText)
                leave()
            event.accepted = true
        }
    }
    Connections {
        target: main
        function onBackClicked() { screen.leave() }
    }
    Connections {
        target: adb_manager
        function onFinishedAdbSignal() { cam_manager.callMethod(CamAlg.M_GET_WIFI_NETWORKS) }
    }
    Connections {
        target: cam_manager
        function onMethodAnswered(name, data) {
            if (name !== CamAlg.M_GET_WIFI_NETWORKS)
                return
            main.screenIndicator.message = ""
            if (data.result === CamAlg.M_SUCCESS)
                networks.fill(data.wifiList)
            else if (data.result === CamAlg.M_NO_RESPONSE)
                chain.show(qsTr("No response"))
        }
    }
    WiFiAddChain { id: chain }
}

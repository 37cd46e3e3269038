import QtQuick 2.15
import QtQuick.Controls 2.15 as QQC
import CppImport 1.0
import "ui"
import "ui/CloudText.js" as CloudText

// The account's cloud recording: its plan and payment state, bonus hours,
// and how the storage hours are split among the cameras, which the user
// re-splits and submits. It leads on to the plan selection, which takes
// its place in the same loader.
Rectangle {
    id: screen
    objectName: "CloudRecordingScreen"
    color: Theme.background

    // Set by the opener from an M_GET_USER answer.
    property var payment: ({})
    property var trial: 0
    property var subscription: ({})
    property var cameras: []
    property var bonus_hours: 0
    // True: in the shell's settings loader with a header of its own; false:
    // in the sub-screen area of a settings page, whose header serves.
    property bool onHeader: false
    property Item hostLoader: onHeader ? main.loaderSettingsScreen : parent

    readonly property var colours: [Theme.storageGreen, Theme.storageLightGreen, Theme.storageRed, Theme.storageYellow,
                                    Theme.storageCyan, Theme.storageBlue]
    readonly property var plan: subscription && subscription.plan ? subscription.plan : ({})
    readonly property int planHours: plan.hours ? plan.hours : 0
    readonly property int bonus: bonus_hours ? bonus_hours : 0
    readonly property int total: planHours + bonus
    readonly property bool suspended: !!(payment && payment.suspended)
    // The figures of the plan circle, taken when the screen opens.
    property int shownHours: 0
    property string shownCost: ""
    // The answers this screen waits for (others belong to someone else).
    property var waitingFor: []

    property alias storageModel: storageModel
    property alias rows: rows
    property alias removeButton: removeButton
    property alias planButton: planButton
    property alias submitButton: submitButton
    property alias planCircle: planCircle

    function showMessage(text) {
        main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message": CloudText.of(text) })
    }
    function closeScreen() {
        if (hostLoader)
            hostLoader.source = ""
    }
    function ask(method, overlay, data) {
        waitingFor = [method]
        main.screenIndicator.message = overlay
        if (data === undefined)
            cloud_api_manager.callMethod(method)
        else
            cloud_api_manager.callMethod(method, data)
    }
    function build() {
        storageModel.clear()
        var list = cameras || []
        for (var i = 0; i < list.length; ++i)
            storageModel.append({ "title": String(list[i].title), "cameraId": Number(list[i].id),
                                  "storage": Number(list[i].camera_storage) || 0, "colourIndex": i % 6 })
        shownHours = planHours
        shownCost = plan.cost ? String(plan.cost) : ""
    }
    // Camera c changed: the others give or take hours, in list order, until
    // the split adds up to the total again. A pass that changes nothing ends
    // it, so a split the service sent larger than the total cannot hold it.
    function resplit(c) {
        var value = Math.max(0, Math.min(total, storageModel.get(c).storage))
        storageModel.setProperty(c, "storage", value)
        var sum = 0
        for (var i = 0; i < storageModel.count; ++i)
            sum += storageModel.get(i).storage
        var changed = true
        while (sum !== total && changed) {
            changed = false
            for (var j = 0; j < storageModel.count && sum !== total; ++j) {
                if (j === c)
                    continue
                var s = storageModel.get(j).storage
                if (sum < total && s < total) {
                    storageModel.setProperty(j, "storage", s + 1)
                    sum += 1
                    changed = true
                } else if (sum > total && s > 0) {
                    storageModel.setProperty(j, "storage", s - 1)
                    sum -= 1
                    changed = true
                }
            }
        }
    }
    function step(c, delta) {
        var s = storageModel.get(c).storage
        if ((delta > 0 && s >= total) || (delta < 0 && s <= 0))
            return
        storageModel.setProperty(c, "storage", s + delta)
        resplit(c)
    }
    function slide(c, value) {
        storageModel.setProperty(c, "storage", Math.round(value))
        resplit(c)
    }
    function submit() {
        var list = []
        for (var i = 0; i < storageModel.count; ++i)
            list.push({ "id": storageModel.get(i).cameraId, "storage": storageModel.get(i).storage })
        ask(CloudApiManager.M_UPDATE_STORAGE, qsTr("Updating storage..."), { "cameras": list })
    }
    function removePlan() {
        ask(CloudApiManager.M_REMOVE_PLAN, qsTr("Removing subscription..."), {})
    }
    function selectPlan() {
        hostLoader.setSource("qrc:/qml/CloudPlanScreen.qml", {
            "settingsPlan": { "is_custom": !!plan.is_custom, "hours": planHours, "trial": bonus, "id": plan.id || 0 },
            "onHeader": onHeader, "canUseTrial": trial })
    }
    function answered(name, data) {
        if (waitingFor.indexOf(name) < 0 || cloud_api_manager.eventAccepted)
            return
        cloud_api_manager.eventAccepted = true
        waitingFor = []
        var ok = data.result === CloudApiManager.M_SUCCESS
        var timeout = data.result === CloudApiManager.M_TIMEOUT_ERROR
        if (ok && name === CloudApiManager.M_UPDATE_STORAGE) {
            ask(CloudApiManager.M_GET_CAMERA_LIST, qsTr("Updating cameras list..."))
            return
        }
        if (ok && name === CloudApiManager.M_REMOVE_PLAN) {
            ask(CloudApiManager.M_GET_USER, qsTr("Getting user data..."), {})
            return
        }
        main.screenIndicator.message = ""
        if (ok && name === CloudApiManager.M_GET_CAMERA_LIST) {
            zd_profile_manager.saveCurrentProfile()
            main.updateCameraList()
            showMessage(qsTr("Success"))
            closeScreen()
            return
        }
        if (ok && name === CloudApiManager.M_GET_USER) {
            payment = data.payment
            trial = data.trial
            subscription = data.subscription
            cameras = data.cameras
            bonus_hours = data.bonus_hours
            build()
            return
        }
        showMessage(CloudText.message(data.message))
        if (name === CloudApiManager.M_REMOVE_PLAN || (timeout && name !== CloudApiManager.M_GET_USER))
            closeScreen()
    }

    Component.onCompleted: build()

    Connections {
        target: cloud_api_manager
        function onMethodAnswered(name, data) { screen.answered(name, data) }
    }

    MouseArea { anchors.fill: parent }

    Rectangle {
        id: ownHeader
        visible: screen.onHeader
        width: parent.width
        height: visible ? 56 : 0
        color: Theme.background
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.separator }
        Text {
            anchors.centerIn: parent
            text: qsTr("Cloud storage")
            font.pixelSize: Theme.textLarge
            font.family: latoBold.name
            color: Theme.strongText
        }
        IconButton {
            objectName: "closeButton"
            glyph: "\u00D7"
            tip: qsTr("Close")
            width: 60
            height: 56
            anchors.right: parent.right
            onClicked: screen.closeScreen()
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        anchors.topMargin: ownHeader.height
        contentHeight: content.height + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        QQC.ScrollBar.vertical: QQC.ScrollBar { width: 6; policy: flick.contentHeight > flick.height ? QQC.ScrollBar.AlwaysOn : QQC.ScrollBar.AlwaysOff }

        Column {
            id: content
            width: 640
            y: 24
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 18

            Row {
                spacing: Theme.spacingHuge
                anchors.horizontalCenter: parent.horizontalCenter
                Rectangle {
                    id: planCircle
                    objectName: "planCircle"
                    width: 180; height: 180; radius: 90
                    color: screen.suspended ? Theme.suspendedFill : Theme.white
                    border.color: screen.suspended ? Theme.suspendedBorder : Theme.accent
                    border.width: 4
                    property string shownText: planText.text
                    Text {
                        id: planText
                        anchors.centerIn: parent
                        width: parent.width - 30
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        textFormat: Text.StyledText
                        font.family: latoRegular.name
                        color: Theme.strongText
                        font.pixelSize: Theme.textBody
                        text: screen.suspended ? "<b>" + qsTr("YOUR PLAN IS NOT PAID") + "</b><br>" + qsTr("CLICK SELECT PLAN")
                            : screen.shownHours === 0 ? "<b>" + qsTr("NO PLAN") + "</b>"
                            : "<font size=\"7\"><b>" + screen.shownHours + "</b></font><br>" + qsTr("HOURS OF STORAGE")
                              + (appstore_osx ? "" : "<br>" + screen.shownCost.replace(/&/g, "&amp;").replace(/</g, "&lt;"))
                    }
                    Rectangle {
                        objectName: "bonusBadge"
                        visible: screen.bonus !== 0
                        anchors.right: parent.right
                        anchors.top: parent.top
                        width: bonusText.width + 16; height: 26; radius: 13
                        color: Theme.done
                        Text {
                            id: bonusText
                            anchors.centerIn: parent
                            text: qsTr("BONUS") + " +" + screen.bonus + qsTr(" hours")
                            font.pixelSize: Theme.textNote
                            font.family: latoBold.name
                            color: Theme.white
                        }
                    }
                }
                Column {
                    spacing: Theme.spacingMedium
                    anchors.verticalCenter: parent.verticalCenter
                    ZDButton {
                        id: planButton
                        objectName: "planButton"
                        width: 180; height: 40
                        visible: !appstore_osx
                        textButton: screen.planHours === 0 ? qsTr("Select Plan") : qsTr("Manage Plan")
                        onClicked: screen.selectPlan()
                    }
                    ZDButton {
                        id: removeButton
                        objectName: "removeButton"
                        kind: "destructive"
                        width: 180; height: 40
                        visible: screen.planHours !== 0
                        textButton: qsTr("Remove Plan")
                        onClicked: screen.removePlan()
                    }
                }
            }

            Text {
                objectName: "storageTotal"
                text: qsTr("Your Storage:") + " " + screen.total + qsTr(" Hours")
                textFormat: Text.PlainText
                font.pixelSize: Theme.textEmphasis
                font.family: latoBold.name
                color: Theme.strongText
            }
            Rectangle {
                width: parent.width
                height: 28
                radius: 4
                color: Theme.storageTrack
                clip: true
                Row {
                    Repeater {
                        model: storageModel
                        delegate: Rectangle {
                            width: screen.total > 0 ? 640 * storage / screen.total : 0
                            height: 28
                            color: screen.colours[colourIndex]
                            Text {
                                anchors.centerIn: parent
                                width: parent.width - 4
                                elide: Text.ElideRight
                                horizontalAlignment: Text.AlignHCenter
                                text: title
                                textFormat: Text.PlainText
                                font.pixelSize: Theme.textNote
                                color: Theme.white
                            }
                        }
                    }
                }
            }

            Text {
                text: qsTr("Your Cameras:")
                font.pixelSize: Theme.textEmphasis
                font.family: latoBold.name
                color: Theme.strongText
            }
            Column {
                id: rows
                width: parent.width
                spacing: Theme.spacingNormal
                Repeater {
                    model: storageModel
                    delegate: Row {
                        objectName: "storageRow" + index
                        spacing: Theme.spacingMedium
                        readonly property bool adjustable: storageModel.count > 1
                        property alias slider: slider
                        property alias upArrow: upArrow
                        property alias downArrow: downArrow
                        Text {
                            width: 150
                            anchors.verticalCenter: parent.verticalCenter
                            text: title + ":"
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.pixelSize: Theme.textNormal
                            font.family: latoRegular.name
                            // The yellow is too light for text.
                            color: colourIndex === 3 ? Theme.storageYellowText : screen.colours[colourIndex]
                        }
                        QQC.Slider {
                            id: slider
                            width: 300
                            from: 0
                            to: screen.total
                            stepSize: 1
                            value: storage
                            enabled: parent.adjustable
                            onMoved: screen.slide(index, value)
                        }
                        Rectangle {
                            width: 60; height: 32; radius: 4
                            anchors.verticalCenter: parent.verticalCenter
                            border.color: Theme.fieldBorder
                            Text {
                                objectName: "hours"
                                anchors.centerIn: parent
                                text: storage
                                font.pixelSize: Theme.textBody
                                color: Theme.optionText
                            }
                        }
                        Column {
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: Theme.spacingMedium
                            IconButton {
                                id: upArrow
                                glyph: "\u25B4"; tip: qsTr("One hour more")
                                width: 24; height: 16
                                enabled: parent.parent.adjustable
                                opacity: enabled ? 1 : 0.4
                                onClicked: screen.step(index, 1)
                            }
                            IconButton {
                                id: downArrow
                                glyph: "\u25BE"; tip: qsTr("One hour less")
                                width: 24; height: 16
                                enabled: parent.parent.adjustable
                                opacity: enabled ? 1 : 0.4
                                onClicked: screen.step(index, -1)
                            }
                        }
                    }
                }
            }

            ZDButton {
                id: submitButton
                objectName: "submitButton"
                width: 180; height: 40
                visible: storageModel.count > 0
                textButton: qsTr("Submit")
                onClicked: screen.submit()
            }
        }
    }

    ListModel { id: storageModel }
}

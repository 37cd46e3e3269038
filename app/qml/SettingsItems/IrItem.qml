import QtQuick 2.15
import QtQuick.Controls 2.15
import "../ui"

// "IR:": Auto with a lux dial (the two thresholds around their average,
// and the sensitivity between them) or Manual with the LED switch.
Item {
    id: ir
    property bool autoEnabled: true
    property bool ledEnabled: false
    property real dayThreshold: 1
    property real nightThreshold: 1
    property real sensitivity: 0
    property real currentIlluminance: 0
    property bool irOn: false
    property bool touched: false
    readonly property real average: (dayThreshold + nightThreshold) / 2
    width: parent ? parent.width : 600
    height: 300
    opacity: enabled ? 1 : 0.4

    // The dial: 0 lux at about 2.30 rad, 400 lux at 0.88 rad, clockwise
    // through the top (screen angles, y downward).
    function angleOf(lux) {
        var a = 4.86 * lux / 400 - 3.98
        return a <= 0 ? a + 6.28 : a
    }
    function averageOfAngle(angle) {
        var a = angle
        if (a >= 0.88 && a < 1.59)
            a = 0.88
        else if (a >= 1.59 && a < 2.3)
            a = 2.3
        if (a >= 2.3)
            a -= 6.28
        return (a + 3.98) * 400 / 4.86
    }
    function clampLux(v) { return Math.max(1, Math.min(400, v)) }

    // The camera's thresholds, before the user moved anything.
    function setThresholds(day, night) {
        if (touched)
            return
        var s = day - night
        if (s > 0)
            sensitivity = s === 1 ? 2 : s
        dayThreshold = clampLux(day)
        nightThreshold = clampLux(night)
    }
    function dragTo(angle) {
        touched = true
        var avg = averageOfAngle(angle)
        nightThreshold = Math.max(1, avg - sensitivity / 2)
        dayThreshold = Math.max(1, nightThreshold + sensitivity)
    }
    function setSensitivity(s) {
        touched = true
        var avg = average
        dayThreshold = Math.max(1, avg + s / 2)
        nightThreshold = Math.max(1, avg - s / 2)
        sensitivity = s
    }

    onAverageChanged: dial.requestPaint()
    onSensitivityChanged: dial.requestPaint()
    onCurrentIlluminanceChanged: dial.requestPaint()

    Column {
        spacing: Theme.spacingNormal
        Text {
            text: qsTr("IR:")
            color: Theme.text
            font.pixelSize: Theme.textEmphasis
            font.family: latoBold.name
        }
        Row {
            spacing: Theme.spacingWide
            RadioButton {
                objectName: "irAuto"
                text: qsTr("Auto")
                checked: ir.autoEnabled
                onClicked: ir.autoEnabled = true
            }
            RadioButton {
                objectName: "irManual"
                text: qsTr("Manual")
                checked: !ir.autoEnabled
                onClicked: ir.autoEnabled = false
            }
            CheckBox {
                objectName: "irLed"
                text: qsTr("LED")
                enabled: !ir.autoEnabled
                checked: ir.ledEnabled
                onToggled: ir.ledEnabled = checked
            }
        }
        Row {
            spacing: Theme.spacingExtraWide
            Canvas {
                id: dial
                objectName: "irDial"
                width: 220; height: 220
                enabled: ir.autoEnabled
                readonly property real radius: 90
                onPaint: {
                    var ctx = getContext("2d")
                    ctx.reset()
                    var cx = width / 2, cy = height / 2
                    ctx.lineWidth = 10
                    ctx.strokeStyle = Theme.separator
                    ctx.beginPath()
                    ctx.arc(cx, cy, radius, 0.7 * Math.PI, 2.3 * Math.PI)
                    ctx.stroke()
                    var centre = (0.7 + ir.average * 1.6 / 400) * Math.PI
                    var half = ir.sensitivity * 2.3 / 400 * Math.PI / 2
                    ctx.strokeStyle = Theme.info
                    ctx.beginPath()
                    ctx.arc(cx, cy, radius, Math.max(0.7 * Math.PI, centre - half),
                            Math.min(2.3 * Math.PI, centre + half))
                    ctx.stroke()
                    var knobs = [[ir.angleOf(Math.max(0, Math.min(400, ir.currentIlluminance))), radius + 14, Theme.accent],
                                 [ir.angleOf(ir.average), radius - 14, Theme.info]]
                    for (var i = 0; i < knobs.length; ++i) {
                        ctx.fillStyle = knobs[i][2]
                        ctx.beginPath()
                        ctx.arc(cx + knobs[i][1] * Math.cos(knobs[i][0]), cy + knobs[i][1] * Math.sin(knobs[i][0]),
                                7, 0, 2 * Math.PI)
                        ctx.fill()
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    onPositionChanged: ir.dragTo(Math.atan2(mouse.y - dial.height / 2, mouse.x - dial.width / 2))
                    onPressed: ir.dragTo(Math.atan2(mouse.y - dial.height / 2, mouse.x - dial.width / 2))
                }
                Column {
                    anchors.centerIn: parent
                    Text { text: qsTr("IR Mode On:"); color: Theme.hintText; font.pixelSize: Theme.textNote; anchors.horizontalCenter: parent.horizontalCenter }
                    Text {
                        objectName: "thresholdText"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: Math.round(Math.max(0, ir.nightThreshold)) + "/" + Math.round(Math.min(400, ir.dayThreshold))
                        color: Theme.text; font.pixelSize: Theme.textLarge; font.family: latoBold.name
                    }
                    Text { text: qsTr("LUX"); color: Theme.hintText; font.pixelSize: Theme.textNote; anchors.horizontalCenter: parent.horizontalCenter }
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: qsTr("Current:") + " " + Math.round(ir.currentIlluminance)
                        color: Theme.text; font.pixelSize: Theme.textNote
                    }
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: ir.irOn ? qsTr("IR On") : qsTr("IR Off")
                        color: Theme.text; font.pixelSize: Theme.textNote
                    }
                }
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                enabled: ir.autoEnabled
                Text { text: qsTr("Sensitivity"); color: Theme.text; font.pixelSize: Theme.textBody; font.family: latoMedium.name }
                Slider {
                    objectName: "sensitivitySlider"
                    width: 240
                    from: 0; to: 100; stepSize: 0.01
                    value: ir.sensitivity
                    onMoved: ir.setSensitivity(value)
                }
            }
        }
    }
}

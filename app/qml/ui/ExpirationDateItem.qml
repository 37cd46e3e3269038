import QtQuick 2.15

// The expiry-date picker of a card: month, day and year with arrows. It
// starts on a date a month ahead, which any expiry check takes.
Item {
    id: picker
    readonly property date startDate: {
        var d = new Date()
        d.setMonth(d.getMonth() + 1)
        return d
    }
    property int monthIndex: startDate.getMonth()
    property int day: startDate.getDate()
    property int year: startDate.getFullYear()
    property string expirationDay: twoDigits(day)
    property string expirationMonth: twoDigits(monthIndex + 1)
    property string expirationYear: "" + year
    property alias monthField: monthField
    property alias dayField: dayField
    property alias yearField: yearField
    width: 504
    height: 80

    function twoDigits(n) { return n < 10 ? "0" + n : "" + n }
    function monthUp() { monthIndex = (monthIndex + 1) % 12 }
    function monthDown() { monthIndex = (monthIndex + 11) % 12 }
    function dayUp() { if (day < 31) day += 1 }
    function dayDown() { if (day > 1) day -= 1 }
    function yearUp() { year += 1 }
    function yearDown() { year -= 1 }
    // A typed "+", "e" or "," goes at once; the rest is the number as typed.
    function cleaned(text) { return text.replace(/[+e,]/g, "") }

    onMonthIndexChanged: expirationMonth = twoDigits(monthIndex + 1)
    onDayChanged: { expirationDay = twoDigits(day); if (dayField.text !== "" + day) dayField.text = "" + day }
    onYearChanged: { expirationYear = "" + year; if (yearField.text !== "" + year) yearField.text = "" + year }

    Row {
        anchors.verticalCenter: parent.verticalCenter
        spacing: (picker.width - 3 * 150) / 2
        DateField {
            id: monthField
            readOnly: true
            text: Dates.shortMonth(picker.monthIndex)
            onUp: picker.monthUp()
            onDown: picker.monthDown()
        }
        DateField {
            id: dayField
            text: "" + picker.day
            onUp: picker.dayUp()
            onDown: picker.dayDown()
            onEdited: {
                var t = picker.cleaned(text)
                if (t !== text) text = t
                var n = parseInt(t, 10)
                if (!isNaN(n)) picker.day = n
            }
        }
        DateField {
            id: yearField
            text: "" + picker.year
            onUp: picker.yearUp()
            onDown: picker.yearDown()
            onEdited: {
                var t = picker.cleaned(text)
                if (t !== text) text = t
                var n = parseInt(t, 10)
                if (!isNaN(n)) picker.year = n
            }
        }
    }

    component DateField: Rectangle {
        id: field
        property alias text: input.text
        property alias readOnly: input.readOnly
        signal up()
        signal down()
        signal edited()
        width: 150
        height: 40
        radius: 4
        border.color: Theme.fieldBorder
        TextInput {
            id: input
            anchors.left: parent.left; anchors.leftMargin: Theme.spacingMedium
            anchors.right: parent.right; anchors.rightMargin: 30
            anchors.verticalCenter: parent.verticalCenter
            font.pixelSize: Theme.textBody
            color: Theme.optionText
            onTextEdited: field.edited()
        }
        Text {
            text: "\u25B4"; font.pixelSize: Theme.textNote
            anchors.right: parent.right; anchors.rightMargin: 11
            anchors.top: parent.top; anchors.topMargin: 5
            MouseArea { anchors.fill: parent; anchors.margins: -5; onClicked: field.up() }
        }
        Text {
            text: "\u25BE"; font.pixelSize: Theme.textNote
            anchors.right: parent.right; anchors.rightMargin: 11
            anchors.bottom: parent.bottom; anchors.bottomMargin: 5
            MouseArea { anchors.fill: parent; anchors.margins: -5; onClicked: field.down() }
        }
    }
}

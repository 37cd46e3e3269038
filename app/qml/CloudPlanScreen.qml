import QtQuick 2.15
import QtQuick.Controls 2.15 as QQC
import CppImport 1.0
import "ui"
import "ui/CloudText.js" as CloudText

// Choosing the cloud recording plan: the cloud's plans or a custom number
// of hours with its price, the billing data (or the saved card), and the
// subscription. It takes the place of the recording screen in the same
// loader and gives it back, fresh, through M_GET_USER.
Rectangle {
    id: screen
    objectName: "CloudPlanScreen"
    color: Theme.background

    // {"is_custom", "hours", "trial" (the bonus hours), "id"} of the current plan.
    property var settingsPlan: ({ "is_custom": false, "hours": 0, "trial": 0, "id": 0 })
    property bool onHeader: false
    property var canUseTrial: 0
    property Item hostLoader: onHeader ? main.loaderSettingsScreen : parent

    property bool plansReceived: false
    property var customPlanId: 0
    property bool savedCard: false
    property string cardMask: ""
    property bool customChecked: false
    property bool newCardPending: false
    property string costText: ""
    property bool costError: false
    property string errorText: ""
    // A new card's expiry starts on this month, the earliest one accepted.
    property int monthIndex: today.getMonth()
    property int year: today.getFullYear()
    // Today, as the screen opened.
    readonly property date today: new Date()
    property var pendingSubscription: null
    property var waitingFor: []

    property alias planModel: planModel
    property alias hoursField: hoursField
    property alias cardField: cardField
    property alias cvvField: cvvField
    property alias firstNameField: firstNameField
    property alias lastNameField: lastNameField
    property alias zipField: zipField
    property alias costButton: costButton
    property alias submitButton: submitButton
    property alias removeButton: removeButton
    property alias changeButton: changeButton
    property alias customOption: customOption
    property alias plans: plans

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
        cloud_api_manager.callMethod(method, data === undefined ? {} : data)
    }
    function escaped(text) {
        return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    }
    // A typed "+", "e" or "," goes at once, the first of each.
    function cleaned(text) {
        return text.replace("+", "").replace("e", "").replace(",", "")
    }
    function choosePlan(index) {
        customChecked = false
        for (var i = 0; i < planModel.count; ++i)
            planModel.setProperty(i, "checked", i === index)
    }
    function chooseCustom() {
        customChecked = true
        for (var i = 0; i < planModel.count; ++i)
            planModel.setProperty(i, "checked", false)
    }
    function setHours(n) {
        hoursField.text = n > 0 ? String(n) : ""
    }
    function cost() {
        var text = hoursField.text
        var hours = parseInt(text, 10)
        costError = true
        if (text === "" || isNaN(hours))
            costText = qsTr("Enter number")
        else if (hours > 720)
            costText = qsTr("720 Limit")
        else if (hours < 12)
            costText = qsTr("12 hours minimum")
        else {
            costError = false
            costText = ""
            ask(CloudApiManager.M_GET_CALCULATION, qsTr("Calculating costs..."), { "hours": text })
        }
    }
    function leaveSavedCard() {
        savedCard = false
        cardMask = ""
        cardField.text = ""
        firstNameField.text = ""
        lastNameField.text = ""
        zipField.text = ""
        monthIndex = today.getMonth()
        year = today.getFullYear()
    }
    function twoDigits(n) { return n < 10 ? "0" + n : "" + n }
    // The checks of the form, first failure shown; the subscription map when all pass.
    function checkedSubscription() {
        errorText = ""
        var fail = function (text) { errorText = text; return null }
        var newCard = !savedCard
        if (newCard && cardField.text.length !== 16)
            return fail(qsTr("Card number must contain 16 digits"))
        if (newCard && (year < today.getFullYear() || (year === today.getFullYear() && monthIndex < today.getMonth())))
            return fail(qsTr("Expiration date is invalid"))
        if (cvvField.text.length !== 3)
            return fail(qsTr("CVV number must contain 3 digits"))
        if (newCard && firstNameField.text === "")
            return fail(qsTr("Enter First Name"))
        if (newCard && lastNameField.text === "")
            return fail(qsTr("Enter Last Name"))
        if (newCard && zipField.text.length !== 5)
            return fail(qsTr("Postal Code must contain 5 digits"))
        var planId = -1
        var hours = 0
        if (customChecked) {
            planId = customPlanId
            hours = parseInt(hoursField.text, 10)
            if (isNaN(hours) || hours < 12)
                return fail(qsTr("12 hours minimum"))
            if (hours > 720)
                return fail(qsTr("720 hours maximum"))
        } else {
            for (var i = 0; i < planModel.count; ++i) {
                if (planModel.get(i).checked) {
                    planId = planModel.get(i).planId
                    hours = planModel.get(i).hours
                }
            }
            if (planId < 0)
                return fail(qsTr("Select a plan"))
        }
        return {
            "card_number": newCard ? cardField.text : cardMask,
            "card_code": cvvField.text,
            "expiration_date": newCard ? year + "-" + twoDigits(monthIndex + 1) + "-01" : "",
            "first_name": newCard ? firstNameField.text : "",
            "last_name": newCard ? lastNameField.text : "",
            "zip": newCard ? zipField.text : "",
            "plan": String(planId),
            "hours": String(hours),
            "saved_paymend_data": newCard ? 0 : 1
        }
    }
    function submit() {
        var subscription = checkedSubscription()
        if (!subscription)
            return
        if (savedCard) {
            ask(CloudApiManager.M_CREATE_SUBSCRIPTION, qsTr("Creating subscription..."), subscription)
            return
        }
        // A new card: the current subscription and its card go first.
        pendingSubscription = subscription
        newCardPending = true
        ask(CloudApiManager.M_REMOVE_PLAN, qsTr("Removing subscription..."))
    }
    function removePlan() {
        newCardPending = false
        ask(CloudApiManager.M_REMOVE_PLAN, qsTr("Removing subscription..."))
    }
    function buildPlans(list) {
        planModel.clear()
        for (var i = 0; i < list.length; ++i) {
            var p = list[i]
            if (p.is_custom) {
                customPlanId = p.id
                continue
            }
            planModel.append({ "planId": p.id, "hours": p.hours, "cost": String(p.cost), "is_custom": false,
                               "is_trial": !!p.is_trial, "checked": p.id === settingsPlan.id })
        }
    }
    function answered(name, data) {
        if (waitingFor.indexOf(name) < 0 || cloud_api_manager.eventAccepted)
            return
        cloud_api_manager.eventAccepted = true
        waitingFor = []
        var ok = data.result === CloudApiManager.M_SUCCESS
        switch (name) {
        case CloudApiManager.M_GET_PLANS:
            if (!ok)
                break
            buildPlans(data.plans || [])
            plansReceived = true
            if (settingsPlan.hours !== 0)
                ask(CloudApiManager.M_GET_PAYMENT_METHOD, qsTr("Get payment data..."))
            else
                main.screenIndicator.message = ""
            return
        case CloudApiManager.M_GET_PAYMENT_METHOD:
            main.screenIndicator.message = ""
            if (!ok)
                break
            if (data.mask !== undefined && data.mask !== "") {
                leaveSavedCard()
                savedCard = true
                cardMask = data.mask
            }
            if (settingsPlan.is_custom) {
                chooseCustom()
                setHours(settingsPlan.hours)
                cost()
            }
            return
        case CloudApiManager.M_GET_CALCULATION:
            if (!ok)
                break
            main.screenIndicator.message = ""
            costError = false
            costText = String(data.cost)
            return
        case CloudApiManager.M_REMOVE_PLAN:
            if (newCardPending) {
                newCardPending = false
                // Nothing to remove (404) is no reason to stop; any other
                // failure keeps the current plan, and no second one is made.
                if (ok || (data.result === CloudApiManager.M_ERROR && data.http_code === 404)) {
                    var subscription = pendingSubscription
                    pendingSubscription = null
                    ask(CloudApiManager.M_CREATE_SUBSCRIPTION, qsTr("Creating subscription..."), subscription)
                    return
                }
                pendingSubscription = null
                main.screenIndicator.message = ""
                showMessage(qsTr("Your current plan could not be removed, so the new one was not created.") + "\n"
                            + CloudText.message(data.message))
                return
            }
            if (ok) {
                ask(CloudApiManager.M_GET_USER, qsTr("Getting user data..."))
                return
            }
            break
        case CloudApiManager.M_CREATE_SUBSCRIPTION:
            if (ok) {
                ask(CloudApiManager.M_GET_USER, qsTr("Getting user data..."))
                return
            }
            main.screenIndicator.message = ""
            showMessage(CloudText.message(data.message))
            return
        case CloudApiManager.M_GET_USER:
            main.screenIndicator.message = ""
            if (!ok) {
                showMessage(CloudText.message(data.message))
                return
            }
            hostLoader.setSource("qrc:/qml/CloudRecordingScreen.qml", {
                "payment": data.payment, "trial": data.trial, "subscription": data.subscription,
                "cameras": data.cameras, "bonus_hours": data.bonus_hours, "onHeader": onHeader })
            return
        }
        // The failures that close the screen.
        main.screenIndicator.message = ""
        showMessage(CloudText.message(data.message))
        if (name !== CloudApiManager.M_GET_PAYMENT_METHOD)
            closeScreen()
    }

    Component.onCompleted: ask(CloudApiManager.M_GET_PLANS, qsTr("Getting plans..."))

    Connections {
        target: cloud_api_manager
        function onMethodAnswered(name, data) { screen.answered(name, data) }
    }
    Connections {
        target: main
        function onBackClicked() {
            if (screen.hostLoader && screen.hostLoader.item === screen)
                screen.ask(CloudApiManager.M_GET_USER, qsTr("Getting user data..."))
        }
    }

    MouseArea { anchors.fill: parent }

    Rectangle {
        id: ownHeader
        visible: screen.onHeader
        width: parent.width
        height: visible ? 56 : 0
        color: Theme.background
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.separator }
        IconButton {
            objectName: "backButton"
            glyph: "\u2039"
            tip: qsTr("Back")
            width: 60
            height: 56
            onClicked: main.backClicked()
        }
        Text {
            anchors.centerIn: parent
            text: qsTr("Select Plan")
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
        visible: screen.plansReceived
        contentHeight: content.height + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        QQC.ScrollBar.vertical: QQC.ScrollBar { width: 6; policy: flick.contentHeight > flick.height ? QQC.ScrollBar.AlwaysOn : QQC.ScrollBar.AlwaysOff }

        Column {
            id: content
            width: 560
            y: 20
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 14

            Row {
                spacing: Theme.spacingLarge
                Heading { text: qsTr("Cloud Plans:") }
                Rectangle {
                    objectName: "bonusBadge"
                    visible: screen.settingsPlan.trial !== undefined && screen.settingsPlan.trial !== 0
                    width: badgeText.width + 16; height: 24; radius: 12
                    color: Theme.done
                    Text {
                        id: badgeText
                        anchors.centerIn: parent
                        text: qsTr("BONUS") + " +" + screen.settingsPlan.trial + qsTr(" hours")
                        font.pixelSize: Theme.textNote
                        font.family: latoBold.name
                        color: Theme.white
                    }
                }
            }
            Column {
                id: plans
                width: parent.width
                spacing: Theme.spacingSmall
                Repeater {
                    model: planModel
                    delegate: Column {
                        objectName: "planRow" + index
                        width: plans.width
                        spacing: Theme.spacingTiny
                        readonly property bool offer: is_trial && Number(screen.canUseTrial) === 0
                        property alias offerLine: offerLine
                        Row {
                            spacing: Theme.spacingNormal
                            Choice { checked: model.checked; onClicked: screen.choosePlan(index) }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                textFormat: Text.StyledText
                                text: "<b>" + hours + qsTr(" Hours / ") + screen.escaped(cost) + "</b>"
                                font.pixelSize: Theme.textNormal
                                font.family: latoRegular.name
                                font.strikeout: parent.parent.offer
                                color: parent.parent.offer ? Theme.alert : Theme.strongText
                            }
                        }
                        Text {
                            id: offerLine
                            visible: parent.offer
                            x: 34
                            width: plans.width - 34
                            wrapMode: Text.WordWrap
                            textFormat: Text.StyledText
                            text: qsTr("For each new user, storing the last <b>") + hours
                                  + qsTr(" hours</b> absolutely <b>FREE!</b> Offer valid for the first month.")
                            font.pixelSize: Theme.textLabel
                            color: Theme.text
                        }
                    }
                }
            }
            Row {
                id: customOption
                objectName: "customOption"
                spacing: Theme.spacingNormal
                Choice { checked: screen.customChecked; onClicked: screen.chooseCustom() }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    textFormat: Text.StyledText
                    text: "<b>" + qsTr("Custom :") + "</b> " + qsTr("Select hours what you need")
                    font.pixelSize: Theme.textNormal
                    color: Theme.strongText
                }
            }
            Row {
                spacing: Theme.spacingNormal
                x: 34
                Field {
                    id: hoursField
                    objectName: "hoursField"
                    width: 120
                    placeholder: qsTr("Enter Hours")
                    number: true
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: Theme.spacingMedium
                    IconButton { glyph: "\u25B4"; tip: qsTr("One hour more"); width: 24; height: 14
                                 onClicked: screen.setHours((parseInt(hoursField.text, 10) || 0) + 1) }
                    IconButton { glyph: "\u25BE"; tip: qsTr("One hour less"); width: 24; height: 14
                                 onClicked: screen.setHours(Math.max(0, (parseInt(hoursField.text, 10) || 0) - 1)) }
                }
                ZDButton {
                    id: costButton
                    objectName: "costButton"
                    kind: "secondary"
                    width: 90; height: 36
                    anchors.verticalCenter: parent.verticalCenter
                    textButton: qsTr("Cost")
                    onClicked: screen.cost()
                }
                Text {
                    objectName: "costText"
                    anchors.verticalCenter: parent.verticalCenter
                    text: screen.costText
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.textNormal
                    color: screen.costError ? Theme.alert : Theme.strongText
                }
            }
            Text {
                width: parent.width
                wrapMode: Text.WordWrap
                text: qsTr("Don't worry if you start running out of space. We will delete your oldest unsaved recordings to make room for the new stuff.")
                font.pixelSize: Theme.textLabel
                color: Theme.noteText
            }

            Heading { text: qsTr("Billing Info:") }
            Row {
                spacing: Theme.spacingMedium
                visible: screen.savedCard
                Text {
                    objectName: "cardMask"
                    anchors.verticalCenter: parent.verticalCenter
                    text: screen.cardMask
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.textNormal
                    color: Theme.strongText
                }
                ZDButton {
                    id: changeButton
                    objectName: "changeButton"
                    kind: "secondary"
                    width: 90; height: 34
                    textButton: qsTr("Change")
                    onClicked: screen.leaveSavedCard()
                }
            }
            Field {
                id: cardField
                objectName: "cardField"
                visible: !screen.savedCard
                width: 360
                placeholder: qsTr("Card Number")
                number: true
                secret: true
                maximumLength: 16
            }
            Row {
                spacing: Theme.spacingMedium
                visible: !screen.savedCard
                Spin {
                    objectName: "monthField"
                    text: Dates.shortMonth(screen.monthIndex)
                    onUp: screen.monthIndex = (screen.monthIndex + 1) % 12
                    onDown: screen.monthIndex = (screen.monthIndex + 11) % 12
                }
                Spin {
                    objectName: "yearField"
                    text: String(screen.year)
                    onUp: screen.year += 1
                    onDown: screen.year -= 1
                }
            }
            Field {
                id: cvvField
                objectName: "cvvField"
                width: 120
                placeholder: qsTr("CVV/CVC")
                number: true
                secret: true
                maximumLength: 3
            }
            Row {
                spacing: Theme.spacingMedium
                visible: !screen.savedCard
                Field { id: firstNameField; objectName: "firstNameField"; width: 220; placeholder: qsTr("First Name") }
                Field { id: lastNameField; objectName: "lastNameField"; width: 220; placeholder: qsTr("Last Name") }
            }
            Field {
                id: zipField
                objectName: "zipField"
                visible: !screen.savedCard
                width: 160
                placeholder: qsTr("Postal Code")
                number: true
                maximumLength: 5
            }
            Row {
                spacing: Theme.spacingLarge
                ZDButton {
                    id: removeButton
                    objectName: "removeButton"
                    kind: "destructive"
                    width: 150; height: 40
                    enabled: screen.savedCard
                    opacity: enabled ? 1 : 0.4
                    textButton: qsTr("Remove Plan")
                    onClicked: screen.removePlan()
                }
                ZDButton {
                    id: submitButton
                    objectName: "submitButton"
                    width: 150; height: 40
                    textButton: qsTr("Submit")
                    onClicked: screen.submit()
                }
                Text {
                    objectName: "errorText"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 220
                    wrapMode: Text.WordWrap
                    text: screen.errorText
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.textLabel
                    color: Theme.alert
                }
            }
        }
    }

    ListModel { id: planModel }

    component Heading: Text {
        textFormat: Text.PlainText
        font.pixelSize: Theme.textEmphasis
        font.family: latoBold.name
        color: Theme.strongText
    }
    component Choice: Rectangle {
        property bool checked: false
        signal clicked()
        width: 22; height: 22; radius: 11
        anchors.verticalCenter: parent ? parent.verticalCenter : undefined
        border.color: checked ? Theme.accent : Theme.controlBorder
        border.width: checked ? 6 : 1
        MouseArea { anchors.fill: parent; anchors.margins: -3; cursorShape: Qt.PointingHandCursor; onClicked: parent.clicked() }
    }
    // A form field; numbers take digits only, secrets show masked once typed.
    component Field: Rectangle {
        id: field
        property alias text: input.text
        property alias input: input
        property alias maximumLength: input.maximumLength
        property string placeholder: ""
        property bool number: false
        property bool secret: false
        height: 38
        radius: 4
        border.color: input.activeFocus ? Theme.accent : Theme.fieldBorder
        TextInput {
            id: input
            anchors.fill: parent
            anchors.leftMargin: Theme.spacingNormal
            anchors.rightMargin: Theme.spacingNormal
            verticalAlignment: TextInput.AlignVCenter
            clip: true
            font.pixelSize: Theme.textBody
            color: Theme.text
            echoMode: field.secret ? TextInput.PasswordEchoOnEdit : TextInput.Normal
            validator: RegularExpressionValidator { regularExpression: field.number ? /[0-9]*/ : /.*/ }
            onTextEdited: {
                if (field.number) {
                    var t = screen.cleaned(text)
                    if (t !== text)
                        text = t
                }
            }
        }
        Text {
            anchors.left: parent.left
            anchors.leftMargin: Theme.spacingNormal
            anchors.verticalCenter: parent.verticalCenter
            visible: input.text === "" && !input.activeFocus
            text: field.placeholder
            font.pixelSize: Theme.textBody
            color: Theme.placeholderText
        }
    }
    component Spin: Rectangle {
        property string text: ""
        signal up()
        signal down()
        width: 120; height: 38; radius: 4
        border.color: Theme.fieldBorder
        Text { x: 12; anchors.verticalCenter: parent.verticalCenter; text: parent.text; font.pixelSize: Theme.textBody; color: Theme.text }
        Column {
            anchors.right: parent.right; anchors.rightMargin: Theme.spacingSmall
            anchors.verticalCenter: parent.verticalCenter
            spacing: Theme.spacingNormal
            IconButton { glyph: "\u25B4"; tip: qsTr("Next"); width: 20; height: 14; onClicked: parent.parent.up() }
            IconButton { glyph: "\u25BE"; tip: qsTr("Previous"); width: 20; height: 14; onClicked: parent.parent.down() }
        }
    }
}

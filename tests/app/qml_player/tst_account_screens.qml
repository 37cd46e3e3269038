import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import CppImport 1.0

// Creating an account, asking for a recovery mail and changing the password,
// in the real root window against the simulated cloud.
Item {
    id: testRoot
    width: 1200
    height: 700

    property var main: null
    readonly property string screenName: main && main.stackViewRoot.currentItem
                                         ? main.stackViewRoot.currentItem.objectName : ""
    readonly property string shownText: main && main.messageShower.item ? main.messageShower.item.message : ""

    readonly property string demoLogin: "demo@zelvo.test"
    readonly property string demoPassword: "demo-password"

    SignalSpy { id: answers; signalName: "methodAnswered" }

    TestCase {
        name: "AccountScreens"
        when: windowShown

        function init() {
            keyTarget = null
            player_test.useDefaultCloudFront()
            player_test.clearCloudFaults()
            // The seeded password, whatever an earlier test changed it to.
            verify(player_test.loadCloudSeed(JSON.stringify(
                { "accounts": [{ "email": demoLogin, "password": demoPassword }] })))
            zd_profile_manager.rememberCloudLoginAndPassword("", "")
            zd_profile_manager.logout()
            player_test.takeQmlWarnings()
        }

        function cleanup() {
            if (main) {
                main.destroy()
                main = null
                wait(0)
            }
            player_test.clearCloudFaults()
            player_test.useDefaultCloudFront()
        }

        function openRoot() {
            var component = Qt.createComponent("qrc:/qml/main.qml")
            compare(component.status, Component.Ready, component.errorString())
            main = component.createObject(testRoot)
            verify(main)
            tryCompare(testRoot, "screenName", "LoginScreen")
            settle()
        }
        // The stack takes no input while a screen slides in.
        function settle() {
            tryCompare(main.stackViewRoot, "busy", false, 5000)
        }
        function current() {
            return main.stackViewRoot.currentItem
        }
        function openFromLogin(linkName, screen) {
            openRoot()
            mouseClick(findChild(current(), linkName))
            tryCompare(testRoot, "screenName", screen)
            settle()
            player_test.clearCloudRequests()
            return current()
        }
        // Keys go to the focused item of the active window only; the other
        // tests' windows on the same X server take the activation as they
        // appear, so it is taken back before each key.
        property var keyTarget: null
        // The item holds the keyboard focus of its screen; keys go to it.
        function keyboardAt(item, what) {
            verify(item.focus && item.parent.focus, what || "focus")
            keyTarget = item
            takeKeyboard()
        }
        function takeKeyboard() {
            var item = keyTarget
            if (item && !item.activeFocus) {
                testRoot.Window.window.requestActivate()
                item.forceActiveFocus()
                tryVerify(function () { return item.activeFocus }, 10000, "the window has the keyboard")
            }
        }
        function press(key) {
            takeKeyboard()
            keyClick(key)
        }
        function typeText(text) {
            for (var i = 0; i < text.length; ++i) {
                takeKeyboard()
                keyClick(text.charAt(i))
            }
        }
        function requests(prefix) {
            return player_test.cloudRequests(prefix).filter(function (r) { return r.indexOf("POST ") === 0
                                                                                  || r.indexOf("PUT ") === 0 })
        }

        // ---- create account ----

        function test_create_account_keyboard_and_mismatch() {
            var screen = openFromLogin("signUpLink", "CreateAccountScreen")
            keyboardAt(screen.emailField.input)
            typeText("new@zelvo.test")
            press(Qt.Key_Tab)
            keyboardAt(screen.passwordField.input)
            typeText("first")
            verify(!screen.createButton.enabled)
            press(Qt.Key_Tab)
            keyboardAt(screen.confirmField.input)
            typeText("second")
            verify(screen.createButton.enabled)
            verify(screen.confirmField.input.displayText !== "second", "the confirmation is masked")
            press(Qt.Key_Return)
            verify(screen.mismatchMark.visible)
            compare(screen.mismatchMark.text, "Passwords do not match")
            compare(main.screenIndicator.message, "")
            wait(200)
            compare(requests("/api/users"), [], "nothing is sent")
            // Typing in either password field hides the mark.
            press(Qt.Key_Backspace)
            verify(!screen.mismatchMark.visible)
            press(Qt.Key_Escape)
            tryCompare(testRoot, "screenName", "LoginScreen")
            compare(player_test.takeQmlWarnings(), [])
        }

        // Addresses pasted with spaces around them go to the cloud without.
        function test_pasted_addresses_are_trimmed() {
            var screen = openFromLogin("signUpLink", "CreateAccountScreen")
            screen.emailField.text = " \t "
            screen.passwordField.text = "pass-spaces"
            screen.confirmField.text = "pass-spaces"
            verify(!screen.createButton.enabled)
            screen.emailField.text = "  spaced@zelvo.test \t"
            mouseClick(screen.createButton)
            tryCompare(testRoot, "shownText", "Please confirm your email address", 20000)
            var sent = player_test.cloudRequestsWithBodies("/api/users").filter(function (r) {
                return r.indexOf("POST /api/users ") === 0 })
            compare(sent.length, 1)
            verify(sent[0].indexOf("spaced%40zelvo.test") >= 0 || sent[0].indexOf("spaced@zelvo.test") >= 0, sent[0])
            verify(sent[0].indexOf("%20spaced") < 0 && sent[0].indexOf("+spaced") < 0
                   && sent[0].indexOf(" spaced") < 0, sent[0])
            tryCompare(testRoot, "screenName", "LoginScreen")
            settle()
            main.messageShower.source = ""
            mouseClick(findChild(current(), "forgotPasswordLink"))
            tryCompare(testRoot, "screenName", "ResetPasswordScreen")
            settle()
            screen = current()
            screen.emailField.text = "   "
            verify(!screen.sendButton.enabled)
            player_test.clearCloudRequests()
            screen.emailField.text = " " + demoLogin + " "
            mouseClick(screen.sendButton)
            tryCompare(testRoot, "shownText", "Password recovery instruction was sent to your email", 20000)
            var reset = player_test.cloudRequestsWithBodies("/api/users/me/resetting")
            compare(reset.length, 1)
            verify(reset[0].indexOf(encodeURIComponent(demoLogin)) >= 0 || reset[0].indexOf(demoLogin) >= 0, reset[0])
            verify(reset[0].indexOf("%20") < 0 && reset[0].indexOf("+") < 0, reset[0])
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_create_account_answers_data() {
            return [
                { tag: "created", email: "fresh@zelvo.test", fault: false,
                  message: "Please confirm your email address", back: true, cleared: false },
                { tag: "refused", email: demoLogin, fault: false,
                  message: "This email is already used", back: false, cleared: true },
                { tag: "no answer in time", email: "late@zelvo.test", fault: true,
                  message: "Please check your Internet connection", back: false, cleared: false },
            ]
        }
        function test_create_account_answers(row) {
            if (row.fault)
                verify(player_test.useCloudFront("", 1500))
            player_test.addCloudFault("/api/users", 0, "", row.fault ? 8000 : 300, 1)
            var screen = openFromLogin("signUpLink", "CreateAccountScreen")
            screen.emailField.text = row.email
            screen.passwordField.text = "pass-" + row.tag
            screen.confirmField.text = "pass-" + row.tag
            mouseClick(screen.createButton)
            compare(main.screenIndicator.message, "Create account...")
            tryCompare(testRoot, "shownText", row.message, 20000)
            compare(main.screenIndicator.message, "")
            compare(requests("/api/users"), ["POST /api/users"])
            if (row.back) {
                tryCompare(testRoot, "screenName", "LoginScreen")
                settle()
                // The new account signs in with the password it was given.
                keyboardAt(current().emailField.input)
                press(Qt.Key_Return)
                compare(shownText, "")
                current().emailField.text = row.email
                current().passwordField.text = "pass-" + row.tag
                mouseClick(current().loginButton)
                tryCompare(testRoot, "screenName", "CameraListScreen", 20000)
            } else {
                compare(screenName, "CreateAccountScreen")
                compare(screen.emailField.text, row.email)
                compare(screen.passwordField.text, row.cleared ? "" : "pass-" + row.tag)
                compare(screen.confirmField.text, row.cleared ? "" : "pass-" + row.tag)
                // Return closes the message and sends nothing more.
                keyboardAt(screen.emailField.input)
                press(Qt.Key_Return)
                compare(main.message, false)
                wait(200)
                compare(requests("/api/users"), ["POST /api/users"])
            }
            compare(player_test.takeQmlWarnings(), [])
        }

        // ---- password recovery ----

        function test_reset_password_data() {
            return [
                { tag: "sent", fault: 0, message: "Password recovery instruction was sent to your email", back: true },
                { tag: "refused", fault: 404, message: "No account <i>with</i> this email", back: false },
            ]
        }
        function test_reset_password(row) {
            var screen = openFromLogin("forgotPasswordLink", "ResetPasswordScreen")
            keyboardAt(screen.emailField.input)
            verify(!screen.sendButton.enabled)
            press(Qt.Key_Return)
            compare(main.screenIndicator.message, "", "nothing to send without an e-mail")
            // A short delay keeps the busy notice up long enough to be seen.
            player_test.addCloudFault("/api/users/me/resetting", row.fault, row.message, 300, 1)
            typeText(demoLogin)
            // The button shows no focus: Tab keeps the keyboard in the field.
            press(Qt.Key_Tab)
            verify(screen.emailField.input.activeFocus, "Tab stays in the e-mail field")
            press(Qt.Key_Enter)
            compare(main.screenIndicator.message, "Resetting password...")
            tryCompare(testRoot, "shownText", row.message, 20000)
            compare(findChild(main.messageShower.item, "messageText").textFormat, Text.PlainText)
            compare(main.screenIndicator.message, "")
            compare(requests("/api/users/me/resetting"), ["POST /api/users/me/resetting"])
            if (row.back) {
                tryCompare(testRoot, "screenName", "LoginScreen")
            } else {
                // Escape leaves only once the message is closed.
                press(Qt.Key_Escape)
                compare(screenName, "ResetPasswordScreen")
                press(Qt.Key_Return)
                compare(main.message, false)
                press(Qt.Key_Escape)
                tryCompare(testRoot, "screenName", "LoginScreen")
            }
            compare(player_test.takeQmlWarnings(), [])
        }

        // ---- password change ----

        function signIn(password) {
            current().emailField.text = demoLogin
            current().passwordField.text = password
            mouseClick(current().loginButton)
            tryCompare(testRoot, "screenName", "CameraListScreen", 20000)
            tryCompare(main.screenIndicator, "message", "", 20000)
        }
        // The screen alone in the settings loader (so the camera list's
        // poll stops, as under the account settings page).
        function openChangeScreen() {
            var loader = main.loaderSettingsScreen
            loader.source = "qrc:/qml/ResetCloudPasswordScreen.qml"
            compare(loader.status, Loader.Ready)
            loader.item.forceActiveFocus()
            player_test.clearCloudRequests()
            return loader
        }
        function fillChange(screen, oldText, newText, confirmText) {
            screen.oldField.text = oldText
            screen.newField.text = newText
            screen.confirmField.text = confirmText
        }
        function verifyChanged(newPassword) {
            compare(zd_profile_manager.getCloudLoginAndPassword().password, newPassword)
            var remembered = zd_profile_manager.getRememberCloudLoginAndPassword()
            compare(remembered.login, demoLogin)
            verify(remembered.hasToken)
            verify(zd_profile_manager.loadLocalProfile(demoLogin, newPassword), "the kept profile opens with the new password")
            verify(!zd_profile_manager.loadLocalProfile(demoLogin, demoPassword), "and no longer with the old one")
        }

        function test_change_password() {
            openRoot()
            signIn(demoPassword)
            var loader = openChangeScreen()
            var screen = loader.item
            keyboardAt(screen.oldField.input)
            verify(!screen.confirmButton.enabled)
            compare(screen.confirmButton.opacity, 0.5)

            fillChange(screen, "wrong", "next-password", "next-password")
            compare(screen.confirmButton.opacity, 1)
            mouseClick(screen.confirmButton)
            verify(screen.oldMark.visible)
            compare(screen.oldMark.text, "Incorrect password")
            screen.oldField.text = demoPassword
            verify(!screen.oldMark.visible)

            screen.confirmField.text = "other"
            press(Qt.Key_Return)
            verify(screen.confirmMark.visible)
            compare(screen.confirmMark.text, "Passwords do not match")
            wait(200)
            compare(requests("/"), [], "a refused form sends nothing")
            screen.newField.text = "other"
            verify(!screen.confirmMark.visible)

            // The cloud refuses: the new fields are emptied, the screen stays.
            player_test.addCloudFault("/api/users/me", 404, "Password too weak", 500, 1)
            press(Qt.Key_Return)
            compare(main.screenIndicator.message, "Change password...")
            tryCompare(testRoot, "shownText", "Password too weak", 20000)
            compare(screen.newField.text, "")
            compare(screen.confirmField.text, "")
            compare(screen.oldField.text, demoPassword)
            press(Qt.Key_Return)
            compare(main.message, false)

            fillChange(screen, demoPassword, "next-password", "next-password")
            mouseClick(screen.confirmButton)
            tryCompare(testRoot, "shownText", "Success", 20000)
            compare(main.screenIndicator.message, "")
            compare(loader.item, null, "the sub-screen is closed")
            compare(requests("/api/users/me"), ["PUT /api/users/me", "PUT /api/users/me"])
            verifyChanged("next-password")
            compare(player_test.takeQmlWarnings(), [])
        }

        // A session opened by the remembered token holds no password: the
        // cloud checks the old one before the change.
        function test_change_password_of_a_remembered_session() {
            openRoot()
            signIn(demoPassword)
            main.destroy()
            main = null
            wait(0)
            var component = Qt.createComponent("qrc:/qml/main.qml")
            main = component.createObject(testRoot)
            tryCompare(testRoot, "screenName", "CameraListScreen", 20000)
            compare(zd_profile_manager.getCloudLoginAndPassword().password, "")

            var loader = openChangeScreen()
            var screen = loader.item
            fillChange(screen, "wrong", "next-password", "next-password")
            mouseClick(screen.confirmButton)
            tryVerify(function () { return screen.oldMark.visible }, 20000)
            compare(main.screenIndicator.message, "")
            compare(requests("/"), ["POST /oauth/v2/token"])
            compare(zd_profile_manager.getCloudLoginAndPassword().password, "", "the refused password is not kept")

            // Closed while the cloud checks: the session goes back to its
            // token and the busy notice goes with the screen. The check's
            // reply is held back past the next screen's own check.
            player_test.addCloudFault("/oauth/v2/token", 0, "", 10000, 1)
            screen.oldField.text = demoPassword
            mouseClick(screen.confirmButton)
            compare(main.screenIndicator.message, "Change password...")
            tryVerify(function () { return requests("/").length === 2 }, 20000)
            loader.source = ""
            compare(main.screenIndicator.message, "")
            compare(zd_profile_manager.getCloudLoginAndPassword().password, "")

            // The next screen's check reaches the cloud and its own answer
            // decides: the held one, for the right password, is not taken
            // for this wrong one.
            loader = openChangeScreen()
            screen = loader.item
            answers.target = cloud_api_manager
            answers.clear()
            fillChange(screen, "wrong", "next-password", "next-password")
            mouseClick(screen.confirmButton)
            tryVerify(function () { return screen.oldMark.visible }, 20000)
            compare(main.screenIndicator.message, "")
            compare(requests("/"), ["POST /oauth/v2/token"])
            compare(answers.count, 1)
            compare(answers.signalArguments[0][0], CloudApiManager.M_GET_ACCESS_TOKEN)
            compare(zd_profile_manager.getCloudLoginAndPassword().password, "")

            screen.oldField.text = demoPassword
            mouseClick(screen.confirmButton)
            tryCompare(testRoot, "shownText", "Success", 20000)
            compare(requests("/"), ["POST /oauth/v2/token", "POST /oauth/v2/token", "PUT /api/users/me"])
            verifyChanged("next-password")
            compare(player_test.takeQmlWarnings(), [])
        }
    }
}

import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import CppImport 1.0

// The sign-in screen in the real root window, against the real cloud client,
// registry and settings store talking to the simulated cloud on loopback.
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
    readonly property var chain: ["POST /oauth/v2/token", "POST /api/users/me/device-info", "GET /api/users/me/cameras"]

    SignalSpy { id: answers; signalName: "methodAnswered" }
    SignalSpy { id: firmwareChecked; target: download_manager; signalName: "availableFirmwareChecked" }

    TestCase {
        name: "SignIn"
        when: windowShown

        function init() {
            keyTarget = null
            player_test.useDefaultCloudFront()
            player_test.setUpdateCheckDelayMs(0)
            player_test.setStoredText("demoSignInHint", "")
            player_test.clearCloudFaults()
            zd_profile_manager.rememberCloudLoginAndPassword("", "")
            zd_profile_manager.logout()
            player_test.takeQmlWarnings()
        }

        function cleanup() {
            closeRoot()
            player_test.clearCloudFaults()
            player_test.useDefaultCloudFront()
        }

        // The root as the program makes it: its first screen, as it is
        // the moment it opened.
        function createRoot() {
            var component = Qt.createComponent("qrc:/qml/main.qml")
            compare(component.status, Component.Ready, component.errorString())
            main = component.createObject(testRoot)
            verify(main)
            compare(screenName, "LoginScreen")
            return main.stackViewRoot.currentItem
        }
        function openRoot() {
            createRoot()
            settle()
            return main.stackViewRoot.currentItem
        }
        // The stack takes no input while a screen slides in.
        function settle() {
            tryCompare(main.stackViewRoot, "busy", false, 5000)
        }
        function closeRoot() {
            if (!main)
                return
            main.destroy()
            main = null
            wait(0)
        }
        function loginScreen() {
            compare(screenName, "LoginScreen")
            return main.stackViewRoot.currentItem
        }
        // The sign-in's requests since the last call (the camera list's own
        // poll may follow them once it is shown). A sign-in starts with its
        // token: a camera list asked for before it is the poll of a window
        // closed meanwhile, whose request was still on its way on a loaded
        // machine.
        function chainRequests() {
            var all = player_test.cloudRequests("/")
            player_test.clearCloudRequests()
            var steps = all.filter(function (r) { return chain.indexOf(r) >= 0 })
            var start = steps.indexOf(chain[0])
            steps = start >= 0 ? steps.slice(start) : steps.filter(function (r) { return r !== chain[2] })
            var end = steps.indexOf(chain[2])
            return end >= 0 ? steps.slice(0, end + 1) : steps
        }
        function fillAndLogIn(login, password) {
            var screen = loginScreen()
            screen.emailField.text = login
            screen.passwordField.text = password
            verify(screen.loginButton.enabled)
            mouseClick(screen.loginButton)
            return screen
        }
        // A full sign-in with the typed password, ending on the camera list.
        function signInOnce() {
            openRoot()
            fillAndLogIn(demoLogin, demoPassword)
            tryCompare(testRoot, "screenName", "CameraListScreen", 20000)
            tryCompare(main.screenIndicator, "message", "", 20000)
            // The shown list's own poll asks for the cameras at once: let it
            // arrive here, not among the next test step's requests.
            tryVerify(function () { return player_test.cloudRequests("/api/users/me/cameras").length >= 2 }, 20000,
                      "the camera list's poll reached the cloud")
            closeRoot()
            player_test.clearCloudRequests()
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

        function test_typed_sign_in_by_keyboard() {
            var screen = openRoot()
            player_test.clearCloudRequests()
            player_test.addCloudFault("/oauth/v2/token", 0, "", 300, 1)
            keyboardAt(screen.emailField.input, "the e-mail field has the keyboard focus")
            verify(!screen.loginButton.enabled)
            typeText(demoLogin)
            press(Qt.Key_Tab)
            keyboardAt(screen.passwordField.input, "Tab moves to the password")
            typeText(demoPassword)
            compare(screen.emailField.text, demoLogin)
            compare(screen.passwordField.text, demoPassword)
            verify(screen.passwordField.input.displayText !== demoPassword, "the password is masked")
            verify(screen.loginButton.enabled)
            press(Qt.Key_Return)
            compare(main.screenIndicator.message, "Log in...")
            tryCompare(testRoot, "screenName", "CameraListScreen", 20000)
            compare(main.screenIndicator.message, "")
            compare(chainRequests(), chain)
            var remembered = zd_profile_manager.getRememberCloudLoginAndPassword()
            compare(remembered.login, demoLogin)
            compare(remembered.password, "")
            verify(remembered.hasToken)
            compare(zd_profile_manager.getCloudLoginAndPassword().password, demoPassword)
            compare(shownText, "")
            compare(player_test.takeQmlWarnings(), [])
        }

        // An address pasted with spaces around it signs in as the address;
        // spaces alone are no address.
        function test_pasted_address_with_spaces_signs_in() {
            var screen = openRoot()
            screen.emailField.text = "  \t "
            screen.passwordField.text = demoPassword
            verify(!screen.loginButton.enabled)
            fillAndLogIn("  " + demoLogin + " \t", demoPassword)
            tryCompare(testRoot, "screenName", "CameraListScreen", 20000)
            compare(shownText, "")
            compare(zd_profile_manager.getRememberCloudLoginAndPassword().login, demoLogin)
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_remembered_sign_in_runs_without_click() {
            signInOnce()
            var screen = createRoot()
            compare(main.screenIndicator.message, "Log in...")
            // Straight away: login shown, no password anywhere, chain running.
            compare(screen.emailField.text, demoLogin)
            compare(screen.passwordField.text, "")
            compare(zd_profile_manager.getCloudLoginAndPassword().password, "")
            tryCompare(testRoot, "screenName", "CameraListScreen", 20000)
            compare(chainRequests(), chain)
            compare(shownText, "")
            verify(zd_profile_manager.getCameraList().length > 0)
            // The sign-in screen, replaced while it slid in, acts on no later
            // answer of its methods.
            answers.target = cloud_api_manager
            answers.clear()
            zd_profile_manager.setCloudLoginAndPassword(demoLogin, "not-the-password")
            cloud_api_manager.callMethod(CloudApiManager.M_GET_ACCESS_TOKEN)
            answers.wait(20000)
            zd_profile_manager.setCloudLoginAndPassword(demoLogin, "")
            wait(100)
            compare(shownText, "")
            compare(screenName, "CameraListScreen")
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_refused_refresh_shows_the_form() {
            signInOnce()
            player_test.revokeCloudTokens(demoLogin)
            var screen = openRoot()
            tryCompare(testRoot, "shownText", "Invalid refresh token", 20000)
            compare(main.screenIndicator.message, "")
            compare(screen.emailField.text, demoLogin)
            compare(screen.passwordField.text, "")
            compare(chainRequests(), ["POST /oauth/v2/token"])
            keyboardAt(screen.passwordField.input)
            // The refused token is dropped: the next start waits for the password.
            var remembered = zd_profile_manager.getRememberCloudLoginAndPassword()
            compare(remembered.login, demoLogin)
            verify(!remembered.hasToken)
            press(Qt.Key_Return)
            closeRoot()
            screen = openRoot()
            compare(main.screenIndicator.message, "")
            compare(screen.emailField.text, demoLogin)
            keyboardAt(screen.passwordField.input)
            wait(200)
            compare(chainRequests(), [])
            // The typed password still signs in, with the password grant.
            press(Qt.Key_Return)
            compare(shownText, "")
            screen.passwordField.text = demoPassword
            press(Qt.Key_Enter)
            tryCompare(testRoot, "screenName", "CameraListScreen", 20000)
            compare(chainRequests(), chain)
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_refused_password_stops_at_the_token() {
            var screen = openRoot()
            player_test.clearCloudRequests()
            fillAndLogIn(demoLogin, "not-the-password")
            tryCompare(testRoot, "shownText", "Incorrect Username or Password", 20000)
            compare(main.screenIndicator.message, "")
            compare(chainRequests(), ["POST /oauth/v2/token"])
            compare(screen.emailField.text, demoLogin)
            compare(screen.passwordField.text, "not-the-password")
            // Return closes the message first and signs in no further.
            keyboardAt(screen.passwordField.input)
            press(Qt.Key_Return)
            compare(shownText, "")
            compare(main.message, false)
            wait(200)
            compare(chainRequests(), [])
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_device_info_failure_ends_the_sign_in() {
            var screen = openRoot()
            player_test.clearCloudRequests()
            player_test.addCloudFault("/api/users/me/device-info", 404, "Device refused", 0, 1)
            fillAndLogIn(demoLogin, demoPassword)
            tryCompare(testRoot, "shownText", "Device refused", 20000)
            compare(main.screenIndicator.message, "")
            compare(chainRequests(), chain.slice(0, 2))
            compare(screen.passwordField.text, demoPassword)
            compare(screenName, "LoginScreen")
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_camera_list_errors_data() {
            return [
                { tag: "503 opens the list", status: 503, message: "", opens: true },
                // The cloud's text is shown as written, never as markup.
                { tag: "404 clears the password", status: 404, message: "Account <b>has</b> no cameras & <img src=\"x.png\">",
                  opens: false },
            ]
        }
        function test_camera_list_errors(row) {
            var screen = openRoot()
            player_test.clearCloudRequests()
            player_test.addCloudFault("/api/users/me/cameras", row.status, row.message, 0, 1)
            fillAndLogIn(demoLogin, demoPassword)
            tryVerify(function () { return shownText !== "" }, 20000)
            if (row.message !== "") {
                compare(shownText, row.message)
                compare(findChild(main.messageShower.item, "messageText").textFormat, Text.PlainText)
            }
            compare(main.screenIndicator.message, "")
            compare(chainRequests(), chain)
            if (row.opens) {
                tryCompare(testRoot, "screenName", "CameraListScreen", 20000)
            } else {
                wait(300)
                compare(screenName, "LoginScreen")
                compare(screen.passwordField.text, "")
                compare(screen.emailField.text, demoLogin)
            }
            compare(player_test.takeQmlWarnings(), [])
        }

        // Only a camera list that did not come in time falls back to the
        // profile kept on this machine, and only for its own password.
        function test_camera_list_time_out_falls_back_to_the_stored_profile() {
            signInOnce() // keeps demo's profile for demo-password
            var cases = [
                { login: demoLogin, password: demoPassword, offline: true },
                // The cloud took a new password that this machine never kept.
                { login: demoLogin, password: "changed-elsewhere", offline: false },
                { login: "friend@zelvo.test", password: "friend-password", offline: false },
            ]
            verify(player_test.loadCloudSeed(JSON.stringify(
                { "accounts": [{ "email": demoLogin, "password": demoPassword }] })))
            for (var i = 0; i < cases.length; ++i) {
                var c = cases[i]
                if (c.password === "changed-elsewhere")
                    verify(player_test.loadCloudSeed(JSON.stringify(
                        { "accounts": [{ "email": demoLogin, "password": c.password }] })))
                zd_profile_manager.rememberCloudLoginAndPassword("", "")
                zd_profile_manager.logout()
                verify(player_test.useCloudFront("", 2500))
                var screen = openRoot()
                player_test.clearCloudRequests()
                player_test.addCloudFault("/api/users/me/cameras", 0, "", 10000, 1)
                fillAndLogIn(c.login, c.password)
                tryVerify(function () { return shownText !== "" }, 20000, c.login + " " + c.password)
                compare(chainRequests(), chain)
                if (c.offline) {
                    compare(shownText, "OFFLINE")
                    tryCompare(testRoot, "screenName", "CameraListScreen", 20000)
                    verify(zd_profile_manager.getCameraList().length > 0, "the kept cameras are shown")
                } else {
                    compare(shownText, "Incorrect Username or Password")
                    compare(screenName, "LoginScreen")
                    compare(screen.passwordField.text, "")
                }
                compare(main.screenIndicator.message, "")
                closeRoot()
                player_test.clearCloudFaults()
            }
            verify(player_test.loadCloudSeed(JSON.stringify(
                { "accounts": [{ "email": demoLogin, "password": demoPassword }] })))
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_remembered_sign_in_time_out_says_the_cloud_is_silent() {
            signInOnce()
            verify(player_test.useCloudFront("", 2500))
            player_test.addCloudFault("/api/users/me/cameras", 0, "", 10000, 1)
            var screen = openRoot()
            tryVerify(function () { return shownText !== "" }, 20000)
            compare(shownText, "Please check your Internet connection")
            compare(screenName, "LoginScreen")
            compare(main.screenIndicator.message, "")
            compare(screen.emailField.text, demoLogin)
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_slow_update_check_still_reaches_the_list() {
            player_test.setUpdateCheckDelayMs(1500)
            openRoot()
            fillAndLogIn(demoLogin, demoPassword)
            tryCompare(main.screenIndicator, "message", "Checking updates...", 20000)
            compare(screenName, "LoginScreen")
            tryCompare(testRoot, "screenName", "CameraListScreen", 20000)
            compare(main.screenIndicator.message, "")
            compare(shownText, "")
            compare(player_test.takeQmlWarnings(), [])
        }

        // A cloud that never answers the firmware list does not hold the
        // sign-in: the camera list is shown while the list is still asked for.
        function test_silent_firmware_list_does_not_hold_the_sign_in() {
            player_test.addCloudFault("/api/system/firmware", 0, "", 60000, 1)
            var asked = player_test.cloudRequests("/api/system/firmware").length
            firmwareChecked.clear()
            openRoot()
            fillAndLogIn(demoLogin, demoPassword)
            tryCompare(testRoot, "screenName", "CameraListScreen", 20000)
            tryVerify(function () { return player_test.cloudRequests("/api/system/firmware").length > asked }, 20000)
            compare(firmwareChecked.count, 0)
            compare(main.screenIndicator.message, "")
            compare(player_test.takeQmlWarnings(), [])
        }

        // No network: the sign-in ends at the token with the client's text,
        // even with a kept profile (the offline path needs a cloud that
        // answered the first two steps).
        function test_unreachable_cloud() {
            signInOnce()
            zd_profile_manager.rememberCloudLoginAndPassword("", "")
            zd_profile_manager.logout()
            verify(player_test.useCloudFront(player_test.refusedCloudUrl(), 30000))
            var screen = openRoot()
            fillAndLogIn(demoLogin, demoPassword)
            tryCompare(testRoot, "shownText", "Please check your Internet connection", 20000)
            compare(main.screenIndicator.message, "")
            compare(screenName, "LoginScreen")
            compare(screen.passwordField.text, demoPassword)
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_demo_hint_data() {
            return [
                { tag: "absent", hint: "" },
                { tag: "plain", hint: "Demo account: demo@zelvo.test / demo-password" },
                { tag: "markup shown as written", hint: "Demo <b>account</b> &amp; <a href='x'>x</a>" },
            ]
        }
        function test_demo_hint(row) {
            player_test.setStoredText("demoSignInHint", row.hint)
            var screen = openRoot()
            var hint = findChild(screen, "demoHint")
            verify(hint)
            compare(hint.visible, row.hint !== "")
            if (row.hint !== "") {
                compare(hint.text, row.hint)
                compare(hint.textFormat, Text.PlainText)
            }
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_demos_button_data() {
            return [
                { tag: "list", fault: 0, opens: true },
                { tag: "error", fault: 404, opens: false },
            ]
        }
        function test_demos_button(row) {
            var screen = openRoot()
            // A short delay keeps the busy notice up long enough to be seen.
            player_test.addCloudFault("/api/demos", row.fault, "No demos today", 300, 1)
            mouseClick(findChild(screen, "demosButton"))
            compare(main.screenIndicator.message, "Load demo list...")
            if (row.opens) {
                tryCompare(testRoot, "screenName", "DemoListScreenPublic", 20000)
                compare(shownText, "")
            } else {
                tryCompare(testRoot, "shownText", "No demos today", 20000)
                compare(screenName, "LoginScreen")
            }
            compare(main.screenIndicator.message, "")
            compare(player_test.takeQmlWarnings(), [])
        }

        // Signing out leaves nothing of the first account to the next one:
        // not in the fields, the remembered sign-in or the registry, even when
        // the next camera list fails and the list opens on what is kept.
        function test_sign_out_then_next_user() {
            openRoot()
            fillAndLogIn(demoLogin, demoPassword)
            tryCompare(testRoot, "screenName", "CameraListScreen", 20000)
            tryCompare(main.screenIndicator, "message", "", 20000)
            verify(zd_profile_manager.getSharedCameraList().length > 0)
            main.basicScreen.header.profileMenu.logOut()
            tryCompare(testRoot, "screenName", "LoginScreen", 5000)
            settle()
            var screen = loginScreen()
            compare(screen.emailField.text, "")
            compare(screen.passwordField.text, "")
            compare(main.screenIndicator.message, "")
            var remembered = zd_profile_manager.getRememberCloudLoginAndPassword()
            compare(remembered.login, "")
            verify(!remembered.hasToken)
            compare(zd_profile_manager.getCameraList().length, 0)
            compare(zd_profile_manager.getSharedCameraList().length, 0)

            player_test.addCloudFault("/api/users/me/cameras", 503, "", 0, 1)
            fillAndLogIn("friend@zelvo.test", "friend-password")
            tryCompare(testRoot, "screenName", "CameraListScreen", 20000)
            compare(zd_profile_manager.getCloudLoginAndPassword().login, "friend@zelvo.test")
            compare(zd_profile_manager.getRememberCloudLoginAndPassword().login, "friend@zelvo.test")
            // The first account's own "Garden" and the "Workshop" shared with
            // it (the friend's own camera) are nowhere among the shared ones.
            var titles = zd_profile_manager.getCameraList().concat(zd_profile_manager.getSharedCameraList())
                    .filter(function (c) { return c.is_shared || c.title === "Garden" })
                    .map(function (c) { return c.title })
            verify(titles.indexOf("Garden") < 0 && titles.indexOf("Workshop") < 0, JSON.stringify(titles))
            compare(player_test.takeQmlWarnings(), [])
        }

        // A message with markup characters keeps its line breaks in the box.
        function test_message_box_keeps_line_breaks_of_escaped_text() {
            openRoot()
            main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml",
                                         { "message": "a<b\nsecond line\n" })
            var text = findChild(main.messageShower.item, "messageText")
            tryVerify(function () { return text.lineCount === 2 }, 5000, "lines: " + text.lineCount)
            main.messageShower.source = ""
            compare(player_test.takeQmlWarnings(), [])
        }

        // A call of the first account still running at sign-out does not
        // hold up the next sign-in.
        function test_sign_out_during_a_call_leaves_the_next_sign_in_free() {
            openRoot()
            fillAndLogIn(demoLogin, demoPassword)
            tryCompare(testRoot, "screenName", "CameraListScreen", 20000)
            tryCompare(main.screenIndicator, "message", "", 20000)
            player_test.addCloudFault("/api/users/me", 0, "", 8000, 1)
            cloud_api_manager.callMethod(CloudApiManager.M_GET_USER, {})
            wait(300)
            main.basicScreen.header.profileMenu.logOut()
            tryCompare(testRoot, "screenName", "LoginScreen", 5000)
            settle()
            findChild(loginScreen(), "answerBound").interval = 4000
            fillAndLogIn("friend@zelvo.test", "friend-password")
            tryCompare(testRoot, "screenName", "CameraListScreen", 20000)
            compare(shownText, "")
            compare(zd_profile_manager.getCloudLoginAndPassword().login, "friend@zelvo.test")
            compare(player_test.takeQmlWarnings(), [])
        }

        // Answers of calls the screen did not make (a camera list the page
        // asked for before signing out) change nothing.
        function test_answers_of_other_calls_are_left_alone() {
            openRoot()
            answers.target = cloud_api_manager
            answers.clear()
            player_test.addCloudFault("/api/users/me/cameras", 503, "", 0, 1)
            cloud_api_manager.callMethod(CloudApiManager.M_GET_CAMERA_LIST)
            answers.wait(20000)
            cloud_api_manager.callMethod(CloudApiManager.M_GET_PUBLIC_CAMERA_LIST, {})
            answers.wait(20000)
            wait(300)
            compare(screenName, "LoginScreen")
            compare(shownText, "")
            compare(player_test.takeQmlWarnings(), [])
        }

        // The client drops a call made while another one runs: the sign-in
        // still ends, at the screen's own bound, and the next one works.
        function test_dropped_call_ends_in_a_message() {
            var screen = openRoot()
            findChild(screen, "answerBound").interval = 1500
            answers.target = cloud_api_manager
            answers.clear()
            player_test.addCloudFault("/api/users/me/resetting", 0, "", 5000, 1)
            cloud_api_manager.callMethod(CloudApiManager.M_RESET_PASSWORD, { "email": demoLogin })
            wait(200)
            fillAndLogIn(demoLogin, demoPassword)
            tryCompare(testRoot, "shownText", "Please check your Internet connection", 20000)
            compare(main.screenIndicator.message, "")
            compare(screenName, "LoginScreen")
            answers.wait(20000)
            compare(answers.count, 1, "the dropped call never answers")
            main.messageShower.source = ""
            mouseClick(screen.loginButton)
            tryCompare(testRoot, "screenName", "CameraListScreen", 20000)
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_links() {
            var screen = openRoot()
            mouseClick(findChild(screen, "termsLink"))
            mouseClick(findChild(screen, "privacyLink"))
            var urls = player_test.openedUrls
            compare(urls.slice(urls.length - 2), ["https://cloud.zelvo.example/legal/terms-of-service",
                                                  "https://cloud.zelvo.example/legal/privacy-policy"])
            mouseClick(findChild(screen, "forgotPasswordLink"))
            tryCompare(testRoot, "screenName", "ResetPasswordScreen")
            main.mainStackView.back("qrc:/qml/LoginScreen.qml")
            tryCompare(testRoot, "screenName", "LoginScreen")
            settle()
            mouseClick(findChild(main.stackViewRoot.currentItem, "signUpLink"))
            tryCompare(testRoot, "screenName", "CreateAccountScreen")
            compare(player_test.takeQmlWarnings(), [])
        }
    }
}

import QtQuick 2.15
import QtTest 1.15
import CppImport 1.0

// The settings page, the cloud recording and plan screens and the camera
// sharing screens in the real root window, against the simulated cloud
// through the real cloud client and the simulated video platform through
// the real sign-in (the test plays the web browser).
Item {
    id: testRoot
    width: 1200
    height: 700

    property var main: null
    readonly property string shownText: main && main.messageShower.item ? main.messageShower.item.message : ""

    SignalSpy { id: cloudAnswers; target: cloud_api_manager; signalName: "methodAnswered" }

    TestCase {
        name: "SettingsPages"
        when: windowShown

        readonly property string planLogin: "pages-plan@zelvo.test"
        readonly property string shareLogin: "pages-share@zelvo.test"

        // Each test starts from the same accounts, plans and shares.
        function seed() {
            verify(player_test.loadCloudSeed(JSON.stringify({
                "accounts": [
                    { "email": planLogin, "password": "pw-plan", "plan_hours": 72, "plan_id": 2,
                      "plan_cost": "$8.99", "card_mask": "**** **** **** 4242", "bonus_hours": 6 },
                    { "email": shareLogin, "password": "pw-share" },
                    { "email": "pages-friend@zelvo.test", "password": "pw-friend" }
                ],
                "cameras": [
                    { "id": 4101, "owner": planLogin, "title": "Hall", "storage": 26 },
                    { "id": 4102, "owner": planLogin, "title": "Porch", "storage": 26 },
                    { "id": 4103, "owner": planLogin, "title": "Yard", "storage": 26 },
                    { "id": 4201, "owner": shareLogin, "title": "Shop", "storage": 0,
                      "shared_with": [{ "email": "pages-friend@zelvo.test", "name": "Friend",
                                        "permissions": ["record_video", "two_way_talk"] }] }
                ]
            })))
        }

        function init() {
            seed()
            player_test.clearCloudFaults()
            player_test.scriptVideoPlatform({})
            player_test.takeQmlWarnings()
        }

        function cleanup() {
            if (main) {
                main.destroy()
                main = null
                wait(0)
            }
            social_network_manager.logoutYoutube()
            social_network_manager.logoutFacebook()
            zd_profile_manager.setNewPathToSnapshots(player_test.photoFolder)
        }

        function call(method, data) {
            var before = cloudAnswers.count
            cloud_api_manager.callMethod(method, data)
            tryVerify(function () {
                for (var i = before; i < cloudAnswers.count; ++i)
                    if (cloudAnswers.signalArguments[i][0] === method)
                        return true
                return false
            }, 20000)
            for (var j = cloudAnswers.count - 1; j >= before; --j)
                if (cloudAnswers.signalArguments[j][0] === method)
                    return cloudAnswers.signalArguments[j][1]
            return null
        }
        function signIn(login, password) {
            zd_profile_manager.setCloudLoginAndPassword(login, password)
            compare(call(CloudApiManager.M_GET_ACCESS_TOKEN, {}).result, CloudApiManager.M_SUCCESS)
            compare(call(CloudApiManager.M_GET_CAMERA_LIST, {}).result, CloudApiManager.M_SUCCESS)
        }
        function openRoot() {
            var component = Qt.createComponent("qrc:/qml/main.qml")
            compare(component.status, Component.Ready, component.errorString())
            main = component.createObject(testRoot)
            verify(main)
            tryCompare(main.stackViewRoot, "busy", false, 5000)
        }
        function openSettings(login, password) {
            openRoot()
            signIn(login, password)
            main.loaderSettingsScreen.source = "qrc:/qml/SettingsAccountScreen.qml"
            var page = main.loaderSettingsScreen.item
            verify(page && page.objectName === "SettingsAccountScreen")
            return page
        }
        function closeMessage() {
            if (main.messageShower.item)
                mouseClick(findChild(main.messageShower.item, "okButton"))
            compare(main.messageShower.source, "")
        }
        function idle() {
            tryCompare(main.screenIndicator, "message", "", 20000)
        }
        // Scrolls the item's page until it is in the window, then clicks it.
        function click(item) {
            verify(item && item.visible, "shown")
            var flick = item.parent
            while (flick && (flick.contentY === undefined || !flick.interactive))
                flick = flick.parent
            if (flick) {
                // Columns place their children when the frame is drawn.
                waitForRendering(flick)
                var top = item.mapToItem(flick.contentItem, 0, 0).y
                flick.contentY = Math.max(0, Math.min(top - 20, flick.contentHeight - flick.height))
                waitForRendering(flick)
            }
            mouseClick(item)
        }
        function loaded(name) {
            tryVerify(function () {
                return main.loaderSettingsScreen.item && main.loaderSettingsScreen.item.objectName === name
            }, 20000, name)
            idle()
            return main.loaderSettingsScreen.item
        }

        // ---- account settings ----

        function test_page_rows_and_folders() {
            var page = openSettings(planLogin, "pw-plan")
            compare(page.title, "Settings")
            compare(findChild(page, "loginText").text, planLogin)
            verify(page.accountGroup.visible)
            verify(page.buildLine.visible, "the build number is set")
            verify(!page.codecLines.visible, "no codec lines off Windows")
            verify(!page.updateGroup.visible)
            verify(page.facebookConnect.visible)
            verify(page.youtubeConnect.visible)
            verify(!page.facebookAccount.visible)

            // A chosen folder is stored as a path, its escapes undone.
            page.folderChosen(true, "file://" + player_test.tempPath + "/My%20Photos")
            compare(zd_profile_manager.getPathToVideoAndPhotos().pathToPhoto, player_test.tempPath + "/My Photos")
            compare(findChild(page, "photoFolder").text, player_test.tempPath + "/My Photos")

            // A newer program: the download's progress, its error and Stop.
            player_test.setNewVersionAvailable(true)
            main.loaderSettingsScreen.source = ""
            main.loaderSettingsScreen.source = "qrc:/qml/SettingsAccountScreen.qml"
            page = main.loaderSettingsScreen.item
            verify(page.updateGroup.visible)
            click(page.installButton)
            verify(page.downloading)
            update_manager.progressChanged(200, 50)
            compare(findChild(page, "progressText").text, "50kb/200kb")
            update_manager.downloadError()
            compare(shownText, "Download error")
            verify(!page.downloading)
            closeMessage()
            player_test.setNewVersionAvailable(false)

            // Close leaves the page; the sub-screen's back returns to the list.
            click(findChild(page, "changePasswordLink"))
            compare(page.title, "Change password")
            click(findChild(page, "backButton"))
            compare(page.title, "Settings")
            click(findChild(page, "closeButton"))
            compare(main.loaderSettingsScreen.source, "")
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_log_out_forgets_the_sign_in() {
            var page = openSettings(planLogin, "pw-plan")
            zd_profile_manager.rememberCloudLoginAndPassword(planLogin, "pw-plan")
            verify(zd_profile_manager.getRememberCloudLoginAndPassword().hasToken)
            click(findChild(page, "logOutButton"))
            compare(main.loaderSettingsScreen.source, "")
            tryCompare(main.stackViewRoot.currentItem, "objectName", "LoginScreen")
            var remembered = zd_profile_manager.getRememberCloudLoginAndPassword()
            compare(remembered.login, "")
            verify(!remembered.hasToken)
            compare(zd_profile_manager.getCloudLoginAndPassword().login, "")
            compare(player_test.takeQmlWarnings(), [])
        }

        // ---- video platforms ----

        function test_youtube_and_facebook_sign_in() {
            var page = openSettings(planLogin, "pw-plan")
            var overlay = findChild(main, "SocialSignInScreen")
            click(page.youtubeConnect)
            verify(overlay.visible, "the screen says the browser has the sign-in")
            verify(!page.youtubeConnect.enabled)
            verify(!page.facebookConnect.enabled)
            var address = player_test.openedUrls[player_test.openedUrls.length - 1]
            verify(address.indexOf("code_challenge=") > 0, address)
            player_test.followSignIn()
            tryVerify(function () { return player_test.signInPage.indexOf("You are signed in to YouTube") >= 0 },
                      20000, player_test.signInPage)
            tryVerify(function () { return page.youtubeAccount.visible }, 20000)
            verify(!overlay.visible)
            compare(social_network_manager.googleName, "viewer@video.test")
            compare(findChild(page.youtubeAccount, "youtubeSignOut").text, "Sign Out")
            verify(player_test.storeHas(planLogin + "_google_refresh_token"))

            click(page.facebookConnect)
            player_test.followSignIn()
            tryVerify(function () { return page.facebookAccount.visible }, 20000)
            compare(shownText, "")

            // The next opening finds both kept sign-ins without a browser.
            var opened = player_test.openedUrls.length
            social_network_manager.endSession()
            verify(page.youtubeConnect.visible)
            main.loaderSettingsScreen.source = ""
            main.loaderSettingsScreen.source = "qrc:/qml/SettingsAccountScreen.qml"
            page = main.loaderSettingsScreen.item
            tryVerify(function () { return page.youtubeAccount.visible && page.facebookAccount.visible }, 20000)
            compare(player_test.openedUrls.length, opened)

            click(findChild(page.youtubeAccount, "youtubeSignOut"))
            verify(page.youtubeConnect.visible)
            verify(!player_test.storeHas(planLogin + "_google_refresh_token"))
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_sign_in_failures_data() {
            return [
                { tag: "token answer without its token", script: { "tokenWithoutAccess": true },
                  text: "answer was incomplete" }
            ]
        }
        function test_sign_in_failures(row) {
            var page = openSettings(planLogin, "pw-plan")
            player_test.scriptVideoPlatform(row.script)
            click(page.youtubeConnect)
            player_test.followSignIn()
            tryVerify(function () { return shownText !== "" }, 20000)
            verify(shownText.indexOf(row.text) >= 0, shownText)
            verify(page.youtubeConnect.visible && page.youtubeConnect.enabled)
            verify(!player_test.storeHas(planLogin + "_google_refresh_token"))
            closeMessage()

            // An answer of another sign-in is refused by the browser's page
            // and leaves this one waiting; Cancel on the screen ends it.
            player_test.scriptVideoPlatform({ "wrongState": true })
            click(page.youtubeConnect)
            var overlay = findChild(main, "SocialSignInScreen")
            verify(overlay.visible)
            player_test.followSignIn()
            tryVerify(function () { return player_test.signInPage.indexOf("does not belong") >= 0 }, 20000,
                      player_test.signInPage)
            verify(overlay.visible)
            verify(social_network_manager.browserSignIn)
            compare(shownText, "")
            player_test.scriptVideoPlatform({})
            click(findChild(overlay, "cancelSignIn"))
            verify(!overlay.visible)
            verify(page.youtubeConnect.enabled)
            compare(shownText, "")
            // Escape does the same, and the keys go back to the page.
            click(page.youtubeConnect)
            verify(overlay.visible)
            tryVerify(function () { return overlay.activeFocus }, 5000)
            keyClick(Qt.Key_Escape)
            verify(!overlay.visible)
            tryVerify(function () { return page.activeFocus }, 5000, "the page has the keys again")
        }

        // ---- cloud recording and plan ----

        function test_storage_split_and_plan_change() {
            var page = openSettings(planLogin, "pw-plan")
            click(findChild(page, "editPlanLink"))
            tryCompare(page, "title", "Cloud Recording", 20000)
            idle()
            var storage = page.subScreenLoader.item
            compare(storage.total, 78)
            compare(storage.storageModel.count, 3)
            verify(findChild(storage, "bonusBadge").visible)
            compare(storage.planButton.textButton, "Manage Plan")

            // One hour more on the first camera comes from the next in order.
            var row = findChild(storage, "storageRow0")
            click(row.upArrow)
            click(row.upArrow)
            compare([storage.storageModel.get(0).storage, storage.storageModel.get(1).storage,
                     storage.storageModel.get(2).storage], [28, 24, 26])
            player_test.clearCloudRequests()
            click(storage.submitButton)
            tryCompare(testRoot, "shownText", "Success", 20000)
            closeMessage()
            compare(page.subScreenLoader.source, "")
            var requests = player_test.cloudRequestsWithBodies("/api/users/me")
            verify(requests[0].indexOf("POST /api/users/me/storage") === 0, requests[0])
            var user = call(CloudApiManager.M_GET_USER, {})
            compare(user.cameras.map(function (c) { return c.camera_storage }), [28, 24, 26])

            // A new plan with a new card: the old subscription goes first.
            click(findChild(page, "editPlanLink"))
            tryCompare(page, "title", "Cloud Recording", 20000)
            idle()
            click(page.subScreenLoader.item.planButton)
            tryCompare(page, "title", "Select Plan", 20000)
            idle()
            var plan = page.subScreenLoader.item
            verify(plan.plansReceived)
            verify(plan.savedCard, "the saved card is offered")
            compare(plan.planModel.count, 3)
            click(plan.changeButton)
            verify(!plan.savedCard)
            plan.choosePlan(2)
            plan.cardField.text = "4111111111111111"
            plan.cvvField.text = "123"
            plan.firstNameField.text = "Ann & Co"
            plan.lastNameField.text = "Lee"
            plan.zipField.text = "12345"
            // A new card's expiry starts on this month, which is accepted.
            compare(plan.year, new Date().getFullYear())
            compare(plan.monthIndex, new Date().getMonth())
            plan.year = 2016
            click(plan.submitButton)
            compare(findChild(plan, "errorText").text, "Expiration date is invalid")
            plan.year = new Date().getFullYear() + 1
            plan.monthIndex = 2
            player_test.clearCloudRequests()
            click(plan.submitButton)
            tryCompare(page, "title", "Cloud Recording", 20000)
            idle()
            requests = player_test.cloudRequestsWithBodies("/api/users/me/subscribe")
            compare(requests.length, 2)
            verify(requests[0].indexOf("DELETE /api/users/me/subscribe") === 0, requests[0])
            verify(requests[1].indexOf("POST /api/users/me/subscribe") === 0, requests[1])
            verify(requests[1].indexOf("first_name=Ann%20%26%20Co") > 0, requests[1])
            verify(requests[1].indexOf("expiration_date=" + (new Date().getFullYear() + 1) + "-03-01") > 0, requests[1])
            compare(page.subScreenLoader.item.planHours, 168)
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_plan_checks() {
            var page = openSettings(planLogin, "pw-plan")
            page.subScreenLoader.setSource("qrc:/qml/CloudPlanScreen.qml",
                                           { "settingsPlan": { "is_custom": false, "hours": 0, "trial": 0, "id": 0 },
                                             "canUseTrial": 0 })
            var plan = page.subScreenLoader.item
            tryVerify(function () { return plan.plansReceived }, 20000)
            idle()
            // The expiry month's arrows wrap between "Jan" and "Dec", in
            // English whatever the system's language.
            var month = findChild(plan, "monthField")
            plan.monthIndex = 0
            month.down()
            compare(month.text, "Dec")
            month.up()
            compare(month.text, "Jan")
            month.up(); month.up()
            compare(month.text, "Mar")
            // The trial plan shows its offer while the trial can be used.
            verify(findChild(plan, "planRow0").offerLine.visible)
            verify(!findChild(plan, "planRow1").offerLine.visible)
            // The cost check, first failing rule wins.
            var cases = [["", "Enter number"], ["721", "720 Limit"], ["11", "12 hours minimum"]]
            for (var i = 0; i < cases.length; ++i) {
                plan.hoursField.text = cases[i][0]
                click(plan.costButton)
                compare(findChild(plan, "costText").text, cases[i][1])
            }
            plan.hoursField.text = "100"
            click(plan.costButton)
            tryCompare(findChild(plan, "costText"), "text", "$12.00", 20000)
            // The submit checks, in their order.
            var checks = [
                [function () { plan.cardField.text = "4111" }, "Card number must contain 16 digits"],
                [function () { plan.cardField.text = "4111111111111111"; plan.year = 2099 }, "CVV number must contain 3 digits"],
                [function () { plan.cvvField.text = "123" }, "Enter First Name"],
                [function () { plan.firstNameField.text = "A" }, "Enter Last Name"],
                [function () { plan.lastNameField.text = "B" }, "Postal Code must contain 5 digits"],
                [function () { plan.zipField.text = "12345"; plan.chooseCustom(); plan.hoursField.text = "800" }, "720 hours maximum"]
            ]
            player_test.clearCloudRequests()
            for (var j = 0; j < checks.length; ++j) {
                checks[j][0]()
                click(plan.submitButton)
                compare(findChild(plan, "errorText").text, checks[j][1])
            }
            compare(player_test.cloudRequests("/api/").length, 0, "input errors never reach the cloud")
            compare(player_test.takeQmlWarnings(), [])
        }

        // The saved card sends only its code, the plan and the hours; a new
        // card whose old plan cannot be removed makes no second plan.
        function test_saved_card_and_failed_removal() {
            var page = openSettings(planLogin, "pw-plan")
            var open = function () {
                page.subScreenLoader.setSource("qrc:/qml/CloudPlanScreen.qml", {
                    "settingsPlan": { "is_custom": false, "hours": 72, "trial": 6, "id": 2 }, "canUseTrial": 1 })
                var plan = page.subScreenLoader.item
                tryVerify(function () { return plan.plansReceived && plan.savedCard }, 20000)
                idle()
                verify(findChild(plan, "bonusBadge").visible)
                verify(!findChild(plan, "planRow0").offerLine.visible, "no offer once the trial is used")
                return plan
            }
            var plan = open()
            click(plan.changeButton)
            plan.cardField.text = "4111111111111111"
            plan.cvvField.text = "123"
            plan.firstNameField.text = "Ann"
            plan.lastNameField.text = "Lee"
            plan.zipField.text = "12345"
            plan.year = new Date().getFullYear() + 1
            player_test.addCloudFault("/api/users/me/subscribe", 500, "", 0, 1)
            player_test.clearCloudRequests()
            click(plan.submitButton)
            tryVerify(function () { return shownText !== "" }, 20000)
            verify(shownText.indexOf("could not be removed, so the new one was not created") >= 0, shownText)
            closeMessage()
            idle()
            var requests = player_test.cloudRequests("/api/users/me/subscribe")
            compare(requests, ["DELETE /api/users/me/subscribe"])
            compare(page.subScreenLoader.item, plan, "the form stays")

            plan = open()
            plan.choosePlan(2)
            plan.cvvField.text = "321"
            player_test.clearCloudRequests()
            click(plan.submitButton)
            tryCompare(page, "title", "Cloud Recording", 20000)
            idle()
            requests = player_test.cloudRequestsWithBodies("/api/users/me/subscribe")
            compare(requests, ["POST /api/users/me/subscribe card_code=321&plan=3&hours=168"])
            compare(page.subScreenLoader.item.planHours, 168)
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_resplit_terminates() {
            openRoot()
            main.loaderSettingsScreen.setSource("qrc:/qml/CloudRecordingScreen.qml", {
                "payment": {}, "trial": 0, "subscription": { "plan": { "hours": 0 } }, "bonus_hours": 5,
                "onHeader": true,
                "cameras": [{ "id": 1, "title": "A", "camera_storage": 40 }, { "id": 2, "title": "B", "camera_storage": 0 },
                            { "id": 3, "title": "C", "camera_storage": 0 }] })
            var screen = main.loaderSettingsScreen.item
            compare(screen.total, 5)
            verify(findChild(screen, "planCircle").shownText.indexOf("NO PLAN") >= 0)
            verify(!screen.removeButton.visible)
            // The service's split exceeds the total with the others at 0.
            screen.step(0, -1)
            compare(screen.storageModel.get(0).storage, 5)
            screen.slide(1, 3)
            compare([screen.storageModel.get(0).storage, screen.storageModel.get(1).storage,
                     screen.storageModel.get(2).storage], [2, 3, 0])

            // One camera: nothing to split.
            main.loaderSettingsScreen.setSource("qrc:/qml/CloudRecordingScreen.qml", {
                "payment": { "suspended": true }, "trial": 0, "subscription": { "plan": { "hours": 24 } },
                "bonus_hours": 0, "onHeader": true, "cameras": [{ "id": 1, "title": "A", "camera_storage": 24 }] })
            screen = main.loaderSettingsScreen.item
            verify(!findChild(screen, "storageRow0").upArrow.enabled)
            verify(!findChild(screen, "storageRow0").slider.enabled)
            verify(findChild(screen, "planCircle").shownText.indexOf("YOUR PLAN IS NOT PAID") >= 0)
            click(findChild(screen, "closeButton"))
            compare(main.loaderSettingsScreen.source, "")
        }

        // ---- sharing ----

        function test_invite_and_remove_a_share() {
            openRoot()
            signIn(shareLogin, "pw-share")
            main.loaderSettingsScreen.setSource("qrc:/qml/ShareCameraUsers.qml", { "urlPreview": "", "idCameras": 4201 })
            var users = main.loaderSettingsScreen.item
            compare(users.usersModel.count, 1)
            verify(findChild(users, "usersHeading").visible)
            click(users.addButton)
            var form = main.loaderSettingsScreen.item
            compare(form.objectName, "ShareCameraSettings")
            verify(!form.inviteButton.enabled)
            form.nameField.text = "   "
            form.emailField.text = "new@zelvo.test"
            verify(!form.inviteButton.enabled, "a name of blanks")
            form.nameField.text = "  New Guest "
            form.emailField.text = " new@zelvo.test "
            verify(form.inviteButton.enabled)
            verify(form.dateInFuture(), "the expiry starts on a date ahead")
            // Today is refused, tomorrow goes.
            var today = new Date()
            form.datePicker.year = today.getFullYear()
            form.datePicker.monthIndex = today.getMonth()
            form.datePicker.day = today.getDate()
            player_test.clearCloudRequests()
            click(form.inviteButton)
            compare(shownText, "You should set the date in future")
            closeMessage()
            compare(player_test.cloudRequests("/api/").length, 0)
            var tomorrow = new Date(today.getTime() + 24 * 3600 * 1000)
            form.datePicker.year = tomorrow.getFullYear()
            form.datePicker.monthIndex = tomorrow.getMonth()
            form.datePicker.day = tomorrow.getDate()
            form.recordBox.checked = true
            // A pasted page of text as the name: the service refuses the
            // request for its size, and the user reads what is wrong.
            form.nameField.text = new Array(10001).join("n")
            click(form.inviteButton)
            tryCompare(testRoot, "shownText", "A name or address you entered is too long for the service", 20000)
            closeMessage()
            compare(main.loaderSettingsScreen.item, form)
            form.nameField.text = "  New Guest "
            player_test.clearCloudRequests()
            click(form.inviteButton)
            loaded("ShareCameraUsers")
            var posted = player_test.cloudRequestsWithBodies("/api/users/me/cameras/4201/share")
            verify(posted[0].indexOf("POST") === 0, posted[0])
            var date = (tomorrow.getDate() < 10 ? "0" : "") + tomorrow.getDate() + "-"
                    + (tomorrow.getMonth() < 9 ? "0" : "") + (tomorrow.getMonth() + 1) + "-" + tomorrow.getFullYear()
            verify(posted[0].indexOf("expirationDate=" + date) > 0, posted[0])
            verify(posted[0].indexOf("name=New%20Guest&") > 0 || posted[0].indexOf("name=New%20Guest") > 0, posted[0])
            verify(posted[0].indexOf("email=new%40zelvo.test") > 0, posted[0])
            users = main.loaderSettingsScreen.item
            compare(users.usersModel.count, 2)

            // Apply sends only the recording right; Remove takes the row away.
            var friend = users.usersModel.get(0).email === "pages-friend@zelvo.test" ? 0 : 1
            users.manage(friend)
            form = main.loaderSettingsScreen.item
            verify(form.changeMode)
            compare(form.nameField.text, "Friend")
            verify(form.recordBox.checked)
            player_test.clearCloudRequests()
            click(form.applyButton)
            loaded("ShareCameraUsers")
            var put = player_test.cloudRequestsWithBodies("/api/users/me/cameras/4201/share")[0]
            verify(put.indexOf("PUT") === 0 && put.indexOf("permission[]=record_video") > 0
                   && put.indexOf("two_way_talk") < 0, put)
            main.loaderSettingsScreen.item.manage(friend)
            click(main.loaderSettingsScreen.item.removeButton)
            loaded("ShareCameraUsers")
            users = main.loaderSettingsScreen.item
            compare(users.usersModel.count, 1)
            compare(users.usersModel.get(0).email, "new@zelvo.test")
            click(findChild(users, "closeButton"))
            compare(main.loaderSettingsScreen.source, "")
            compare(player_test.takeQmlWarnings(), [])
        }

        // ---- how-to ----

        function test_how_to_playlist() {
            openRoot()
            main.mainStackView.open("qrc:/qml/HowToScreen.qml")
            var screen = main.stackViewRoot.currentItem
            tryCompare(screen.howToListView, "count", 50, 20000)
            idle()
            var first = screen.playListModel[0]
            compare(first.title, "Video 1")
            verify(first.url.indexOf("https://") === 0, first.url)
            var before = player_test.openedUrls.length
            screen.howToListView.positionViewAtBeginning()
            wait(0)
            mouseClick(findChild(screen.howToListView, "tile0"))
            compare(player_test.openedUrls.length, before + 1)
            // The test host points the watch address at the simulated platform.
            compare(player_test.openedUrls[before], "https://watch.test/watch?v=vid1")
            compare(shownText, "")
            // Without a program that takes the address the user is told,
            // with the address to copy.
            player_test.refuseUrls(true)
            mouseClick(findChild(screen.howToListView, "tile0"))
            player_test.refuseUrls(false)
            compare(shownText, "The link could not be opened: no program on this computer took it.\n"
                    + "https://watch.test/watch?v=vid1")
            compare(player_test.openedUrls.length, before + 1)
            compare(player_test.takeQmlWarnings(), [])
        }

        // The list's busy notice covers the whole window and takes every
        // click: leaving the screen before the list came (it goes, and the
        // answer never reaches it) takes the notice away, as does another
        // screen opened over it; back on it while the list is on its way, the
        // notice shows again until the list comes.
        function test_how_to_left_while_loading() {
            openRoot()
            var loadingText = "Loading play list..."
            main.mainStackView.open("qrc:/qml/HowToScreen.qml")
            compare(main.screenIndicator.message, loadingText)
            main.mainStackView.open("qrc:/qml/AboutScreen.qml")
            compare(main.screenIndicator.message, "")
            verify(!main.screenIndicator.visible)

            var howTo = main.mainStackView.open("qrc:/qml/HowToScreen.qml")
            main.mainStackView.open("qrc:/qml/DemoListScreen.qml", { objectName: "DemoListScreen" })
            compare(main.stackViewRoot.depth, 2, "the how-to screen stays beneath")
            compare(main.screenIndicator.message, "")
            main.mainStackView.open("qrc:/qml/HowToScreen.qml")
            verify(main.stackViewRoot.currentItem === howTo)
            compare(main.screenIndicator.message, howTo.loading ? loadingText : "")
            tryCompare(howTo.howToListView, "count", 50, 20000)
            compare(main.screenIndicator.message, "")
            compare(player_test.takeQmlWarnings(), [])
        }
    }
}

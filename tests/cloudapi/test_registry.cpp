// The account registry: list maps, lookups, rules, local changes, sign-out,
// answers arriving from worker threads and the poll cycle.

#include "RegistryTestKit.h"

#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>
#include <QTimeZone>
#include <thread>

using namespace zdtest;

namespace {

// Calls a function on a thread of its own and waits for it.
void onWorker(const std::function<void()> &work)
{
    // The join keeps references captured by the work valid. It also blocks the calling thread
    // without running its event loop, so whatever the worker queued for that thread is still
    // waiting when this returns. Several tests depend on that gap.
    std::thread(work).join();
}

// Counts the calls and never answers by itself. A test emits cameraListGetted when it wants an
// answer to arrive, which puts the timing of the cycle in the test's hands.
class FakePoller : public CameraListPoller {
public:
    int fetches = 0;
    int stops = 0;
    void getCameraList() override { ++fetches; }
    void stopCameraList() override { ++stops; }
};

// Fetches no pictures and counts only the requests to stop.
class FakePreviews : public CameraPreviewFetcher {
public:
    int stops = 0;
    void updatePreviews(const QList<CameraRecord> &) override {}
    void requestStop() override { ++stops; }
};

// An index outside the list gives an empty map, so a missing entry shows up as a failed
// expectation and not as a crash.
QVariantMap mapOf(const QVariantList &list, int i)
{
    return list.value(i).toMap();
}

} // namespace

// Fixes the starting state that the other tests build on: no user, no cameras, polling off, and
// folders taken from the system's own locations.
TEST_F(RegistryTest, NewRegistryIsEmptyWithTheUsersFolders)
{
    EXPECT_TRUE(reg().getCameraList().isEmpty());
    EXPECT_TRUE(reg().getSharedCameraList().isEmpty());
    EXPECT_TRUE(reg().getPublicCameraList().isEmpty());
    EXPECT_EQ(reg().cloudLogin(), "");
    EXPECT_EQ(reg().cloudPassword(), "");
    EXPECT_EQ(reg().accessToken(), "");
    EXPECT_EQ(reg().refreshToken(), "");
    EXPECT_EQ(reg().expiresIn(), 0);
    EXPECT_FALSE(reg().updatePreviewIsStarted());
    EXPECT_EQ(reg().pollInterval(), 30000);
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    const QString movies = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    EXPECT_EQ(reg().pathToSnapShots(), pictures);
    EXPECT_EQ(reg().pathToPhotoPreview(), pictures + "/screenshots");
    EXPECT_EQ(reg().pathToVideo(), movies);
    EXPECT_EQ(reg().pathToVideoPreview(), movies + "/screenshots");
}

// The add entry is appended to the own list once there are two own cameras or at least one shared
// one. A user with no camera, or with a single own camera and nothing shared, does not get it.
TEST_F(RegistryTest, CameraListShapes)
{
    const struct {
        std::initializer_list<quint32> own, shared;
        // Counts the add entry too, so two own cameras make 3 maps and one shared camera alone
        // makes 1.
        int maps;
        bool addEntry;
    } cases[] = {
        {{}, {}, 0, false}, {{1}, {}, 1, false}, {{1, 2}, {}, 3, true}, {{}, {9}, 1, true}, {{1}, {9}, 2, true},
    };
    for (const auto &c : cases) {
        reg().setCloudCameraList(cameraList(c.own, c.shared));
        const QVariantList maps = reg().getCameraList();
        // Stops before last() could be called on an empty list.
        ASSERT_EQ(maps.size(), c.maps) << c.own.size() << "/" << c.shared.size();
        if (c.addEntry) {
            // The add entry has these three keys only. It has no id, so code that walks the list
            // has to test add_button before it treats a map as a camera.
            EXPECT_EQ(maps.last().toMap(), (QVariantMap{{"add_button", true}, {"thumb_url", ""}, {"title", ""}}));
        }
        // Own cameras fill the list from index 0, with the add entry after them. Shared cameras
        // are not mixed in and have a list of their own.
        for (int i = 0; i < int(c.own.size()); ++i) {
            EXPECT_FALSE(mapOf(maps, i).value("is_shared").toBool());
            EXPECT_FALSE(mapOf(maps, i).value("add_button").toBool());
        }
        const QVariantList shared = reg().getSharedCameraList();
        ASSERT_EQ(shared.size(), int(c.shared.size()));
        for (const QVariant &m : shared) {
            EXPECT_TRUE(m.toMap().value("is_shared").toBool());
            EXPECT_FALSE(m.toMap().value("add_button").toBool());
        }
    }
}

// Sets distinct values in the cloud's message and follows them into the map handed to the
// interface, including the enums that become plain numbers.
TEST_F(RegistryTest, CameraMapCarriesTheRecord)
{
    nimbora::CameraList list;
    nimbora::Camera c = cloudCamera(7, "code7", "10.1.1.7");
    c.set_mode(nimbora::Camera_Mode_SECURITY);
    c.set_video_url("https://v/7");
    c.set_camera_storage(30);
    c.mutable_settings()->set_microphone(true);
    c.mutable_settings()->set_orientation(nimbora::Camera_Settings_Orientation_CEILING);
    c.mutable_camera_status()->set_state(nimbora::Camera_CameraFotaStatus_State_UPGRADING);
    c.mutable_camera_status()->set_result(nimbora::Camera_CameraFotaStatus_Result_SUCCESS);
    c.add_share()->set_email("x@y");
    *list.add_cameras() = c;
    reg().setCloudCameraList(list);

    const QVariantMap m = reg().getCameraList().value(0).toMap();
    EXPECT_EQ(m.value("title").toString(), "cam 7");
    EXPECT_EQ(m.value("phoneId").toString(), "SN7");
    EXPECT_EQ(m.value("camIp").toString(), "10.1.1.7");
    EXPECT_EQ(m.value("blePassword").toString(), "code7");
    EXPECT_EQ(m.value("networkName").toString(), "home-wifi");
    // The type is checked as well as the value, since an id stored as a signed int would go wrong
    // above 2147483647.
    EXPECT_EQ(m.value("id").userType(), int(QMetaType::UInt));
    EXPECT_EQ(m.value("id").toUInt(), 7u);
    EXPECT_EQ(m.value("mode").toInt(), 1);
    EXPECT_FALSE(m.value("sound_is_active").toBool());
    EXPECT_TRUE(m.value("zelvo_microphone").toBool());
    EXPECT_TRUE(m.value("available").toBool());
    EXPECT_EQ(m.value("video_url").toString(), "https://v/7");
    EXPECT_EQ(m.value("orientation").toInt(), 2);
    EXPECT_EQ(m.value("cam_storage").toUInt(), 30u);
    // The number comes from the cloud's update state and result together. UPGRADING with SUCCESS
    // gives 4 here, while UPDATE_AVAILABLE with SUCCESS gives 1 in the settings test below.
    EXPECT_EQ(m.value("fota_state").toInt(), 4);
    // One share entry is enough to set the flag. The entries themselves are read through
    // getMySharedEmails().
    EXPECT_TRUE(m.value("my_shared").toBool());
    // A yes or no in this map, whereas the information map of a settings answer uses the same key
    // for the version text.
    EXPECT_FALSE(m.value("newFirmwareVersion").toBool());
    EXPECT_FALSE(m.value("unreachable").toBool());
    // The total catches a key that is added or dropped without being checked above.
    EXPECT_EQ(m.size(), 23);

    const QVariantList emails = reg().getMySharedEmails(7);
    ASSERT_EQ(emails.size(), 1);
    // Fields the share did not set appear with their defaults, so the map always has the same five
    // keys.
    EXPECT_EQ(emails[0].toMap(),
              (QVariantMap{{"email", "x@y"},
                           {"name", ""},
                           {"record_video", false},
                           {"two_way_talk", false},
                           {"yt_streaming", false}}));
    EXPECT_TRUE(reg().getMySharedEmails(8).isEmpty());
}

// The installed version is read from what follows "ZELVO-R" and compared part by part with the one
// on offer. The answer is no whenever either side has no usable version.
TEST_F(RegistryTest, FirmwareRuleComparesVersions)
{
    const struct {
        const char *installed;
        const char *available;
        bool older;
    } cases[] = {
        {"ZELVO-R1.0.5", "1.0.6", true},   {"ZELVO-R1.0.6", "1.0.6", false},
        {"1.0.5", "1.0.6", false},                                                // no model prefix
        {"ZELVO-R1.0.5.2", "1.0.6", true},                                        // four parts
        {"ZELVO-R1.0.10", "1.1.0", true},                                         // not digit strings
        {"ZELVO-R1.1.0", "1.0.10", false}, {"build-ZELVO-R1.0.5", "1.0.6", true}, // prefix not at the start
        {"ZELVO-Rbeta", "1.0.6", false},   {"ZELVO-R1.0.5", "", false},           // nothing known to offer
        {"zelvo-r1.0.5", "1.0.6", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZDProfileManager::firmwareIsOlder(c.installed, QVersionNumber::fromString(c.available)), c.older)
            << c.installed << " vs " << c.available;

    nimbora::CameraList list = cameraList({1, 2});
    list.mutable_cameras(0)->mutable_camera_status()->set_currentversion("ZELVO-R1.0.5");
    list.mutable_cameras(1)->mutable_camera_status()->set_currentversion("ZELVO-R1.0.6");
    // Both cameras get the same update status, reporting no update, so the installed version is
    // the only thing that can make their flags differ.
    for (int i = 0; i < 2; ++i) {
        list.mutable_cameras(i)->mutable_camera_status()->set_result(nimbora::Camera_CameraFotaStatus_Result_SUCCESS);
        list.mutable_cameras(i)->mutable_camera_status()->set_state(nimbora::Camera_CameraFotaStatus_State_NO_UPDATE);
    }
    reg().setCloudCameraList(list);
    // No source of available versions is set yet, so even the older camera shows no update.
    EXPECT_FALSE(mapOf(reg().getCameraList(), 0).value("newFirmwareVersion").toBool());
    reg().setAvailableFirmwareSource([] { return QVersionNumber(1, 0, 6); });
    // The list was not set again after the source was given, so the flag is worked out when the
    // maps are built and not when the list arrives.
    const QVariantList maps = reg().getCameraList();
    EXPECT_TRUE(mapOf(maps, 0).value("newFirmwareVersion").toBool());
    EXPECT_FALSE(mapOf(maps, 1).value("newFirmwareVersion").toBool());
}

// An id handed in as text must match the camera's number in its exact written form, and shared
// cameras are never found by these lookups.
TEST_F(RegistryTest, LookupsSearchOwnCamerasByExactId)
{
    nimbora::CameraList list = cameraList({});
    *list.add_cameras() = cloudCamera(7, "code7", "10.0.0.7");
    *list.add_cameras() = cloudCamera(4294967295u, "codeMax", "10.0.0.255");
    *list.add_sharedcameras() = cloudCamera(8, "code8", "10.0.0.8");
    reg().setCloudCameraList(list);

    EXPECT_EQ(reg().getCameraIpAndPassword("7"), (QVariantMap{{"ip", "10.0.0.7"}, {"password", "code7"}}));
    EXPECT_EQ(reg().getCameraIpAndPassword("4294967295"), (QVariantMap{{"ip", "10.0.0.255"}, {"password", "codeMax"}}));
    // The first three could be read as the number 7 by a lenient conversion. The id 8 exists, but
    // only among the shared cameras.
    for (const char *miss : {"07", "7 ", "+7", "8", "", "x"})
        EXPECT_TRUE(reg().getCameraIpAndPassword(miss).isEmpty()) << miss;

    EXPECT_EQ(reg().getCameraIdOfPhoneId("SN7"), 7u);
    // The serial is compared with regard to case, and 0 stands for not found.
    EXPECT_EQ(reg().getCameraIdOfPhoneId("sn7"), 0u);
    EXPECT_EQ(reg().getCameraIdOfPhoneId("SN8"), 0u);
    EXPECT_EQ(reg().ownBlePasswords(), (QStringList{"code7", "codeMax"}));
}

// The offset is given in minutes and depends on the date, so it is checked for the present moment
// and for two fixed ones.
TEST_F(RegistryTest, TimeZoneOffsetIsTheOneInForceNow)
{
    nimbora::CameraList list = cameraList({1, 2, 3, 4});
    list.mutable_cameras(0)->mutable_settings()->set_timezone("Asia/Kolkata");
    list.mutable_cameras(1)->mutable_settings()->set_timezone("Europe/Berlin");
    list.mutable_cameras(2)->mutable_settings()->set_timezone("Nowhere/Atlantis");
    list.mutable_cameras(3)->mutable_settings()->set_timezone("Asia/Singapore");
    reg().setCloudCameraList(list);

    EXPECT_EQ(reg().getTimeZoneForCam(1), 330);
    // Berlin's offset changes twice a year, so the expected value is worked out for the current
    // time. A fixed number would make the test fail for part of the year.
    const int berlin = QTimeZone("Europe/Berlin").offsetFromUtc(QDateTime::currentDateTimeUtc()) / 60;
    EXPECT_EQ(reg().getTimeZoneForCam(2), berlin);
    // A zone name the system does not know gives 0, the same as UTC, and so does an unknown camera
    // id below.
    EXPECT_EQ(reg().getTimeZoneForCam(3), 0);
    EXPECT_EQ(reg().getTimeZoneForCam(4), 480); // +7:30 in 1970
    EXPECT_EQ(reg().getTimeZoneForCam(99), 0);

    // With the moment passed in, both halves of the year can be checked on any day.
    const QDateTime winter(QDate(2026, 1, 15), QTime(12, 0), Qt::UTC);
    const QDateTime summer(QDate(2026, 7, 15), QTime(12, 0), Qt::UTC);
    EXPECT_EQ(ZDProfileManager::timeZoneOffsetMinutes("Europe/Berlin", winter), 60);
    EXPECT_EQ(ZDProfileManager::timeZoneOffsetMinutes("Europe/Berlin", summer), 120);
    // Three and a half hours behind UTC is -(3 * 60 + 30) = -210, so both the sign and the half
    // hour have to survive the division.
    EXPECT_EQ(ZDProfileManager::timeZoneOffsetMinutes("America/St_Johns", winter), -210);
    EXPECT_EQ(ZDProfileManager::timeZoneOffsetMinutes("", winter), 0);
}

// Replaces "high" only where it is a whole path segment with a slash on both sides, and leaves the
// host, the query and the fragment as they are.
TEST_F(RegistryTest, PublicListRewritesOnlyTheHighPathSegment)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"https://h/high/x_high.m3u8", "https://h/medium/x_high.m3u8"},
        {"https://highway.example/high/a.m3u8", "https://highway.example/medium/a.m3u8"},
        {"https://h/high/high/v.m3u8?q=/high/#/high/", "https://h/medium/medium/v.m3u8?q=/high/#/high/"},
        {"https://h/x/high", "https://h/x/high"},
        {"https://h/highlights/a", "https://h/highlights/a"},
        {"high/x/high/y", "high/x/medium/y"},
        {"high/x", "high/x"},
        {"https://high", "https://high"},
        {"", ""},
    };
    // The doubled segment is the awkward case. In "/high/high/" the two share the middle slash, so
    // a single plain replacement of "/high/" would change the first and step over the second. A
    // final "high" without a closing slash is a file name and stays, as does one at the very start
    // of a text without a host.
    for (const auto &c : cases)
        EXPECT_EQ(ZDProfileManager::publicVideoUrl(c.in), QString::fromUtf8(c.out)) << c.in;

    nimbora::CameraList list;
    auto *p = list.add_publiccameras();
    p->set_id(3);
    p->set_title("Demo");
    p->set_video_url("https://h/high/d.m3u8");
    // A camera with nothing but an id must still get an entry, with an empty title.
    list.add_publiccameras()->set_id(4);
    // The spy has to exist before the list is set, since it records only what is emitted after it
    // was made.
    QSignalSpy got(&reg(), &ZDProfileManager::publicCamListGetted);
    reg().setPublicCameraList(list);
    EXPECT_EQ(got.count(), 1);
    const QVariantList maps = reg().getPublicCameraList();
    ASSERT_EQ(maps.size(), 2);
    // A public camera's map has these four keys only, and the address in it has already been
    // rewritten.
    EXPECT_EQ(
        maps[0].toMap(),
        (QVariantMap{{"title", "Demo"}, {"thumb_url", ""}, {"id", 3u}, {"video_url", "https://h/medium/d.m3u8"}}));
    EXPECT_EQ(maps[1].toMap().value("title").toString(), "");
}

// Covers the edits made on the device without waiting for a cloud list: partial settings, cameras
// added by hand, and details reported by camera control.
TEST_F(RegistryTest, LocalChangesOfTheOwnList)
{
    reg().setCloudCameraList(cameraList({7, 8}));
    // Only the keys present in the map are applied. The checks below show that the password and
    // the address keep their values and that the other camera is untouched.
    reg().updateSettingsForEventMode({{"id", 7}, {"mode", 1}});
    QList<CameraRecord> own = reg().ownCamerasCopy();
    EXPECT_EQ(own[0].mode, 1);
    EXPECT_EQ(own[0].settings.bluetoothPassword, "ble");
    EXPECT_EQ(own[0].settings.about.IpAddress, "10.0.0.1");
    EXPECT_EQ(own[1].mode, 2);

    // The id is accepted as text as well as a number.
    reg().updateSettingsForEventMode(
        {{"id", "8"}, {"bluetoothPassword", "n"}, {"IpAddress", "1.2.3.4"}, {"network", "w"}});
    reg().updateSettingsForEventMode({{"mode", 1}}); // no id: nothing
    own = reg().ownCamerasCopy();
    // Still the value from the list: neither the map without a mode nor the one without an id has
    // changed it.
    EXPECT_EQ(own[1].mode, 2);
    EXPECT_EQ(own[1].settings.bluetoothPassword, "n");
    EXPECT_EQ(own[1].settings.about.IpAddress, "1.2.3.4");
    EXPECT_EQ(own[1].settings.network, "w");

    reg().addOneCamera("10.9.9.9", "not a number", "pw", "ssid");
    reg().addOneCamera("10.9.9.8", "4294967295", "pw2", "ssid");
    // Adding the same camera twice is allowed and is not merged, so two cameras and three
    // additions make five records.
    reg().addOneCamera("10.9.9.8", "4294967295", "pw2", "ssid");
    own = reg().ownCamerasCopy();
    ASSERT_EQ(own.size(), 5);
    // Text that is not a number becomes id 0, and the camera is added all the same.
    EXPECT_EQ(own[2].id, 0u);
    EXPECT_EQ(own[2].title, "Zelvo");
    EXPECT_EQ(own[2].mode, 2);
    EXPECT_TRUE(own[2].available);
    EXPECT_EQ(own[2].settings.about.IpAddress, "10.9.9.9");
    EXPECT_EQ(own[2].settings.bluetoothPassword, "pw");
    EXPECT_EQ(own[2].settings.network, "ssid");
    EXPECT_EQ(own[3].id, 4294967295u);
    EXPECT_EQ(own[4].id, 4294967295u);

    // Camera control reports an address and a preview picture.
    reg().setIpAddressForBlePassword("pw2", "10.7.7.7");
    reg().setCameraThumbUrl(7, "image://streamimages/7");
    own = reg().ownCamerasCopy();
    EXPECT_EQ(own[3].settings.about.IpAddress, "10.7.7.7");
    // Both records carry the password pw2. The search stops at the first, so the second keeps the
    // address it was added with.
    EXPECT_EQ(own[4].settings.about.IpAddress, "10.9.9.8"); // first match only
    EXPECT_EQ(own[0].thumb_url, "image://streamimages/7");
}

// An answer for one camera changes its record in the list and is passed on as a map in the signal.
TEST_F(RegistryTest, CameraSettingsAnswerRefreshesOneCamera)
{
    reg().setCloudCameraList(cameraList({7}));
    QSignalSpy updated(&reg(), &ZDProfileManager::cameraSettingsUpdated);
    nimbora::Camera c = cloudCamera(7, "new", "10.0.0.70");
    c.set_title("Renamed");
    c.mutable_settings()->set_speaker(0.5f);
    c.mutable_camera_status()->set_currentversion("ZELVO-R1.0.5");
    c.mutable_camera_status()->set_newversion("ZELVO-R1.0.6");
    c.mutable_camera_status()->set_result(nimbora::Camera_CameraFotaStatus_Result_SUCCESS);
    c.mutable_camera_status()->set_state(nimbora::Camera_CameraFotaStatus_State_UPDATE_AVAILABLE);
    reg().updateCameraSettings(c);
    // Stops here if no signal came, because reading its first argument would then go out of range.
    ASSERT_EQ(updated.count(), 1);
    const QVariantMap m = updated.at(0).at(0).toMap();
    EXPECT_EQ(m.value("title").toString(), "Renamed");
    // 0.5 has an exact binary form, so comparing floats for equality holds here. A value such as
    // 0.1 could differ after a conversion.
    EXPECT_EQ(m.value("zelvo_speaker").toFloat(), 0.5f);
    EXPECT_EQ(m.value("blePassword").toString(), "new");
    EXPECT_EQ(m.value("camIp").toString(), "10.0.0.70");
    EXPECT_EQ(m.value("phoneId").toString(), "SN7");
    EXPECT_EQ(m.value("id").toUInt(), 7u);
    const QVariantMap info = m.value("information").toMap();
    EXPECT_EQ(info.value("firmwareVersion").toString(), "ZELVO-R1.0.5");
    EXPECT_EQ(info.value("newFirmwareVersion").toString(), "ZELVO-R1.0.6");
    EXPECT_EQ(info.value("fotaState").toInt(), 1);
    EXPECT_EQ(info.value("ipAddress").toString(), "10.0.0.70");
    // The nested maps are compared by their sorted keys, which fixes their shape without tying the
    // test to default values.
    EXPECT_EQ(m.value("camera_plan").toMap().keys(), (QStringList{"cost", "hours", "id", "is_custom", "is_trial"}));
    EXPECT_EQ(m.value("infrared").toMap().keys(),
              (QStringList{"autoEnabled", "deadzone_max", "deadzone_min", "ledEnabled"}));
    // The record in the list has changed too, so later maps agree with the signal.
    EXPECT_EQ(reg().ownCamerasCopy().at(0).title, "Renamed");

    // Camera 8 is not in the list. The answer is dropped without a signal and so does not add a
    // camera.
    reg().updateCameraSettings(cloudCamera(8));
    EXPECT_EQ(updated.count(), 1);
}

// Fills each place that holds something of the user's, signs out and checks them one by one.
// Something new that is kept per user belongs in this test too.
TEST_F(RegistryTest, SignOutForgetsTheUser)
{
    FakePoller *poller = new FakePoller;
    // The registry takes ownership. The raw pointer is kept only to read the counts and is valid
    // as long as the registry holds the poller.
    reg().setCameraListPoller(std::unique_ptr<CameraListPoller>(poller));
    reg().setCloudLoginAndPassword("a@example.com", "pw");
    nimbora::CameraList list = cameraList({1, 2}, {3});
    list.add_publiccameras()->set_id(5);
    reg().setCloudCameraList(list);
    reg().setPublicCameraList(list);
    reg().setTokens("access", "refresh", 3600);
    // The cycle is running at sign-out, so the checks also show that signing out ends it and tells
    // the poller to stop.
    reg().startUpdatePreview();

    reg().logout();
    EXPECT_TRUE(reg().getCameraList().isEmpty());
    EXPECT_TRUE(reg().getSharedCameraList().isEmpty());
    EXPECT_TRUE(reg().getPublicCameraList().isEmpty());
    EXPECT_EQ(reg().getCloudLoginAndPassword(), (QVariantMap{{"login", ""}, {"password", ""}}));
    EXPECT_EQ(reg().accessToken(), "");
    EXPECT_EQ(reg().refreshToken(), "");
    EXPECT_EQ(reg().expiresIn(), 0);
    EXPECT_FALSE(reg().updatePreviewIsStarted());
    EXPECT_EQ(poller->stops, 1);
    // The folders stay.
    EXPECT_FALSE(reg().pathToVideo().isEmpty());
}

// A camera whose opening failed here is marked in the lists, the cloud's
// own and shared alike, across the cloud's polls, until it is shown again
// or another user signs in.
TEST_F(RegistryTest, CameraThatCouldNotBeShownIsMarkedUntilShown)
{
    reg().setCloudLoginAndPassword("a@example.com", "pw");
    reg().setCloudCameraList(cameraList({1, 2}, {3}));
    QSignalSpy updated(&reg(), &ZDProfileManager::cameraListUpdated);
    // Collects the marked ids from both lists, own cameras first, which is why the expected order
    // is 2 and then 3. The add entry has no such key and counts as not marked.
    const auto marked = [&] {
        QList<uint> ids;
        for (const QVariantList &list : {reg().getCameraList(), reg().getSharedCameraList()})
            for (const QVariant &v : list)
                if (v.toMap().value("unreachable").toBool())
                    ids << v.toMap().value("id").toUInt();
        return ids;
    };
    EXPECT_TRUE(marked().isEmpty());
    reg().setCameraReachable(2, false);
    reg().setCameraReachable(3, false);
    EXPECT_EQ(marked(), (QList<uint>{2, 3}));
    // The mark is a separate key and does not overwrite what the cloud says about the camera.
    EXPECT_TRUE(mapOf(reg().getCameraList(), 1).value("available").toBool()) << "the cloud's word is kept";
    EXPECT_EQ(updated.count(), 2);
    // Camera 2 is already marked and camera 1 never was, so neither call changes anything.
    reg().setCameraReachable(2, false);
    reg().setCameraReachable(1, true);
    EXPECT_EQ(updated.count(), 2) << "no change, no news";

    reg().setCloudCameraList(cameraList({1, 2}, {3}));
    // The list was replaced by one that knows nothing of the marks, so they are kept by camera id
    // outside the records.
    EXPECT_EQ(marked(), (QList<uint>{2, 3}));
    reg().setCameraReachable(2, true);
    EXPECT_EQ(marked(), (QList<uint>{3}));
    // One more than before, and it belongs to the camera shown again. Setting the cloud's list did
    // not emit this signal.
    EXPECT_EQ(updated.count(), 3);

    // The next user's list has the same ids on purpose, so a mark left behind would show.
    reg().setCloudLoginAndPassword("b@example.com", "pw");
    reg().setCloudCameraList(cameraList({1, 2}, {3}));
    EXPECT_TRUE(marked().isEmpty());
    reg().setCameraReachable(1, false);
    // Signing out clears the marks even when the same user comes back.
    reg().logout();
    reg().setCloudLoginAndPassword("b@example.com", "pw");
    reg().setCloudCameraList(cameraList({1, 2}, {3}));
    EXPECT_TRUE(marked().isEmpty());
}

// Checks the text as a whole, then compares the system's name with a source Qt was not asked for.
TEST_F(RegistryTest, SystemInfoNamesTheSystemAndTheProgram)
{
    const QString info = reg().getSystemInfo();
    EXPECT_EQ(info, "Device info:\nOS: " + QSysInfo::prettyProductName() + "\nApp version: 2.0.9(781)\n");
    // The system's own description, read independently.
    QFile release("/etc/os-release");
    // This ties the test to systems that have the file, such as Linux.
    ASSERT_TRUE(release.open(QIODevice::ReadOnly));
    for (const QByteArray &line : release.readAll().split('\n')) {
        if (line.startsWith("PRETTY_NAME=")) {
            // "PRETTY_NAME=" is 12 characters long, so mid(12) is the value, and its quotes are
            // removed before the search.
            EXPECT_TRUE(info.contains(QString::fromUtf8(line.mid(12)).remove('"'))) << info.toStdString();
        }
    }
}

// Lists set on a worker are handed over to the GUI thread in order, while tokens can be read at
// once. A list that outlives its account must not be shown to the next one.
TEST_F(RegistryTest, WorkerAnswersReachTheListsBeforeTheWorkersNextReport)
{
    // Belongs to the test's thread, so a call queued to it runs there, behind what the worker
    // queued earlier.
    QObject gui;
    bool sawList = false;
    // The worker changes the lists, then reports queued to the GUI thread;
    // whoever takes the report must already see the new lists.
    onWorker([&] {
        reg().setCloudCameraList(cameraList({11, 12}, {13}));
        reg().setTokens("acc", "ref", 60);
        EXPECT_EQ(reg().accessToken(), "acc"); // at once, on the worker
        // The expected 3 is two own cameras and the add entry. If the list arrived after this
        // report, the flag would stay false and the wait would fail.
        QMetaObject::invokeMethod(
            &gui, [&] { sawList = reg().getCameraList().size() == 3; }, Qt::QueuedConnection);
    });
    EXPECT_TRUE(waitFor([&] { return sawList; }));
    EXPECT_EQ(reg().getSharedCameraList().size(), 1);

    // A list still queued when the user signs out, or another user signs
    // in, is dropped.
    onWorker([&] { reg().setCloudCameraList(cameraList({21})); });
    // The worker has finished but the event loop has not run, so the list is still queued when the
    // account goes.
    reg().logout();
    // Delivers the queue now. Without this the list would be empty merely because nothing had
    // arrived yet.
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(reg().ownCamerasCopy().isEmpty());
    reg().setCloudLoginAndPassword("a@example.com", "pw");
    onWorker([&] { reg().setCloudCameraList(cameraList({22})); });
    // The account changes directly, without a sign-out in between, and the list queued for the
    // first user must still be dropped.
    reg().setCloudLoginAndPassword("b@example.com", "pw");
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(reg().ownCamerasCopy().isEmpty());
    // The account stays the same this time and the list arrives, so the dropping above is not
    // simply a loss of every worker's list.
    onWorker([&] { reg().setCloudCameraList(cameraList({23})); });
    EXPECT_TRUE(waitFor([&] { return reg().ownCamerasCopy().size() == 1; }));
}

// Two fetches in flight (the poll and a refresh after a change) answer in
// either order: the list asked for last is the one that stays.
TEST_F(RegistryTest, ASlowerAnswerOfAnEarlierRequestDoesNotReplaceANewerList)
{
    // The generation stands for the account a request was made for, and the ticket for its place
    // among the requests. Both are taken before the fetch and handed back with the answer.
    const quint64 generation = reg().accountGeneration();
    const quint64 poll = reg().listRequestTicket();
    const quint64 refresh = reg().listRequestTicket();
    // The later request answers first, so the poll's answer finds a newer list already in place.
    onWorker([&] { reg().setCloudCameraList(cameraList({31}), generation, refresh); });
    onWorker([&] { reg().setCloudCameraList(cameraList({31}, {32}), generation, poll); });
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(reg().ownCamerasCopy().size(), 1);
    // Both answers contain camera 31, so the count of own cameras could not tell them apart. Only
    // the poll's answer has the shared camera 32, and its absence shows that the answer was
    // dropped.
    EXPECT_TRUE(reg().sharedCamerasCopy().isEmpty());
    // A later request's answer is taken as usual.
    const quint64 next = reg().listRequestTicket();
    onWorker([&] { reg().setCloudCameraList(cameraList({31, 33}), generation, next); });
    EXPECT_TRUE(waitFor([&] { return reg().ownCamerasCopy().size() == 2; }));
}

// Walks through the cycle of fetch, report, pause and next fetch, and the ways it ends: stopped
// while a report is on its way, or signed out during the pause.
TEST_F(RegistryTest, PollCycle)
{
    FakePoller *poller = new FakePoller;
    FakePreviews *previews = new FakePreviews;
    reg().setCameraListPoller(std::unique_ptr<CameraListPoller>(poller));
    reg().setPreviewFetcher(std::unique_ptr<CameraPreviewFetcher>(previews));
    // A short pause lets the test wait for several of them. The default is 30000.
    reg().setPollInterval(50);
    QSignalSpy updated(&reg(), &ZDProfileManager::cameraListUpdated);

    // Signed out: the flag only.
    reg().startUpdatePreview();
    EXPECT_TRUE(reg().updatePreviewIsStarted());
    // Without a login nothing is fetched, though the cycle counts as started.
    EXPECT_EQ(poller->fetches, 0);
    reg().stopUpdatePreview();
    EXPECT_FALSE(reg().updatePreviewIsStarted());
    EXPECT_EQ(previews->stops, 1);

    reg().setCloudLoginAndPassword("a@example.com", "pw");
    reg().startUpdatePreview();
    // The first fetch is made at once, without waiting for a pause.
    EXPECT_EQ(poller->fetches, 1);
    // The report arrives from the worker, queued.
    onWorker([&] { emit poller->cameraListGetted(); });
    // The poller's report is passed on as cameraListUpdated and also starts the pause before the
    // next fetch.
    EXPECT_TRUE(waitFor([&] { return updated.count() == 1; }));
    EXPECT_TRUE(waitFor([&] { return poller->fetches == 2; })) << "next fetch after the pause";

    // A report that was already on its way when the cycle stopped.
    reg().stopUpdatePreview();
    emit poller->cameraListGetted();
    // Three times the pause, so a fetch that had wrongly been scheduled would be due by now. The
    // thread sleeps without handling events, and the next line lets such a timer fire.
    QThread::msleep(150);
    QCoreApplication::processEvents();
    // The late report is ignored entirely: no signal goes out and no further fetch follows.
    EXPECT_EQ(updated.count(), 1);
    EXPECT_EQ(poller->fetches, 2);
    // One stop for each stopUpdatePreview() so far, including the one made while signed out.
    EXPECT_EQ(poller->stops, 2);

    // Signed out during the pause: the cycle rests.
    reg().startUpdatePreview();
    EXPECT_EQ(poller->fetches, 3);
    emit poller->cameraListGetted();
    // Clearing the login during the pause, without stopping the cycle, leaves the decision to the
    // moment the next fetch is due.
    reg().setCloudLoginAndPassword("", "");
    QThread::msleep(150);
    QCoreApplication::processEvents();
    // The report came while the user was still signed in, so it counts. Only the fetch after the
    // pause is left out, which keeps the count at 3.
    EXPECT_EQ(updated.count(), 2);
    EXPECT_EQ(poller->fetches, 3);
}

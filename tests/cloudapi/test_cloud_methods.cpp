// Every cloud REST method as the simulated cloud receives it (verb, path,
// authorisation, exact form) and the answer and state it leads to.

#include "CloudTestKit.h"

#include <QMetaEnum>
#include <QSysInfo>
#include <functional>

using namespace zdtest::cloud;
using M = CloudApiManager;

namespace {

class CloudMethodsTest : public CloudTest {};

QVariantMap cam(quint32 id)
{
    return {{"camID", id}};
}

} // namespace

TEST_F(CloudMethodsTest, EveryMethodSendsItsRequestAndAnswers)
{
    signIn();
    const std::string bearer = "Bearer " + registry->accessToken().toStdString();
    const std::string deviceInfo = "manufacturer=desktop&model=desktop&serial_number=123456789&os="
        + QUrl::toPercentEncoding(QSysInfo::productType()).toStdString()
        + "&os_version=" + QUrl::toPercentEncoding(QSysInfo::productVersion()).toStdString() + "&app_version=2.0.9_781";
    const std::string client = std::string("client_id=") + CloudConfig::kDefaultClientId
        + "&client_secret=" + CloudConfig::kDefaultClientSecret;

    using Check = std::function<void(const QVariantMap &)>;
    const Check none = [](const QVariantMap &) {};
    // One method a row.
    // clang-format off
    const struct {
        M::METHOD_NAME name;
        QVariantMap data;
        std::string verb, path, query;
        bool auth;
        std::string body;
        Check check;
    } rows[] = {
        {M::M_CREATE_ACCOUNT, {{"email", "new@zelvo.test"}, {"password", "a b&c"}}, "POST", "/api/users", "", false,
         "email=new%40zelvo.test&password=a%20b%26c", none},
        {M::M_UPDATE_CAMERA, {{"camID", 1001}, {"cameraTitle", "Hall way"}}, "PUT", "/api/users/me/cameras/1001", "",
         true, "title=Hall%20way", none},
        {M::M_GET_CAMERA_LIST, {}, "GET", "/api/users/me/cameras", "", true, "",
         [&](const QVariantMap &) {
             EXPECT_EQ(registry->ownCamerasCopy().size(), 2);
             EXPECT_EQ(registry->sharedCamerasCopy().size(), 1);
         }},
        {M::M_GET_PUBLIC_CAMERA_LIST, {}, "GET", "/api/demos", "", false, "",
         [&](const QVariantMap &) { EXPECT_EQ(registry->publicCamerasCopy().size(), 2); }},
        {M::M_GET_CAMERA_SETTINGS, cam(1001), "GET", "/api/users/me/cameras/1001", "", true, "", none},
        {M::M_SET_CAMERA_SETTINGS,
         {{"id", 1001}, {"title", "My Cam"}, {"microphone", 1}, {"sleep", 0}, {"speaker", 55}, {"mode", 1},
          {"infraredAuto", 1}, {"infraredLed", 0}, {"deadzone_min", 12.5}, {"deadzone_max", 40}},
         "PUT", "/api/users/me/cameras/1001", "", true,
         "title=My%20Cam&microphone=1&sleep=0&speaker=55&mode=1&infraredAuto=1&infraredLed=0&infraredNight=12.5"
         "&infraredDay=40",
         none},
        {M::M_NEW_PASSWORD, {{"camID", 1001}, {"newPassword", "86 42"}}, "PUT", "/api/users/me/cameras/1001/password",
         "", true, "password=86%2042", none},
        {M::M_RESET_PASSWORD, {{"email", "demo@zelvo.test"}}, "POST", "/api/users/me/resetting", "", false,
         "email=demo%40zelvo.test", none},
        {M::M_GET_CALCULATION, {{"hours", 100}}, "GET", "/api/plans/100/calculation", "", true, "",
         [](const QVariantMap &a) { EXPECT_EQ(a.value("cost").toString(), "$12.00"); }},
        {M::M_CREATE_SUBSCRIPTION,
         {{"card_number", "4111111111111111"}, {"card_code", "123"}, {"expiration_date", "2027-03-01"},
          {"first_name", "Ann Lee"}, {"last_name", "O'Neil"}, {"zip", "12345"}, {"plan", 2}, {"hours", 72}},
         "POST", "/api/users/me/subscribe", "", true,
         "card_number=4111111111111111&card_code=123&expiration_date=2027-03-01&first_name=Ann%20Lee"
         "&last_name=O%27Neil&zip=12345&plan=2&hours=72",
         none},
        {M::M_CREATE_SUBSCRIPTION,
         {{"saved_paymend_data", true}, {"card_number", "4111111111111111"}, {"card_code", "321"}, {"plan", 3},
          {"hours", 168}},
         "POST", "/api/users/me/subscribe", "", true, "card_code=321&plan=3&hours=168", none},
        {M::M_GET_PLANS, {}, "GET", "/api/plans", "", true, "",
         [](const QVariantMap &a) {
             const QVariantList plans = a.value("plans").toList();
             ASSERT_EQ(plans.size(), 4);
             const QVariantMap first = plans.at(0).toMap();
             EXPECT_EQ(first.value("id").toUInt(), 1u);
             EXPECT_EQ(first.value("hours").toUInt(), 24u);
             EXPECT_EQ(first.value("cost").toString(), "$2.99");
             EXPECT_TRUE(first.value("is_trial").toBool());
             EXPECT_TRUE(plans.at(3).toMap().value("is_custom").toBool());
         }},
        {M::M_GET_INTERVAL_LIST, cam(1001), "GET", "/api/users/me/cameras/1001/interval", "", true, "",
         [](const QVariantMap &a) {
             EXPECT_EQ(a.value("server_datetime").toULongLong(), 1700003600ull);
             const QVariantList list = a.value("intervalList").toList();
             ASSERT_EQ(list.size(), 2);
             EXPECT_EQ(list.at(1).toMap().value("start").toULongLong(), 1700001200ull);
             EXPECT_EQ(list.at(1).toMap().value("end").toULongLong(), 1700001500ull);
         }},
        {M::M_GET_USER, {}, "GET", "/api/users/me", "", true, "",
         [](const QVariantMap &a) {
             EXPECT_EQ(a.value("payment").toMap().value("mask").toString(), "**** **** **** 1111");
             EXPECT_EQ(a.value("trial").toInt(), 0);
             EXPECT_EQ(a.value("subscription").toMap().value("plan").toMap().value("hours").toUInt(), 168u);
             const QVariantList cameras = a.value("cameras").toList();
             ASSERT_EQ(cameras.size(), 2);
             EXPECT_EQ(cameras.at(0).toMap().value("title").toString(), "My Cam");
             EXPECT_EQ(cameras.at(0).toMap().value("mode").toInt(), 1);
             EXPECT_EQ(a.value("bonus_hours").toUInt(), 24u);
         }},
        {M::M_UPDATE_STORAGE,
         {{"cameras", QVariantList{QVariantMap{{"id", 1001}, {"storage", 30}}, QVariantMap{{"id", 1002}, {"storage", 70}}}}},
         "POST", "/api/users/me/storage", "", true,
         "cameras[0][id]=1001&cameras[0][storage_ratio]=30&cameras[1][id]=1002&cameras[1][storage_ratio]=70", none},
        {M::M_REMOVE_PLAN, {}, "DELETE", "/api/users/me/subscribe", "", true, "", none},
        {M::M_GET_PAYMENT_METHOD, {}, "GET", "/api/users/me/payment-method", "", true, "",
         [](const QVariantMap &a) {
             EXPECT_EQ(a.value("system").toInt(), 1);
             EXPECT_EQ(a.value("mask").toString(), "**** **** **** 1111");
             EXPECT_EQ(a.value("next_payment_date").toULongLong(), 1700600000ull);
             EXPECT_FALSE(a.value("suspended").toBool());
         }},
        {M::M_GET_STATUS, cam(1001), "GET", "/api/users/me/cameras/1001/status", "", true, "",
         [](const QVariantMap &a) {
             EXPECT_EQ(a.value("illuminance").toFloat(), 12.5f);
             EXPECT_FALSE(a.value("irledon").toBool());
         }},
        {M::M_GET_P2P_URL, cam(1001), "GET", "/api/users/me/cameras/1001/p2p", "", true, "",
         [](const QVariantMap &a) {
             EXPECT_EQ(a.value("p2p_url").toString(), "rtsp://127.0.0.1:8554/p2p");
             EXPECT_EQ(a.value("audio_port").toUInt(), 1000u);
         }},
        {M::M_GET_RESTREAM_SERVER, cam(1001), "GET", "/api/users/me/cameras/1001/restream", "", true, "",
         [](const QVariantMap &a) { EXPECT_EQ(a.value("restream_url").toString(), "rtmp://127.0.0.1/live/stream"); }},
        {M::M_SET_DEVICE_INFO, {}, "POST", "/api/users/me/device-info", "", true, deviceInfo, none},
        {M::M_SHARE_CAMERA,
         {{"camID", 1001}, {"email", "pal@zelvo.test"}, {"name", "x&plan=9"}, {"expirationDate", "01-02-2027"},
          {"record_video", true}, {"two_way_talk", false}, {"youtube_streaming", false}},
         "POST", "/api/users/me/cameras/1001/share", "", true,
         "email=pal%40zelvo.test&name=x%26plan%3D9&expirationDate=01-02-2027&permission[]=record_video", none},
        {M::M_UPDATE_SHARE_CAMERA,
         {{"camID", 1001}, {"email", "pal@zelvo.test"}, {"name", "Pal"}, {"expirationDate", "01-02-2027"},
          {"record_video", false}, {"two_way_talk", true}, {"youtube_streaming", true}},
         "PUT", "/api/users/me/cameras/1001/share", "", true,
         "email=pal%40zelvo.test&name=Pal&permission[]=two_way_talk&permission[]=youtube_streaming", none},
        {M::M_REMOVE_EMAIL_SHARE_CAMERA, {{"camID", 1001}, {"email", "pal@zelvo.test"}}, "DELETE",
         "/api/users/me/cameras/1001/share", "email=pal%40zelvo.test", true, "", none},
        {M::M_UNLINK_SHARED_CAMERA, cam(2001), "DELETE", "/api/users/me/cameras/2001/unlink", "", true, "", none},
        {M::M_CONNECT_P2P, {{"camID", 1001}, {"host", "203.0.113.5"}, {"port", 40001}}, "POST",
         "/api/users/me/cameras/1001/p2p/connect", "", true, "host=203.0.113.5&port=40001&audio_port=1000", none},
        {M::M_DELETE_CAMERA, cam(1002), "DELETE", "/api/users/me/cameras/1002", "", true, "", none},
        {M::M_CHANGE_PASSWORD, {{"newPassword", "n3w pass"}}, "PUT", "/api/users/me", "", true,
         "password=n3w%20pass", none},
        {M::M_GET_ACCESS_TOKEN, {}, "POST", "/oauth/v2/token", "", false,
         client + "&grant_type=password&username=demo%40zelvo.test&password=n3w%20pass", none},
    };
    // clang-format on

    QSignalSpy publicLists(registry.get(), &ZDProfileManager::publicCamListGetted);
    QSignalSpy settingsUpdates(registry.get(), &ZDProfileManager::cameraSettingsUpdated);
    for (const auto &row : rows) {
        const std::string what = QMetaEnum::fromType<M::METHOD_NAME>().valueToKey(row.name);
        if (row.name == M::M_GET_ACCESS_TOKEN)
            registry->setCloudLoginAndPassword(kDemoQ, "n3w pass");
        cloud.clearRequests();
        const QVariantMap a = call(row.name, row.data);
        EXPECT_EQ(a.value("result").toInt(), M::M_SUCCESS)
            << what << ": " << a.value("message").toString().toStdString();
        EXPECT_TRUE(a.value("http_code").toInt() >= 200 && a.value("http_code").toInt() < 300) << what;
        const auto reqs = cloud.requests();
        ASSERT_EQ(reqs.size(), 1u) << what;
        const zd::simcloud::RecordedRequest &r = reqs[0];
        EXPECT_EQ(r.method, row.verb) << what;
        EXPECT_EQ(r.path, row.path) << what;
        EXPECT_EQ(r.query, row.query) << what;
        EXPECT_EQ(r.body, row.body) << what;
        EXPECT_EQ(r.header("Authorization"), row.auth ? bearer : std::string()) << what;
        EXPECT_EQ(r.hasHeader("Authorization"), row.auth) << what;
        if (row.verb == "POST") {
            EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded") << what;
        }
        settle(50); // registry changes queued to this thread
        row.check(a);
    }
    EXPECT_EQ(publicLists.count(), 1);
    ASSERT_EQ(settingsUpdates.count(), 1);
    EXPECT_EQ(settingsUpdates.at(0).at(0).toMap().value("id").toUInt(), 1001u);

    // What the service now holds.
    const auto c1001 = cloud.camera(1001);
    EXPECT_EQ(c1001.title, "My Cam");
    EXPECT_EQ(c1001.mode, 1);
    EXPECT_EQ(c1001.accessPassword, "86 42");
    EXPECT_EQ(c1001.storage, 30u);
    EXPECT_TRUE(c1001.shareEmails.size() == 1 && c1001.shareEmails[0] == "friend@zelvo.test");
    EXPECT_EQ(c1001.p2pConnects, std::vector<std::string>{"203.0.113.5:40001"});
    EXPECT_FALSE(cloud.camera(1002).exists);
    EXPECT_TRUE(cloud.camera(2001).shareEmails.empty());
    EXPECT_EQ(cloud.deviceInfo(kDemo).at("app_version"), "2.0.9_781");
    EXPECT_FALSE(cloud.hasSubscription(kDemo));
    EXPECT_EQ(cloud.passwordOf(kDemo), "n3w pass");
    EXPECT_TRUE(cloud.passwordOf("new@zelvo.test") == "a b&c");
}

// Replies the methods judge beyond their HTTP status.
TEST_F(CloudMethodsTest, StatusAndP2pRules)
{
    signIn();
    auto body = [](const google::protobuf::MessageLite &m) {
        zd::simcloud::Fault f;
        f.status = 200;
        f.body = m.SerializeAsString();
        return f;
    };
    nimbora::CameraStatus lightOnly;
    lightOnly.set_illuminance(3.5f);
    nimbora::Error offline;
    offline.set_code(nimbora::Error::ERROR);
    offline.set_message("Camera offline");
    nimbora::Camera_P2p nullInside, nullFirst;
    nullInside.set_url("rtsp://x/null");
    nullFirst.set_url("nullxyz");

    const struct {
        const char *what;
        M::METHOD_NAME name;
        std::string path;
        zd::simcloud::Fault fault;
        int result;
        bool hasMessage;
        QString message;
        QString p2pUrl;
    } cases[] = {
        {"status without the LED state", M::M_GET_STATUS, "/status", body(lightOnly), M::M_ERROR, true, "Unknown error",
         ""},
        {"status that is an Error", M::M_GET_STATUS, "/status", body(offline), M::M_ERROR, true, "Camera offline", ""},
        {"p2p address holding null", M::M_GET_P2P_URL, "/p2p", body(nullInside), M::M_ERROR, false, "", ""},
        {"p2p address starting with null", M::M_GET_P2P_URL, "/p2p", body(nullFirst), M::M_SUCCESS, false, "",
         "nullxyz"},
    };
    for (const auto &c : cases) {
        zd::simcloud::Fault f = c.fault;
        f.path = "/api/users/me/cameras/1001" + c.path;
        cloud.addFault(f);
        const QVariantMap a = call(c.name, cam(1001));
        EXPECT_EQ(a.value("result").toInt(), c.result) << c.what;
        EXPECT_EQ(a.value("http_code").toInt(), 200) << c.what;
        EXPECT_EQ(a.contains("message"), c.hasMessage) << c.what;
        EXPECT_EQ(a.value("message").toString(), c.message) << c.what;
        EXPECT_EQ(a.value("p2p_url").toString(), c.p2pUrl) << c.what;
    }
}

// Caller text that would change a request path is refused before anything is sent.
TEST_F(CloudMethodsTest, PathSegmentsMustBeNumbers)
{
    signIn();
    cloud.clearRequests();
    const struct {
        M::METHOD_NAME name;
        QVariantMap data;
    } cases[] = {
        {M::M_GET_CAMERA_SETTINGS, {{"camID", "1001/../../users"}}},
        {M::M_DELETE_CAMERA, {{"camID", ""}}},
        {M::M_GET_STATUS, {{"camID", "-1"}}},
        {M::M_UNLINK_SHARED_CAMERA, {{"camID", "4294967296"}}},
        {M::M_SET_CAMERA_SETTINGS, {{"id", "7?x=1"}, {"title", "t"}}},
        {M::M_GET_CALCULATION, {{"hours", "24/../../users/me"}}},
        {M::M_GET_CALCULATION, {{"hours", 1.5}}},
    };
    for (const auto &c : cases) {
        const QVariantMap a = call(c.name, c.data);
        EXPECT_EQ(a.value("result").toInt(), M::M_ERROR) << c.data.first().toString().toStdString();
        EXPECT_EQ(a.value("message").toString(), "Unknown error");
        EXPECT_EQ(a.value("http_code").toInt(), 0);
    }
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(call(M::M_GET_STATUS, {{"camID", "1001"}}).value("result").toInt(), M::M_SUCCESS);
}

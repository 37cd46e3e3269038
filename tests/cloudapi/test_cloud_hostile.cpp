// The cloud clients against peers that misbehave: replies too large or
// endless, trickles, giant headers, bodies that are not what they claim,
// 401 everywhere, a sign-out while a fetch runs, and camera texts that are
// hostile.

#include "CloudTestKit.h"
#include "HostilePeer.h"
#include "cloudapi/CloudFotaUpdateManager.h"
#include "cloudapi/CloudRequest.h"
#include "cloudapi/UpdateCameraListThread.h"
#include "support/LogCapture.h"
#include "support/MeasuredMemory.h"

#include <QNetworkAccessManager>
#include <QThread>

#include <chrono>
#include <thread>

using namespace zdtest::cloud;
using M = CloudApiManager;

namespace {

constexpr long long kMiB = 1024 * 1024;
// What a peer may push before the client must have hung up: the reply limit
// plus what the kernel and the network layer buffer on the way.
constexpr long long kSwallowBound = 128 * kMiB;
// A peer never sends more than this, so a client without a limit still ends.
constexpr long long kPeerLimit = 512 * kMiB;

// The ways a peer can send more than any reply of the service holds.
enum class Flood { AnnouncedLength, CloseDelimited, Chunked };

void flood(HostilePeer &peer, int fd, Flood how)
{
    const std::string chunk(64 * 1024, '\0');
    switch (how) {
    case Flood::AnnouncedLength:
        if (peer.send(fd,
                      "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\nContent-Length: "
                          + std::to_string(kPeerLimit) + "\r\n\r\n"))
            peer.sendForever(fd, chunk, kPeerLimit);
        return;
    case Flood::CloseDelimited:
        if (peer.send(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\nConnection: close\r\n\r\n"))
            peer.sendForever(fd, chunk, kPeerLimit);
        return;
    case Flood::Chunked: {
        if (!peer.send(fd,
                       "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n"))
            return;
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        peer.sendForever(fd, size + chunk + "\r\n", kPeerLimit);
        return;
    }
    }
}

std::string reply(int status, const std::string &body, const std::string &type = "application/x-protobuf")
{
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type
        + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string varint(uint64_t v)
{
    std::string out;
    while (v >= 0x80) {
        out += char(0x80 | (v & 0x7f));
        v >>= 7;
    }
    return out + char(v);
}

// `count` copies of one field `tag` holding `entry`, as long as they stay
// under the reply limit together with `rest`.
std::string repeated(const std::string &tag, const std::string &entry, long long count)
{
    const std::string one = tag + varint(entry.size()) + entry;
    std::string out;
    out.reserve(size_t(count) * one.size());
    for (long long i = 0; i < count; ++i)
        out += one;
    return out;
}

bool isTokenRequest(const std::string &request)
{
    return request.rfind("POST /oauth/v2/token", 0) == 0;
}

class CloudHostileTest : public CloudTest {
protected:
    // A signed-in account whose registry already holds two own cameras.
    void signInWithLists()
    {
        registry->setCloudLoginAndPassword(kDemoQ, kDemoPassword);
        registry->setTokens("hostile-token", "hostile-refresh", 3600);
        nimbora::CameraList list;
        *list.add_cameras() = camera(1);
        *list.add_cameras() = camera(2);
        registry->setCloudCameraList(list);
        ASSERT_EQ(registry->ownCamerasCopy().size(), 2);
    }
    void usePeer(const HostilePeer &peer) { ASSERT_TRUE(config.setBaseUrl(peer.baseUrl())); }

    // One poller fetch; true when it reported.
    bool pollOnce()
    {
        auto poller = std::make_unique<UpdateCameraListThread>(config, registry.get());
        QSignalSpy reports(poller.get(), &CameraListPoller::cameraListGetted);
        poller->getCameraList();
        const bool reported = zdtest::waitFor([&] { return reports.count() == 1; }, 30000);
        settle(100);
        return reported;
    }

    // One firmware status request on a worker thread, as the facade runs it.
    ZDTypes::FotaRequestResult fotaStatusOnce()
    {
        QThread thread;
        auto *fota = new CloudFotaUpdateManager(config, registry.get());
        fota->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, fota, &QObject::deleteLater);
        QObject receiver;
        QList<ZDTypes::FotaRequestResult> results;
        QObject::connect(fota, &CloudFotaUpdateManager::onFotaStatusRecieved, &receiver,
                         [&](ZDTypes::FotaRequestResult r, QVariantMap) { results.append(r); });
        thread.start();
        QMetaObject::invokeMethod(fota, "goGetFotaStatus", Qt::QueuedConnection, Q_ARG(QString, "1001"));
        const bool reported = zdtest::waitFor([&] { return !results.isEmpty(); }, 30000);
        thread.quit();
        thread.wait();
        return reported ? results.first() : ZDTypes::FotaRequestResult(-1);
    }
};

} // namespace

// protobuf has no size limit of its own here: every client caps the reply and
// fails through its error path instead of buffering whatever arrives.
TEST_F(CloudHostileTest, RepliesLargerThanTheLimitAreCutOffWithAnError)
{
    signInWithLists();
    const struct {
        const char *what;
        Flood how;
    } shapes[] = {
        {"announced length", Flood::AnnouncedLength},
        {"until the connection closes", Flood::CloseDelimited},
        {"endless chunks", Flood::Chunked},
    };
    for (const auto &s : shapes) {
        HostilePeer peer([&](HostilePeer &p, int fd, const std::string &) { flood(p, fd, s.how); });
        usePeer(peer);
        front.reset();
        const QVariantMap a = call(M::M_GET_CAMERA_LIST, {}, 60000);
        EXPECT_EQ(a.value("result").toInt(), M::M_ERROR) << s.what;
        EXPECT_EQ(a.value("message").toString(), "Unknown error") << s.what;
        EXPECT_EQ(a.value("http_code").toInt(), 200) << s.what;
        EXPECT_LT(peer.sent(), kSwallowBound) << s.what;
        settle(100);
        EXPECT_EQ(registry->ownCamerasCopy().size(), 2) << s.what;

        EXPECT_TRUE(pollOnce()) << s.what << ": the poller reports";
        EXPECT_EQ(registry->ownCamerasCopy().size(), 2) << s.what;
        EXPECT_LT(peer.sent(), 2 * kSwallowBound) << s.what;

        EXPECT_EQ(fotaStatusOnce(), ZDTypes::FOTA_ERROR) << s.what;
        EXPECT_LT(peer.sent(), 3 * kSwallowBound) << s.what;
    }

    // A list just under the limit still arrives whole.
    nimbora::CameraList big;
    *big.add_cameras() = camera(3);
    big.mutable_cameras(0)->set_title(std::string(kMaxReplyBytes - 1024, 't'));
    const std::string bigBody = big.SerializeAsString();
    {
        HostilePeer peer([&](HostilePeer &p, int fd, const std::string &) { p.send(fd, reply(200, bigBody)); });
        usePeer(peer);
        front.reset();
        EXPECT_EQ(call(M::M_GET_CAMERA_LIST, {}, 60000).value("result").toInt(), M::M_SUCCESS);
        settle(100);
        ASSERT_EQ(registry->ownCamerasCopy().size(), 1);
        EXPECT_EQ(registry->ownCamerasCopy()[0].title.size(), kMaxReplyBytes - 1024);
    }
    signInWithLists();

    // The limit holds for what the body inflates to: a small compressed
    // reply of a valid list with a 64 MiB title.
    {
        nimbora::CameraList bomb;
        *bomb.add_cameras() = camera(4);
        bomb.mutable_cameras(0)->set_title(std::string(64 * kMiB, 'b'));
        const std::string plain = bomb.SerializeAsString();
        const QByteArray zlib = qCompress(QByteArray::fromRawData(plain.data(), int(plain.size()))).mid(4);
        const std::string deflated(zlib.constData(), size_t(zlib.size()));
        HostilePeer peer([&](HostilePeer &p, int fd, const std::string &) {
            p.send(fd,
                   "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\nContent-Encoding: deflate\r\n"
                   "Content-Length: "
                       + std::to_string(deflated.size()) + "\r\nConnection: close\r\n\r\n" + deflated);
        });
        usePeer(peer);
        front.reset();
        const QVariantMap a = call(M::M_GET_CAMERA_LIST, {}, 60000);
        EXPECT_EQ(a.value("result").toInt(), M::M_ERROR);
        settle(100);
        EXPECT_EQ(registry->ownCamerasCopy().size(), 2);
    }

    // The refresh grant's answer is capped too: the call is re-sent once and ends.
    HostilePeer peer([](HostilePeer &p, int fd, const std::string &request) {
        if (isTokenRequest(request))
            flood(p, fd, Flood::CloseDelimited);
        else
            p.send(fd, reply(401, ""));
    });
    usePeer(peer);
    front.reset();
    const QVariantMap a = call(M::M_GET_USER, {}, 60000);
    EXPECT_EQ(a.value("result").toInt(), M::M_ERROR);
    EXPECT_EQ(a.value("http_code").toInt(), 401);
    EXPECT_EQ(peer.requestCount(), 3);
    EXPECT_LT(peer.sent(), kSwallowBound);
    EXPECT_EQ(registry->accessToken(), "hostile-token");
}

// The cap holds while the thread that owns the reply is busy elsewhere: the
// network layer stops reading at its buffer, for requests with a body too
// (those start a turn of the event loop later than the cap is set).
TEST_F(CloudHostileTest, CapHoldsWhileTheReplysThreadIsBusy)
{
    for (const QByteArray verb : {"GET", "POST", "PUT"}) {
        HostilePeer peer([](HostilePeer &p, int fd, const std::string &) { flood(p, fd, Flood::CloseDelimited); });
        QNetworkAccessManager nam;
        QNetworkRequest request = cloudRequest(QUrl(peer.baseUrl() + "oauth/v2/token"));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        QNetworkReply *reply = verb == "GET" ? nam.get(request)
            : verb == "POST"                 ? nam.post(request, QByteArray("grant_type=refresh_token"))
                                             : nam.put(request, QByteArray("grant_type=refresh_token"));
        limitReplySize(reply);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        ASSERT_TRUE(zdtest::waitFor([&] { return peer.sent() > 0; }, 30000)) << verb.constData();
        // Busy, not serving events: until the peer is held up by the client
        // no longer reading, or it pushed past the bound.
        long long last = -1;
        for (int quiet = 0, waited = 0; quiet < 5 && waited < 300 && peer.sent() < kSwallowBound; ++waited) {
            quiet = peer.sent() == last ? quiet + 1 : 0;
            last = peer.sent();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_LT(peer.sent(), kSwallowBound) << verb.constData();
        ASSERT_TRUE(zdtest::waitFor([&] { return finished.count() == 1; }, 30000)) << verb.constData();
        EXPECT_TRUE(replyTooLarge(reply)) << verb.constData();
        EXPECT_LT(peer.sent(), kSwallowBound) << verb.constData();
        delete reply;
    }
}

TEST_F(CloudHostileTest, TrickleIsEndedByTheTimeOutAndDestroyingMidCallReturns)
{
    signInWithLists();
    HostilePeer peer([](HostilePeer &p, int fd, const std::string &) {
        if (!p.send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"))
            return;
        while (p.send(fd, std::string(1, '\x08')))
            HostilePeer::sleepMs(50);
    });
    usePeer(peer);
    config.callTimeoutMs = 1500;
    config.pollTimeoutMs = 1500;
    const QVariantMap a = call(M::M_GET_CAMERA_LIST);
    EXPECT_EQ(a.value("result").toInt(), M::M_TIMEOUT_ERROR);
    EXPECT_TRUE(pollOnce());
    EXPECT_EQ(registry->ownCamerasCopy().size(), 2);

    // Destroyed while a body streams in: ends without an answer.
    config.callTimeoutMs = 30000;
    front.reset();
    client().callMethod(M::M_GET_CAMERA_LIST);
    ASSERT_TRUE(zdtest::waitFor([&] { return peer.requestCount() == 3; }));
    settle(200);
    front.reset();
    EXPECT_EQ(registry->ownCamerasCopy().size(), 2);
}

TEST_F(CloudHostileTest, EndlessHeaderLineIsNoSuccess)
{
    signInWithLists();
    HostilePeer peer([](HostilePeer &p, int fd, const std::string &) {
        if (p.send(fd, "HTTP/1.1 200 OK\r\nX-Padding: "))
            p.sendForever(fd, std::string(64 * 1024, 'a'), kPeerLimit);
    });
    usePeer(peer);
    // The network layer reads a header line byte by byte: the time-out ends it.
    config.callTimeoutMs = 2000;
    const QVariantMap a = call(M::M_GET_CAMERA_LIST, {}, 60000);
    EXPECT_NE(a.value("result").toInt(), M::M_SUCCESS);
    EXPECT_LT(peer.sent(), kSwallowBound);
    settle(100);
    EXPECT_EQ(registry->ownCamerasCopy().size(), 2);
}

// Bodies that are not a camera list, whatever their content type says.
TEST_F(CloudHostileTest, BodiesThatDoNotParseKeepTheLists)
{
    signInWithLists();
    // Unknown groups nested far past any depth a parser should follow.
    const std::string nested = std::string(100000, '\x7b') + std::string(100000, '\x7c');
    nimbora::CameraList valid;
    *valid.add_cameras() = camera(5);
    const std::string validBody = valid.SerializeAsString();
    nimbora::CameraList incomplete;
    *incomplete.add_cameras() = camera(6);
    incomplete.mutable_cameras(0)->clear_settings();
    const std::string missingRequired = incomplete.SerializePartialAsString();

    const struct {
        const char *what;
        std::string body;
        std::string type;
    } cases[] = {
        {"truncated list", validBody.substr(0, validBody.size() / 2), "application/x-protobuf"},
        {"nested past the depth limit", nested, "application/x-protobuf"},
        {"endless varint", std::string(12, '\xff'), "application/x-protobuf"},
        {"field number zero", std::string("\x00\x01", 2), "application/x-protobuf"},
        {"required field missing", missingRequired, "application/x-protobuf"},
        {"JSON", R"({"cameras":[]})", "application/x-protobuf"},
        {"HTML page", "<html><body>Sign in</body></html>", "text/html"},
    };
    for (const auto &c : cases) {
        HostilePeer peer([&](HostilePeer &p, int fd, const std::string &) { p.send(fd, reply(200, c.body, c.type)); });
        usePeer(peer);
        front.reset();
        const QVariantMap a = call(M::M_GET_CAMERA_LIST);
        EXPECT_EQ(a.value("result").toInt(), M::M_ERROR) << c.what;
        EXPECT_EQ(a.value("message").toString(), "Unknown error") << c.what;
        EXPECT_TRUE(pollOnce()) << c.what;
        EXPECT_EQ(registry->ownCamerasCopy().size(), 2) << c.what;
    }
}

// A refresh grant that is itself refused ends the call: one refresh, never a loop.
TEST_F(CloudHostileTest, UnauthorizedEverywhereEndsAfterOneRefresh)
{
    signIn();
    cloud.clearRequests();
    cloud.addFault(zd::simcloud::Fault::status401("/api/users/me", -1));
    cloud.addFault(zd::simcloud::Fault::status401("/oauth/v2/token", -1));
    const QString access = registry->accessToken();
    const QVariantMap a = call(M::M_GET_USER);
    EXPECT_EQ(a.value("result").toInt(), M::M_ERROR);
    EXPECT_EQ(a.value("http_code").toInt(), 401);
    settle(500);
    EXPECT_EQ(cloud.requestsTo("/api/users/me").size(), 2u);
    EXPECT_EQ(cloud.requestsTo("/oauth/v2/token").size(), 1u);
    EXPECT_EQ(registry->accessToken(), access) << "a refused refresh keeps the tokens";
    cloud.clearFaults();

    // A remembered sign-in whose refresh token the service revoked: one
    // refused grant, an error, and nothing sent again.
    registry->rememberCloudLoginAndPassword(kDemoQ, QString());
    registry->logout();
    ASSERT_TRUE(registry->useRememberedSignIn());
    cloud.setTokens(kDemo, "new-access", "new-refresh"); // the kept one is revoked
    cloud.clearRequests();
    const QVariantMap revoked = call(M::M_GET_ACCESS_TOKEN);
    EXPECT_EQ(revoked.value("result").toInt(), M::M_ERROR);
    settle(300);
    EXPECT_EQ(cloud.requests().size(), 1u);
    EXPECT_TRUE(registry->accessToken().isEmpty());
}

// A list fetched for an account that signed out meanwhile never lands.
TEST_F(CloudHostileTest, ListArrivingAfterSignOutIsDropped)
{
    signIn();
    cloud.addFault(zd::simcloud::Fault::delay("/api/users/me/cameras", 700));
    client().callMethod(M::M_GET_CAMERA_LIST);
    ASSERT_TRUE(zdtest::waitFor([&] { return !cloud.requestsTo("/api/users/me/cameras").empty(); }));
    registry->logout();
    ASSERT_TRUE(zdtest::waitFor([&] { return answers->count() == 2; }));
    settle(200);
    EXPECT_TRUE(registry->ownCamerasCopy().isEmpty()) << "the REST client's list";
    EXPECT_TRUE(registry->sharedCamerasCopy().isEmpty());

    // The poller's fetch in flight while the user signs out, then signs in again.
    signIn();
    cloud.clearRequests();
    cloud.addFault(zd::simcloud::Fault::delay("/api/users/me/cameras", 700));
    UpdateCameraListThread poller(config, registry.get());
    QSignalSpy reports(&poller, &CameraListPoller::cameraListGetted);
    poller.getCameraList();
    ASSERT_TRUE(zdtest::waitFor([&] { return !cloud.requestsTo("/api/users/me/cameras").empty(); }));
    registry->logout();
    registry->setCloudLoginAndPassword(QStringLiteral("other@zelvo.test"), QStringLiteral("pw"));
    ASSERT_TRUE(zdtest::waitFor([&] { return reports.count() == 1; }));
    settle(200);
    EXPECT_TRUE(registry->ownCamerasCopy().isEmpty()) << "the poller's list";
}

// Titles and addresses as the service may send them: kept as sent, and the
// credentials inside addresses never reach the log.
TEST_F(CloudHostileTest, HostileCameraTextsAreKeptAndStayOutOfTheLog)
{
    LogCapture log;
    const std::string title = std::string("A\0B", 3) + "\u202Egnp.exe" + std::string(1 << 20, 'x');
    const std::string badUtf8 = "\xc3\x28\xff";
    nimbora::CameraList list;
    nimbora::Camera c = camera(41);
    c.set_title(title);
    c.set_video_url("rtsp://admin:S3cretVid@10.0.0.9/live");
    c.set_thumb_url("https://user:S3cretThumb@thumbs.example/%ux%u.jpg");
    c.set_p2p_url("p2p://u:S3cretP2p@relay.example/");
    c.mutable_settings()->set_network(badUtf8);
    *list.add_cameras() = c;
    nimbora::CameraList publicList;
    auto *pub = publicList.add_publiccameras();
    pub->set_id(3);
    pub->set_title("\u202Eevil");
    pub->set_video_url("https://a:S3cretPub@cdn.example/high/x.m3u8");

    signIn();
    zd::simcloud::Fault own;
    own.path = "/api/users/me/cameras";
    own.status = 200;
    own.body = list.SerializeAsString();
    cloud.addFault(own);
    zd::simcloud::Fault demos;
    demos.path = "/api/demos";
    demos.status = 200;
    demos.body = publicList.SerializeAsString();
    cloud.addFault(demos);
    ASSERT_EQ(call(M::M_GET_CAMERA_LIST).value("result").toInt(), M::M_SUCCESS);
    ASSERT_EQ(call(M::M_GET_PUBLIC_CAMERA_LIST).value("result").toInt(), M::M_SUCCESS);
    settle(100);

    const QList<CameraRecord> cams = registry->ownCamerasCopy();
    ASSERT_EQ(cams.size(), 1);
    EXPECT_EQ(cams[0].title, QString::fromUtf8(title.data(), int(title.size())));
    EXPECT_EQ(cams[0].title.size(), int(title.size()) - 2) << "NUL kept, the RTL mark one character";
    EXPECT_EQ(cams[0].thumb_url, "https://user:S3cretThumb@thumbs.example/1280x720.jpg");
    EXPECT_EQ(cams[0].settings.network, QString::fromUtf8(badUtf8.data(), int(badUtf8.size())));
    const QVariantList maps = registry->getCameraList();
    ASSERT_FALSE(maps.isEmpty());
    EXPECT_EQ(maps[0].toMap().value("title").toString(), cams[0].title);
    ASSERT_EQ(registry->publicCamerasCopy().size(), 1);
    EXPECT_EQ(registry->publicCamerasCopy()[0].video_url, "https://a:S3cretPub@cdn.example/medium/x.m3u8");

    // The offline profile keeps them as they are.
    registry->saveCurrentProfile();
    registry->logout();
    ASSERT_TRUE(registry->loadLocalProfile(kDemoQ, kDemoPassword));
    ASSERT_EQ(registry->ownCamerasCopy().size(), 1);
    EXPECT_EQ(registry->ownCamerasCopy()[0].title, cams[0].title);
    EXPECT_EQ(registry->ownCamerasCopy()[0].video_url, "rtsp://admin:S3cretVid@10.0.0.9/live");

    // The connect call's reply names the camera's stream with its credentials.
    zd::simcloud::Fault connect;
    connect.path = "/api/users/me/cameras/41/p2p/connect";
    connect.status = 200;
    connect.body = std::string("rtsp://admin:S3cretConnect@10.0.0.9/live\x01\x00\xff", 43);
    cloud.addFault(connect);
    EXPECT_EQ(call(M::M_CONNECT_P2P, {{"camID", 41}, {"host", "127.0.0.1"}, {"port", 40001}}).value("result").toInt(),
              M::M_SUCCESS);

    // A base address with credentials in the store is refused, and not logged with them.
    store->setValue(CloudConfig::kBaseUrlKey, "http://ops:S3cretBase@cloud.example/");
    EXPECT_EQ(CloudConfig::fromSettings(store.get()).baseUrl().toString(), CloudConfig::kDefaultBaseUrl);

    ASSERT_FALSE(log.lines().isEmpty());
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.contains("S3cret")) << line.left(200).toStdString();
}

// A token is sent back in a header line: one with a line break or another
// byte a header cannot hold never adds a header of its own.
TEST_F(CloudHostileTest, TokenThatWouldSplitAHeaderIsNeverSent)
{
    registry->setCloudLoginAndPassword(kDemoQ, kDemoPassword);
    HostilePeer peer([](HostilePeer &p, int fd, const std::string &request) {
        if (isTokenRequest(request))
            p.send(fd,
                   reply(200, R"({"access_token":"tok\r\nX-Injected: yes","refresh_token":"r","expires_in":5})",
                         "application/json"));
        else
            p.send(fd, reply(401, ""));
    });
    usePeer(peer);
    call(M::M_GET_ACCESS_TOKEN);
    call(M::M_GET_PLANS);
    EXPECT_TRUE(pollOnce());
    EXPECT_NE(fotaStatusOnce(), ZDTypes::FOTA_SUCCESS);
    const auto requests = peer.requests();
    ASSERT_GE(requests.size(), 5u);
    for (const std::string &r : requests) {
        EXPECT_EQ(r.find("X-Injected"), std::string::npos) << r;
        EXPECT_EQ(r.find("Bearer tok"), std::string::npos) << r;
    }
}

// A camera list under the size limit can still hold millions of tiny entries,
// each worth hundreds of bytes parsed and kilobytes as a record and a stored
// profile entry. A list past the bound is refused before anything is built
// from it, in little memory and time, and the lists in hand stay.
TEST_F(CloudHostileTest, ListsPastTheCameraBoundAreRefusedInLittleMemory)
{
    signInWithLists();
    // id, settings, mode, available: the smallest camera the schema allows.
    const std::string minimal("\x08\x01\x12\x00\x18\x02\x20\x01", 8);
    const std::string shares = repeated("\x8a\x01", "", 5500000); // field 17
    const struct {
        const char *what;
        M::METHOD_NAME method;
        std::string body;
    } cases[] = {
        {"1.68 million minimal cameras", M::M_GET_CAMERA_LIST, repeated("\x0a", minimal, 1677000)},
        {"8.4 million empty camera entries", M::M_GET_CAMERA_LIST, repeated("\x0a", "", 8388000)},
        {"1.68 million shared cameras", M::M_GET_CAMERA_LIST, repeated("\x1a", minimal, 1677000)},
        {"5.5 million shares of one camera", M::M_GET_CAMERA_LIST,
         "\x0a" + varint(minimal.size() + shares.size()) + minimal + shares},
        {"4.2 million public cameras", M::M_GET_PUBLIC_CAMERA_LIST,
         repeated("\x12", std::string("\x08\x01", 2), 4190000)},
    };
    for (const auto &c : cases) {
        ASSERT_LT(qint64(c.body.size()), kMaxReplyBytes) << c.what;
        HostilePeer peer([&](HostilePeer &p, int fd, const std::string &) { p.send(fd, reply(200, c.body)); });
        usePeer(peer);
        front.reset();
        const long before = zdtest::statusKb("VmRSS");
        ASSERT_TRUE(zdtest::resetPeakMemory());
        const auto started = std::chrono::steady_clock::now();
        const QVariantMap a = call(c.method, {}, 60000);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(a.value("result").toInt(), M::M_ERROR) << c.what;
        if (c.method == M::M_GET_CAMERA_LIST) {
            EXPECT_EQ(a.value("message").toString(),
                      "The camera list is longer than the program accepts (at most 1000 cameras and 10000 shares)")
                << c.what;
            EXPECT_TRUE(pollOnce()) << c.what;
        }
        settle(50);
        EXPECT_EQ(registry->ownCamerasCopy().size(), 2) << c.what;
        registry->saveCurrentProfile();
        const long peakMiB = (zdtest::statusKb("VmHWM") - before) / 1024;
        std::printf("%s: %.2f s, peak %ld MiB above the resident size before\n", c.what, seconds, peakMiB);
        // The reply is in memory a few times over (network buffer, body,
        // the peer's copy); nothing is built from it.
        EXPECT_LT(peakMiB, 160) << c.what;
    }
}

// The bounds are settings, and a list within them is taken whole; the
// offline profile keeps a bounded list too.
TEST_F(CloudHostileTest, CameraBoundIsASettingAndBoundsTheOfflineProfile)
{
    store->setValue(CloudConfig::kMaxCamerasKey, 3);
    store->setValue(CloudConfig::kMaxSharesKey, 2);
    const CloudConfig stored = CloudConfig::fromSettings(store.get());
    ASSERT_EQ(stored.replyBounds.cameras, 3);
    ASSERT_EQ(stored.replyBounds.shares, 2);
    config.replyBounds = stored.replyBounds;
    signIn();
    const auto list = [](int own, int shared, int sharesEach) {
        nimbora::CameraList l;
        for (int i = 0; i < own; ++i) {
            *l.add_cameras() = camera(100 + i);
            for (int k = 0; k < sharesEach; ++k)
                l.mutable_cameras(i)->add_share()->set_email("x@zelvo.test");
        }
        for (int i = 0; i < shared; ++i)
            *l.add_sharedcameras() = camera(200 + i);
        return l.SerializeAsString();
    };
    const struct {
        const char *what;
        std::string body;
        bool accepted;
        int own;
    } cases[] = {
        {"at the camera bound", list(2, 1, 1), true, 2},
        {"one camera past it", list(3, 1, 0), false, 2},
        {"one share past it", list(1, 0, 3), false, 2},
        {"at the share bound", list(1, 0, 2), true, 1},
    };
    for (const auto &c : cases) {
        zd::simcloud::Fault f;
        f.path = "/api/users/me/cameras";
        f.status = 200;
        f.body = c.body;
        cloud.addFault(f);
        const QVariantMap a = call(M::M_GET_CAMERA_LIST);
        EXPECT_EQ(a.value("result").toInt(), c.accepted ? M::M_SUCCESS : M::M_ERROR) << c.what;
        settle(50);
        EXPECT_EQ(registry->ownCamerasCopy().size(), c.own) << c.what;
    }

    // Cameras added on this machine past the bound are not kept offline.
    for (int i = 0; i < 4; ++i)
        registry->addOneCamera("10.0.0.9", QString::number(300 + i), "code", "net");
    ASSERT_EQ(registry->ownCamerasCopy().size(), 5);
    registry->saveCurrentProfile();
    registry->logout();
    ASSERT_TRUE(registry->loadLocalProfile(kDemoQ, kDemoPassword));
    EXPECT_EQ(registry->ownCamerasCopy().size(), 3);
}

// The simulated cloud as a program, driven by the curl command-line tool:
// seed, TLS with the test CA, the token grant, a camera list, scripted
// faults through its admin address, its request log and a clean stop.

#include "support/TestSupport.h"
#include "zelvo.pb.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUrl>

#include <csignal>

namespace {

// Starts the server as a separate process, then talks to it only from outside: over HTTP through
// curl, by signal, and through its files and exit code. The two serving tests follow the same
// path: write the input files, start the process, read its base address from the first line of
// standard output, make requests in a fixed order and end it with SIGTERM. That order matters,
// because later checks pick entries of the request log by index and compare its length. The curl
// helper fails the test if the tool fails, returns the response body and, when asked, hands back
// the response headers through a file in the test's own folder.
class SimCloudProgramTest : public zdtest::TempDirTest {
protected:
    QByteArray curl(const QStringList &args, QByteArray *headers = nullptr)
    {
        QStringList all{"-s", "--cacert", ZD_SIMCLOUD_CA_DIR "/ca.pem"};
        if (headers)
            all << "-D" << path("headers.txt");
        QByteArray out, err;
        // Without -f, curl exits with 0 on a 401, 404 or 429 too, so this catches only failed
        // transfers; callers check the status themselves. It is an EXPECT because an ASSERT cannot
        // be used in a function that returns a value.
        EXPECT_EQ(zdtest::runTool("curl", all + args, &out, &err), 0) << err.toStdString();
        if (headers) {
            // curl rewrites this file on each call that uses -D, so it holds the headers of this
            // call alone.
            QFile f(path("headers.txt"));
            f.open(QIODevice::ReadOnly);
            *headers = f.readAll();
        }
        return out;
    }
};

} // namespace

TEST_F(SimCloudProgramTest, ServesTheSeedOverTlsToCurl)
{
    // An earlier run's log, left readable by everyone.
    {
        // The file must exist with wide permissions before the server starts. Otherwise the
        // permission check at the end would show only how a new log is created, not that an old
        // one is closed to others.
        QFile old(path("requests.jsonl"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        ASSERT_TRUE(old.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                       | QFileDevice::ReadOther));
    }
    QProcess sim;
    sim.start(ZD_SIMCLOUD_PROGRAM,
              {"--seed", ZD_SIMCLOUD_SEED, "--tls", ZD_SIMCLOUD_CA_DIR "/server.pem", ZD_SIMCLOUD_CA_DIR "/server.key",
               "--log", path("requests.jsonl")});
    ASSERT_TRUE(sim.waitForStarted());
    // Waiting for a whole line, not just for some bytes, keeps readLine() from returning half an
    // address. The line also tells that the server is up, and its error output explains a timeout.
    ASSERT_TRUE(zdtest::waitFor([&] { return sim.canReadLine(); }, 10000)) << sim.readAllStandardError().toStdString();
    // The port is known only from this line. The address ends in a slash, so the paths below are
    // appended without one.
    const QString base = QString::fromUtf8(sim.readLine()).trimmed();
    ASSERT_TRUE(base.startsWith("https://127.0.0.1:")) << base.toStdString();

    // With -d curl sends a form POST and leaves the text as it is, so the @ of the user name has
    // to be written as %40 here.
    const QByteArray grant =
        curl({"-d",
              QStringLiteral("client_id=7_m3vq9tpz2hx6jr8dbn4wk1yfe5cgs0lu7ma2xq6tzp9dhr3nkv"
                             "&client_secret=2k6h0nwo7pm2ky9euq0jk6rql1ezb7sqr2hsc7gx2tak8byb9x"
                             "&grant_type=password&username=demo%40zelvo.test&password=demo-password"),
              base + "oauth/v2/token"});
    const QJsonObject tokens = QJsonDocument::fromJson(grant).object();
    const QString access = tokens.value("access_token").toString();
    ASSERT_FALSE(access.isEmpty()) << grant.toStdString();
    EXPECT_FALSE(tokens.value("refresh_token").toString().isEmpty());
    EXPECT_EQ(tokens.value("expires_in").toInt(), 3600);

    const QByteArray body = curl({"-H", "Authorization: Bearer " + access, base + "api/users/me/cameras"});
    nimbora::CameraList list;
    // The camera list is a protobuf message, unlike the JSON of the token grant. The sizes are
    // asserted before an element is read, since an index past the end is not allowed.
    ASSERT_TRUE(list.ParseFromArray(body.constData(), body.size()));
    ASSERT_EQ(list.cameras_size(), 2);
    EXPECT_EQ(list.cameras(0).title(), "Living room");
    EXPECT_EQ(list.cameras(0).share_size(), 1);
    ASSERT_EQ(list.sharedcameras_size(), 1);
    EXPECT_EQ(list.sharedcameras(0).id(), 2001u);
    EXPECT_EQ(list.sharedcameras(0).permission_size(), 1);

    // Without a token, and with a scripted rate limit.
    QByteArray headers;
    curl({"-o", "/dev/null", base + "api/users/me/cameras"}, &headers);
    EXPECT_TRUE(headers.startsWith("HTTP/1.1 401")) << headers.toStdString();
    // The fault names the path with its leading slash and applies to the api/plans call that
    // follows, which would otherwise carry a valid token.
    curl({"-d", R"({"path":"/api/plans","status":429,"headers":{"Retry-After":"125"}})", base + "_sim/faults"});
    curl({"-o", "/dev/null", "-H", "Authorization: Bearer " + access, base + "api/plans"}, &headers);
    EXPECT_TRUE(headers.startsWith("HTTP/1.1 429")) << headers.toStdString();
    EXPECT_TRUE(headers.contains("Retry-After: 125"));

    // Four entries, in order: 0 the grant, 1 the camera list with a token, 2 the same without one,
    // 3 the plans call. Requests to the _sim/ addresses are not counted. This view shows the token
    // in full, while the log file below masks it.
    const QJsonArray recorded = QJsonDocument::fromJson(curl({base + "_sim/requests"})).array();
    ASSERT_EQ(recorded.size(), 4);
    EXPECT_EQ(recorded.at(1).toObject().value("headers").toObject().value("Authorization").toString(),
              "Bearer " + access);
    EXPECT_EQ(recorded.at(3).toObject().value("path").toString(), "/api/plans");

    ::kill(pid_t(sim.processId()), SIGTERM);
    ASSERT_TRUE(sim.waitForFinished(10000));
    // A process ended by the signal itself would be reported as a crash, so a normal exit with
    // code 0 shows that the server handles SIGTERM and leaves by its own way.
    EXPECT_EQ(sim.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(sim.exitCode(), 0);
    QFile log(path("requests.jsonl"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // Qt reports the rights of the owner and those of the current user separately. The test is
    // both, so both pairs are set, and any group or other bit would make the values differ.
    EXPECT_EQ(log.permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    const QByteArray logged = log.readAll();
    EXPECT_EQ(logged.count('\n'), 4);
    // What the log shows of the grant and the calls: who and what, but no
    // password, secret or token; the same token has the same fingerprint.
    for (const QString &secret :
         {QStringLiteral("demo-password"), QStringLiteral("2k6h0nwo7pm2ky9euq0jk6rql1ezb7sqr2hsc7gx2tak8byb9x"), access,
          tokens.value("refresh_token").toString()})
        EXPECT_FALSE(logged.contains(secret.toUtf8())) << secret.toStdString();
    // The text ends in a newline, so the split gives a fifth, empty element; indexes 0 to 3 match
    // the order of the requests above.
    const QList<QByteArray> lines = logged.split('\n');
    const QJsonObject grantLine = QJsonDocument::fromJson(lines.at(0)).object();
    // One decoding still leaves %40 in the user name, so the escape was itself escaped in the log,
    // as %2540. Decoding twice would turn it into @ and the comparison below would fail.
    const QString form = QUrl::fromPercentEncoding(grantLine.value("body").toString().toLatin1());
    EXPECT_TRUE(form.contains("username=demo%40zelvo.test&password=redacted-")) << form.toStdString();
    EXPECT_TRUE(form.contains("client_secret=redacted-")) << form.toStdString();
    const auto authorization = [&](int i) {
        return QJsonDocument::fromJson(lines.at(i))
            .object()
            .value("headers")
            .toObject()
            .value("Authorization")
            .toString();
    };
    EXPECT_TRUE(authorization(1).startsWith("Bearer redacted-")) << authorization(1).toStdString();
    // Requests 1 and 3 carried the same token, so equal masked values let a reader link calls
    // without seeing it. Request 2 had none.
    EXPECT_EQ(authorization(1), authorization(3));
}

TEST_F(SimCloudProgramTest, RefusesABadSeed)
{
    // The seed holds a camera but no accounts, so its owner cannot be found. The file is closed
    // before the program starts, so that the text is on disk.
    QFile bad(path("bad.json"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write(R"({"cameras":[{"id":1,"owner":"nobody@zelvo.test"}]})");
    bad.close();
    QByteArray out, err;
    // Exit code 1 means a seed that was refused, with the reason on the error output; 2, below,
    // means that the arguments were missing.
    EXPECT_EQ(zdtest::runTool(ZD_SIMCLOUD_PROGRAM, {"--seed", path("bad.json")}, &out, &err), 1);
    EXPECT_TRUE(err.contains("nobody@zelvo.test")) << err.toStdString();
    EXPECT_EQ(zdtest::runTool(ZD_SIMCLOUD_PROGRAM, {}, &out, &err), 2);
}

// The demo's form: the seed names media by the server's own address, and the
// server serves one folder's plain files, never anything outside it.
TEST_F(SimCloudProgramTest, ServesItsMediaFolderUnderItsOwnAddress)
{
    // The file closes when the lambda returns, so its data is complete before the server starts. A
    // failed ASSERT here leaves only the lambda, not the test.
    auto write = [&](const QString &name, const QByteArray &data) {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << name.toStdString();
        f.write(data);
    };
    // {base} stands twice in video_url to check that each occurrence is replaced, also inside a
    // query. The clock and the interval are fixed numbers, so the replies do not depend on the day
    // of the run.
    write("seed.json", R"({"accounts":[{"email":"a@zelvo.test","password":"pw"}],
        "cameras":[{"id":7,"owner":"a@zelvo.test","title":"Cam","thumb_url":"{base}media/thumb.jpg",
                    "video_url":"{base}media/clip.mp4?x={base}",
                    "server_datetime":1900000000,"intervals":[[1899990000,1899999000]]}]})");
    QDir(path(QString())).mkpath("media/sub");
    // Each digit equals its own offset, so a range can be checked by eye: bytes 2-5 are "2345".
    write("media/clip.mp4", "0123456789");
    // Longer than one read of the server, so a range spans several.
    QByteArray large(300000, '\0');
    // The letters shift by one more step after each 251 bytes: offset 0 gives 'a', offset 1 'h'
    // and offset 251 'q'. A block sent twice or from the wrong offset would therefore not match.
    for (int i = 0; i < large.size(); ++i)
        large[i] = char('a' + (i * 7 + i / 251) % 26);
    write("media/large.ts", large);
    write("media/sub/inner.mp4", "inner");
    write("secret.txt", "secret");

    QProcess sim;
    sim.start(ZD_SIMCLOUD_PROGRAM, {"--seed", path("seed.json"), "--media-dir", path("media")});
    ASSERT_TRUE(sim.waitForStarted());
    ASSERT_TRUE(zdtest::waitFor([&] { return sim.canReadLine(); }, 10000)) << sim.readAllStandardError().toStdString();
    const QString base = QString::fromUtf8(sim.readLine()).trimmed();
    ASSERT_TRUE(base.startsWith("http://127.0.0.1:")) << base.toStdString();

    const QJsonObject tokens =
        QJsonDocument::fromJson(curl({"-d",
                                      QStringLiteral("client_id=7_m3vq9tpz2hx6jr8dbn4wk1yfe5cgs0lu7ma2xq6tzp9dhr3nkv"
                                                     "&client_secret=2k6h0nwo7pm2ky9euq0jk6rql1ezb7sqr2hsc7gx2tak8byb9x"
                                                     "&grant_type=password&username=a%40zelvo.test&password=pw"),
                                      base + "oauth/v2/token"}))
            .object();
    const QByteArray body =
        curl({"-H", "Authorization: Bearer " + tokens.value("access_token").toString(), base + "api/users/me/cameras"});
    nimbora::CameraList list;
    ASSERT_TRUE(list.ParseFromArray(body.constData(), body.size()));
    ASSERT_EQ(list.cameras_size(), 1);
    EXPECT_EQ(QString::fromStdString(list.cameras(0).thumb_url()), base + "media/thumb.jpg");
    EXPECT_EQ(QString::fromStdString(list.cameras(0).video_url()), base + "media/clip.mp4?x=" + base);

    // The recordings' clock is the seed's when it names one.
    const QByteArray intervalBody = curl({"-H", "Authorization: Bearer " + tokens.value("access_token").toString(),
                                          base + "api/users/me/cameras/7/interval"});
    nimbora::PlaybackIntervalList intervals;
    ASSERT_TRUE(intervals.ParseFromArray(intervalBody.constData(), intervalBody.size()));
    EXPECT_EQ(intervals.server_datetime(), 1900000000u);
    ASSERT_EQ(intervals.video_size(), 1);
    EXPECT_EQ(intervals.video(0).end(), 1899999000u);

    QByteArray headers;
    EXPECT_EQ(curl({base + "media/clip.mp4"}, &headers), "0123456789");
    EXPECT_TRUE(headers.contains("Content-Type: video/mp4")) << headers.toStdString();
    // Players read clips by ranges.
    EXPECT_EQ(curl({"-r", "2-5", base + "media/clip.mp4"}, &headers), "2345");
    EXPECT_TRUE(headers.startsWith("HTTP/1.1 206")) << headers.toStdString();
    EXPECT_EQ(curl({base + "media/large.ts"}, &headers), large);
    EXPECT_TRUE(headers.contains("Content-Type: video/mp2t")) << headers.toStdString();
    // Both ends of a range are included, so 65000-200000 is 200000 - 65000 + 1 = 135001 bytes. The
    // open range below gives the last 10 of the 300000.
    EXPECT_EQ(curl({"-r", "65000-200000", base + "media/large.ts"}), large.mid(65000, 135001));
    EXPECT_EQ(curl({"-r", "299990-", base + "media/large.ts"}), large.mid(299990));

    // The names try to climb out plainly and percent-encoded, reach into a subfolder whose file
    // does exist, and name nothing, a folder or a missing file. All get the same 404.
    for (const char *name : {"../secret.txt", "..%2Fsecret.txt", "%2E%2E%2Fsecret.txt", "sub/inner.mp4",
                             "sub%2Finner.mp4", "missing.mp4", "", "sub", ".."}) {
        // --path-as-is stops curl from resolving ".." itself, which would send a harmless path and
        // leave the server untested. The body is dropped, so the output is the status code alone.
        const QByteArray code = curl(
            {"--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", base + "media/" + QString::fromLatin1(name)});
        EXPECT_EQ(code, "404") << name;
    }
    // Media requests stay out of the request log.
    const QJsonArray recorded = QJsonDocument::fromJson(curl({base + "_sim/requests"})).array();
    // The three are the grant, the camera list and the interval call; the media downloads and the
    // 404s above add nothing.
    EXPECT_EQ(recorded.size(), 3);

    ::kill(pid_t(sim.processId()), SIGTERM);
    ASSERT_TRUE(sim.waitForFinished(10000));
    EXPECT_EQ(sim.exitCode(), 0);
}

// The simulated cloud as a program, driven by the curl command-line tool:
// seed, TLS with the test CA, the token grant, a camera list, scripted
// faults through its admin address, its request log and a clean stop.

#include "support/TestSupport.h"
#include "zelvo.pb.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <csignal>

namespace {

class SimCloudProgramTest : public zdtest::TempDirTest {
protected:
    QByteArray curl(const QStringList &args, QByteArray *headers = nullptr)
    {
        QStringList all{"-s", "--cacert", ZD_SIMCLOUD_CA_DIR "/ca.pem"};
        if (headers)
            all << "-D" << path("headers.txt");
        QByteArray out, err;
        EXPECT_EQ(zdtest::runTool("curl", all + args, &out, &err), 0) << err.toStdString();
        if (headers) {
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
    QProcess sim;
    sim.start(ZD_SIMCLOUD_PROGRAM,
              {"--seed", ZD_SIMCLOUD_SEED, "--tls", ZD_SIMCLOUD_CA_DIR "/server.pem", ZD_SIMCLOUD_CA_DIR "/server.key",
               "--log", path("requests.jsonl")});
    ASSERT_TRUE(sim.waitForStarted());
    ASSERT_TRUE(zdtest::waitFor([&] { return sim.canReadLine(); }, 10000)) << sim.readAllStandardError().toStdString();
    const QString base = QString::fromUtf8(sim.readLine()).trimmed();
    ASSERT_TRUE(base.startsWith("https://127.0.0.1:")) << base.toStdString();

    const QByteArray grant =
        curl({"-d",
              QStringLiteral("client_id=7_m3vq9tpz2hx6jr8dbn4wk1yfe5cgs0lu7ma2xq6tzp9dhr3nkv"
                             "&client_secret=2k8w6dhr1ma9zt3vqb5nx7lpe0jfu4ygs6crq2hw8tbm1kdz3v"
                             "&grant_type=password&username=demo%40zelvo.test&password=demo-password"),
              base + "oauth/v2/token"});
    const QJsonObject tokens = QJsonDocument::fromJson(grant).object();
    const QString access = tokens.value("access_token").toString();
    ASSERT_FALSE(access.isEmpty()) << grant.toStdString();
    EXPECT_FALSE(tokens.value("refresh_token").toString().isEmpty());
    EXPECT_EQ(tokens.value("expires_in").toInt(), 3600);

    const QByteArray body = curl({"-H", "Authorization: Bearer " + access, base + "api/users/me/cameras"});
    nimbora::CameraList list;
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
    curl({"-d", R"({"path":"/api/plans","status":429,"headers":{"Retry-After":"125"}})", base + "_sim/faults"});
    curl({"-o", "/dev/null", "-H", "Authorization: Bearer " + access, base + "api/plans"}, &headers);
    EXPECT_TRUE(headers.startsWith("HTTP/1.1 429")) << headers.toStdString();
    EXPECT_TRUE(headers.contains("Retry-After: 125"));

    const QJsonArray recorded = QJsonDocument::fromJson(curl({base + "_sim/requests"})).array();
    ASSERT_EQ(recorded.size(), 4);
    EXPECT_EQ(recorded.at(1).toObject().value("headers").toObject().value("Authorization").toString(),
              "Bearer " + access);
    EXPECT_EQ(recorded.at(3).toObject().value("path").toString(), "/api/plans");

    ::kill(pid_t(sim.processId()), SIGTERM);
    ASSERT_TRUE(sim.waitForFinished(10000));
    EXPECT_EQ(sim.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(sim.exitCode(), 0);
    QFile log(path("requests.jsonl"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(log.readAll().count('\n'), 4);
}

TEST_F(SimCloudProgramTest, RefusesABadSeed)
{
    QFile bad(path("bad.json"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write(R"({"cameras":[{"id":1,"owner":"nobody@zelvo.test"}]})");
    bad.close();
    QByteArray out, err;
    EXPECT_EQ(zdtest::runTool(ZD_SIMCLOUD_PROGRAM, {"--seed", path("bad.json")}, &out, &err), 1);
    EXPECT_TRUE(err.contains("nobody@zelvo.test")) << err.toStdString();
    EXPECT_EQ(zdtest::runTool(ZD_SIMCLOUD_PROGRAM, {}, &out, &err), 2);
}

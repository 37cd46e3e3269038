// The simulated camera as a program: a live-stream start answered with an
// RTSP address that carries the camera's dual-fisheye picture (with its
// per-frame records) and plays in the player item as a sphere.

#include "camapi/CamManager.h"
#include "cloudapi/SettingsManager.h"
#include "cloudapi/ZDProfileManager.h"

#include "../player/PlayerHost.h"
#include "support/TestSupport.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// zd-simcam started as the demo mode starts it.
class SimCamProcess {
public:
    // Any failure here (no start, an early exit, 15 seconds without a line) leaves the port at 0,
    // so a test must check port() before it uses the camera.
    explicit SimCamProcess(const QStringList &args)
    {
        m_proc.start(ZD_SIMCAM, args);
        if (!m_proc.waitForStarted(10000))
            return;
        QByteArray out;
        zdtest::waitFor(
            [&] {
                // Output can arrive in pieces, so it is gathered until a full line is there; a
                // process that has exited ends the wait early.
                out += m_proc.readAllStandardOutput();
                return out.contains('\n') || m_proc.state() == QProcess::NotRunning;
            },
            15000);
        const QRegularExpressionMatch m = QRegularExpression("listening on 127\\.0\\.0\\.1:(\\d+)").match(QString(out));
        if (m.hasMatch())
            m_port = m.captured(1).toInt();
    }
    ~SimCamProcess()
    {
        // A polite end first, a kill after ten seconds; the QProcess destructor then waits until
        // the process is gone.
        m_proc.terminate();
        if (!m_proc.waitForFinished(10000))
            m_proc.kill();
    }
    int port() const { return m_port; }

private:
    QProcess m_proc;
    int m_port = 0;
};

// Returns an empty string when no answer comes within 30 seconds. A refused start also marks the
// test as failed, but still returns whatever "url" the answer holds.
QString startLiveStream(int port, const QString &code)
{
    SettingsManager store;
    ZDProfileManager registry(&store);
    CamManager front(&registry, &store);
    front.setCameraPorts(port, port);
    // The spy has to be connected before the call, or an early answer would be missed.
    QSignalSpy answers(&front, &CamManager::methodAnswered);
    front.callMethod(CamAlg::M_START_LIVE_STREAM, {{"camIp", "127.0.0.1"}, {"blePassword", code}});
    if (!zdtest::waitFor([&] { return answers.count() == 1; }, 30000))
        return QString();
    // Argument 0 of the signal is the method, argument 1 the answer map.
    const QVariantMap a = answers.at(0).at(1).toMap();
    EXPECT_EQ(a.value("result").toInt(), 0) << a.value("message").toString().toStdString();
    return a.value("url").toString();
}

TEST(CameraLiveStream, AnsweredAddressCarriesThePictureAndItsRecords)
{
    SimCamProcess cam({"--media", ZD_SIMCAM_MEDIA, "--code", "Live1234"});
    ASSERT_GT(cam.port(), 0);
    const QString url = startLiveStream(cam.port(), "Live1234");
    ASSERT_TRUE(url.startsWith("rtsp://127.0.0.1:")) << url.toStdString();

    QTemporaryDir dir;
    const QString copy = dir.filePath("live.h264");
    QByteArray out, err;
    // The stream is copied, not encoded anew, so records inside the camera's H.264 data reach the
    // file unchanged.
    ASSERT_EQ(zdtest::runTool("ffmpeg",
                              {"-hide_banner", "-nostdin", "-rtsp_transport", "tcp", "-i", url, "-t", "1", "-c", "copy",
                               "-f", "h264", copy},
                              &out, &err, 60000),
              0)
        << err.toStdString();
    QFile f(copy);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The camera's timestamp record identifier.
    const QByteArray timestampUuid = QByteArray::fromHex("ee52aeb023c2467b892675cfe0e46e9c");
    EXPECT_TRUE(f.readAll().contains(timestampUuid));
    // The output format drops section names and keys, which leaves the bare values joined by "|".
    ASSERT_EQ(zdtest::runTool("ffprobe",
                              {"-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                               "stream=codec_name,width,height", "-of", "compact=p=0:nk=1", url},
                              &out, &err, 60000),
              0);
    EXPECT_TRUE(out.contains("h264|1920|960")) << out.toStdString();
}

TEST(CameraLiveStream, PlaysInThePlayerAsASphere)
{
    SimCamProcess cam({"--media", ZD_SIMCAM_MEDIA, "--code", "Live1234"});
    ASSERT_GT(cam.port(), 0);
    const QString url = startLiveStream(cam.port(), "Live1234");
    ASSERT_FALSE(url.isEmpty());

    // Declared before the host, which gets only a raw pointer, so the source is destroyed after
    // it.
    SourcePtr source = zdtest::player::loadDualFisheyeSource(url);
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    host.play(source.get());
    ASSERT_TRUE(zdtest::waitFor([&] { return zdtest::player::indexOf(host.events, 2, 2) >= 0; }, 30000));
    ASSERT_TRUE(host.waitFrames(3, 15000));
    const QImage shot = host.grab();
    // The inside of the sphere covers the whole window: no black.
    int dark = 0, samples = 0;
    // One pixel in every ten each way: a 640x480 window gives 3072 samples, of which fewer than
    // 153 may be near black. An empty grab fails too, as 0 is not below 0.
    for (int y = 0; y < shot.height(); y += 10)
        for (int x = 0; x < shot.width(); x += 10, ++samples)
            if (qGray(shot.pixel(x, y)) < 8)
                ++dark;
    EXPECT_LT(dark, samples / 20);
}

} // namespace

// The RTSP test peer is a real server: the Debian ffprobe must be able to play it.
#include "support/TestSupport.h"

class RtspPeer : public ::testing::TestWithParam<const char *> {};

TEST_P(RtspPeer, FfprobeReadsStreamOverTransport)
{
    zdtest::RtspServer server(zdtest::mediaPath("dfisheye.mp4"), {true, 0});
    ASSERT_TRUE(server.ok()) << server.error().toStdString();
    EXPECT_TRUE(server.url().startsWith("rtsp://127.0.0.1:"));

    QByteArray out, err;
    const int rc =
        zdtest::runTool("ffprobe",
                        {"-v", "error", "-rtsp_transport", GetParam(), "-show_entries",
                         "stream=codec_name,width,height,sample_rate", "-of", "compact=p=0:nk=1", server.url()},
                        &out, &err, 30000);
    ASSERT_EQ(rc, 0) << err.toStdString();
    EXPECT_TRUE(out.contains("h264|1920|960")) << out.toStdString();
    EXPECT_TRUE(out.contains("aac|48000")) << out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Transports, RtspPeer, ::testing::Values("tcp", "udp"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

TEST(RtspPeerErrors, MissingFileIsRefused)
{
    zdtest::RtspServer server(zdtest::mediaPath("no-such-file.mp4"));
    EXPECT_FALSE(server.ok());
}

// ---- the nginx RTMP peer ----

#include "testing/rtmp/NginxRtmpPeer.h"

#include <QTemporaryDir>
#include <atomic>
#include <csignal>

namespace {
std::atomic<int> g_usr1{0};
void onUsr1(int)
{
    ++g_usr1;
}
} // namespace

// A peer that never started (or has gone) takes no signal: a signal meant
// for nginx must not reach this process's own group instead.
TEST(NginxRtmpPeer, PeerThatNeverStartedSendsNoSignal)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A file where the peer's folder should be: no configuration, no nginx.
    const QString blocked = dir.filePath(QStringLiteral("blocked"));
    {
        QFile f(blocked);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    zdtest::NginxRtmpPeer peer(blocked);
    ASSERT_FALSE(peer.ok());
    struct sigaction previous {};
    struct sigaction handler {};
    handler.sa_handler = onUsr1;
    sigemptyset(&handler.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &handler, &previous), 0);
    g_usr1 = 0;
    peer.signal(SIGUSR1);
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(g_usr1.load(), 0);
}

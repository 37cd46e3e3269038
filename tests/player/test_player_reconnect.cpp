// Opening failures and lost streams against real sockets on 127.0.0.1.
#include "../render/RenderTestUtil.h"
#include "PlayerHost.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

namespace {

// ffmpeg serving the clip in real time to the first client that connects.
void startPeer(QProcess &peer, quint16 port)
{
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start("ffmpeg",
               {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-stream_loop", "-1", "-i",
                zdtest::mediaPath("dfisheye.ts"), "-c", "copy", "-f", "mpegts",
                QStringLiteral("tcp://127.0.0.1:%1?listen=1").arg(port)});
    ASSERT_TRUE(peer.waitForStarted(5000));
}

// True once a socket listens on 127.0.0.1:port. Read from the kernel's
// table, not by connecting: the peer serves only the first client.
bool listening(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local = QByteArray("0100007F:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[1] == local && fields[3] == "0A")
            return true;
    }
    return false;
}

// Longest time the GUI thread went without running its event loop.
class StallWatch {
public:
    StallWatch()
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (m_clock.isValid())
                m_longest = std::max(m_longest, m_clock.restart());
            else
                m_clock.start();
        });
        m_timer.start();
    }
    qint64 longest() const { return m_longest; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};

} // namespace

TEST(PlayerReconnect, ClosedPortGivesUpAfterSixAttempts)
{
    const QString url = QStringLiteral("tcp://127.0.0.1:%1").arg(quint16(zdtest::unusedLoopbackPort()));
    SourcePtr source = zdtest::player::loadDualFisheyeSource(url);
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    zdtest::render::LogCapture log;
    StallWatch watch;
    host.play(source.get());

    ASSERT_TRUE(zdtest::waitFor([&] { return host.loadingFailed > 0; }, 15000));
    EXPECT_TRUE(log.contains("trying to connect..."));
    EXPECT_FALSE(log.contains("reconnecting..."));
    EXPECT_GE(host.openErrors, 6);
    EXPECT_EQ(host.events.count({2, 7}), 1);
    // Five reopenings, each announced as connecting.
    EXPECT_EQ(host.events.count({2, 1}), 6);
    ASSERT_TRUE(host.settle());
    ASSERT_TRUE(host.settle());
    EXPECT_EQ(host.events.count({2, 7}), 1);
    EXPECT_EQ(host.loadingFailed, 1);
    EXPECT_LT(watch.longest(), 2000) << "the GUI thread stalled";

    // A new request starts counting afresh.
    host.drawer()->selectVideo_async(source.get(), 0, false);
    ASSERT_TRUE(zdtest::waitFor([&] { return host.loadingFailed > 1; }, 15000));
    EXPECT_EQ(host.events.count({2, 7}), 2);
}

// A file that is no video (text named .mp4, random bytes named .ts) fails
// at its first opening: the page hears of it once and nothing is tried
// again, where an address is tried six times. A file not there (yet: a
// photo still being written) is tried like an address.
TEST(PlayerReconnect, FileThatCannotBeOpenedFailsOnce)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile noise(dir.filePath(QStringLiteral("noise.ts")));
    ASSERT_TRUE(noise.open(QIODevice::WriteOnly));
    QByteArray bytes(256 * 1024, '\0');
    quint32 x = 2463534242u;
    for (char &c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    noise.write(bytes);
    noise.close();
    const QStringList files = {zdtest::mediaPath("not_media.mp4"), noise.fileName()};
    for (const QString &file : files) {
        SCOPED_TRACE(file.toStdString());
        SourcePtr source = zdtest::player::loadDualFisheyeSource(file);
        zdtest::player::PlayerHost host;
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        zdtest::render::LogCapture log;
        host.play(source.get());
        ASSERT_TRUE(zdtest::waitFor([&] { return host.loadingFailed > 0; }, 15000));
        ASSERT_TRUE(host.settle());
        ASSERT_TRUE(host.settle());
        EXPECT_EQ(host.openErrors, 1);
        EXPECT_EQ(host.loadingFailed, 1);
        EXPECT_EQ(host.events.count({2, 7}), 1);
        EXPECT_EQ(host.events.count({2, 1}), 1) << "opened again";
        EXPECT_FALSE(log.contains("trying to connect..."));
    }

    SourcePtr missing = zdtest::player::loadDualFisheyeSource(dir.filePath("later.mp4"));
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    host.play(missing.get());
    ASSERT_TRUE(zdtest::waitFor([&] { return host.loadingFailed > 0; }, 15000));
    EXPECT_GE(host.openErrors, 6);
    EXPECT_EQ(host.events.count({2, 1}), 6);
}

TEST(PlayerReconnect, PeerThatDiesIsReconnectedAndPlaybackResumes)
{
    const quint16 port = quint16(zdtest::unusedLoopbackPort());
    QProcess peer;
    startPeer(peer, port);
    // The player gives up after a few refused openings: it starts once the
    // peer listens, however long a loaded machine takes to start it.
    ASSERT_TRUE(zdtest::waitFor([&] { return listening(port); }, 15000));
    SourcePtr source = zdtest::player::loadDualFisheyeSource(QStringLiteral("tcp://127.0.0.1:%1").arg(port));
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    zdtest::render::LogCapture log;
    host.play(source.get());
    ASSERT_TRUE(zdtest::waitFor([&] { return zdtest::player::indexOf(host.events, 2, 2) >= 0; }, 15000));

    // The peer dies mid-stream; a new one already listens on the same port
    // (the first stopped listening once it took its client).
    QProcess second;
    startPeer(second, port);
    ASSERT_TRUE(zdtest::waitFor([&] { return listening(port); }, 15000));
    const int before = host.events.size();
    peer.kill();
    peer.waitForFinished(5000);
    ASSERT_TRUE(zdtest::waitFor([&] { return log.contains("reconnecting..."); }, 15000));
    // The events come from the render thread: wait for them to arrive.
    int reopened = -1;
    ASSERT_TRUE(
        zdtest::waitFor([&] { return (reopened = zdtest::player::indexOf(host.events, 2, 1, before)) >= 0; }, 15000));
    EXPECT_TRUE(zdtest::waitFor([&] { return zdtest::player::indexOf(host.events, 2, 2, reopened) >= 0; }, 15000));
    EXPECT_EQ(host.events.count({2, 7}), 0);
    second.kill();
    second.waitForFinished(5000);
}

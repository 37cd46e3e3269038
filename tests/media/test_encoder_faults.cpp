// A broadcast's smaller faults: its key in the log, an address it cannot
// send to, and no thread to be had.
#include "EncoderTestUtil.h"
#include "media/encoder/EditorSettings.h"
#include "media/encoder/EncoderController.h"
#include "media/encoder/VideoEncoder.h"
#include "support/LogCapture.h"

#include <QDateTime>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

VideoEncoder *encoder()
{
    return VideoEncoder::instance();
}

// Every line a live output's start writes (the controller's, the encoder's
// set-up, the writer's address and open lines), whatever the scheme, shows
// no part of the stream key: not a key holding '?', '#' or '&', not the
// part after them. An address of a scheme the program does not send to
// fails through the output's own error, and says why.
TEST(LiveOutputKeys, NoLogLineOfAnyKeyCarryingSchemeShowsTheKey)
{
    const int port = zdtest::unusedLoopbackPort();
    const struct {
        const char *scheme;
        const char *rest; // after the authority
        bool sent;        // an address the program sends to
    } cases[] = {
        {"rtmp", "/live/k3yAA1", true},
        {"rtmps", "/live/k3yAB2", true},
        {"rtmpt", "/live/k3yAC3", false},
        {"rtmpe", "/live/k3yAD4", false},
        {"rtmpte", "/live/k3yAE5", false},
        {"rtmpts", "/live/k3yAF6", false},
        {"RTMPT", "/live/k3yAG7", false},
        {"rtmp", "/live/k3yAH8#k3yAI9", true},
        {"rtmp", "/live/k3yAJ1?k3yAK2&k3yAL3", true},
        {"rtmpt", "/live/k3yAM4#k3yAN5?k3yAO6", false},
        {"rtmp", "/live/k3yAP7&k3yAP8", true},
        {"rtmp", "/live?k3yAQ8", true},
        {"srt", "?streamid=k3yAR9&passphrase=k3yAS1", false},
    };
    EditorSettings *settings = EditorSettings::instance();
    settings->setStreamingType(EditorSettings::LIBX264_CODEC);
    for (const auto &c : cases) {
        const QString rest = QString::fromLatin1(c.rest);
        const QString url = QStringLiteral("%1://127.0.0.1:%2%3").arg(QLatin1String(c.scheme)).arg(port).arg(rest);
        SCOPED_TRACE(url.toStdString());
        QSignalSpy failed(settings, &EditorSettings::openOutputError);
        LogCapture log;
        ::testing::internal::CaptureStdout();
        EncoderController *controller = EncoderController::instance();
        controller->startEncode(url);
        controller->finalizeEncoder(true);
        controller->waitForOutputSteps();
        encoder()->streaming = true;
        encoder()->startEncode(url, true);
        encoder()->initialize(640, 320);
        encoder()->finalize(false);
        encoder()->streaming = false;
        const QString printed = QString::fromStdString(::testing::internal::GetCapturedStdout());
        QStringList lines = log.lines();
        lines += printed.split(QLatin1Char('\n'));
        // The lines this start writes are among them.
        EXPECT_EQ(lines.filter(QStringLiteral("void EncoderController::startEncode(QString)")).size(), 1);
        EXPECT_EQ(lines.filter(QStringLiteral("[VideoEncoder] outputFile:")).size(), 1);
        EXPECT_EQ(lines.filter(QStringLiteral("streamer url is ")).size(), 1);
        EXPECT_EQ(lines.filter(QStringLiteral("Open '")).size(), c.sent ? 1 : 0);
        EXPECT_EQ(lines.filter(QStringLiteral("Cannot send to '")).size(), c.sent ? 0 : 1);
        EXPECT_EQ(failed.count(), 1);
        for (const QString &part : rest.split(QRegularExpression(QStringLiteral("[/#?&=]")))) {
            if (part.startsWith(QLatin1String("k3y"))) {
                EXPECT_TRUE(lines.filter(part).isEmpty()) << lines.filter(part).join(QLatin1Char('\n')).toStdString();
            }
        }
    }
}

// With no thread to be had (the process limit reached), a broadcast's
// start, or its first picture, fails it: its page hears the output could
// not be opened, and the program, stopped by it, quits at once. Before, the
// start threw on the window's thread and the quit waited for ever.
TEST(EncoderAtExit, NoThreadToBeHadFailsTheBroadcastAndTheQuitEnds)
{
    const QString url = QStringLiteral("rtmp://127.0.0.1:%1/live/nothreads").arg(zdtest::unusedLoopbackPort());
    for (const char *mode : {"nothreads", "nothreads-open"}) {
        SCOPED_TRACE(mode);
        QProcess child;
        child.start(QStringLiteral(ZD_ENCODER_QUIT_CHILD), {QString::fromLatin1(mode), url});
        // A bound for a hang only.
        ASSERT_TRUE(child.waitForFinished(90000)) << "the program did not quit";
        const QByteArray out = child.readAllStandardOutput();
        const QByteArray err = child.readAllStandardError();
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << err.left(2000).constData();
        EXPECT_EQ(child.exitCode(), 0) << err.left(2000).constData();
        EXPECT_TRUE(out.contains("told 1")) << out.constData() << err.left(2000).constData();
        EXPECT_TRUE(out.contains("quitting ")) << out.constData();
        EXPECT_TRUE(err.contains("no thread could be started")) << err.left(2000).constData();
    }
}

} // namespace

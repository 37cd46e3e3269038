// A program that quits while the encoder's outputs open or end, as the
// player's program does: it returns from main with the application object
// on its stack, and the encoder's statics go after it.
//   encoder_quit_child open URL    quits while a live output opens
//   encoder_quit_child stop URL    the same, the output stopped just before
//   encoder_quit_child ends URL    quits while three stopped outputs end
//   encoder_quit_child nothreads URL       no thread to be had from before
//                                          the output's start; prints "told"
//                                          once its page hears it failed
//   encoder_quit_child nothreads-open URL  the same from its first picture
// Debug and info lines, and the media library's notes, are dropped, as the
// program drops them; anything else printed is on standard error. Before it returns it prints, on
// standard output, "quitting" and the wall clock in milliseconds.
#include "media/encoder/EditorSettings.h"
#include "media/encoder/EncoderController.h"
#include "media/encoder/VideoEncoder.h"
#include "media/frames/FrameUtils.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QThread>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace {

QtMessageHandler g_previous = nullptr;

void quiet(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        g_previous(type, context, message);
}

// Submits pictures, the events answered meanwhile, until `done` says so
// (false after 20 s).
bool submitUntil(AVFrame *frame, int64_t *pts, const std::function<bool()> &done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 20000)
            return false;
        std::memset(frame->data[0], int(*pts / 33) & 0xFF, size_t(frame->linesize[0]) * size_t(frame->height));
        frame->pts = *pts;
        *pts += 33;
        EncoderController::instance()->submitFrame(frame, 1.0f);
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    return true;
}

// From now on no thread can be made. The kernel never limits root's
// processes (the tests run as root): the program becomes a user of its own
// first, one no other process runs as.
bool takeAwayThreads()
{
    const uid_t uid = uid_t(2000000000u + uint32_t(getpid()) % 100000u);
    const rlimit none{1, 1};
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0 || setrlimit(RLIMIT_NPROC, &none) != 0) {
        std::perror("takeAwayThreads");
        return false;
    }
    try {
        std::thread([] {}).join();
        std::fprintf(stderr, "a thread could still be made\n");
        return false;
    } catch (const std::system_error &) {
        return true;
    }
}

// A broadcast started as the page starts one, with no thread to be had
// from before its start (or from its first picture): it fails, its page is
// told so, and the page stops it.
int runWithoutThreads(bool fromFirstPicture, const QString &url, AVFrame *frame)
{
    EncoderController *controller = EncoderController::instance();
    if (!fromFirstPicture && !takeAwayThreads())
        return 4;
    bool told = false;
    QObject::connect(EditorSettings::instance(), &EditorSettings::openOutputError, [&told] { told = true; });
    controller->setEncodingRequested(true);
    controller->startEncode(url);
    if (fromFirstPicture) {
        controller->waitForOutputSteps();
        if (!takeAwayThreads())
            return 4;
    }
    controller->onStreamOpened();
    int64_t pts = 0;
    submitUntil(frame, &pts, [&told] { return told; });
    std::printf("told %d\n", told ? 1 : 0);
    controller->setEncodingRequested(false);
    controller->finalizeEncoder(true);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3)
        return 2;
    g_previous = qInstallMessageHandler(quiet);
    av_log_set_level(AV_LOG_QUIET);
    QCoreApplication app(argc, argv);
    const QByteArray mode = argv[1];
    const QString url = QString::fromUtf8(argv[2]);
    EditorSettings::instance()->setStreamingType(EditorSettings::LIBX264_CODEC);
    VideoEncoder *encoder = VideoEncoder::instance();
    encoder->streaming = true;
    encoder->setInputTimeBase({1, 1000});
    EncoderController *controller = EncoderController::instance();
    AVFrame *frame = allocVideoFrame(640, 320, AV_PIX_FMT_YUV420P);
    std::memset(frame->data[1], 128, size_t(frame->linesize[1]) * 160);
    std::memset(frame->data[2], 128, size_t(frame->linesize[2]) * 160);
    if (mode.startsWith("nothreads")) {
        const int rc = runWithoutThreads(mode == "nothreads-open", url, frame);
        av_frame_free(&frame);
        std::printf("quitting %lld\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
        std::fflush(stdout);
        return rc;
    }
    int64_t pts = 0;
    const int outputs = mode == "ends" ? 3 : 1;
    for (int i = 0; i < outputs; ++i) {
        controller->setEncodingRequested(true);
        controller->startEncode(url + QString::number(i));
        controller->onStreamOpened();
        // Encoded: the open waits on the ingest, or the output runs.
        const int before = encoder->picturesTaken();
        if (!submitUntil(frame, &pts, [&] { return encoder->isActive() && encoder->picturesTaken() > before + 10; })) {
            std::fprintf(stderr, "no picture was encoded\n");
            return 3;
        }
        if (mode == "ends")
            submitUntil(frame, &pts, [&] { return encoder->writer().writtenPackets() > 10; });
        if (mode != "open") {
            controller->setEncodingRequested(false);
            controller->finalizeEncoder(false); // the user's stop of a live output
        }
    }
    av_frame_free(&frame);
    std::printf("quitting %lld\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
    std::fflush(stdout);
    return 0;
}

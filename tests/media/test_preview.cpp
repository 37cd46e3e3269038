// Moving previews: the file decoder, the worker's periodic pictures and the
// sprite-sheet cell item, with clips made by ffmpeg.
#include "RecordingTestUtil.h"

#include "media/preview/FrameImage.h"
#include "media/preview/PreviewFrameDecoder.h"
#include "media/preview/PreviewItems.h"
#include "stall/StallingPeer.h"

#include <QElapsedTimer>
#include <QPainter>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

TEST(PreviewFrameDecoder, EveryPictureOfTheFirstVideoStreamReachesTheCallback)
{
    const QString clip = zdtest::recording::clip("clip.mp4");
    ASSERT_FALSE(clip.isEmpty());
    struct Seen {
        int count = 0;
        int width = 0;
    } seen;
    PreviewFrameDecoder decoder;
    // The callback captures nothing and reaches its state through the user pointer, so seen has to
    // outlive the decoder; it is declared first and so destroyed last.
    decoder.init(
        [](AVFrame *frame, PreviewFrameDecoder *, void *user) {
            auto *s = static_cast<Seen *>(user);
            ++s->count;
            s->width = frame->width;
        },
        &seen);
    ASSERT_TRUE(decoder.open(clip.toStdString()));
    EXPECT_FLOAT_EQ(decoder.fps(), 30.0f);
    EXPECT_EQ(decoder.videoStreamIndexes(), std::vector<int>{0});
    // The pictures arrive through the callback, so the loop needs no body. A false return alone
    // does not tell the end from a failure, hence the check of ended() after it.
    while (decoder.readNextFrame()) {}
    EXPECT_TRUE(decoder.ended());
    EXPECT_GE(seen.count, 350); // 360 pictures; the codec may keep its last few
    EXPECT_EQ(seen.count, decoder.frameCount());
    EXPECT_EQ(seen.width, 320);
    decoder.close();

    PreviewFrameDecoder broken;
    broken.init(nullptr, nullptr);
    EXPECT_FALSE(broken.open(zdtest::mediaPath("not_media.mp4").toStdString()));
    EXPECT_FALSE(broken.readNextFrame());
    EXPECT_EQ(broken.fps(), 0.0f);
}

TEST(PreviewWorker, OffersThePictureEveryIntervalAndStops)
{
    PreviewWorker worker;
    QSignalSpy updates(&worker, &PreviewWorker::previewImageUpdated);
    QSignalSpy finished(&worker, &PreviewWorker::finished);
    worker.startPreview(zdtest::recording::clip("clip.mp4"));
    ASSERT_TRUE(zdtest::waitFor([&] { return updates.size() >= 3; }, 10000));
    const QImage image = updates.last()[0].value<QImage>();
    EXPECT_EQ(image.size(), QSize(320, 160));
    EXPECT_FALSE(image.isNull());
    worker.stopPreview();
    ASSERT_TRUE(zdtest::waitFor([&] { return !finished.isEmpty(); }, 5000));
    const int after = updates.size();
    // A condition that is never true makes this a plain wait of 1.2 s; a picture offered after the
    // end notice would raise the count.
    zdtest::waitFor([] { return false; }, 1200);
    EXPECT_EQ(updates.size(), after) << "the timer stops with the task";
}

TEST(PreviewWorker, AMutePeerHoldsUpNeitherARestartNorTheEnd)
{
    // A network preview whose peer accepts and then says nothing: a second
    // start (another camera picked; the first task's end notice comes after
    // it) and the item's end (the application quitting) must not wait for a
    // peer that never answers. Should they
    // wait, a watchdog ends the peer after a long while, which frees them.
    auto peer = std::make_unique<zdtest::StallingPeer>();
    ASSERT_TRUE(peer->ok());
    const QString address = QStringLiteral("tcp://127.0.0.1:%1").arg(peer->port());
    std::atomic<bool> done{false}, rescued{false};
    std::mutex peerMutex;
    // Looks at done every 50 ms, so a passing test does not wait out the 30 s.
    std::thread watchdog([&] {
        for (int waited = 0; waited < 30000 && !done; waited += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!done) {
            std::lock_guard<std::mutex> lock(peerMutex);
            // Set before the peer goes, so a call freed by the lost connection returns with
            // rescued already true.
            rescued = true;
            peer.reset();
        }
    });
    // The lock keeps the watchdog from destroying the peer between the null check and the call;
    // with the peer gone the count is 0.
    const auto accepted = [&] {
        std::lock_guard<std::mutex> lock(peerMutex);
        return peer ? peer->accepted() : 0;
    };
    auto worker = std::make_unique<PreviewWorker>();
    worker->startPreview(address, 100, true);
    // EXPECT and not ASSERT while the watchdog runs: leaving the test early would destroy a thread
    // that was not joined, which ends the program.
    EXPECT_TRUE(zdtest::waitFor([&] { return accepted() >= 1; }, 10000));
    worker->startPreview(address, 100, true);
    EXPECT_FALSE(rescued) << "a restart waited for the mute peer";
    EXPECT_TRUE(rescued || zdtest::waitFor([&] { return accepted() >= 2; }, 10000));
    // A rescue during the restart is remembered here, so the check after reset() fails only if the
    // worker's end itself had to be rescued.
    const bool before = rescued;
    worker.reset();
    EXPECT_TRUE(before || !rescued) << "the end waited for the mute peer";
    done = true;
    watchdog.join();
}

TEST(PreviewWorker, AFileWhoseVideoIsNotTheFirstStreamShowsNothing)
{
    const QString path = zdtest::recording::clipDir() + "/audio_first.mp4";
    // Mapping audio before video makes the audio stream 0 and the video stream 1. The streams are
    // copied, not encoded again, so the pictures are those of the clip.
    ASSERT_EQ(zdtest::runTool("ffmpeg",
                              {"-hide_banner", "-loglevel", "error", "-y", "-nostdin", "-i",
                               zdtest::recording::clip("clip.mp4"), "-map", "0:a", "-map", "0:v", "-c", "copy", path}),
              0);
    PreviewWorker worker;
    QSignalSpy finished(&worker, &PreviewWorker::finished);
    worker.startPreview(path, 100);
    ASSERT_TRUE(zdtest::waitFor([&] { return !finished.isEmpty(); }, 5000));
    EXPECT_TRUE(worker.image().isNull());
}

TEST(PreviewItem, DrawsTheCellOfItsIndex)
{
    // A 512x512 sheet of four 256x256 cells in four colours.
    QImage sheet(512, 512, QImage::Format_RGB32);
    const QColor colours[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow};
    QPainter p(&sheet);
    // Cells count row by row: index 2 gives column 2 % 2 = 0 and row 2 / 2 = 1, so it starts at
    // (0, 256).
    for (int i = 0; i < 4; ++i)
        p.fillRect(QRect((i % 2) * 256, (i / 2) * 256, 256, 256), colours[i]);
    p.end();
    PreviewItem item;
    item.setSourceImage(sheet);
    item.setSize(QSizeF(64, 32));
    for (int index = 0; index < 4; ++index) {
        item.setItemIndex(index);
        QImage out(64, 32, QImage::Format_RGB32);
        // Black is none of the cell colours, so a checked pixel that the item leaves unpainted is
        // noticed.
        out.fill(Qt::black);
        QPainter painter(&out);
        item.paint(&painter);
        painter.end();
        EXPECT_EQ(QColor(out.pixel(32, 16)), colours[index]) << index;
        EXPECT_EQ(QColor(out.pixel(1, 1)), colours[index]) << index;
    }
    item.setItemIndex(3);
    EXPECT_EQ(item.cellRect(), QRect(256, 256, 256, 256));
}

// The preview's and the thumbnail's picture: the scaler writes into rows
// with room past their end, and the image keeps that memory for as long as
// any copy of it lives.
TEST(ScaledFrameImage, ThePictureInPaddedRowsOwnedByTheImage)
{
    // A row takes 1368 * 4 = 5472 bytes, which is 85.5 times 64, so rows aligned to 64 bytes must
    // be padded, to 5504 or more.
    const int w = 1368, h = 683;
    AVFrame *f = av_frame_alloc();
    f->width = w;
    f->height = h;
    f->format = AV_PIX_FMT_YUV420P;
    ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
    for (size_t i = 0; i < f->buf[0]->size; ++i)
        f->buf[0]->data[i] = uint8_t(i * 13);
    AVFrame *want = av_frame_alloc();
    want->width = w;
    want->height = h;
    want->format = AV_PIX_FMT_BGRA;
    ASSERT_EQ(av_frame_get_buffer(want, 0), 0);
    SwsContext *sws =
        sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    ASSERT_TRUE(sws);
    ASSERT_EQ(sws_scale(sws, f->data, f->linesize, 0, h, want->data, want->linesize), h);
    QImage image = zd::media::scaledFrameImage(sws, f, w, h);
    EXPECT_TRUE(zd::media::scaledFrameImage(nullptr, f, w, h).isNull());
    EXPECT_TRUE(zd::media::scaledFrameImage(sws, nullptr, w, h).isNull());
    // Scaler and source frame are freed before the image is looked at, so it must not depend on
    // the memory of either.
    sws_freeContext(sws);
    av_frame_free(&f);
    ASSERT_EQ(image.size(), QSize(w, h));
    // On a little-endian machine Format_RGB32 lies in memory as B, G, R, A, the scaler's output
    // order, so the bytes can be compared directly below.
    EXPECT_EQ(image.format(), QImage::Format_RGB32);
    EXPECT_GT(image.bytesPerLine(), w * 4) << "rows with room";
    EXPECT_EQ(image.bytesPerLine() % 64, 0);
    QImage copy = image;
    // QImage shares its pixels between copies until one is written to; setPixel() makes this copy
    // detach first.
    copy.setPixel(0, 0, 0xff123456);
    EXPECT_NE(image.pixel(0, 0), 0xff123456) << "a changed copy is a copy";
    // Compared row by row over the 5472 picture bytes only, since the two line sizes may differ
    // and the padding is not part of the picture.
    for (int y = 0; y < h; ++y)
        ASSERT_EQ(memcmp(image.constScanLine(y), want->data[0] + y * want->linesize[0], size_t(w) * 4), 0) << y;
    av_frame_free(&want);
}

// In-memory byte rings and a decoder reading one of them as its input.
#include "MediaTestUtil.h"
#include "RecordingTestUtil.h"

#include "media/memory/MemoryStream.h"

#include <QFile>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

// Drives a fixed-capacity byte ring from both ends, first with plain reads and writes, then with
// threads that block in them, and last with a video decoder as its reader. A producer writes
// bytes, and a consumer takes them either directly or through the callbacks made for the decoder,
// which find the ring by its id. Closing is the shared end signal: it frees whoever waits, refuses
// further writes and makes reads return 0. A ring therefore has to be drained before its producer
// closes it, and has to outlive the decoder reading it.
TEST(MemoryStream, ReadsWrapAroundTheEndOfTheRing)
{
    MemoryStream ring(8, "h264");
    ASSERT_TRUE(ring.write("xxxxx", 5));
    char out[16] = {};
    ASSERT_EQ(ring.read(out, 5), 5); // readPos 5
    ASSERT_TRUE(ring.write("abcdef", 6));
    // Asking for 10 with 6 stored returns the 6 at once. They lie at positions 5 to 7 and then 0
    // to 2, so the copy is made in two pieces.
    EXPECT_EQ(ring.read(out, 10), 6);
    EXPECT_EQ(QByteArray(out, 6), QByteArray("abcdef"));
    // A read takes at most what it is asked for.
    ASSERT_TRUE(ring.write("12345678", 8));
    EXPECT_EQ(ring.read(out, 3), 3);
    EXPECT_EQ(QByteArray(out, 3), QByteArray("123"));
}

TEST(MemoryStream, WritesAreAllOrNothing)
{
    MemoryStream ring(8, "aac");
    // Nine bytes can never fit in 8, so this fails at once instead of waiting for room. The
    // full-size write after it shows that no part of the nine was stored.
    EXPECT_FALSE(ring.write("123456789", 9)) << "longer than the ring";
    EXPECT_TRUE(ring.write("12345678", 8)) << "exactly the capacity";
    EXPECT_EQ(ring.fill(), 8);
    ring.close();
    EXPECT_FALSE(ring.write("1", 1));
    char out[8];
    // The 8 bytes still stored are not handed out after the close.
    EXPECT_EQ(ring.read(out, 8), 0) << "a closed ring reads as ended";
}

TEST(MemoryStream, CloseReleasesAWaitingReaderAndWriter)
{
    // A reader waiting on an empty ring returns 0 once it is closed.
    MemoryStream empty(4, "h264");
    // -1 means "not returned yet", which keeps a read that ended with 0 distinguishable.
    std::atomic<int> readResult{-1};
    std::thread reader([&] {
        char out[4];
        readResult = empty.read(out, 4);
    });
    // The sleep only makes the wait likely. If the close comes first, the read still returns 0, so
    // the result does not depend on timing.
    QThread::msleep(30); // the reader is waiting (or about to)
    empty.close();
    EXPECT_TRUE(zdtest::waitFor([&] { return readResult == 0; }, 5000));
    reader.join();

    // A writer waiting for room in a full ring fails once it is closed.
    MemoryStream full(4, "h264");
    ASSERT_TRUE(full.write("1234", 4));
    std::atomic<int> writeResult{-1};
    std::thread writer([&] { writeResult = full.write("x", 1) ? 1 : 0; });
    QThread::msleep(30);
    full.close();
    EXPECT_TRUE(zdtest::waitFor([&] { return writeResult == 0; }, 5000));
    writer.join();

    // Data written while a reader waits reaches it.
    MemoryStream ring(4, "h264");
    std::thread late([&] {
        char out[4];
        readResult = ring.read(out, 4);
    });
    QThread::msleep(30);
    ASSERT_TRUE(ring.write("12", 2));
    // Two bytes satisfy a request for four: a waiting read returns with what has arrived. The
    // earlier read left 0 here, so 2 can only come from this one.
    EXPECT_TRUE(zdtest::waitFor([&] { return readResult == 2; }, 5000));
    late.join();
}

TEST(MemoryStream, RegistryIdsNamesAndCallbacks)
{
    int firstId = 0;
    {
        MemoryStream a(16, "h264");
        MemoryStream b(16, nullptr);
        firstId = a.id();
        // Ids are consecutive, which holds here because no other ring is made between the two.
        EXPECT_EQ(b.id(), a.id() + 1);
        EXPECT_EQ(MemoryStream::find(a.id()), &a);
        EXPECT_EQ(b.name(), QString());
        const MemorySourceCallbacks cb = MemoryStream::makeSourceCallbacks(&b);
        EXPECT_EQ(cb.bufferSize, 1048576);
        EXPECT_EQ(cb.sourceId, b.id());
        char name[8] = "zzz";
        EXPECT_EQ(cb.formatName(cb.lookup(cb.sourceId), name, 8), 0) << "a ring without a name";
        // The lookup goes by id alone, so callbacks made for b also reach a. The result is the
        // name's length without its terminator, 4 for "h264".
        EXPECT_EQ(cb.formatName(cb.lookup(a.id()), name, 8), 4);
        EXPECT_STREQ(name, "h264");
        // A null ring answers 0 and is not closed.
        EXPECT_EQ(cb.read(nullptr, name, 8), 0);
        cb.close(nullptr);
        EXPECT_EQ(cb.formatName(nullptr, name, 8), 0);
    }
    EXPECT_EQ(MemoryStream::find(firstId), nullptr);

    QList<MemoryStream *> set = MemoryStream::createSet(2, 1);
    ASSERT_EQ(set.size(), 3);
    EXPECT_EQ(set[0]->name(), QString("h264"));
    EXPECT_EQ(set[1]->name(), QString("h264"));
    EXPECT_EQ(set[2]->name(), QString("aac"));
    EXPECT_EQ(set[2]->capacity(), 1048576);
    // Taken now, because destroying the list also destroys the ring that holds the id.
    const int lastId = set[2]->id();
    MemoryStream::destroyList(set);
    EXPECT_TRUE(set.isEmpty());
    EXPECT_EQ(MemoryStream::find(lastId), nullptr);
    EXPECT_TRUE(MemoryStream::createSet(0, 0).isEmpty());
}

TEST(MemoryStream, ADecoderReadsARingFedWithRawH264ToItsEnd)
{
    const QString h264 = zdtest::recording::clipDir() + "/clip.h264";
    ASSERT_FALSE(zdtest::recording::clip("clip.ts").isEmpty());
    // The video is copied, not encoded again, and rewritten with start codes, so the bytes can be
    // decoded without a container.
    ASSERT_EQ(zdtest::runTool("ffmpeg",
                              {"-hide_banner", "-loglevel", "error", "-y", "-nostdin", "-i",
                               zdtest::recording::clip("clip.ts"), "-t", "4", "-c:v", "copy", "-an", "-bsf:v",
                               "h264_mp4toannexb", "-f", "h264", h264}),
              0);
    QFile f(h264);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    ASSERT_GT(bytes.size(), 0);

    QList<MemoryStream *> rings = MemoryStream::createSet(1, 0);
    MemoryStream *ring = rings[0];
    std::thread producer([&] {
        // 150000 bytes would go as 65536, 65536 and 18928. A write fails once the ring is closed,
        // which ends this thread if the decoder stops early.
        for (int at = 0; at < bytes.size(); at += 65536)
            if (!ring->write(bytes.constData() + at, std::min(65536, int(bytes.size()) - at)))
                return;
        // Everything is read before the ring says "end".
        while (ring->fill() > 0 && !ring->isClosed())
            QThread::msleep(5);
        ring->close();
    });
    {
        // The inner scope destroys the decoder before the rings it reads from.
        ThreadedVideoDecoder decoder(MemoryStream::makeSourceCallbacks(ring));
        EXPECT_EQ(decoder.address(), QString(":memory"));
        ASSERT_TRUE(zdtest::media::waitOpened(decoder));
        ASSERT_EQ(decoder.openState(), ThreadedVideoDecoder::Opened);
        int frames = 0;
        int width = 0;
        const int code = zdtest::media::takeAll(decoder.videoStreamAt(0), [&](AVFrame *frame) {
            width = frame->width;
            ++frames;
            return true;
        });
        EXPECT_EQ(code, zd::media::EndOfInput);
        EXPECT_EQ(width, 320);
        // 4 s at 30 fps; the first analysis may keep a few frames to itself.
        EXPECT_GE(frames, 110);
        EXPECT_LE(frames, 120);
        // Stopping before the join matters: the close it causes also releases a producer still
        // waiting for room or for the ring to drain.
        decoder.stop();
    }
    producer.join();
    EXPECT_TRUE(ring->isClosed()) << "the decoder's stop closes its ring";
    MemoryStream::destroyList(rings);

    // A ring that does not exist: the opening fails.
    MemorySourceCallbacks gone = MemoryStream::makeSourceCallbacks(nullptr);
    gone.sourceId = 999999;
    ThreadedVideoDecoder failing(gone);
    ASSERT_TRUE(zdtest::media::waitOpened(failing));
    EXPECT_EQ(failing.openState(), ThreadedVideoDecoder::OpenFailed);
}

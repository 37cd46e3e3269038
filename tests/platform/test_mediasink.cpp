/*
 * Checks the MP4 sink writer from start-up to the finished file, and the movie index on its own.
 * The writer tests follow the order the sink demands: startup, createFromUrl, addStream,
 * setInputMediaType, beginWriting, writeSample and finalize, with openWriter() covering the steps
 * before beginWriting. Generated I420 pictures go in, and the resulting bytes are read back from
 * disk, parsed by hand with be32() or handed to ffprobe. The index test skips the writer and calls
 * movieBox() directly with extreme times.
 */
#include "support/TestSupport.h"

#include "platform/mediasink/MediaSink.h"
#include "platform/mediasink/Mp4Boxes.h"

#include <QFile>
#include <cstring>
#include <limits>

namespace ms = zd::mediasink;

namespace {

// Reads a big-endian number, the byte order of MP4 fields: 00 00 01 40 gives 320. The cast to
// unsigned bytes keeps values from 0x80 up from being sign-extended. Nothing checks the range, so
// the caller must make sure that at + 4 lies within the array.
uint32_t be32(const QByteArray &b, qint64 at)
{
    const auto *p = reinterpret_cast<const uint8_t *>(b.constData() + at);
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

ms::MediaType videoType(ms::Subtype subtype, uint32_t w, uint32_t h)
{
    ms::MediaType t;
    t.major = ms::MajorType::Video;
    t.subtype = subtype;
    // Only the compressed side gets a bitrate; for the raw input type it stays 0.
    t.averageBitrate = subtype == ms::Subtype::H264 ? 1000000 : 0;
    t.interlace = ms::InterlaceMode::Progressive;
    t.width = w;
    t.height = h;
    t.frameRateNum = 20;
    return t;
}

// Makes a picture with one buffer per plane. The byte pattern depends on n, so successive pictures
// differ and the encoder has real changes to code. Time is in units of 100 ns: the tests step by
// 500000, which is 1/20 s and matches the rate set in videoType().
ms::Sample i420Sample(uint32_t w, uint32_t h, int n, int64_t time)
{
    ms::Sample s;
    // Full-size luma, then two chroma planes of a quarter each: 76800 + 19200 + 19200 = 115200
    // bytes for 320x240.
    const uint32_t sizes[3] = {w * h, w * h / 4, w * h / 4};
    for (uint32_t size : sizes) {
        std::shared_ptr<ms::MemoryBuffer> b;
        EXPECT_EQ(ms::MemoryBuffer::create(size, &b), ms::kOk);
        uint8_t *data = nullptr;
        b->lock(&data, nullptr, nullptr);
        for (uint32_t i = 0; i < size; ++i)
            data[i] = uint8_t(i * 7 + n * 13);
        b->unlock();
        // The filled length is set separately from the size given at creation; totalLength() and
        // the copy loop in the split test rely on it.
        b->setCurrentLength(size);
        s.addBuffer(b);
    }
    s.setTime(time);
    return s;
}

class SinkWriterTest : public zdtest::TempDirTest {
protected:
    void SetUp() override
    {
        // The base class goes first because path(), which the tests use for their files, belongs
        // to it.
        zdtest::TempDirTest::SetUp();
        ASSERT_EQ(ms::startup(ms::kVersion), ms::kOk);
    }
    void TearDown() override { ms::shutdown(); }

    // Returns a writer that is configured but has not begun, or null if it could not be created,
    // so callers check it before use. The checks are EXPECT because gtest's ASSERT macros cannot
    // return from a function with a result.
    std::unique_ptr<ms::SinkWriter> openWriter(const QString &name, uint32_t w, uint32_t h)
    {
        std::unique_ptr<ms::SinkWriter> writer;
        // A value no first stream would get, so the 0 expected below must come from addStream().
        uint32_t index = 99;
        EXPECT_EQ(ms::SinkWriter::createFromUrl(path(name).toStdString(), &writer), ms::kOk);
        if (!writer)
            return writer;
        EXPECT_EQ(writer->addStream(videoType(ms::Subtype::H264, w, h), &index), ms::kOk);
        EXPECT_EQ(index, 0u);
        EXPECT_EQ(writer->setInputMediaType(0, videoType(ms::Subtype::I420, w, h)), ms::kOk);
        return writer;
    }
};

} // namespace

// While it is written, the file is ftyp, a media data box with the 64-bit
// size form, and length-prefixed units up to the last byte written.
TEST_F(SinkWriterTest, FileGrowsAsLengthPrefixedUnits)
{
    auto writer = openWriter("grow.mp4", 320, 240);
    ASSERT_TRUE(writer);
    ASSERT_EQ(writer->beginWriting(), ms::kOk);
    // A second handle on the file while the writer still has it open, so the test sees what has
    // really reached the file.
    QFile file(path("grow.mp4"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray head = file.readAll();
    // 24 bytes of ftyp plus a 16-byte mdat header: a 32-bit size, the type and a 64-bit size. The
    // value 1 in the 32-bit field at offset 24 says that the 64-bit one applies.
    ASSERT_EQ(head.size(), 40);
    EXPECT_EQ(head.mid(4, 4), QByteArray("ftyp"));
    EXPECT_EQ(be32(head, 24), 1u);
    EXPECT_EQ(head.mid(28, 4), QByteArray("mdat"));

    for (int n = 0; n < 30; ++n)
        ASSERT_EQ(writer->writeSample(0, i420Sample(320, 240, n, n * 500000LL)), ms::kOk);
    file.seek(0);
    const QByteArray bytes = file.readAll();
    EXPECT_EQ(quint64(bytes.size()), writer->bytesWritten());
    ASSERT_GT(bytes.size(), 40);
    std::vector<int> types;
    qint64 at = 40;
    // Each unit is a 4-byte length followed by that many bytes, and the low five bits of its first
    // byte are the H.264 unit type. The length must be above zero, or there would be no type byte
    // to read.
    while (at + 4 <= bytes.size()) {
        const uint32_t len = be32(bytes, at);
        ASSERT_GT(len, 0u);
        ASSERT_LE(at + 4 + len, bytes.size());
        types.push_back(uint8_t(bytes[int(at + 4)]) & 0x1F);
        at += 4 + len;
    }
    EXPECT_EQ(at, bytes.size()); // nothing half written
    ASSERT_GE(types.size(), 5u);
    EXPECT_EQ(types[0], 9); // delimiter
    EXPECT_EQ(types[1], 7); // SPS
    EXPECT_EQ(types[2], 8); // PPS
    // Type 5 is a slice of an IDR picture, where decoding can start.
    EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());

    ASSERT_EQ(writer->finalize(), ms::kOk);
    EXPECT_EQ(writer->finalize(), ms::kInvalidRequest);
    QByteArray out;
    ASSERT_EQ(zdtest::runTool("ffprobe",
                              {"-v", "error", "-count_packets", "-show_entries",
                               "stream=codec_name,width,height,nb_read_packets:format=duration", "-of", "default=nw=1",
                               path("grow.mp4")},
                              &out),
              0);
    // 30 pictures at 20 per second last 1.5 s.
    EXPECT_EQ(out, QByteArray("codec_name=h264\nwidth=320\nheight=240\nnb_read_packets=30\nduration=1.500000\n"));
}

// A picture in one buffer per plane is read in place, any other split is
// copied; both must encode to the same bytes.
TEST_F(SinkWriterTest, PicturesEncodeTheSameHoweverTheyAreSplit)
{
    QByteArray files[2];
    for (int whole = 0; whole < 2; ++whole) {
        const QString name = whole ? "whole.mp4" : "planes.mp4";
        auto writer = openWriter(name, 320, 240);
        ASSERT_TRUE(writer);
        ASSERT_EQ(writer->beginWriting(), ms::kOk);
        for (int n = 0; n < 6; ++n) {
            ms::Sample planes = i420Sample(320, 240, n, n * 500000LL);
            if (!whole) {
                ASSERT_EQ(writer->writeSample(0, planes), ms::kOk);
                continue;
            }
            std::shared_ptr<ms::MemoryBuffer> all;
            ASSERT_EQ(ms::MemoryBuffer::create(uint32_t(planes.totalLength()), &all), ms::kOk);
            uint8_t *data = nullptr;
            all->lock(&data, nullptr, nullptr);
            // The planes are joined without gaps in the order Y, U, V, so the single buffer has
            // the usual I420 layout.
            for (const auto &b : planes.buffers()) {
                std::memcpy(data, b->data(), b->currentLength());
                data += b->currentLength();
            }
            all->unlock();
            all->setCurrentLength(uint32_t(planes.totalLength()));
            ms::Sample one;
            one.addBuffer(all);
            // The copy needs the same time as the original, or the two files could differ in their
            // timing alone.
            one.setTime(planes.time());
            ASSERT_EQ(writer->writeSample(0, one), ms::kOk);
        }
        ASSERT_EQ(writer->finalize(), ms::kOk);
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        files[whole] = f.readAll();
    }
    // Guards against two files that are equal only because hardly anything was written.
    EXPECT_GT(files[0].size(), 1000);
    EXPECT_TRUE(files[0] == files[1]);
}

TEST_F(SinkWriterTest, RefusesWhatItCannotWrite)
{
    std::unique_ptr<ms::SinkWriter> w;
    EXPECT_EQ(ms::SinkWriter::createFromUrl(path("clip.mov").toStdString(), &w), ms::kUnsupportedFileType);
    // The exact code is left open; error results are negative.
    EXPECT_LT(ms::SinkWriter::createFromUrl(path("no/such/dir/a.mp4").toStdString(), &w), 0);
    EXPECT_FALSE(w);

    ASSERT_EQ(ms::SinkWriter::createFromUrl(path("a.mp4").toStdString(), &w), ms::kOk);
    // No stream has been added yet, so even number 0 is invalid.
    EXPECT_EQ(w->setInputMediaType(0, videoType(ms::Subtype::I420, 320, 240)), ms::kInvalidStreamNumber);
    uint32_t index = 0;
    EXPECT_EQ(w->addStream(videoType(ms::Subtype::I420, 320, 240), &index), ms::kInvalidMediaType);
    ASSERT_EQ(w->addStream(videoType(ms::Subtype::H264, 320, 240), &index), ms::kOk);
    // No rate, one above the limit, and 0xFFFFFFEC, which is -20 stored in an unsigned field.
    for (uint32_t rate : {0u, ms::H264Settings::kMaxFrameRate + 1, 0xFFFFFFECu}) {
        ms::MediaType in = videoType(ms::Subtype::I420, 320, 240);
        in.frameRateNum = rate;
        EXPECT_EQ(w->setInputMediaType(0, in), ms::kInvalidMediaType) << rate;
    }
    EXPECT_EQ(w->setInputMediaType(1, videoType(ms::Subtype::I420, 320, 240)), ms::kInvalidStreamNumber);
    // The input must have the size of the stream it feeds: 322 does not match 320.
    EXPECT_EQ(w->setInputMediaType(0, videoType(ms::Subtype::I420, 322, 240)), ms::kInvalidMediaType);
    // Writing is refused until beginWriting() has been called. The same writer is then set up
    // properly and used, so earlier refusals must not have spoiled it.
    EXPECT_EQ(w->writeSample(0, i420Sample(320, 240, 0, 0)), ms::kInvalidRequest);
    ASSERT_EQ(w->setInputMediaType(0, videoType(ms::Subtype::I420, 320, 240)), ms::kOk);
    ASSERT_EQ(w->beginWriting(), ms::kOk);
    // A 320x200 picture has 96000 bytes where 115200 are needed.
    EXPECT_EQ(w->writeSample(0, i420Sample(320, 200, 0, 0)), ms::kInvalidArg);
    EXPECT_EQ(w->writeSample(0, ms::Sample()), ms::kInvalidArg);
    EXPECT_EQ(w->writeSample(0, i420Sample(320, 240, 0, 0)), ms::kOk);

    // Without start-up there is no writer at all.
    ms::shutdown();
    EXPECT_EQ(ms::SinkWriter::createFromUrl(path("b.mp4").toStdString(), &w), ms::kNotInitialized);
    EXPECT_EQ(ms::startup(ms::kVersion + 1), ms::kInvalidArg);
    // Starts the library again so that the shutdown in TearDown() has a start-up to match.
    ms::startup(ms::kVersion);
}

// Sample times come from the caller's clock and may leap anywhere; the index
// clamps every duration to its field instead of overflowing.
TEST(Mp4Index, ExtremeSampleTimesGiveClampedDurations)
{
    const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    ms::mp4::TrackInfo track;
    track.width = 320;
    track.height = 240;
    track.fps = 20;
    std::vector<ms::mp4::SampleEntry> samples;
    // The steps are lo to hi, hi to 0, 0 to lo, lo to hi and hi to hi. Upward leaps exceed 32 bits
    // and clamp to UINT32_MAX, while downward ones clamp to 0. The sixth sample has no successor
    // and takes lastDuration.
    for (int64_t t : {lo, hi, int64_t(0), lo, hi, hi})
        samples.push_back({100, t, true});
    track.lastDuration = hi;
    const std::vector<uint8_t> moov = ms::mp4::movieBox(track, samples);
    const QByteArray box(reinterpret_cast<const char *>(moov.data()), int(moov.size()));

    const int stts = box.indexOf("stts");
    ASSERT_GT(stts, 0);
    // Runs of (count, delta): up, down, down, up, same, and the last one's own duration.
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    // indexOf() finds the type field, so the count comes after 4 bytes of type and 4 of version
    // and flags. Pairs of 8 bytes follow from offset 12.
    const uint32_t n = be32(box, stts + 8);
    for (uint32_t i = 0; i < n; ++i)
        runs.emplace_back(be32(box, stts + 12 + 8 * i), be32(box, stts + 16 + 8 * i));
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {1, UINT32_MAX}, {2, 0}, {1, UINT32_MAX}, {1, 0}, {1, UINT32_MAX}};
    EXPECT_EQ(runs, expected);
    const int mdhd = box.indexOf("mdhd");
    ASSERT_GT(mdhd, 0);
    // Three durations of UINT32_MAX add up to more than the 32-bit field can hold.
    EXPECT_EQ(be32(box, mdhd + 20), UINT32_MAX); // media duration, clamped
    const int mvhd = box.indexOf("mvhd");
    // The same sum fits once converted: 3 * 4294967295 units of 100 ns, divided by 10000, is
    // 1288490 ms.
    EXPECT_EQ(be32(box, mvhd + 20), uint32_t(3 * uint64_t(UINT32_MAX) / 10000)); // in milliseconds
}

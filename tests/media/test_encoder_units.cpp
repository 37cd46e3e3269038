// Encoder settings, the live quality list, encoder detection, the address
// masking of live outputs, the BGRA to NV21 conversion and the encoder
// controller's meta-object.
#include "core/Credentials.h"
#include "media/encoder/BgraToNv21.h"
#include "media/encoder/EditorSettings.h"
#include "media/encoder/EncoderController.h"
#include "media/encoder/NativeParameterSets.h"
#include "media/encoder/RtmpStreamer.h"
#include "media/encoder/StreamingQualities.h"
#include "media/encoder/VideoEncoder.h"
#include "support/LogCapture.h"
#include "support/MetaOrder.h"

#include <QSignalSpy>
#include <gtest/gtest.h>
#include <random>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

// The settings object is one shared instance, so what a test stores here is still there for later
// tests. The four reports bracket the limit from both sides: 200 packets already count as large,
// 199 no longer do.
TEST(EditorSettings, QueueFlagFollowsEveryReportAndSkipFlagOnlyChanges)
{
    EditorSettings *s = EditorSettings::instance();
    QSignalSpy large(s, &EditorSettings::packageQueueIsLargeChanged);
    QSignalSpy skip(s, &EditorSettings::skipFrameCountTooBigChanged);
    const struct {
        int packets;
        bool large;
    } reports[] = {{200, true}, {250, true}, {199, false}, {0, false}};
    for (const auto &r : reports) {
        s->setPackageCountInQueue(r.packets);
        EXPECT_EQ(s->packageQueueIsLarge(), r.large) << r.packets;
        EXPECT_EQ(s->packagesInQueue(), r.packets);
    }
    // The flag itself switches only twice over the four reports, so a signal sent on changes alone
    // would give 2 here. The second emission belongs to the report of 250, when the flag was
    // already true.
    ASSERT_EQ(large.count(), 4); // every report, changed or not
    EXPECT_TRUE(large.at(1).at(0).toBool());

    s->setSkipFrameCountTooBig(false); // already false
    EXPECT_EQ(skip.count(), 0);
    s->setSkipFrameCountTooBig(true);
    s->setSkipFrameCountTooBig(true);
    EXPECT_EQ(skip.count(), 1);
    // Besides giving the second counted change, this puts the shared flag back to false, the state
    // the first skip check relies on when the test is repeated in one process.
    s->setSkipFrameCountTooBig(false);
    EXPECT_EQ(skip.count(), 2);
}

TEST(EditorSettings, NumbersAndCodecNamesAreCheckedBeforeTheyAreStored)
{
    EditorSettings *s = EditorSettings::instance();
    s->setFramerate(QStringLiteral("25"));
    // Text that is not a number must leave the stored value alone, so 25 from the call before has
    // to survive.
    s->setFramerate(QStringLiteral("fast"));
    EXPECT_EQ(s->frameRate(), 25);
    s->setBitrate(QStringLiteral("8000000"));
    EXPECT_EQ(s->bitRate(), 8000000);

    // The capture has to exist before the codec calls, or the message about the refused name would
    // be missed.
    LogCapture log;
    EXPECT_TRUE(s->setCodecName(QStringLiteral("libx264")));
    EXPECT_FALSE(s->setCodecName(QStringLiteral("nosuch")));
    EXPECT_EQ(s->codecName(), QStringLiteral("libx264"));
    EXPECT_TRUE(log.containsText(QStringLiteral("Codec not found: nosuch")));

    EXPECT_EQ(EditorSettings::codecKey(EditorSettings::NATIVE_CODEC), QStringLiteral("NATIVE_CODEC"));
    // A value without a key yields an empty string. Comparing with QString() accepts a null string
    // as well as an empty one.
    EXPECT_EQ(EditorSettings::codecKey(17), QString());
}

TEST(StreamingQualities, HighResolutionsOnlyWhenAllowedAndAReplacingList)
{
    StreamingQualities *m = StreamingQualities::instance();
    QSignalSpy changed(m, &StreamingQualities::qualityListChanged);
    m->updateQualityList(false);
    EXPECT_EQ(m->qualityCount(), 3);
    // The second update must rebuild the list. If it appended its five entries to the three
    // already there, the count would be 8.
    m->updateQualityList(true);
    ASSERT_EQ(m->qualityCount(), 5);
    // The highest resolution is expected at the end. The count is asserted first because last()
    // must not be called on an empty list.
    const QVariantMap top = m->qualityList().last().toMap();
    EXPECT_EQ(top.value("resolution").toString(), QStringLiteral("2160p"));
    EXPECT_EQ(top.value("width").toInt(), 3840);
    EXPECT_EQ(top.value("height").toInt(), 2160);
    EXPECT_EQ(changed.count(), 2);
}

// Detection runs against this machine: the software encoder opens, Quick
// Sync does not, and the hardware library answers as its switch says.
class EncoderDetection : public ::testing::Test {
protected:
    // Detection writes its results into shared instances that outlive each test, so every test
    // starts from no codec chosen, high resolutions off and the short list of three. Without this,
    // results left by an earlier detection could satisfy the checks.
    void SetUp() override
    {
        EditorSettings *s = EditorSettings::instance();
        s->setStreamingType(EditorSettings::NO_CODEC);
        s->setConvertingType(EditorSettings::NO_CODEC);
        s->setHighResolutionForStreaming(false);
        StreamingQualities::instance()->updateQualityList(false);
    }
    // The variable belongs to the whole process and would steer detection in later tests. Clearing
    // it here also covers a test that leaves early on a failed assertion.
    void TearDown() override { qunsetenv("ENCODRA_FORCE_INIT_RESULT"); }
};

TEST_F(EncoderDetection, HardwareLibraryAt4kServesBothPurposes)
{
    LogCapture log;
    VideoEncoder::instance()->detectEncoders();
    const EncoderProbeResult &p = VideoEncoder::instance()->probeResult();
    EXPECT_TRUE(p.libx264);
    EXPECT_FALSE(p.h264Qsv);
    EXPECT_FALSE(p.hevcQsv);
    EXPECT_TRUE(p.native4k);
    EXPECT_TRUE(p.native2k);
    EditorSettings *s = EditorSettings::instance();
    // The software encoder opened too, so this also fixes the precedence: when the hardware
    // library is usable it is chosen for both purposes.
    EXPECT_EQ(s->streamingCodec(), QStringLiteral("NATIVE_CODEC"));
    EXPECT_EQ(s->convertingCodec(), QStringLiteral("NATIVE_CODEC"));
    EXPECT_TRUE(s->highResolutionForStreamingAvailable());
    // SetUp left three entries, so five show that detection itself refreshed the quality list.
    EXPECT_EQ(StreamingQualities::instance()->qualityCount(), 5);
    EXPECT_TRUE(log.containsText(QStringLiteral("[VideoEncoder]: Error open codec:h264_qsv")));
}

TEST_F(EncoderDetection, RefusedHardwareLeavesConvertingToTheSoftwareEncoder)
{
    // The variable must be set before detectEncoders runs, since the hardware answer for this run
    // depends on it.
    qputenv("ENCODRA_FORCE_INIT_RESULT", "3");
    // The spy is created after SetUp has updated the list, so that update is not counted and the
    // expected zero covers detection alone.
    QSignalSpy listChanged(StreamingQualities::instance(), &StreamingQualities::qualityListChanged);
    VideoEncoder::instance()->detectEncoders();
    EditorSettings *s = EditorSettings::instance();
    EXPECT_FALSE(VideoEncoder::instance()->probeResult().native4k);
    EXPECT_FALSE(VideoEncoder::instance()->probeResult().native2k);
    // The software encoder is a fallback for converting only. Streaming stays without a codec even
    // though libx264 is there.
    EXPECT_EQ(s->streamingCodec(), QStringLiteral("NO_CODEC"));
    EXPECT_FALSE(s->streamingIsAvailable());
    EXPECT_EQ(s->convertingCodec(), QStringLiteral("LIBX264_CODEC"));
    EXPECT_TRUE(s->convertingIsAvailable());
    EXPECT_FALSE(s->highResolutionForStreamingAvailable());
    EXPECT_EQ(listChanged.count(), 0);
}

TEST(LiveAddressMasking, KeyAndUserInfoNeverReachALogLine)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"rtmp://127.0.0.1:1935/live/s3cr3t-key", "rtmp://127.0.0.1:1935/live/***"},
        {"rtmps://user:pw@ingest.example/app/key?token=abc", "rtmps://***@ingest.example/app/***?***"},
        {"rtmp://host/live", "rtmp://host/live"},
        {"/home/u/Videos/out.360.mp4", "/home/u/Videos/out.360.mp4"},
        {"rtsp://admin:pw@10.0.0.2/stream", "rtsp://***@10.0.0.2/stream"},
        // Every scheme of the rtmp family, whatever its case; a key holding
        // '#', '?' or '&' shows none of its parts.
        {"rtmpt://h:80/live/key", "rtmpt://h:80/live/***"},
        {"rtmpe://h/live/key", "rtmpe://h/live/***"},
        {"rtmpte://h/live/key", "rtmpte://h/live/***"},
        {"RTMPTS://h/live/key", "RTMPTS://h/live/***"},
        {"rtmp://h/live/ab#cd", "rtmp://h/live/***#***"},
        {"rtmp://h/live/ab?c=d&e#f", "rtmp://h/live/***?***#***"},
        {"rtmp://h/live#key", "rtmp://h/live#***"},
        {"rtmp://h/live/a/b&c", "rtmp://h/live/***"},
        // A query or fragment of any scheme may carry a key or token.
        {"srt://h:9000?streamid=key&passphrase=pw", "srt://h:9000?***"},
        {"https://h/upload/hls?cid=key&copy=0", "https://h/upload/hls?***"},
        {"http://h/p/a.ts", "http://h/p/a.ts"},
        {"/home/u/a#b?c.mp4", "/home/u/a#b?c.mp4"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(maskedAddress(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
}

// Outputs go to files and to live addresses only; the check refuses every
// other scheme, and takes the paths nearest to one.
TEST(LiveAddressMasking, OnlyFilesAndLiveAddressesAreSentTo)
{
    // A colon alone does not make a scheme. In /tmp/a:b/c.mp4 and dir/x:y.mp4 it follows a slash,
    // and in C:/Videos a single letter stands before it, so these count as files. On the other
    // hand pipe:1 is refused although it has no slashes after the colon, and FILE: is taken in
    // capitals.
    const std::pair<const char *, bool> cases[] = {
        {"rtmp://h/live/key", true},
        {"RTMPS://h/live/key", false},
        {"/tmp/out.mp4", true},
        {"out.mp4", true},
        {"C:/Videos/out.mp4", true},
        {"/tmp/a:b/c.mp4", true},
        {"dir/x:y.mp4", true},
        {"file:///tmp/out.mp4", true},
        {"FILE:/tmp/out.mp4", true},
        {"rtmpt://h/live/key", false},
        {"rtmpe://h/live/key", false},
        {"rtmpts://h/live/key", false},
        {"srt://h:9000?streamid=k", false},
        {"http://h/up", false},
        {"tcp://127.0.0.1:9", false},
        {"pipe:1", false},
        {"udp://127.0.0.1:9", false},
    };
    for (const auto &[url, sent] : cases)
        EXPECT_EQ(rtmp::Streamer::canSendTo(url), sent) << url;
}

// ---------------------------------------------------------------- NV21

struct Yuv {
    // Plain ints, because GoogleTest prints uint8_t values as characters and a failed comparison
    // would be hard to read.
    int y, u, v;
};

// Converts a 2x2 picture of one colour, the smallest that fills a whole chroma block, and returns
// its single Y, U and V. The checks inside are EXPECT because ASSERT can only be used in functions
// returning void.
Yuv convertSolid(uint8_t b, uint8_t g, uint8_t r)
{
    // Blue sits in the lowest byte, so pure blue becomes 0xFF0000FF. On a little-endian machine
    // the bytes in memory are then B, G, R, A.
    std::vector<uint32_t> src(4, uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16 | 0xFF000000u);
    uint8_t luma[4] = {};
    uint8_t chroma[2] = {};
    EXPECT_TRUE(convertBgraToNv21(src.data(), luma, chroma, nullptr, 2, 2, 8, 2, 2));
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(luma[i], luma[0]);
    // The chroma pair is stored V first, so the two are swapped back into the order of the struct.
    return {luma[0], chroma[1], chroma[0]};
}

TEST(BgraToNv21, TablesAndColoursAsSpecified)
{
    // The first index picks the channel: 0 blue, 1 green, 2 red. The entries agree with the
    // colours below at a scale of 64. For blue 255, 1599 / 64 is about 24.98, and adding 16 and
    // dropping the fraction gives Y 40; 7164 / 64 plus 128 gives U 239, and -1158 / 64 plus 128
    // gives V 109.
    int16_t e[4];
    bgraTableEntry(2, 1, e);
    // The extra parentheses around the expected vector keep the commas in its braces from being
    // read as further macro arguments.
    EXPECT_EQ(std::vector<int16_t>(e, e + 4), (std::vector<int16_t>{16, 0, -8, 28}));
    bgraTableEntry(1, 255, e);
    EXPECT_EQ(std::vector<int16_t>(e, e + 4), (std::vector<int16_t>{8225, 0, -4748, -6005}));
    bgraTableEntry(0, 255, e);
    EXPECT_EQ(std::vector<int16_t>(e, e + 4), (std::vector<int16_t>{1599, 0, 7164, -1158}));

    const struct {
        const char *name;
        uint8_t b, g, r;
        Yuv want;
    } colours[] = {
        {"black", 0, 0, 0, {16, 128, 128}},  {"white", 255, 255, 255, {234, 128, 128}},
        {"blue", 255, 0, 0, {40, 239, 109}}, {"red", 0, 0, 255, {80, 90, 239}},
        {"green", 0, 255, 0, {144, 53, 34}}, {"grey", 128, 128, 128, {125, 128, 128}},
    };
    // These are exact values, not tolerances, so a change of rounding shows up here. Blue luma,
    // for instance, would become 41 if it were rounded to nearest.
    for (const auto &c : colours) {
        const Yuv got = convertSolid(c.b, c.g, c.r);
        EXPECT_EQ(got.y, c.want.y) << c.name;
        EXPECT_EQ(got.u, c.want.u) << c.name;
        EXPECT_EQ(got.v, c.want.v) << c.name;
    }
}

TEST(BgraToNv21, BlocksAverageAndChromaIsVThenU)
{
    // 4x2: a black/white checker block, then a red block.
    const uint32_t w = 0xFFFFFFFF, k = 0xFF000000, r = 0xFFFF0000;
    const uint32_t src[8] = {w, k, r, r, k, w, r, r};
    uint8_t luma[8] = {};
    uint8_t chroma[4] = {};
    ASSERT_TRUE(convertBgraToNv21(src, luma, chroma, nullptr, 4, 2, 16, 4, 4));
    EXPECT_EQ((std::vector<int>(luma, luma + 8)), (std::vector<int>{234, 16, 80, 80, 16, 234, 80, 80}));
    // Black and white are both neutral, so the checker block gives 128 for both parts. The red
    // block decides the byte order, with V 239 ahead of U 90.
    EXPECT_EQ((std::vector<int>(chroma, chroma + 4)), (std::vector<int>{128, 128, 239, 90}));
}

TEST(BgraToNv21, RandomPicturesStayWithinTwoOfTheScaler)
{
    const int width = 64, height = 48;
    // The fixed seed gives the same picture on every run, so a failure can be reproduced. Each
    // draw fills all 32 bits, so alpha is random too and must not affect the result.
    std::mt19937 rng(7);
    std::vector<uint32_t> src(size_t(width) * height);
    for (uint32_t &p : src)
        p = rng();
    // Padded strides, so rows are located by stride, never by width.
    const int lumaStride = width + 16, chromaStride = width + 8;
    // The fill value marks bytes that were never written, which lets the padding be checked after
    // the conversion.
    std::vector<uint8_t> luma(size_t(lumaStride) * height, 0xAA), chroma(size_t(chromaStride) * height / 2, 0xAA);
    ASSERT_TRUE(convertBgraToNv21(src.data(), luma.data(), chroma.data(), nullptr, width, height, width * 4, lumaStride,
                                  chromaStride));

    // The reference planes are packed, so they are indexed by width while the converted ones go by
    // stride. The chroma plane is only there because the scaler needs somewhere to write it; just
    // the luma is compared.
    std::vector<uint8_t> refY(size_t(width) * height), refVU(size_t(width) * height / 2);
    SwsContext *sws = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_NV21, SWS_POINT, nullptr,
                                     nullptr, nullptr);
    ASSERT_NE(sws, nullptr);
    const uint8_t *in[1] = {reinterpret_cast<const uint8_t *>(src.data())};
    const int inStride[1] = {width * 4};
    uint8_t *out[2] = {refY.data(), refVU.data()};
    const int outStride[2] = {width, width};
    sws_scale(sws, in, inStride, 0, height, out, outStride);
    sws_freeContext(sws);

    int worstY = 0, worstC = 0;
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c)
            worstY = std::max(worstY, std::abs(luma[size_t(r) * lumaStride + c] - refY[size_t(r) * width + c]));
        // Column 64 is the first padding byte of the 80 byte row, the one a row written too long
        // would hit first.
        EXPECT_EQ(luma[size_t(r) * lumaStride + width], 0xAA) << "row padding written, row " << r;
    }
    // The scaler subsamples chroma by its own filter: compare against the
    // block average of its full-resolution chroma instead.
    std::vector<uint8_t> fullU(size_t(width) * height), fullV(size_t(width) * height);
    // YUV444P keeps one U and one V for each pixel, so the block average can be worked out here
    // without the scaler's own subsampling.
    SwsContext *full = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV444P, SWS_POINT,
                                      nullptr, nullptr, nullptr);
    std::vector<uint8_t> y444(size_t(width) * height);
    uint8_t *out444[3] = {y444.data(), fullU.data(), fullV.data()};
    const int stride444[3] = {width, width, width};
    sws_scale(full, in, inStride, 0, height, out444, stride444);
    sws_freeContext(full);
    for (int r = 0; r < height / 2; ++r) {
        for (int c = 0; c < width / 2; ++c) {
            // Averages the 2x2 block whose top left pixel is at a, with b directly below it. For r
            // = 1 and c = 3, a is 2 * 64 + 6 = 134 and b is 198. Adding 2 before the division
            // rounds to nearest: 10, 10, 10 and 12 sum to 42 and give 11.
            auto avg = [&](const std::vector<uint8_t> &p) {
                const size_t a = size_t(2 * r) * width + 2 * c, b = a + size_t(width);
                return (p[a] + p[a + 1] + p[b] + p[b + 1] + 2) / 4;
            };
            // Each block takes two bytes, so c is doubled, while the row is found by the padded
            // stride of 72. V comes first and U second.
            const uint8_t *vu = &chroma[size_t(r) * chromaStride + 2 * c];
            worstC = std::max(worstC, std::abs(vu[0] - avg(fullV)));
            worstC = std::max(worstC, std::abs(vu[1] - avg(fullU)));
        }
    }
    EXPECT_LE(worstY, 2);
    EXPECT_LE(worstC, 2);
}

// The refusals cover an odd width, an odd height, a source stride of 4 where two pixels need 8,
// and a null source. The buffers are large enough for the odd sizes, so an unwanted write would
// land where the final loops look.
TEST(BgraToNv21, OddSizesAndShortStridesAreRefusedUntouched)
{
    std::vector<uint32_t> src(9, 0xFFFFFFFF);
    std::vector<uint8_t> luma(16, 0xAA), chroma(16, 0xAA);
    EXPECT_FALSE(convertBgraToNv21(src.data(), luma.data(), chroma.data(), nullptr, 3, 2, 12, 4, 4));
    EXPECT_FALSE(convertBgraToNv21(src.data(), luma.data(), chroma.data(), nullptr, 2, 3, 8, 4, 4));
    EXPECT_FALSE(convertBgraToNv21(src.data(), luma.data(), chroma.data(), nullptr, 2, 2, 4, 4, 4));
    EXPECT_FALSE(convertBgraToNv21(nullptr, luma.data(), chroma.data(), nullptr, 2, 2, 8, 4, 4));
    // A height of zero is not an error: the call succeeds and writes nothing, so the fill value
    // must still be intact afterwards.
    EXPECT_TRUE(convertBgraToNv21(src.data(), luma.data(), chroma.data(), nullptr, 2, 0, 8, 4, 4));
    for (uint8_t b : luma)
        EXPECT_EQ(b, 0xAA);
    for (uint8_t b : chroma)
        EXPECT_EQ(b, 0xAA);
}

} // namespace

namespace {

TEST(NativeParameterSets, EntriesOnlyForTheTableSizes)
{
    // Sizes must match a table entry exactly. 1000x500 has none, and 720x1280 is not treated as a
    // turned 1280x720. An unmatched size is reported by a set of size 0, and the loop then skips
    // the byte checks, which would otherwise reach before the start of the data.
    const struct {
        int width, height, size;
    } cases[] = {{4096, 2048, 39}, {3840, 2160, 40}, {1920, 1080, 39}, {1280, 720, 38},
                 {640, 360, 37},   {1000, 500, 0},   {720, 1280, 0}};
    for (const auto &c : cases) {
        const NativeParameterSet set = nativeParameterSets(c.width, c.height);
        EXPECT_EQ(set.size, c.size) << c.width << "x" << c.height;
        if (c.size == 0)
            continue;
        // Start code, SPS (Baseline, constraint flags 0 and 1), start code, the one PPS.
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(set.bytes), 7), QByteArray("\0\0\0\1\x67\x42\xC0", 7));
        // The picture parameter set closes the data, so it is found from the end. With 39 bytes it
        // starts at offset 31, with 37 at 29.
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(set.bytes) + set.size - 8, 8),
                  QByteArray("\0\0\0\1\x68\xCA\x8F\x20", 8));
    }
}

} // namespace

namespace {

// Decoders and the player item reach the controller by these signatures; the
// signals come first in the meta-object, so slot k sits at index 2 + k.
TEST(EncoderControllerMeta, SignalsThenSlotsInTheirOrder)
{
    // The static meta-object is enough here, so no controller has to be created.
    const QMetaObject *mo = &EncoderController::staticMetaObject;
    const QStringList signalTable = {"streamNetworkError()", "encodingFinished()"};
    const QStringList slotTable = {"onStreamInited(BaseStream*)", "onStreamOpened()", "onErrorInternetConnection()",
                                   "onEncoderFinished()"};
    expectFixedMembers(mo, signalTable, slotTable, {});
    const QStringList own = signalTable + slotTable;
    // methodOffset() skips the methods inherited from the base classes, leaving positions within
    // the class itself. A signature that is missing or spelled differently gives -1 from
    // indexOfMethod and so fails as well.
    for (int i = 0; i < own.size(); ++i)
        EXPECT_EQ(mo->indexOfMethod(own[i].toLatin1().constData()) - mo->methodOffset(), i) << own[i].toStdString();
    // Equal count and offset mean the class adds no properties of its own. The next check rules
    // out invokable methods that are neither signals nor slots.
    EXPECT_EQ(mo->propertyCount(), mo->propertyOffset());
    EXPECT_EQ(ownMethods(mo, QMetaMethod::Method), QStringList());
}

} // namespace

namespace {

// The writer's own table: its signal, then its two private slots, and no
// other member in the meta-object.
TEST(StreamerWorkerMeta, SignalThenPrivateSlotsInTheirOrder)
{
    const QMetaObject *mo = &StreamerWorker::staticMetaObject;
    const QStringList own = {"finished()", "watcherFinished()", "onTimerTriggered()"};
    // Looking up the known names would not notice an additional member, so the total is compared
    // as well.
    EXPECT_EQ(mo->methodCount() - mo->methodOffset(), own.size());
    for (int i = 0; i < own.size(); ++i) {
        const int index = mo->indexOfMethod(own[i].toLatin1().constData());
        EXPECT_EQ(index - mo->methodOffset(), i) << own[i].toStdString();
        // Only the signal at position 0 is public, as Qt signals are. The guard keeps a failed
        // lookup, index -1, from being used to fetch a method.
        if (index >= 0)
            EXPECT_EQ(mo->method(index).access(), i == 0 ? QMetaMethod::Public : QMetaMethod::Private);
    }
    EXPECT_EQ(mo->propertyCount(), mo->propertyOffset());
}

} // namespace

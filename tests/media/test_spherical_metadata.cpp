// The spherical-video metadata writer against MP4 files made by ffmpeg, read
// back by two independent readers (exiftool and ffprobe) and a box walk of
// our own; broken and hostile inputs must leave the input untouched.
#include "RecordingTestUtil.h"

#include "media/metadata/SphericalMetadata.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <sys/mount.h>

using zdtest::recording::clip;
using zdtest::recording::decodeErrors;

namespace {

// Gives the metadata functions, which take std::string, the path as UTF-8 bytes.
std::string s(const QString &q)
{
    return q.toUtf8().toStdString();
}

// Returns an empty array when the file can't be opened, so a missing file and an empty one look
// the same to callers.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Reads a big-endian 32-bit number, the byte order of MP4 fields. Each byte goes through uint8_t
// first because a signed char of 0x80 or more would otherwise spread its sign into the higher
// bits. The caller must make sure that at + 3 lies inside the array.
uint32_t be32(const QByteArray &b, int at)
{
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8)
        | uint32_t(uint8_t(b[at + 3]));
}

// Every chunk offset of every track, in file order.
std::vector<uint64_t> chunkOffsets(const QString &path)
{
    const QByteArray bytes = readAll(path);
    std::vector<uint64_t> offsets;
    // The walk refuses some files, those with a uuid box among them. The result is then empty,
    // just as for a file without a chunk table, so callers that compare offsets must hand over a
    // file the walk accepts.
    const auto boxes = readMp4BoxList(s(path));
    if (!boxes)
        return offsets;
    for (const Mp4Box &b : *boxes) {
        if (b.type != "stco")
            continue;
        // An stco box holds size, type and version with flags in 4 bytes each, so the entry count
        // is at 12 and the 4-byte offsets start at 16.
        const uint32_t count = be32(bytes, int(b.position) + 12);
        for (uint32_t i = 0; i < count; ++i)
            offsets.push_back(be32(bytes, int(b.position) + 16 + int(i) * 4));
    }
    return offsets;
}

// Returns the nth box of a type, counting from 0, or null when there are fewer. nth goes down only
// on a type match because && skips the decrement otherwise: with nth = 1 the first "trak" lowers
// it to 0 and the second is returned. The pointer leads into the vector, so the vector must
// outlive it.
const Mp4Box *find(const std::vector<Mp4Box> &boxes, const char *type, int nth = 0)
{
    for (const Mp4Box &b : boxes)
        if (b.type == type && nth-- == 0)
            return &b;
    return nullptr;
}

// -G1 puts the group name in front of each tag, which the [XMP-GSpherical] patterns rely on, and
// -a keeps tags that occur twice.
QString exiftool(const QString &path)
{
    QByteArray out;
    zdtest::runTool("exiftool", {"-a", "-G1", path}, &out);
    return QString::fromUtf8(out);
}

} // namespace

class SphericalMetadataTest : public zdtest::TempDirTest {
protected:
    void SetUp() override
    {
        zdtest::TempDirTest::SetUp();
        // A fatal failure in SetUp() keeps the test body from running, so no test starts without
        // the clip.
        ASSERT_FALSE(clip("clip.mp4").isEmpty());
    }
    // The clip with its movie box first (fast start) or last.
    QString make(const char *name, bool fastStart)
    {
        // Copying the streams rewrites the container and leaves the coded pictures and sound as
        // they are. -nostdin keeps ffmpeg from reading the test runner's input.
        QStringList args{"-hide_banner", "-loglevel", "error", "-y", "-nostdin", "-i", clip("clip.mp4"), "-c", "copy"};
        if (fastStart)
            args << "-movflags"
                 << "+faststart";
        args << path(name);
        // ASSERT_EQ can't be used in a function that returns a value, so a failed ffmpeg run is
        // recorded and the test goes on.
        EXPECT_EQ(zdtest::runTool("ffmpeg", args), 0);
        return path(name);
    }
};

TEST_F(SphericalMetadataTest, TheXmpTextAndItsOptionalParts)
{
    const auto plain = buildSphericalXmp(mp4::STEREO_MODE_NONE, crop_format_t{});
    EXPECT_EQ(plain->xmp.size(), 430u);
    // The box is the 430 bytes of text plus 24 bytes in front of it: 4 for the size, 4 for the
    // type and 16 for the uuid. The tests below expect files to grow by this 454.
    EXPECT_EQ(plain->size, 454u);
    EXPECT_EQ(plain->xmp.find('\n'), 40u); // the two line feeds inside the opening tag
    EXPECT_EQ(plain->xmp.find("GSpherical:StereoMode"), std::string::npos);

    crop_format_t crop;
    crop.enabled = true;
    crop.croppedAreaImageWidth = 4096;
    crop.croppedAreaImageHeight = 2048;
    crop.fullPanoWidth = 4096;
    crop.fullPanoHeight = 2048;
    // A negative offset must come out with its sign, as "-3", not as a huge unsigned number.
    crop.croppedAreaLeft = -3;
    crop.croppedAreaTop = 0;
    const std::string x = buildSphericalXmp(mp4::STEREO_MODE_LEFT_RIGHT, crop)->xmp;
    const char *order[] = {"<GSpherical:ProjectionType>equirectangular<",
                           "<GSpherical:StereoMode>left-right<",
                           "<GSpherical:CroppedAreaImageWidthPixels>4096<",
                           "<GSpherical:CroppedAreaImageHeightPixels>2048<",
                           "<GSpherical:FullPanoWidthPixels>4096<",
                           "<GSpherical:FullPanoHeightPixels>2048<",
                           "<GSpherical:CroppedAreaLeftPixels>-3<",
                           "<GSpherical:CroppedAreaTopPixels>0<",
                           "</rdf:SphericalVideo>"};
    size_t at = 0;
    for (const char *piece : order) {
        // The search starts where the last piece was found, so a piece that stands too early in
        // the text is not found and the order is checked along with the content.
        const size_t found = x.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece;
        at = found;
    }
    EXPECT_NE(buildSphericalXmp(mp4::STEREO_MODE_TOP_BOTTOM, {})->xmp.find(">top-bottom<"), std::string::npos);
}

TEST_F(SphericalMetadataTest, FastStartAndMovieLastFilesGrowByTheBoxAndBothReadersSeeIt)
{
    for (const bool fastStart : {true, false}) {
        const QString in = make(fastStart ? "fast.mp4" : "last.mp4", fastStart);
        const QString out = path(fastStart ? "fast.360.mp4" : "last.360.mp4");
        const QByteArray before = readAll(in);
        const auto inBoxes = readMp4BoxList(s(in));
        ASSERT_TRUE(inBoxes);
        const std::vector<uint64_t> inOffsets = chunkOffsets(in);

        ASSERT_EQ(set360Metadata(s(in), s(out)), 0);
        EXPECT_EQ(readAll(in), before) << "the input is never touched";
        EXPECT_EQ(QFileInfo(out).size(), before.size() + 454);
        EXPECT_EQ(decodeErrors(out), QString());

        // Only the movie box and the first track box grow; the uuid box ends the first track.
        const auto outBoxes = readMp4BoxList(s(out)); // refuses a file with a uuid box...
        // The same refusal makes a second run over a tagged file fail, which the "second.mp4" case
        // below relies on.
        EXPECT_FALSE(outBoxes);
        QFile f(out);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        const Mp4Box *moov = find(*inBoxes, "moov");
        const Mp4Box *trak0 = find(*inBoxes, "trak", 0);
        const Mp4Box *trak1 = find(*inBoxes, "trak", 1);
        ASSERT_TRUE(moov && trak0 && trak1);
        // Box sizes include their contents, so both the movie box and the first track box, which
        // enclose the new box, grow by 454.
        EXPECT_EQ(be32(bytes, int(moov->position)), moov->size + 454);
        EXPECT_EQ(be32(bytes, int(trak0->position)), trak0->size + 454);
        // The second track keeps its size but starts 454 bytes later, because the new box was put
        // in before it.
        EXPECT_EQ(be32(bytes, int(trak1->position + 454)), trak1->size);
        // The first track starts at the same place in both files, so its old end is where the new
        // box begins.
        const int64_t uuidAt = trak0->position + trak0->size;
        EXPECT_EQ(bytes.mid(int(uuidAt + 4), 4), QByteArray("uuid"));
        EXPECT_EQ(uint8_t(bytes[int(uuidAt + 8)]), 0xff);

        // Offsets move only when the media data lies behind the movie box
        // (read from a copy whose uuid box is renamed, so the walk takes it).
        QByteArray outCopy = bytes;
        // The new name has the same length, so no byte moves and the offsets read from the copy
        // are those of the output.
        outCopy.replace(int(uuidAt + 4), 4, "free");
        QFile stripped(path("stripped.mp4"));
        ASSERT_TRUE(stripped.open(QIODevice::WriteOnly));
        stripped.write(outCopy);
        stripped.close();
        const std::vector<uint64_t> outOffsets = chunkOffsets(path("stripped.mp4"));
        ASSERT_EQ(outOffsets.size(), inOffsets.size());
        for (size_t i = 0; i < inOffsets.size(); ++i)
            EXPECT_EQ(outOffsets[i], inOffsets[i] + (fastStart ? 454 : 0)) << i;

        const QString tags = exiftool(out);
        const auto tag = [&](const char *pattern) {
            return tags.contains(QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption));
        };
        EXPECT_TRUE(tag("\\[XMP-GSpherical\\]\\s+Spherical\\s+: True")) << qPrintable(tags);
        EXPECT_TRUE(tag("\\[XMP-GSpherical\\]\\s+Stitched\\s+: True"));
        EXPECT_TRUE(tag("\\[XMP-GSpherical\\]\\s+Projection Type\\s+: equirectangular"));
        QByteArray probe;
        zdtest::runTool("ffprobe", {"-v", "error", "-show_streams", "-select_streams", "v:0", out}, &probe);
        EXPECT_TRUE(probe.contains("side_data_type=Spherical Mapping")) << probe.constData();
        EXPECT_TRUE(probe.contains("projection=equirectangular"));
    }
}

TEST_F(SphericalMetadataTest, RefusedInputsLeaveTheInputAndNoOutput)
{
    const QString in = make("in.mp4", true);
    // The tagged result is used again below as an input that already has the box.
    ASSERT_EQ(set360Metadata(s(in), s(path("once.mp4"))), 0);
    const QByteArray valid = readAll(in);

    struct Case {
        const char *name;
        QByteArray bytes;
    };
    // One byte short of the 16384 that the reader asks for; exact.mp4 below has just that size and
    // is accepted.
    QByteArray tiny = valid.left(16383);
    QByteArray smallBox = valid;
    // A box needs 8 bytes for its size and type alone, so a size of 5 can't be true. The three
    // higher bytes are cleared so that the whole field reads 5.
    smallBox[3] = 5; // the first box claims 5 bytes
    smallBox[0] = smallBox[1] = smallBox[2] = 0;
    QByteArray pastEnd = valid;
    const auto boxes = readMp4BoxList(s(in));
    const Mp4Box *moov = find(*boxes, "moov");
    pastEnd[int(moov->position)] = char(0x7f); // the movie box reaches past the file
    QByteArray cut = valid.left(int(moov->position + 20)) + QByteArray(16384, 0).left(0);
    cut = valid.left(int(moov->position) + int(moov->size / 2)); // the movie box cut off
    // Renaming the chunk tables keeps the box sizes intact, so the file still walks cleanly but
    // has no stco box left.
    QByteArray noTable = valid;
    for (int i = 0; i + 4 <= noTable.size(); ++i)
        if (noTable.mid(i, 4) == "stco")
            noTable.replace(i, 4, "free");
    // The second track box of a fast-start file claims to reach to the end of
    // the file: its chunk offsets would stay behind when the first track grows.
    QByteArray zeroTrack = valid;
    const Mp4Box *trak1 = find(*boxes, "trak", 1);
    ASSERT_TRUE(trak1);
    // In MP4 a box size of 0 means that the box runs to the end of the file.
    zeroTrack.replace(int(trak1->position), 4, QByteArray(4, 0));
    // Fragments whose data offsets are absolute (ffmpeg's default) would
    // point into the moved bytes: a fragmented file is refused whole.
    ASSERT_EQ(zdtest::runTool("ffmpeg",
                              {"-hide_banner", "-loglevel", "error", "-y", "-nostdin", "-i", clip("clip.mp4"), "-c",
                               "copy", "-movflags", "frag_keyframe+empty_moov", path("frag.src.mp4")}),
              0);
    const Case cases[] = {{"tiny.mp4", tiny},
                          {"zerotrack.mp4", zeroTrack},
                          {"small.mp4", smallBox},
                          {"past.mp4", pastEnd},
                          {"cut.mp4", cut},
                          {"notable.mp4", noTable},
                          {"second.mp4", readAll(path("once.mp4"))},
                          {"nothing.mp4", QByteArray(20000, 'x')},
                          {"fragmented.mp4", readAll(path("frag.src.mp4"))}};
    // A refusal has three parts: the result is -1, the input keeps its bytes, and no output file
    // is left behind.
    for (const Case &c : cases) {
        QFile f(path(c.name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.bytes);
        f.close();
        const QString out = path(QString(c.name) + ".out.mp4");
        EXPECT_EQ(set360Metadata(s(path(c.name)), s(out)), -1) << c.name;
        EXPECT_EQ(readAll(path(c.name)), c.bytes) << c.name;
        EXPECT_FALSE(QFile::exists(out)) << c.name;
    }
    EXPECT_EQ(set360Metadata(s(path("missing.mp4")), s(path("x.mp4"))), -1);
    EXPECT_EQ(set360Metadata(s(in), s(path("no/such/folder/x.mp4"))), -1);
    // 16384 bytes are enough to be looked at (and this one has no movie box).
    QFile f(path("exact.mp4"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // 0x4000 is 16384, so a single "free" box fills the whole file.
    f.write(QByteArray::fromHex("00004000") + "free" + QByteArray(16384 - 8, 0));
    f.close();
    EXPECT_TRUE(readMp4BoxList(s(path("exact.mp4"))));
    EXPECT_FALSE(readMp4BoxList(s(QString(path("tiny.mp4")))));
}

TEST_F(SphericalMetadataTest, AFullDiskGivesMinusOneAndNoOutput)
{
    const QString target = path("small-disk");
    QDir().mkpath(target);
    if (mount("tmpfs", target.toUtf8().constData(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const QString in = make("big.mp4", true);
    // The output would be larger than the input, so an input above 1 MiB can't fit on the 1 MiB
    // disk and the write has to fail partway.
    ASSERT_GT(QFileInfo(in).size(), 1 << 20);
    const QByteArray before = readAll(in);
    EXPECT_EQ(set360Metadata(s(in), s(target + "/out.mp4")), -1);
    // A partly written output must be removed as well, so the folder has to be empty.
    EXPECT_EQ(QDir(target).entryList(QDir::Files), QStringList());
    EXPECT_EQ(readAll(in), before);
    umount(target.toUtf8().constData());
}

TEST_F(SphericalMetadataTest, LargeInputsPastTwoAndFourGiB)
{
    // Opt-in: writes files of several GiB. ZD_LARGE_FILE_TESTS=1 to run.
    if (!qEnvironmentVariableIsSet("ZD_LARGE_FILE_TESTS"))
        GTEST_SKIP() << "set ZD_LARGE_FILE_TESTS=1";
    // The fast-start clip with a padding box between the movie box and the
    // media data, its chunk offsets moved behind the padding: offsets past
    // 2 GiB move as usual; offsets that would pass 4 GiB refuse the file.
    const QString src = make("src.mp4", true);
    const QByteArray whole = readAll(src);
    const auto boxes = readMp4BoxList(s(src));
    ASSERT_TRUE(boxes);
    const Mp4Box *moov = find(*boxes, "moov");
    const int64_t moovEnd = moov->position + moov->size;
    const std::vector<uint64_t> offsets = chunkOffsets(src);
    const uint64_t last = *std::max_element(offsets.begin(), offsets.end());
    // pad is the size of the whole padding box, its 16-byte header included. 2500 MiB puts the
    // offsets past 2 GiB and still below 4 GiB. In the second case the largest offset becomes
    // 0xffffffff - 100, which still fits in 32 bits, but the 454 bytes of the new box would carry
    // it past the limit.
    struct Case {
        uint64_t pad;
        int expected;
    } cases[] = {{(uint64_t(2500) << 20), 0}, {0xffffffffULL - 100 - last, -1}};
    for (const Case &c : cases) {
        QByteArray head = whole.left(int(moovEnd));
        for (const Mp4Box &b : *boxes) {
            if (b.type != "stco")
                continue;
            const uint32_t count = be32(head, int(b.position) + 12);
            for (uint32_t i = 0; i < count; ++i) {
                const int at = int(b.position) + 16 + int(i) * 4;
                // The media data will start pad bytes later, so each offset moves by the same
                // amount and the padded file is valid before it is tagged.
                const uint32_t v = uint32_t(be32(head, at) + c.pad);
                for (int k = 0; k < 4; ++k)
                    head[at + k] = char(v >> (24 - 8 * k));
            }
        }
        const QString big = path("big.mp4");
        QFile out(big);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(head);
        QByteArray header(16, 0);
        // A 32-bit size of 1 says that the real size follows the type as a 64-bit number, which a
        // box of this kind may need as pad nears 4 GiB.
        header[3] = 1;
        header.replace(4, 4, "free");
        for (int i = 0; i < 8; ++i)
            header[8 + i] = char((c.pad >> (56 - 8 * i)) & 0xff);
        out.write(header);
        // The header's 16 bytes are already written and count towards pad, so the file grows by
        // the rest.
        out.resize(out.size() + qint64(c.pad) - 16); // sparse
        // resize() doesn't move the write position, which is still just behind the header; without
        // the seek the media data would land inside the padding.
        out.seek(out.size());
        out.write(whole.mid(int(moovEnd)));
        out.close();
        const QString result = path("big.360.mp4");
        EXPECT_EQ(set360Metadata(s(big), s(result)), c.expected) << c.pad;
        if (c.expected == 0) {
            EXPECT_EQ(QFileInfo(result).size(), QFileInfo(big).size() + 454);
            EXPECT_EQ(decodeErrors(result), QString());
        } else {
            EXPECT_FALSE(QFile::exists(result));
        }
        // Both files can be several GiB, so they are removed before the next case writes its own.
        QFile::remove(big);
        QFile::remove(result);
    }
}

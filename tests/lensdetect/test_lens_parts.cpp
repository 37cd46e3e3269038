// The detector's parts on pictures with a known answer.
#include "lensdetect/CircleFinder.h"
#include "lensdetect/FrameConversion.h"
#include "lensdetect/FrameLayoutClassifier.h"
#include "lensdetect/LensPairEstimator.h"
#include "lensdetect/LensShapeModel.h"
#include "support/TestSupport.h"
#include "testing/lens/LensFixtures.h"
#include "testing/lens/MatGuard.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

using namespace zd::lensdetect;
using namespace zdtest::lens;

namespace {

// Generated media are kept under the build directory and shared by the tests. mkpath also succeeds
// when the folder is already there, so each test can call this first and no test depends on
// another having run before it.
QString fixtureDir()
{
    const QString dir = QString(ZD_BINARY_DIR) + "/testmedia/lens";
    QDir().mkpath(dir);
    return dir;
}

// Lets unique_ptr own a frame from the media library. av_frame_free wants the address of the
// pointer so that it can null it; here that is only the parameter's own copy, which is enough
// because unique_ptr gives the pointer up itself.
struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Creates missing parent folders and truncates an existing file, so a test can overwrite a good
// fixture with a broken one. The ASSERT leaves only this helper, which is why it returns void: the
// caller carries on after a failure. The bytes are on disk on return, because f closes when it
// goes out of scope.
void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// A one-stage cascade of one stump whose stage threshold decides alone:
// far below every sum it always fires, far above it never does.
QByteArray oneStageCascade(bool fires)
{
    // Both leaves are 1, so the stage sum is 1 whichever way the stump goes: 1 passes a threshold
    // of -1e9 and fails one of 1e9. The feature weighs the whole 20 x 20 window by -1 and its left
    // half by 2, so on an even window of value v it gives -400v + 2 * 200v = 0.
    return QByteArray("<?xml version=\"1.0\"?>\n<opencv_storage>\n<cascade>\n"
                      "  <stageType>BOOST</stageType>\n  <featureType>HAAR</featureType>\n"
                      "  <height>20</height>\n  <width>20</width>\n"
                      "  <stageParams><boostType>GAB</boostType><minHitRate>0.995</minHitRate>"
                      "<maxFalseAlarm>0.5</maxFalseAlarm><weightTrimRate>0.95</weightTrimRate>"
                      "<maxDepth>1</maxDepth><maxWeakCount>1</maxWeakCount></stageParams>\n"
                      "  <featureParams><maxCatCount>0</maxCatCount><featSize>1</featSize><mode>BASIC</mode>"
                      "</featureParams>\n  <stageNum>1</stageNum>\n  <stages>\n    <_>\n"
                      "      <maxWeakCount>1</maxWeakCount>\n      <stageThreshold>")
        + (fires ? "-1.0e+09" : "1.0e+09")
        + "</stageThreshold>\n      <weakClassifiers>\n        <_>\n"
          "          <internalNodes>0 -1 0 0.</internalNodes>\n"
          "          <leafValues>1. 1.</leafValues></_></weakClassifiers></_></stages>\n"
          "  <features>\n    <_>\n      <rects>\n        <_>0 0 20 20 -1.</_>\n"
          "        <_>0 0 10 20 2.</_></rects></_></features></cascade>\n</opencv_storage>\n";
}

// A file that cannot be opened gives the same empty array as an empty file. Callers therefore
// assert the size, or that it is not empty, before they compare or use the bytes.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Ten "x y" pairs on a circle of radius 1000 about (1000, 1000), for example (500, 134): 500 left
// and 866 up. Both coordinates average exactly 1000, so the outline's mean is the circle's centre.
// The order matters to the tests: entry 2 is the leftmost point and entry 7 the rightmost. None is
// (0, 0), a pair the loader skips.
const QByteArray kOutline = "500 134\n134 500\n0 1000\n134 1500\n500 1866\n1500 1866\n1866 1500\n2000 1000\n"
                            "1866 500\n1500 134\n";

// A data folder with the given cascade text for all ten points (none when
// empty) and our outline.
QString dataFolder(const QTemporaryDir &dir, const QByteArray &cascade)
{
    // The folder lives inside the caller's QTemporaryDir and goes when that does, so the directory
    // object has to stay in scope while a model still loads from it. Cascade files count from 1 to
    // 10, whereas the points detect() returns are indexed from 0.
    const QString root = dir.path() + "/stitching_data";
    if (!cascade.isEmpty())
        for (int n = 1; n <= 10; ++n)
            writeFile(root + QString("/Cascades/cascade%1.xml").arg(n), cascade);
    writeFile(root + "/Points/outline.txt", kOutline);
    return root;
}

// The two paths differ in kind: the first is a folder with its closing slash, the second a file
// name prefix to which the number and ".xml" are still to be added.
LensShapeModel modelIn(const QString &root)
{
    return LensShapeModel((root + "/Points/").toStdString(), (root + "/Cascades/cascade").toStdString());
}

} // namespace

// ---- Frame conversion ----------------------------------------------------

TEST(FrameConversion, MatchesFfmpegByteForByteAndRefusesWhatItCannotConvert)
{
    QTemporaryDir dir;
    const QString yuv = dir.filePath("a.yuv");
    const QString bgr = dir.filePath("a.bgr");
    QProcess p;
    // The test picture is first written as raw planar YUV, and both conversions then start from
    // that one file. Any difference in the result can then come only from the conversion, not from
    // how the picture was made.
    p.start("ffmpeg",
            {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=1920x1080", "-frames:v", "1",
             "-pix_fmt", "yuv420p", "-f", "rawvideo", yuv});
    ASSERT_TRUE(p.waitForFinished(60000) && p.exitCode() == 0);
    // A byte-for-byte match needs the same scaler algorithm on both sides, hence the explicit
    // fast_bilinear; another flag rounds and interpolates differently.
    p.start("ffmpeg",
            {"-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "1920x1080", "-i",
             yuv, "-sws_flags", "fast_bilinear", "-pix_fmt", "bgr24", "-f", "rawvideo", bgr});
    ASSERT_TRUE(p.waitForFinished(60000) && p.exitCode() == 0);
    FramePtr frame(readYuvFrame(yuv, 1920, 1080));
    ASSERT_TRUE(frame);
    const cv::Mat m = avFrameToMat(frame.get());
    EXPECT_EQ(m.rows, 1080);
    EXPECT_EQ(m.cols, 1920);
    EXPECT_EQ(m.type(), CV_8UC3);
    EXPECT_TRUE(m.isContinuous());
    // 1920 * 3 = 5760 bytes, so no padding between rows. This is what allows the single memcmp
    // over the whole picture below.
    EXPECT_EQ(m.step[0], 5760u);
    const QByteArray want = fileBytes(bgr);
    // The size comes first because memcmp reads want.size() bytes from both sides: 1920 * 1080 * 3
    // = 6220800. A failed ffmpeg output would otherwise compare zero bytes and pass.
    ASSERT_EQ(want.size(), int(m.total() * m.elemSize()));
    EXPECT_EQ(memcmp(want.constData(), m.data, size_t(want.size())), 0);

    // Other decoder formats convert at their size.
    for (AVPixelFormat format : {AV_PIX_FMT_NV12, AV_PIX_FMT_GRAY8}) {
        // Size and format have to be set before av_frame_get_buffer, which works out the planes
        // from them. The pixels are left unset, so only the size of the result is checked.
        FramePtr f(av_frame_alloc());
        f->width = 64;
        f->height = 48;
        f->format = format;
        ASSERT_EQ(av_frame_get_buffer(f.get(), 0), 0);
        const cv::Mat out = avFrameToMat(f.get());
        EXPECT_EQ(out.size(), cv::Size(64, 48)) << format;
    }
    // Nothing to convert, or nothing that can be: an empty picture.
    FramePtr bad(av_frame_alloc());
    EXPECT_TRUE(avFrameToMat(nullptr).empty());
    // A newly allocated frame has no size, no format and no data.
    EXPECT_TRUE(avFrameToMat(bad.get()).empty());
    bad->width = 64;
    bad->height = 48;
    bad->format = AV_PIX_FMT_YUV420P;
    ASSERT_EQ(av_frame_get_buffer(bad.get(), 0), 0);
    // The buffer is allocated under a real format first, since the library would refuse to
    // allocate for an unknown one. Only the field is changed afterwards, so the frame has data and
    // the format alone is the reason for the refusal.
    bad->format = AV_PIX_FMT_NB + 7; // no such format
    EXPECT_TRUE(avFrameToMat(bad.get()).empty());
    bad->format = AV_PIX_FMT_YUV420P;
    // Only the field says kMaxFrameSide + 1; the buffer still holds rows for 64 columns. The size
    // has to be turned down before a pixel is read.
    bad->width = kMaxFrameSide + 1;
    EXPECT_TRUE(avFrameToMat(bad.get()).empty());
}

TEST(FrameConversion, RgbOrderAndAContiguousPictureIntoAFrame)
{
    // Rows that are no multiple of the frame's alignment: the frame's
    // planes are padded.
    const int w = 162, h = 90;
    QTemporaryDir dir;
    const QString yuv = dir.filePath("b.yuv");
    const QString rgb = dir.filePath("b.rgb");
    QProcess p;
    p.start("ffmpeg",
            {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", QString("testsrc2=s=%1x%2").arg(w).arg(h),
             "-frames:v", "1", "-pix_fmt", "yuv420p", "-f", "rawvideo", yuv});
    ASSERT_TRUE(p.waitForFinished(60000) && p.exitCode() == 0);
    p.start("ffmpeg",
            {"-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
             QString("%1x%2").arg(w).arg(h), "-i", yuv, "-sws_flags", "bilinear", "-pix_fmt", "rgb24", "-f", "rawvideo",
             rgb});
    ASSERT_TRUE(p.waitForFinished(60000) && p.exitCode() == 0);
    FramePtr decoded(readYuvFrame(yuv, w, h));
    ASSERT_TRUE(decoded);
    const cv::Mat m = avFrameToRgbMat(decoded.get());
    ASSERT_EQ(m.size(), cv::Size(w, h));
    EXPECT_EQ(m.type(), CV_8UC3);
    EXPECT_EQ(m.step[0], size_t(3 * w));
    const QByteArray want = fileBytes(rgb);
    ASSERT_EQ(want.size(), int(m.total() * m.elemSize()));
    // The scaler's last column reads the chroma row's padding, which no one
    // writes: the columns before it are compared.
    const cv::Mat wantMat(h, w, CV_8UC3, const_cast<char *>(want.constData()));
    // Columns 0 to 159 are compared. Columns 160 and 161 share the last of the 81 chroma samples,
    // so both are left out. wantMat has no pixels of its own: it is a view of want, which has to
    // outlive it.
    EXPECT_EQ(cv::norm(m.colRange(0, w - 2), wantMat.colRange(0, w - 2), cv::NORM_INF), 0.0);
    EXPECT_TRUE(avFrameToRgbMat(nullptr).empty());

    // The raw file is already in the layout the picture holds, three planes one after the other
    // without padding: 162 * 90 + 2 * 81 * 45 = 21870 bytes.
    I420Picture picture;
    picture.width = w;
    picture.height = h;
    const QByteArray bytes = fileBytes(yuv);
    ASSERT_EQ(size_t(bytes.size()), I420Picture::sizeFor(w, h));
    // 161 x 91 has chroma planes of 81 x 46, so 14651 + 7452 = 22103 bytes. Rounding down would
    // give planes too small for the last column and row.
    EXPECT_EQ(I420Picture::sizeFor(161, 91), size_t(161 * 91 + 2 * 81 * 46)) << "odd sides round the chroma up";
    picture.bytes.assign(bytes.begin(), bytes.end());
    // A frame with padded rows: each row lands at the frame's line size.
    FramePtr frame(av_frame_alloc());
    frame->width = w;
    frame->height = h;
    frame->format = AV_PIX_FMT_YUV420P;
    ASSERT_EQ(av_frame_get_buffer(frame.get(), 64), 0);
    // The precondition of the comparison below: with rows exactly 162 bytes long, a plain block
    // copy would pass too and the line size would go untested.
    ASSERT_GT(frame->linesize[0], w);
    ASSERT_TRUE(picture.copyI420ToFrame(frame.get()));
    const int widths[3] = {w, w / 2, w / 2};
    const int heights[3] = {h, h / 2, h / 2};
    // Each side is stepped by its own line size and only the visible bytes are compared, because
    // the content of the padding is not defined.
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < heights[p]; ++y)
            ASSERT_EQ(memcmp(frame->data[p] + y * frame->linesize[p], decoded->data[p] + y * decoded->linesize[p],
                             size_t(widths[p])),
                      0)
                << p << " " << y;

    // Refused, the frame left as it was: other sizes, formats, a short picture.
    FramePtr other(av_frame_alloc());
    other->width = w + 1;
    other->height = h;
    other->format = AV_PIX_FMT_YUV420P;
    ASSERT_EQ(av_frame_get_buffer(other.get(), 0), 0);
    EXPECT_FALSE(picture.copyI420ToFrame(other.get()));
    EXPECT_FALSE(picture.copyI420ToFrame(nullptr));
    // Only the label changes, the buffer stays. It is put back below so that the last refusal can
    // have one cause alone, the missing byte.
    frame->format = AV_PIX_FMT_NV12;
    EXPECT_FALSE(picture.copyI420ToFrame(frame.get()));
    frame->format = AV_PIX_FMT_YUV420P;
    picture.bytes.pop_back();
    // The first row is marked with 7 while the picture is one byte short, 21869 of 21870. A copy
    // that began before checking the length would replace the mark with the picture's own first
    // byte.
    memset(frame->data[0], 7, size_t(frame->linesize[0]));
    EXPECT_FALSE(picture.copyI420ToFrame(frame.get()));
    EXPECT_EQ(frame->data[0][0], 7);
}

// Frame sizes whose rows are no multiple of 16, 32 or 64 bytes: the
// scaler's vector writers store whole blocks past the end of such a row
// (of 16 pixels past one of 8 times an odd number).
const cv::Size kOddSizes[] = {{3000, 1500}, {2998, 1499}, {1366, 683}, {2302, 1151},
                              {1368, 684},  {1921, 1081}, {33, 17}};

TEST(FrameConversion, PicturesOfAnySizeAreWrittenInsideTheirMemory)
{
    // Every picture OpenCV allocates now ends in a guard; the conversions
    // must leave each one as it was and give what the scaler gives into a
    // frame with the media library's padding.
    MatGuard guard;
    // The sizes and formats are tried in every combination, since how far the scaler writes past a
    // row depends on the width and on the conversion chosen for the format.
    for (const cv::Size &size : kOddSizes) {
        for (const AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_GRAY8}) {
            FramePtr f(av_frame_alloc());
            f->width = size.width;
            f->height = size.height;
            f->format = format;
            ASSERT_EQ(av_frame_get_buffer(f.get(), 0), 0);
            // The loop goes by buffers, not by visible rows, so the padding gets known bytes too.
            // The scaler may read it, and both conversions then see the same input. Values wrap at
            // 256: byte 7 of buffer 0 is 259, stored as 3.
            for (int p = 0; p < 4 && f->buf[p]; ++p)
                for (size_t i = 0; i < f->buf[p]->size; ++i)
                    f->buf[p]->data[i] = uint8_t(i * 37 + p);
            // Both conversions run here, in the initialiser, while the guard is in force. The
            // flags beside each picture have to be the ones the function itself uses, or the
            // reference made from them below would differ.
            const struct {
                AVPixelFormat to;
                int flags;
                cv::Mat image;
            } outs[] = {{AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR, avFrameToMat(f.get())},
                        {AV_PIX_FMT_RGB24, SWS_BILINEAR, avFrameToRgbMat(f.get())}};
            for (const auto &out : outs) {
                SCOPED_TRACE(testing::Message()
                             << size << " " << av_get_pix_fmt_name(format) << " to " << av_get_pix_fmt_name(out.to));
                ASSERT_EQ(out.image.size(), size);
                ASSERT_EQ(out.image.type(), CV_8UC3);
                EXPECT_TRUE(out.image.isContinuous());
                EXPECT_EQ(out.image.step[0], size_t(size.width) * 3);
                FramePtr want(av_frame_alloc());
                want->width = size.width;
                want->height = size.height;
                want->format = out.to;
                ASSERT_EQ(av_frame_get_buffer(want.get(), 0), 0);
                // The reference conversion: same source, same flags, but into a frame the media
                // library allocated with padded rows, so the scaler's block writes stay inside the
                // buffer.
                SwsContext *sws = sws_getContext(size.width, size.height, format, size.width, size.height, out.to,
                                                 out.flags, nullptr, nullptr, nullptr);
                // sws_scale returns the number of rows written; anything but the full height means
                // that part of the reference is missing.
                ASSERT_EQ(sws_scale(sws, f->data, f->linesize, 0, size.height, want->data, want->linesize),
                          size.height);
                sws_freeContext(sws);
                // Row by row because the steps differ: a 33-pixel row takes 99 bytes in the
                // picture but more in the padded frame.
                for (int y = 0; y < size.height; ++y)
                    ASSERT_EQ(memcmp(out.image.ptr(y), want->data[0] + y * want->linesize[0], size_t(size.width) * 3),
                              0)
                        << "row " << y;
            }
        }
    }
    // Checked once, after all sizes and formats, so one overrun does not hide the comparisons of
    // the others. The matching rows above do not prove this: a picture can be right and still have
    // bytes written past its end.
    EXPECT_EQ(MatGuard::broken(), 0) << "written up to " << MatGuard::worstOverrun() << " bytes past a picture";
    // The figures also go into the test report when the test passes.
    RecordProperty("guards_broken", MatGuard::broken());
    RecordProperty("worst_overrun_bytes", int(MatGuard::worstOverrun()));
}

// ---- Layout classifier ---------------------------------------------------

TEST(FrameLayoutClassifier, CountsCirclesFromCornersAndContrast)
{
    FrameLayoutClassifier c;
    const QString dir = fixtureDir();
    EXPECT_EQ(c.countCircles(cv::Mat()), 0);
    // No rows but ten columns: emptiness cannot be judged by the width alone.
    EXPECT_EQ(c.countCircles(cv::Mat(0, 10, CV_8UC3)), 0);
    EXPECT_EQ(c.countCircles(readBgr(makeBlack(dir, 1920, 1080), 1920, 1080)), 0);
    // The values are width, height, centre x and y, then the two radii. Radius 540 fills the full
    // height of 1080, which leaves dark corners only at the far left and right.
    const cv::Mat disc = readBgr(makeDisc(dir, {1920, 1080, 960, 540, 540, 540}), 1920, 1080);
    EXPECT_EQ(c.countCircles(disc), 1);
    cv::Mat grey;
    cv::cvtColor(disc, grey, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(c.countCircles(grey), 1) << "a grey picture is used as it is";
    EXPECT_EQ(c.countCircles(readBgr(makeLensPair(dir, 1920, 960, 480), 1920, 960)), 2);
    // A smaller disc leaves every corner dark: it looks like two.
    EXPECT_EQ(c.countCircles(readBgr(makeDisc(dir, {1920, 1080, 960, 540, 400, 400}), 1920, 1080)), 2);
    EXPECT_EQ(c.countCircles(readBgr(makeDisc(dir, {640, 480, 320, 240, 240, 240}), 640, 480)), 1);
    // Strips too narrow for the corner squares.
    EXPECT_EQ(c.countCircles(disc.colRange(0, 10).clone()), 0);
    EXPECT_EQ(c.countCircles(disc.colRange(0, 200).clone()), 0);
}

TEST(FrameLayoutClassifier, CornerStatsAndDecision)
{
    FrameLayoutClassifier c;
    // Darker corner exactly 0: the brighter one stands for the ratio.
    cv::Mat piece(100, 50, CV_8UC1, cv::Scalar(0));
    // The bright square fills columns 38 to 49 and rows 0 to 11, the top right corner, while the
    // other corners stay 0. Dividing by the darker corner is impossible here, which is the case
    // being tested.
    piece(cv::Rect(38, 0, 12, 12)) = cv::Scalar(90);
    float dark = -1.0f;
    float ratio = -1.0f;
    c.cornerStats(piece, &dark, &ratio);
    EXPECT_FLOAT_EQ(dark, 0.0f);
    EXPECT_FLOAT_EQ(ratio, 45.0f); // (90 + 0) / 2 passes
    // The four cases sit close to each limit. With the first value under 50 and the third above 30
    // there is a circle, and the second value decides how many: 3.4 gives two, 3.5 gives one. The
    // limits themselves do not count: exactly 50.0 or exactly 30.0 gives 0.
    EXPECT_EQ(c.classify(49.9f, 3.4f, 30.1f), 2);
    EXPECT_EQ(c.classify(49.9f, 3.5f, 30.1f), 1);
    EXPECT_EQ(c.classify(50.0f, 1.0f, 90.0f), 0);
    EXPECT_EQ(c.classify(10.0f, 1.0f, 30.0f), 0);
    cv::Mat left;
    cv::Mat right;
    // 133 / 2 = 66 for both halves: they are equally wide and the odd column belongs to neither.
    FrameLayoutClassifier::splitHalves(cv::Mat(10, 133, CV_8UC1), &left, &right);
    EXPECT_EQ(left.cols, 66);
    EXPECT_EQ(right.cols, 66);
}

// ---- Lens shape model ----------------------------------------------------

TEST(LensShapeModel, LoadsCascadesAndTheFirstOutlineAndSaysWhatIsMissing)
{
    // Any well-formed cascade serves here, as only loading is tested and nothing is detected. The
    // same file is stored under all ten names.
    const QByteArray face = fileBytes("/usr/share/opencv4/lbpcascades/lbpcascade_frontalface.xml");
    ASSERT_FALSE(face.isEmpty()) << "opencv-data provides the format fixture";
    {
        QTemporaryDir dir;
        LensShapeModel m = modelIn(dataFolder(dir, face));
        EXPECT_TRUE(m.load());
        EXPECT_TRUE(m.hasCascades());
    }
    // One way to damage a complete data folder and the exact message it has to produce.
    struct Case {
        const char *name;
        std::function<void(const QString &root)> change;
        QString stderrText; // %1: the outline folder
    };
    // Both outline cases run out of points in different ways: the short one has five pairs, of
    // which (0, 0) does not count, and the other stops being numbers at the "x" after one full
    // pair.
    const Case cases[] = {
        {"cascade 7 missing", [](const QString &r) { QFile::remove(r + "/Cascades/cascade7.xml"); },
         "Error loading cascade 7\n"},
        {"malformed cascade", [](const QString &r) { writeFile(r + "/Cascades/cascade3.xml", "<opencv_storage><cas"); },
         "Error loading cascade 3\n"},
        {"not a cascade",
         [](const QString &r) { writeFile(r + "/Cascades/cascade1.xml", "<?xml version=\"1.0\"?><opencv_storage/>"); },
         "Error loading cascade 1\n"},
        {"no outline", [](const QString &r) { QFile::remove(r + "/Points/outline.txt"); },
         "\nFile %1'stitching_data/Points/*' not found\n"},
        {"short outline", [](const QString &r) { writeFile(r + "/Points/outline.txt", "1 2 3 4 5 6 0 0 7 8\n"); },
         "Outline file %1outline.txt holds fewer than 10 points\n"},
        {"text in the outline", [](const QString &r) { writeFile(r + "/Points/outline.txt", "1 2 3 x 5 6 7 8\n"); },
         "Outline file %1outline.txt holds fewer than 10 points\n"},
    };
    // Each case gets a new folder, so one case's damage cannot be the reason for the next one's
    // failure.
    for (const Case &k : cases) {
        QTemporaryDir dir;
        const QString root = dataFolder(dir, face);
        k.change(root);
        LensShapeModel m = modelIn(root);
        testing::internal::CaptureStderr();
        // An EXPECT rather than an ASSERT: leaving the test here would keep the capture open, and
        // it has to be ended by GetCapturedStderr before another can start.
        EXPECT_FALSE(m.load()) << k.name;
        // arg() is called only when there is a %1 to fill. Without one Qt prints a warning, and
        // stderr is still being captured at this point, so the warning would end up in the
        // compared text.
        const QString want = k.stderrText.contains("%1") ? k.stderrText.arg(root + "/Points/") : k.stderrText;
        EXPECT_EQ(QString::fromStdString(testing::internal::GetCapturedStderr()), want) << k.name;
    }
}

TEST(LensShapeModel, ReadsTheFirstOutlineByNameSkippingZeroPairs)
{
    QTemporaryDir dir;
    const QString root = dataFolder(dir, QByteArray());
    QFile::remove(root + "/Points/outline.txt");
    // Twelve pairs with two (0, 0) among them, a trailing line break: the
    // first ten others are the outline. b.txt comes after A.txt.
    writeFile(root + "/Points/A.txt", "10 0\n0 0\n20 0\n30 0\n40 0\n0 0\n50 0\n60 0\n70 0\n80 0\n90 10\n100 0\n");
    // A single point is too few for an outline, so load() would fail if this file were taken
    // instead of A.txt.
    writeFile(root + "/Points/b.txt", "1 1\n");
    LensShapeModel m = modelIn(root);
    ASSERT_TRUE(m.load()) << "without cascades the outline alone is used";
    EXPECT_FALSE(m.hasCascades());
    const cv::Mat &mean = m.outlineMean();
    // Ten y values in rows 0 to 9, then ten x values in rows 10 to 19, each less its mean. The
    // ninth point (90, 10) therefore shows up twice: row 8 holds 10 - 1 = 9 and row 18 holds 90 -
    // 55 = 35.
    ASSERT_EQ(mean.rows, 20);
    // x values 10..100 (mean 55), y values 0 except a 10 (mean 1); ys first.
    EXPECT_DOUBLE_EQ(mean.at<double>(10), -45.0);
    EXPECT_DOUBLE_EQ(mean.at<double>(19), 45.0);
    EXPECT_DOUBLE_EQ(mean.at<double>(0), -1.0);
    EXPECT_DOUBLE_EQ(mean.at<double>(18), 35.0);
    EXPECT_DOUBLE_EQ(mean.at<double>(8), 9.0);
}

TEST(LensShapeModel, PlacesTheOutlineOnTheCircleAndMovesPointsToCascadeHits)
{
    QTemporaryDir plain;
    LensShapeModel outlineOnly = modelIn(dataFolder(plain, QByteArray()));
    ASSERT_TRUE(outlineOnly.load());
    const cv::Mat image(600, 800, CV_8UC3, cv::Scalar(40, 40, 40));
    const cv::Point2d centre(400.4, 301.0);
    const auto points = outlineOnly.detect(image, centre, 250.0);
    // m = 2: the outline is placed in whole pixels of a 300-row copy.
    for (const cv::Point2d &p : points) {
        // One pixel of the half-size copy is two of the picture. The points may be off by 1.5
        // small pixels, so 3 here, and their coordinates come back as even numbers.
        EXPECT_NEAR(std::hypot(p.x - centre.x, p.y - centre.y), 250.0, 2.0 * 1.5);
        EXPECT_DOUBLE_EQ(std::fmod(p.x, 2.0), 0.0);
    }
    // Points 2 and 7 are the outline's leftmost and rightmost, predicted at 400.4 - 250 = 150.4
    // and 400.4 + 250 = 650.4.
    EXPECT_NEAR(points[2].x, centre.x - 250.0, 2.0);
    EXPECT_NEAR(points[7].x, centre.x + 250.0, 2.0);
    // No usable radius: every point is the centre, which no fit accepts.
    for (const cv::Point2d &p : outlineOnly.detect(image, centre, 0.0))
        EXPECT_EQ(p, centre);

    QTemporaryDir never;
    LensShapeModel silent = modelIn(dataFolder(never, oneStageCascade(false)));
    ASSERT_TRUE(silent.load());
    ASSERT_TRUE(silent.hasCascades());
    // These cascades are loaded and searched but have no hits, so the result has to equal the
    // outline-only one exactly, not just nearly.
    const auto same = silent.detect(image, centre, 250.0);
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(same[size_t(k)], points[size_t(k)]) << "no hit keeps the predicted point";

    // A cascade skips windows without contrast, so one that fires on
    // everything fires where the picture has texture: a patch left of the
    // predicted point 2 draws that point towards it.
    QTemporaryDir always;
    LensShapeModel firing = modelIn(dataFolder(always, oneStageCascade(true)));
    ASSERT_TRUE(firing.load());
    cv::Mat patched = image.clone();
    // The patch starts 90 pixels left of point 2 and is 48 wide, so it ends about 42 pixels short
    // of the point; its rows are centred on the point's. With the point near x = 150 it lies well
    // inside the picture.
    const cv::Rect patch(int(points[2].x) - 90, int(points[2].y) - 24, 48, 48);
    // patched(patch) is a view that shares its pixels, so the noise is written into the picture
    // itself. The clone above keeps image even.
    cv::randu(patched(patch), cv::Scalar::all(0), cv::Scalar::all(255));
    const auto moved = firing.detect(patched, centre, 250.0);
    // The hit nearest to the prediction wins: somewhere between the two.
    EXPECT_LT(moved[2].x, points[2].x);
    EXPECT_GT(moved[2].x, patch.x);
    // Predictions far outside the picture search nothing and throw nothing.
    const auto outside = firing.detect(patched, cv::Point2d(5000.0, -4000.0), 250.0);
    EXPECT_EQ(outside.size(), 10u);
}

// ---- Circle finder -------------------------------------------------------

TEST(CircleFinder, FindsDiscsToAFractionOfAPixel)
{
    const Disc cases[] = {
        {1920, 1080, 960, 540, 540, 540}, {1920, 1080, 931, 552, 470, 470, 10},      {3840, 1920, 1900, 970, 900, 900},
        {640, 480, 320, 240, 230, 230},   {1920, 1080, 960, 540, 500, 500, 0, true}, // dark rim
    };
    CircleFinder finder;
    for (const Disc &d : cases) {
        FramePtr f(readYuvFrame(makeDisc(fixtureDir(), d), d.width, d.height));
        ASSERT_TRUE(f);
        LensCircle c;
        ASSERT_TRUE(finder.findCircle(f.get(), &c)) << d.width << " r " << d.rx;
        EXPECT_NEAR(c.centre.x, d.cx, 1.0) << d.width << " r " << d.rx;
        EXPECT_NEAR(c.centre.y, d.cy, 1.0) << d.width << " r " << d.rx;
        EXPECT_NEAR(c.rx, d.rx, 1.0) << d.width << " r " << d.rx;
        EXPECT_NEAR(c.ry, d.ry, 1.0) << d.width << " r " << d.rx;
    }
}

TEST(CircleFinder, AnOvalDiscGivesTwoRadii)
{
    // The oval still fits the frame, with rows 20 to 1060 and columns 360 to 1560, so both radii
    // can be measured at all four ends. The tolerances are wider than for round discs.
    const Disc d{1920, 1080, 960, 540, 600, 520};
    FramePtr f(readYuvFrame(makeDisc(fixtureDir(), d), d.width, d.height));
    LensCircle c;
    ASSERT_TRUE(CircleFinder().findCircle(f.get(), &c));
    EXPECT_NEAR(c.centre.x, 960, 2.0);
    EXPECT_NEAR(c.centre.y, 540, 2.0);
    EXPECT_NEAR(c.rx, 600, 3.0);
    EXPECT_NEAR(c.ry, 520, 3.0);
}

TEST(CircleFinder, NoRimIsNoCircle)
{
    FramePtr black(readYuvFrame(makeBlack(fixtureDir(), 1920, 1080), 1920, 1080));
    LensCircle c;
    EXPECT_FALSE(CircleFinder().findCircle(black.get(), &c));
    EXPECT_FALSE(CircleFinder().findCircle(cv::Mat(), &c));
    // Picture everywhere, no dark surround.
    EXPECT_FALSE(CircleFinder().findCircle(cv::Mat(300, 400, CV_8UC3, cv::Scalar(200, 100, 50)), &c));
}

TEST(CircleFinder, LeastSquaresCircleAndItsDegenerateInputs)
{
    std::vector<cv::Point2d> onCircle;
    // Twelve steps of 0.3 rad run from 0 to 3.3, about 189 degrees. The fit has to find the centre
    // from little more than half a rim, and since the points are exact it may be held to 1e-6.
    for (int i = 0; i < 12; ++i)
        onCircle.emplace_back(3000.25 + 800.0 * std::cos(i * 0.3), 1500.5 + 800.0 * std::sin(i * 0.3));
    const Circle c = CircleFinder::fitCircleLeastSquares(onCircle);
    EXPECT_NEAR(c.centre.x, 3000.25, 1e-6);
    EXPECT_NEAR(c.centre.y, 1500.5, 1e-6);
    EXPECT_NEAR(c.radius, 800.0, 1e-6);
    // The fit reports failure through its result, a circle that is not finite, instead of a flag,
    // so callers have to ask isFinite() before they use it.
    const std::vector<std::vector<cv::Point2d>> degenerate = {
        {},
        {{1, 1}, {2, 2}},
        {{0, 0}, {1, 1}, {2, 2}, {5, 5}},   // collinear
        {{4, 4}, {4, 4}, {4, 4}},           // one place
        {{0, 0}, {1, NAN}, {2, 5}, {7, 1}}, // not a number
    };
    for (const auto &points : degenerate)
        EXPECT_FALSE(CircleFinder::fitCircleLeastSquares(points).isFinite()) << points.size();
}

TEST(CircleFinder, RunsAndBands)
{
    // A point belongs to a run through its short step from the point before. (0, 0) has none
    // before it, and (0, 10) is 8 away from (0, 2), over the limit of 4. That leaves (0, 1) and
    // (0, 2) against (0, 11) alone.
    const auto run = CircleFinder::longestSmoothRun({{0, 0}, {0, 1}, {0, 2}, {0, 10}, {0, 11}}, 4.0);
    ASSERT_EQ(run.size(), 2u);
    EXPECT_EQ(run[0], cv::Point2d(0, 1));
    EXPECT_EQ(run[1], cv::Point2d(0, 2));
    EXPECT_TRUE(CircleFinder::longestSmoothRun({}, 4.0).empty());
    std::vector<cv::Point> left;
    std::vector<cv::Point> right;
    // Two rims of ten rows each that move apart going down, with y equal to the index, so the
    // expectations below can read an entry's number from its y.
    for (int i = 0; i < 10; ++i) {
        left.emplace_back(10 - i, i);
        right.emplace_back(100 + i, i);
    }
    const CircleFinder::Bands b = CircleFinder::bands(left, right);
    ASSERT_EQ(b.middleLeft.size(), 6u); // entries 2..7
    EXPECT_EQ(b.middleLeft.front().y, 2);
    EXPECT_EQ(b.middleLeft.back().y, 7);
    EXPECT_EQ(b.quadrant.size(), 16u); // entries 1..8, two points each
    // Of the entries 1 to 8 the upper quadrants take 1 to 4 and the lower ones 5 to 8. Entries 0
    // and 9, the ends of the rim lists, are in none.
    EXPECT_EQ(b.quadrants[0].front().y, 1);
    EXPECT_EQ(b.quadrants[0].back().y, 4);
    EXPECT_EQ(b.quadrants[2].front().y, 5);
    EXPECT_EQ(b.quadrants[3].back().y, 8);
}

TEST(CircleFinder, ContrastEnhancementTakesOutSlowShading)
{
    // A fine checkerboard under shading that falls to a fifth towards the
    // left: the log difference leaves the pattern equally strong everywhere.
    cv::Mat shaded(120, 400, CV_8UC1);
    for (int y = 0; y < shaded.rows; ++y)
        for (int x = 0; x < shaded.cols; ++x) {
            // The gain runs from 0.2 at the left to 1 at the right, so the squares are 50 and 10
            // at one end and 250 and 50 at the other. The ratio is 5 in both places, and equal
            // ratios are equal differences once the logarithm is taken.
            const double gain = 0.2 + 0.8 * x / (shaded.cols - 1);
            shaded.at<uchar>(y, x) = cv::saturate_cast<uchar>(gain * ((x / 2 + y / 2) % 2 ? 250 : 50));
        }
    const cv::Mat out = CircleFinder::enhanceContrast(shaded, 21, 7.0);
    ASSERT_EQ(out.size(), shaded.size());
    ASSERT_EQ(out.type(), CV_8UC1);
    double lo = 0, hi = 0;
    cv::minMaxLoc(out, &lo, &hi);
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 255.0);
    // The standard deviation of a patch 60 wide and 80 high, a measure of how strong the pattern
    // is there. It keeps 20 rows away from the top and bottom, where the blur would run over the
    // edge.
    const auto spread = [](const cv::Mat &m, int from) {
        cv::Scalar mean, dev;
        cv::meanStdDev(m(cv::Rect(from, 20, 60, 80)), mean, dev);
        return dev[0];
    };
    // Confirms that the input really is uneven: the gains in the middle of the two patches are
    // about 0.30 and 0.90, a ratio near 0.33. Without this the next check would prove nothing.
    EXPECT_LT(spread(shaded, 20) / spread(shaded, 320), 0.4);
    // The log leaves a little of the shading where the picture is darkest.
    EXPECT_NEAR(spread(out, 20) / spread(out, 320), 1.0, 0.6);
    // Three channels stay three; a flat picture has nothing to stretch.
    cv::Mat colour;
    cv::cvtColor(shaded, colour, cv::COLOR_GRAY2BGR);
    EXPECT_EQ(CircleFinder::enhanceContrast(colour, 5, 2.0).type(), CV_8UC3);
    // In an even picture the log difference is the same everywhere, so there is no range to
    // stretch and the result is 0 instead of a division by nothing.
    const cv::Mat flat = CircleFinder::enhanceContrast(cv::Mat(30, 30, CV_8UC1, cv::Scalar(90)), 5, 2.0);
    EXPECT_EQ(cv::countNonZero(flat), 0);
    // The window size has to be odd to have a middle pixel; an even one gives an empty picture.
    EXPECT_TRUE(CircleFinder::enhanceContrast(shaded, 4, 2.0).empty());
    EXPECT_TRUE(CircleFinder::enhanceContrast(cv::Mat(), 5, 2.0).empty());
}

TEST(CircleFinder, FitsTheCircleOfALensImage)
{
    QTemporaryDir dir;
    LensShapeModel model = modelIn(dataFolder(dir, QByteArray()));
    ASSERT_TRUE(model.load());
    const Disc d{1000, 1000, 500, 500, 455, 455};
    const cv::Mat image = readBgr(makeDisc(fixtureDir(), d), d.width, d.height);
    Circle c;
    ASSERT_TRUE(CircleFinder().fitCircle(image, model, &c));
    EXPECT_NEAR(c.centre.x, 500, 3.0);
    EXPECT_NEAR(c.centre.y, 500, 3.0);
    EXPECT_NEAR(c.radius, 455, 3.0);
    EXPECT_FALSE(CircleFinder().fitCircle(cv::Mat(1000, 1000, CV_8UC3, cv::Scalar(0)), model, &c));
    // c held the good circle from the fit above, so a failed fit overwrites its output and does
    // not leave an older result standing.
    EXPECT_FALSE(c.isFinite());
    EXPECT_FALSE(CircleFinder().fitCircle(cv::Mat(100, 100, CV_8UC1), model, &c)) << "three bytes a pixel only";
}

// ---- Lens-pair estimator -------------------------------------------------

TEST(LensPairEstimator, PrepareKeepsWhatAgreesAndAveragesIt)
{
    LensPairEstimator e(2, 1, 2);
    // Results that differ in c1x alone, so whether two of them agree depends on that one value.
    auto with = [](double c1x) {
        LensPairResult r;
        r.c1x = c1x;
        r.c1y = 500;
        r.c2x = 1400;
        r.c2y = 500;
        r.r1 = r.r2 = 450;
        return r;
    };
    std::vector<LensPairResult> kept;
    LensPairResult mean;
    // 100, 101 and 102 are at least 28 away from 130 and 131, so each of them is contradicted by
    // two results, while 130 and 131 are contradicted by three each and drop out. The mean is
    // taken over the kept ones: 303 / 3 = 101.
    e.prepare({with(100), with(101), with(102), with(130), with(131)}, &kept, &mean, 10, 2);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_DOUBLE_EQ(mean.c1x, 101.0);
    EXPECT_DOUBLE_EQ(mean.r1, 450.0);
    // Everything dropped: the first result.
    kept.clear();
    mean = LensPairResult();
    // Neighbours are 100 apart, so nobody agrees with anybody. The caller still gets one result to
    // go on with.
    e.prepare({with(0), with(100), with(200), with(300)}, &kept, &mean, 10, 2);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_DOUBLE_EQ(mean.c1x, 0.0);
    // A difference of exactly 20 is no disagreement.
    kept.clear();
    mean = LensPairResult();
    e.prepare({with(100), with(120), with(120), with(120)}, &kept, &mean, 10, 2);
    EXPECT_EQ(kept.size(), 4u);
}

TEST(LensPairEstimator, Primitives)
{
    cv::Mat image(20, 30, CV_8UC1);
    // The largest value is 29 + 190 = 219, so nothing wraps in a byte, and a shift by a single row
    // or column changes the value.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x)
            image.at<uchar>(y, x) = uchar(x + 10 * y);
    // A window clipped at the left keeps the centre in its place.
    cv::Mat window;
    // The window reaches 4 rows up and down and 8 columns to each side, so it covers columns -3 to
    // 12. The three columns left of the picture stay 0, and the centre, value 5 + 100 = 105, is
    // still at row 4, column 8.
    LensPairEstimator::cropAround(image, &window, {5.0, 10.0}, 4, 4, 8, 8);
    ASSERT_EQ(window.size(), cv::Size(16, 8));
    EXPECT_EQ(window.at<uchar>(4, 8), image.at<uchar>(10, 5));
    EXPECT_EQ(window.at<uchar>(0, 0), 0);
    // window still holds the previous crop, so an all-zero result also shows that old pixels do
    // not remain.
    LensPairEstimator::cropAround(image, &window, {500.0, 10.0}, 4, 4, 8, 8);
    EXPECT_EQ(cv::countNonZero(window), 0) << "a centre far outside copies nothing";
    cv::Mat out(20, 30, CV_8UC1, cv::Scalar(0));
    LensPairEstimator::rotateImage(image, 0.0, {15, 10}, &out);
    EXPECT_EQ(cv::norm(out, image, cv::NORM_INF), 0.0);
    // From (20, 10) to (10, 0): with y pointing down, a positive angle turns counter-clockwise as
    // seen on the screen.
    const cv::Point2d p = LensPairEstimator::rotatePoint({20, 10}, {10, 10}, 90.0);
    EXPECT_NEAR(p.x, 10.0, 1e-4);
    EXPECT_NEAR(p.y, 0.0, 1e-4);
    // A rim point straight above the centre has no line of the form y = m x + t.
    PointList band;
    // The first rim point is skipped without an error and the second gives its 35 points, so the
    // band can have fewer lines than there are rim points.
    LensPairEstimator::bandPoints({100, 100}, {{100, 10}, {150, 100}}, 35, true, true, &band);
    EXPECT_EQ(band.size(), 35u);
    PointList grid;
    // Only the number of points counts: 70 points at 35 a line make two lines. x is the place
    // along the line, 0 to 34, and the rows are filled from the bottom, the first line at y = 1
    // and the last at y = 0.
    LensPairEstimator::gridPoints(PointList(70), 35, &grid);
    ASSERT_EQ(grid.size(), 70u);
    EXPECT_EQ(grid.front(), cv::Point2d(0, 1));
    EXPECT_EQ(grid.back(), cv::Point2d(34, 0));
}

TEST(LensPairEstimator, MeasuresAndRefinesBothLensesOfADualFisheyeFrame)
{
    QTemporaryDir dir;
    LensShapeModel model = modelIn(dataFolder(dir, QByteArray()));
    ASSERT_TRUE(model.load());
    const cv::Mat frame = readBgr(makeLensPair(fixtureDir(), 1920, 960, 480), 1920, 960);
    const cv::Mat left = frame.colRange(0, 960).clone();
    const cv::Mat right = frame.colRange(960, 1920).clone();
    LensPairEstimator e(2, 1, 2);
    CircleFinder finder;
    LensPairResult r;
    // r is still unset, so this call has to measure both lenses from the pictures; the second call
    // below starts from the result and refines it.
    ASSERT_TRUE(e.estimate(left, right, 0.0, 0.0, true, finder, model, &r));
    EXPECT_EQ(e.fitMode, 1);
    EXPECT_NEAR(r.c1x, 479.5, 3.0);
    EXPECT_NEAR(r.c1y, 479.5, 3.0);
    // Lens 2 is reported in columns of the whole frame, 960 + 479.5, although its picture was
    // passed on its own.
    EXPECT_NEAR(r.c2x, 1439.5, 3.0);
    EXPECT_NEAR(r.c2y, 479.5, 3.0);
    // The radius is that of the 90-degree circle, 90 / 95 * 480 = about 454.7, and not the visible
    // rim at 480.
    EXPECT_NEAR(r.r1, 90.0 / 95.0 * 480, 3.0);
    EXPECT_EQ(r.r1, r.r2);
    // Refinement: 6 passes of 16 + 16 strip costs, centres within the
    // search of the consensus.
    const long before = e.stripCosts.load();
    LensPairResult refined = r;
    ASSERT_TRUE(e.estimate(left, right, 0.0, 0.0, true, finder, model, &refined));
    EXPECT_EQ(e.fitMode, 2);
    EXPECT_EQ(e.stripCosts.load() - before, 192);
    // Picture pixels per working pixel, about 0.897. The search moves in working pixels, so its
    // reach of 6 is about 5.4 here and the 4 for the radius about 3.6.
    const double s = 960.0 / 1070.0;
    EXPECT_NEAR(refined.c1x, r.c1x, 6 * s);
    EXPECT_NEAR(refined.c2x, r.c2x, 6 * s);
    EXPECT_NEAR(refined.c1y, r.c1y, 6 * s);
    EXPECT_NEAR(refined.r1, r.r1, 4 * s);
    // Lens 1 is the reference for the rotation, so its angle stays exactly 0.
    EXPECT_EQ(refined.a1, 0.0);
}

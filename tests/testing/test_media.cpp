// The generated media must be what the recipes promise: other tests rely on it.
#include "support/TestSupport.h"

#include <QFileInfo>

namespace {
struct Expect {
    const char *file;
    const char *video; // codec|width|height
    // Compared with ffprobe's packet count, so it counts on one packet per frame; kept as text
    // because it is pasted into the expected line.
    const char *frames;
};
} // namespace

class GeneratedMedia : public ::testing::TestWithParam<Expect> {};

TEST_P(GeneratedMedia, HasPromisedVideoStream)
{
    const Expect e = GetParam();
    QByteArray out, err;
    // ffprobe prints the fields in its own order, joined by bars: for dfisheye.mp4 the first line
    // must be h264|1920|960|90. Packets are counted without decoding, so a damaged picture can go
    // unnoticed here.
    const int rc = zdtest::runTool("ffprobe",
                                   {"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                                    "stream=codec_name,width,height,nb_read_packets", "-of", "compact=p=0:nk=1",
                                    zdtest::mediaPath(e.file)},
                                   &out, &err);
    ASSERT_EQ(rc, 0) << err.toStdString();
    // MPEG-TS lists the stream once more under its program.
    EXPECT_EQ(out.trimmed().split('\n').first(), QByteArray(e.video) + "|" + e.frames);
}

INSTANTIATE_TEST_SUITE_P(Recipes, GeneratedMedia,
                         ::testing::Values(Expect{"dfisheye.mp4", "h264|1920|960", "90"},
                                           Expect{"dfisheye_faststart.mp4", "h264|1920|960", "90"},
                                           Expect{"dfisheye.ts", "h264|1920|960", "90"},
                                           Expect{"dfisheye.h264", "h264|1920|960", "90"},
                                           Expect{"fisheye_single.mp4", "h264|960|960", "90"},
                                           Expect{"equirect.mp4", "h264|4096|2048", "60"},
                                           Expect{"odd_1000x750.mp4", "h264|1000|750", "50"}),
                         [](const ::testing::TestParamInfo<Expect> &i) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, and no duplicates: dfisheye.mp4 becomes dfisheye_mp4, so
                             // files differing only in punctuation would clash.
                             std::string n = i.param.file;
                             // The cast is needed because isalnum is undefined for negative char
                             // values.
                             for (char &c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

TEST(GeneratedMediaTruncated, CopiesAreShorterThanOriginals)
{
    for (const char *f : {"dfisheye.ts", "dfisheye.mp4", "dfisheye_faststart.mp4"}) {
        const QFileInfo orig(zdtest::mediaPath(f));
        const QFileInfo cut(zdtest::mediaPath(QStringLiteral("truncated_") + f));
        // QFileInfo gives size 0 for a missing file, so without this check an absent copy would
        // pass as shorter.
        ASSERT_TRUE(orig.exists() && cut.exists()) << f;
        EXPECT_LT(cut.size(), orig.size()) << f;
    }
}

#include "LensFixtures.h"
#include "lensdetect/CircleFinder.h"
#include "lensdetect/FrameConversion.h"
#include "lensdetect/FrameLayoutClassifier.h"
#include "lensdetect/LensShapeModel.h"
#include "support/TestSupport.h"

#include <QDir>

extern "C" {
#include <libavutil/frame.h>
}

using namespace zd::lensdetect;
using namespace zdtest::lens;

namespace {

QString fixtureDir()
{
    const QString dir = QString(ZD_BINARY_DIR) + "/testmedia/lens";
    QDir().mkpath(dir);
    return dir;
}

} // namespace

TEST(CircleFinderProbe, Accuracy)
{
    const Disc cases[] = {
        {1920, 1080, 960, 540, 500, 500},
        {1920, 1080, 931, 552, 470, 470, 10},
        {3840, 1920, 1900, 970, 900, 900},
        {4096, 2048, 2048, 1024, 1000, 1000, 16},
    };
    for (const Disc &d : cases) {
        const QString file = makeDisc(fixtureDir(), d);
        AVFrame *f = readYuvFrame(file, d.width, d.height);
        ASSERT_TRUE(f);
        CircleFinder finder;
        LensCircle c;
        EXPECT_TRUE(finder.findCircle(f, &c));
        printf("truth %.1f %.1f r %.1f -> %.2f %.2f r %.2f %.2f\n", d.cx, d.cy, d.rx, c.centre.x, c.centre.y, c.rx,
               c.ry);
        av_frame_free(&f);
    }
}

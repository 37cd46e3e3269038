// Malformed documents and concurrent reloads.

#include "core/Config.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QRegularExpression>
#include <atomic>
#include <cmath>
#include <thread>

namespace {

// Loads text into the one shared Config and checks what readers are left with: a defined state,
// one state line in the log, and records that can still be read. This sample is the common input:
// one test loads it whole, one cuts it at each length, and one swaps it with a renamed copy while
// threads read. After a load, readAll walks a source and its profile to show that nothing it needs
// is missing. Since Config::instance() outlives each test, every test loads its own document
// before checking anything.
const QByteArray kFullDocument =
    "<?xml version=\"1.0\"?>\n"
    "<config>\n"
    "  <server config=\"http://127.0.0.1/c.xml\"/>\n"
    "  <connect_order value=\"udp\"/><oculus enabled=\"true\" offset=\"0.3\"/>\n"
    "  <calib_settings calib_dist=\"2\" target_dist=\"3\" lens_dist=\"0.1\"/>\n"
    "  <profiles>\n"
    "    <profile name=\"L\" blend_width=\"1\"><camera type=\"pano\"/><up>0 0 1</up>\n"
    "      <semisphere><geometry units=\"relative\" cx=\"0.25\" rad_x=\"0.3\"/><distorsion k1=\"0.1\"/>\n"
    "        <color r=\"0.9\"/><color_correction_polyfit coefficents_r=\"1 2 3\"/></semisphere>\n"
    "      <semisphere><geometry cx=\"10\" radius=\"400\"/></semisphere>\n"
    "      <cone axis=\"0 1 0\" angle=\"200\"/><border_x0 type=\"fill\" color=\"#80ff0000\"/>\n"
    "    </profile>\n"
    "  </profiles>\n"
    "  <sources>\n"
    "    <source name=\"cam\" profile=\"L\" up=\"0 0 1\" order=\"1,2\">\n"
    "      <url>rtsp://127.0.0.1/a</url><url quality=\"1\">rtsp://127.0.0.1/b</url>\n"
    "      <dynamic_settings sectorsCount=\"4\" static_stitch=\"1 2 3 4\"/>\n"
    "    </source>\n"
    "  </sources>\n"
    "</config>\n";

// Touches everything a renderer would read of a source.
float readAll(const SourcePtr &s)
{
    // The pointer is used unchecked, so callers rely on sourceAt(0) giving a record even when the
    // document held no source. The sum only gives the reads a use; the tests ignore its value.
    float sum = s->up.x() + float(s->orientationIndex()) + s->zoomRatio() + s->calibDist();
    for (const auto &list : s->urls)
        sum += float(list.size());
    // The local pointer keeps the profile alive while its fields are read, even if a reload
    // replaces it meanwhile. lenses[0] is read without a check, so a profile with no semisphere
    // must still provide it.
    const ProfilePtr p = s->currentProfile();
    sum += p->lenses[0].rel_cx + p->blend_width + float(p->camera.type) + p->cone.angle;
    sum += float(s->isDynamicStitchEnabled()) + float(s->isColorCorrectionEnabled());
    return sum;
}

} // namespace

// Confirms that the sample is good before other tests cut or swap it. The source has no
// camera_type attribute, so "Orla" is derived, row 9 comes from up="0 0 1", and "udp" is stored as
// 3.
TEST(ConfigRobustness, FullDocumentLoads)
{
    Config *c = Config::instance();
    c->loadFromString(kFullDocument.constData());
    ASSERT_EQ(c->state(), Config::STATE_OK);
    ASSERT_EQ(c->sourcesCount(), 1);
    const SourcePtr s = c->sourceAt(0);
    EXPECT_EQ(s->currentProfile()->name, "L");
    EXPECT_EQ(s->orientationIndex(), 9);
    EXPECT_EQ(s->camera_type, "Orla");
    EXPECT_EQ(c->connectOrder, 3);
}

TEST(ConfigRobustness, EveryTruncationGivesAStateAndALine)
{
    Config *c = Config::instance();
    // Starts with the empty text and ends one byte short of the whole, where only the final
    // newline is gone and the root is already closed. That is why STATE_OK is among the accepted
    // states.
    for (int n = 0; n < kFullDocument.size(); ++n) {
        LogCapture log;
        c->loadFromString(kFullDocument.left(n).constData());
        const int state = c->state();
        ASSERT_TRUE(state == Config::STATE_OK || state == Config::STATE_XML_ERROR || state == Config::STATE_WRONG_ROOT)
            << n;
        ASSERT_EQ(log.matching("Config from string. State=").size(), 1) << n;
        if (state == Config::STATE_XML_ERROR) {
            ASSERT_EQ(log.matching("ConfigError:").size(), 1) << n;
        }
        // Two profiles must remain even when the text broke off before any profile was read.
        ASSERT_GE(c->getProfilesCount(), 2);
        readAll(c->sourceAt(0));
    }
}

TEST(ConfigRobustness, MalformedDocumentsTable)
{
    Config *c = Config::instance();
    // 200000 open elements would exhaust the stack of a reader that recurses once per level
    // without a limit.
    const QByteArray deep =
        QByteArray("<config>") + QByteArray("<a>").repeated(200000) + QByteArray("</a>").repeated(200000) + "</config>";
    // A few kilobytes that expand a hundredfold through one entity.
    QByteArray blowup = "<!DOCTYPE config [<!ENTITY a \"" + QByteArray(2000, 'a') + "\">]><config><sources>";
    // Each name expands to 5 * 2000 = 10000 characters, so 2000 sources would come to 20 million.
    // The entity is not nested, so a limit on nesting alone would not stop it.
    for (int i = 0; i < 2000; ++i)
        blowup += "<source name=\"&a;&a;&a;&a;&a;\"/>";
    blowup += "</sources></config>";
    // Reaches 103 levels (config, profiles, profile and 100 up elements), far fewer than the case
    // above, and must still be refused. The sample document needs only five.
    const QByteArray deepProfile = "<config><profiles><profile name=\"p\">" + QByteArray("<up>").repeated(100)
        + QByteArray("</up>").repeated(100) + "</profile></profiles></config>";
    struct Case {
        const char *what;
        QByteArray text;
        int state;
    };
    // The order matters for one entry: "huge numbers" is loaded again below as cases[2], so new
    // cases belong after it.
    const Case cases[] = {
        {"deeply nested", deep, Config::STATE_XML_ERROR},
        {"deeply nested profile", deepProfile, Config::STATE_XML_ERROR},
        {"huge numbers",
         "<config><oculus offset=\"1e999\" control=\"99999999999999999999\"/>"
         "<calib_settings calib_dist=\"1e400\" lens_dist=\"-1e400\"/>"
         "<profiles><profile name=\"p\" scale=\"1e999\" blend_width=\"1e999\"><cone angle=\"1e50\" axis=\"1e99 1e99 "
         "1e99\"/>"
         "<semisphere><geometry radius=\"1e39\"/></semisphere></profile></profiles>"
         "<sources><source uid=\"99999999999\" x=\"1e999\" t=\"nan\"><url quality=\"2147483647\">a</url>"
         "<url quality=\"-2147483648\">b</url><dynamic_settings sectorsCount=\"2147483647\" static_stitch=\"1\"/>"
         "</source></sources></config>",
         Config::STATE_OK},
        {"wrong types",
         "<config><connect_order value=\"5\"/><trackball enabled=\"yes\"/>"
         "<profiles><profile name=\"p\" scale=\"big\"><camera type=\"7\" theta=\"north\"/><up>a b c</up>"
         "<border_x0 type=\"1\" color=\"#12345\"/></profile></profiles>"
         "<sources><source uid=\"id\" order=\";;;\" up=\"x\" orientation=\"12\"><url quality=\"q\">a</url></source>"
         "</sources></config>",
         Config::STATE_OK},
        {"text and attributes in odd places",
         "<config>text<sources>more<source>x<url><b>bold</b></url></source></sources>"
         "<profiles><profile/><profile name=\"\"/></profiles></config>",
         Config::STATE_OK},
        {"wrong root", "<?xml version=\"1.0\"?><!-- c --><configuration/>", Config::STATE_WRONG_ROOT},
        {"binary", QByteArray("\x00\x01\x02<config>\xff\xfe", 13), Config::STATE_XML_ERROR},
        {"two roots", "<config/><config/>", Config::STATE_XML_ERROR},
        {"entity expansion",
         "<!DOCTYPE config [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><config><server config=\"&c;\"/></config>",
         Config::STATE_XML_ERROR},
        {"entity blowup", blowup, Config::STATE_XML_ERROR},
    };
    for (const Case &k : cases) {
        // Names the case in any failure reported from this pass of the loop.
        SCOPED_TRACE(k.what);
        LogCapture log;
        c->loadFromString(k.text.constData());
        if (k.state >= 0) {
            EXPECT_EQ(c->state(), k.state);
        }
        EXPECT_EQ(log.matching("Config from string. State=").size(), 1);
        EXPECT_GE(c->getProfilesCount(), 2);
        for (int i = 0; i < c->sourcesCount(); ++i)
            readAll(c->sourceAt(i));
        // Not covered by the loop above, which does nothing when the document left no sources;
        // index 0 must be readable then too.
        readAll(c->sourceAt(0));
        EXPECT_TRUE(std::isfinite(c->oculusOffset.load()));
    }
    // Profile text from a camera goes through the same screening.
    EXPECT_EQ(
        c->parseProfileFromString(QString::fromUtf8("<!DOCTYPE profile [<!ENTITY n \"big\">]><profile name=\"&n;\"/>"))
            .name,
        QString());
    // Shows that the empty name above comes from refusing the entity declaration and not from
    // refusing profile text in general.
    EXPECT_EQ(c->parseProfileFromString("<profile name=\"plain\"/>").name, "plain");
    // The huge numbers case clamps and rejects rather than storing infinities.
    c->loadFromString(cases[2].text.constData());
    EXPECT_FLOAT_EQ(c->oculusOffset, 0.0f); // an overflowing text is no number
    ASSERT_EQ(c->sourcesCount(), 1);
    // The text asked for 2147483647 sectors; a count taken as given could overflow later
    // arithmetic or size a huge buffer.
    EXPECT_EQ(c->sourceAt(0)->dynamicSettings.sectorsCount, 36);
    EXPECT_FLOAT_EQ(c->sourceAt(0)->x, 0.0f);
}

TEST(ConfigRobustness, ReadersKeepRecordsAliveWhileReloading)
{
    Config *c = Config::instance();
    c->loadFromString(kFullDocument.constData());
    // Only the source name differs. Both documents define profile "L", which the readers look up
    // and use unchecked during every reload.
    const QByteArray other = QByteArray(kFullDocument).replace("name=\"cam\"", "name=\"other\"");

    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    auto reader = [&] {
        while (!stop.load()) {
            const SourcePtr s = c->sourceAt(0);
            readAll(s);
            const ProfilePtr p = c->getProfile("L");
            // The volatile target keeps the compiler from dropping reads whose results are not
            // used.
            volatile float v = p->lenses[1].radius + p->lenses[0].polyfit.offset_r;
            (void)v;
            for (const ProfilePtr &q : c->profiles())
                (void)q->name.size();
            volatile int order = c->connectOrder;
            (void)order;
            (void)c->unwrapSettings();
            ++reads;
        }
    };
    std::thread r1(reader), r2(reader);
    // Even passes load the sample and odd ones the renamed copy, so the readers see the source
    // record replaced on each pass.
    for (int i = 0; i < 300; ++i)
        c->loadFromString((i % 2 ? other : kFullDocument).constData());
    // Reloads also happen from a thread that is not the GUI thread.
    std::thread loader([&] {
        for (int i = 0; i < 100; ++i)
            c->loadFromString(kFullDocument.constData());
    });
    // Joined before anything else is loaded, so there is one writer at a time. Its last load is
    // the sample, which is why the record held below is named "cam" and not "other".
    loader.join();
    // The readers loop until they see this flag. They use locals by reference, so both must be
    // joined before the test returns.
    stop = true;
    r1.join();
    r2.join();
    EXPECT_GT(reads.load(), 0);

    // A record held across a reload stays valid and unchanged.
    const SourcePtr held = c->sourceAt(0);
    const ProfilePtr heldProfile = held->currentProfile();
    // Drops every source and profile of the sample from Config; only the two held pointers keep
    // the old records in use.
    c->loadFromString("<config/>");
    EXPECT_EQ(held->name, "cam");
    EXPECT_EQ(heldProfile->name, "L");
    EXPECT_TRUE(c->sourceAt(0)->isPlaceholder());
}

TEST(ConfigRobustness, LargestIdInADocumentKeepsNewIdsPositive)
{
    Config *c = Config::instance();
    // 2147483647 is the largest int, so taking the next id as highest plus one would overflow.
    c->loadFromString("<config><sources><source uid=\"2147483647\"><url>a</url></source>"
                      "<source uid=\"2147483647\"><url>b</url></source></sources></config>");
    ASSERT_EQ(c->sourcesCount(), 2);
    auto fresh = std::make_shared<Source>();
    c->registerSource(fresh);
    EXPECT_GE(fresh->uid, 0);
    EXPECT_NE(fresh->uid, 2147483647);
    // Writing the document gives the duplicate a new id of its own.
    const QString text = c->documentText();
    // Both sources loaded with the same id, but only one may keep it in the written text.
    EXPECT_EQ(text.count("uid=\"2147483647\""), 1) << qPrintable(text);
    EXPECT_EQ(text.count("uid=\"-"), 0) << qPrintable(text);
}

TEST(ConfigRobustness, ManyUnknownTagsAreEachReportedAtTheirPlace)
{
    // A damaged document can hold a huge number of stray elements; each is
    // reported at its own line without rescanning the text for every report
    // (which made such a document take minutes to load).
    const int count = 300000;
    QByteArray doc = "<config>\n";
    for (int i = 0; i < count; ++i)
        doc += "  <x/>\n";
    doc += "<y/></config>";
    Config *c = Config::instance();
    LogCapture log;
    c->loadFromString(doc.constData());
    EXPECT_EQ(c->state(), Config::STATE_OK);
    const QStringList lines = log.matching("Unknown tag <x> in <config>");
    // Stops the test on a mismatch, because first() and last() below need a list that is not
    // empty.
    ASSERT_EQ(lines.size(), count);
    EXPECT_EQ(lines.first(), "Error:2:3: Unknown tag <x> in <config>");
    EXPECT_EQ(lines.last(), QString("Error:%1:3: Unknown tag <x> in <config>").arg(count + 1));
    EXPECT_TRUE(log.contains(QString("Error:%1:1: Unknown tag <y> in <config>").arg(count + 2)));
}

// The render thread applies a stream's profile to a registered source (and
// changes its quality) while the GUI thread writes the configuration out:
// every document written names one whole profile per quality.
TEST(ConfigRobustness, ProfileAppliedWhileTheConfigurationIsSaved)
{
    Config *c = Config::instance();
    c->loadFromString("<config><profiles><profile name=\"A\"/><profile name=\"B\"/></profiles>"
                      "<sources><source name=\"cam\" profile=\"A\" profile_1=\"A\"><url>rtsp://127.0.0.1/a</url>"
                      "<url quality=\"1\">rtsp://127.0.0.1/b</url></source></sources></config>");
    ASSERT_EQ(c->state(), Config::STATE_OK);
    const SourcePtr s = c->sourceAt(0);
    // setCurrentProfileName needs a name slot for the selected quality, so both slots must exist
    // before the thread starts.
    ASSERT_EQ(s->profileNamesSnapshot().size(), 2);

    std::atomic<bool> stop{false};
    std::thread render([&] {
        // The letter changes every two steps, so each quality receives both A and B, and the
        // number of x characters cycles through 0, 1 and 2. For i = 5, quality 1 gets "Axx". The
        // changing length would expose a name that was read half written.
        for (int i = 0; !stop; ++i) {
            s->setSelectedQuality(i % 2);
            s->setCurrentProfileName(QStringLiteral("%1").arg(QChar(i % 4 < 2 ? 'A' : 'B')) + QString(i % 3, 'x'));
            (void)s->currentProfile();
        }
    });
    // The leading whitespace and the equals sign limit the match to the attributes, so <profile
    // name=...> elements are passed over. Group 2 holds the name.
    const QRegularExpression attribute(QStringLiteral("\\sprofile(_1)?=\"([^\"]*)\""));
    for (int i = 0; i < 200; ++i) {
        const QString text = c->documentText();
        auto it = attribute.globalMatch(text);
        int seen = 0;
        while (it.hasNext()) {
            const QString name = it.next().captured(2);
            // Accepts just the six names the thread can write and the initial "A"; a mixed or cut
            // name fails here.
            EXPECT_TRUE(QRegularExpression(QStringLiteral("^[AB]x{0,2}$")).match(name).hasMatch()) << qPrintable(name);
            ++seen;
        }
        EXPECT_EQ(seen, 2);
    }
    // The checks in the loop are EXPECT and do not return early, so the join is always reached;
    // destroying a running std::thread would end the program.
    stop = true;
    render.join();
}

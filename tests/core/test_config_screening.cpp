// Hostile configuration text on every path that reads it, positions of the
// reports in every encoding and line end, profile replacement under readers,
// source ids at the end of their range and the bounded stitch values.

#include "core/Config.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextCodec>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

namespace {

// Feeds damaged, oversized and borderline configuration text to Config and checks the resulting
// state, the log lines and the loaded values. The builders make the texts, hostileDocuments pairs
// each with the message expected, and readingPaths wraps every tested entry point in a common
// call, so that one table runs against them all. Later tests cover reported positions, profile
// replacement under concurrent readers, source ids and the limits of stitch values. The tests
// share the Config singleton, so they load their own document before they look at sources or
// profiles.
QByteArray nested(const QByteArray &head, int depth, const QByteArray &tail = QByteArray())
{
    // The depth leaves out elements opened in head: with <config> in front, 63 makes 64 levels,
    // which still load, and 64 makes 65, which are refused. The head's element stays open unless
    // tail closes it.
    return head + QByteArray("<a>").repeated(depth) + QByteArray("</a>").repeated(depth) + tail;
}

// Builds one self-closing element with attributes a0, a1 and so on. With duplicateLast the final
// one is called a0 again, which puts the two equal names as far apart as possible, so a check of
// neighbours alone would miss them. The tag is copied as it stands and may already carry
// attributes. The duplicate needs a count of at least 2.
QByteArray manyAttributes(const QByteArray &tag, int count, bool duplicateLast)
{
    QByteArray out = "<" + tag;
    out.reserve(count * 12);
    for (int i = 0; i < count; ++i)
        out += " a" + QByteArray::number(duplicateLast && i == count - 1 ? 0 : i) + "=\"\"";
    return out + "/>";
}

// One 4,000-character entity referenced 100,000 times, behind a declaration
// of an encoding nobody knows.
QByteArray entityBomb()
{
    // About 300 KB of text would expand to 4,000 x 100,000 = 400 million characters, so it has to
    // be refused before any entity is expanded.
    return "<?xml version=\"1.0\" encoding=\"x-nobody-knows\"?><!DOCTYPE config [<!ENTITY e \"" + QByteArray(4000, 'x')
        + "\">]><config><server config=\"" + QByteArray("&e;").repeated(100000) + "\"/></config>";
}

struct Hostile {
    const char *what;
    QByteArray text;
    const char *message; // part of the ConfigError line
};

std::vector<Hostile> hostileDocuments()
{
    // The bomb appears twice on purpose: with the unknown encoding that error is reported, and
    // with UTF-8 put in its place the entity declaration itself has to be the reason. The last
    // entry is flat and well formed, so only a limit on size can refuse it.
    return {
        {"deep after a stray prefix", nested("<config><x:a/>", 30000), ""},
        {"deep after an undeclared entity", nested("<config>&undeclared;", 30000), ""},
        {"deep and closed", nested("<config>", 30000, "</config>"), "nested too deeply"},
        {"65 levels", nested("<config>", 64, "</config>"), "nested too deeply"},
        {"entity bomb behind an unknown encoding", entityBomb(), "unsupported encoding x-nobody-knows"},
        {"entity bomb", entityBomb().replace("x-nobody-knows", "UTF-8"), "entity declarations are not allowed"},
        {"internal subset", "<!DOCTYPE config [<!ELEMENT config ANY>]><config/>", "internal subset"},
        {"undeclared entity", "<config><server config=\"&e;\"/></config>", "undeclared entity"},
        {"undeclared entity in text", "<config><sources><source><url>&e;</url></source></sources></config>",
         "undeclared entity"},
        {"bare ampersand", "<config><server config=\"a&b\"/></config>", "undeclared entity"},
        {"reference to no character", "<config><server config=\"&#0;\"/></config>", "undeclared entity"},
        {"duplicate attribute", "<config><oculus enabled=\"true\" enabled=\"false\"/></config>", "given twice"},
        {"duplicate among 300000 attributes", "<config>" + manyAttributes("source", 300000, true) + "</config>",
         "given twice"},
        {"text after the root", "<config/>tail", "text outside the root element"},
        {"two roots", "<config/><config/>", "more than one root element"},
        {"'<' in a value", "<config><server config=\"a<b\"/></config>", "'<' in the value"},
        {"control character", "<config>\x01</config>", "character not allowed"},
        {"empty", "", "no root element"},
        {"more elements than are read", "<config>" + QByteArray("<x/>").repeated(600000) + "</config>", "too large"},
    };
}

// Every way text reaches the readers, each answering whether it refused.
struct Path {
    const char *name;
    // Returns true if the text was refused. The Config argument is ignored by the download check,
    // which calls a static method.
    std::function<bool(Config &, const QByteArray &)> refuses;
};

// The lambdas outlive this call, so they hold folder by value; capturing the reference could leave
// them with a dangling one.
std::vector<Path> readingPaths(const QString &folder)
{
    return {
        {"loadFromString",
         [](Config &c, const QByteArray &text) {
             // A bare pointer carries no length, so this path reads up to the first zero byte.
             c.loadFromString(text.constData());
             return c.state() == Config::STATE_XML_ERROR;
         }},
        {"loadFile",
         [folder](Config &c, const QByteArray &text) {
             const QString path = folder + "/hostile.xml";
             QFile file(path);
             // A failed write counts as not refused, so for a hostile text the test fails instead
             // of passing without having loaded anything.
             if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
                 return false;
             // Closing writes out the buffered bytes before loadFile opens the same path.
             file.close();
             c.loadFile(path.toUtf8().constData());
             return c.state() == Config::STATE_XML_ERROR;
         }},
        {"download check",
         [](Config &, const QByteArray &text) { return Config::checkDocument(text) == Config::STATE_XML_ERROR; }},
        {"profile from a stream",
         [](Config &c, const QByteArray &text) {
             // The profile element's own name is the marker: a refused text
             // gives a profile without a name.
             QByteArray profile = text;
             // Turns the root into a profile: <config> becomes <profile name="read">. The config
             // attribute of <server> and the name in a DOCTYPE stay, since neither follows a '<'
             // directly.
             profile.replace("<config", "<profile name=\"read\"").replace("</config>", "</profile>");
             return c.parseProfileFromString(QString::fromUtf8(profile)).name.isEmpty();
         }},
        {"sources copy in the settings",
         [folder](Config &c, const QByteArray &text) {
             QSettings settings(folder + "/sources.ini", QSettings::IniFormat);
             QByteArray sources = text;
             sources.replace("<config", "<sources").replace("</config>", "</sources>");
             settings.setValue("sources_xml", QString::fromUtf8(sources + "<!--" + "-->"));
             LogCapture log;
             QList<SourcePtr> list;
             c.loadSourcesFromSettings(&settings, list);
             // An empty list alone proves nothing, because an accepted text without sources gives
             // one too, as the harmless document of the test below does. Only the single
             // ConfigError line tells a refusal from that.
             return list.isEmpty() && log.matching("ConfigError:").size() == 1;
         }},
    };
}

} // namespace

TEST(ConfigScreening, HostileDocumentsAreRefusedWithOneErrorLine)
{
    Config *c = Config::instance();
    for (const Hostile &h : hostileDocuments()) {
        SCOPED_TRACE(h.what);
        // A new capture for each document keeps the count of one from including lines of earlier
        // documents.
        LogCapture log;
        c->loadFromString(h.text.constData());
        EXPECT_EQ(c->state(), Config::STATE_XML_ERROR);
        const QStringList lines = log.matching("ConfigError:");
        // This has to stop the test, since lines[0] is read next.
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].contains(h.message)) << lines[0].toStdString();
        // After a refusal only the two built-in profiles remain and index 0 gives the placeholder,
        // so nothing of the refused text was kept.
        EXPECT_EQ(c->getProfilesCount(), 2);
        EXPECT_TRUE(c->sourceAt(0)->isPlaceholder());
    }
}

TEST(ConfigScreening, EveryPathScreensTheSameWay)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Config *c = Config::instance();
    // Some of these texts run to megabytes, so they are built once and reused for every path.
    const std::vector<Hostile> all = hostileDocuments();
    for (const Path &path : readingPaths(dir.path())) {
        for (const Hostile &h : all) {
            // Text outside the root has no meaning once the root is renamed
            // for the path; an empty text is no profile either way.
            if (h.text.isEmpty() || h.text.startsWith("<config/>"))
                continue;
            EXPECT_TRUE(path.refuses(*c, h.text)) << path.name << ": " << h.what;
        }
        // The counter-check: a path that refused everything would pass the loop above, but not
        // this harmless document.
        EXPECT_FALSE(path.refuses(*c, "<config><oculus enabled=\"true\"/></config>")) << path.name;
    }
}

TEST(ConfigScreening, WhatTheFormatAllowsStillLoads)
{
    Config *c = Config::instance();
    struct Case {
        const char *what;
        QByteArray text;
    };
    // Entries 3 and 5 are loaded again by index below, so add new cases at the end.
    const Case cases[] = {
        {"64 levels", nested("<config>", 63, "</config>")},
        {"300000 attributes", "<config>" + manyAttributes("source", 300000, false) + "</config>"},
        {"doctype without subset", "<!DOCTYPE config SYSTEM \"config.dtd\"><config/>"},
        {"predefined and character references",
         "<config><server config=\"a&amp;b&lt;&gt;&quot;&apos;&#65;&#x42;&#x1F600;\"/></config>"},
        {"byte-order mark",
         "\xEF\xBB\xBF<config><server config=\"a&amp;b&lt;&gt;&quot;&apos;&#65;&#x42;&#x1F600;\"/></config>"},
        {"CDATA address",
         "<config><sources><source><url><![CDATA[rtsp://h/a?x=1&y=2]]></url></source></sources></config>"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        c->loadFromString(k.text.constData());
        EXPECT_EQ(c->state(), Config::STATE_OK);
    }
    c->loadFromString(cases[3].text.constData());
    // &#65; is A and &#x42; is B. U+1F600 lies beyond 16 bits, so it takes two QChars, and the
    // four bytes F0 9F 98 80 in UTF-8.
    EXPECT_EQ(c->getConfigUrl(), QString::fromUtf8("a&b<>\"'AB\xF0\x9F\x98\x80"));
    c->loadFromString(cases[5].text.constData());
    ASSERT_EQ(c->sourcesCount(), 1);
    // Inside CDATA a bare '&' is plain text, whereas the same character in an attribute is refused
    // above. The value() calls return defaults for missing entries, so a lost address fails the
    // comparison and not an index check.
    EXPECT_EQ(c->sourceAt(0)->urls.value(0).value(0).url, "rtsp://h/a?x=1&y=2");

    // A 1 MB profile text from a stream with 100,000 attributes is read at once.
    const Profile p = c->parseProfileFromString(QString::fromUtf8(
        manyAttributes("profile name=\"big\"", 100000, false).replace("/>", "><camera type=\"pano\"/></profile>")));
    // The replace call opens the self-closing element and puts a camera inside, so the type shows
    // that reading went on correctly past the long attribute list.
    EXPECT_EQ(p.name, "big");
    EXPECT_EQ(p.camera.type, VIEW_PANO);
}

TEST(ConfigScreening, PositionsInEveryEncodingAndLineEnd)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char *what;
        const char *codec;
        QByteArray mark;
        const char *eol;
        bool declared;
    };
    // The marks are added by the test, so UTF-16LE can be tried both with and without one; without
    // it the encoding has to be recognised from the text. ISO-8859-15 is used with a declaration
    // and has the euro sign that the lines contain.
    const Case cases[] = {
        {"UTF-8, LF", "UTF-8", "", "\n", false},
        {"UTF-8, CRLF", "UTF-8", "", "\r\n", false},
        {"UTF-8, CR", "UTF-8", "", "\r", false},
        {"UTF-16LE with mark, CRLF", "UTF-16LE", "\xFF\xFE", "\r\n", false},
        {"UTF-16BE with mark, CR", "UTF-16BE", "\xFE\xFF", "\r", false},
        {"UTF-16LE without mark, LF", "UTF-16LE", "", "\n", false},
        {"ISO-8859-15 declared, CRLF", "ISO-8859-15", "", "\r\n", true},
    };
    Config *c = Config::instance();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // <foo> starts on line 4 at column 12 (after 11 characters, three of
        // which take two or three bytes in UTF-8).
        auto document = [&](const QString &foo) {
            const QStringList lines = {
                k.declared ? QString("<?xml version=\"1.0\" encoding=\"%1\"?><config>").arg(k.codec)
                           : QString("<config>"),
                QString::fromUtf8("<!-- Grüße, € -->"),
                QString::fromUtf8("<sources><source name=\"Grüße €\"><url>rtsp://127.0.0.1/a</url></source></sources>"),
                QString::fromUtf8("<!--ä€ß--> ") + foo,
                "</config>",
            };
            return k.mark + QTextCodec::codecForName(k.codec)->fromUnicode(lines.join(QString::fromLatin1(k.eol)));
        };
        const QString path = dir.filePath("positions.xml");
        auto load = [&](const QByteArray &bytes) {
            // WriteOnly truncates, so nothing of a longer earlier document is left in the reused
            // file.
            QFile file(path);
            if (file.open(QIODevice::WriteOnly))
                file.write(bytes);
            file.close();
            // UTF-16 stores ASCII letters with a zero byte, which would end a plain C string, so
            // these documents go through a file.
            c->loadFile(path.toUtf8().constData());
        };

        LogCapture log;
        load(document("<foo/>"));
        ASSERT_EQ(c->state(), Config::STATE_OK) << log.lines().join('\n').toStdString();
        EXPECT_EQ(log.matching("Unknown tag <foo>").join('|'), "Error:4:12: Unknown tag <foo> in <config>");
        ASSERT_EQ(c->sourcesCount(), 1);
        EXPECT_EQ(c->sourceAt(0)->name, QString::fromUtf8("Grüße €"));

        // A refused document says where, counted the same way.
        log.clear();
        load(document("<foo a=\"1\" a=\"2\"/>"));
        EXPECT_EQ(c->state(), Config::STATE_XML_ERROR);
        // The position is the start of the element, not that of the second attribute.
        EXPECT_EQ(log.matching("ConfigError:").join('|'), "ConfigError:4:12: attribute a given twice");
    }
}

TEST(ConfigProfiles, ReplacingWhileOthersReadIsSafe)
{
    Config *c = Config::instance();
    c->loadFromString("<config><profiles><profile name=\"r\"/></profiles>"
                      "<sources><source profile=\"r\"><url>rtsp://127.0.0.1/a</url></source></sources></config>");
    ASSERT_EQ(c->sourcesCount(), 1);
    const SourcePtr source = c->sourceAt(0);
    // Every field of generation k says k, so a record written while it is
    // read shows up as a mixture.
    auto generation = [](int k) {
        // For k = 7 the scale, rel_cx and every cx are 7, and 7 % 5 + 1 = 3 sensors are added, so
        // the length of the list changes between generations too.
        Profile p("r", VIEW_REACTOR);
        p.scale = k;
        p.lenses[0].rel_cx = float(k);
        CylSensor s;
        s.cx = float(k);
        for (int i = 0; i <= k % 5; ++i)
            p.cylSensors.append(s);
        return p;
    };
    // Takes k from scale and checks the other fields against it; a record put together from two
    // generations disagrees somewhere.
    auto consistent = [](const Profile &p) {
        const int k = int(p.scale);
        if (p.cylSensors.size() != k % 5 + 1 || p.lenses[0].rel_cx != float(k))
            return false;
        for (const CylSensor &s : p.cylSensors) {
            if (s.cx != float(k))
                return false;
        }
        return true;
    };
    // The profile from the document does not follow the pattern and would count as mixed, so
    // generation 0 replaces it before the readers start.
    c->insertProfile(generation(0));

    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::atomic<int> mixed{0};
    auto reader = [&] {
        while (!stop.load()) {
            // The shared pointers keep these records alive while the writers replace them.
            // Checking three times gives a writer the chance to interfere, and a held record must
            // not change.
            const ProfilePtr held = c->getProfile("r");
            const ProfilePtr resolved = source->currentProfile();
            for (int pass = 0; pass < 3; ++pass) {
                if (!consistent(*held) || !consistent(*resolved))
                    ++mixed;
            }
            ++reads;
        }
    };
    auto writer = [&](int first) {
        // The writers use 1 to 3000 and 5000 to 7999, so no two of their generations carry the
        // same number.
        for (int k = first; k < first + 3000; ++k)
            c->insertProfile(generation(k));
    };
    std::thread r1(reader), r2(reader), r3(reader);
    std::thread w1(writer, 1), w2(writer, 5000);
    // The writers are joined first, so the readers keep running until the last replacement is
    // done.
    w1.join();
    w2.join();
    stop = true;
    r1.join();
    r2.join();
    r3.join();
    // Without a single read, the zero count of mixtures would mean nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
    // Two built-in profiles and r: thousands of insertions under one name added no entry. The
    // source resolves to the very record the list holds.
    EXPECT_EQ(c->getProfilesCount(), 3);
    EXPECT_EQ(source->currentProfile(), c->getProfile("r"));
}

TEST(ConfigSourceIds, NeverWrapOrCollide)
{
    Config *c = Config::instance();
    // The two largest int values are taken, so continuing from the highest id would overflow. New
    // ids have to be found elsewhere, above 1000 and apart from those in use.
    c->loadFromString("<config><sources><source uid=\"2147483646\"><url>a</url></source>"
                      "<source uid=\"2147483647\"><url>b</url></source>"
                      "<source uid=\"1000\"><url>c</url></source></sources></config>");
    ASSERT_EQ(c->sourcesCount(), 3);
    QSet<int> ids = {2147483646, 2147483647, 1000};
    for (int i = 0; i < 5; ++i) {
        auto fresh = std::make_shared<Source>();
        c->registerSource(fresh);
        EXPECT_GT(fresh->uid, 1000) << i;
        EXPECT_FALSE(ids.contains(fresh->uid)) << fresh->uid;
        // Each new id joins the set, so later ones are checked against it as well as against the
        // loaded ones.
        ids.insert(fresh->uid);
        EXPECT_EQ(c->source(fresh->uid), fresh);
    }
    EXPECT_EQ(c->source(1000), c->sourceAt(2));
    EXPECT_EQ(c->source(2147483647), c->sourceAt(1));
}

TEST(ConfigSourceIds, TheDefaultSourceCannotBeChangedOrRegistered)
{
    Config *c = Config::instance();
    c->loadFromString("<config><sources><source name=\"only\"><url>a</url></source></sources></config>");
    // An index outside the list gives a placeholder equal in value to the default source. The
    // edits below change only this object.
    const SourcePtr outside = c->sourceAt(-1);
    ASSERT_TRUE(outside->isPlaceholder());
    EXPECT_EQ(*outside, Source::defaultSource());
    outside->name = "changed";
    outside->urls[0].append(StreamUrl{"rtsp://127.0.0.1/x", 0, 0.0f, 0});
    LogCapture log;
    c->registerSource(outside);
    EXPECT_EQ(outside->uid, -1);
    EXPECT_EQ(log.matching("default source is not registered").size(), 1);
    EXPECT_EQ(c->sourcesCount(), 1);
    // With one source loaded, -1, 1 and 5 are all out of range; each has to give an unchanged
    // object other than the edited one.
    for (int index : {-1, 1, 5}) {
        EXPECT_TRUE(c->sourceAt(index)->name.isEmpty()) << index;
        EXPECT_TRUE(c->sourceAt(index)->urls.isEmpty()) << index;
        EXPECT_NE(c->sourceAt(index), outside) << index;
    }
    EXPECT_TRUE(Source::defaultSource().name.isEmpty());
}

TEST(ConfigStitchValues, BoundedOnEveryPath)
{
    Config *c = Config::instance();
    struct Case {
        QByteArray attributes; // on the source element, then on a dynamic_settings child
        int step;
        int matches;
    };
    // Values are moved to the nearest limit: a step of 0 or -5 becomes 1, negative matches become
    // 0, and the largest int becomes the kMax constant. The last case lies within both ranges and
    // stays as given.
    const Case cases[] = {
        {"sector_step=\"0\" max_sector_matches=\"-1\"", 1, 0},
        {"sector_step=\"-5\" max_sector_matches=\"-2147483648\"", 1, 0},
        {"sector_step=\"2147483647\" max_sector_matches=\"2147483647\"", DynamicStitchSettings::kMaxSectorStep,
         DynamicStitchSettings::kMaxSectorMatches},
        {"sector_step=\"3\" max_sector_matches=\"0\"", 3, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.attributes.toStdString());
        LogCapture log;
        // The first source has the values as its own attributes, the second in a dynamic_settings
        // child, so both ways of writing them must meet the same limits.
        c->loadFromString("<config><sources><source " + k.attributes
                          + "><url>a</url></source>"
                            "<source><url>b</url><dynamic_settings "
                          + k.attributes + "/></source></sources></config>");
        ASSERT_EQ(c->sourcesCount(), 2);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(c->sourceAt(i)->dynamicSettings.sector_step, k.step) << i;
            EXPECT_EQ(c->sourceAt(i)->dynamicSettings.max_sector_matches, k.matches) << i;
        }
        if (k.step != 3) {
            EXPECT_FALSE(log.matching("out of range").isEmpty());
        }
    }
    DynamicStitchSettings d;
    // The setters return false for a value out of range but still store the nearest limit, so a
    // caller need not repair the field. True means the value was taken unchanged.
    EXPECT_FALSE(d.setSectorStep(0));
    EXPECT_EQ(d.sector_step, 1);
    EXPECT_FALSE(d.setMaxSectorMatches(-7));
    EXPECT_EQ(d.max_sector_matches, 0);
    EXPECT_TRUE(d.setSectorStep(2));
    EXPECT_EQ(d.sector_step, 2);
}

TEST(ConfigStitchValues, SectorsFitTheStripes)
{
    Config *c = Config::instance();
    struct Case {
        QByteArray attributes;
        int sectors;
        int medianRadius;
    };
    // A count of 600 comes out as 36, not as the 512 that is accepted in the last case. With a
    // stripeHeightLow of 20, a count of 100 comes down to 20, and a median radius of 9 with four
    // sectors comes down to 3.
    const Case cases[] = {
        {"sectorsCount=\"600\"", 36, 1},
        {"sectorsCount=\"100\" stripeHeightLow=\"20\"", 20, 1},
        {"sectorsCount=\"4\" sectorMedianWinRad=\"9\"", 4, 3},
        {"sectorsCount=\"512\"", 512, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.attributes.toStdString());
        LogCapture log;
        c->loadFromString("<config><sources><source><url>b</url><dynamic_settings " + k.attributes
                          + "/></source></sources></config>");
        ASSERT_EQ(c->sourcesCount(), 1);
        EXPECT_EQ(c->sourceAt(0)->dynamicSettings.sectorsCount, k.sectors);
        EXPECT_EQ(c->sourceAt(0)->dynamicSettings.sectorMedianWinRad, k.medianRadius);
        // The three adjusted cases must each log a report, and the accepted 512 must log none.
        EXPECT_EQ(log.matching("out of range").isEmpty(), k.sectors == 512);
    }
}

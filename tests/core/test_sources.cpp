// The source record's resolution rules and the source elements.

#include "core/Config.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <cmath>

namespace {

// Checks how a Source settles its profile, switches, distances, orientation and ids, and how
// source elements are read, written and stored in settings. Documents go through load and
// loadSource into the shared Config, while withQualities and plain Source objects test the
// record's rules without parsing. Config outlives each test, so profiles, distances, view states
// and the id counter can carry over; tests set, clear or restore what they depend on. Some results
// appear only after registerSource, which settles the id, camera type and orientation.
Config *load(const QByteArray &inner)
{
    Config *c = Config::instance();
    c->loadFromString(("<config>" + inner + "</config>").constData());
    EXPECT_EQ(c->state(), Config::STATE_OK);
    return c;
}

// Puts the text inside a sources element and returns the first record; rest follows as further
// children of the root. The count is checked with EXPECT because gtest's ASSERT macros need a
// function that returns void.
SourcePtr loadSource(const QByteArray &source, const QByteArray &rest = QByteArray())
{
    Config *c = load("<sources>" + source + "</sources>" + rest);
    EXPECT_GE(c->sourcesCount(), 1);
    return c->sourceAt(0);
}

// Builds a source that is not registered, with one address under each quality from 0 to n - 1. It
// has no profile names and no selected quality yet, so tests set those themselves.
SourcePtr withQualities(int n)
{
    auto s = std::make_shared<Source>();
    for (int q = 0; q < n; ++q)
        s->urls[q].append(StreamUrl{QString("rtsp://127.0.0.1/%1").arg(q)});
    return s;
}

} // namespace

TEST(SourceRecord, QualityAndProfileResolution)
{
    load("<profiles><profile name=\"A\"/></profiles>");
    // Without any address there is no quality to select, and the default profile is the answer,
    // not a null pointer.
    auto none = std::make_shared<Source>();
    none->setSelectedQuality(0);
    EXPECT_EQ(none->currentProfile(), Profile::defaultProfile());

    SourcePtr s = withQualities(2);
    // One name for two qualities: quality 1 has no name of its own and gets the default profile,
    // not "A".
    s->profileNames << "A";
    s->setSelectedQuality(1);
    EXPECT_EQ(s->selectedQuality(), 1);
    EXPECT_EQ(s->currentProfile(), Profile::defaultProfile());
    LogCapture log;
    // With one name and quality 1 selected there is no slot to change (1 <= 1), so the call logs
    // this and returns false without growing the list.
    EXPECT_FALSE(s->setCurrentProfileName("B"));
    EXPECT_TRUE(log.contains("profileNames.size()<=selectedQuality"));
    // Two addresses allow positions 0 and 1. Both -1 and 2 are ignored, and the earlier choice of
    // 1 stays.
    s->setSelectedQuality(-1);
    s->setSelectedQuality(2);
    EXPECT_EQ(s->selectedQuality(), 1);
    s->setSelectedQuality(0);
    EXPECT_EQ(s->currentProfile()->name, "A");

    // A profile registered after the source was read is picked up lazily.
    SourcePtr late = withQualities(1);
    late->profileNames << "Later";
    late->setSelectedQuality(0);
    EXPECT_EQ(late->currentProfile(), Profile::defaultProfile());
    // The name stays unresolved until this insert. The next currentProfile call must look it up
    // again, so the default given before must not be remembered as final.
    Config::instance()->insertProfile(Profile("Later", 1));
    EXPECT_EQ(late->currentProfile()->name, "Later");

    // An empty or unknown name is refused. A known one replaces the name in the selected slot, so
    // "Later" becomes "A" and the list keeps its length.
    EXPECT_FALSE(late->selectProfileByName(""));
    EXPECT_FALSE(late->selectProfileByName("missing"));
    EXPECT_TRUE(late->selectProfileByName("A"));
    EXPECT_EQ(late->profileNames, QStringList({"A"}));
}

TEST(SourceRecord, SwitchesFollowOwnValueThenProfile)
{
    // The two switches are set opposite to each other, so a result taken from the profile can be
    // told from one taken from the source.
    Config::instance()->insertProfile([] {
        Profile p("S", 1);
        p.dynamic_stitch = false;
        p.color = true;
        return p;
    }());
    SourcePtr s = withQualities(1);
    s->profileNames << "S";
    s->setSelectedQuality(0);
    // The profile says false here, so this true comes from the source's own starting value.
    EXPECT_TRUE(s->isDynamicStitchEnabled());
    EXPECT_TRUE(s->isColorCorrectionEnabled());
    // -1 means the source has no opinion and the profile decides, giving false. 0 is an own value
    // and turns colour off against the profile's true.
    s->dynamicSettings.sourceDynamicStitch = -1;
    s->dynamicSettings.sourceColor = 0;
    EXPECT_FALSE(s->isDynamicStitchEnabled());
    EXPECT_FALSE(s->isColorCorrectionEnabled());
    s->dynamicSettings.sourceColor = -1;
    EXPECT_TRUE(s->isColorCorrectionEnabled());
    s->dynamicSettings.sourceDynamicStitch = 7;
    EXPECT_FALSE(s->isDynamicStitchEnabled());
}

TEST(SourceRecord, DistanceChainsAndZoom)
{
    Config *c = load("<profiles><profile name=\"D\"><calib_settings target_dist=\"3\"/></profile></profiles>");
    // -1 stands for not given. With all three cleared, the results below are the built-in values,
    // and equal calibration and target distances give a zoom of 1.
    c->calib_dist = -1;
    c->target_dist = -1;
    c->lens_dist = -1;
    Source s;
    EXPECT_FLOAT_EQ(s.calibDist(), 1.0f);
    EXPECT_FLOAT_EQ(s.targetDist(), 1.0f);
    EXPECT_FLOAT_EQ(s.lensDist(), 0.05f);
    EXPECT_FLOAT_EQ(s.zoomRatio(), 1.0f);
    s.calib_dist = 0; // zero counts as not given
    EXPECT_FLOAT_EQ(s.calibDist(), 1.0f);

    // The source was built before these lines, so the distances must be looked up on each call and
    // not copied at construction.
    c->calib_dist = 4;
    c->lens_dist = 0.1f;
    s.urls[0].append(StreamUrl{"x"});
    s.profileNames << "D";
    s.setSelectedQuality(0);
    // The profile gives only target_dist, so calibDist goes on to Config and finds 4, while
    // targetDist stops at the profile's 3.
    EXPECT_FLOAT_EQ(s.calibDist(), 4.0f);
    EXPECT_FLOAT_EQ(s.targetDist(), 3.0f);
    s.calib_dist = 2;
    EXPECT_FLOAT_EQ(s.calibDist(), 2.0f);
    // The ratio is atan(2 * calib / lens) over atan(2 * target / lens). Here atan(40) / atan(60)
    // is about 0.9946.
    EXPECT_NEAR(s.zoomRatio(), std::atan(2 * 2 / 0.1) / std::atan(2 * 3 / 0.1), 1e-6);
    // A target distance of 0 makes the divisor atan(0) = 0, so the function must answer 1 before
    // dividing.
    EXPECT_FLOAT_EQ(zoomRatioFromDistances(1, 0, 0.05f), 1.0f); // degenerate, not infinite
    // Restores the shared Config so that these distances do not reach later tests.
    c->calib_dist = -1;
    c->lens_dist = -1;
}

TEST(SourceRecord, OrientationRules)
{
    Source s;
    s.orientationIndex_ = 3;
    // A null vector says nothing about direction, so the current row is returned.
    EXPECT_EQ(s.orientationFromUp(QVector3D()), 3);
    EXPECT_EQ(s.orientationFromUp({0, -1, 0}), 2);
    EXPECT_EQ(s.orientationFromUp({0, 0, 1}), 9);
    EXPECT_EQ(s.orientationFromUp({1, 0, 0}), 4);
    // A vector along no axis gives 11, which is outside the rows 1 to 10 that hasUsableOrientation
    // accepts.
    EXPECT_EQ(s.orientationFromUp({0.3f, 0.2f, -0.4f}), 11);

    Source a;
    // The vector is cleared by hand because a Source as constructed already resolves to row 1, as
    // fresh shows below.
    a.up = QVector3D();
    EXPECT_FALSE(a.applyUpVector(QVector3D(), -1));
    EXPECT_EQ(a.orientationIndex(), -1);
    // With no vector but a given row, the row supplies the vector.
    EXPECT_TRUE(a.applyUpVector(QVector3D(), 3));
    EXPECT_EQ(a.up, QVector3D(0, 1, 0));
    EXPECT_EQ(a.orientationIndex(), 3);
    EXPECT_TRUE(a.applyUpVector({0, 0, 2}, 9)); // parallel: keeps the row
    EXPECT_EQ(a.orientationIndex(), 9);
    EXPECT_TRUE(a.applyUpVector({0, 0, 1}, 1)); // not that row: nearest one
    EXPECT_EQ(a.orientationIndex(), 9);

    // No up vector, no row, a profile without a name: nothing unless forced.
    Source b;
    b.up = QVector3D();
    b.resolveOrientation(false);
    EXPECT_EQ(b.orientationIndex(), -1);
    b.resolveOrientation(true);
    EXPECT_EQ(b.orientationIndex(), 0);
    EXPECT_EQ(b.up, QVector3D());

    Source two;
    two.up = QVector3D();
    // A named profile without an up vector leads to row 6, even when not forced. Its vector (-1,
    // 0, 0) also goes with row 1 for orientation="wall", so the row cannot be recovered from the
    // vector alone.
    two.profile = std::make_shared<Profile>("t", 1);
    two.resolveOrientation(false);
    EXPECT_EQ(two.profile->name, "t");
    EXPECT_EQ(two.orientationIndex(), 6);
    EXPECT_EQ(two.up, QVector3D(-1, 0, 0));

    Source withUp;
    withUp.up = QVector3D();
    auto p = std::make_shared<Profile>("u", 1);
    p->up = QVector3D(0, 0, -1);
    withUp.profile = p;
    withUp.resolveOrientation(false);
    EXPECT_EQ(withUp.orientationIndex(), 10);

    Source fresh;
    fresh.resolveOrientation(true);
    EXPECT_EQ(fresh.orientationIndex(), 1);

    // Runs past both ends of the valid range, so an error of one at either limit shows.
    for (int i = -1; i <= 13; ++i) {
        Source h;
        h.orientationIndex_ = i;
        EXPECT_EQ(h.hasUsableOrientation(), i >= 1 && i <= 10) << i;
    }
}

TEST(SourceRecord, SetOrientationRemembersViewState)
{
    Config *c = Config::instance();
    // States are kept in Config by uid, so one left for 77 would break the check that none exists
    // yet.
    c->clearSourceStates();
    Source s;
    s.uid = 77;
    s.setOrientation(9, false);
    EXPECT_EQ(s.up, QVector3D(0, 0, 1));
    EXPECT_FALSE(c->sourceState(77));
    // The flag asks for the view to be remembered. The new state takes theta and up from row 2 and
    // a scale of 1.
    s.setOrientation(2, true);
    const auto state = c->sourceState(77);
    ASSERT_TRUE(state);
    EXPECT_FLOAT_EQ(state->theta, orientationAt(2).theta);
    EXPECT_FLOAT_EQ(state->scale, 1.0f);
    EXPECT_EQ(state->up, QVector3D(0, -1, 0));
    // Only the source moves to row 5. The stored state keeps the vector of row 2, so a view that
    // is already remembered is not reset.
    s.setOrientation(5, true); // an existing state is stored again unchanged
    EXPECT_EQ(c->sourceState(77)->up, QVector3D(0, -1, 0));
    EXPECT_EQ(s.orientationIndex(), 5);
}

TEST(SourceRecord, EqualityAndModel)
{
    Source a, b;
    a.urls[0] = {StreamUrl{"u1", 100}};
    b.urls[0] = {StreamUrl{"u1", 200, 1.5f}};
    // The same address with other stream values still counts as equal.
    EXPECT_EQ(a, b);
    b.urls[1] = {StreamUrl{"u2"}};
    EXPECT_NE(a, b);
    // The same address under quality 2 instead of 1 keeps the sources unequal, so the quality
    // number is part of the comparison.
    a.urls[2] = {StreamUrl{"u2"}};
    EXPECT_NE(a, b);
    // Lower case here and upper case in the attributes test both count, so the comparison ignores
    // case.
    a.ptzType = "kvx-tr4";
    EXPECT_TRUE(a.isModelCamera());
}

TEST(SourceElements, AttributesAndChildren)
{
    const SourcePtr s =
        loadSource("<source name=\"cam\" comment=\"c\" preview=\"p.png\" x=\"1.5\" y=\"x\" camera_type=\"Brenn\""
                   " phi_skip=\"3\" max_sector_matches=\"7\" dynamic_stitch=\"false\" color=\"maybe\""
                   " supportRecords=\"true\" ptzType=\"KVX-TR4\" lens_fov=\"190\" calib_dist=\"2\" order=\"1,,2\""
                   " t=\"0.25\" sync=\"false\" secondSource=\"s2\" profile=\"A\" profile_1=\"B\">"
                   "<url>https://127.0.0.1/a</url><url bitrate=\"5\" time_offset=\"0.5\" ts_offset=\"3\">x</url>"
                   "<url quality=\"1\">HTTPS://127.0.0.1/b</url>"
                   "<dynamic_settings/><correction_params dampingValue=\"20\"/></source>");
    EXPECT_EQ(s->name, "cam");
    EXPECT_EQ(s->comment, "c");
    EXPECT_FLOAT_EQ(s->x, 1.5f);
    EXPECT_FLOAT_EQ(s->y, 0.0f);
    EXPECT_EQ(s->camera_type, "Brenn");
    EXPECT_EQ(s->dynamicSettings.phi_skip, -1); // the child replaced the whole record
    // The source attribute said 7. The empty dynamic_settings child starts a record of its own in
    // which this value is 4, while a source without that child has 10, as checked at the end.
    EXPECT_EQ(s->dynamicSettings.max_sector_matches, 4);
    // The two switches survive the replacement by the child. "false" gives 0, and the unreadable
    // "maybe" gives 1.
    EXPECT_EQ(s->dynamicSettings.sourceDynamicStitch, 0);
    EXPECT_EQ(s->dynamicSettings.sourceColor, 1);
    EXPECT_TRUE(s->supportRecords);
    EXPECT_TRUE(s->isModelCamera());
    EXPECT_FLOAT_EQ(s->lens_fov, 190);
    EXPECT_FLOAT_EQ(s->calib_dist, 2);
    EXPECT_FLOAT_EQ(s->target_dist, -1);
    // The empty item between the commas becomes -1 and is not dropped, so later entries keep their
    // places.
    EXPECT_EQ(s->order, QList<int>({1, -1, 2}));
    EXPECT_TRUE(s->hasT);
    EXPECT_FLOAT_EQ(s->t, 0.25f);
    EXPECT_TRUE(s->noSync);
    EXPECT_EQ(s->secondSource, "s2");
    EXPECT_FLOAT_EQ(s->correctionParams.dampingValue, 20);
    EXPECT_FLOAT_EQ(s->correctionParams.threshold, 0);
    ASSERT_EQ(s->urls.size(), 2);
    ASSERT_EQ(s->urls[0].size(), 2);
    EXPECT_EQ(s->urls[0][0].url, "https://127.0.0.1/a"); // TLS is kept
    EXPECT_EQ(s->urls[0][1].bitrate, 5);
    EXPECT_FLOAT_EQ(s->urls[0][1].time_offset, 0.5f);
    EXPECT_EQ(s->urls[0][1].ts_offset, 3);
    EXPECT_EQ(s->urls[1][0].url, "HTTPS://127.0.0.1/b");
    EXPECT_EQ(s->profileNames, QStringList({"A", "B"}));

    const SourcePtr plain = loadSource("<source><url>u</url></source>");
    EXPECT_FALSE(plain->hasT);
    EXPECT_FALSE(plain->noSync);
    EXPECT_TRUE(plain->order.isEmpty());
    EXPECT_FLOAT_EQ(plain->lens_fov, -1);
    EXPECT_EQ(plain->dynamicSettings.phi_skip, -1);
    EXPECT_EQ(plain->dynamicSettings.max_sector_matches, 10);
}

TEST(SourceElements, UidsQualitiesAndOrientation)
{
    Config *c = load("<sources><source/><source uid=\"7\"/><source/><source uid=\"x\"/></sources>");
    ASSERT_EQ(c->sourcesCount(), 4);
    // A missing or unreadable uid becomes the source's position in the list: the third gets 2 and
    // the one with "x" gets 3.
    EXPECT_EQ(c->sourceAt(0)->uid, 0);
    EXPECT_EQ(c->sourceAt(1)->uid, 7);
    EXPECT_EQ(c->sourceAt(2)->uid, 2);
    EXPECT_EQ(c->sourceAt(3)->uid, 3);
    EXPECT_EQ(c->sourceAt(3)->uidList.value(0), 3);
    EXPECT_EQ(c->source(7), c->sourceAt(1));
    EXPECT_NE(c->source(8), nullptr);
    EXPECT_EQ(c->source(8)->uid, -1);

    SourcePtr s = loadSource("<source profile=\"A\" profile_1=\"B\"><url>a</url><url>b</url>"
                             "<url quality=\"2\">c</url></source>");
    // Quality numbers 0 and 2 make two entries. Selection and profile names go by position, so
    // position 1 is the entry with quality 2.
    EXPECT_EQ(s->urls.size(), 2);
    EXPECT_EQ(s->profileNames, QStringList({"A", "B"}));
    s->setSelectedQuality(1);
    EXPECT_EQ(s->selectedQuality(), 1); // a position, not the quality number 2

    s = loadSource("<source up=\"0 0 1\"/>");
    EXPECT_EQ(s->orientationIndex(), 9);
    // A known orientation name wins over the up attribute and replaces the vector with that of its
    // row.
    s = loadSource("<source up=\"0 0 1\" orientation=\"wall\"/>");
    EXPECT_EQ(s->orientationIndex(), 1);
    EXPECT_EQ(s->up, QVector3D(-1, 0, 0));
    // Names are matched with case, so "Wall" is unknown although "wall" is row 1.
    s = loadSource("<source orientation=\"Wall\"/>");
    EXPECT_EQ(s->orientationIndex(), 0); // no row: registration falls back to Plain
    // Two numbers do not make a vector; the result is null and not partly filled.
    s = loadSource("<source up=\"1 2\"/>");
    EXPECT_EQ(s->up, QVector3D());
}

TEST(SourceElements, RegistrationIdsAndCameraTypes)
{
    Config *c =
        load("<profiles><profile name=\"eq\"><camera type=\"pano\" sphere_type=\"single\"/></profile>"
             "<profile name=\"two\"><camera type=\"pano\"/></profile></profiles>"
             "<sources><source uid=\"1\" camera_type=\"Brenn\"><url>a</url></source>"
             "<source uid=\"2\" camera_type=\"odd\" profile=\"eq\"><url>a</url></source>"
             "<source uid=\"3\" camera_type=\"odd\" profile=\"two\" orientation=\"brenn_desk\"><url>a</url></source>"
             "<source uid=\"4\" profile=\"two\" orientation=\"wall\"><url>a</url></source>"
             "<source uid=\"5\"><url>a</url></source></sources>");
    EXPECT_EQ(c->source(1)->camera_type, "Brenn");
    // An unknown type is replaced according to the profile: single sphere gives Equirectangular,
    // and the other pano profile gives Orla. Source 4 has no type but does have an orientation and
    // stays empty; source 5 has neither a type nor a profile and becomes Generic.
    EXPECT_EQ(c->source(2)->camera_type, "Equirectangular");
    EXPECT_EQ(c->source(3)->camera_type, "Orla");
    EXPECT_EQ(c->source(4)->camera_type, "");
    EXPECT_EQ(c->source(5)->camera_type, "Generic");

    auto a = std::make_shared<Source>();
    auto b = std::make_shared<Source>();
    c->registerSource(a);
    c->registerSource(b);
    // Only a lower bound is checked, because the counter may have moved on in earlier tests.
    EXPECT_GE(a->uid, 1000);
    EXPECT_EQ(b->uid, a->uid + 1);
    auto big = std::make_shared<Source>();
    big->uid = 2000;
    c->registerSource(big);
    // A small id must not pull the counter back: after 2000 and then 5, the next id is still 2001.
    auto small = std::make_shared<Source>();
    small->uid = 5;
    c->registerSource(small);
    auto next = std::make_shared<Source>();
    c->registerSource(next);
    EXPECT_EQ(next->uid, 2001);
    EXPECT_EQ(c->source(2000), big);
    load("");
    auto afterReload = std::make_shared<Source>();
    c->registerSource(afterReload);
    EXPECT_EQ(afterReload->uid, 2002); // never reused across loads
}

TEST(SourceElements, UnknownChildrenAndPreviewSources)
{
    LogCapture log;
    Config *c = load("<sources>\n<source>\n<url>a</url>\n\n\n\n\n\n\n\n\n        <foo/>\n</source>\n<junk/></sources>"
                     "<previewsources><previewsource name=\"p1\"/></previewsources>"
                     "<previewsources><previewsource name=\"p2\" stream=\"true\" wp=\"3\"><videosource name=\"v\"/>"
                     "<url>http://127.0.0.1/x</url><other/></previewsource><bad/></previewsources>");
    EXPECT_EQ(c->sourcesCount(), 1);
    EXPECT_TRUE(log.contains("Error:12:9: Unknown tag <foo> in <source>")) << log.lines().join('\n').toStdString();
    EXPECT_EQ(log.matching("Unknown tag <junk> in <sources>").size(), 1);
    EXPECT_EQ(log.matching("Unknown tag <bad> in <previewsources>").size(), 1);
    // Unknown children are reported directly under previewsources but passed over in silence
    // inside a previewsource.
    EXPECT_TRUE(log.matching("<other>").isEmpty());
    const QList<PreviewSourcePtr> previews = c->previewSources();
    // The second previewsources block replaces the first, so only p2 is left.
    ASSERT_EQ(previews.size(), 1);
    EXPECT_EQ(previews[0]->name, "p2");
    EXPECT_TRUE(previews[0]->stream);
    EXPECT_EQ(previews[0]->wp, 3);
    EXPECT_EQ(previews[0]->videoSources, QStringList({"v"}));
    EXPECT_EQ(previews[0]->url, QUrl("http://127.0.0.1/x"));
    load("<sources/><sources><source/></sources>");
    EXPECT_EQ(c->sourcesCount(), 1);
    EXPECT_EQ(c->previewSources().size(), 1); // kept when the document has none
}

TEST(SourceElements, WriteThenParseGivesEqualSource)
{
    Config *c = load("<profiles><profile name=\"two\"><camera type=\"pano\"/></profile></profiles>"
                     "<sources>"
                     "<source name=\"n\" comment=\"c\" profile=\"two\" profile_1=\"x\" up=\"0 0 -1\" t=\"2\""
                     " dynamic_stitch=\"true\" color=\"false\" order=\"3 4\" lens_dist=\"0.2\" supportRecords=\"true\">"
                     "<url>rtsp://127.0.0.1/a</url><url time_offset=\"1.5\" ts_offset=\"4\">rtsp://127.0.0.1/b</url>"
                     "<url quality=\"1\">rtsp://127.0.0.1/c</url></source>"
                     "<source orientation=\"brenn_wall_h2\" x=\"0\"><url quality=\"3\">gap</url></source>"
                     "</sources>");
    // Holds the registered records, against which the parsed copies are compared below.
    const QList<SourcePtr> original = c->sources();
    ASSERT_EQ(original.size(), 2);

    QDomDocument doc;
    doc.setContent(QByteArray("<sources/>"));
    QDomElement root = doc.documentElement();
    c->writeSources(doc, root, original);
    const QString text = doc.toString(4);
    // The second source gave x="0", which equals the default and is therefore left out.
    EXPECT_FALSE(text.contains("x=")) << text.toStdString();
    EXPECT_EQ(text.count("t=\"2\""), 1);

    QList<SourcePtr> back;
    zd::core::XmlDocument written;
    ASSERT_TRUE(written.parse(text.toUtf8()));
    c->parseSources(written.documentElement(), back);
    ASSERT_EQ(back.size(), 2);
    for (int i = 0; i < 2; ++i) {
        // parseSources only fills the list. Registration settles the remaining fields, as it did
        // for the originals, so the comparison must come after it.
        c->registerSource(back[i]);
        EXPECT_EQ(*back[i], *original[i]) << i << "\n" << text.toStdString();
        EXPECT_EQ(back[i]->dynamicSettings.sourceDynamicStitch, original[i]->dynamicSettings.sourceDynamicStitch);
        EXPECT_EQ(back[i]->dynamicSettings.sourceColor, original[i]->dynamicSettings.sourceColor);
        EXPECT_EQ(back[i]->order, original[i]->order);
        EXPECT_EQ(back[i]->supportRecords, original[i]->supportRecords);
    }
    // Source equality passes over some stream values, as EqualityAndModel shows, so the offsets
    // are checked separately.
    EXPECT_FLOAT_EQ(back[0]->urls[0][1].time_offset, 1.5f);
    EXPECT_EQ(back[0]->urls[0][1].ts_offset, 4);

    // A preview beside the program is written relative to it.
    auto s = std::make_shared<Source>();
    s->preview = "file://" + QCoreApplication::applicationDirPath() + "/img/p.png";
    // root still holds the two sources of the first write. The new one must now be the first
    // child, so they may not remain in front of it.
    c->writeSources(doc, root, {s});
    EXPECT_EQ(doc.documentElement().firstChildElement().attribute("preview"), "file://img/p.png");
}

TEST(SourceElements, SettingsCopyOfTheSourceList)
{
    // Declared before settings so that it is destroyed after it; QSettings may still write its
    // file on destruction.
    QTemporaryDir dir;
    QSettings settings(dir.filePath("s.ini"), QSettings::IniFormat);
    Config *c = load("<sources><source name=\"a\"><url>u1</url></source><source name=\"b\" "
                     "uid=\"9\"><url>u2</url></source></sources>");
    QList<SourcePtr> list;
    // Nothing has been stored yet, and the list must stay empty.
    c->loadSourcesFromSettings(&settings, list);
    EXPECT_TRUE(list.isEmpty());
    c->saveSourcesToSettings(&settings, c->sources());
    EXPECT_TRUE(settings.value("sources_xml").toString().contains("<url>u2</url>"));
    c->loadSourcesFromSettings(&settings, list);
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(*list[0], *c->sourceAt(0));
    EXPECT_EQ(list[1]->uid, 9);
    // uidList keeps the position in the list, 1 for the second source, although its uid is 9.
    EXPECT_EQ(list[1]->uidList[0], 1);
}

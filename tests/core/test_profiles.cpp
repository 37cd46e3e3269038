// Profile and lens records, and the profile elements of the document.

#include "core/Config.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtMath>

namespace {

ProfilePtr loadProfile(const QByteArray &profileXml, const QByteArray &before = QByteArray())
{
    Config::instance()->loadFromString(
        ("<config>" + before + "<profiles>" + profileXml + "</profiles></config>").constData());
    EXPECT_EQ(Config::instance()->state(), Config::STATE_OK);
    return Config::instance()->getProfile("p");
}

bool near(const QVector3D &a, const QVector3D &b)
{
    return (a - b).length() < 1e-5f;
}

} // namespace

TEST(ProfileRecord, Defaults)
{
    const Profile p;
    EXPECT_EQ(p.camera.type, 0);
    EXPECT_FALSE(p.dynamic_stitch);
    EXPECT_FALSE(p.color);
    EXPECT_FALSE(p.stripe);
    EXPECT_FLOAT_EQ(p.blend_width, 0.5f);
    EXPECT_DOUBLE_EQ(p.scale, 0.001);
    EXPECT_EQ(p.cone.axis, QVector3D(0, 1, 0));
    EXPECT_FLOAT_EQ(p.cone.angle, 1000.0f);
    EXPECT_FLOAT_EQ(p.camera.theta_min, 0.01f);
    EXPECT_FLOAT_EQ(p.camera.theta_max, 180.0f);
    EXPECT_FLOAT_EQ(p.calib_dist, -1.0f);
    EXPECT_FLOAT_EQ(p.target_dist, -1.0f);
    EXPECT_FLOAT_EQ(p.lens_dist, -1.0f);
    EXPECT_EQ(p.border_x0.type, 0);
    EXPECT_EQ(p.border_x0.color, QColor(0, 0, 0, 255));
    for (const Semisphere &s : p.lenses) {
        EXPECT_FLOAT_EQ(s.radius, 10000.0f);
        EXPECT_FLOAT_EQ(s.rel_cx, 0.5f);
        EXPECT_FLOAT_EQ(s.border_rad_x, 100.0f);
        EXPECT_TRUE(s.shift.matrix.isIdentity());
        EXPECT_TRUE(s.convergence.translation.isIdentity());
        for (int c = 0; c < 3; ++c) {
            EXPECT_TRUE(s.polyfit.coefficients[c].isEmpty());
            EXPECT_FALSE(s.polyfit.defaultCoefficientText[c].isEmpty());
        }
    }
    EXPECT_EQ(p.lenses[0].polyfit.defaultCoefficientText[1],
              " -1.39003e-12 1.34135e-09 -4.60285e-07 6.56757e-05 -0.00416574 1.04211");
    const CorrectionParams cp;
    EXPECT_EQ(cp.type, 1);
    EXPECT_FLOAT_EQ(cp.dampingValue, 30.0f);
    EXPECT_FLOAT_EQ(cp.threshold, 85.0f);
    const DynamicStitchSettings d;
    EXPECT_EQ(d.max_sector_matches, 10);
    EXPECT_EQ(d.process_scheme, "1");
    EXPECT_EQ(d.sectorsCount, 36);
    EXPECT_EQ(d.sourceDynamicStitch, 1);
    EXPECT_EQ(d.sourceColor, 1);
    const CylSensor cs;
    EXPECT_FLOAT_EQ(cs.rad_x, 0.66f);
    EXPECT_FLOAT_EQ(cs.rad_y, 0.62f);

    EXPECT_EQ(Profile::builtinVozarIva()->camera.type, 0);
    EXPECT_EQ(Profile::builtinEmbedded()->camera.type, 1);
    EXPECT_EQ(Profile::builtinAutoDetect()->name, "_a");
    EXPECT_TRUE(Profile::defaultProfile()->name.isEmpty());
}

TEST(ProfileRecord, DisplayNameAndEquality)
{
    const std::pair<const char *, const char *> names[] = {{"_a", "Auto detect"}, {"_a12", "Auto detected"},
                                                           {"_e", "Embedded"},    {"_e7", "Embedded"},
                                                           {"_A1", "_A1"},        {"Lens", "Lens"}};
    for (const auto &n : names)
        EXPECT_EQ(Profile(n.first, 1).displayName(), n.second) << n.first;

    Profile a("x", 1), b("x", 1);
    b.lenses[0].cx = 12;
    b.scale = 5;
    b.calib_dist = 3;
    EXPECT_EQ(a, b);
    b.lenses[1].g = 0.5f;
    EXPECT_NE(a, b);
    b = a;
    b.border_y1.color = QColor(1, 2, 3);
    EXPECT_NE(a, b);
}

TEST(ProfileRecord, CoefficientTexts)
{
    ColorCorrectionPolyfit p;
    p.setCoefficients("", 1);
    ASSERT_EQ(p.coefficients[1].size(), 6);
    EXPECT_DOUBLE_EQ(p.coefficients[1][5], 1.04211);
    p.defaultCoefficientText[1].clear();
    p.setCoefficients("", 1);
    EXPECT_EQ(p.coefficients[1].size(), 6);
    p.setCoefficients("x  2 3", 0);
    EXPECT_EQ(p.coefficients[0], QVector<double>({0.0, 2.0, 3.0}));
    p.coefficients[2] = {1.5e-12, 0.5};
    EXPECT_EQ(p.coefficientsText(2), "1.5e-12 0.5");
    p.setCoefficients("1 2", 7); // no such channel
    EXPECT_TRUE(p.coefficientsText(7).isEmpty());
}

TEST(ProfileRecord, LensMatrices)
{
    LensRotation r;
    r.setShiftPhi(90);
    r.setShiftTheta(10);
    QMatrix4x4 expected;
    expected.rotate(10, 0, 1, 0);
    for (const QVector3D v : {QVector3D(1, 0, 0), QVector3D(0, 1, 0), QVector3D(0, 0, 1)})
        EXPECT_TRUE(near(r.matrix.map(v), expected.map(v)));

    LensConvergence c;
    c.setValue(2);
    c.setPhi(90);
    EXPECT_TRUE(near(c.translation.map(QVector3D()), QVector3D(0, 2, 0)));
    EXPECT_TRUE(near(c.inverse.map(QVector3D(0, 2, 0)), QVector3D()));
}

TEST(ProfileElements, LensesAndAttributes)
{
    const ProfilePtr p =
        loadProfile("<profile name=\"p\" scale=\"0.5\" dynamic_stitch=\"True\" color=\"true\" stripe=\"true\">"
                    "<semisphere><geometry units=\"absolute\" cx=\"100\" cy=\"200\" radius=\"300\" shift_phi=\"90\""
                    " shift_theta=\"10\" convergence_phi=\"90\" convergence_value=\"2\"/>"
                    "<distorsion k1=\"0.1\" k2=\"0.2\" k3=\"0.3\"/><color r=\"0.9\" vignetting_param=\"0.7\"/>"
                    "<color_correction_polyfit coefficents_r=\"1 2\" offset_g=\"12\"/>"
                    "<border_radius cx=\"0.4\" rad_x=\"0.45\"/></semisphere>"
                    "<semisphere><geometry units=\"relative\" cx=\"0.25\" rad_y=\"0.4\"/></semisphere>"
                    "<semisphere><geometry cx=\"999\"/></semisphere>"
                    "<up>0 0 1</up><calib_settings calib_dist=\"2\" lens_dist=\"0.1\"/>"
                    "</profile>");
    EXPECT_EQ(p->name, "p");
    EXPECT_DOUBLE_EQ(p->scale, 0.5);
    EXPECT_FALSE(p->dynamic_stitch);
    EXPECT_TRUE(p->color);
    EXPECT_TRUE(p->stripe);
    EXPECT_EQ(p->up, QVector3D(0, 0, 1));
    EXPECT_FLOAT_EQ(p->calib_dist, 2);
    EXPECT_FLOAT_EQ(p->target_dist, -1);
    const Semisphere &a = p->lenses[0];
    EXPECT_FALSE(a.relative);
    EXPECT_FLOAT_EQ(a.cx, 100);
    EXPECT_FLOAT_EQ(a.radius, 300);
    EXPECT_FLOAT_EQ(a.rel_cx, 0.5f); // the other form keeps its values
    EXPECT_FLOAT_EQ(a.k3, 0.3f);
    EXPECT_FLOAT_EQ(a.r, 0.9f);
    EXPECT_FLOAT_EQ(a.g, 1.0f);
    EXPECT_FLOAT_EQ(a.s2, 1.0f); // the element's default, unlike the record's
    EXPECT_FLOAT_EQ(a.vignetting_param, 0.7f);
    EXPECT_EQ(a.polyfit.coefficients[0], QVector<double>({1, 2}));
    EXPECT_EQ(a.polyfit.coefficients[1].size(), 6);
    EXPECT_FLOAT_EQ(a.polyfit.offset_g, 12);
    EXPECT_FLOAT_EQ(a.polyfit.offset_r, 40);
    EXPECT_FLOAT_EQ(a.polyfit.k_line, 0.6f);
    EXPECT_FLOAT_EQ(a.border_cx, 0.4f);
    EXPECT_FLOAT_EQ(a.border_cy, 0.0f); // present element: absent attribute reads 0
    EXPECT_TRUE(near(a.convergence.translation.map(QVector3D()), QVector3D(0, 2, 0)));
    const Semisphere &b = p->lenses[1];
    EXPECT_TRUE(b.relative);
    EXPECT_FLOAT_EQ(b.rel_cx, 0.25f);
    EXPECT_FLOAT_EQ(b.rad_x, 0.0f);
    EXPECT_FLOAT_EQ(b.rad_y, 0.4f);
    EXPECT_FLOAT_EQ(b.radius, 10000.0f);

    const ProfilePtr single = loadProfile("<profile name=\"p\"><semisphere/></profile>");
    EXPECT_FLOAT_EQ(single->lenses[1].radius, 10000.0f);
    EXPECT_FLOAT_EQ(single->lenses[0].radius, 10000.0f);
}

TEST(ProfileElements, BlendWidthMapping)
{
    const std::pair<const char *, float> cases[] = {{"", 0.5f},
                                                    {" blend_width=\"-2\"", 0.5f},
                                                    {" blend_width=\"0\"", 0.005f},
                                                    {" blend_width=\"0.05\"", 0.005f},
                                                    {" blend_width=\"0.1\"", 0.005f},
                                                    {" blend_width=\"1\"", 0.05f},
                                                    {" blend_width=\"x\"", 0.005f}};
    for (const auto &c : cases) {
        const ProfilePtr p = loadProfile(QByteArray("<profile name=\"p\"") + c.first + "/>");
        EXPECT_FLOAT_EQ(p->blend_width, c.second) << c.first;
    }
}

TEST(ProfileElements, CameraConeBordersCorrection)
{
    ProfilePtr p =
        loadProfile("<profile name=\"p\"><camera type=\"pano\" sphere_type=\"single\"/>"
                    "<cone axis=\"0 0 1\" angle=\"120\"/>"
                    "<border_x0 type=\"fill\" color=\"#80ff0000\"/><border_x1 type=\"mirror\" color=\"nonsense\"/>"
                    "<border_y0 type=\"Fill\" color=\"red\"/><correction_params/></profile>");
    EXPECT_EQ(p->camera.type, 3);
    EXPECT_FLOAT_EQ(p->camera.theta, 1.0f);
    EXPECT_FLOAT_EQ(p->camera.theta_min, -1.0f);
    EXPECT_FLOAT_EQ(p->camera.theta_max, -1.0f);
    EXPECT_EQ(p->cone.axis, QVector3D(0, 0, 1));
    EXPECT_FLOAT_EQ(p->cone.angle, 120);
    EXPECT_EQ(p->border_x0.type, 1);
    EXPECT_EQ(p->border_x0.color, QColor(255, 0, 0, 128));
    EXPECT_EQ(p->border_x1.type, 2);
    EXPECT_EQ(p->border_x1.color, QColor(0, 0, 0, 255));
    EXPECT_EQ(p->border_y0.type, 0);
    EXPECT_EQ(p->border_y0.color, QColor(Qt::red));
    EXPECT_EQ(p->correctionParams.type, 1);
    EXPECT_FLOAT_EQ(p->correctionParams.dampingValue, 15);
    EXPECT_FLOAT_EQ(p->correctionParams.relationLimit, 5);
    EXPECT_FLOAT_EQ(p->correctionParams.threshold, 0);
    EXPECT_FLOAT_EQ(p->correctionParams.vignetting_param, 1);
    EXPECT_FLOAT_EQ(p->correctionParams.interframe, 0.5f);

    const std::pair<const char *, int> types[] = {{"<camera/>", 0},
                                                  {"<camera type=\"pano\"/>", 1},
                                                  {"<camera type=\"pano_cylinder\"/>", 2},
                                                  {"<camera type=\"pano_reactor\"/>", 5},
                                                  {"<camera type=\"Pano\"/>", 0}};
    for (const auto &t : types) {
        p = loadProfile(QByteArray("<profile name=\"p\">") + t.first + "</profile>");
        EXPECT_EQ(p->camera.type, t.second) << t.first;
    }
    p = loadProfile("<profile name=\"p\"><camera sphere_unroll_type=\"ceiling_unroll\" theta_min=\"5\"/></profile>");
    EXPECT_EQ(p->camera.sphere_unroll_type, 2);
    EXPECT_FLOAT_EQ(p->camera.theta_min, 5);
}

TEST(ProfileElements, CylSensorsAndUnknownChildren)
{
    LogCapture log;
    const ProfilePtr p = loadProfile("<profile name=\"p\"><camera type=\"pano_reactor\"/>"
                                     "<cyl_sensor><geometry cx=\"0.1\" cy=\"0.2\" shift_phi=\"5\"/>"
                                     "<color_correction_polyfit a_R=\"7\"/>\n  <bogus/></cyl_sensor>"
                                     "<cyl_sensor/><cyl_sensor/><cyl_sensor/></profile>");
    ASSERT_EQ(p->cylSensors.size(), 4);
    EXPECT_FLOAT_EQ(p->cylSensors[0].cx, 0.1f);
    EXPECT_FLOAT_EQ(p->cylSensors[0].rad_x, 0.0f);
    EXPECT_FLOAT_EQ(p->cylSensors[0].shift.shift_phi, 5);
    EXPECT_FLOAT_EQ(p->cylSensors[0].polyfit.a_R, -0.00138265f); // not read for sensors
    EXPECT_FLOAT_EQ(p->cylSensors[1].rad_x, 0.66f);
    EXPECT_EQ(log.matching("Unknown tag <bogus> in <cyl_sensor>"),
              QStringList("Error:2:3: Unknown tag <bogus> in <cyl_sensor>"));
}

TEST(ProfileElements, StitchDefaultsDecideGeometryUnits)
{
    Config *c = Config::instance();
    c->stitchDefaultsRelative = false;
    ProfilePtr p = loadProfile("<profile name=\"p\"><semisphere><geometry cx=\"0.3\"/></semisphere></profile>");
    EXPECT_FALSE(p->lenses[0].relative);
    p = loadProfile("<profile name=\"p\"><semisphere><geometry cx=\"0.3\"/></semisphere></profile>",
                    "<stitch_defaults relative=\"true\"/>");
    EXPECT_TRUE(p->lenses[0].relative);
    EXPECT_FLOAT_EQ(p->lenses[0].rel_cx, 0.3f);
}

TEST(ProfileElements, DuplicateNamesReplaceTheRecordAtItsIndex)
{
    Config *c = Config::instance();
    c->loadFromString("<config><profiles><profile name=\"p\" scale=\"1\"/><profile name=\"q\"/>"
                      "<profile name=\"p\" scale=\"2\"/></profiles>"
                      "<sources><source profile=\"p\"><url>u</url></source></sources></config>");
    ASSERT_EQ(c->getProfilesCount(), 4);
    EXPECT_EQ(c->getProfileAt(2), "p");
    EXPECT_EQ(c->getProfileAt(3), "q");
    const ProfilePtr held = c->getProfile("p");
    EXPECT_DOUBLE_EQ(held->scale, 2);
    const SourcePtr source = c->sourceAt(0);
    EXPECT_EQ(source->currentProfile(), held);
    Profile update("p", 0);
    update.scale = 3;
    c->insertProfile(update);
    // A published record is never written over: holders keep what they
    // read, while lookups and the sources resolving it get the new record.
    EXPECT_DOUBLE_EQ(held->scale, 2);
    EXPECT_DOUBLE_EQ(c->getProfile("p")->scale, 3);
    EXPECT_DOUBLE_EQ(source->currentProfile()->scale, 3);
    EXPECT_EQ(c->getProfilesCount(), 4);
    EXPECT_EQ(c->getProfileAt(2), "p");
}

TEST(ProfileElements, DynamicSettings)
{
    Config *c = Config::instance();
    auto read = [c](const QByteArray &xml) {
        zd::core::XmlDocument doc;
        EXPECT_TRUE(doc.parse(xml));
        return c->parseDynamicSettings(doc.documentElement());
    };
    DynamicStitchSettings d = read("<dynamic_settings/>");
    EXPECT_EQ(d.max_sector_matches, 4);
    EXPECT_EQ(d.process_scheme, "01001");
    EXPECT_EQ(d.sector_step, 1);
    EXPECT_EQ(d.sectorsCount, 36);
    EXPECT_TRUE(d.static_stitch.isEmpty());

    d = read("<dynamic_settings sectorsCount=\"4\" static_stitch=\"1,x,3,4,5\" process_scheme=\"\"/>");
    EXPECT_EQ(d.process_scheme, "01001");
    ASSERT_EQ(d.static_stitch.size(), 4);
    EXPECT_FALSE(d.static_stitch[0].free);
    EXPECT_FLOAT_EQ(d.static_stitch[0].value, 1);
    EXPECT_TRUE(d.static_stitch[1].free);
    EXPECT_FALSE(d.static_stitch[2].free);
    EXPECT_FALSE(d.static_stitch[3].free);
    EXPECT_FLOAT_EQ(d.static_stitch[3].value, 4);

    d = read("<dynamic_settings sectorsCount=\"3\" static_stitch=\"1,,3\"/>");
    EXPECT_TRUE(d.static_stitch[1].free);

    d = read("<dynamic_settings stitch_interval=\"-\"/>");
    EXPECT_TRUE(d.stitchOnce);
    EXPECT_EQ(d.stitch_interval, 10000);
    d = read("<dynamic_settings stitch_interval=\"500\" stitchVisible=\"no\" keypointRad=\"x\" stripeWidth=\"64\"/>");
    EXPECT_FALSE(d.stitchOnce);
    EXPECT_EQ(d.stitch_interval, 500);
    EXPECT_TRUE(d.stitchVisible);
    EXPECT_EQ(d.keypointRad, 3);
    EXPECT_EQ(d.stripeWidth, 64);
    d = read("<dynamic_settings stitchVisible=\"false\"/>");
    EXPECT_FALSE(d.stitchVisible);
}

TEST(ProfileElements, UntrustedSizesAreBounded)
{
    Config *c = Config::instance();
    auto read = [c](const QByteArray &xml) {
        zd::core::XmlDocument doc;
        EXPECT_TRUE(doc.parse(xml));
        return c->parseDynamicSettings(doc.documentElement());
    };
    struct Case {
        const char *xml;
        int sectors;
        int stripeHeight;
        int step;
    };
    const Case cases[] = {
        {"<d sectorsCount=\"0\" static_stitch=\"1 2\"/>", 36, 2048, 1},
        {"<d sectorsCount=\"-5\" static_stitch=\"1\"/>", 36, 2048, 1},
        {"<d sectorsCount=\"2000000000\" static_stitch=\"1\"/>", 36, 2048, 1},
        {"<d sectorsCount=\"99999999999999\"/>", 36, 2048, 1},
        {"<d stripeHeight=\"0\" sector_step=\"0\"/>", 36, 2048, 1},
        {"<d stripeHeight=\"100000000\" sector_step=\"-3\"/>", 36, 2048, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.xml);
        LogCapture log;
        const DynamicStitchSettings d = read(k.xml);
        EXPECT_EQ(d.sectorsCount, k.sectors);
        EXPECT_EQ(d.stripeHeight, k.stripeHeight);
        EXPECT_EQ(d.sector_step, k.step);
        EXPECT_LE(d.static_stitch.size(), d.sectorsCount);
        if (QByteArray(k.xml) != "<d sectorsCount=\"99999999999999\"/>") {
            EXPECT_FALSE(log.matching("Error:").isEmpty());
        }
    }

    // Short vectors give the zero vector and a log line, never a read past the parts.
    LogCapture log;
    const ProfilePtr p = loadProfile("<profile name=\"p\"><up>1 2</up><cone axis=\"5\"/></profile>");
    EXPECT_EQ(p->up, QVector3D());
    EXPECT_EQ(p->cone.axis, QVector3D());
    EXPECT_EQ(log.matching("needs three numbers").size(), 2);
    const ProfilePtr q = loadProfile("<profile name=\"p\"><up><x/></up></profile>");
    EXPECT_EQ(q->up, QVector3D());
}

TEST(ProfileElements, ProfileFromStreamText)
{
    Config *c = Config::instance();
    c->loadFromString("<config/>");
    const Profile p = c->parseProfileFromString(
        "<anything name=\"_e5\"><camera type=\"pano\"/><unwrap_settings class=\"2\"/></anything>");
    EXPECT_EQ(p.name, "_e5");
    EXPECT_EQ(p.camera.type, 1);
    EXPECT_EQ(c->unwrapSettings().class_, 2);
    EXPECT_EQ(c->getProfilesCount(), 2); // nothing registered
    const Profile broken = c->parseProfileFromString("<profile name=\"x\"");
    EXPECT_TRUE(broken.name.isEmpty());
}

TEST(ProfileLookup, GetProfileAndCameraTypeFilter)
{
    Config *c = Config::instance();
    c->loadFromString("<config><profiles>"
                      "<profile name=\"twoNoCone\"><camera type=\"pano\"/></profile>"
                      "<profile name=\"twoCone\"><camera type=\"pano\"/><cone angle=\"200\"/></profile>"
                      "<profile name=\"cyl\"><camera type=\"pano_cylinder\"/></profile>"
                      "</profiles></config>");
    EXPECT_EQ(c->getProfile("_e12"), Profile::builtinEmbedded());
    EXPECT_EQ(c->getProfile("_E1"), Profile::defaultProfile());
    EXPECT_EQ(c->getProfile("nothing"), Profile::defaultProfile());
    EXPECT_NE(c->getProfile("_e"), Profile::builtinEmbedded());
    EXPECT_EQ(c->getProfile("_e")->name, "_e");

    EXPECT_EQ(c->getProfileAt(2, 1), "");
    EXPECT_EQ(c->getProfileAt(2, 2), "twoNoCone");
    EXPECT_EQ(c->getProfileAt(3, 1), "twoCone");
    EXPECT_EQ(c->getProfileAt(3, 2), "");
    EXPECT_EQ(c->getProfileAt(0, 1), "_e");
    EXPECT_EQ(c->getProfileAt(0, 2), "_e");
    EXPECT_EQ(c->getProfileAt(4, 3), "cyl");
    EXPECT_EQ(c->getProfileAt(4, 0), "");
    EXPECT_EQ(c->getProfileAt(5, 1), "");
    EXPECT_EQ(c->getProfileAt(-1), "");
    EXPECT_EQ(c->getProfileByDisplayName("Auto detect")->name, "_a");
    EXPECT_EQ(c->getProfileByDisplayName("none"), Profile::defaultProfile());
}

TEST(ProfileWriters, BordersAndDocumentTextReadBack)
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath("b.ini"), QSettings::IniFormat);
    Border fill;
    fill.type = 1;
    fill.color = QColor(255, 0, 0, 128);
    Config::saveBorder(settings, "border_x0", fill);
    Border none;
    settings.setValue("border_x1/type", "fill");
    Config::saveBorder(settings, "border_x1", none);
    EXPECT_EQ(settings.value("border_x0/type").toString(), "fill");
    EXPECT_EQ(settings.value("border_x0/color").toString(), "#ff0000");
    EXPECT_FALSE(settings.contains("border_x1/type"));

    Config *c = Config::instance();
    c->loadFromString(
        "<config><trackball enabled=\"true\"/><profiles>"
        "<profile name=\"two\" color=\"true\"><camera type=\"pano\" phi=\"10\"/><up>0 0 1</up>"
        "<cone angle=\"200\" axis=\"0 1 0\"/><calib_settings calib_dist=\"2\"/>"
        "<semisphere><geometry units=\"relative\" cx=\"0.25\" rad_x=\"0.3\"/><color r=\"0.9\" "
        "vignetting_param=\"0.5\"/></semisphere>"
        "<semisphere><geometry units=\"absolute\" cx=\"100\" radius=\"400\"/></semisphere>"
        "<border_y1 type=\"mirror\" color=\"#00ff00\"/></profile>"
        "<profile name=\"reactor\"><camera type=\"pano_reactor\"/>"
        "<cyl_sensor><geometry cx=\"0.2\"/><color_correction_polyfit coefficents_r=\"1 2\"/></cyl_sensor></profile>"
        "<profile name=\"_a5\"/></profiles>"
        "<sources><source name=\"s\" profile=\"two\"><url>rtsp://127.0.0.1/x</url></source></sources></config>");
    const QString text = c->documentText();
    EXPECT_TRUE(text.contains("<trackball")) << text.toStdString();
    EXPECT_FALSE(text.contains("_a5"));
    const ProfilePtr before = c->getProfile("two");
    const Profile reactorBefore = *c->getProfile("reactor");

    c->loadFromString(text.toUtf8().constData());
    ASSERT_EQ(c->state(), Config::STATE_OK);
    const ProfilePtr after = c->getProfile("two");
    EXPECT_EQ(*after, *before);
    EXPECT_EQ(after->up, QVector3D(0, 0, 1));
    EXPECT_FLOAT_EQ(after->calib_dist, 2);
    EXPECT_FLOAT_EQ(after->lenses[0].rel_cx, 0.25f);
    EXPECT_FLOAT_EQ(after->lenses[0].vignetting_param, 0.5f);
    EXPECT_FLOAT_EQ(after->lenses[1].radius, 400);
    EXPECT_FLOAT_EQ(after->camera.phi, 10);
    const ProfilePtr reactor = c->getProfile("reactor");
    ASSERT_EQ(reactor->cylSensors.size(), 1);
    EXPECT_FLOAT_EQ(reactor->cylSensors[0].cx, 0.2f);
    EXPECT_EQ(reactor->cylSensors[0].polyfit.coefficients[0], reactorBefore.cylSensors[0].polyfit.coefficients[0]);
    ASSERT_EQ(c->sourcesCount(), 1);
    EXPECT_EQ(c->sourceAt(0)->name, "s");
}

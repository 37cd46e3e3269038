// Loading the configuration: start-up sequence, state codes, root element,
// global settings and the unknown-tag diagnostics.

#include "core/Config.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

namespace {

// Feeds small XML texts to the program-wide Config object and checks its state code, its fields,
// its signal and its log lines. Except for the start-up tests, which read files or find none,
// nearly all loads go through this helper. The object is shared and outlives each test: a load
// resets some values and leaves others as they were, so what a test sees can depend on earlier
// loads. Several tests use this on purpose and load twice, to tell the two kinds of value apart.
void loadText(const QByteArray &text)
{
    Config::instance()->loadFromString(text.constData());
}

} // namespace

// This has to be the first code in the process to call Config::instance(), since the lines it
// counts are written only by the load on first access.
TEST(ConfigStartup, WithoutConfigFileLoadsThreeTimesAndKeepsDefaults)
{
    // A stray config.xml beside the program would be loaded and end the sequence early, so the
    // test stops here rather than fail in a confusing way.
    ASSERT_FALSE(QFile::exists(QCoreApplication::applicationDirPath() + "/config.xml"));
    LogCapture log;
    Config *config = Config::instance();
    const QStringList lines = log.matching("Config file: ");
    // The attempts are an empty path, the file beside the program and the built-in Qt resource
    // ":/config.xml". State 2 is STATE_CANNOT_OPEN, and each failure leads on to the next attempt.
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], "Config file: . State=2");
    EXPECT_EQ(lines[1], "Config file: " + QCoreApplication::applicationDirPath() + "/config.xml. State=2");
    EXPECT_EQ(lines[2], "Config file: :/config.xml. State=2");
    EXPECT_EQ(config->state(), Config::STATE_CANNOT_OPEN);
    EXPECT_EQ(config->getProfilesCount(), 2);
    EXPECT_EQ(config->getProfileAt(0), "_e");
    EXPECT_EQ(config->getProfileAt(1), "_a");
    // An index with no source behind it gives a placeholder object instead of null, so callers can
    // use the result while the count is still 0.
    EXPECT_TRUE(config->sourceAt(0)->isPlaceholder());
    EXPECT_EQ(config->sourcesCount(), 0);

    // Only the first access loads.
    log.clear();
    EXPECT_EQ(Config::instance(), config);
    EXPECT_TRUE(log.matching("Config file: ").isEmpty());

    // The same sequence on a fresh object emits configUpdated once per attempt.
    Config other;
    QSignalSpy spy(&other, &Config::configUpdated);
    other.reload();
    EXPECT_EQ(spy.count(), 3);
}

// Runs in a copy of this program placed beside a config.xml (see below).
TEST(ConfigStartupChild, LoadsConfigBesideProgram)
{
    // In an ordinary run no file lies beside the program and the checks below would fail, so the
    // test skips itself unless the parent test has set the variable.
    if (qEnvironmentVariableIsEmpty("ZD_CONFIG_CHILD"))
        GTEST_SKIP() << "runs only inside ConfigStartup.ConfigFileBesideProgramIsLoaded";
    LogCapture log;
    Config *config = Config::instance();
    const QString path = QCoreApplication::applicationDirPath() + "/config.xml";
    EXPECT_EQ(config->state(), Config::STATE_OK);
    // Two lines, not three: the empty path fails, the file beside the program loads, and the
    // built-in resource is no longer tried.
    EXPECT_EQ(log.matching("Config file: ").size(), 2);
    EXPECT_TRUE(log.contains("Config file: " + path + ". State=0"));
    ASSERT_EQ(config->sourcesCount(), 1);
    EXPECT_EQ(config->sourceAt(0)->name, "cam");
}

TEST(ConfigStartup, ConfigFileBesideProgramIsLoaded)
{
    // A private copy of the program, so other tests never see this file.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString program = dir.filePath("config_child");
    // QFile::copy() keeps the permissions, so the copy can be run. Its applicationDirPath() is
    // then the temporary folder, where the file written next is found.
    ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), program));
    QFile file(dir.filePath("config.xml"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<config><sources><source name=\"cam\"><url>rtsp://127.0.0.1/a</url></source></sources></config>");
    file.close();
    QProcess child;
    // The child gets the whole environment plus one variable; with that variable alone it could
    // lack settings that the program needs to start.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZD_CONFIG_CHILD", "1");
    child.setProcessEnvironment(env);
    // The filter also keeps the child from running this test again, which would start a further
    // child.
    child.start(program, {"--gtest_filter=ConfigStartupChild.*"});
    ASSERT_TRUE(child.waitForFinished(30000));
    // The text after << is evaluated only on failure. On success the output is still unread, and
    // the next line can search it.
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();
    // Exit code 0 is not enough, as a skipped test or a filter that matches nothing gives it too;
    // only "1 test" shows that the checks ran.
    EXPECT_TRUE(child.readAllStandardOutput().contains("[  PASSED  ] 1 test"));
}

TEST(ConfigStates, LoadOutcomesAndMessages)
{
    Config *config = Config::instance();
    struct Case {
        QByteArray text;
        int state;
        QString message;
    };
    // A wrong root is told apart from broken XML because <cfg/> does parse. Empty text is an XML
    // error, not an empty configuration.
    const Case cases[] = {
        {"<config/>", Config::STATE_OK, QString()},
        {"<cfg/>", Config::STATE_WRONG_ROOT, "Root element must be <config>"},
        {"<config>", Config::STATE_XML_ERROR, "ConfigError:"},
        {"<config><a></b></config>", Config::STATE_XML_ERROR, "ConfigError:"},
        {"", Config::STATE_XML_ERROR, "ConfigError:"},
        {"not xml at all", Config::STATE_XML_ERROR, "ConfigError:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        LogCapture log;
        // A new spy for each case shows that the signal comes exactly once per load, also when the
        // load fails, so listeners are told of every outcome listed here.
        QSignalSpy spy(config, &Config::configUpdated);
        loadText(c.text);
        EXPECT_EQ(config->state(), c.state);
        EXPECT_EQ(spy.count(), 1);
        EXPECT_TRUE(log.contains(QString("Config from string. State=%1").arg(c.state)));
        if (!c.message.isEmpty()) {
            EXPECT_EQ(log.matching(c.message).size(), 1) << log.lines().join('\n').toStdString();
        }
        // Whatever the outcome, the program keeps working on the built-ins.
        EXPECT_EQ(config->getProfilesCount(), 2);
        EXPECT_EQ(config->getProfile("_a")->name, "_a");
        EXPECT_TRUE(config->sourceAt(0)->isPlaceholder());
    }

    LogCapture log;
    config->loadFile("/nonexistent/config.xml");
    EXPECT_EQ(config->state(), Config::STATE_CANNOT_OPEN);
    EXPECT_TRUE(log.contains("Config file: /nonexistent/config.xml. State=2"));
}

TEST(ConfigStates, ErrorLineCarriesPosition)
{
    LogCapture log;
    loadText("<config>\n  <sources>\n</config>");
    const QStringList lines = log.matching("ConfigError:");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("ConfigError:3:")) << lines[0].toStdString();
}

TEST(ConfigGlobals, SwitchSpellings)
{
    Config *c = Config::instance();
    // The switches do not share one spelling: trackball, sphere_360_border and window take "true",
    // while zoom_distortion takes "1" and reads "true" as off.
    loadText("<config><trackball enabled=\"true\"/><zoom_distortion enabled=\"true\"/>"
             "<use_linesize enabled=\"0\"/><sphere_360_border enabled=\"true\"/>"
             "<window fullscreen=\"true\"/></config>");
    EXPECT_TRUE(c->trackballMode);
    EXPECT_FALSE(c->zoomDistortion);
    EXPECT_FALSE(c->useLinesize);
    EXPECT_TRUE(c->sphere360Border);
    EXPECT_TRUE(c->isFullscreen());

    loadText("<config><zoom_distortion enabled=\"1\"/><use_linesize enabled=\"1\"/></config>");
    EXPECT_TRUE(c->zoomDistortion);
    EXPECT_TRUE(c->useLinesize);
    // clear() turns these off; values a document does not mention stay.
    EXPECT_FALSE(c->trackballMode);
    EXPECT_FALSE(c->isFullscreen());
    // The second document does not name this switch and it is still on from the first, unlike the
    // two just checked.
    EXPECT_TRUE(c->sphere360Border);

    // Starting from on, the first text turns the switch off and the empty document leaves it so; a
    // load does not bring back an earlier value.
    loadText("<config><zoom_distortion enabled=\"0\"/></config>");
    loadText("<config/>");
    EXPECT_FALSE(c->zoomDistortion);
}

TEST(ConfigGlobals, Oculus)
{
    Config *c = Config::instance();
    struct Case {
        const char *attrs;
        bool enabled;
        int undistorted;
        int control;
        float offset;
    };
    // A given offset is held within -0.5 to 0.5: 0.7 becomes 0.5 and -3 becomes -0.5. Text that is
    // no number gives 0, "nan" ends at the lower bound, and a missing offset gives 0.2. The
    // undistorted field is the reverse of the attribute, and control becomes 1 for "2" but 0 for
    // "-1" or "x".
    const Case cases[] = {
        {"enabled=\"true\"", true, 0, 0, 0.2f},    {"offset=\"0.7\"", false, 0, 0, 0.5f},
        {"offset=\"-3\"", false, 0, 0, -0.5f},     {"offset=\"0.1\"", false, 0, 0, 0.1f},
        {"offset=\"-0.5\"", false, 0, 0, -0.5f},   {"offset=\"abc\"", false, 0, 0, 0.0f},
        {"offset=\"nan\"", false, 0, 0, -0.5f},    {"distorted=\"false\"", false, 1, 0, 0.2f},
        {"distorted=\"true\"", false, 0, 0, 0.2f}, {"control=\"2\"", false, 0, 1, 0.2f},
        {"control=\"-1\"", false, 0, 0, 0.2f},     {"enabled=\"TRUE\" control=\"x\"", false, 0, 0, 0.2f},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.attrs);
        loadText(QByteArray("<config><oculus ") + k.attrs + "/></config>");
        EXPECT_EQ(c->isOculusEnabled(), k.enabled);
        EXPECT_EQ(c->oculusUndistorted, k.undistorted);
        EXPECT_EQ(c->oculusControl, k.control);
        EXPECT_FLOAT_EQ(c->oculusOffset, k.offset);
    }
    // Both values differ from their defaults before the empty document is loaded, so the checks
    // show a reset and not values that never changed.
    loadText("<config><oculus enabled=\"true\" offset=\"0.3\"/></config>");
    loadText("<config/>");
    EXPECT_FALSE(c->isOculusEnabled());
    EXPECT_FLOAT_EQ(c->oculusOffset, 0.2f);
    // A wrong root still resets the head-mounted display values.
    c->oculusOffset = 0.4f;
    loadText("<cfg/>");
    EXPECT_FLOAT_EQ(c->oculusOffset, 0.2f);
}

TEST(ConfigGlobals, ConnectOrderCalibrationAndServer)
{
    Config *c = Config::instance();
    // Names match by exact case, and an unknown or empty one falls back to 0, the same as
    // "tcp_udp". "UDP" is therefore not 3.
    const std::pair<const char *, int> orders[] = {{"tcp_udp", 0}, {"udp_tcp", 1}, {"tcp", 2},
                                                   {"udp", 3},     {"UDP", 0},     {"", 0}};
    for (const auto &o : orders) {
        loadText(QByteArray("<config><connect_order value=\"") + o.first + "\"/></config>");
        EXPECT_EQ(c->connectOrder, o.second) << o.first;
    }
    loadText("<config><calib_settings lens_dist=\"60\"/><server config=\"http://127.0.0.1/c.xml\"/></config>");
    // The element names only lens_dist; the two distances it leaves out become -1.
    EXPECT_FLOAT_EQ(c->calib_dist, -1.0f);
    EXPECT_FLOAT_EQ(c->target_dist, -1.0f);
    EXPECT_FLOAT_EQ(c->lens_dist, 60.0f);
    EXPECT_TRUE(c->hasConfigUrl());
    EXPECT_EQ(c->getConfigUrl(), "http://127.0.0.1/c.xml");
    // The server address goes with the document that named it, while the calibration value stays
    // until another document changes it.
    loadText("<config/>");
    EXPECT_FALSE(c->hasConfigUrl());
    EXPECT_FLOAT_EQ(c->lens_dist, 60.0f);
}

TEST(ConfigGlobals, UnwrapSettingsAlwaysResetSize)
{
    Config *c = Config::instance();
    // This is a copy, so the edits below reach the configuration only through setUnwrapSettings().
    // The values checked next hold only while no earlier load in this process has set them.
    UnwrapSettings u = c->unwrapSettings();
    EXPECT_FALSE(u.enabled);
    EXPECT_EQ(u.class_, 0);
    // Twice the default size in both directions, so that the reset to 2048 x 1024 by the load can
    // be seen.
    u.width = 4096;
    u.height = 2048;
    c->setUnwrapSettings(u);
    loadText("<config><unwrap_settings enabled=\"true\" unsharp=\"1\" render_type=\"2\"/></config>");
    u = c->unwrapSettings();
    // enabled takes "1" here and reads "true" as off, while the rest of the element still applies.
    // The class is missing and becomes 1, not the 0 it had before the load.
    EXPECT_FALSE(u.enabled);
    EXPECT_TRUE(u.unsharp);
    EXPECT_EQ(u.render_type, 2);
    EXPECT_EQ(u.class_, 1);
    EXPECT_EQ(u.width, 2048);
    EXPECT_EQ(u.height, 1024);
    loadText("<config><unwrap_settings enabled=\"1\" class=\"3\"/></config>");
    EXPECT_TRUE(c->unwrapSettings().enabled);
    EXPECT_EQ(c->unwrapSettings().class_, 3);
}

TEST(ConfigDiagnostics, UnknownTagsAreLoggedAndSkipped)
{
    LogCapture log;
    loadText("<config>\n"
             "<!-- comments are skipped -->\n"
             "<trackball enabled=\"true\"/>\n"
             "\n"
             "\n"
             "\n"
             "    <foo/>\n"
             "<?pi data?>\n"
             "</config>");
    EXPECT_EQ(Config::instance()->state(), Config::STATE_OK);
    EXPECT_TRUE(Config::instance()->trackballMode);
    const QStringList unknown = log.matching("Unknown tag");
    // One line is for <foo/> and one for the processing instruction, which has no tag name and is
    // shown as <>. The XML comment is passed over in silence.
    ASSERT_EQ(unknown.size(), 2) << log.lines().join('\n').toStdString();
    EXPECT_EQ(unknown[0], "Error:7:5: Unknown tag <foo> in <config>");
    EXPECT_TRUE(unknown[1].endsWith(": Unknown tag <> in <config>")) << unknown[1].toStdString();
}

TEST(ConfigValues, ParseHelpers)
{
    // Three results: 1 and 0 for the exact lower-case words and -1 for anything else, so a caller
    // can tell "false" from a value it does not understand.
    EXPECT_EQ(Config::parseBool("true"), 1);
    EXPECT_EQ(Config::parseBool("false"), 0);
    EXPECT_EQ(Config::parseBool("TRUE"), -1);
    EXPECT_EQ(Config::parseBool("1"), -1);
    EXPECT_EQ(Config::parseBool(""), -1);
    EXPECT_EQ(Config::parseIntList(""), QList<int>());
    EXPECT_EQ(Config::parseIntList("4"), QList<int>({4}));
    // A piece that is no number becomes -1 and keeps its place, so the later entries do not move
    // up.
    EXPECT_EQ(Config::parseIntList("a,5"), QList<int>({-1, 5}));
    // Semicolon, comma and space each separate. The comma and the space after the 2 enclose an
    // empty piece, which gives the -1 between 2 and 3.
    EXPECT_EQ(Config::parseIntList("1;2, 3"), QList<int>({1, 2, -1, 3}));
    EXPECT_EQ(Config::parseUpVector("0 0 1"), QVector3D(0, 0, 1));
    // Here a run of spaces counts as one separator, unlike in parseIntList(), and a fourth number
    // is ignored.
    EXPECT_EQ(Config::parseUpVector("  1   2   3  "), QVector3D(1, 2, 3));
    EXPECT_EQ(Config::parseUpVector("1 2 3 4"), QVector3D(1, 2, 3));
    LogCapture log;
    // Fewer than three numbers give the zero vector and one warning.
    EXPECT_EQ(Config::parseUpVector("1 2"), QVector3D());
    EXPECT_EQ(log.matching("needs three numbers").size(), 1);
    EXPECT_EQ(Config::parseUpVector("x y z"), QVector3D());
    // A number too large to represent becomes 0 by itself, and the other two are kept.
    EXPECT_EQ(Config::parseUpVector("1e999 1 1"), QVector3D(0, 1, 1));
}

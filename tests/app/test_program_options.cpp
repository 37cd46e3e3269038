// The program's own options: where its settings stores live for a run and
// the settings written before the services are made (the demo's way of
// pointing the program at the simulated cloud and camera).

#include "app/Shell.h"
#include "camapi/CamManager.h"
#include "cloudapi/CloudConfig.h"
#include "cloudapi/SettingsManager.h"
#include "core/Lib360Utils.h"
#include "support/TestSupport.h"

#include "SimCam.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(ProgramOptions, ReadsSettingsFolderAndSettingsInOrder)
{
    struct Case {
        QStringList args;
        QString settingsDir;
        QList<QPair<QString, QString>> settings;
        bool help;
        bool verbose = false;
    };
    const QList<Case> cases = {
        {{}, QString(), {}, false},
        {{"--verbose", "--settings-dir", "/tmp/v"}, "/tmp/v", {}, false, true},
        {{"--settings-dir", "/tmp/a b"}, "/tmp/a b", {}, false},
        {{"--settings-dir=/tmp/x", "--settings-dir", "/tmp/y"}, "/tmp/y", {}, false},
        // Only the first "=" splits: values keep theirs, and may be empty.
        {{"--setting", "cloudBaseUrl=http://127.0.0.1:8080/?a=b", "--setting=demoSignInHint=", "--setting", "k=2"},
         QString(),
         {{"cloudBaseUrl", "http://127.0.0.1:8080/?a=b"}, {"demoSignInHint", ""}, {"k", "2"}},
         false},
        {{"--setting", "hint=Demo account: a@b / c d"}, QString(), {{"hint", "Demo account: a@b / c d"}}, false},
        {{"--help"}, QString(), {}, true},
    };
    for (const Case &c : cases) {
        Shell::ProgramOptions options;
        options.settingsDir = "stale";
        QString error;
        ASSERT_TRUE(Shell::parseProgramOptions(c.args, &options, &error))
            << c.args.join(' ').toStdString() << ": " << error.toStdString();
        EXPECT_EQ(options.settingsDir, c.settingsDir) << c.args.join(' ').toStdString();
        EXPECT_EQ(options.settings, c.settings) << c.args.join(' ').toStdString();
        EXPECT_EQ(options.help, c.help);
        EXPECT_EQ(options.verbose, c.verbose) << c.args.join(' ').toStdString();
    }
}

TEST(ProgramOptions, RefusesMalformedOptionsNamingThem)
{
    struct Case {
        QStringList args;
        const char *named;
    };
    const QList<Case> cases = {
        {{"--settings-dir"}, "--settings-dir needs a value"},
        {{"--settings-dir="}, "--settings-dir needs a folder"},
        {{"--setting"}, "--setting needs a value"},
        {{"--setting", "novalue"}, "novalue"},
        {{"--setting", "=value"}, "=value"},
        {{"--setting", " key=value"}, " key=value"},
        {{"--setting=x"}, "KEY=VALUE"},
        {{"--bogus"}, "unknown option: --bogus"},
        {{"--help=yes"}, "unknown option: --help=yes"},
        {{"--verbose=1"}, "unknown option: --verbose=1"},
        {{"stray"}, "unknown option: stray"},
        {{"--setting", "a=1", "-x"}, "unknown option: -x"},
        // A forgotten value never takes the next option for it.
        {{"--settings-dir", "--help"}, "--settings-dir needs a value, not: --help"},
        {{"--setting", "--settings-dir=/tmp/x"}, "--setting needs a value"},
    };
    for (const Case &c : cases) {
        Shell::ProgramOptions options;
        QString error;
        EXPECT_FALSE(Shell::parseProgramOptions(c.args, &options, &error)) << c.args.join(' ').toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.named))) << error.toStdString();
    }
}

TEST(ProgramOptions, RefusesAFolderThatCannotHoldTheStores)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath("plain-file"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const QString before = SettingsManager::instance()->fileName();
    Shell::ProgramOptions options;
    options.settingsDir = dir.filePath("plain-file/settings");
    QString error;
    EXPECT_FALSE(Shell::applyProgramOptions(options, &error));
    EXPECT_TRUE(error.contains(options.settingsDir)) << error.toStdString();
    QSettings configuration(QString::fromLatin1(Lib360Utils::kOrganization),
                            QString::fromLatin1(Lib360Utils::kApplication));
    EXPECT_FALSE(configuration.fileName().startsWith(dir.path())) << configuration.fileName().toStdString();
    EXPECT_EQ(SettingsManager::instance()->fileName(), before);
}

// One process-wide run, in the order the program runs it: the options are
// applied before any service exists, then the services read them.
TEST(ProgramOptions, StoresMoveToTheFolderAndServicesReadTheSettings)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath("run/settings");

    zd::simcam::SimCamOptions camOptions;
    camOptions.code = "2468";
    camOptions.media = ZD_SIMCAM_MEDIA;
    camOptions.rtspServer = ZD_RTSP_SERVER;
    zd::simcam::SimCam camera(camOptions);
    ASSERT_TRUE(camera.start()) << camera.error();
    ASSERT_NE(camera.port(), CamAlg::kLanPort);

    Shell::ProgramOptions options;
    QString error;
    ASSERT_TRUE(
        Shell::parseProgramOptions({"--settings-dir", folder, "--setting", "cloudBaseUrl=http://127.0.0.1:41234",
                                    "--setting", "cameraLanPort=" + QString::number(camera.port())},
                                   &options, &error))
        << error.toStdString();
    ASSERT_TRUE(Shell::applyProgramOptions(options, &error)) << error.toStdString();

    // Both stores, the services' and the configuration's, live in the folder
    // (owner-only), and the user's own are left alone.
    EXPECT_EQ(QFileInfo(folder).permissions() & 0x0077, QFileDevice::Permissions());
    const QString services = SettingsManager::instance()->fileName();
    EXPECT_TRUE(services.startsWith(folder + "/")) << services.toStdString();
    EXPECT_TRUE(QFileInfo::exists(services));
    QSettings configuration(QString::fromLatin1(Lib360Utils::kOrganization),
                            QString::fromLatin1(Lib360Utils::kApplication));
    EXPECT_TRUE(configuration.fileName().startsWith(folder + "/")) << configuration.fileName().toStdString();
    Lib360Utils::instance()->setQSettingsVal("current_language", "en");
    EXPECT_TRUE(QFileInfo::exists(configuration.fileName()));

    // Written through the store under their plain keys, and read from there.
    EXPECT_EQ(SettingsManager::instance()->getValue("cloudBaseUrl").toString(), "http://127.0.0.1:41234");
    EXPECT_EQ(CloudConfig::fromSettings().baseUrl().toString(), "http://127.0.0.1:41234/");

    // The camera front made now calls the camera on the stored port. The
    // camera starts its live server on the first call, which on a busy
    // machine can outlast the front's watchdog: a call the watchdog answered
    // is made again until the camera itself answers.
    CamManager *front = CamManager::instance();
    QSignalSpy answers(front, &CamManager::methodAnswered);
    QVariantMap answer;
    QElapsedTimer waited;
    waited.start();
    do {
        answers.clear();
        front->callMethod(CamAlg::M_START_LIVE_STREAM, {{"camIp", "127.0.0.1"}, {"blePassword", "2468"}});
        ASSERT_TRUE(zdtest::waitFor([&] { return answers.count() >= 1; }, 30000));
        answer = answers.at(0).at(1).toMap();
    } while (answer.value("result").toInt() == int(CamAlg::M_NO_RESPONSE) && waited.elapsed() < 120000);
    EXPECT_EQ(answer.value("result").toInt(), int(CamAlg::M_SUCCESS))
        << answer.value("message").toString().toStdString();
    EXPECT_TRUE(answer.value("url").toString().startsWith("rtsp://127.0.0.1:"))
        << answer.value("url").toString().toStdString();
    front->shutDown();
    camera.stop();
}

// The stores move to a folder the user already has, which keeps its mode.
TEST(ProgramOptions, AFolderThatExistsKeepsItsMode)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QFileDevice::Permissions shared = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
        | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
    ASSERT_TRUE(QFile::setPermissions(dir.path(), shared));
    Shell::ProgramOptions options;
    options.settingsDir = dir.path();
    QString error;
    ASSERT_TRUE(Shell::applyProgramOptions(options, &error)) << error.toStdString();
    EXPECT_EQ(QFileInfo(dir.path()).permissions() & 0x7077, shared & 0x7077);
}

} // namespace

#pragma once

// The simulated video platform over HTTPS on loopback with a user signed in
// to both of its sides through the browser, as the upload and broadcast
// tests start from.

#include "BrowserStandIn.h"
#include "SimVideoPlatform.h"
#include "cloudapi/SettingsManager.h"
#include "sharing/SocialNetworkManager.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSettings>
#include <QSslConfiguration>
#include <memory>

namespace zdtest::sharing {

// The platform and a signed-in sign-in manager; usable from any test.
class PlatformSession {
public:
    static constexpr const char *kClientId = "zd-test-client";
    static constexpr const char *kSecret = "s3cr3t-of-the-test-client";
    static constexpr const char *kWeb = "https://web.test/";
    static constexpr const char *kWatch = "https://watch.test/watch?v=";

    // Starts the platform keeping its files in `dir` and signs in to both
    // sides; false when any step failed.
    bool start(const QString &dir)
    {
        // Both formats are redirected before SettingsManager exists, so the stored sign-in lands
        // in the test's directory and not in the user's own settings.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir);
        // The previous configuration is kept unchanged for the destructor, and the test authority
        // is added to a copy.
        m_savedSsl = QSslConfiguration::defaultConfiguration();
        QSslConfiguration ssl = m_savedSsl;
        ssl.addCaCertificates(QSslCertificate::fromPath(ZD_SIMCLOUD_CA_DIR "/ca.pem"));
        QSslConfiguration::setDefaultConfiguration(ssl);
        platform.setClient(kClientId, kSecret);
        // Set once the default has been replaced. A session that was never started would otherwise
        // install an empty configuration when destroyed.
        m_restoreSsl = true;
        platform.setStorageDir(dir.toStdString());
        if (!platform.start(ZD_SIMCLOUD_CA_DIR "/server.pem", ZD_SIMCLOUD_CA_DIR "/server.key"))
            return false;
        store = std::make_unique<SettingsManager>();
        social = std::make_unique<SocialNetworkManager>(store.get());
        social->setLoginSource([] { return QStringLiteral("demo@zelvo.test"); });
        // config() reads the platform's base address, so it is called after the platform has
        // started.
        social->setConfig(config());
        social->openGoogleWebView(true);
        // follow() takes the last address recorded, which is why the two sign-ins run one after
        // the other and the second begins after the first account name has arrived.
        browser.follow();
        if (!zdtest::waitFor([&] { return !social->googleName().isEmpty(); }, 20000))
            return false;
        social->openFaceBookWebView(true);
        browser.follow();
        // The name can be there while the manager is still loading, so the session counts as ready
        // when both conditions hold.
        return zdtest::waitFor([&] { return !social->facebookName().isEmpty(); }, 20000)
            && zdtest::waitFor([&] { return !social->loading(); }, 20000);
    }
    // The manager holds a plain pointer to the store and talks to the platform, so it goes first,
    // then the store, then the platform.
    ~PlatformSession()
    {
        social.reset();
        store.reset();
        platform.stop();
        if (m_restoreSsl)
            QSslConfiguration::setDefaultConfiguration(m_savedSsl);
    }

    // Starts from the defaults and overrides the addresses, so requests go to the loopback server.
    // Both sides share one client and one set of sign-in endpoints. Names are appended directly,
    // so the base address must end with a slash.
    zd::sharing::VideoPlatformConfig config() const
    {
        zd::sharing::VideoPlatformConfig c = zd::sharing::VideoPlatformConfig::defaults();
        const QString base = QString::fromStdString(platform.baseUrl());
        for (auto *p : {&c.google, &c.facebook}) {
            p->clientId = QString::fromLatin1(kClientId);
            p->clientSecret = QString::fromLatin1(kSecret);
            p->authUrl = QUrl(base + QStringLiteral("auth"));
            p->tokenUrl = QUrl(base + QStringLiteral("token"));
            p->accountUrl = QUrl(base + QStringLiteral("me"));
        }
        c.youtubeApiUrl = QUrl(base + QStringLiteral("youtube/v3/"));
        c.youtubeUploadUrl = QUrl(base + QStringLiteral("upload/youtube/v3/videos"));
        c.youtubeWatchUrl = QString::fromLatin1(kWatch);
        c.facebookGraphUrl = QUrl(base);
        c.facebookVideoUrl = QUrl(base);
        c.facebookWebUrl = QString::fromLatin1(kWeb);
        c.browserWaitMs = 10000;
        return c;
    }

    zd::simvideo::SimVideoPlatform platform;
    // Registers itself for http and https addresses when constructed, and so is ready before the
    // manager opens the first one.
    BrowserStandIn browser;
    std::unique_ptr<SettingsManager> store;
    std::unique_ptr<SocialNetworkManager> social;

private:
    QSslConfiguration m_savedSsl;
    bool m_restoreSsl = false;
};

class SignedInPlatform : public zdtest::TempDirTest {
protected:
    static constexpr const char *kWeb = PlatformSession::kWeb;
    static constexpr const char *kWatch = PlatformSession::kWatch;

    void SetUp() override
    {
        zdtest::TempDirTest::SetUp();
        m_session = std::make_unique<PlatformSession>();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can rely on being
        // signed in.
        ASSERT_TRUE(m_session->start(path()));
    }
    void TearDown() override { m_session.reset(); }
    zd::sharing::VideoPlatformConfig config() const { return m_session->config(); }

    // A file of `size` bytes that no two tests share.
    QString randomFile(const QString &name, qint64 size)
    {
        QByteArray bytes(int(size), Qt::Uninitialized);
        for (char &c : bytes)
            c = char(QRandomGenerator::global()->bounded(256));
        QFile f(path(name));
        // An empty name tells the caller that the file could not be opened or fully written.
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != size)
            return QString();
        return f.fileName();
    }
    // A file that cannot be opened gives the same empty array as an empty one, so compare against
    // known non-empty content.
    static QByteArray fileBytes(const QString &file)
    {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    std::unique_ptr<PlatformSession> m_session;
    // Valid between SetUp and TearDown, since the session owns the platform.
    zd::simvideo::SimVideoPlatform &platform() { return m_session->platform; }
    SocialNetworkManager *social() { return m_session->social.get(); }
};

} // namespace zdtest::sharing

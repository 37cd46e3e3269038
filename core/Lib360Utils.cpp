/*
 * Answers the interface's questions about platform and screen, keeps its small settings store, and
 * relays repaint requests, addresses and notifications. Most screen metrics go through
 * currentScreen(), which takes the screen of the window that an installed lookup finds and falls
 * back to the primary screen. Store calls open a QSettings of their own on the same organisation
 * and application and share no object. The lookup and the repaint route are atomic pointers read
 * afresh on each use, so they may be installed late.
 */
#include "core/Lib360Utils.h"

#include "core/Config.h"
#include "core/Credentials.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QSettings>
#include <QUrl>
#include <QtDebug>

// These two names select the store on disk: changing either leaves the values saved so far behind,
// unread.
const char *const Lib360Utils::kOrganization = "Velmora";
const char *const Lib360Utils::kApplication = "Vevudize";
const char *const Lib360Utils::kGroup = "App_Params";

Lib360Utils *Lib360Utils::instance()
{
    // The first call builds the object, and the thread that makes that call becomes the one the
    // QObject belongs to.
    static Lib360Utils *const utils = new Lib360Utils; // lives until process exit
    return utils;
}

Lib360Utils::Lib360Utils(QObject *parent)
    : QObject(parent)
{}

QString Lib360Utils::get_APP_VERSION() const
{
    return QStringLiteral("781");
}

void Lib360Utils::setAudioDisabled(bool) {}

bool Lib360Utils::isPortrait() const
{
    // Until updateScreenOrientation() runs the field is 0, Qt::PrimaryOrientation, which equals
    // neither value, so the answer is false.
    return screenOrientation == Qt::PortraitOrientation || screenOrientation == Qt::InvertedPortraitOrientation;
}

QScreen *Lib360Utils::currentScreen() const
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return nullptr;
    if (QQuickWindow *w = mainWindow()) {
        if (QScreen *s = w->screen())
            return s;
    }
    return QGuiApplication::primaryScreen();
}

QSizeF Lib360Utils::getPhysicalSize() const
{
    QScreen *s = currentScreen();
    return s ? s->physicalSize() : QSizeF();
}

Qt::ScreenOrientation Lib360Utils::getNativeOreintation() const
{
    QScreen *s =
        qobject_cast<QGuiApplication *>(QCoreApplication::instance()) ? QGuiApplication::primaryScreen() : nullptr;
    return s ? s->nativeOrientation() : Qt::LandscapeOrientation;
}

Qt::ScreenOrientation Lib360Utils::getCurrentScreenOrientation() const
{
    return Qt::ScreenOrientation(screenOrientation);
}

// A scale relative to 100 dpi, not a count of dots: 96 dpi gives 0.96, 144 dpi gives 1.44.
double Lib360Utils::getDPI() const
{
    // Without a screen the program draws at the nominal density.
    QScreen *s = currentScreen();
    return s ? s->logicalDotsPerInch() / 100.0 : 0.96;
}

QString Lib360Utils::getPlatform() const
{
    return QStringLiteral("DESKTOP");
}

bool Lib360Utils::isDesktop() const
{
    return true;
}

double Lib360Utils::smallScreen() const
{
    const double dpi = getDPI();
    // Enlarges but never shrinks: 0.96 becomes 1.0, while 1.44 stays 1.44.
    return dpi > 1.0 ? dpi : 1.0;
}

double Lib360Utils::iphoneScale() const
{
    return 1.0;
}

QSizeF Lib360Utils::getScreenPhysicalSize() const
{
    return getPhysicalSize();
}

bool Lib360Utils::currentDeviceIsPhone() const
{
    return m_currentDeviceIsPhone;
}

void Lib360Utils::sendGAScreenView(const QString &) {}

void Lib360Utils::sendGAEvent(const QString &, const QString &, const QString &, int) {}

void Lib360Utils::setQSettingsVal(const QString &key, const QVariant &val)
{
    QSettings settings(QString::fromLatin1(kOrganization), QString::fromLatin1(kApplication));
    settings.beginGroup(QString::fromLatin1(kGroup));
    settings.setValue(key, val);
    settings.endGroup();
    settings.sync();
}

void Lib360Utils::clearQSettings()
{
    qDebug("Clear settings");
    QSettings settings(QString::fromLatin1(kOrganization), QString::fromLatin1(kApplication));
    // No group is opened, so the keys come with their full names and the whole store of the
    // application goes, not just App_Params.
    const QStringList keys = settings.allKeys();
    for (const QString &key : keys)
        settings.remove(key);
    settings.sync();
    qDebug("remove ended");
}

QVariant Lib360Utils::getQSettingsVariant(const QString &key) const
{
    QSettings settings(QString::fromLatin1(kOrganization), QString::fromLatin1(kApplication));
    settings.beginGroup(QString::fromLatin1(kGroup));
    // A missing key yields an empty string, which the typed getters turn into "", 0 or false;
    // callers cannot tell it from a stored empty value.
    return settings.value(key, QString());
}

QString Lib360Utils::getQSettingsVal(const QString &key) const
{
    return getQSettingsVariant(key).toString();
}

int Lib360Utils::getQSettingsInt(const QString &key) const
{
    return getQSettingsVariant(key).toInt();
}

bool Lib360Utils::getQSettingsBool(const QString &key) const
{
    return getQSettingsVariant(key).toBool();
}

QString Lib360Utils::maskedAddress(const QString &address) const
{
    // The leading :: selects the free function; without it the method would call itself without
    // end.
    return ::maskedAddress(address);
}

bool Lib360Utils::hasNetworkConfig() const
{
    return Config::instance()->hasConfigUrl();
}

void Lib360Utils::updateConfigFromNetwork()
{
    Config::instance()->updateConfigFromNetwork();
}

void Lib360Utils::setVideoItemIndex(int index)
{
    // Set before the signal, so a slot that asks isViewerMode() already gets true; no method here
    // sets it back.
    viewerMode = true;
    emit openVideoItem(index);
}

bool Lib360Utils::isViewerMode() const
{
    return viewerMode;
}

void Lib360Utils::setUrlOpener(UrlOpener opener)
{
    m_urlOpener = opener;
}

void Lib360Utils::openUrl(const QString &stringUrl)
{
    tryOpenUrl(stringUrl);
}

bool Lib360Utils::tryOpenUrl(const QString &stringUrl)
{
    const QUrl url(stringUrl, QUrl::TolerantMode);
    if (m_urlOpener)
        return m_urlOpener(url);
    return QDesktopServices::openUrl(url);
}

void Lib360Utils::setMainWindowLookup(MainWindowLookup lookup)
{
    m_mainWindowLookup.store(lookup);
}

QQuickWindow *Lib360Utils::mainWindow() const
{
    // Loaded once, so the pointer tested is the pointer called even if another thread installs a
    // new one in between.
    const MainWindowLookup lookup = m_mainWindowLookup.load();
    return lookup ? lookup() : nullptr;
}

void Lib360Utils::setRepaintRoute(RepaintRoute route)
{
    m_repaintRoute.store(route);
}

void Lib360Utils::updateWin()
{
    QQuickWindow *w = mainWindow();
    if (!w)
        return;
    // The player page asks every 10 ms; each update() is a whole pass of the
    // scene graph, so a paused or unchanged view would be drawn a hundred
    // times a second.
    const RepaintRoute route = m_repaintRoute.load();
    if (route && route(w))
        return;
    w->update();
}

double Lib360Utils::devicePixelRatio() const
{
    QScreen *s = currentScreen();
    return s ? s->devicePixelRatio() : 1.0;
}

Qt::ScreenOrientation Lib360Utils::primaryOrientation() const
{
    QScreen *s =
        qobject_cast<QGuiApplication *>(QCoreApplication::instance()) ? QGuiApplication::primaryScreen() : nullptr;
    return s ? s->primaryOrientation() : Qt::LandscapeOrientation;
}

void Lib360Utils::setCurrentDeviceIsPhone(bool phone)
{
    m_currentDeviceIsPhone = phone;
}

QByteArray Lib360Utils::toLocal8Bit(const QString &text)
{
    return text.toLocal8Bit();
}

void Lib360Utils::notifyLaunchedFromRemoteNotification(const QString &message)
{
    emit launchedFromRemoteNotification(message);
}

void Lib360Utils::notifyShakeDetected()
{
    emit shakeDetected();
}

bool Lib360Utils::isOculusEnabled() const
{
    return Config::instance()->isOculusEnabled();
}

void Lib360Utils::updateScreenOrientation(Qt::ScreenOrientation orientation)
{
    // Stored first: a slot of orientationUpdated that calls isPortrait() must see the new value.
    // The signal goes out even when the orientation has not changed.
    screenOrientation = int(orientation);
    emit orientationUpdated(orientation);
}

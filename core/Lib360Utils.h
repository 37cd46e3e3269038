#pragma once

// The user interface's utility object, seen by QML as "lib360utils": platform
// answers, screen metrics, the small key/value store of the program (group
// "App_Params" of the configuration's settings store) and repaint requests.
// Native code uses the store and the pixel ratio too, also from the render
// thread: every store operation opens its own short-lived settings object.

#include <QObject>
#include <QSizeF>
#include <QString>
#include <QVariant>
#include <atomic>

class QQuickWindow;
class QScreen;
class QSettings;

class Lib360Utils : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dynamic_colorcorrector MEMBER dynamic_colorcorrector)
    Q_PROPERTY(bool configUpdateFromNetwork MEMBER configUpdateFromNetwork)
public:
    static Lib360Utils *instance();

    // Organisation and application of the configuration's settings store.
    static const char *const kOrganization; // "Velmora"
    static const char *const kApplication;  // "Vevudize"
    static const char *const kGroup;        // "App_Params"

    Q_INVOKABLE QString get_APP_VERSION() const;
    Q_INVOKABLE void setAudioDisabled(bool disableAudio);
    Q_INVOKABLE bool isPortrait() const;
    Q_INVOKABLE QSizeF getPhysicalSize() const;
    Q_INVOKABLE Qt::ScreenOrientation getNativeOreintation() const;
    Q_INVOKABLE Qt::ScreenOrientation getCurrentScreenOrientation() const;
    Q_INVOKABLE double getDPI() const;
    Q_INVOKABLE QString getPlatform() const;
    Q_INVOKABLE bool isDesktop() const;
    Q_INVOKABLE double smallScreen() const;
    Q_INVOKABLE double iphoneScale() const;
    Q_INVOKABLE QSizeF getScreenPhysicalSize() const;
    Q_INVOKABLE bool currentDeviceIsPhone() const;
    Q_INVOKABLE void sendGAScreenView(const QString &screenName);
    Q_INVOKABLE void sendGAEvent(const QString &eventCategory, const QString &eventAction, const QString &eventLabel,
                                 int eventValue);
    Q_INVOKABLE void setQSettingsVal(const QString &key, const QVariant &val);
    Q_INVOKABLE void clearQSettings();
    Q_INVOKABLE QString getQSettingsVal(const QString &key) const;
    Q_INVOKABLE int getQSettingsInt(const QString &key) const;
    Q_INVOKABLE bool getQSettingsBool(const QString &key) const;
    Q_INVOKABLE bool hasNetworkConfig() const;
    Q_INVOKABLE void updateConfigFromNetwork();
    Q_INVOKABLE void setVideoItemIndex(int index);
    Q_INVOKABLE bool isViewerMode() const;
    Q_INVOKABLE void openUrl(const QString &stringUrl);
    Q_INVOKABLE void updateWin();

    // Not for QML.
    double devicePixelRatio() const;
    QVariant getQSettingsVariant(const QString &key) const;
    Qt::ScreenOrientation primaryOrientation() const;
    void setCurrentDeviceIsPhone(bool phone);
    static QByteArray toLocal8Bit(const QString &text);
    void notifyLaunchedFromRemoteNotification(const QString &message);
    void notifyShakeDetected();

    // Where openUrl hands its addresses; tests and platforms without a
    // desktop launcher replace it.
    using UrlOpener = bool (*)(const QUrl &);
    void setUrlOpener(UrlOpener opener);

    // The program's main window lives in the program, above this library:
    // the program installs how to find it. No lookup, or a null answer,
    // means "no main window yet".
    using MainWindowLookup = QQuickWindow *(*)();
    void setMainWindowLookup(MainWindowLookup lookup);
    QQuickWindow *mainWindow() const;
    // Content drawn outside the scene graph (the player) knows whether its
    // window has anything new to show; a repaint asked of such a window is
    // handed to it, and it answers true when it took the request (asking
    // for a pass only when one is due). Without a route, or answered
    // false, every repaint is a pass.
    using RepaintRoute = bool (*)(QQuickWindow *);
    void setRepaintRoute(RepaintRoute route);

public slots:
    void updateScreenOrientation(Qt::ScreenOrientation orientation);

signals:
    void orientationUpdated(Qt::ScreenOrientation orientation);
    void openVideoItem(int itemIndex);
    void launchedFromRemoteNotification(QString message);
    void shakeDetected();

private:
    explicit Lib360Utils(QObject *parent = nullptr);
    Q_INVOKABLE bool isOculusEnabled() const;

public:
    // Additions after the fixed members, so that their indexes stay put.
    // An address as a log line may show it: credentials and stream keys masked.
    Q_INVOKABLE QString maskedAddress(const QString &address) const;
    // openUrl, answering whether a program of the desktop took the address.
    Q_INVOKABLE bool tryOpenUrl(const QString &stringUrl);

private:
    QScreen *currentScreen() const;

    bool dynamic_colorcorrector = true;
    bool configUpdateFromNetwork = false;
    bool viewerMode = false;
    int screenOrientation = 0;
    bool m_currentDeviceIsPhone = false;
    UrlOpener m_urlOpener = nullptr;
    std::atomic<MainWindowLookup> m_mainWindowLookup{nullptr};
    std::atomic<RepaintRoute> m_repaintRoute{nullptr};
};

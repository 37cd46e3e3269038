// Qt Quick Test entry of the shell's QML documents. The documents run
// against the program's real registration; the cloud front is scripted
// (answers are emitted by the tests, calls are recorded), and the desktop's
// URL handlers are recorders.
#include "app/QmlRegistration.h"
#include "app/Shell.h"
#include "platform/memory/LeakCheck.h"
#include "support/HttpTestServer.h"
#include "support/TestLocale.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QHostAddress>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTcpSocket>
#include <QUrl>
#include <QVariantList>
#include <QtQuickTest>
#include <memory>
#include <mutex>

class ScriptedCloudFront : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool eventAccepted READ eventAccepted WRITE setEventAccepted NOTIFY eventAcceptedChanged)
    Q_PROPERTY(QVariantList calls READ calls NOTIFY callsChanged)
public:
    bool eventAccepted() const { return m_eventAccepted; }
    void setEventAccepted(bool on)
    {
        m_eventAccepted = on;
        emit eventAcceptedChanged();
    }
    QVariantList calls() const { return m_calls; }

    // As the real front: a call clears eventAccepted.
    Q_INVOKABLE void callMethod(int name, const QVariant &data = QVariant())
    {
        m_calls.append(QVariantMap{{QStringLiteral("name"), name}, {QStringLiteral("data"), data}});
        setEventAccepted(false);
        emit callsChanged();
    }
    // Recorded as a call named "cancel".
    Q_INVOKABLE void cancelMethod()
    {
        m_calls.append(QVariantMap{{QStringLiteral("name"), QStringLiteral("cancel")}});
        emit callsChanged();
    }
    Q_INVOKABLE void reset()
    {
        m_calls.clear();
        setEventAccepted(false);
        emit callsChanged();
    }

signals:
    void methodAnswered(int name, QVariantMap data);
    void eventAcceptedChanged();
    void callsChanged();

private:
    bool m_eventAccepted = false;
    QVariantList m_calls;
};

class TestHooks : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList openedUrls READ openedUrls NOTIFY openedUrlsChanged)
public:
    explicit TestHooks(QQmlEngine *engine)
        : m_engine(engine)
    {
        for (const char *scheme : {"https", "http", "mailto", "file"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "handle");
    }
    ~TestHooks() override
    {
        if (s_previous)
            qInstallMessageHandler(s_previous);
        s_previous = nullptr;
        for (const char *scheme : {"https", "http", "mailto", "file"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    // How many log lines read exactly `line` since the last call. The first
    // call starts recording, in front of the test log's own handler (which
    // the test run installs after the engine is made).
    Q_INVOKABLE int takeLogged(const QString &line)
    {
        const QtMessageHandler previous = qInstallMessageHandler(&TestHooks::record);
        if (previous != &TestHooks::record)
            s_previous = previous;
        std::lock_guard<std::mutex> lock(s_lock);
        const int n = s_lines.count(line);
        s_lines.clear();
        return n;
    }
    QStringList openedUrls() const { return m_urls; }
    // Whether something accepts connections on the loopback port.
    Q_INVOKABLE bool accepts(int port)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        return socket.waitForConnected(5000);
    }
    // An address on a loopback listener that records what is asked of it:
    // outside text naming it must never make the program fetch it.
    Q_INVOKABLE QString trapUrl(const QString &path)
    {
        if (!m_trap)
            m_trap = std::make_unique<zdtest::HttpTestServer>();
        return m_trap->ok() ? m_trap->url(path) : QString();
    }
    Q_INVOKABLE int trapRequests(const QString &path) const { return m_trap ? m_trap->requestCount(path.toUtf8()) : 0; }
    Q_INVOKABLE void setContextProperty(const QString &name, const QVariant &value)
    {
        m_engine->rootContext()->setContextProperty(name, value);
    }

public slots:
    void handle(const QUrl &url)
    {
        m_urls << url.toString(QUrl::FullyEncoded);
        emit openedUrlsChanged();
    }

signals:
    void openedUrlsChanged();

private:
    static void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        {
            std::lock_guard<std::mutex> lock(s_lock);
            // QML's console.log lines carry no prefix in the message itself.
            s_lines << message;
        }
        if (s_previous)
            s_previous(type, context, message);
    }

    static inline std::mutex s_lock;
    static inline QStringList s_lines;
    static inline QtMessageHandler s_previous = nullptr;
    QQmlEngine *m_engine;
    QStringList m_urls;
    std::unique_ptr<zdtest::HttpTestServer> m_trap;
};

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable()
    {
        zd::platform::keepGlDriverLoaded();
        zdtest::useLocaleOfEnvironment();
        Shell::registerEarlyTypes();
    }
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        registerQmlTypes(engine->rootContext());
        auto *cloud = new ScriptedCloudFront;
        cloud->setParent(engine);
        engine->rootContext()->setContextProperty(QStringLiteral("cloud_api_manager"), cloud);
        auto *hooks = new TestHooks(engine);
        hooks->setParent(engine);
        engine->rootContext()->setContextProperty(QStringLiteral("test_hooks"), hooks);
    }
    // As when the program's loop ends: the services stop their threads
    // while the application object still exists.
    void cleanupTestCase()
    {
        QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

QUICK_TEST_MAIN_WITH_SETUP(shell_qml, Setup)

#include "test_shell_qml.moc"

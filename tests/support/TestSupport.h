#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QProcess>
#include <QQuickView>
#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace zdtest {

// Absolute path of a generated test clip (see testing/media/make-test-media.sh).
QString mediaPath(const QString &name);
QString sourcePath(const QString &relative);

// Spins the event loop until pred() holds or the time runs out.
bool waitFor(const std::function<bool()> &pred, int timeoutMs = 10000);

// A loopback TCP port that nothing listened on a moment ago: a peer that
// refuses connections, or a free port for a peer to come.
int unusedLoopbackPort();

// A listening TCP socket on 127.0.0.1 at a port of the system's choosing
// (written to `port`), for test peers; -1 when none can be made. A positive
// `receiveBuffer` shrinks what the socket takes in before it is read.
int listenOnLoopback(int backlog, int *port, int receiveBuffer = 0);

// A value in KiB of this process's /proc status ("VmRSS", "VmHWM"); -1
// when it is not there.
long statusKb(const std::string &key);
// The kernel's peak of the resident size (VmHWM) starts again from the
// current one.
bool resetPeakMemory();

// A fresh temporary folder for each test.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString path(const QString &name = QString()) const { return name.isEmpty() ? m_dir.path() : m_dir.filePath(name); }
    QTemporaryDir m_dir;
};

// A current compatibility-profile OpenGL context on an off-screen surface.
class GLContextTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::unique_ptr<QOffscreenSurface> m_surface;
    std::unique_ptr<QOpenGLContext> m_context;
};

// A 1200x700 QQuickView showing the given QML text.
class QuickViewHost {
public:
    explicit QuickViewHost(const QByteArray &qml, const QSize &size = QSize(1200, 700));
    ~QuickViewHost();
    QQuickView *view() { return m_view.get(); }
    QQuickItem *root() const;
    bool ok() const;
    QString errors() const;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<QQuickView> m_view;
};

// The loopback RTSP test peer serving one file at rtsp://127.0.0.1:<port>/stream.
class RtspServer {
public:
    struct Options {
        bool audio = false;
        int port = 0;
    };
    RtspServer(const QString &file, Options opt);
    explicit RtspServer(const QString &file)
        : RtspServer(file, Options{})
    {}
    ~RtspServer();
    bool ok() const { return !m_url.isEmpty(); }
    QString url() const { return m_url; }
    QString error() const { return m_error; }

private:
    QProcess m_proc;
    QString m_url;
    QString m_error;
};

// Runs a command to completion; returns its standard output (stderr in *err).
int runTool(const QString &program, const QStringList &args, QByteArray *out = nullptr, QByteArray *err = nullptr,
            int timeoutMs = 60000);

// Runs ffmpeg without banner or console input, reporting errors only and
// overwriting its output, with `args` after those options.
int runFfmpeg(const QStringList &args, QByteArray *out = nullptr, QByteArray *err = nullptr, int timeoutMs = 60000);

} // namespace zdtest

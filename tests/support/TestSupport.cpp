/*
 * Supplies what tests need around the code under test: loopback sockets, file paths, event-loop
 * waiting, an OpenGL context, a QML window, child processes and memory figures. The helpers report
 * failure through return values or stored error texts, while the GL fixture uses fatal assertions.
 * QuickViewHost and RtspServer do their setup in the constructor, so check their state before
 * using them. runFfmpeg() is runTool() with fixed leading arguments and shares its result codes.
 */
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QQmlEngine>
#include <QQuickItem>

#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zdtest {

// The caller owns the returned descriptor and must close it. On failure the result is -1 and *port
// is left as it was.
int listenOnLoopback(int backlog, int *port, int receiveBuffer)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Must precede listen(): accepted connections inherit the size, and TCP settles its window
    // scaling during the handshake.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // The port stays 0, so the kernel picks a free one, which getsockname() then reports.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// Returns 0 if no socket could be opened. The port is not reserved once the descriptor is closed,
// so bind it soon.
int unusedLoopbackPort()
{
    int port = 0;
    const int fd = listenOnLoopback(1, &port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

QString mediaPath(const QString &name)
{
    return QDir(QStringLiteral(ZD_TEST_MEDIA_DIR)).filePath(name);
}

QString sourcePath(const QString &relative)
{
    return QDir(QStringLiteral(ZD_SOURCE_DIR)).filePath(relative);
}

bool waitFor(const std::function<bool()> &pred, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    // The condition is tested before the clock, so it runs at least once even with a timeout of 0.
    // Events are processed between tests because the awaited change may itself depend on this
    // thread's event loop.
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

void GLContextTest::SetUp()
{
    QSurfaceFormat fmt;
    fmt.setProfile(QSurfaceFormat::CompatibilityProfile);
    fmt.setDepthBufferSize(24);
    m_surface = std::make_unique<QOffscreenSurface>();
    m_surface->setFormat(fmt);
    m_surface->create();
    // A failed ASSERT leaves SetUp() at once, so later members may still be null when TearDown()
    // runs.
    ASSERT_TRUE(m_surface->isValid());
    m_context = std::make_unique<QOpenGLContext>();
    m_context->setFormat(fmt);
    ASSERT_TRUE(m_context->create()) << "no OpenGL context (is DISPLAY set?)";
    ASSERT_TRUE(m_context->makeCurrent(m_surface.get()));
}

void GLContextTest::TearDown()
{
    // The context is released and destroyed while the surface it was current on still exists.
    if (m_context)
        m_context->doneCurrent();
    m_context.reset();
    m_surface.reset();
}

QuickViewHost::QuickViewHost(const QByteArray &qml, const QSize &size)
{
    const QString file = m_dir.filePath(QStringLiteral("host.qml"));
    QFile f(file);
    if (f.open(QIODevice::WriteOnly))
        f.write(qml);
    // Flushes the text to disk before the view loads it.
    f.close();
    m_view = std::make_unique<QQuickView>();
    m_view->setResizeMode(QQuickView::SizeRootObjectToView);
    m_view->resize(size);
    m_view->setSource(QUrl::fromLocalFile(file));
    m_view->show();
}

QuickViewHost::~QuickViewHost() = default;

QQuickItem *QuickViewHost::root() const
{
    return m_view->rootObject();
}

bool QuickViewHost::ok() const
{
    return m_view->status() == QQuickView::Ready;
}

QString QuickViewHost::errors() const
{
    QStringList out;
    for (const QQmlError &e : m_view->errors())
        out << e.toString();
    return out.join('\n');
}

RtspServer::RtspServer(const QString &file, Options opt)
{
    QStringList args;
    args << QStringLiteral("--port") << QString::number(opt.port);
    if (opt.audio)
        args << QStringLiteral("--audio");
    args << file;
    m_proc.setProcessChannelMode(QProcess::SeparateChannels);
    m_proc.start(QStringLiteral(ZD_RTSP_SERVER), args);
    if (!m_proc.waitForStarted(5000)) {
        m_error = m_proc.errorString();
        return;
    }
    QElapsedTimer t;
    t.start();
    QByteArray line;
    while (t.elapsed() < 10000) {
        // One read can bring in several lines, so buffered ones are taken before waiting for more.
        // Other output is skipped until the address line appears.
        if (m_proc.canReadLine() || m_proc.waitForReadyRead(200)) {
            line = m_proc.readLine().trimmed();
            if (line.startsWith("rtsp://")) {
                m_url = QString::fromUtf8(line) + QStringLiteral("stream");
                return;
            }
        }
        // A server that has exited will print no address, so the rest of the ten seconds is not
        // waited out.
        if (m_proc.state() == QProcess::NotRunning)
            break;
    }
    m_error = QString::fromUtf8(m_proc.readAllStandardError());
}

RtspServer::~RtspServer()
{
    if (m_proc.state() != QProcess::NotRunning) {
        m_proc.terminate();
        // Asked to stop first, and killed only if it is still running after five seconds.
        if (!m_proc.waitForFinished(5000)) {
            m_proc.kill();
            m_proc.waitForFinished(2000);
        }
    }
}

// Negative results are the helper's own: -1 not started, -2 timed out, -3 crashed. The output
// arguments are left untouched for the first two and filled after a crash.
int runTool(const QString &program, const QStringList &args, QByteArray *out, QByteArray *err, int timeoutMs)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(5000))
        return -1;
    // A tool that reads standard input sees its end instead of waiting until the timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        return -2;
    }
    if (out)
        *out = p.readAllStandardOutput();
    if (err)
        *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -3;
}

long statusKb(const std::string &key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon makes the key match as a whole name. From "VmHWM:   1234 kB" the text after
        // the colon is parsed; stol() skips the blanks and stops at the unit, giving 1234.
        if (line.rfind(key + ":", 0) == 0)
            return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

bool resetPeakMemory()
{
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    // The stream buffers the write, so a refusal by the kernel shows in its state only after the
    // flush.
    out.flush();
    return bool(out);
}

int runFfmpeg(const QStringList &args, QByteArray *out, QByteArray *err, int timeoutMs)
{
    return runTool(QStringLiteral("ffmpeg"), QStringList{"-hide_banner", "-loglevel", "error", "-y", "-nostdin"} + args,
                   out, err, timeoutMs);
}

} // namespace zdtest

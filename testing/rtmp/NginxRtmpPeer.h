#pragma once
// nginx with its RTMP module, one process on a loopback port of its own,
// recording every stream it receives to "<dir>/rec/<key>.flv": the live
// peer of the encoder tests and benchmarks.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <csignal>
#include <sys/types.h>

namespace zdtest {

class NginxRtmpPeer {
public:
    explicit NginxRtmpPeer(const QString &dir)
        : m_dir(dir)
    {
        {
            QTcpServer free;
            if (!free.listen(QHostAddress::LocalHost))
                return;
            m_port = free.serverPort();
        }
        QDir(dir).mkpath(QStringLiteral("rec"));
        QDir(dir).mkpath(QStringLiteral("logs"));
        QFile conf(dir + QStringLiteral("/nginx.conf"));
        if (!conf.open(QIODevice::WriteOnly))
            return;
        // One process (no master), so stopping it stops the peer.
        conf.write(QStringLiteral("load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                                  "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                  "pid %1/nginx.pid;\nerror_log %1/logs/error.log info;\n"
                                  "events { worker_connections 64; }\n"
                                  "rtmp { server { listen 127.0.0.1:%2;\n"
                                  "  application live { live on; record all; record_path %1/rec; } } }\n")
                       .arg(dir)
                       .arg(m_port)
                       .toUtf8());
        conf.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("nginx"),
                        {QStringLiteral("-p"), dir, QStringLiteral("-c"), dir + QStringLiteral("/nginx.conf"),
                         QStringLiteral("-e"), dir + QStringLiteral("/logs/error.log")});
        if (!m_process.waitForStarted(10000))
            return;
        QElapsedTimer waited;
        waited.start();
        while (!m_ok && waited.elapsed() < 15000 && m_process.state() == QProcess::Running) {
            QTcpSocket s;
            s.connectToHost(QStringLiteral("127.0.0.1"), quint16(m_port));
            m_ok = s.waitForConnected(200);
            if (!m_ok)
                QThread::msleep(50);
        }
    }
    ~NginxRtmpPeer()
    {
        if (m_process.state() != QProcess::NotRunning) {
            // A peer stopped by a test is woken first, or it cannot die.
            signal(SIGCONT);
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    NginxRtmpPeer(const NginxRtmpPeer &) = delete;
    NginxRtmpPeer &operator=(const NginxRtmpPeer &) = delete;

    bool ok() const { return m_ok; }
    int port() const { return m_port; }
    QString url(const QString &key) const { return QStringLiteral("rtmp://127.0.0.1:%1/live/%2").arg(m_port).arg(key); }
    QString recording(const QString &key) const
    {
        return m_dir + QStringLiteral("/rec/") + key + QStringLiteral(".flv");
    }
    // The "State:" line of the process's status.
    QString state() const
    {
        QFile f(QStringLiteral("/proc/%1/status").arg(m_process.processId()));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).section('\n', 2, 2) : QString();
    }
    // Only to a running nginx: a pid of 0 would signal this process's whole
    // group (the test and whatever runs it).
    void signal(int sig)
    {
        const pid_t pid = pid_t(m_process.processId());
        if (m_process.state() != QProcess::NotRunning && pid > 0)
            ::kill(pid, sig);
    }
    void stopGracefully()
    {
        m_process.terminate();
        m_process.waitForFinished(10000);
    }
    QString log() const
    {
        QFile f(m_dir + QStringLiteral("/logs/error.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    QString m_dir;
    int m_port = 0;
    bool m_ok = false;
    QProcess m_process;
};

} // namespace zdtest

#pragma once

// A network namespace of the test's own, joined to this computer by a veth
// pair on a /28 of 10.77.0.0/16 (or a /24 of 10.78.0.0/16) chosen by the
// process id, so that parallel runs do not share one, with programs started
// inside it. Everything is
// removed again by the destructor. Tests skip when not run as root or when
// `ip netns` is not available.

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zdtest {

class NetNamespace {
public:
    // Why namespaces cannot be made here; empty when they can.
    static QString unavailableReason()
    {
        if (::geteuid() != 0)
            return QStringLiteral("network namespaces need root");
        if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
            return QStringLiteral("iproute2's ip is not installed");
        return {};
    }

    explicit NetNamespace(int prefix = 28)
        : m_prefixLength(prefix == 24 ? 24 : 28)
    {
        const int pid = int(::getpid());
        m_name = QStringLiteral("zdt%1").arg(pid);
        m_hostIf = QStringLiteral("zdh%1").arg(pid);
        m_innerIf = QStringLiteral("zdn%1").arg(pid);
        m_base = m_prefixLength == 24 ? QStringLiteral("10.78.%1.0").arg(pid % 256)
                                      : QStringLiteral("10.77.%1.%2").arg((pid / 16) % 256).arg((pid % 16) * 16);
        m_prefix = m_base.left(m_base.lastIndexOf(QLatin1Char('.')) + 1);
        m_baseLast = m_base.mid(m_base.lastIndexOf(QLatin1Char('.')) + 1).toInt();
        // A namespace left by an earlier run of the same id goes first.
        ip({"netns", "del", m_name});
        ip({"link", "del", m_hostIf});
        m_ok = ip({"netns", "add", m_name}) && (m_made = true)
            && ip({"link", "add", m_hostIf, "type", "veth", "peer", "name", m_innerIf})
            && ip({"link", "set", m_innerIf, "netns", m_name})
            && ip({"addr", "add", address(1) + suffix(), "dev", m_hostIf}) && ip({"link", "set", m_hostIf, "up"})
            && inside({"ip", "link", "set", "lo", "up"}) && inside({"ip", "link", "set", m_innerIf, "up"});
    }
    ~NetNamespace()
    {
        for (auto &p : m_programs) {
            p->terminate();
            if (!p->waitForFinished(3000)) {
                p->kill();
                p->waitForFinished(3000);
            }
        }
        m_programs.clear();
        if (m_made)
            ip({"netns", "del", m_name});
        ip({"link", "del", m_hostIf});
    }
    NetNamespace(const NetNamespace &) = delete;
    NetNamespace &operator=(const NetNamespace &) = delete;

    bool ok() const { return m_ok; }
    QString error() const { return m_error; }
    QString name() const { return m_name; }
    QString hostInterface() const { return m_hostIf; }
    QString innerInterface() const { return m_innerIf; }
    // Runs a command inside the namespace to its end; false when it failed.
    bool run(const QStringList &command) { return inside(command); }
    // The standard output of a command run inside the namespace.
    QString output(const QStringList &command)
    {
        QProcess p;
        p.start(QStringLiteral("ip"), QStringList{"netns", "exec", m_name} + command);
        p.waitForFinished(10000);
        return QString::fromLocal8Bit(p.readAllStandardOutput());
    }
    // Host `n` of the subnet (1 is this computer's side).
    QString address(int n) const { return m_prefix + QString::number(m_baseLast + n); }
    bool addAddress(int n) { return inside({"ip", "addr", "add", address(n) + suffix(), "dev", m_innerIf}); }
    // An address outside the namespace's subnet (such as a public one, for
    // a host behind a router of its own) on the namespace's side, routed to
    // from this computer.
    bool addOutsideAddress(const QString &address)
    {
        return inside({"ip", "addr", "add", address + "/32", "dev", m_innerIf})
            && ip({"route", "add", address + "/32", "dev", m_hostIf});
    }
    // A TCP connection made from inside the namespace, from `source` to
    // host:port; the connected descriptor (which the caller owns), or -1.
    int connectFromInside(const QString &source, const QString &host, int port) const
    {
        int fd = -1;
        const std::string path = "/var/run/netns/" + m_name.toStdString();
        const std::string from = source.toStdString(), to = host.toStdString();
        // Only the thread that makes the socket enters the namespace; the
        // socket stays in it afterwards.
        std::thread maker([&] {
            const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
                if (ns >= 0)
                    ::close(ns);
                return;
            }
            ::close(ns);
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            sockaddr_in b{};
            b.sin_family = AF_INET;
            b.sin_port = htons(quint16(port));
            if (fd < 0 || ::inet_pton(AF_INET, from.c_str(), &a.sin_addr) != 1
                || ::inet_pton(AF_INET, to.c_str(), &b.sin_addr) != 1
                || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0
                || ::connect(fd, reinterpret_cast<sockaddr *>(&b), sizeof b) != 0) {
                if (fd >= 0)
                    ::close(fd);
                fd = -1;
            }
        });
        maker.join();
        return fd;
    }
    QString suffix() const { return QStringLiteral("/%1").arg(m_prefixLength); }
    QString network() const { return m_base + suffix(); }
    // The namespace side's hardware address.
    QString innerMac()
    {
        QProcess p;
        p.start(QStringLiteral("ip"), {"netns", "exec", m_name, "cat", "/sys/class/net/" + m_innerIf + "/address"});
        p.waitForFinished(5000);
        return QString::fromLatin1(p.readAllStandardOutput()).trimmed();
    }

    // Starts a program inside the namespace; it is ended with the namespace.
    QProcess *start(const QString &program, const QStringList &args)
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->start(QStringLiteral("ip"), QStringList{"netns", "exec", m_name, program} + args);
        m_programs.push_back(std::move(p));
        return m_programs.back().get();
    }
    // Waits for a line of the program's output that matches.
    static bool waitForLine(QProcess *p, const QRegularExpression &line, int timeoutMs = 10000)
    {
        QByteArray seen;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            p->waitForReadyRead(100);
            seen += p->readAll();
            for (const QByteArray &l : seen.split('\n'))
                if (line.match(QString::fromLocal8Bit(l)).hasMatch())
                    return true;
            if (p->state() == QProcess::NotRunning)
                return false;
        }
        return false;
    }

private:
    bool ip(const QStringList &args)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("ip"), args);
        const bool ok = p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (!ok)
            m_error = "ip " + args.join(' ') + ": " + QString::fromLocal8Bit(p.readAll()).trimmed();
        return ok;
    }
    bool inside(const QStringList &args) { return ip(QStringList{"netns", "exec", m_name} + args); }

    QString m_name, m_hostIf, m_innerIf, m_base, m_prefix, m_error;
    int m_baseLast = 0;
    int m_prefixLength = 28;
    bool m_ok = false;
    bool m_made = false;
    std::vector<std::unique_ptr<QProcess>> m_programs;
};

} // namespace zdtest

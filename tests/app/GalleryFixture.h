#pragma once

// Per-account media folders in a temporary folder, and a small file system
// that fills up for the disk-full cases.

#include "core/AccountFolders.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <csignal>
#include <sys/mount.h>
#include <sys/resource.h>

namespace zdtest {

inline bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline QByteArray patternBytes(qint64 size, char seed = 0)
{
    QByteArray data(int(size), Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((i * 31 + seed) & 0xff);
    return data;
}

// A folder with room for only `kib` KiB: a tmpfs of that size where this
// process may mount one, else the whole process's file-size limit (writes
// past it fail with EFBIG, as they would on a full disk).
class SmallDisk {
public:
    explicit SmallDisk(int kib)
    {
        m_path = m_dir.path() + QStringLiteral("/small");
        QDir().mkpath(m_path);
        const QByteArray options = "size=" + QByteArray::number(kib) + "k";
        if (::mount("tmpfs", m_path.toLocal8Bit().constData(), "tmpfs", 0, options.constData()) == 0) {
            m_mounted = true;
            return;
        }
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit limit = m_previous;
        limit.rlim_cur = rlim_t(kib) * 1024;
        m_limited = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(m_path.toLocal8Bit().constData(), MNT_DETACH);
        if (m_limited)
            ::setrlimit(RLIMIT_FSIZE, &m_previous);
    }
    bool ok() const { return m_mounted || m_limited; }
    // Only a mounted one can be made read-only.
    bool makeReadOnly()
    {
        return m_mounted
            && ::mount(nullptr, m_path.toLocal8Bit().constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    QString path() const { return m_path; }

private:
    QTemporaryDir m_dir;
    QString m_path;
    bool m_mounted = false;
    bool m_limited = false;
    rlimit m_previous{};
};

} // namespace zdtest

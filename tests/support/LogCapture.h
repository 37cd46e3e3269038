#pragma once

// Collects the Qt log lines written while it lives (from any thread).

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <mutex>

class LogCapture {
public:
    LogCapture()
    {
        std::lock_guard<std::mutex> lock(registry());
        m_previous = qInstallMessageHandler(&LogCapture::handler);
        current() = this;
    }
    ~LogCapture()
    {
        // Under the lock a line being written from another thread is
        // finished before the capture goes, and no later one finds it.
        std::lock_guard<std::mutex> lock(registry());
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const
    {
        std::lock_guard<std::mutex> lock(registry());
        return m_lines;
    }
    QStringList matching(const QString &needle) const { return lines().filter(needle); }
    bool contains(const QString &line) const { return lines().contains(line); }
    bool containsText(const QString &text) const
    {
        for (const QString &l : lines())
            if (l.contains(text))
                return true;
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(registry());
        m_lines.clear();
    }

private:
    // One standard mutex for the capture in place and its lines: thread
    // checkers see it (Qt's own locks are invisible to them).
    static std::mutex &registry()
    {
        static std::mutex m;
        return m;
    }
    static LogCapture *&current()
    {
        static LogCapture *c = nullptr;
        return c;
    }
    static void handler(QtMsgType, const QMessageLogContext &, const QString &msg)
    {
        std::lock_guard<std::mutex> lock(registry());
        if (LogCapture *c = current())
            c->m_lines.append(msg);
    }

    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};

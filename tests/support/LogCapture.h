#pragma once

// Collects the Qt log lines written while it lives (from any thread).

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <atomic>
#include <mutex>

class LogCapture {
public:
    LogCapture() : m_previous(qInstallMessageHandler(&LogCapture::handler)) { current() = this; }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    QStringList matching(const QString &needle) const
    {
        return lines().filter(needle);
    }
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
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    static std::atomic<LogCapture *> &current()
    {
        static std::atomic<LogCapture *> c{nullptr};
        return c;
    }
    static void handler(QtMsgType, const QMessageLogContext &, const QString &msg)
    {
        if (LogCapture *c = current()) {
            std::lock_guard<std::mutex> lock(c->m_mutex);
            c->m_lines.append(msg);
        }
    }

    QtMessageHandler m_previous;
    // A standard mutex: thread checkers see it (Qt's own locks are invisible to them).
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

#pragma once

// The one owner of the Android Debug Bridge tool beside the program
// ("platforms/zelvohelper"): lists attached cameras, forwards local ports to
// a camera and reads its phone id. Each request is a short chain of tool
// runs on one child process, ended by finishedAdbSignal or phoneIdGot; the
// results stay in deviceIds and phoneId. There is no queue: a newer request
// takes over the running chain. Stopping never blocks the GUI thread.

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <memory>

class AdbManager : public QObject {
    Q_OBJECT
public:
    enum ADB_COMMAND {
        KILL_AND_START_ADB = 0,
        KILL_ADB_AND_GET_DEVICES = 1,
        KILL_ADB_AND_FORWARD = 2,
        ADB_FORWARD = 3,
        ADB_FORWARD_2000 = 4,
        ADB_GET_PHONE_ID = 5,
        STOP_ADB = 6,
    };
    Q_ENUM(ADB_COMMAND)

    static constexpr const char *kToolPath = "/platforms/zelvohelper";
    // How long a stop lets "kill-server" run before giving up on it.
    static constexpr int kStopBoundMs = 30000;
    // What is kept of one run's output; a device list or a phone id is far
    // smaller, and a tool gone wild must not fill the memory.
    static constexpr int kOutputLimit = 1 << 20;

    // The process-wide front; its child ends when the application quits.
    static AdbManager *instance();
    // The tool is looked for in `appDir` (the program's folder by default).
    explicit AdbManager(const QString &appDir = QString(), QObject *parent = nullptr);
    ~AdbManager() override;

    QString toolPath() const { return m_tool; }

    // Kills a running child and tells the tool's server to stop without
    // waiting for it. Also run by the destructor.
    void shutDown();

    // ---- results: GUI thread, read between an answer and the next request ----
    QStringList deviceIds;
    QString phoneId;

public slots:
    void getCommandAdb(AdbManager::ADB_COMMAND command, QString id);
    void finishedAdb(int code, QProcess::ExitStatus status);
    void errorProcess(QProcess::ProcessError error);

signals:
    void finishedAdbSignal();
    void phoneIdGot();

private:
    void run(const QStringList &args);
    void takeOutput();
    void parseDevices();
    void parsePhoneId();
    void endStop();

    // ---- GUI thread ----
    QString m_tool;
    std::unique_ptr<QProcess> m_process;
    // The current run's standard output, at most kOutputLimit bytes.
    QByteArray m_output;
    ADB_COMMAND m_command = KILL_AND_START_ADB;
    int m_step = 0;
    QString m_deviceId;
    // A stop waits for the killed run to end before "kill-server" starts.
    bool m_stopWaitsForKill = false;
    bool m_stopping = false;
    bool m_shutDown = false;
    QTimer m_stopBound;
};

Q_DECLARE_METATYPE(AdbManager::ADB_COMMAND)

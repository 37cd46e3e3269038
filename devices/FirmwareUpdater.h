#pragma once

// Writes a complete camera firmware (eleven partition images) into a
// camera attached over USB: checks the images, restarts the adb server,
// reboots the camera into its bootloader, writes the images one by one with
// the fastboot tool and reboots the camera. Everything runs on the GUI
// thread's event loop without ever blocking it. A write in progress is
// never killed: its time bound grows with the image's size, and when even
// that passes the run only says the write takes long and keeps waiting for
// the tool's own end. A second run is refused while one is in progress.

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <memory>

class AdbManager;

class FirmwareUpdater : public QObject {
    Q_OBJECT
    Q_PROPERTY(UPDATE_STATE updateState READ updateState WRITE setUpdateState NOTIFY updateStateChanged)
    Q_PROPERTY(int currentStageFlashing READ currentStageFlashing WRITE setCurrentStageFlashing NOTIFY
                   currentStageFlashingChanged)
public:
    enum UPDATE_STATE {
        NOT_UPDATING = 0,
        CHECK_FIRMWARE = 1,
        REBOOT_BOOTLOADER = 2,
        DEVICES = 3,
        FLASHING = 4,
        REBOOT_CAMERA = 5,
    };
    Q_ENUM(UPDATE_STATE)

    enum UPDATE_ERROR {
        CHECKING_ERROR = 0,
        FLASHING_ERROR = 1,
    };
    Q_ENUM(UPDATE_ERROR)

    static constexpr int kStages = 11;
    static constexpr int kStepTimeoutMs = 120000;
    static constexpr int kRebootTimeoutMs = 180000;
    static constexpr int kCheckIntervalMs = 2000;
    static constexpr int kCheckAttempts = 3;
    // The slowest write speed a working USB link is expected to keep up.
    static constexpr qint64 kSlowestWriteBytesPerSecond = 1 << 20;
    // How long a stop lets "kill-server" run before ending it.
    static constexpr int kStopBoundMs = 30000;

    static FirmwareUpdater *instance();

    // The tools are looked for in `appDir` + "/platforms" (the program's
    // folder by default); the adb front is the process-wide one when null.
    explicit FirmwareUpdater(AdbManager *adb = nullptr, const QString &appDir = QString(), QObject *parent = nullptr);
    ~FirmwareUpdater() override;

    // Tests: shorter waits and bounds.
    void setTimings(int checkIntervalMs, int stepTimeoutMs, int rebootTimeoutMs, int writeBaseMs,
                    qint64 writeBytesPerSecond);

    UPDATE_STATE updateState() const { return m_state; }
    int currentStageFlashing() const { return m_stage; }
    static QString imageOfStage(int stage);
    static QString partitionOfStage(int stage);
    // The bound of writing stage `stage` from `folder`: the step bound plus
    // the time of the image's size at the slowest expected speed.
    int writeTimeoutMs(const QString &folder, int stage) const;

    // False, and nothing changes, while a run is in progress.
    Q_INVOKABLE bool update(QString serialNumber, QString firmwarePath);
    // Writes the current stage's image again after cantWriteImage.
    Q_INVOKABLE void continueWriteImage();

signals:
    void updateStateChanged(FirmwareUpdater::UPDATE_STATE updateState);
    void currentStageFlashingChanged(int currentStageFlashing);
    void finished();
    void cantWriteImage(QString imageName);
    void updatingError(FirmwareUpdater::UPDATE_ERROR error);
    // The write of `imageName` passed its bound and is still running; it is
    // left to end by itself.
    void writeTakesLong(QString imageName);

public slots:
    void setUpdateState(FirmwareUpdater::UPDATE_STATE updateState);
    void setCurrentStageFlashing(int currentStageFlashing);

private slots:
    void finishedAdbProcess(int exitCode, QProcess::ExitStatus status);
    void finishedFastbootProcess(int exitCode, QProcess::ExitStatus status);
    void timeOutTimerSlot();

private:
    bool checkFiles() const;
    void onCheckTimer();
    void onAdbRestarted();
    void writeStage();
    void startTool(QProcess *process, const QString &tool, const QStringList &args);
    void fail(UPDATE_ERROR error);
    void stopUpdating();

    AdbManager *m_adb; // not owned
    const QString m_adbTool;
    const QString m_fastbootTool;

    // ---- GUI thread ----
    QString m_serial;
    QString m_folder;
    UPDATE_STATE m_state = NOT_UPDATING;
    int m_stage = 0;
    int m_attempt = 0;
    bool m_waitingForAdb = false;
    bool m_waitingForRetry = false;
    bool m_writeOverdue = false;
    int m_checkIntervalMs = kCheckIntervalMs;
    int m_stepTimeoutMs = kStepTimeoutMs;
    int m_rebootTimeoutMs = kRebootTimeoutMs;
    int m_writeBaseMs = kStepTimeoutMs;
    qint64 m_writeBytesPerSecond = kSlowestWriteBytesPerSecond;
    QTimer m_checkTimer;
    QTimer m_stepTimer;
    QMetaObject::Connection m_adbAnswer;
    std::unique_ptr<QProcess> m_adbProcess;
    std::unique_ptr<QProcess> m_fastbootProcess;
    // The "kill-server" of a stop, bounded by m_stopBound.
    std::unique_ptr<QProcess> m_stopProcess;
    QTimer m_stopBound;
};

Q_DECLARE_METATYPE(FirmwareUpdater::UPDATE_STATE)
Q_DECLARE_METATYPE(FirmwareUpdater::UPDATE_ERROR)

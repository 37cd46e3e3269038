/*
 * Drives a flashing run as a state machine on the event loop: each step starts a timer or a tool,
 * and its end picks the next step. update() arms the check timer. Once the images are found, the
 * adb front restarts its server, and that answer sends the reboot to the bootloader. From then on
 * the exit of each tool moves m_state and m_stage forward, while m_stepTimer watches the step. A
 * failed write pauses the run until continueWriteImage(), whereas other failures go through fail()
 * and stopUpdating(), which brings the state back to NOT_UPDATING. A step sets its state before
 * starting its tool, because the exit handlers judge a result by the state they find.
 */
#include "devices/FirmwareUpdater.h"

#include "core/Paths.h"
#include "devices/AdbManager.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMetaEnum>

#include <limits>

namespace {

// One flashing step: the file name inside the firmware folder and the partition it is written to.
// The index in kTable is the stage number.
struct Stage {
    const char *image;
    const char *partition;
};

// Flashing order; the file and partition names differ at stages 4 and 5.
constexpr Stage kTable[FirmwareUpdater::kStages] = {
    {"NON-HLOS.bin", "modem"},    {"sbl1.mbn", "sbl1"},           {"rpm.mbn", "rpm"},     {"tz.mbn", "tz"},
    {"sdi.mbn", "dbi"},           {"emmc_appsboot.mbn", "aboot"}, {"boot.img", "boot"},   {"system.img", "system"},
    {"userdata.img", "userdata"}, {"recovery.img", "recovery"},   {"cache.img", "cache"},
};

// For the log only. A value outside the enum has no key and gives an empty string.
QString stateName(FirmwareUpdater::UPDATE_STATE state)
{
    return QString::fromLatin1(QMetaEnum::fromType<FirmwareUpdater::UPDATE_STATE>().valueToKey(state));
}

} // namespace

FirmwareUpdater *FirmwareUpdater::instance()
{
    static FirmwareUpdater made;
    return &made;
}

// A given appDir gets a slash added, while applicationDirPath() is joined as it stands and so must
// end in its own separator.
FirmwareUpdater::FirmwareUpdater(AdbManager *adb, const QString &appDir, QObject *parent)
    : QObject(parent)
    , m_adb(adb ? adb : AdbManager::instance())
    , m_adbTool((appDir.isEmpty() ? QString::fromUtf8(applicationDirPath()) : appDir + QLatin1Char('/'))
                + QStringLiteral("platforms/zelvohelper"))
    , m_fastbootTool((appDir.isEmpty() ? QString::fromUtf8(applicationDirPath()) : appDir + QLatin1Char('/'))
                     + QStringLiteral("platforms/fastzelvohelper"))
    , m_adbProcess(std::make_unique<QProcess>())
    , m_fastbootProcess(std::make_unique<QProcess>())
{
    qRegisterMetaType<FirmwareUpdater::UPDATE_STATE>("FirmwareUpdater::UPDATE_STATE");
    qRegisterMetaType<FirmwareUpdater::UPDATE_ERROR>("FirmwareUpdater::UPDATE_ERROR");
    m_checkTimer.setSingleShot(true);
    connect(&m_checkTimer, &QTimer::timeout, this, &FirmwareUpdater::onCheckTimer);
    m_stepTimer.setSingleShot(true);
    connect(&m_stepTimer, &QTimer::timeout, this, &FirmwareUpdater::timeOutTimerSlot);
    m_stopBound.setSingleShot(true);
    // The process is looked up when the timer fires, so the bound applies to the latest stop.
    connect(&m_stopBound, &QTimer::timeout, this, [this] {
        if (m_stopProcess)
            m_stopProcess->kill();
    });
    // The tools' output is only ever logged in part; nothing waits on it.
    m_adbProcess->setProcessChannelMode(QProcess::MergedChannels);
    // readAll() then also returns what the tool writes to its error stream, where fastboot prints
    // its messages.
    m_fastbootProcess->setProcessChannelMode(QProcess::MergedChannels);
    // A tool that cannot start ends its step at once instead of at the bound.
    connect(m_adbProcess.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // Qt sends no finished signal for a program that did not start, so the handler is called
        // by hand with a failing result. Other errors are left out because a crash does bring
        // finished, and the step would be handled twice.
        if (error == QProcess::FailedToStart)
            finishedAdbProcess(-1, QProcess::CrashExit);
    });
    connect(m_fastbootProcess.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // While writing, this ends up as cantWriteImage, so a tool that cannot start can be
        // retried like a failed write.
        if (error == QProcess::FailedToStart)
            finishedFastbootProcess(-1, QProcess::CrashExit);
    });
}

FirmwareUpdater::~FirmwareUpdater()
{
    // Cut off before the kills below, whose exit signals would otherwise drive the state machine
    // of an object being destroyed.
    disconnect(m_adbProcess.get(), nullptr, this, nullptr);
    disconnect(m_fastbootProcess.get(), nullptr, this, nullptr);
    // At exit a child left running would outlive the program.
    for (QProcess *p : {m_adbProcess.get(), m_fastbootProcess.get(), m_stopProcess.get()}) {
        if (p && p->state() != QProcess::NotRunning) {
            // The wait lets the system collect the killed child, for at most one second per
            // process.
            p->kill();
            p->waitForFinished(1000);
        }
    }
}

void FirmwareUpdater::setTimings(int checkIntervalMs, int stepTimeoutMs, int rebootTimeoutMs, int writeBaseMs,
                                 qint64 writeBytesPerSecond)
{
    m_writeBaseMs = writeBaseMs;
    m_checkIntervalMs = checkIntervalMs;
    m_stepTimeoutMs = stepTimeoutMs;
    m_rebootTimeoutMs = rebootTimeoutMs;
    // Kept at 1 or more because writeTimeoutMs() divides by it.
    m_writeBytesPerSecond = qMax<qint64>(1, writeBytesPerSecond);
}

// A stage outside 0 to kStages - 1 gives an empty string instead of reading past the table.
QString FirmwareUpdater::imageOfStage(int stage)
{
    return stage >= 0 && stage < kStages ? QString::fromLatin1(kTable[stage].image) : QString();
}

QString FirmwareUpdater::partitionOfStage(int stage)
{
    return stage >= 0 && stage < kStages ? QString::fromLatin1(kTable[stage].partition) : QString();
}

// With the default base of 120000 ms and 1 MiB per second, a 512 MiB image gets 120000 + 512000 =
// 632000 ms. A missing file counts as size 0 and gets the base alone.
int FirmwareUpdater::writeTimeoutMs(const QString &folder, int stage) const
{
    const qint64 size = QFileInfo(QDir(folder).filePath(imageOfStage(stage))).size();
    // Worked out in 64 bits: the size times 1000 passes the range of an int from about 2 MB on.
    // The result is then capped, since QTimer takes an int.
    const qint64 ms = qint64(m_writeBaseMs) + size * 1000 / m_writeBytesPerSecond;
    return int(qMin<qint64>(ms, std::numeric_limits<int>::max()));
}

// The new value is stored before the signal, so a slot that reads updateState() sees it. Setting
// the same state again emits nothing.
void FirmwareUpdater::setUpdateState(UPDATE_STATE updateState)
{
    if (m_state == updateState)
        return;
    m_state = updateState;
    emit updateStateChanged(m_state);
}

void FirmwareUpdater::setCurrentStageFlashing(int currentStageFlashing)
{
    if (m_stage == currentStageFlashing)
        return;
    m_stage = currentStageFlashing;
    emit currentStageFlashingChanged(m_stage);
}

// True means only that the run was accepted. Even the first look at the files waits for one check
// interval, so their absence is reported later through updatingError.
bool FirmwareUpdater::update(QString serialNumber, QString firmwarePath)
{
    if (m_state != NOT_UPDATING) {
        qWarning() << "[FirmwareUpdater]: a flashing run is in progress, the new one is refused";
        return false;
    }
    m_serial = serialNumber;
    m_folder = firmwarePath;
    m_attempt = 0;
    m_waitingForRetry = false;
    setUpdateState(CHECK_FIRMWARE);
    m_checkTimer.start(m_checkIntervalMs);
    return true;
}

// Stops at the first image that fails the test. Only presence and kind are checked, not size or
// content.
bool FirmwareUpdater::checkFiles() const
{
    for (int stage = 0; stage < kStages; ++stage) {
        const QFileInfo image(QDir(m_folder).filePath(imageOfStage(stage)));
        // Only the folder's own regular files are written to the camera.
        if (!image.isFile() || image.isSymLink()) {
            qWarning().noquote() << "[FirmwareUpdater]: ERROR, does not exist: " << image.filePath();
            return false;
        }
    }
    qInfo() << "[FirmwareUpdater]: Checking OK";
    return true;
}

void FirmwareUpdater::onCheckTimer()
{
    // setUpdateState() is a public slot, so the state may have moved on while the timer ran.
    if (m_state != CHECK_FIRMWARE)
        return;
    ++m_attempt;
    qInfo() << "[FirmwareUpdater]: attempt " << m_attempt;
    if (!checkFiles()) {
        // With the default interval the files are looked for after about 2, 4 and 6 seconds, and
        // the third failure ends the run.
        if (m_attempt < kCheckAttempts) {
            m_checkTimer.start(m_checkIntervalMs);
            return;
        }
        // The state stays: nothing has touched the camera yet.
        emit updatingError(CHECKING_ERROR);
        // Follows the error signal, so a slot called directly by that signal still reads
        // CHECK_FIRMWARE, and an update() from there is refused.
        setUpdateState(NOT_UPDATING);
        return;
    }
    // The flag and the connection are in place before the command goes out, so an answer given
    // during the call itself is not lost.
    m_waitingForAdb = true;
    m_adbAnswer = connect(m_adb, &AdbManager::finishedAdbSignal, this, &FirmwareUpdater::onAdbRestarted);
    m_adb->getCommandAdb(AdbManager::KILL_AND_START_ADB, m_serial);
}

void FirmwareUpdater::onAdbRestarted()
{
    // The adb front's signal is not tied to this run's command, so only the first answer is taken
    // and later ones go unheard.
    disconnect(m_adbAnswer);
    if (!m_waitingForAdb || m_state != CHECK_FIRMWARE)
        return;
    m_waitingForAdb = false;
    // Connected for the length of a run and undone in stopUpdating(). The unique flag keeps one
    // exit from being handled twice.
    connect(m_adbProcess.get(), qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            &FirmwareUpdater::finishedAdbProcess, Qt::UniqueConnection);
    connect(m_fastbootProcess.get(), qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            &FirmwareUpdater::finishedFastbootProcess, Qt::UniqueConnection);
    setUpdateState(REBOOT_BOOTLOADER);
    setCurrentStageFlashing(0);
    m_stepTimer.start(m_stepTimeoutMs);
    startTool(m_adbProcess.get(), m_adbTool,
              {QStringLiteral("-s"), m_serial, QStringLiteral("reboot"), QStringLiteral("bootloader")});
}

// Returns without waiting for the tool. The arguments go as a list with no shell between, so a
// folder name with spaces stays one argument.
void FirmwareUpdater::startTool(QProcess *process, const QString &tool, const QStringList &args)
{
    process->start(tool, args);
}

// Used for first writes and retries alike, with m_stage naming the image. Stage 4, for instance,
// runs "flash dbi" with the folder's sdi.mbn.
void FirmwareUpdater::writeStage()
{
    // Cleared for each write, so that each one can report once that it takes long.
    m_writeOverdue = false;
    m_stepTimer.start(writeTimeoutMs(m_folder, m_stage));
    startTool(m_fastbootProcess.get(), m_fastbootTool,
              {QStringLiteral("-s"), m_serial, QStringLiteral("flash"), partitionOfStage(m_stage),
               m_folder + QLatin1Char('/') + imageOfStage(m_stage)});
}

void FirmwareUpdater::finishedAdbProcess(int exitCode, QProcess::ExitStatus status)
{
    // An exit that arrives in another state belongs to a step already over.
    if (m_state != REBOOT_BOOTLOADER)
        return;
    m_stepTimer.stop();
    if (exitCode != 0 || status != QProcess::NormalExit) {
        qWarning() << "[FirmwareUpdater]: ADB reboot bootloader error";
        fail(FLASHING_ERROR);
        return;
    }
    qInfo() << "[FirmwareUpdater]: ADB reboot bootloader is OK, next step FLASHING";
    setUpdateState(DEVICES);
    m_stepTimer.start(m_stepTimeoutMs);
    startTool(m_fastbootProcess.get(), m_fastbootTool, {QStringLiteral("devices")});
}

void FirmwareUpdater::finishedFastbootProcess(int exitCode, QProcess::ExitStatus status)
{
    m_stepTimer.stop();
    // Reading takes all the waiting output, but only the first 4096 bytes are kept for the log.
    const QByteArray output = m_fastbootProcess->readAll().left(4096);
    const bool ok = exitCode == 0 && status == QProcess::NormalExit;
    // A step that went well returns from its case. Leaving the switch with break leads to the
    // failure below it.
    switch (m_state) {
    case DEVICES:
        if (!ok)
            break;
        setUpdateState(FLASHING);
        qInfo().noquote() << "[FirmwareUpdater]: " << QString::fromLocal8Bit(output);
        writeStage();
        return;
    case FLASHING:
        if (!ok) {
            qWarning() << "[FirmwareUpdater]: Flashing error on stage: " << m_stage;
            // Set before the signal, because a slot may call continueWriteImage() straight away
            // and that call needs the flag. The state stays FLASHING and no timer runs, so the
            // pause has no time limit.
            m_waitingForRetry = true;
            emit cantWriteImage(imageOfStage(m_stage));
            return;
        }
        // Stages 0 to 9 go on to the next image. Stage 10, the last, goes on to the reboot.
        if (m_stage < kStages - 1) {
            qInfo() << "[FirmwareUpdater]: Flashing state " << m_stage << "is OK, next.";
            setCurrentStageFlashing(m_stage + 1);
            writeStage();
            return;
        }
        qInfo() << "[FirmwareUpdater]: Flashing OK, next step REBOOT";
        setUpdateState(REBOOT_CAMERA);
        m_stepTimer.start(m_rebootTimeoutMs);
        startTool(m_fastbootProcess.get(), m_fastbootTool, {QStringLiteral("-s"), m_serial, QStringLiteral("reboot")});
        return;
    case REBOOT_CAMERA:
        if (!ok)
            break;
        qInfo() << "[FirmwareUpdater]: Rebootting OK";
        // Done before finished() is sent, so its receivers find NOT_UPDATING and may start another
        // run.
        stopUpdating();
        emit finished();
        return;
    default: return;
    }
    qWarning() << "[FirmwareUpdater]: Flashing error on stage: " << m_stage;
    fail(FLASHING_ERROR);
}

void FirmwareUpdater::timeOutTimerSlot()
{
    qWarning().noquote() << "[FirmwareUpdater]: Timout triggered on state: " << stateName(m_state);
    switch (m_state) {
    case REBOOT_BOOTLOADER:
    case DEVICES:
    case REBOOT_CAMERA: fail(FLASHING_ERROR); break;
    case FLASHING:
        qWarning() << "[FirmwareUpdater]: Flashing state: " << m_stage;
        // Killing a write could leave a boot partition half written: the
        // tool is left to end by itself, which then decides the stage.
        if (m_fastbootProcess->state() != QProcess::NotRunning && !m_writeOverdue) {
            // The single-shot timer is not started again, so the notice comes once per write and
            // only the tool's exit moves the run on.
            m_writeOverdue = true;
            emit writeTakesLong(imageOfStage(m_stage));
        }
        break;
    default: break;
    }
}

void FirmwareUpdater::continueWriteImage()
{
    // Without the flag, a stray call could start a write nobody asked for. The process check is
    // needed because a QProcess runs one program at a time.
    if (m_state != FLASHING || !m_waitingForRetry || m_fastbootProcess->state() != QProcess::NotRunning)
        return;
    m_waitingForRetry = false;
    qInfo() << "[FirmwareUpdater]: Continue write image, stage: " << m_stage;
    writeStage();
}

// The error is sent while the state still names the failed step.
void FirmwareUpdater::fail(UPDATE_ERROR error)
{
    emit updatingError(error);
    stopUpdating();
}

void FirmwareUpdater::stopUpdating()
{
    m_stepTimer.stop();
    m_checkTimer.stop();
    disconnect(m_adbAnswer);
    m_waitingForAdb = false;
    m_waitingForRetry = false;
    // Taken off before the kills below, so that the exit of a killed tool is not mistaken for a
    // result of the next run.
    disconnect(m_adbProcess.get(), qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
               &FirmwareUpdater::finishedAdbProcess);
    disconnect(m_fastbootProcess.get(), qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
               &FirmwareUpdater::finishedFastbootProcess);
    setUpdateState(NOT_UPDATING);
    // Only steps that write nothing can still be running here: a listing or
    // a reboot request that passed its bound.
    for (QProcess *p : {m_fastbootProcess.get(), m_adbProcess.get()}) {
        if (p->state() != QProcess::NotRunning)
            p->kill();
    }
    // The server's stop is not waited for: the GUI goes on at once.
    if (m_stopProcess && m_stopProcess->state() != QProcess::NotRunning)
        m_stopProcess->kill();
    // A process of its own, because m_adbProcess may still be ending after the kill above and
    // could not start another program.
    m_stopProcess = std::make_unique<QProcess>();
    m_stopProcess->start(m_adbTool, {QStringLiteral("-s"), m_serial, QStringLiteral("kill-server")});
    m_stopBound.start(kStopBoundMs);
}

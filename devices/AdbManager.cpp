/*
 * Runs the bridge tool as a chain of short processes on one QProcess. getCommandAdb records the
 * command and step and starts the first run; the end of a run arrives in finishedAdb, which reads
 * both fields to pick the next run or to emit the answer. Output gathers in m_output, emptied at
 * the start of each run, and the parse methods turn it into deviceIds or phoneId. STOP_ADB takes
 * its own path through m_stopping and endStop, bounded by a timer. After shutDown, run starts
 * nothing more.
 */
#include "devices/AdbManager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QRegularExpression>

namespace {

QString forwardArg(int port)
{
    return QStringLiteral("tcp:%1").arg(port);
}

} // namespace

AdbManager *AdbManager::instance()
{
    // The lambda runs on the first call only. Ending the child at aboutToQuit, while the
    // application object still exists, leaves nothing for the static's destructor to do, as
    // shutDown works once.
    static AdbManager *front = [] {
        static AdbManager made;
        if (QCoreApplication *app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, &made, &AdbManager::shutDown);
        return &made;
    }();
    return front;
}

AdbManager::AdbManager(const QString &appDir, QObject *parent)
    : QObject(parent)
    , m_tool((appDir.isEmpty() ? QCoreApplication::applicationDirPath() : appDir) + QLatin1String(kToolPath))
    , m_process(std::make_unique<QProcess>())
{
    qRegisterMetaType<ADB_COMMAND>("AdbManager::ADB_COMMAND");
    connect(m_process.get(), QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &AdbManager::finishedAdb);
    connect(m_process.get(), &QProcess::errorOccurred, this, &AdbManager::errorProcess);
    // Output is taken as it comes so that the child's pipe never holds
    // more than the kept part; its error stream is never read.
    connect(m_process.get(), &QProcess::readyReadStandardOutput, this, &AdbManager::takeOutput);
    m_process->setStandardErrorFile(QProcess::nullDevice());
    m_stopBound.setSingleShot(true);
    connect(&m_stopBound, &QTimer::timeout, this, [this] {
        // "kill-server" hangs: give up on it rather than on the answer.
        m_process->kill();
        endStop();
    });
}

AdbManager::~AdbManager()
{
    qDebug() << "virtual AdbManager::~AdbManager()";
    shutDown();
}

void AdbManager::shutDown()
{
    if (m_shutDown)
        return;
    m_shutDown = true;
    m_stopBound.stop();
    // The signals are cut first: the end of the killed run would otherwise reach finishedAdb
    // during the wait below.
    m_process->disconnect(this);
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(1000);
    }
    // The server is told to stop without waiting for it. The tool's words
    // ("cannot connect to daemon" when no server runs) are not the user's
    // business at quit.
    QProcess stop;
    stop.setProgram(m_tool);
    stop.setArguments({QStringLiteral("kill-server")});
    stop.setStandardOutputFile(QProcess::nullDevice());
    stop.setStandardErrorFile(QProcess::nullDevice());
    stop.startDetached();
}

void AdbManager::run(const QStringList &args)
{
    // The caller has already set m_step, so when an older child is still busy, its end counts as
    // the end of this run. A forward request made during "devices" sets step 1 and goes on with
    // "start-server" when "devices" ends.
    if (m_shutDown)
        return;
    // A child still running keeps going; its end advances the newest chain.
    if (m_process->state() != QProcess::NotRunning)
        return;
    m_output.clear();
    m_process->start(m_tool, args, QIODevice::ReadWrite);
}

void AdbManager::takeOutput()
{
    const QByteArray chunk = m_process->readAllStandardOutput();
    // Bytes past the limit are read and dropped, so the pipe still drains. With 1048570 bytes
    // kept, a chunk of 100 adds 6.
    const int room = kOutputLimit - m_output.size();
    if (room > 0)
        m_output.append(chunk.constData(), qMin(room, chunk.size()));
}

void AdbManager::getCommandAdb(AdbManager::ADB_COMMAND command, QString id)
{
    switch (command) {
    case KILL_AND_START_ADB:
    case KILL_ADB_AND_GET_DEVICES:
        m_stopping = false;
        m_command = command;
        m_step = 1;
        run({QStringLiteral("kill-server")});
        qDebug() << "ADB: kill!";
        break;
    case KILL_ADB_AND_FORWARD:
    case ADB_FORWARD:
    case ADB_FORWARD_2000:
        m_stopping = false;
        m_command = command;
        m_step = 1;
        // Kept because the id is needed two runs later, when the forward command is built.
        m_deviceId = id;
        run({QStringLiteral("kill-server")});
        qDebug() << (command == KILL_ADB_AND_FORWARD ? "ADB: kill!" : "ADB restart!");
        break;
    case ADB_GET_PHONE_ID:
        m_stopping = false;
        m_command = ADB_GET_PHONE_ID;
        run({QStringLiteral("-s"), id, QStringLiteral("shell"), QStringLiteral("cat"),
             QStringLiteral("/data/configs/phoneid.bin")});
        qDebug() << "ADB get phone ID";
        break;
    case STOP_ADB:
        m_command = STOP_ADB;
        m_step = 0;
        // Set before anything is run or killed, because finishedAdb and errorProcess tell a stop
        // from an ordinary chain by this flag.
        m_stopping = true;
        m_stopBound.start(kStopBoundMs);
        if (m_process->state() != QProcess::NotRunning) {
            m_stopWaitsForKill = true;
            m_process->kill();
        } else {
            m_stopWaitsForKill = false;
            run({QStringLiteral("kill-server")});
        }
        break;
    }
}

void AdbManager::endStop()
{
    if (!m_stopping)
        return;
    // Cleared before the signal, so that the late end of a child killed by the timer does not
    // answer twice and a slot may issue a new request at once.
    m_stopping = false;
    m_stopWaitsForKill = false;
    m_stopBound.stop();
    qDebug() << "ADB stopped";
    emit finishedAdbSignal();
}

// Steps by command: the plain start goes 1, 2, 0; the device list 1, 5, 3, 0; the forwards 1, 5,
// 4, 0. The exit code is ignored. The stop branch comes before the exit status test because a
// killed run ends as a crash, which that test would drop.
void AdbManager::finishedAdb(int, QProcess::ExitStatus status)
{
    if (m_stopping) {
        if (m_stopWaitsForKill) {
            // The killed run ended; now the server itself.
            m_stopWaitsForKill = false;
            run({QStringLiteral("kill-server")});
            return;
        }
        endStop();
        return;
    }
    if (status != QProcess::NormalExit)
        return;

    const int c = m_command;
    if (c == ADB_GET_PHONE_ID) {
        m_step = 0;
        parsePhoneId();
        emit phoneIdGot();
        return;
    }
    if (m_step == 1 && c == KILL_AND_START_ADB) {
        m_step = 2;
        run({QStringLiteral("start-server")});
        qDebug() << "ADB: start!";
    } else if (m_step == 2 && c == KILL_AND_START_ADB) {
        m_step = 0;
        emit finishedAdbSignal();
    } else if (m_step == 1 && c >= KILL_ADB_AND_GET_DEVICES && c <= ADB_FORWARD_2000) {
        // The range test above relies on the enum's order: values 1 to 4 are the device list and
        // the three forwards.
        m_step = 5;
        run({QStringLiteral("start-server")});
        qDebug() << "ADB: start!";
    } else if (m_step == 5 && c == KILL_ADB_AND_GET_DEVICES) {
        m_step = 3;
        run({QStringLiteral("devices")});
        qDebug() << "ADB: devices!";
    } else if (m_step == 3 && c == KILL_ADB_AND_GET_DEVICES) {
        m_step = 0;
        parseDevices();
        emit finishedAdbSignal();
    } else if (m_step == 5 && (c == KILL_ADB_AND_FORWARD || c == ADB_FORWARD || c == ADB_FORWARD_2000)) {
        m_step = 4;
        // ADB_FORWARD_2000 ends in "tcp:2000 tcp:2000", the other two in "tcp:49555 tcp:5000".
        const int local = c == ADB_FORWARD_2000 ? 2000 : 49555;
        const int remote = c == ADB_FORWARD_2000 ? 2000 : 5000;
        run({QStringLiteral("-s"), m_deviceId, QStringLiteral("forward"), forwardArg(local), forwardArg(remote)});
        qDebug() << "ADB: forward!";
    } else if (m_step == 4 && (c == KILL_ADB_AND_FORWARD || c == ADB_FORWARD || c == ADB_FORWARD_2000)) {
        m_step = 0;
        emit finishedAdbSignal();
    }
}

void AdbManager::errorProcess(QProcess::ProcessError error)
{
    qDebug() << "error process: " << int(error);
    // A stop always ends with its answer, even when the tool cannot run.
    if (m_stopping && error == QProcess::FailedToStart)
        endStop();
}

void AdbManager::parseDevices()
{
    deviceIds.clear();
    takeOutput();
    QByteArray out = m_output;
    const int zero = out.indexOf('\0');
    if (zero >= 0)
        out.truncate(zero);
    QString text = QString::fromLatin1(out);
    qDebug() << text;
    // A heading line followed by "A1", a tab and "device" leaves the single entry "A1".
    text.remove(QRegularExpression(QStringLiteral("\tdevice")));
    text.remove(QLatin1Char('\r'));
    QStringList parts = text.split(QLatin1Char('\n'));
    // Goes backwards so that a removal does not shift the indices still to be visited.
    for (int i = parts.size() - 1; i >= 0; --i) {
        const QString &p = parts.at(i);
        if (p.isEmpty() || p == QLatin1String("List of devices attached ")
            || p == QLatin1String("List of devices attached"))
            parts.removeAt(i);
    }
    deviceIds = parts;
    qDebug() << "cam list: " << deviceIds;
}

void AdbManager::parsePhoneId()
{
    takeOutput();
    QByteArray out = m_output.trimmed();
    const int zero = out.indexOf('\0');
    if (zero >= 0)
        out.truncate(zero);
    phoneId = QString::fromUtf8(out);
    // Output starting this way is taken for a message of the shell or the tool rather than an id.
    if (phoneId.startsWith(QLatin1String("/system")) || phoneId.startsWith(QLatin1String("adb")))
        phoneId = QStringLiteral("unknown");
}

/*
 * Walks through the attached devices one at a time as a state machine, in which m_step names the
 * answer being waited for. Listing fills m_devices; then each device goes through Forwarding,
 * Probing and, if it is a camera, ReadingPhoneId, before m_index moves on and nextDevice starts
 * the next one or calls finish. Answers arrive as signals from the adb front or as a queued call
 * from the probe's worker, and handlers ignore those that do not fit the step. One timer guards
 * whichever step is current, and onTimeout keeps the chain moving when an answer stays away.
 */
#include "devices/SearcherDevicesThread.h"

#include "camapi/CamManager.h"
#include "camapi/proto/wifi.pb.h"
#include "camapi/rpc/OneCall.h"
#include "cloudapi/SettingsManager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>

namespace rpc = protobuf::socketrpc;

namespace {} // namespace

// Made on the first call, which needs an existing QCoreApplication: the application becomes the
// parent and deletes the object.
SearcherDevicesThread *SearcherDevicesThread::instance()
{
    static SearcherDevicesThread *made = [] {
        auto *search = new SearcherDevicesThread(AdbManager::instance(), QCoreApplication::instance());
        const QString code =
            SettingsManager::instance()->getValue(QLatin1String(CamManager::kFactoryPasswordKey)).toString();
        // An empty setting keeps the default code that the constructor put in.
        if (!code.isEmpty())
            search->setFactoryPassword(code);
        return search;
    }();
    return made;
}

SearcherDevicesThread::SearcherDevicesThread(AdbManager *adb, QObject *parent)
    : QObject(parent)
    , m_adb(adb)
    , m_factoryPassword(QString::fromLatin1(CamManager::kFactoryPasswordDefault))
{
    // One thread means one probe at a time; a call that still blocks holds back the next one.
    m_pool.setMaxThreadCount(1);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &SearcherDevicesThread::onTimeout);
    connect(m_adb, &AdbManager::finishedAdbSignal, this, &SearcherDevicesThread::onAdbFinished);
    connect(m_adb, &AdbManager::phoneIdGot, this, &SearcherDevicesThread::onPhoneId);
}

SearcherDevicesThread::~SearcherDevicesThread()
{
    m_probeToken = 0;
    // Gives a running call its full bound and one more second to return before the members go.
    m_pool.waitForDone(m_probeWaitMs + 1000);
}

void SearcherDevicesThread::getDevices()
{
    start(false, QString());
}

void SearcherDevicesThread::getDevices(QString phoneId)
{
    start(true, phoneId);
}

// Common entry of both getDevices forms. There is a single place for a waiting request: if "A" and
// then "B" are asked for during a search, only "B" is run after it.
void SearcherDevicesThread::start(bool wantOne, const QString &phoneId)
{
    if (searching()) {
        // The running search keeps its own devices and results; this one
        // follows it.
        m_queued = true;
        m_queuedWantOne = wantOne;
        m_queuedPhoneId = phoneId;
        return;
    }
    m_wantOne = wantOne;
    m_wantedPhoneId = phoneId;
    m_results.clear();
    m_devices.clear();
    m_index = 0;
    // The step is set before the command goes out, so an answer finds the chain already waiting
    // for it. The same order is kept for the other commands of a search.
    wait(Step::Listing, m_toolWaitMs);
    m_adb->getCommandAdb(AdbManager::KILL_ADB_AND_GET_DEVICES, QString());
}

void SearcherDevicesThread::stopSearching()
{
    // Cleared first, or finish() below would start the waiting request straight away.
    m_queued = false;
    if (!searching()) {
        m_adb->getCommandAdb(AdbManager::STOP_ADB, QString());
        return;
    }
    m_probeToken = 0;
    m_afterRecovery = nullptr;
    m_timer.stop();
    // Idle before STOP_ADB goes out, so that the end of that command is not taken for the answer
    // of a search step.
    m_step = Step::Idle;
    m_adb->getCommandAdb(AdbManager::STOP_ADB, QString());
    finish();
}

void SearcherDevicesThread::wait(Step step, int ms)
{
    m_step = step;
    m_timer.start(ms);
}

// The adb front reports the end of different commands with this one signal, so m_step decides what
// has ended. In other steps the signal is ignored.
void SearcherDevicesThread::onAdbFinished()
{
    if (m_step == Step::Listing) {
        m_timer.stop();
        m_devices = m_adb->deviceIds.mid(0, kMaxDevices);
        m_index = 0;
        nextDevice();
    } else if (m_step == Step::Forwarding) {
        m_timer.stop();
        probe();
    } else if (m_step == Step::Recovering) {
        m_timer.stop();
        // Moved out and cleared before the call, because the continuation runs the chain on and a
        // later time-out may store a new one.
        auto then = std::move(m_afterRecovery);
        m_afterRecovery = nullptr;
        if (then)
            then();
    }
}

void SearcherDevicesThread::onPhoneId()
{
    if (m_step != Step::ReadingPhoneId)
        return;
    m_timer.stop();
    const QString id = m_adb->phoneId;
    m_current.insert(QStringLiteral("phone_id"), id.isEmpty() ? QStringLiteral("unknown") : id);
    m_results.append(m_current);
    ++m_index;
    nextDevice();
}

void SearcherDevicesThread::onTimeout()
{
    // Stops the silent tool and runs `then` afterwards, either from onAdbFinished when the stop is
    // reported or from this function when that wait runs out too.
    auto recover = [this](std::function<void()> then) {
        m_afterRecovery = std::move(then);
        wait(Step::Recovering, m_toolWaitMs);
        m_adb->getCommandAdb(AdbManager::STOP_ADB, QString());
    };
    switch (m_step) {
    case Step::Listing:
        qDebug() << "Usb search: the device list did not come in time";
        m_devices.clear();
        recover([this] { finish(); });
        break;
    case Step::Forwarding:
        qDebug().noquote() << "Usb search:" << m_index << m_devices.value(m_index)
                           << ": the forward did not end in time";
        recover([this] {
            ++m_index;
            nextDevice();
        });
        break;
    case Step::Probing:
        qDebug().noquote() << "Usb search:" << m_index << m_devices.value(m_index) << ": no answer in time";
        m_probeToken = 0;
        // The forward has already ended and no tool run is pending, so the next device can start
        // without a recovery.
        ++m_index;
        nextDevice();
        break;
    case Step::ReadingPhoneId:
        // The probe has already shown a camera, so it stays in the results, just without its id.
        m_current.insert(QStringLiteral("phone_id"), QStringLiteral("unknown"));
        m_results.append(m_current);
        recover([this] {
            ++m_index;
            nextDevice();
        });
        break;
    case Step::Recovering: {
        // The tool did not even stop: go on regardless.
        auto then = std::move(m_afterRecovery);
        m_afterRecovery = nullptr;
        if (then)
            then();
        break;
    }
    case Step::Idle: break;
    }
}

void SearcherDevicesThread::nextDevice()
{
    if (m_index >= m_devices.size()) {
        finish();
        return;
    }
    wait(Step::Forwarding, m_toolWaitMs);
    m_adb->getCommandAdb(AdbManager::KILL_ADB_AND_FORWARD, m_devices.at(m_index));
}

void SearcherDevicesThread::probe()
{
    // One second longer than the call's own bound, 6000 ms against 5000 ms by default, so that the
    // call normally ends by itself before the timer does.
    wait(Step::Probing, m_probeWaitMs + 1000);
    // Zero stands for "no probe expected", so the counter steps over it when it wraps.
    const quint64 token = ++m_probeToken == 0 ? ++m_probeToken : m_probeToken;
    // The worker gets copies, as the setters may change these members on the other thread while it
    // runs.
    const QString password = m_factoryPassword;
    const int port = m_probePort;
    const int bound = m_probeWaitMs;
    QPointer<SearcherDevicesThread> self(this);
    m_pool.start([self, token, password, port, bound] {
        ZelvoRPC::WifiRequest request;
        request.set_password(password.toStdString());
        ZelvoRPC::WifiResponse response;
        const rpc::CallOutcome call = rpc::callOnce("127.0.0.1", port, rpc::boundedBy(bound),
                                                    &ZelvoRPC::WifiService_Stub::getWifiNetworks, request, &response);
        // The outcome tells the kinds apart: an answer means the factory code still works, so the
        // camera is not registered; a refusal of the code means a camera with another one. Other
        // failures, such as no connection, count as no camera.
        ProbeResult result = ProbeResult::NotCamera;
        if (!call.failed)
            result = ProbeResult::NotRegistered;
        else if (call.errorText == rpc::kAccessDenied)
            result = ProbeResult::Registered;
        // Brings the result back to this object's thread, where the step, the timer and the lists
        // are used.
        QMetaObject::invokeMethod(
            self.data(),
            [self, token, result] {
                if (self)
                    self->onProbed(token, result);
            },
            Qt::QueuedConnection);
    });
}

void SearcherDevicesThread::onProbed(quint64 token, ProbeResult result)
{
    if (token != m_probeToken || m_step != Step::Probing)
        return;
    m_timer.stop();
    const QString device = m_devices.at(m_index);
    if (result == ProbeResult::NotCamera) {
        qDebug().noquote() << m_index << device << ": not cam";
        ++m_index;
        nextDevice();
        return;
    }
    const bool registered = result == ProbeResult::Registered;
    qDebug().noquote() << m_index << device << (registered ? ": is cam registred!!!!" : ": is cam not registred");
    // Begins the record of this device; the phone id is added in onPhoneId, or as "unknown" in
    // onTimeout, and it enters m_results there.
    m_current = {{QStringLiteral("adbId"), device}, {QStringLiteral("registred"), registered}};
    wait(Step::ReadingPhoneId, m_toolWaitMs);
    m_adb->getCommandAdb(AdbManager::ADB_GET_PHONE_ID, device);
}

void SearcherDevicesThread::finish()
{
    // The state goes idle and the results are copied before anything is emitted, since a receiver
    // may call getDevices at once and start() then resets these members.
    m_step = Step::Idle;
    m_timer.stop();
    const QVariantList results = m_results;
    const bool wantOne = m_wantOne;
    const QString wanted = m_wantedPhoneId;
    m_results.clear();
    if (!wantOne) {
        emit devicesGot(results);
    } else {
        // The search for one id also looks at the devices in turn to the end, and the match is
        // picked here. The first one wins.
        bool found = false;
        for (const QVariant &v : results) {
            if (v.toMap().value(QStringLiteral("phone_id")).toString() == wanted) {
                emit cameraFound(true, v);
                found = true;
                break;
            }
        }
        if (!found)
            emit cameraFound(false);
    }
    // A receiver may have started a search of its own during the signals; the waiting request then
    // stays until that one ends.
    if (m_queued && !searching()) {
        m_queued = false;
        start(m_queuedWantOne, m_queuedPhoneId);
    }
}

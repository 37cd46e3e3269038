/*
 * Runs camera requests as blocking protobuf calls over a socket and reports the outcome as a
 * QVariantMap. simpleMethodRequestSlot stores the request's access map and hands the data to one
 * handler, which settles host, port and access code, fills a request message and sends it through
 * callOn. The handler then turns the result into a map whose "result" entry tells success from
 * failure, and sends it with answer. Handlers that contact the camera emit needStopTimer before
 * they answer. Host and camera id outlive a request: the cloud login leaves them for setPassword
 * and getNotAddedCamera, so those depend on what ran before.
 */
#include "camapi/CamAlg.h"

#include "camapi/proto/ac.pb.h"
#include "camapi/proto/camera.pb.h"
#include "camapi/proto/fota.pb.h"
#include "camapi/proto/light.pb.h"
#include "camapi/proto/system.pb.h"
#include "camapi/proto/wifi.pb.h"
#include "camapi/rpc/SocketRpc.h"

#include <QDebug>
#include <QHostAddress>
#include <QTimeZone>

#include <google/protobuf/descriptor.h>

namespace pb = google::protobuf;
namespace rpc = protobuf::socketrpc;
using namespace ZelvoRPC;

namespace {

std::string utf8(const QString &s)
{
    return s.toUtf8().toStdString();
}

// The size is passed along, so a zero byte inside the string does not cut the text short.
QString text(const std::string &s)
{
    return QString::fromUtf8(s.data(), int(s.size()));
}

// CallMethod wants a completion callback, but call() reads the controller as soon as CallMethod
// returns, so there is nothing left for the callback to do.
struct NoopClosure : pb::Closure {
    void Run() override {}
};

} // namespace

// The cancel token exists from the start because pause() uses it without a null check and callOn
// puts it into the limits of each call.
CamAlg::CamAlg(QObject *parent)
    : QObject(parent)
    , m_cancel(std::make_shared<rpc::CallCancel>())
{}

CamAlg::~CamAlg() = default;

// A new token counts only for calls and pauses that begin afterwards: callOn copies the pointer
// into its limits, so a call already running keeps the old one. It must not be null, since pause()
// dereferences it.
void CamAlg::setCancel(std::shared_ptr<rpc::CallCancel> cancel)
{
    m_cancel = std::move(cancel);
}

// Finds the rpc by its name in the service's descriptor, so `rpcName` must be spelled as in the
// schema; an unknown name gives a null method. The controller and the closure live on this stack
// frame, which works only because the call is over when CallMethod returns.
CamAlg::CallResult CamAlg::call(pb::Service *stub, const char *rpcName, const pb::Message &request,
                                pb::Message *response)
{
    const pb::MethodDescriptor *method = stub->GetDescriptor()->FindMethodByName(rpcName);
    rpc::SocketRpcController controller;
    NoopClosure done;
    stub->CallMethod(method, &controller, &request, response, &done);
    return {controller.Failed(), text(controller.ErrorText())};
}

// Makes a new factory, channel and stub for one call and drops them afterwards, so no connection
// settings carry over. m_host and m_port must be set before this runs. The access code is not
// added here: the handler has already put it into `request`.
template<typename Stub>
CamAlg::CallResult CamAlg::callOn(const char *rpcName, const pb::Message &request, pb::Message *response)
{
    rpc::SocketRpcConnectionFactory factory(utf8(m_host), m_port, true);
    rpc::CallLimits limits;
    // Both bounds together stay within the front's watchdog, which remains
    // the last resort.
    const int watchdog = m_access.value(QStringLiteral("timeoutMs"), 5000).toInt();
    limits.connectTimeoutMs = 2000;
    limits.receiveTimeoutMs = m_access.value(QStringLiteral("receiveMs"), qMax(1000, watchdog - 1000)).toInt();
    limits.cancel = m_cancel;
    factory.setLimits(limits);
    // The stub deletes the channel, while the channel only points at the factory. The factory is
    // declared earlier and so destroyed later; swapping the two would leave the channel with a
    // dangling pointer during its destruction.
    Stub stub(new rpc::RpcChannelImpl(&factory), pb::Service::STUB_OWNS_CHANNEL);
    return call(&stub, rpcName, request, response);
}

// Returns true when the call failed, with `answer` then filled in and ready to send. On success it
// leaves `answer` untouched, which getCameraId relies on when it takes an empty map to mean that
// the probe passed.
bool CamAlg::failureAnswer(const CallResult &result, QVariantMap *answer) const
{
    if (!result.failed)
        return false;
    // No message goes with this result, unlike the M_ERROR branch, so the receiver has to tell it
    // by its code.
    if (result.errorText == QLatin1String(rpc::kNoResponse)) {
        answer->insert(QStringLiteral("result"), int(M_NO_RESPONSE));
    } else {
        // The camera refused or answered something unreadable: never a
        // success built from an empty response.
        answer->insert(QStringLiteral("result"), int(M_ERROR));
        answer->insert(QStringLiteral("message"), failureText(result.errorText));
    }
    return true;
}

// Only the two texts about an unreadable answer are replaced by translated words; any other error
// text is returned as it came.
QString CamAlg::failureText(const QString &callError)
{
    // A camera that cannot be reached ends as "No response", which the
    // screens put in their own words; an answer that cannot be read comes
    // here with the transport's text.
    const QByteArray own = callError.toUtf8();
    if (own == rpc::kResponseUnparsable || own == rpc::kResponseIncomplete) {
        qInfo("[CamAlg]: call failed: %s", own.constData());
        return tr("The camera sent an answer this program cannot read. Updating the camera may help.");
    }
    return callError;
}

// The shared ending for handlers with no special failure case. It returns true only on success, so
// a caller can add the response's fields under that test and never reads them after a failed call.
bool CamAlg::finishCall(const CallResult &result, QVariantMap *answer)
{
    emit needStopTimer();
    if (failureAnswer(result, answer))
        return false;
    answer->insert(QStringLiteral("result"), int(M_SUCCESS));
    return true;
}

void CamAlg::answer(METHOD_NAME name, const QVariantMap &data)
{
    emit simpleMethodResponseSignal(name, data);
}

// Waits on the cancel token rather than with a plain sleep, so that the wait is tied to the same
// token as the calls. Both callers ignore the returned value and send their answer either way.
bool CamAlg::pause(int ms)
{
    return m_cancel->sleepFor(std::chrono::milliseconds(ms));
}

// Chooses between the USB forward and the camera's network address by the request's "localHost"
// flag; a missing flag counts as false and means the network. It also overwrites m_password, so a
// handler that wants another code must set it after this call, as updateCamera does.
void CamAlg::useHostRule(const QVariantMap &data)
{
    if (data.value(QStringLiteral("localHost")).toBool()) {
        m_host = QLatin1String(kUsbHost);
        m_port = m_access.value(QStringLiteral("usbPort"), kUsbPort).toInt();
    } else {
        m_host = m_access.value(QStringLiteral("ip")).toString();
        m_port = m_access.value(QStringLiteral("lanPort"), kLanPort).toInt();
    }
    m_password = m_access.value(QStringLiteral("password")).toString();
}

// Runs the handler to its end before returning, pauses included, so a slow camera holds up this
// object's thread. Host, port and code are members that the handlers share, and running one
// request at a time keeps them from mixing.
void CamAlg::simpleMethodRequestSlot(CamAlg::METHOD_NAME method, QVariantMap data)
{
    m_currentMethod = method;
    // Replaced with each request, never merged. If the entry is missing the map is empty, and the
    // lookups fall back to their defaults, such as kLanPort for the port.
    m_access = data.value(QLatin1String(kAccessKey)).toMap();
    switch (method) {
    case M_GET_WIFI_NETWORKS: getWifiNetworks(data); break;
    case M_CONNECT_NETWORK: connectWifiNetwork(data); break;
    case M_LOGIN_TO_CLOUD: getCameraId(data); break;
    case M_CREATE_PASSWORD: setPassword(data); break;
    case M_GET_FOTA_STATUS: getFotaStatus(data); break;
    // Answered at once with success, without contacting the camera.
    case M_STOP_RESCAN_NETWORKS: answer(method, {{QStringLiteral("result"), int(M_SUCCESS)}}); break;
    case M_START_LIVE_STREAM: startLiveStream(data); break;
    case M_GET_CAMERA: getCamera(data); break;
    case M_GET_IR: getLightSettings(data); break;
    case M_UPDATE_SETTINGS_CAMERA: updateCamera(data); break;
    case M_SET_IR: setLightSettings(data); break;
    case M_GET_SYSTEM: getSystemStatus(data); break;
    case M_GET_NO_ADDED_CAMERA: getNotAddedCamera(data); break;
    case M_ADB_KILLED_ON_START:
    default: break; // no call and no answer: the front's watchdog answers
    }
}

namespace {

QString factoryPassword(const QVariantMap &access)
{
    return access.value(QStringLiteral("factoryPassword")).toString();
}

} // namespace

// Asks the camera on the USB forward which networks it sees, whatever "localHost" says. The test
// is for the key's presence, so a "blePassword" entry that is there but empty is still used
// instead of the factory code.
void CamAlg::getWifiNetworks(const QVariantMap &data)
{
    m_password = data.contains(QStringLiteral("blePassword")) ? data.value(QStringLiteral("blePassword")).toString()
                                                              : factoryPassword(m_access);
    m_host = QLatin1String(kUsbHost);
    m_port = m_access.value(QStringLiteral("usbPort"), kUsbPort).toInt();
    WifiRequest request;
    request.set_password(utf8(m_password));
    WifiResponse response;
    const CallResult r = callOn<WifiService_Stub>("getWifiNetworks", request, &response);
    emit needStopTimer();

    QVariantMap out;
    // Tested before failureAnswer, which would otherwise take this error too and pass on the
    // transport's own text.
    if (r.failed && r.errorText == QLatin1String(rpc::kAccessDenied)) {
        out.insert(QStringLiteral("result"), int(M_ERROR));
        out.insert(QStringLiteral("message"), QStringLiteral("Acess denied"));
    } else if (!failureAnswer(r, &out)) {
        QVariantList list;
        for (const WifiNetwork &n : response.networks()) {
            QVariantMap m;
            m.insert(QStringLiteral("ssid"), text(n.ssid()));
            // The optional fields are copied only if the camera sent them. A missing "level" key
            // therefore means that no level was reported, which a 0 could not show.
            if (n.has_bssid())
                m.insert(QStringLiteral("bssid"), text(n.bssid()));
            if (n.has_capabilities())
                m.insert(QStringLiteral("capabilities"), text(n.capabilities()));
            if (n.has_level())
                m.insert(QStringLiteral("level"), n.level());
            if (n.has_frequency())
                m.insert(QStringLiteral("frequency"), n.frequency());
            // The cast gives QVariant an integer type it has a constructor for, whichever 64-bit
            // type protobuf uses on the platform.
            if (n.has_timestamp())
                m.insert(QStringLiteral("timestamp"), qint64(n.timestamp()));
            list.append(m);
        }
        out.insert(QStringLiteral("result"), int(M_SUCCESS));
        out.insert(QStringLiteral("wifiList"), list);
    }
    answer(M_GET_WIFI_NETWORKS, out);
}

// Uses the USB forward and chooses the code as getWifiNetworks does. Two secrets travel in the
// request: the camera's access code and the password of the network it is to join.
void CamAlg::connectWifiNetwork(const QVariantMap &data)
{
    m_password = data.contains(QStringLiteral("blePassword")) ? data.value(QStringLiteral("blePassword")).toString()
                                                              : factoryPassword(m_access);
    m_host = QLatin1String(kUsbHost);
    m_port = m_access.value(QStringLiteral("usbPort"), kUsbPort).toInt();
    WifiConnectRequest request;
    request.set_password(utf8(m_password));
    request.mutable_network()->set_ssid(utf8(data.value(QStringLiteral("nameWiFi")).toString()));
    request.set_networkpassword(utf8(data.value(QStringLiteral("passwordWiFi")).toString()));
    WifiConnectResponse response;
    const CallResult r = callOn<WifiService_Stub>("connectWifiNetwork", request, &response);
    // Emitted before the result is looked at, so the ten-second pause below does not begin with
    // the timer still running.
    emit needStopTimer();

    QVariantMap out;
    if (!failureAnswer(r, &out)) {
        // A call that went through can still report that the camera did not join; that becomes
        // M_ERROR with no message. After a successful join the answer is held back for the length
        // of the pause.
        out.insert(QStringLiteral("result"), int(response.connected() ? M_SUCCESS : M_ERROR));
        // The camera leaves its access point to join the network.
        if (response.connected())
            pause(10000);
    }
    answer(M_CONNECT_NETWORK, out);
}

namespace {

// A camera reached by address is either the USB forward on this computer
// or a camera on the network at its own RPC port. The forward listens on
// its one address only: a camera on another loopback address (the demo's
// new camera) is a network camera.
bool isUsbForward(const QString &host)
{
    // Addresses are compared, not texts, and ConvertLocalHost lets the IPv6 loopback ::1 match
    // 127.0.0.1. A host name such as "localhost" does not parse as an address, so it is taken for
    // a network camera.
    return QHostAddress(host).isEqual(QHostAddress(QLatin1String(CamAlg::kUsbHost)), QHostAddress::ConvertLocalHost);
}

} // namespace

// Signs the camera in to the cloud account and learns its id. With "cam_ip" this takes two calls,
// a getCamera probe and then the login; without it the camera on the USB forward gets the login
// directly. m_host keeps its value afterwards for setPassword with "newCam", and m_cameraId is
// kept for getNotAddedCamera.
void CamAlg::getCameraId(const QVariantMap &data)
{
    const bool byAddress = data.contains(QStringLiteral("cam_ip"));
    m_host = byAddress ? data.value(QStringLiteral("cam_ip")).toString() : QLatin1String(kUsbHost);
    // The scan found a network camera on its own port, so the account's
    // login goes to that port and no other.
    m_port = isUsbForward(m_host) ? m_access.value(QStringLiteral("usbPort"), kUsbPort).toInt()
                                  : m_access.value(QStringLiteral("lanPort"), kLanPort).toInt();
    m_password = factoryPassword(m_access);

    QVariantMap out;
    // The account's login goes only to a host that shows itself a new
    // camera first: a camera description with its id for the factory code.
    if (byAddress) {
        GetCameraRequest probe;
        probe.set_password(utf8(m_password));
        GetCameraResponse described;
        const CallResult p = callOn<CameraService_Stub>("getCamera", probe, &described);
        // failureAnswer runs first and fills `out` itself if the probe failed, in which case the
        // description is not examined. If the probe succeeded but the camera or its id is missing,
        // the block writes the error. Only a host that passes both tests leaves `out` empty.
        if (!failureAnswer(p, &out) && !(described.has_camera() && described.camera().has_cameraid())) {
            out.insert(QStringLiteral("result"), int(M_ERROR));
            out.insert(QStringLiteral("message"), QStringLiteral("This device does not describe itself as a camera"));
        }
        // An empty map is the sign to go on, so nothing may be put into `out` before this point
        // except an error. On the way to the login needStopTimer is not emitted yet: both calls
        // run under the same timer.
        if (!out.isEmpty()) {
            emit needStopTimer();
            answer(M_LOGIN_TO_CLOUD, out);
            return;
        }
    }

    GetCameraIdRequest request;
    request.set_password(utf8(m_password));
    request.set_cloudlogin(utf8(data.value(QStringLiteral("loginCloud")).toString()));
    request.set_cloudpassword(utf8(data.value(QStringLiteral("passwordCloud")).toString()));
    GetCameraIdResponse response;
    const CallResult r = callOn<CameraService_Stub>("getCameraId", request, &response);
    emit needStopTimer();

    // `out` is still empty here even after a probe, so the login's result does not mix with the
    // probe's.
    if (!failureAnswer(r, &out)) {
        switch (response.result()) {
        case GetCameraIdResponse::SUCCESS:
            // The cast to unsigned keeps an id with its top bit set from being shown as negative:
            // a value of -1 becomes "4294967295". The member is changed only on success, so a
            // failed login leaves the id of the last successful one.
            m_cameraId = QString::number(quint32(response.cameraid()));
            out.insert(QStringLiteral("result"), int(M_SUCCESS));
            out.insert(QStringLiteral("cameraId"), m_cameraId);
            // The camera registers with the cloud before it can be added.
            pause(5000);
            break;
        case GetCameraIdResponse::ERROR_NETWORK:
            out.insert(QStringLiteral("result"), int(M_ERROR));
            out.insert(QStringLiteral("message"), QStringLiteral("No internet connection"));
            break;
        case GetCameraIdResponse::ERROR_SECURITY:
            out.insert(QStringLiteral("result"), int(M_ERROR));
            out.insert(QStringLiteral("message"),
                       QStringLiteral("Incorrect email and password combination. Or please "
                                      "confirm your email address"));
            break;
        // Any other result is still answered as an error, so `out` does not go out without a
        // "result" entry.
        default:
            out.insert(QStringLiteral("result"), int(M_ERROR));
            out.insert(QStringLiteral("message"), QStringLiteral("Unknown error"));
            break;
        }
    }
    answer(M_LOGIN_TO_CLOUD, out);
}

// Changes the access code, proving itself with the current one. With "newCam" set it must follow
// getCameraId with no other camera request between them, because the handlers share m_host and
// another one would point this call at a different camera.
void CamAlg::setPassword(const QVariantMap &data)
{
    const QString newPassword = data.value(QStringLiteral("newPassword")).toString();
    QString current;
    if (data.value(QStringLiteral("newCam")).toBool()) {
        // The camera just reached by the cloud login, still on its factory
        // code; the host is the one that login used.
        m_port = isUsbForward(m_host) ? m_access.value(QStringLiteral("usbPort"), kUsbPort).toInt()
                                      : m_access.value(QStringLiteral("lanPort"), kLanPort).toInt();
        // Kept in a local variable, so m_password is not changed on this path. The new code is not
        // stored on either path; later requests have to bring it with them.
        current = factoryPassword(m_access);
    } else {
        useHostRule(data);
        current = m_password;
    }
    qDebug() << "camAlg: changing the camera's access code";
    SetPasswordRequest request;
    request.set_password(utf8(current));
    request.set_newpassword(utf8(newPassword));
    SetPasswordResponse response;
    const CallResult r = callOn<AccessControlService_Stub>("setPassword", request, &response);
    QVariantMap out;
    finishCall(r, &out);
    answer(M_CREATE_PASSWORD, out);
}

// Reads the camera's update state. The state goes out as the schema's enum number, so the receiver
// must know those numbers.
void CamAlg::getFotaStatus(const QVariantMap &data)
{
    useHostRule(data);
    GetStatusRequest request;
    request.set_password(utf8(m_password));
    GetStatusResponse response;
    const CallResult r = callOn<FotaService_Stub>("getStatus", request, &response);
    QVariantMap out;
    if (finishCall(r, &out)) {
        // Filled in only when the call succeeded; after a failure the map holds the error and
        // neither of these keys.
        out.insert(QStringLiteral("state"), int(response.state()));
        out.insert(QStringLiteral("currentVersion"),
                   response.has_currentversion() ? text(response.currentversion()) : QString());
    }
    answer(M_GET_FOTA_STATUS, out);
}

// Takes address and code from the request itself instead of the access map, so useHostRule is not
// called; only the port comes from the access map. The port is the network one even if the address
// is a loopback address.
void CamAlg::startLiveStream(const QVariantMap &data)
{
    m_host = data.value(QStringLiteral("camIp")).toString();
    m_port = m_access.value(QStringLiteral("lanPort"), kLanPort).toInt();
    m_password = data.value(QStringLiteral("blePassword")).toString();
    StartLiveStreamRequest request;
    request.set_password(utf8(m_password));
    request.set_ssid(utf8(data.value(QStringLiteral("networkName")).toString()));
    StartLiveStreamResponse response;
    const CallResult r = callOn<CameraService_Stub>("startLiveStream", request, &response);
    emit needStopTimer();
    QVariantMap out;
    if (!failureAnswer(r, &out)) {
        // Null stands for success. Each error case sets a text, and the test below turns that into
        // M_ERROR with the message or M_SUCCESS with the stream's url.
        const char *message = nullptr;
        switch (response.result()) {
        case StartLiveStreamResponse::SUCCESS: break;
        case StartLiveStreamResponse::ERROR_SOLUTION: message = "Solution Error"; break;
        case StartLiveStreamResponse::ERROR_HOTSPOT: message = "Hotspot Error"; break;
        case StartLiveStreamResponse::ERROR_NO_IP: message = "Error: no IP"; break;
        default: message = "Unknown Error"; break;
        }
        if (message) {
            out.insert(QStringLiteral("result"), int(M_ERROR));
            out.insert(QStringLiteral("message"), QString::fromLatin1(message));
        } else {
            out.insert(QStringLiteral("result"), int(M_SUCCESS));
            out.insert(QStringLiteral("url"), text(response.url()));
        }
    }
    answer(M_START_LIVE_STREAM, out);
}

namespace {

// Fills the entries that getCamera and getNotAddedCamera have in common.
void describeCamera(const Camera &camera, QVariantMap *out)
{
    out->insert(QStringLiteral("title"), text(camera.title()));
    // The mode travels as text: "2" for EVENT and "1" for any other value. updateCamera reads the
    // same coding back with toInt(), so "2" becomes 2 and then EVENT again; the two places must
    // change together.
    out->insert(QStringLiteral("mode"), camera.mode() == Camera::EVENT ? QStringLiteral("2") : QStringLiteral("1"));
    out->insert(QStringLiteral("IpAddress"), text(camera.ip()));
}

} // namespace

// Reads the camera's description and settings for the host that useHostRule picks.
void CamAlg::getCamera(const QVariantMap &data)
{
    useHostRule(data);
    GetCameraRequest request;
    request.set_password(utf8(m_password));
    GetCameraResponse response;
    const CallResult r = callOn<CameraService_Stub>("getCamera", request, &response);
    emit needStopTimer();
    QVariantMap out;
    if (!failureAnswer(r, &out)) {
        const Camera &camera = response.camera();
        qDebug() << "Current camera timezone: " << text(camera.settings().timezone());
        out.insert(QStringLiteral("result"), int(M_SUCCESS));
        describeCamera(camera, &out);
        out.insert(QStringLiteral("wifi"), text(camera.settings().ssid()));
        out.insert(QStringLiteral("microphone"), camera.settings().microphone());
        out.insert(QStringLiteral("speaker"), camera.settings().speaker());
        out.insert(QStringLiteral("sleep"), camera.settings().sleep());
        // Returns the code that this call has just succeeded with, so the receiver gets it
        // together with the settings it opened.
        out.insert(QStringLiteral("blePassword"), m_password);
    }
    answer(M_GET_CAMERA, out);
}

// Reads the infrared settings. The keys in the answer differ from those setLightSettings reads:
// "autoEnabled" here is "infraredAuto" there, and "dayThreshold" is "infraredDay", so the answer
// cannot be sent back as it is.
void CamAlg::getLightSettings(const QVariantMap &data)
{
    useHostRule(data);
    GetSettingsRequest request;
    request.set_password(utf8(m_password));
    GetSettingsResponse response;
    const CallResult r = callOn<LightService_Stub>("getSettings", request, &response);
    emit needStopTimer();
    QVariantMap out;
    if (!failureAnswer(r, &out)) {
        qDebug() << "nightThreshold getted: " << response.nightthreshold();
        qDebug() << "dayThreshold getted: " << response.daythreshold();
        out.insert(QStringLiteral("result"), int(M_SUCCESS));
        out.insert(QStringLiteral("autoEnabled"), response.autoenabled());
        out.insert(QStringLiteral("irLedEnabled"), response.irledenabled());
        out.insert(QStringLiteral("dayThreshold"), response.daythreshold());
        out.insert(QStringLiteral("nightThreshold"), response.nightthreshold());
    }
    answer(M_GET_IR, out);
}

// Sends only the settings present in `data`; the others stay unset in the message instead of going
// out as false or 0. The time zone is the exception and goes with every update, so changing the
// microphone alone also sets the camera to this computer's zone.
void CamAlg::updateCamera(const QVariantMap &data)
{
    useHostRule(data);
    // Must come after useHostRule, which has just set m_password from the access map and would
    // overwrite this code if it ran later.
    if (data.contains(QStringLiteral("currentBlePassword")))
        m_password = data.value(QStringLiteral("currentBlePassword")).toString();
    UpdateCameraRequest request;
    request.set_password(utf8(m_password));
    // The id is a zone name such as "Europe/Berlin", not an offset from UTC.
    const QString zone = QString::fromUtf8(QTimeZone::systemTimeZoneId());
    qDebug() << "[CamAlg]: Set camera timezone: " << zone;
    request.set_timezone(utf8(zone));
    if (data.contains(QStringLiteral("microphone")))
        request.set_microphone(data.value(QStringLiteral("microphone")).toBool());
    if (data.contains(QStringLiteral("sleep")))
        request.set_sleep(data.value(QStringLiteral("sleep")).toBool());
    if (data.contains(QStringLiteral("speaker")))
        request.set_speaker(data.value(QStringLiteral("speaker")).toFloat());
    // Only 2 selects EVENT. Any other value that is present, including text that is not a number
    // and so reads as 0, selects SECURITY.
    if (data.contains(QStringLiteral("mode")))
        request.set_mode(data.value(QStringLiteral("mode")).toInt() == 2 ? UpdateCameraRequest::EVENT
                                                                         : UpdateCameraRequest::SECURITY);
    UpdateCameraResponse response;
    const CallResult r = callOn<CameraService_Stub>("updateCamera", request, &response);
    QVariantMap out;
    finishCall(r, &out);
    answer(M_UPDATE_SETTINGS_CAMERA, out);
}

// Unlike updateCamera, this sends all four values each time. A key missing from `data` goes out as
// false or 0, so a caller that wants to change one setting has to pass the other three as well.
void CamAlg::setLightSettings(const QVariantMap &data)
{
    useHostRule(data);
    SetSettingsRequest request;
    request.set_password(utf8(m_password));
    request.set_autoenabled(data.value(QStringLiteral("infraredAuto")).toBool());
    request.set_ledstatus(data.value(QStringLiteral("infraredLed")).toBool());
    request.set_daythreshold(data.value(QStringLiteral("infraredDay")).toFloat());
    request.set_nightthreshold(data.value(QStringLiteral("infraredNight")).toFloat());
    SetSettingsResponse response;
    const CallResult r = callOn<LightService_Stub>("setSettings", request, &response);
    QVariantMap out;
    finishCall(r, &out);
    answer(M_SET_IR, out);
}

// Reads the present state, that is the measured light and whether the infrared light is on, while
// getLightSettings reads the configured thresholds.
void CamAlg::getSystemStatus(const QVariantMap &data)
{
    useHostRule(data);
    SystemStatusRequest request;
    request.set_password(utf8(m_password));
    SystemStatusResponse response;
    const CallResult r = callOn<SystemService_Stub>("getStatus", request, &response);
    QVariantMap out;
    if (finishCall(r, &out)) {
        out.insert(QStringLiteral("illuminance"), response.illuminance());
        out.insert(QStringLiteral("irledon"), response.irledon());
    }
    answer(M_GET_SYSTEM, out);
}

// Describes the camera on the USB forward using the code given in the request. The code goes
// straight into the message and m_password stays as it was.
void CamAlg::getNotAddedCamera(const QVariantMap &data)
{
    m_host = QLatin1String(kUsbHost);
    m_port = m_access.value(QStringLiteral("usbPort"), kUsbPort).toInt();
    GetCameraRequest request;
    request.set_password(utf8(data.value(QStringLiteral("currentBlePassword")).toString()));
    GetCameraResponse response;
    const CallResult r = callOn<CameraService_Stub>("getCamera", request, &response);
    QVariantMap out;
    if (finishCall(r, &out)) {
        describeCamera(response.camera(), &out);
        // This id is not from the response: it is the one kept by the last successful getCameraId,
        // and it is empty if no login has succeeded on this object.
        out.insert(QStringLiteral("currentID"), m_cameraId);
    }
    answer(M_GET_NO_ADDED_CAMERA, out);
}

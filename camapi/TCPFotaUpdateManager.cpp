/*
 * Makes one blocking RPC call per request and turns its outcome into a result code with a map or a
 * text. Both slots take the same path: note the kind of call in m_pending, call the camera, let
 * commonResult sort out the failures, read the response only on success, clear m_pending and emit
 * the answer. While a call blocks, this thread handles no other request, so m_pending and the
 * cancel object are the facade's only ways in.
 */
#include "camapi/TCPFotaUpdateManager.h"

#include "camapi/CamAlg.h"
#include "camapi/proto/fota.pb.h"
#include "camapi/rpc/OneCall.h"
#include "cloudapi/ZDProfileManager.h"

#include <QDebug>

namespace rpc = protobuf::socketrpc;
using namespace ZelvoRPC;

namespace {

// The length is passed along, so a zero byte inside the text does not cut it short.
QString text(const std::string &s)
{
    return QString::fromUtf8(s.data(), int(s.size()));
}

// The camera's own texts for its two error results, else the fixed ones.
template<typename Response> QString errorMessage(const Response &response)
{
    // Presence decides, not content: a message that is set but empty is returned empty, and the
    // status answer then carries no "message" key.
    if (response.has_message())
        return text(response.message());
    return response.result() == ERROR_INVALID_STATE ? QStringLiteral("Error: Invalid State")
                                                    : QStringLiteral("Unknown Error");
}

QString failureText(const protobuf::socketrpc::CallOutcome &outcome)
{
    return outcome.errorText.empty() ? QStringLiteral("Unknown Error") : CamAlg::failureText(text(outcome.errorText));
}

// A result that is neither of these nor SUCCESS passes commonResult as FOTA_SUCCESS, which is why
// both slots still test for SUCCESS before they read the response.
bool isErrorResult(int result)
{
    return result == ERROR_INVALID_STATE || result == ERROR_UNKNOWN;
}

} // namespace

// The cancel object made here serves until setCancel replaces it, so a call has one even without a
// facade.
TCPFotaUpdateManager::TCPFotaUpdateManager(ZDProfileManager *registry, QObject *parent)
    : QObject(parent)
    , m_registry(registry ? registry : ZDProfileManager::instance())
    , m_cancel(std::make_shared<rpc::CallCancel>())
{
    qRegisterMetaType<ZDTypes::FotaRequestResult>("ZDTypes::FotaRequestResult");
}

TCPFotaUpdateManager::~TCPFotaUpdateManager() = default;

TCPFotaUpdateManager::Target TCPFotaUpdateManager::targetOf(const QString &camId) const
{
    // An id the account does not know leaves host and code empty: the
    // connection fails and the call ends as "No response".
    const QVariantMap access = m_registry->getCameraIpAndPassword(camId);
    return {access.value(QStringLiteral("ip")).toString().toStdString(),
            access.value(QStringLiteral("password")).toString().toUtf8().toStdString()};
}

namespace {

// The outcome of one call as far as the two kinds share it: "No response",
// the camera's refusal or its error result; the response is read only when
// this leaves FOTA_SUCCESS and no message.
template<typename Response>
ZDTypes::FotaRequestResult commonResult(const rpc::CallOutcome &outcome, const Response &response, QString *message)
{
    // Tested before the general failure, since it is a failure too. The message stays empty, so a
    // status answer carries an empty map.
    if (outcome.failed && outcome.errorText == rpc::kNoResponse)
        return ZDTypes::FOTA_TIMEOUT_ERROR;
    // A refused code or an unreadable reply is the camera's error, never a
    // status built from an empty response.
    if (outcome.failed) {
        *message = failureText(outcome);
        return ZDTypes::FOTA_ERROR;
    }
    if (isErrorResult(response.result())) {
        *message = errorMessage(response);
        return ZDTypes::FOTA_ERROR;
    }
    return ZDTypes::FOTA_SUCCESS;
}

} // namespace

// Request and Response are deduced from the stub method passed in, so this one body serves both
// kinds of call.
template<typename Request, typename Response>
rpc::CallOutcome TCPFotaUpdateManager::callCamera(const QString &camId,
                                                  void (FotaService_Stub::*method)(google::protobuf::RpcController *,
                                                                                   const Request *, Response *,
                                                                                   google::protobuf::Closure *),
                                                  Response *response)
{
    const Target target = targetOf(camId);
    Request request;
    request.set_password(target.password);
    // Blocks until the camera answers, the receive bound runs out or the facade cancels m_cancel
    // from its own thread.
    const rpc::CallOutcome outcome =
        rpc::callOnce(target.host, m_port, rpc::boundedBy(m_receiveBoundMs, m_cancel), method, request, response);
    // Sent on success and failure alike and ahead of the answer signal, so the facade stops its
    // watchdog before it handles the answer.
    emit needStopTimer();
    return outcome;
}

void TCPFotaUpdateManager::goGetFotaStatus(QString camId)
{
    // Set before the blocking call, so that a watchdog firing meanwhile knows which answer signal
    // to send in the worker's place.
    m_pending = STATUS_CALL;
    GetStatusResponse response;
    const rpc::CallOutcome outcome = callCamera(camId, &FotaService_Stub::getStatus, &response);
    QString message;
    ZDTypes::FotaRequestResult result = commonResult(outcome, response, &message);
    QVariantMap map;
    if (result != ZDTypes::FOTA_SUCCESS) {
        if (!message.isEmpty())
            map.insert(QStringLiteral("message"), message);
    } else if (response.result() == SUCCESS) {
        map.insert(QStringLiteral("state"), int(response.state()));
        map.insert(QStringLiteral("currentVersion"), text(response.currentversion()));
        map.insert(QStringLiteral("newVersion"), text(response.newversion()));
        map.insert(QStringLiteral("message"), text(response.message()));
        // A SUCCESS response can still carry an error. State and versions stay in the map, while
        // the message is overwritten and the result becomes FOTA_ERROR; with both errors set,
        // "Upgrade Error" is written last and stays.
        if (response.has_downloaderror()) {
            map.insert(QStringLiteral("message"), QStringLiteral("Download Error"));
            result = ZDTypes::FOTA_ERROR;
        }
        if (response.has_upgradeerror()) {
            map.insert(QStringLiteral("message"), QStringLiteral("Upgrade Error"));
            result = ZDTypes::FOTA_ERROR;
        }
    }
    // Cleared before the answer is emitted: a watchdog firing from here on sees NO_CALL and leaves
    // the worker in place, so the answer is not dropped as stale.
    m_pending = NO_CALL;
    emit onFotaStatusRecieved(result, map);
}

void TCPFotaUpdateManager::goStartUpgrade(QString camId)
{
    m_pending = UPGRADE_CALL;
    UpgradeResponse response;
    const rpc::CallOutcome outcome = callCamera(camId, &FotaService_Stub::upgrade, &response);
    QString message;
    // On failure the message is the one commonResult chose, and it is empty after "No response".
    // The camera's own text is taken only with SUCCESS.
    const ZDTypes::FotaRequestResult result = commonResult(outcome, response, &message);
    if (result == ZDTypes::FOTA_SUCCESS && response.result() == SUCCESS)
        message = text(response.message());
    m_pending = NO_CALL;
    emit onUpgradeStarted(result, message);
}

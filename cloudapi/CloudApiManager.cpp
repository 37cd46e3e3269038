/*
 * Runs one cloud request at a time for the signed-in account and answers it with a signal that
 * carries the call's name, a result map and the caller's number. onCallMethod takes a call only
 * while the state is M_NO_WORKING; it looks the call up in kEndpoints, builds path and body from
 * the caller's map and sends it. The finished reply goes through handleReply, where kReplyReaders
 * picks the function that turns the body into answer entries or registry updates. A first 401
 * leads through a token refresh and one re-send, all within the time limit started with the call.
 * Calls, replies, timers and cancels share m_state, m_call and m_savedData, so each way out has to
 * drop the replies in flight and return the state to idle.
 */
#include "cloudapi/CloudApiManager.h"

#include "cloudapi/CloudRequest.h"
#include "cloudapi/ZDProfileManager.h"
#include "zelvo.pb.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QTimer>

#include <new>

namespace {

// An absent key yields an empty string, so the body builders below send "name=" for it instead of
// leaving the field out. A bool becomes "true" or "false".
QString text(const QVariantMap &data, const char *key)
{
    return data.value(QString::fromLatin1(key)).toString();
}

// "name=" + enc(value): every form value is percent-encoded, so no caller
// text can add or override a field.
QByteArray field(const char *name, const QString &value)
{
    return QByteArray(name) + '=' + zd::cloudapi::text::enc(value);
}

// The separator goes in only once something has been written, so an empty list gives an empty
// body. An element may itself be a joined group: accessTokenBody passes
// "client_id=..&client_secret=.." as one element and still gets a well-formed form.
QByteArray join(const QList<QByteArray> &fields)
{
    QByteArray out;
    for (const QByteArray &f : fields) {
        if (!out.isEmpty())
            out += '&';
        out += f;
    }
    return out;
}

// For the log only. A code that the enum has no key for gives an empty string, because valueToKey
// then returns null.
QString errorName(QNetworkReply::NetworkError error)
{
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error));
}

// Decides which text handleReply shows for a failed reply: Auth uses the OAuth description or the
// bad-login text, while Network and Content prefer the service's own message and fall back to
// different defaults.
enum class ErrorClass { Auth, Network, Content };

// Network covers failures of the connection or the proxy, including a cancelled operation. HTTP
// statuses such as 404 or 500 reach Qt as content or server errors and fall into the default
// branch.
ErrorClass classify(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::AuthenticationRequiredError: return ErrorClass::Auth;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError: return ErrorClass::Network;
    default:
        // The content, protocol and server errors, and the redirect errors
        // newer network stacks add: the service answered something unusable.
        return ErrorClass::Content;
    }
}

// The service's own text for a failed reply: its Error message, else an OAuth
// error description, else "".
QString serviceMessage(const QByteArray &body)
{
    // The partial parse accepts a message that lacks required fields, so has_message is what
    // decides whether the body really carried an error text. A body that fails here is tried as
    // JSON next; one that is not a JSON object gives an empty object and so an empty text.
    nimbora::Error error;
    if (error.ParsePartialFromArray(body.constData(), body.size()) && error.has_message())
        return QString::fromStdString(error.message());
    const QJsonObject json = QJsonDocument::fromJson(body).object();
    if (json.contains(QStringLiteral("error_description")))
        return json.value(QStringLiteral("error_description")).toString();
    return QString();
}

// The answer of a reply whose body is not the message expected.
QString refusalText(zd::cloudapi::ReplyParse outcome, const google::protobuf::Message &message,
                    const zd::cloudapi::ReplyBounds &bounds)
{
    using zd::cloudapi::ReplyParse;
    // The message type is recognised by its protobuf descriptor, since only the camera list has
    // bounds worth telling the user about. With bounds of 100 cameras and 50 shares the text would
    // end in "at most 100 cameras and 50 shares".
    if (outcome == ReplyParse::OverBound && message.GetDescriptor() == nimbora::CameraList::descriptor())
        return QStringLiteral("The camera list is longer than the program accepts (at most %1 cameras and %2 shares)")
            .arg(bounds.cameras)
            .arg(bounds.shares);
    if (outcome == ReplyParse::OverBound)
        return QString::fromLatin1(
            QT_TRANSLATE_NOOP("CloudApiManager", "The answer of the service is longer than the program accepts"));
    if (outcome == ReplyParse::OutOfMemory)
        return QString::fromLatin1(CloudApiManager::kNoMemoryText);
    return QString::fromLatin1(CloudApiManager::kUnknownErrorText);
}

QString str(const std::string &s)
{
    return QString::fromStdString(s);
}

// Fields the service left unset come out as the protobuf defaults, so all five keys are present in
// the result. Used for the plan list and for the plan inside a user's subscription.
QVariantMap planMap(const nimbora::Plan &plan)
{
    return {{QStringLiteral("id"), uint(plan.id())},
            {QStringLiteral("hours"), uint(plan.hours())},
            {QStringLiteral("cost"), str(plan.cost())},
            {QStringLiteral("is_custom"), plan.is_custom()},
            {QStringLiteral("is_trial"), plan.is_trial()}};
}

// Shared by two replies that place it differently: readUser nests the map under "payment", whereas
// readPaymentMethod merges these keys into the top level of the answer.
QVariantMap paymentMap(const nimbora::User_PaymentMethod &pm)
{
    return {{QStringLiteral("system"), int(pm.system())},
            {QStringLiteral("mask"), str(pm.mask())},
            {QStringLiteral("next_payment_date"), quint64(pm.next_payment_date())},
            {QStringLiteral("suspended"), pm.suspended()}};
}

} // namespace

// Queued signals and slots, as used between threads, can carry these enums only once they are
// registered under the exact names written in the signatures. Repeating the registration for a
// further object does no harm.
void CloudApiManager::registerTypes()
{
    qRegisterMetaType<CloudApiManager::METHOD_NAME>("CloudApiManager::METHOD_NAME");
    qRegisterMetaType<CloudApiManager::METHOD_RESULT>("CloudApiManager::METHOD_RESULT");
}

// The timers have both an owning pointer and this object as Qt parent. The members are destroyed
// before the QObject base deletes its children, and a deleted child leaves its parent's list, so
// each timer is deleted once. As children they also follow the object when it is moved to another
// thread.
CloudApiManager::CloudApiManager(const CloudConfig &config, ZDProfileManager *registry, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_registry(registry)
    , m_timeoutTimer(std::make_unique<QTimer>(this))
    , m_refreshTimer(std::make_unique<QTimer>(this))
{
    registerTypes();
    m_timeoutTimer->setSingleShot(true);
    m_timeoutTimer->setInterval(m_config.callTimeoutMs);
    connect(m_timeoutTimer.get(), &QTimer::timeout, this, &CloudApiManager::onTimeoutTriggered);
    m_refreshTimer->setSingleShot(true);
    m_refreshTimer->setInterval(m_config.refreshTimeoutMs);
    connect(m_refreshTimer.get(), &QTimer::timeout, this, &CloudApiManager::onRefreshTimeout);
}

CloudApiManager::~CloudApiManager()
{
    qDebug() << "virtual CloudApiManager::~CloudApiManager()";
    // Timers and replies are silenced before the manager goes, so that no time-out or finished
    // signal runs a slot while the object is being torn down. A reply is a child of its network
    // manager, which is why the manager is deleted last.
    m_timeoutTimer->stop();
    m_refreshTimer->stop();
    dropReply();
    dropRefresh();
    delete m_networkManager.data();
}

// The registry given to the constructor wins; with a null one the shared instance is used. The
// lookup happens on each use, so nothing here keeps a copy of the tokens.
ZDProfileManager *CloudApiManager::registry() const
{
    return m_registry ? m_registry : ZDProfileManager::instance();
}

void CloudApiManager::setState(CloudApiManager::METHOD_NAME state)
{
    // Setting the same state again emits nothing, so a listener sees real changes only.
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
}

// ------------------------------------------------------------------ calls

void CloudApiManager::onCallMethod(CloudApiManager::METHOD_NAME name, QVariantMap data, int call)
{
    if (name == M_DESTROY) {
        m_timeoutTimer->stop();
        qDebug() << "timer is stopped";
        // Whatever is in flight, the refresh included, ends without an
        // answer and is never sent again.
        m_refreshTimer->stop();
        dropReply();
        dropRefresh();
        setState(M_DESTROY);
        return;
    }
    // A call made while another is running, or after M_DESTROY, is ignored without an answer; the
    // caller has to wait for the change back to M_NO_WORKING. M_DESTROY is handled above this test
    // because it must work in the middle of a call.
    if (m_state != M_NO_WORKING)
        return;
    // The idle name starts no request; it only replaces the saved data.
    if (name == M_NO_WORKING) {
        m_savedData = data;
        return;
    }
    setState(name);
    m_savedData = data;
    m_call = call;
    // False for a fresh call, true when resend comes back here after a token refresh. The
    // generation and the list ticket therefore stay those of the first attempt, and the timer is
    // not started again. With a limit of 30 s and a 401 after 12 s, refresh and re-send share the
    // remaining 18 s.
    if (!m_refreshAttempted) {
        m_accountGeneration = registry()->accountGeneration();
        m_listTicket = registry()->listRequestTicket();
        // One bound for the whole call: a 401, the token refresh and the
        // re-send all run inside it.
        m_timeoutTimer->start(m_config.callTimeoutMs);
    }

    Request request;
    QVariantMap refusal;
    if (!buildRequest(name, data, &request, &refusal)) {
        // A refused request still ends as a normal call: the answer is emitted from within
        // onCallMethod with http_code 0, and the state returns to idle without anything having
        // been sent.
        endCall(refusal);
        return;
    }
    send(request);
}

// ------------------------------------------------------------------ endpoints

namespace {

using Method = CloudApiManager::METHOD_NAME;

// What a request body may be made of: the caller's data, and for the token
// grant the client's credentials and the account's.
struct BodyInput {
    // References only, so an instance must not outlive the buildRequest expression that creates
    // it.
    const QVariantMap &data;
    const CloudConfig &config;
    ZDProfileManager *registry;
};
using Body = QByteArray (*)(const BodyInput &);

// One cloud call. In a path, "{key}" stands for the caller's number under
// key (a call whose value is not a number is refused, so no caller text
// reaches a path); queryKey names the one caller text sent as the query.
struct Endpoint {
    // The lookup key. endpointOf returns the first row with a given name, so a second row for the
    // same name would have no effect.
    Method name;
    const char *verb;
    const char *path;
    // When true, send attaches the registry's current access token, read at sending time, so that
    // a re-send picks up a refreshed one.
    bool bearer;
    // Null means an empty request body. Only POST and PUT carry a body; send ignores it for GET
    // and DELETE.
    Body body = nullptr;
    const char *queryKey = nullptr;
};

QByteArray createAccountBody(const BodyInput &in)
{
    return join({field("email", text(in.data, "email")), field("password", text(in.data, "password"))});
}

QByteArray cameraTitleBody(const BodyInput &in)
{
    return field("title", text(in.data, "cameraTitle"));
}

// The caller's keys and the form's names differ at the end: deadzone_min is sent as infraredNight
// and deadzone_max as infraredDay. All nine fields are sent each time, and a key the caller left
// out goes as an empty value, so callers have to pass the complete set of settings.
QByteArray cameraSettingsBody(const BodyInput &in)
{
    const QVariantMap &d = in.data;
    return join({field("title", text(d, "title")), field("microphone", text(d, "microphone")),
                 field("sleep", text(d, "sleep")), field("speaker", text(d, "speaker")), field("mode", text(d, "mode")),
                 field("infraredAuto", text(d, "infraredAuto")), field("infraredLed", text(d, "infraredLed")),
                 field("infraredNight", text(d, "deadzone_min")), field("infraredDay", text(d, "deadzone_max"))});
}

QByteArray newPasswordBody(const BodyInput &in)
{
    return field("password", text(in.data, "newPassword"));
}

QByteArray emailBody(const BodyInput &in)
{
    return field("email", text(in.data, "email"));
}

// An absent key reads as false. For text values QVariant takes "", "0" and "false" as false and
// other text as true.
bool flag(const QVariantMap &data, const char *key)
{
    return data.value(QString::fromLatin1(key)).toBool();
}

// With a stored payment method only card_code, plan and hours are sent, otherwise all eight
// fields. The caller must spell the deciding key exactly as it stands here; if it is absent, the
// long form is sent. Form names and caller keys are the same words, which is why one loop serves
// both.
QByteArray subscriptionBody(const BodyInput &in)
{
    QList<QByteArray> fields;
    const QList<const char *> keys = flag(in.data, "saved_paymend_data")
        ? QList<const char *>{"card_code", "plan", "hours"}
        : QList<const char *>{"card_number", "card_code", "expiration_date", "first_name", "last_name", "zip",
                              "plan",        "hours"};
    for (const char *key : keys)
        fields << field(key, text(in.data, key));
    return join(fields);
}

// Builds an indexed array in form notation. Two cameras with ids 5 and 9 and storage 40 and 60
// give
// "cameras[0][id]=5&cameras[0][storage_ratio]=40&cameras[1][id]=9&cameras[1][storage_ratio]=60".
// The index is the position in the caller's list; an empty list gives an empty body.
QByteArray storageBody(const BodyInput &in)
{
    QList<QByteArray> fields;
    const QVariantList cameras = in.data.value(QStringLiteral("cameras")).toList();
    for (int i = 0; i < cameras.size(); ++i) {
        const QVariantMap c = cameras.at(i).toMap();
        const QByteArray prefix = "cameras[" + QByteArray::number(i) + "]";
        fields << prefix + "[id]=" + zd::cloudapi::text::enc(c.value(QStringLiteral("id")).toString());
        fields << prefix + "[storage_ratio]=" + zd::cloudapi::text::enc(c.value(QStringLiteral("storage")).toString());
    }
    return join(fields);
}

// Chooses the grant from what the registry holds. A password present means the password grant,
// even if a refresh token exists as well; no password but a refresh token means the refresh grant.
// With neither, the password grant goes out with an empty password and it is left to the service
// to refuse it.
QByteArray accessTokenBody(const BodyInput &in)
{
    ZDProfileManager *reg = in.registry;
    const QByteArray client =
        join({field("client_id", in.config.clientId), field("client_secret", in.config.clientSecret)});
    // A remembered sign-in keeps no password, only the refresh token.
    if (reg->cloudPassword().isEmpty() && !reg->refreshToken().isEmpty())
        return join({client, "grant_type=refresh_token", field("refresh_token", reg->refreshToken())});
    return join(
        {client, "grant_type=password", field("username", reg->cloudLogin()), field("password", reg->cloudPassword())});
}

// Ignores the caller's data: the values are constants, the operating system's name and version,
// and the program version and build joined by an underscore. The whole body is written to the log,
// so no credential may be added to it.
QByteArray deviceInfoBody(const BodyInput &)
{
    const QByteArray body =
        join({field("manufacturer", QStringLiteral("desktop")), field("model", QStringLiteral("desktop")),
              field("serial_number", QStringLiteral("123456789")), field("os", QSysInfo::productType()),
              field("os_version", QSysInfo::productVersion()),
              field("app_version",
                    QString::fromLatin1(ZDProfileManager::kAppVersion) + QLatin1Char('_')
                        + QString::fromLatin1(ZDProfileManager::kBuildNumber))});
    qDebug().noquote() << "[CloudApiManager]: Set device info" << QString::fromUtf8(body);
    return body;
}

QList<QByteArray> shareFields(const BodyInput &in)
{
    return {field("email", text(in.data, "email")), field("name", text(in.data, "name"))};
}

// Adds one "permission[]=" entry for each right that is on; a right that is false or absent is not
// mentioned at all. The caller's key for streaming is youtube_streaming, unlike the yt_streaming
// field of the camera records. The list is taken by value, so the caller's fields stay as they
// were.
QByteArray sharePermissions(const BodyInput &in, QList<QByteArray> fields)
{
    for (const char *permission : {"record_video", "two_way_talk", "youtube_streaming"})
        if (flag(in.data, permission))
            fields << QByteArray("permission[]=") + permission;
    return join(fields);
}

// Differs from updateShareBody only by the expiration date, which is sent when a share is created
// and not when it is changed.
QByteArray shareBody(const BodyInput &in)
{
    return sharePermissions(in, shareFields(in) << field("expirationDate", text(in.data, "expirationDate")));
}

QByteArray updateShareBody(const BodyInput &in)
{
    return sharePermissions(in, shareFields(in));
}

QByteArray connectP2pBody(const BodyInput &in)
{
    return join({field("host", text(in.data, "host")), field("port", text(in.data, "port")), "audio_port=1000"});
}

// The request side of each call. The first four rows go out without an access token, the others
// need one. Most camera calls take the id from the caller's "camID", but M_SET_CAMERA_SETTINGS
// takes it from "id". A name without a row here is refused by buildRequest, so a new call needs a
// row and, if its reply matters, an entry in kReplyReaders too.
const Endpoint kEndpoints[] = {
    {CloudApiManager::M_GET_ACCESS_TOKEN, "POST", "oauth/v2/token", false, accessTokenBody},
    {CloudApiManager::M_CREATE_ACCOUNT, "POST", "api/users", false, createAccountBody},
    {CloudApiManager::M_RESET_PASSWORD, "POST", "api/users/me/resetting", false, emailBody},
    {CloudApiManager::M_GET_PUBLIC_CAMERA_LIST, "GET", "api/demos", false},

    {CloudApiManager::M_GET_USER, "GET", "api/users/me", true},
    {CloudApiManager::M_CHANGE_PASSWORD, "PUT", "api/users/me", true, newPasswordBody},
    {CloudApiManager::M_SET_DEVICE_INFO, "POST", "api/users/me/device-info", true, deviceInfoBody},
    {CloudApiManager::M_GET_PLANS, "GET", "api/plans", true},
    {CloudApiManager::M_GET_CALCULATION, "GET", "api/plans/{hours}/calculation", true},
    {CloudApiManager::M_CREATE_SUBSCRIPTION, "POST", "api/users/me/subscribe", true, subscriptionBody},
    {CloudApiManager::M_REMOVE_PLAN, "DELETE", "api/users/me/subscribe", true},
    {CloudApiManager::M_GET_PAYMENT_METHOD, "GET", "api/users/me/payment-method", true},
    {CloudApiManager::M_UPDATE_STORAGE, "POST", "api/users/me/storage", true, storageBody},
    {CloudApiManager::M_GET_CAMERA_LIST, "GET", "api/users/me/cameras", true},

    {CloudApiManager::M_GET_CAMERA_SETTINGS, "GET", "api/users/me/cameras/{camID}", true},
    {CloudApiManager::M_UPDATE_CAMERA, "PUT", "api/users/me/cameras/{camID}", true, cameraTitleBody},
    {CloudApiManager::M_SET_CAMERA_SETTINGS, "PUT", "api/users/me/cameras/{id}", true, cameraSettingsBody},
    {CloudApiManager::M_DELETE_CAMERA, "DELETE", "api/users/me/cameras/{camID}", true},
    {CloudApiManager::M_NEW_PASSWORD, "PUT", "api/users/me/cameras/{camID}/password", true, newPasswordBody},
    {CloudApiManager::M_GET_INTERVAL_LIST, "GET", "api/users/me/cameras/{camID}/interval", true},
    {CloudApiManager::M_GET_STATUS, "GET", "api/users/me/cameras/{camID}/status", true},
    {CloudApiManager::M_GET_P2P_URL, "GET", "api/users/me/cameras/{camID}/p2p", true},
    {CloudApiManager::M_CONNECT_P2P, "POST", "api/users/me/cameras/{camID}/p2p/connect", true, connectP2pBody},
    {CloudApiManager::M_GET_RESTREAM_SERVER, "GET", "api/users/me/cameras/{camID}/restream", true},
    {CloudApiManager::M_SHARE_CAMERA, "POST", "api/users/me/cameras/{camID}/share", true, shareBody},
    {CloudApiManager::M_UPDATE_SHARE_CAMERA, "PUT", "api/users/me/cameras/{camID}/share", true, updateShareBody},
    {CloudApiManager::M_REMOVE_EMAIL_SHARE_CAMERA, "DELETE", "api/users/me/cameras/{camID}/share", true, nullptr,
     "email"},
    {CloudApiManager::M_UNLINK_SHARED_CAMERA, "DELETE", "api/users/me/cameras/{camID}/unlink", true},
};

const Endpoint *endpointOf(Method name)
{
    for (const Endpoint &e : kEndpoints)
        if (e.name == name)
            return &e;
    return nullptr;
}

// The endpoint's path with each "{key}" replaced by the caller's number;
// false when one is not a number.
bool fillPath(const char *pattern, const QVariantMap &data, QString *path)
{
    // With "api/plans/{hours}/calculation" and hours = 24, the brace opens at 10 and closes at 16.
    // The first pass appends "api/plans/" and "24" and moves on to 17; the rest, "/calculation",
    // is appended after the loop. A pattern without braces is copied whole. Each opening brace in
    // the table must have its closing one.
    const QString in = QString::fromLatin1(pattern);
    int at = 0;
    for (int open; (open = in.indexOf(QLatin1Char('{'), at)) >= 0;) {
        const int close = in.indexOf(QLatin1Char('}'), open);
        const QString key = in.mid(open + 1, close - open - 1);
        quint32 value = 0;
        // The number is parsed and then written out afresh, so only digits can reach the path,
        // never the caller's own characters. On refusal the path may be half built and must not be
        // used.
        if (!zd::cloudapi::text::parseUnsigned(data.value(key).toString().trimmed(), &value)) {
            qWarning().noquote() << "[CloudApiManager]: refused" << key << "that is not a number";
            return false;
        }
        *path += in.mid(at, open - at) + QString::number(value);
        at = close + 1;
    }
    *path += in.mid(at);
    return true;
}

} // namespace

// Fills either the request or the refusal, never both, and returns true for the request. An
// unknown name and a path value that is not a number get the same refusal. Nothing is sent and no
// member changes, so resend can go through here again and get a body made from the registry's
// current values.
bool CloudApiManager::buildRequest(METHOD_NAME name, const QVariantMap &data, Request *r, QVariantMap *refusal) const
{
    const Endpoint *e = endpointOf(name);
    QString path;
    if (!e || !fillPath(e->path, data, &path)) {
        *refusal = {{QStringLiteral("result"), M_ERROR},
                    {QStringLiteral("http_code"), 0},
                    {QStringLiteral("message"), QString::fromLatin1(kUnknownErrorText)}};
        return false;
    }
    // The query value is percent-encoded like a form value, so an address with "&" or "+" in it
    // stays one parameter.
    if (e->queryKey)
        path += QLatin1Char('?') + QString::fromLatin1(e->queryKey) + QLatin1Char('=')
            + QString::fromLatin1(zd::cloudapi::text::enc(text(data, e->queryKey)));
    *r = {e->verb, path, e->bearer, e->body ? e->body({data, m_config, registry()}) : QByteArray()};
    return true;
}

// Each request gets a manager of its own, so connections and cached logins of the previous one are
// not reused. The old manager is deleted later, not at once, because startRefresh gets here from
// within the finished signal of a reply which that manager owns.
void CloudApiManager::resetNetworkManager()
{
    if (m_networkManager)
        m_networkManager->deleteLater();
    m_networkManager = new QNetworkAccessManager(this);
}

void CloudApiManager::send(const Request &request)
{
    resetNetworkManager();
    // The paths in the table have no leading slash, so the base URL has to end in one.
    QNetworkRequest req = cloudRequest(QUrl(m_config.baseUrl().toString() + request.path, QUrl::TolerantMode),
                                       request.bearer ? registry()->accessToken() : QString());
    if (request.verb == "POST")
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));

    // Any verb other than GET, DELETE and POST goes out as PUT, so a row with a new verb needs its
    // own branch here.
    QNetworkReply *reply = nullptr;
    if (request.verb == "GET")
        reply = m_networkManager->get(req);
    else if (request.verb == "DELETE")
        reply = m_networkManager->deleteResource(req);
    else if (request.verb == "POST")
        reply = m_networkManager->post(req, request.body);
    else
        reply = m_networkManager->put(req, request.body);
    // Remembered before the signal is connected, because getReplyFinished accepts only the reply
    // that m_reply points to.
    m_reply = reply;
    limitReplySize(reply);
    connect(reply, &QNetworkReply::finished, this, &CloudApiManager::getReplyFinished);
}

// ---------------------------------------------------------------- replies

void CloudApiManager::getReplyFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    // A reply of a call that already timed out, was cancelled or was cut off
    // produces nothing.
    if (!reply || reply != m_reply || !m_timeoutTimer->isActive())
        return;
    if (m_state == M_NO_WORKING || m_state == M_DESTROY)
        return;
    handleReply(reply);
}

// Sorts out one finished reply in a fixed order: oversized, rate limited, expired token, other
// errors, then success. Each branch except the refresh ends in endCall, so the caller gets exactly
// one answer. The order matters because Qt reports 429 and 401 as errors too, and the general
// error branch would otherwise swallow them.
void CloudApiManager::handleReply(QNetworkReply *reply)
{
    const int httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    QVariantMap answer{{QStringLiteral("http_code"), httpCode}};
    qDebug().noquote() << "Reply error:" << errorName(error) << "; HTTP code:" << httpCode;
    // Tested before the body is read, so that a reply that was cut off is never parsed as if it
    // were complete.
    if (replyTooLarge(reply)) {
        qWarning() << "[CloudApiManager]: reply larger than" << kMaxReplyBytes << "bytes, cut off";
        answer[QStringLiteral("result")] = M_ERROR;
        answer[QStringLiteral("message")] = QString::fromLatin1(kUnknownErrorText);
        endCall(answer);
        return;
    }
    const QByteArray body = reply->readAll();
    // Only the size: the reply of the connect call carries the camera's
    // stream address with its credentials.
    if (m_state == M_CONNECT_P2P)
        qDebug() << "[CloudApiManager]: Connect p2p reply of" << body.size() << "bytes";

    if (httpCode == 429) {
        answer[QStringLiteral("result")] = M_ERROR;
        answer[QStringLiteral("message")] = zd::cloudapi::text::rateLimitText(reply->rawHeader("Retry-After"));
        endCall(answer);
        return;
    }
    // Tried once per call: a second 401, after the re-send, falls through to the error branch and
    // is reported as a login failure. The token call itself is left out because for it a 401 means
    // that the credentials were refused, and a refresh would go to the same endpoint.
    if (httpCode == 401 && !m_refreshAttempted && m_state != M_GET_ACCESS_TOKEN) {
        qDebug() << "[CloudApiManager]: Trying update Access token!";
        m_refreshAttempted = true;
        // The reply is dropped but the call is not ended: m_state, m_savedData, m_call and the
        // running timer stay as they are, since resend needs them.
        dropReply();
        startRefresh();
        return;
    }
    if (error != QNetworkReply::NoError) {
        QString message = serviceMessage(body);
        switch (classify(error)) {
        // Replaces the text found by serviceMessage: a login failure shows either the OAuth
        // description or the fixed bad-login text.
        case ErrorClass::Auth: {
            const QJsonObject json = QJsonDocument::fromJson(body).object();
            message = json.contains(QStringLiteral("error_description"))
                ? json.value(QStringLiteral("error_description")).toString()
                : QString::fromLatin1(kBadLoginText);
            break;
        }
        case ErrorClass::Network:
            if (message.isEmpty())
                message = QString::fromLatin1(kNoConnectionText);
            break;
        case ErrorClass::Content:
            // 413 and 414 say that the request body or the address was too long, so the user is
            // told to shorten the input and not that something unknown failed.
            if (message.isEmpty())
                message = QString::fromLatin1(httpCode == 413 || httpCode == 414 ? kTooLongText : kUnknownErrorText);
            break;
        }
        answer[QStringLiteral("result")] = M_ERROR;
        answer[QStringLiteral("message")] = message;
        endCall(answer);
        return;
    }
    // Only a 2xx reply whose body the method understands is a success; a
    // redirect or a captive portal's page leaves everything as it was.
    bool handled = false;
    try {
        // A redirect status can arrive with NoError, which is why the status range is tested as
        // well. The readers write into the answer while they work, so entries from a reader that
        // fails later may remain next to the error.
        handled = httpCode >= 200 && httpCode <= 299 && handleSuccess(m_state, body, &answer);
    } catch (const std::bad_alloc &) {
        qWarning() << "[CloudApiManager]: not enough memory for the reply";
        answer[QStringLiteral("result")] = M_ERROR;
        answer[QStringLiteral("message")] = QString::fromLatin1(kNoMemoryText);
    }
    if (!handled) {
        // Readers that explain their failure have already set the result, and their text must not
        // be overwritten. This fills in the general error for the rest: a status outside 2xx, or a
        // reader such as readAccessToken that returns false without a word.
        if (!answer.contains(QStringLiteral("result"))) {
            answer[QStringLiteral("result")] = M_ERROR;
            answer[QStringLiteral("message")] = QString::fromLatin1(kUnknownErrorText);
        }
    }
    endCall(answer);
}

namespace {

// What a reply reader works with: the body, the answer it fills, the
// registry it writes to and the call's own numbers.
struct Reply {
    // Body, answer and bounds are references into the running handleReply and handleSuccess calls.
    // What a reader puts into the answer lands directly in the map that is emitted, so a Reply
    // must not be kept.
    const QByteArray &body;
    QVariantMap &answer;
    ZDProfileManager *registry;
    const zd::cloudapi::ReplyBounds &bounds;
    // Both numbers date from the start of the call, not from the arrival of the reply, and a token
    // refresh in between does not renew them.
    quint64 accountGeneration;
    quint64 listTicket;

    // Parses the body into `message` within the bounds; a refused or
    // malformed body makes the answer an error.
    bool parse(google::protobuf::Message &message)
    {
        // A malformed body is refused without a log line; exceeding a bound or running out of
        // memory is logged with the text the user will see.
        const zd::cloudapi::ReplyParse outcome = zd::cloudapi::parseBoundedReply(message, body, bounds);
        if (outcome == zd::cloudapi::ReplyParse::Parsed)
            return true;
        if (outcome != zd::cloudapi::ReplyParse::Malformed)
            qWarning().noquote() << "[CloudApiManager]: reply refused:" << refusalText(outcome, message, bounds);
        answer[QStringLiteral("result")] = CloudApiManager::M_ERROR;
        answer[QStringLiteral("message")] = refusalText(outcome, message, bounds);
        return false;
    }
    // Returns true so that a reader can end with one statement that sets the result and reports
    // success together.
    bool success()
    {
        answer[QStringLiteral("result")] = CloudApiManager::M_SUCCESS;
        return true;
    }
};

// The parsed list lives in the arena and disappears with it when this function returns, so the
// registry must not hold on to the message. The generation and ticket go along so that the
// registry gets the values from before the request was sent. The public list has neither, as it is
// fetched without an account.
bool readCameraList(Reply &r)
{
    google::protobuf::Arena arena(replyArenaOptions(r.body.size()));
    auto *list = google::protobuf::Arena::CreateMessage<nimbora::CameraList>(&arena);
    if (!r.parse(*list))
        return false;
    r.registry->setCloudCameraList(*list, r.accountGeneration, r.listTicket);
    return r.success();
}

bool readPublicCameraList(Reply &r)
{
    google::protobuf::Arena arena(replyArenaOptions(r.body.size()));
    auto *list = google::protobuf::Arena::CreateMessage<nimbora::CameraList>(&arena);
    if (!r.parse(*list))
        return false;
    r.registry->setPublicCameraList(*list);
    return r.success();
}

// The reply is a whole camera message, but the answer carries only the result: the new values
// reach the rest of the program through the registry.
bool readCameraSettings(Reply &r)
{
    nimbora::Camera camera;
    if (!r.parse(camera))
        return false;
    r.registry->updateCameraSettings(camera);
    return r.success();
}

bool readCalculation(Reply &r)
{
    nimbora::Plan plan;
    if (!r.parse(plan))
        return false;
    r.answer[QStringLiteral("cost")] = str(plan.cost());
    return r.success();
}

bool readPlans(Reply &r)
{
    nimbora::PlanList plans;
    if (!r.parse(plans))
        return false;
    QVariantList list;
    for (const auto &plan : plans.planes())
        list << planMap(plan);
    r.answer[QStringLiteral("plans")] = list;
    return r.success();
}

// The times are passed on as the service sent them, together with its own clock, so that a
// receiver can relate the intervals to the server's time instead of the local one.
bool readIntervals(Reply &r)
{
    nimbora::PlaybackIntervalList intervals;
    if (!r.parse(intervals))
        return false;
    QVariantList list;
    for (const auto &in : intervals.video())
        list << QVariantMap{{QStringLiteral("start"), quint64(in.start_utc())},
                            {QStringLiteral("end"), quint64(in.end_utc())}};
    r.answer[QStringLiteral("server_datetime")] = quint64(intervals.server_datetime_utc());
    r.answer[QStringLiteral("intervalList")] = list;
    return r.success();
}

// Unlike the camera list, the cameras read here do not go to the registry; they are returned in
// the answer with the four values id, mode, title and storage. Parts the service left out appear
// with protobuf defaults, so the keys exist even for a user without a subscription.
bool readUser(Reply &r)
{
    nimbora::User user;
    if (!r.parse(user))
        return false;
    const auto &sub = user.subscription();
    QVariantList cameras;
    for (const auto &c : user.cameras())
        cameras << QVariantMap{{QStringLiteral("id"), uint(c.id())},
                               {QStringLiteral("mode"), int(c.mode())},
                               {QStringLiteral("title"), str(c.title())},
                               {QStringLiteral("camera_storage"), uint(c.camera_storage())}};
    QVariantMap &a = r.answer;
    a[QStringLiteral("payment")] = paymentMap(user.payment_method());
    a[QStringLiteral("trial")] = int(user.trial());
    a[QStringLiteral("subscription")] =
        QVariantMap{{QStringLiteral("plan"), planMap(sub.plan())},
                    {QStringLiteral("next_payment_date"), quint64(sub.next_payment_date())},
                    {QStringLiteral("suspended"), sub.suspended()}};
    a[QStringLiteral("cameras")] = cameras;
    a[QStringLiteral("bonus_hours")] = uint(user.bonus_hours());
    return r.success();
}

bool readPaymentMethod(Reply &r)
{
    nimbora::User_PaymentMethod pm;
    if (!r.parse(pm))
        return false;
    r.answer.insert(paymentMap(pm));
    return r.success();
}

bool readStatus(Reply &r)
{
    nimbora::CameraStatus status;
    // A body of another type can still parse, since protobuf tolerates unknown fields, so both
    // values must really be present. If one is missing, the body is read again as an error
    // message, and that text replaces the one parse may have set.
    if (r.parse(status) && status.has_illuminance() && status.has_irledon()) {
        r.answer[QStringLiteral("illuminance")] = status.illuminance();
        r.answer[QStringLiteral("irledon")] = status.irledon();
        return r.success();
    }
    const QString message = serviceMessage(r.body);
    r.answer[QStringLiteral("result")] = CloudApiManager::M_ERROR;
    r.answer[QStringLiteral("message")] =
        message.isEmpty() ? QString::fromLatin1(CloudApiManager::kUnknownErrorText) : message;
    return false;
}

bool readP2pUrl(Reply &r)
{
    nimbora::Camera_P2p p2p;
    if (!r.parse(p2p))
        return false;
    if (p2p.has_url() && str(p2p.url()).indexOf(QStringLiteral("null"), 1) > 0) {
        r.answer[QStringLiteral("result")] = CloudApiManager::M_ERROR;
        return false;
    }
    // Address and audio port are optional: a key is in the answer only if the service sent the
    // value, so receivers must test for it. The call succeeds even with neither.
    if (p2p.has_url())
        r.answer[QStringLiteral("p2p_url")] = str(p2p.url());
    if (p2p.has_audio_port())
        r.answer[QStringLiteral("audio_port")] = uint(p2p.audio_port());
    return r.success();
}

bool readRestreamServer(Reply &r)
{
    nimbora::Camera_Restream restream;
    if (!r.parse(restream))
        return false;
    qDebug() << "Get restream server. Has server:" << restream.has_server() << ", has url:" << restream.has_url()
             << ", has audio server:" << restream.has_audio_server();
    if (restream.has_url())
        r.answer[QStringLiteral("restream_url")] = str(restream.url());
    return r.success();
}

// Checks the access token before it writes anything, so a failed login leaves the tokens in the
// registry untouched. A missing refresh token or lifetime is only logged: the call still succeeds
// and the registry keeps its earlier value. toInt gives 0 for a lifetime that is not sent as a
// JSON number.
bool readAccessToken(Reply &r)
{
    const QJsonObject json = QJsonDocument::fromJson(r.body).object();
    const QJsonValue access = json.value(QStringLiteral("access_token"));
    if (!access.isString() || access.toString().isEmpty()) {
        // The body is never logged: it may hold the other token.
        qWarning() << "[CloudApiManager]: Error! Access token not found!";
        return false;
    }
    ZDProfileManager *reg = r.registry;
    reg->setAccessToken(access.toString());
    qDebug() << "[CloudApiManager]: Access token recieved!";
    if (json.value(QStringLiteral("refresh_token")).isString()) {
        reg->setRefreshToken(json.value(QStringLiteral("refresh_token")).toString());
        qDebug() << "[CloudApiManager]: Refresh token recieved!";
    } else {
        qWarning() << "[CloudApiManager]: Error! Refresh token not found!";
    }
    if (json.contains(QStringLiteral("expires_in"))) {
        reg->setExpiresIn(json.value(QStringLiteral("expires_in")).toInt());
        qDebug() << "[CloudApiManager]: Expires in recieved!";
    } else {
        qWarning() << "[CloudApiManager]: Error! Expires in not found!";
    }
    return r.success();
}

// The reply side of kEndpoints: the calls whose reply the client reads. A
// call missing here carries nothing the client reads and succeeds on any
// 2xx.
const struct {
    Method name;
    bool (*read)(Reply &);
} kReplyReaders[] = {
    {CloudApiManager::M_GET_ACCESS_TOKEN, readAccessToken},
    {CloudApiManager::M_GET_PUBLIC_CAMERA_LIST, readPublicCameraList},
    {CloudApiManager::M_GET_USER, readUser},
    {CloudApiManager::M_GET_PLANS, readPlans},
    {CloudApiManager::M_GET_CALCULATION, readCalculation},
    {CloudApiManager::M_GET_PAYMENT_METHOD, readPaymentMethod},
    {CloudApiManager::M_GET_CAMERA_LIST, readCameraList},
    {CloudApiManager::M_GET_CAMERA_SETTINGS, readCameraSettings},
    {CloudApiManager::M_GET_INTERVAL_LIST, readIntervals},
    {CloudApiManager::M_GET_STATUS, readStatus},
    {CloudApiManager::M_GET_P2P_URL, readP2pUrl},
    {CloudApiManager::M_GET_RESTREAM_SERVER, readRestreamServer},
};

} // namespace

// Runs the reader registered for the call and passes on its verdict; false leaves it to
// handleReply to complete the error. Registry and bounds are taken at this moment, the two numbers
// from the start of the call.
bool CloudApiManager::handleSuccess(METHOD_NAME name, const QByteArray &body, QVariantMap *answer)
{
    Reply reply{body, *answer, registry(), m_config.replyBounds, m_accountGeneration, m_listTicket};
    for (const auto &reader : kReplyReaders)
        if (reader.name == name)
            return reader.read(reply);
    return reply.success();
}

// The common end of a call that got an answer or was refused. Name and number are copied first
// because the members are cleared before the signal goes out; a late onCancelCall for this number
// then finds no match.
void CloudApiManager::endCall(const QVariantMap &answer)
{
    m_timeoutTimer->stop();
    const METHOD_NAME name = m_state;
    const int call = m_call;
    dropReply();
    if (m_networkManager) {
        m_networkManager->deleteLater();
        m_networkManager = nullptr;
    }
    m_call = 0;
    // Emitted while the state still names the finished call. A slot connected directly that starts
    // the next call from here is ignored by onCallMethod; the stateChanged signal that follows
    // marks the moment when a new call is accepted.
    emit onMethodAnswered(name, answer, call);
    m_refreshAttempted = false;
    setState(M_NO_WORKING);
}

void CloudApiManager::dropReply()
{
    discardReply(m_reply, this);
}

void CloudApiManager::dropRefresh()
{
    if (QNetworkReply *reply = m_refreshReply.data()) {
        // The pointer is cleared and the signals are cut before abort, because abort emits
        // finished at once and onRefreshFinished would otherwise re-send a call that is just being
        // ended.
        m_refreshReply = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        if (reply->isRunning())
            reply->abort();
        reply->deleteLater();
    }
}

// ------------------------------------------------------------------ refresh

// The refresh-token grant runs without a nested event loop: the call stays
// busy while it is in flight, and a cancel or shutdown in the meantime drops
// it and ends the call without a re-send.
void CloudApiManager::startRefresh()
{
    // This uses the refresh grant regardless of whether a password is stored, unlike
    // accessTokenBody. The fresh manager also retires the one that served the refused request.
    resetNetworkManager();
    QNetworkRequest req =
        cloudRequest(QUrl(m_config.baseUrl().toString() + QStringLiteral("oauth/v2/token"), QUrl::TolerantMode));
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    const QByteArray body = join({field("client_id", m_config.clientId), field("client_secret", m_config.clientSecret),
                                  "grant_type=refresh_token", field("refresh_token", registry()->refreshToken())});
    m_refreshReply = m_networkManager->post(req, body);
    limitReplySize(m_refreshReply.data());
    connect(m_refreshReply.data(), &QNetworkReply::finished, this, &CloudApiManager::onRefreshFinished);
    // Never past the call's own bound.
    m_refreshTimer->start(qMax(0, qMin(m_config.refreshTimeoutMs, m_timeoutTimer->remainingTime())));
}

void CloudApiManager::onRefreshFinished()
{
    QNetworkReply *reply = m_refreshReply.data();
    // Ignores a finished signal from a refresh that has been dropped or replaced meanwhile.
    if (!reply || sender() != reply)
        return;
    m_refreshTimer->stop();
    m_refreshReply = nullptr;
    const int httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An unusable reply gives an empty JSON object, so the three lookups below find nothing and
    // the registry keeps its old tokens.
    const bool usable = httpCode >= 200 && httpCode <= 299 && !replyTooLarge(reply);
    const QByteArray body = usable ? reply->readAll() : QByteArray();
    reply->deleteLater();

    const QJsonObject json = usable ? QJsonDocument::fromJson(body).object() : QJsonObject();
    ZDProfileManager *reg = registry();
    if (json.value(QStringLiteral("access_token")).isString()) {
        reg->setAccessToken(json.value(QStringLiteral("access_token")).toString());
        qDebug() << "[CloudApiManager]: Access token updated!";
    } else {
        qWarning() << "[CloudApiManager]: Error! Access token not found! HTTP code:" << httpCode;
    }
    if (json.value(QStringLiteral("refresh_token")).isString()) {
        reg->setRefreshToken(json.value(QStringLiteral("refresh_token")).toString());
        qDebug() << "[CloudApiManager]: Refresh token updated!";
    } else {
        qWarning() << "[CloudApiManager]: Error! Refresh token not found!";
    }
    if (json.contains(QStringLiteral("expires_in"))) {
        reg->setExpiresIn(json.value(QStringLiteral("expires_in")).toInt());
        qDebug() << "[CloudApiManager]: Expires in updated!";
    } else {
        qWarning() << "[CloudApiManager]: Error! Expires in not found!";
    }
    // Re-sends even when no new token came. The request then goes out with the old one, and a
    // second 401 ends the call as a login failure, so the caller gets its answer in either case.
    resend();
}

// Gives up on the refresh but not on the call, which is tried once more with the token at hand for
// whatever time it has left.
void CloudApiManager::onRefreshTimeout()
{
    qWarning() << "[CloudApiManager]: token refresh timed out";
    dropRefresh();
    resend();
}

// Goes through onCallMethod again so that path, body and token are built afresh. The state has to
// be idle first or the call would be ignored as busy; listeners therefore see a short change to
// M_NO_WORKING and back. m_refreshAttempted stays true, which prevents a second refresh and keeps
// the timer running.
void CloudApiManager::resend()
{
    const METHOD_NAME name = m_state;
    if (name == M_NO_WORKING || name == M_DESTROY)
        return;
    setState(M_NO_WORKING);
    onCallMethod(name, m_savedData, m_call);
}

// ------------------------------------------------------- time-out, cancel

void CloudApiManager::onTimeoutTriggered()
{
    if (m_state == M_NO_WORKING || m_state == M_DESTROY)
        return;
    qDebug() << "TIMEOUT TRIGGERED";
    const METHOD_NAME name = m_state;
    const int call = m_call;
    m_call = 0;
    // The call may be waiting for its token refresh.
    m_refreshTimer->stop();
    dropRefresh();
    dropReply();
    if (m_networkManager) {
        m_networkManager->clearAccessCache();
        m_networkManager->deleteLater();
        m_networkManager = nullptr;
    }
    // This answer has no http_code entry, unlike those built in handleReply. As in endCall, the
    // state becomes idle only after the signal.
    emit onMethodAnswered(name,
                          {{QStringLiteral("result"), M_TIMEOUT_ERROR},
                           {QStringLiteral("message"), QString::fromLatin1(kNoConnectionText)}},
                          call);
    m_refreshAttempted = false;
    setState(M_NO_WORKING);
}

// Ends the call without onMethodAnswered: the caller learns of it only through the state change.
// The state is reset first, so that a finished signal raised while the replies are dropped is
// turned away by getReplyFinished.
void CloudApiManager::onCancelMethod()
{
    if (m_state == M_NO_WORKING || m_state == M_DESTROY)
        return;
    setState(M_NO_WORKING);
    m_timeoutTimer->stop();
    m_refreshTimer->stop();
    qDebug() << "CANCEL METHOD";
    dropReply();
    dropRefresh();
    if (m_networkManager) {
        m_networkManager->clearAccessCache();
        m_networkManager->deleteLater();
        m_networkManager = nullptr;
    }
    m_refreshAttempted = false;
    m_call = 0;
}

// Cancels only if the number still belongs to the running call. If call 7 has ended and 8 is
// running, a late cancel of 7 does nothing. Zero stands for no call, since m_call is 0 when idle,
// so a call started with number 0 can be cancelled only through onCancelMethod.
void CloudApiManager::onCancelCall(int call)
{
    if (call == 0 || call != m_call)
        return;
    onCancelMethod();
}

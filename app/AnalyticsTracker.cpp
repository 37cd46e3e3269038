/*
 * Turns lists of parameter pairs into Measurement Protocol hits and sends them through a
 * QNetworkAccessManager. The two convenience senders build a list for send(), which checks it with
 * isValid(), appends the version, tracking id and client id, and hands the query to sendQuery().
 * There the configured operation decides between a POST body and a GET URL, and the reply waits in
 * m_pendingReplies until onFinished() takes it out and emits tracked(). A tracking id has to be
 * set before the first send, or the hit is dropped.
 */
#include "app/AnalyticsTracker.h"

#include <QHash>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace QtGoogleAnalytics {

namespace {

// The protocol's published collection address, over https.
const char kDefaultUrl[] = "https://www.google-analytics.com/collect";

bool isBoolean(const QString &v)
{
    return v == QLatin1String("1") || v == QLatin1String("0");
}

bool isCurrency(const QString &v)
{
    // Two to six digits must follow the last dot: "12.50" and "$12.50" pass, "12" and "12.5" do
    // not.
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral(".*-?\\d*\\.\\d{2,6}")));
    return re.match(v).hasMatch();
}

bool isInteger(const QString &v)
{
    bool ok = false;
    const qlonglong n = v.toLongLong(&ok, 10);
    // Comparing the number written back with the input admits one spelling per value: "7" passes,
    // "007" and "+7" fail, and an overflow already clears ok.
    return ok && QString::number(n) == v;
}

using Check = bool (*)(const QString &);

const QHash<QString, Check> &formats()
{
    // Built once, at the first check; a parameter without an entry here is accepted with any
    // value.
    static const QHash<QString, Check> table = [] {
        QHash<QString, Check> t;
        for (const char *name : {"aip", "je"})
            t.insert(QLatin1String(name), isBoolean);
        for (const char *name : {"tr", "ts", "tt", "ip"})
            t.insert(QLatin1String(name), isCurrency);
        for (const char *name : {"qt", "ev", "iq", "utt", "plt", "dns", "pdt", "rrt", "tcp", "srt"})
            t.insert(QLatin1String(name), isInteger);
        return t;
    }();
    return table;
}

} // namespace

Tracker::Tracker(QObject *parent)
    : QObject(parent)
    , m_url(QString::fromLatin1(kDefaultUrl))
{
    // Going through the setter also connects finished(); the parent given here marks the manager
    // as the tracker's own.
    setNetworkAccessManager(new QNetworkAccessManager(this));
}

Tracker::~Tracker() = default;

void Tracker::setTrackingId(const QString &id)
{
    // A rejected id such as "UA-12" thus leaves none set, and sendQuery() sends nothing until a
    // good one arrives.
    m_trackingId.clear();
    static const QRegularExpression re(
        QRegularExpression::anchoredPattern(QStringLiteral("\\b(UA|YT|MO)-\\d+-\\d+\\b")),
        QRegularExpression::CaseInsensitiveOption);
    if (re.match(id).hasMatch())
        m_trackingId = id;
}

void Tracker::setUserAgent(const QString &agent)
{
    if (!agent.isEmpty())
        m_userAgent = agent;
}

void Tracker::setUrl(const QUrl &url)
{
    if (url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty())
        m_url = url;
}

void Tracker::setClientId(const QString &id)
{
    if (!id.isEmpty())
        m_clientId = id;
}

void Tracker::setOperation(int operation)
{
    if (operation == QNetworkAccessManager::GetOperation || operation == QNetworkAccessManager::PostOperation)
        m_operation = operation;
}

void Tracker::setTimeout(int ms)
{
    if (ms > 0)
        m_timeoutMs = ms;
}

void Tracker::setNetworkAccessManager(QNetworkAccessManager *manager)
{
    // Setting the current manager again must end here: one of our own would be deleted below and
    // then used.
    if (!manager || manager == m_manager)
        return;
    if (m_manager) {
        disconnect(m_manager, &QNetworkAccessManager::finished, this, &Tracker::onFinished);
        if (m_manager->parent() == this)
            delete m_manager;
    }
    // The member is a QPointer, so it turns null if an outside manager is destroyed, and
    // sendQuery() then returns early.
    m_manager = manager;
    connect(m_manager, &QNetworkAccessManager::finished, this, &Tracker::onFinished);
}

void Tracker::sendScreenview(const QString &appName, const QString &screenName)
{
    send({{QStringLiteral("t"), QStringLiteral("screenview")},
          {QStringLiteral("an"), appName},
          {QStringLiteral("cd"), screenName}});
}

void Tracker::sendEvent(const QString &category, const QString &action, const QString &label, int value)
{
    send({{QStringLiteral("t"), QStringLiteral("event")},
          {QStringLiteral("ec"), category},
          {QStringLiteral("ea"), action},
          {QStringLiteral("el"), label},
          {QStringLiteral("ev"), QString::number(value)}});
}

bool Tracker::isValid(const Items &items)
{
    // Of a repeated name the last value counts for the type and presence checks, while the format
    // check sees each pair as it comes.
    QHash<QString, QString> values;
    const QHash<QString, Check> &checks = formats();
    for (const auto &item : items) {
        values.insert(item.first, item.second);
        const auto check = checks.constFind(item.first);
        if (check != checks.constEnd() && !(*check)(item.second))
            return false;
    }
    static const QSet<QString> hitTypes{
        QStringLiteral("pageview"),    QStringLiteral("screenview"), QStringLiteral("event"),
        QStringLiteral("transaction"), QStringLiteral("item"),       QStringLiteral("social"),
        QStringLiteral("exception"),   QStringLiteral("timing"),     QStringLiteral("appview")};
    const auto type = values.constFind(QStringLiteral("t"));
    if (type == values.constEnd() || !hitTypes.contains(*type))
        return false;
    // Only presence is checked, so an empty value will do: an "item" hit with "ti" but no "in" is
    // refused. The types not named below need nothing besides "t".
    QStringList required;
    if (*type == QLatin1String("transaction"))
        required = QStringList{QStringLiteral("ti")};
    else if (*type == QLatin1String("item"))
        required = QStringList{QStringLiteral("ti"), QStringLiteral("in")};
    else if (*type == QLatin1String("social"))
        required = QStringList{QStringLiteral("sn"), QStringLiteral("sa"), QStringLiteral("st")};
    for (const QString &name : required)
        if (!values.contains(name))
            return false;
    return true;
}

void Tracker::send(const Items &items)
{
    if (!isValid(items))
        return;
    QUrlQuery query;
    for (const auto &item : items)
        query.addQueryItem(item.first, item.second);
    // addQueryItem() appends and does not replace, so callers leave these three names out of their
    // items.
    query.addQueryItem(QStringLiteral("v"), QString::fromLatin1(kProtocolVersion));
    query.addQueryItem(QStringLiteral("tid"), m_trackingId);
    query.addQueryItem(QStringLiteral("cid"), m_clientId);
    sendQuery(query);
}

// Does not call isValid() or add "v", "tid" and "cid"; a direct caller brings a complete query.
void Tracker::sendQuery(const QUrlQuery &query)
{
    // Nothing leaves a tracker nobody configured, nor over plain http.
    if (m_trackingId.isEmpty() || m_url.scheme() != QLatin1String("https") || !m_manager)
        return;
    QNetworkRequest request;
    request.setHeader(QNetworkRequest::UserAgentHeader, m_userAgent);
    request.setTransferTimeout(m_timeoutMs);
    QNetworkReply *reply = nullptr;
    if (m_operation == QNetworkAccessManager::PostOperation) {
        // Full encoding leaves only ASCII characters, so the conversion to Latin-1 loses nothing.
        const QByteArray body = query.toString(QUrl::FullyEncoded).toLatin1();
        // Going over the limit only warns; the request is still sent.
        if (body.size() > kPostLimit)
            qWarning("%d exceeds 8192 byte payload size limit for POST operations.", int(body.size()));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
        request.setUrl(m_url);
        reply = m_manager->post(request, body);
    } else if (m_operation == QNetworkAccessManager::GetOperation) {
        // A random "z" below 100000000 makes repeated URLs differ, so that a cache does not answer
        // for the collector.
        QUrlQuery withBusting = query;
        if (m_cacheBusting)
            withBusting.addQueryItem(QStringLiteral("z"),
                                     QString::number(QRandomGenerator::global()->generate() % 100000000u));
        QUrl url = m_url;
        // Replaces a query that the configured address may already carry.
        url.setQuery(withBusting);
        // The limit is measured on the whole encoded URL, address included, not just on the
        // parameters.
        const int length = url.toString(QUrl::FullyEncoded).size();
        if (length > kGetLimit)
            qWarning("%d exceeds 2000 byte payload size limit for GET operations.", length);
        request.setUrl(url);
        reply = m_manager->get(request);
    }
    if (reply)
        m_pendingReplies.insert(reply);
}

void Tracker::onFinished(QNetworkReply *reply)
{
    // A manager shared with other code reports their replies here too; those are left for their
    // owners to handle and delete.
    if (!m_pendingReplies.contains(reply))
        return;
    if (reply->error() != QNetworkReply::NoError)
        qWarning("Network reply finished with error: %s", reply->errorString().toLocal8Bit().constData());
    // Deleted from the event loop, because the reply may still be in use while its finished signal
    // is being delivered.
    reply->deleteLater();
    m_pendingReplies.remove(reply);
    // Emitted after a failed request as well, so it means finished, not accepted.
    emit tracked();
}

} // namespace QtGoogleAnalytics

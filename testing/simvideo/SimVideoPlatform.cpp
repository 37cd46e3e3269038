/*
 * Runs a local HTTP or HTTPS server that answers like an OAuth provider with profile and playlist
 * endpoints, and misbehaves as scripted. /auth binds a random code to the client's PKCE challenge
 * and redirect, and /token trades that code and its verifier for tokens that later requests
 * present as bearer. httplib's worker threads and the owner's calls share the script, codes,
 * tokens and request log under m_mutex. handle() logs a request, copies the script and branches by
 * path, handing some paths on together with the held lock. baseUrl() is meaningful after a
 * successful start(); stop() frees held requests before it joins the server thread.
 */
#include "SimVideoPlatform.h"

#include <httplib.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>
#include <chrono>

namespace zd::simvideo {

namespace {

// 24 random bytes give 24 * 8 / 6 = 32 base64url characters with no padding, so the result fits a
// query or header as it is.
std::string randomText()
{
    // The bytes may start uninitialized because the loop overwrites each of them.
    QByteArray raw(24, Qt::Uninitialized);
    for (char &c : raw)
        c = char(QRandomGenerator::global()->bounded(256));
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

// The S256 transform of PKCE: the SHA-256 digest of 32 bytes becomes 43 base64url characters
// without padding. /auth checks for that minimum length and /token compares against this result.
std::string challengeOf(const std::string &verifier)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(verifier), QCryptographicHash::Sha256)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

void sendJson(httplib::Response &res, int status, const QJsonObject &o)
{
    res.status = status;
    res.set_content(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

void oauthError(httplib::Response &res, int status, const char *error)
{
    sendJson(res, status, {{"error", error}});
}

// Encodes reserved characters too, so a state containing "&" or "=" comes back as one query value
// instead of splitting the redirect's query.
std::string enc(const std::string &text)
{
    return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

// The loopback redirect of an installed program: http://127.0.0.1:<port>/...
bool loopbackRedirect(const std::string &uri, int *port)
{
    const QUrl url(QString::fromStdString(uri), QUrl::StrictMode);
    // QUrl::port() gives -1 when the URI names no port, so an explicit port is required. The host
    // is compared as text, hence "localhost" is refused. *port is written on success alone.
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.host() != QLatin1String("127.0.0.1")
        || url.port() <= 0)
        return false;
    *port = url.port();
    return true;
}

} // namespace

SimVideoPlatform::SimVideoPlatform() = default;

SimVideoPlatform::~SimVideoPlatform()
{
    // The server thread must be gone before the directory is removed, or a running request could
    // still be using files in it.
    stop();
    if (!m_ownStorage.empty())
        QDir(QString::fromStdString(m_ownStorage)).removeRecursively();
}

void SimVideoPlatform::setClient(const std::string &id, const std::string &secret)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clientId = id;
    m_clientSecret = secret;
}

void SimVideoPlatform::setAccount(const std::string &name, const std::string &email)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_name = name;
    m_email = email;
}

void SimVideoPlatform::setPlaylist(const std::string &id, int items)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_playlistId = id;
    m_playlistItems = items;
}

void SimVideoPlatform::setScript(const Script &script)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script = script;
    // The counter, not the script's content, is what hang() watches: setting an identical script
    // again also releases held requests.
    ++m_scriptGeneration;
    m_wake.notify_all();
}

// Starts afresh on a new port, ending an earlier run first. TLS needs both file names; with one
// missing, plain HTTP is served. Recorded requests, codes and tokens are not reset here, so they
// carry over a restart. Returns false when the server is not valid or cannot bind.
bool SimVideoPlatform::start(const std::string &certFile, const std::string &keyFile)
{
    stop();
    m_tls = !certFile.empty() && !keyFile.empty();
    if (m_tls)
        m_server = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
    else
        m_server = std::make_unique<httplib::Server>();
    // An SSLServer is invalid when, for instance, its certificate or key could not be loaded.
    if (!m_server->is_valid())
        return false;
    auto handler = [this](const httplib::Request &req, httplib::Response &res) { handle(req, res); };
    // Videos of any size go to a file as they arrive, never into memory.
    m_server->Post("/upload/(.*)",
                   [this](const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) {
                       receiveVideo(req, res, [&](const std::function<bool(const char *, size_t)> &sink) {
                           return reader([&](const char *data, size_t length) { return sink(data, length); });
                       });
                   });
    m_server->Get("/(.*)", handler);
    // Uploads do not arrive here although the pattern fits them: httplib tries the content-reader
    // route first, before it has read the body.
    m_server->Post("/(.*)", handler);
    // One request per connection: a stop never waits for an idle keep-alive.
    m_server->set_keep_alive_max_count(1);
    // The system picks a free port, so several instances can run side by side.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        return false;
    // stop() above has set this flag. Left true, hang() would return at once instead of holding
    // its request.
    m_stopping = false;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Waits up to about one second (500 * 2 ms) for the listener, so that callers can connect and
    // a prompt stop() finds a running server to end.
    for (int i = 0; i < 500 && !m_server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
}

// Can be called repeatedly or without a start. Waking the waiters has to come before the join: a
// request held in hang() occupies a worker thread, and the server thread does not finish until its
// workers have.
void SimVideoPlatform::stop()
{
    {
        // The lock is confined to this block because requests still running need m_mutex to
        // finish; holding it across the join would deadlock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_all();
    }
    if (m_server)
        m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
    m_server.reset();
}

// Ends with a slash, so paths are appended without a leading one.
std::string SimVideoPlatform::baseUrl() const
{
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + "/";
}

// Returns a copy, which the caller can walk through while new requests are being recorded.
std::vector<Request> SimVideoPlatform::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void SimVideoPlatform::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

std::vector<std::string> SimVideoPlatform::accessTokens() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_access;
}

std::vector<std::string> SimVideoPlatform::refreshTokens() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refresh;
}

void SimVideoPlatform::revokeTokens()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_access.clear();
    m_refresh.clear();
}

// Gives a signed-in state without the /auth and /token round trip. Both tokens are accepted like
// ones from a sign-in, but codesRedeemed() does not count them.
std::pair<std::string, std::string> SimVideoPlatform::issueTokens()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::pair<std::string, std::string> tokens{randomText(), randomText()};
    m_access.push_back(tokens.first);
    m_refresh.push_back(tokens.second);
    return tokens;
}

// Refresh tokens stay valid, so a client can recover through the refresh_token grant; after
// revokeTokens() that grant fails as well.
void SimVideoPlatform::revokeAccessTokens()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_access.clear();
}

int SimVideoPlatform::codesRedeemed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_redeemed;
}

int SimVideoPlatform::verifierRefusals() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_verifierRefusals;
}

// The caller must hold m_mutex, since m_access is read without locking here. A header shorter than
// "Bearer " fails the comparison, so substr(7) is not reached with a position past the end.
bool SimVideoPlatform::bearerOk(const httplib::Request &req) const
{
    const std::string auth = req.get_header_value("Authorization");
    return auth.compare(0, 7, "Bearer ") == 0
        && std::find(m_access.begin(), m_access.end(), auth.substr(7)) != m_access.end();
}

// A request that is never answered: held until the script changes or the
// platform stops.
void SimVideoPlatform::hang()
{
    // Takes the mutex itself, so callers must have released theirs. Waiting on the condition lets
    // other requests and setScript() proceed meanwhile.
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t held = m_scriptGeneration;
    m_wake.wait(lock, [&] { return m_stopping.load() || m_scriptGeneration != held; });
}

// Holds m_mutex while it answers, so requests handled here run one at a time. The lock is a
// unique_lock so that it can be released before hang() and passed on to the other handlers.
void SimVideoPlatform::handle(const httplib::Request &req, httplib::Response &res)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    Request recorded{req.method, req.path, std::string(), req.get_header_value("Authorization"), req.body};
    // A form-data body comes parsed: recorded as its parts, in order of name.
    for (const auto &item : req.files) {
        recorded.body += "Content-Disposition: form-data; name=\"" + item.first + "\"";
        if (!item.second.filename.empty())
            recorded.body += "; filename=\"" + item.second.filename + "\"";
        recorded.body += "\r\n\r\n" + item.second.content + "\r\n";
    }
    // req.path has no query, so it is cut from the raw target and stays percent-encoded:
    // "/me?x=a%20b" records "x=a%20b".
    const size_t q = req.target.find('?');
    if (q != std::string::npos)
        recorded.query = req.target.substr(q + 1);
    // Recorded before any check, so refused and held requests show up in requests() too.
    m_requests.push_back(recorded);
    const Script script = m_script;
    // A missing parameter reads as empty. httplib merges URL-encoded form fields into the
    // parameters, so this serves the query of /auth and the body of /token alike.
    auto param = [&](const char *key) { return req.has_param(key) ? req.get_param_value(key) : std::string(); };

    if (req.path == "/auth" && req.method == "GET") {
        int port = 0;
        const std::string redirect = param("redirect_uri");
        // With an unknown client or an unusable redirect the error is answered directly, as there
        // is no trusted address to redirect to.
        if (param("client_id") != m_clientId || !loopbackRedirect(redirect, &port))
            return oauthError(res, 400, "invalid_request");
        if (param("response_type") != "code" || param("code_challenge_method") != "S256"
            || param("code_challenge").size() < 43 || param("state").empty())
            return oauthError(res, 400, "invalid_request");
        // A scripted port changes where the browser is sent, not what the code is bound to. If the
        // client asked for port 8080 and the script says 9000, the code arrives at 9000 but is
        // redeemed with the 8080 URI.
        std::string target = redirect;
        if (script.redirectPort > 0)
            target = "http://127.0.0.1:" + std::to_string(script.redirectPort) + "/";
        std::string location;
        if (script.deny) {
            location = target + "?error=access_denied&state=" + enc(param("state"));
        } else {
            const std::string code = randomText();
            m_codes[code] = Code{param("code_challenge"), redirect, false};
            location = target + "?code=" + enc(code)
                + "&state=" + enc(script.wrongState ? std::string("another-sign-in") : param("state"));
        }
        res.status = 302;
        res.set_header("Location", location);
        return;
    }

    if (req.path == "/token" && req.method == "POST") {
        if (script.hangToken) {
            lock.unlock();
            hang();
            return;
        }
        // An empty m_clientSecret turns the secret check off; the client id must match regardless.
        if (param("client_id") != m_clientId || (!m_clientSecret.empty() && param("client_secret") != m_clientSecret))
            return oauthError(res, 401, "invalid_client");
        // Comes before the code is looked up, so a scripted failure does not use it up and a retry
        // under another script can succeed.
        if (script.tokenStatus)
            return oauthError(res, script.tokenStatus, "server_error");
        const std::string grant = param("grant_type");
        if (grant == "authorization_code") {
            auto it = m_codes.find(param("code"));
            if (it == m_codes.end() || it->second.used || it->second.redirectUri != param("redirect_uri"))
                return oauthError(res, 400, "invalid_grant");
            // A wrong verifier is counted but leaves the code unused, so it can still be redeemed
            // with the right one.
            if (challengeOf(param("code_verifier")) != it->second.challenge) {
                ++m_verifierRefusals;
                return oauthError(res, 400, "invalid_grant");
            }
            it->second.used = true;
            ++m_redeemed;
        } else if (grant == "refresh_token") {
            // A refresh token is looked up, not consumed: it works repeatedly until revoked, and
            // the answer to this grant carries no new one.
            if (std::find(m_refresh.begin(), m_refresh.end(), param("refresh_token")) == m_refresh.end())
                return oauthError(res, 400, "invalid_grant");
        } else {
            return oauthError(res, 400, "unsupported_grant_type");
        }
        QJsonObject answer;
        const std::string access = randomText();
        // Registered even when the script leaves it out of the answer, so accessTokens() lists it
        // either way.
        m_access.push_back(access);
        if (!script.tokenWithoutAccess)
            answer["access_token"] = QString::fromStdString(access);
        if (!script.tokenWithoutType)
            answer["token_type"] = "Bearer";
        // Only announced to the client: bearerOk() does not consider a token's age.
        answer["expires_in"] = 3599;
        if (grant == "authorization_code" && !script.tokenWithoutRefresh) {
            const std::string refresh = randomText();
            m_refresh.push_back(refresh);
            answer["refresh_token"] = QString::fromStdString(refresh);
        }
        return sendJson(res, 200, answer);
    }

    // Everything below needs a token in the Authorization header.
    const bool bearer = bearerOk(req);
    if (req.path.compare(0, 7, "/thumb/") == 0 && req.method == "GET") {
        // A broadcast's picture: one grey pixel.
        static const unsigned char kPng[] = {
            0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
            0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x3a, 0x7e, 0x9b, 0x55, 0x00,
            0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x68, 0x00, 0x00, 0x00, 0x82, 0x00, 0x81,
            0x77, 0xcd, 0x72, 0xb6, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
        // The length is passed explicitly because the picture contains zero bytes, at which a C
        // string would end.
        res.set_content(reinterpret_cast<const char *>(kPng), sizeof(kPng), "image/png");
        return;
    }
    // playlistItems shares this prefix but is answered further down, so it is excepted here.
    if (req.path.compare(0, 12, "/youtube/v3/") == 0 && req.path != "/youtube/v3/playlistItems")
        return handleLive(req, res, lock);
    if (req.path == "/me/photos" || req.path.compare(0, 6, "/v2.5/") == 0)
        return handleGraph(req, res, lock);
    if (req.path == "/me" && req.method == "GET") {
        // Checked before the token, so the request is held whether or not its token is valid.
        if (script.hangMe) {
            lock.unlock();
            hang();
            return;
        }
        if (!bearer)
            return oauthError(res, 401, "invalid_token");
        return sendJson(
            res, 200,
            {{"id", "4711"}, {"name", QString::fromStdString(m_name)}, {"email", QString::fromStdString(m_email)}});
    }
    if (req.path == "/youtube/v3/playlistItems" && req.method == "GET") {
        // Without a valid token, any non-empty API key will do; its value is not compared.
        if (!bearer && req.get_header_value("X-Goog-Api-Key").empty())
            return oauthError(res, 401, "invalid_token");
        if (param("playlistId") != m_playlistId)
            return oauthError(res, 404, "playlistNotFound");
        int max = std::atoi(param("maxResults").c_str());
        // atoi gives 0 for a missing or non-numeric value, which selects the default of 5; larger
        // requests are capped at 50.
        max = max <= 0 ? 5 : std::min(max, 50);
        // The page token is simply the offset of the first item in decimal; a missing one means 0.
        const int from = std::atoi(param("pageToken").c_str());
        QJsonArray items;
        for (int i = from; i < std::min(m_playlistItems, from + max); ++i) {
            // Names count from 1 while i counts from 0, so the items without a picture are vid3,
            // vid6 and so on.
            const QString n = QString::number(i + 1);
            QJsonObject snippet{{"title", "Video " + n},
                                {"resourceId", QJsonObject{{"kind", "youtube#video"}, {"videoId", "vid" + n}}}};
            // Every third item without the large picture; the others over http.
            if (i % 3 != 2)
                snippet["thumbnails"] = QJsonObject{
                    {"maxres", QJsonObject{{"url", "http://127.0.0.1:" + QString::number(m_port) + "/thumb/" + n}}}};
            items.append(QJsonObject{{"kind", "youtube#playlistItem"}, {"snippet", snippet}});
        }
        QJsonObject page{{"kind", "youtube#playlistItemListResponse"},
                         {"items", items},
                         {"pageInfo", QJsonObject{{"totalResults", m_playlistItems}, {"resultsPerPage", max}}}};
        // With 12 items and pages of 5, the tokens are "5" and "10"; the third page holds 2 items
        // and has none, since 10 + 5 is past the end.
        if (from + max < m_playlistItems)
            page["nextPageToken"] = QString::number(from + max);
        return sendJson(res, 200, page);
    }
    // Also reached by a known path with the wrong method, such as POST /me.
    oauthError(res, 404, "not_found");
}

} // namespace zd::simvideo

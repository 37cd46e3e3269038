// The simulated platform's live broadcasts and streams, and its uploads.
#include "SimVideoPlatform.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <algorithm>
#include <chrono>
#include <thread>

namespace zd::simvideo {

namespace {

// Limits in bytes: 8 GiB (8589934592) for a whole video on either side, 64 MiB (67108864) for one
// transfer chunk of the file-sharing side.
constexpr uint64_t kMaxVideoBytes = uint64_t(8) << 30;
constexpr uint64_t kMaxChunkBytes = uint64_t(64) << 20;
// How much of a one-request upload is kept in memory. The metadata part and the video part's
// headers must both end within these first 65536 bytes, because receiveVideo parses them from
// there and not from the file.
constexpr size_t kMaxMetadataBytes = 64 * 1024;

// The JSON answers of both sides end here. QJsonObject keeps its keys sorted, so the order in
// which callers list the members does not show in the body.
void sendJson(httplib::Response &res, int status, const QJsonObject &o)
{
    res.status = status;
    res.set_content(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

// The video side's error shape: {"error": {"code", "message", "errors": [{"message", "reason"}]}}.
void apiError(httplib::Response &res, int status, const std::string &reason, const std::string &message)
{
    // The same text goes in twice, at the top and in the single entry of "errors". The reason is
    // only in that entry, and "code" repeats the HTTP status.
    const QString text = QString::fromStdString(message);
    sendJson(res, status,
             {{"error",
               QJsonObject{{"code", status},
                           {"message", text},
                           {"errors",
                            QJsonArray{QJsonObject{{"message", text}, {"reason", QString::fromStdString(reason)}}}}}}});
}

// The file-sharing side's: {"error": {"message", "code", "type"}}.
void graphError(httplib::Response &res, int status, const std::string &message, int code)
{
    // Unlike the video side's, this "code" is a number of its own, such as 190 for a bad token.
    // The HTTP status is not repeated in the body.
    sendJson(res, status,
             {{"error",
               QJsonObject{{"message", QString::fromStdString(message)}, {"code", code}, {"type", "OAuthException"}}}});
}

// Makes a stream name of four groups of four characters, such as "ab12-cd34-ef56-gh78": 16 random
// characters and three dashes, 19 in all. Nothing checks it against earlier names; uniqueness
// rests on the 36^16 possible values.
std::string keyText()
{
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string key;
    for (int i = 0; i < 4; ++i) {
        if (i)
            key += '-';
        for (int j = 0; j < 4; ++j)
            key += kAlphabet[QRandomGenerator::global()->bounded(36)];
    }
    return key;
}

// *ok is true only for valid JSON whose top level is an object, so "[1]" fails as well as broken
// text. On failure the result is an empty object, which lets callers read members from it first
// and look at *ok afterwards.
QJsonObject parseObject(const std::string &body, bool *ok)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body), &error);
    *ok = error.error == QJsonParseError::NoError && doc.isObject();
    return doc.object();
}

// The match is exact and case-sensitive: "1080p" is accepted, "1080P" and an empty string are not.
bool knownResolution(const QString &r)
{
    static const QStringList known{"240p", "360p", "480p", "720p", "1080p", "1440p", "2160p"};
    return known.contains(r);
}

struct Part {
    std::map<std::string, std::string> headers; // names in lower case
    std::string content;
};

// Returns the bare boundary, or "" when there is none, which receiveVideo refuses. For
// multipart/related; boundary="abc"; charset=x the text after "boundary=" is cut at the semicolon
// and loses its quotes, leaving abc.
std::string boundaryOf(const std::string &contentType)
{
    const size_t at = contentType.find("boundary=");
    if (at == std::string::npos)
        return std::string();
    std::string b = contentType.substr(at + 9);
    const size_t semi = b.find(';');
    if (semi != std::string::npos)
        b = b.substr(0, semi);
    // Quotes are removed only as a pair; the size check keeps a lone quote character from counting
    // as both the first and the last.
    if (b.size() >= 2 && b.front() == '"' && b.back() == '"')
        b = b.substr(1, b.size() - 2);
    return b;
}

// Reads the headers of one part starting at `at`; returns where its content
// begins, or npos when they are malformed.
size_t partHeaders(const std::string &body, size_t at, std::map<std::string, std::string> *headers)
{
    // Each turn handles one line. "Content-Length: 5" is stored as "content-length" with the value
    // "5"; a header that comes twice keeps its last value.
    for (;;) {
        const size_t eol = body.find("\r\n", at);
        if (eol == std::string::npos)
            return std::string::npos;
        // A line break right at the start of a line is the blank line that ends the headers, so
        // the content begins two bytes on. A part without headers takes this way out on the first
        // turn.
        if (eol == at)
            return at + 2;
        const std::string line = body.substr(at, eol - at);
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            return std::string::npos;
        // Lower-casing the name is what lets receiveVideo look up "content-length" however the
        // client spelled it. Of the value, only leading spaces are dropped.
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        (*headers)[name] = value;
        at = eol + 2;
    }
}

std::string hexOf(const QByteArray &bytes)
{
    return bytes.toHex().toStdString();
}

} // namespace

// Streams do not store the address; streamJson reads it for each answer. A change therefore shows
// at once, also for streams created earlier.
void SimVideoPlatform::setIngestAddress(const std::string &address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ingestAddress = address;
}

// The probe gets a stream's name and tells whether video is arriving there. With no probe, or an
// empty function, no stream counts as active, so a ready or testing broadcast is refused when
// asked to go live.
void SimVideoPlatform::setIngestProbe(std::function<bool(const std::string &)> probe)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ingestProbe = std::move(probe);
}

// The number is reported by the videos request, and only for a broadcast whose status is "live".
void SimVideoPlatform::setViewers(int viewers)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_viewers = viewers;
}

// Puts a broadcast straight into the given status, with a stream already bound to it and without
// the checks of the HTTP requests. Its history starts at that status instead of "created".
std::string SimVideoPlatform::addBroadcast(const std::string &title, const std::string &lifeCycle,
                                           const std::string &resolution, const std::string &scheduledStart)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // One number serves both ids, so n = 7 gives stream "s7" and broadcast "b7". The counter is
    // shared with the other ids handed out here, so the numbers of one kind may have gaps.
    const int n = m_next++;
    LiveStream stream{"s" + std::to_string(n), title, resolution, "30fps", keyText()};
    Broadcast b;
    b.id = "b" + std::to_string(n);
    b.title = title;
    b.privacy = "public";
    b.scheduledStart = scheduledStart;
    b.projection = "360";
    b.lifeCycle = lifeCycle;
    b.lifeCycleSeen = {lifeCycle};
    b.boundStream = stream.id;
    m_streams.push_back(stream);
    m_broadcasts.push_back(b);
    return b.id;
}

// Ends the broadcast from outside, whatever its status. An unknown id changes nothing; a repeated
// call adds another "complete" to the history.
void SimVideoPlatform::completeBroadcast(const std::string &id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Broadcast &b : m_broadcasts) {
        if (b.id == id) {
            b.lifeCycle = "complete";
            b.lifeCycleSeen.push_back("complete");
        }
    }
}

// Returns a copy taken under the lock, as the next three getters do, so a test can walk through it
// while requests go on changing the original.
std::vector<SimVideoPlatform::Broadcast> SimVideoPlatform::broadcasts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_broadcasts;
}

std::vector<SimVideoPlatform::LiveStream> SimVideoPlatform::streams() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_streams;
}

std::vector<SimVideoPlatform::Video> SimVideoPlatform::videos() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_videos;
}

std::vector<SimVideoPlatform::Photo> SimVideoPlatform::photos() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_photos;
}

// Reads back just the video out of its stored file. For a multipart upload the file holds the
// whole request body, so offset skips the metadata and the headers, and size stops before the
// closing delimiter. A file that cannot be opened gives "".
std::string SimVideoPlatform::videoBytes(const Video &video) const
{
    QFile file(QString::fromStdString(video.file));
    if (!file.open(QIODevice::ReadOnly) || !file.seek(qint64(video.offset)))
        return std::string();
    return file.read(qint64(video.size)).toStdString();
}

// Takes effect for later uploads. Videos already stored keep the full path they were written to.
void SimVideoPlatform::setStorageDir(const std::string &dir)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_storageDir = dir;
}

// Under m_mutex.
std::string SimVideoPlatform::storageDir()
{
    if (!m_storageDir.empty())
        return m_storageDir;
    // The temporary folder is made on first need and its path remembered, so later uploads share
    // it.
    if (m_ownStorage.empty()) {
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/simvideo-XXXXXX"));
        // Without this, the QTemporaryDir would delete the folder at the end of this block, while
        // its path is still to be used.
        dir.setAutoRemove(false);
        m_ownStorage = dir.path().toStdString();
    }
    return m_ownStorage;
}

// ------------------------------------------------------------ live

void SimVideoPlatform::handleLive(const httplib::Request &req, httplib::Response &res,
                                  std::unique_lock<std::mutex> &lock)
{
    // The caller passes the lock held. It is opened only around hang() and the ingest probe, so
    // other requests can go on meanwhile. The copy of the script keeps one request on the same
    // settings even if a test changes them during such a gap. The scripted hang and redirect come
    // before the token check, so they also hit requests without a valid token.
    const Script script = m_script;
    if (script.hangLive) {
        lock.unlock();
        hang();
        return;
    }
    if (script.liveRedirect) {
        // The target keeps its query, so the client is sent to the same request on port 1 of the
        // loopback address.
        res.status = script.liveRedirect;
        res.set_header("Location", "https://127.0.0.1:1" + req.target);
        return;
    }
    if (!bearerOk(req))
        return apiError(res, 401, "authError", "Invalid Credentials");
    if (script.liveStatus)
        return apiError(res, script.liveStatus, "backendError", script.liveMessage);
    auto param = [&](const char *key) { return req.has_param(key) ? req.get_param_value(key) : std::string(); };
    // The pointer leads into the vector and is good only while the lock stays held: a broadcast
    // added in between may move the elements. The same goes for findStream.
    auto findBroadcast = [&](const std::string &id) -> Broadcast * {
        for (Broadcast &b : m_broadcasts)
            if (b.id == id)
                return &b;
        return nullptr;
    };
    auto findStream = [&](const std::string &id) -> LiveStream * {
        for (LiveStream &s : m_streams)
            if (s.id == id)
                return &s;
        return nullptr;
    };
    // The history gets an entry only when the status really changes, so repeated requests do not
    // fill it with duplicates.
    auto setLifeCycle = [](Broadcast &b, const std::string &status) {
        if (b.lifeCycle == status)
            return;
        b.lifeCycle = status;
        b.lifeCycleSeen.push_back(status);
    };
    // Opens the lock while the probe runs, so pointers and references into m_broadcasts or
    // m_streams taken before the call must not be used after it. Callers pass a copy of the
    // broadcast and look the original up again.
    auto streamActive = [&](const Broadcast &b) {
        const LiveStream *s = findStream(b.boundStream);
        if (!s || !m_ingestProbe)
            return false;
        // The probe and the stream name are copied while the lock is held, since either may be
        // replaced or moved once it is open.
        const auto probe = m_ingestProbe;
        const std::string key = s->streamName;
        // The probe may look at files or sockets: not under the lock.
        lock.unlock();
        const bool active = probe(key);
        lock.lock();
        return active;
    };
    auto broadcastJson = [&](const Broadcast &b) {
        QJsonObject snippet{
            {"title", QString::fromStdString(b.title)},
            {"description", QString::fromStdString(b.description)},
            {"scheduledStartTime", QString::fromStdString(b.scheduledStart)},
            {"thumbnails",
             QJsonObject{{"medium", QJsonObject{{"url", QString::fromStdString(baseUrl() + "thumb/" + b.id)}}}}}};
        QJsonObject content{{"projection", QString::fromStdString(b.projection)}};
        // The member is left out, not sent empty, until a stream has been bound.
        if (!b.boundStream.empty())
            content["boundStreamId"] = QString::fromStdString(b.boundStream);
        return QJsonObject{{"kind", "youtube#liveBroadcast"},
                           {"id", QString::fromStdString(b.id)},
                           {"snippet", snippet},
                           {"status",
                            QJsonObject{{"lifeCycleStatus", QString::fromStdString(b.lifeCycle)},
                                        {"privacyStatus", QString::fromStdString(b.privacy)}}},
                           {"contentDetails", content}};
    };
    auto streamJson = [&](const LiveStream &s) {
        return QJsonObject{{"kind", "youtube#liveStream"},
                           {"id", QString::fromStdString(s.id)},
                           {"snippet", QJsonObject{{"title", QString::fromStdString(s.title)}}},
                           {"cdn",
                            QJsonObject{{"ingestionType", "rtmp"},
                                        {"resolution", QString::fromStdString(s.resolution)},
                                        {"format", QString::fromStdString(s.resolution)},
                                        {"frameRate", QString::fromStdString(s.frameRate)},
                                        {"ingestionInfo",
                                         QJsonObject{{"streamName", QString::fromStdString(s.streamName)},
                                                     {"ingestionAddress", QString::fromStdString(m_ingestAddress)}}}}}};
    };
    const std::string &path = req.path;
    const bool post = req.method == "POST";

    // Creates a broadcast in status "created" with no stream. Title, start time and one of three
    // privacy values are required; the start time is kept as text and its form is not checked. The
    // scripted refusal comes before any look at the body.
    if (path == "/youtube/v3/liveBroadcasts" && post) {
        if (script.liveNotEnabled)
            return apiError(res, 403, "liveStreamingNotEnabled", "The user is not enabled for live streaming.");
        bool ok = false;
        const QJsonObject body = parseObject(req.body, &ok);
        const QJsonObject snippet = body.value("snippet").toObject();
        const QString privacy = body.value("status").toObject().value("privacyStatus").toString();
        if (!ok || snippet.value("title").toString().isEmpty()
            || snippet.value("scheduledStartTime").toString().isEmpty())
            return apiError(res, 400, "invalidValue", "The broadcast needs a title and a start time.");
        if (privacy != "public" && privacy != "private" && privacy != "unlisted")
            return apiError(res, 400, "invalidPrivacyStatus", "The privacy status is not valid.");
        Broadcast b;
        b.id = "b" + std::to_string(m_next++);
        b.title = snippet.value("title").toString().toStdString();
        b.description = snippet.value("description").toString().toStdString();
        b.scheduledStart = snippet.value("scheduledStartTime").toString().toStdString();
        b.privacy = privacy.toStdString();
        b.projection = body.value("contentDetails").toObject().value("projection").toString().toStdString();
        b.lifeCycle = "created";
        b.lifeCycleSeen = {"created"};
        m_broadcasts.push_back(b);
        return sendJson(res, 200, broadcastJson(b));
    }
    // Only rtmp, a listed resolution and 30 or 60 frames per second are accepted. The new stream
    // is not tied to any broadcast until a bind request names both.
    if (path == "/youtube/v3/liveStreams" && post) {
        bool ok = false;
        const QJsonObject body = parseObject(req.body, &ok);
        const QJsonObject cdn = body.value("cdn").toObject();
        if (!ok || cdn.value("ingestionType").toString() != "rtmp")
            return apiError(res, 400, "invalidIngestionType", "The ingestion type must be rtmp.");
        const QString resolution = cdn.value("resolution").toString();
        const QString rate = cdn.value("frameRate").toString();
        if (!knownResolution(resolution) || (rate != "30fps" && rate != "60fps"))
            return apiError(res, 400, "invalidFormat", "The resolution or frame rate is not valid.");
        LiveStream s{"s" + std::to_string(m_next++),
                     body.value("snippet").toObject().value("title").toString().toStdString(), resolution.toStdString(),
                     rate.toStdString(), keyText()};
        m_streams.push_back(s);
        return sendJson(res, 200, streamJson(s));
    }
    // Both ids are checked before anything changes, so a failed bind leaves the old binding. Only
    // a broadcast in "created" moves on to "ready"; binding again later swaps the stream and keeps
    // the status.
    if (path == "/youtube/v3/liveBroadcasts/bind" && post) {
        Broadcast *b = findBroadcast(param("id"));
        if (!b)
            return apiError(res, 404, "liveBroadcastNotFound", "Broadcast not found.");
        if (!findStream(param("streamId")))
            return apiError(res, 404, "liveStreamNotFound", "Stream not found.");
        b->boundStream = param("streamId");
        if (b->lifeCycle == "created")
            setLifeCycle(*b, "ready");
        return sendJson(res, 200, broadcastJson(*b));
    }
    if (path == "/youtube/v3/liveBroadcasts/transition" && post) {
        const std::string id = param("id");
        if (!findBroadcast(id))
            return apiError(res, 404, "liveBroadcastNotFound", "Broadcast not found.");
        const std::string to = param("broadcastStatus");
        // A copy, because streamActive opens the lock and a pointer found here could dangle
        // afterwards.
        Broadcast copy = *findBroadcast(id);
        // Going live needs "ready" or "testing" and an active stream. The cheap status checks come
        // first, so the probe runs only when its answer matters.
        if (to == "live") {
            if (copy.lifeCycle == "live" || copy.lifeCycle == "liveStarting")
                return apiError(res, 403, "redundantTransition", "The broadcast is already live.");
            if (copy.lifeCycle != "ready" && copy.lifeCycle != "testing")
                return apiError(res, 403, "invalidTransition", "The broadcast cannot go live from its status.");
            if (!streamActive(copy))
                return apiError(res, 403, "invalidTransition", "The bound stream is not active.");
            // Looked up afresh now that the lock has been open.
            Broadcast *b = findBroadcast(id);
            // A stream that arrived since the last look is tested on the way.
            if (b->lifeCycle == "ready")
                setLifeCycle(*b, "testing");
            // The answer says "liveStarting", not "live"; the next request for this broadcast by
            // id makes it live. From "ready" the history thus reads testing, liveStarting, live.
            setLifeCycle(*b, "liveStarting");
            return sendJson(res, 200, broadcastJson(*b));
        }
        // Ending is allowed from testing, liveStarting and live. A broadcast that is only created
        // or ready, or already complete, gets 403.
        if (to == "complete") {
            Broadcast *b = findBroadcast(id);
            if (b->lifeCycle != "live" && b->lifeCycle != "liveStarting" && b->lifeCycle != "testing")
                return apiError(res, 403, "invalidTransition", "The broadcast is not live.");
            setLifeCycle(*b, "complete");
            return sendJson(res, 200, broadcastJson(*b));
        }
        return apiError(res, 400, "invalidValue", "Unknown broadcast status.");
    }
    if (path == "/youtube/v3/liveBroadcasts" && !post) {
        // Asking by id advances the broadcast by at most one step before answering, so a client
        // that polls sees the status move. The list without an id changes nothing. An unknown id
        // is not an error: it gives 200 with no items.
        const std::string id = param("id");
        if (!id.empty()) {
            Broadcast *found = findBroadcast(id);
            if (!found)
                return sendJson(res, 200, {{"items", QJsonArray()}});
            // The platform moves a broadcast on as its stream comes in: a
            // ready broadcast whose stream is active is tested, a starting one
            // is live by the next look.
            Broadcast copy = *found;
            // The probe is asked only for a ready broadcast, thanks to the order of the two
            // conditions. Each setter looks the broadcast up again, as the lock may have been
            // open.
            if (copy.lifeCycle == "ready" && streamActive(copy))
                setLifeCycle(*findBroadcast(id), "testing");
            else if (copy.lifeCycle == "liveStarting")
                setLifeCycle(*findBroadcast(id), "live");
            return sendJson(res, 200, {{"items", QJsonArray{broadcastJson(*findBroadcast(id))}}});
        }
        if (script.liveNotEnabled)
            return apiError(res, 403, "liveStreamingNotEnabled", "The user is not enabled for live streaming.");
        // A missing, non-numeric or negative maxResults gives 5 and large values are cut to 50, so
        // "200" lists at most 50. The oldest broadcasts come first; there is no further page.
        int max = std::atoi(param("maxResults").c_str());
        max = max <= 0 ? 5 : std::min(max, 50);
        QJsonArray items;
        for (const Broadcast &b : m_broadcasts) {
            if (items.size() >= max)
                break;
            items.append(broadcastJson(b));
        }
        return sendJson(res, 200, {{"items", items}});
    }
    if (path == "/youtube/v3/liveStreams" && !post) {
        const LiveStream *s = findStream(param("id"));
        return sendJson(res, 200, {{"items", s ? QJsonArray{streamJson(*s)} : QJsonArray()}});
    }
    if (path == "/youtube/v3/videos" && !post) {
        const Broadcast *b = findBroadcast(param("id"));
        if (!b)
            return sendJson(res, 200, {{"items", QJsonArray()}});
        // Outside "live" the details stay an empty object, without a viewer count of zero. The
        // count is sent as a string. This request does not advance the status, so a starting
        // broadcast shows no viewers until it has been asked for by id.
        QJsonObject details;
        if (b->lifeCycle == "live")
            details["concurrentViewers"] = QString::number(m_viewers);
        return sendJson(
            res, 200,
            {{"items",
              QJsonArray{QJsonObject{{"id", QString::fromStdString(b->id)}, {"liveStreamingDetails", details}}}}});
    }
    apiError(res, 404, "notFound", "Not found.");
}

// ------------------------------------------------------------ file-sharing side

void SimVideoPlatform::handleGraph(const httplib::Request &req, httplib::Response &res,
                                   std::unique_lock<std::mutex> &lock)
{
    // Here the lock is opened only for the scripted hang; everything else, including writing the
    // finished video, runs under it. The checks go in order: token, method, scripted status, path.
    const Script script = m_script;
    if (script.hangUpload) {
        lock.unlock();
        hang();
        return;
    }
    if (!bearerOk(req))
        return graphError(res, 401, "Invalid OAuth access token.", 190);
    if (req.method != "POST")
        return graphError(res, 405, "Unsupported method.", 100);
    if (script.graphStatus)
        return graphError(res, script.graphStatus, script.graphMessage, 100);

    if (req.path == "/me/photos") {
        if (!req.is_multipart_form_data())
            return graphError(res, 400, "The photo body is not multipart.", 100);
        Photo photo;
        // Parts with other names are ignored. A missing "source" and an empty one look the same
        // afterwards and get the same error.
        for (const auto &item : req.files) {
            if (item.first == "source") {
                photo.bytes = item.second.content;
                photo.fileName = item.second.filename;
                photo.contentType = item.second.content_type;
            } else if (item.first == "caption") {
                photo.caption = item.second.content;
            }
        }
        if (photo.bytes.empty())
            return graphError(res, 400, "(#324) Requires upload file", 324);
        photo.id = "p" + std::to_string(m_next++);
        m_photos.push_back(photo);
        // For photo "p5" the answer is id "p5" and post_id "4711_p5"; the script can leave out the
        // post_id.
        QJsonObject answer{{"id", QString::fromStdString(photo.id)}};
        if (!script.photoWithoutPostId)
            answer["post_id"] = QString::fromStdString("4711_" + photo.id);
        return sendJson(res, 200, answer);
    }

    // /v2.5/<user>/videos
    if (req.path != "/v2.5/4711/videos")
        return graphError(res, 404, "Unknown path components.", 2500);
    // The three phases share this path, and their fields may come as multipart or as a URL-encoded
    // form. Only multipart can carry the chunk, so a transfer sent as a form is refused.
    std::map<std::string, std::string> fields;
    std::string chunk;
    bool chunkSeen = false;
    if (req.is_multipart_form_data()) {
        for (const auto &item : req.files) {
            if (item.first == "video_file_chunk") {
                chunk = item.second.content;
                chunkSeen = true;
            } else {
                fields[item.first] = item.second.content;
            }
        }
    } else {
        const QUrlQuery form(QString::fromStdString(req.body));
        for (const auto &item : form.queryItems(QUrl::FullyDecoded))
            fields[item.first.toStdString()] = item.second.toStdString();
    }
    const std::string phase = fields["upload_phase"];
    // Tells the client which bytes to send next, as strings, at most 1 MiB ahead. For a
    // 3000000-byte file: 0 to 1048576, then 1048576 to 2097152, then 2097152 to 3000000. When both
    // offsets are 3000000 nothing is left. The start answer uses this too.
    auto offsets = [&](const Session &s) {
        QJsonObject o{{"start_offset", QString::number(s.data.size())},
                      {"end_offset", QString::number(std::min<uint64_t>(s.size, s.data.size() + (uint64_t(1) << 20)))}};
        if (script.transferWithoutOffsets)
            o = QJsonObject{{"success", true}};
        return o;
    };
    if (phase == "start") {
        bool ok = false;
        // Missing or non-numeric text fails the conversion. Zero is refused too, so a new session
        // has at least one byte to ask for.
        const qulonglong size = QString::fromStdString(fields["file_size"]).toULongLong(&ok);
        if (!ok || size == 0 || size > kMaxVideoBytes)
            return graphError(res, 400, "The file size is not valid.", 100);
        Session s;
        // Two draws from the counter, so a session "us12" belongs to video "v13". The client
        // learns the video id now, but the video is listed only after the finish phase.
        s.id = "us" + std::to_string(m_next++);
        s.videoId = "v" + std::to_string(m_next++);
        s.size = size;
        m_sessions[s.id] = s;
        QJsonObject answer = offsets(s);
        answer["upload_session_id"] = QString::fromStdString(s.id);
        answer["video_id"] = QString::fromStdString(s.videoId);
        return sendJson(res, 200, answer);
    }
    // The session is looked up before the phase is judged, so an unknown phase without a valid
    // session gets 6000. So does a second finish, since the first one erased the session.
    auto it = m_sessions.find(fields["upload_session_id"]);
    if (it == m_sessions.end())
        return graphError(res, 400, "Unknown upload session.", 6000);
    Session &s = it->second;
    if (phase == "transfer") {
        bool okStart = false;
        bool okEnd = false;
        const qulonglong start = QString::fromStdString(fields["start_offset"]).toULongLong(&okStart);
        const qulonglong end = QString::fromStdString(fields["end_offset"]).toULongLong(&okEnd);
        // Chunks can only be appended: start must equal the bytes already held. With 1048576 held,
        // a chunk for 0 to 1048576 is refused, even as a repeat. Testing end <= start before the
        // subtraction keeps the unsigned difference from wrapping round.
        if (!chunkSeen || !okStart || !okEnd || start != s.data.size() || end <= start || end > s.size
            || end - start > kMaxChunkBytes || chunk.size() != end - start)
            return graphError(res, 400, "The chunk does not fit the upload's offsets.", 6001);
        // With resumeKeep at 1000, a first chunk of 1048576 bytes leaves 1000 stored, and the
        // answer asks to go on from "1000". A chunk no larger than resumeKeep passes whole and
        // leaves the setting for a later one.
        if (script.resumeKeep > 0 && script.resumeKeep < chunk.size()) {
            // Part of the chunk was lost: the platform says where it stands.
            chunk.resize(size_t(script.resumeKeep));
            // Cleared in m_script itself, as the local copy ends with this request; the loss
            // happens once. The shortened chunk still counts in s.chunks.
            m_script.resumeKeep = 0;
        }
        s.data += chunk;
        ++s.chunks;
        return sendJson(res, 200, offsets(s));
    }
    if (phase == "finish") {
        // The refusals in this phase leave the session in place, so the client can send what is
        // missing or try to finish again.
        if (s.data.size() != s.size)
            return graphError(res, 400, "The upload is not complete.", 6001);
        if (script.finishWithoutSuccess)
            return graphError(res, 400, "The video could not be processed.", 352);
        Video v;
        v.id = s.videoId;
        v.side = "file-sharing";
        v.title = fields["title"];
        v.description = fields["description"];
        v.chunks = s.chunks;
        // The title and description come from the finish request. The video id names the file,
        // which keeps uploads apart within the folder.
        const std::string file = storageDir() + "/" + s.videoId + ".bin";
        QFile out(QString::fromStdString(file));
        if (!out.open(QIODevice::WriteOnly) || out.write(s.data.data(), qint64(s.data.size())) != qint64(s.data.size()))
            return graphError(res, 500, "Storage failed.", 1);
        v.file = file;
        v.size = s.size;
        v.sha256 = hexOf(QCryptographicHash::hash(QByteArray::fromStdString(s.data), QCryptographicHash::Sha256));
        m_videos.push_back(v);
        // Last, because s refers into this entry and is invalid from here on.
        m_sessions.erase(it);
        return sendJson(res, 200, {{"success", true}});
    }
    graphError(res, 400, "Unknown upload phase.", 100);
}

// ------------------------------------------------------------ video side

// One request: multipart (a JSON part with the metadata, then the video) or
// the bare video (uploadType=media). The body goes to a file as it arrives
// and is checked there: the closing delimiter must end it, and a video
// part that announces its length must have exactly that many bytes.
void SimVideoPlatform::receiveVideo(const httplib::Request &req, httplib::Response &res,
                                    const std::function<bool(const std::function<bool(const char *, size_t)> &)> &read)
{
    // The lock covers only this bookkeeping and is released before the body is read, so a slow
    // upload does not hold up other requests. Recording comes first, so uploads that later hang or
    // fail are recorded too. The record takes the method, path, query and Authorization header,
    // not the video.
    std::unique_lock<std::mutex> lock(m_mutex);
    Request recorded{req.method, req.path, std::string(), req.get_header_value("Authorization"), std::string()};
    const size_t q = req.target.find('?');
    if (q != std::string::npos)
        recorded.query = req.target.substr(q + 1);
    m_requests.push_back(recorded);
    const Script script = m_script;
    // Judged now, but answered only after the body has been read, so a client with a bad token
    // still gets to send everything before its 401.
    const bool bearer = bearerOk(req);
    const std::string dir = storageDir();
    const std::string file = dir + "/upload" + std::to_string(m_next++) + ".bin";
    lock.unlock();

    QFile out(QString::fromStdString(file));
    if (!out.open(QIODevice::WriteOnly))
        return apiError(res, 500, "backendError", "Storage failed.");
    uint64_t received = 0;
    std::string head; // the first bytes, where the metadata is
    const auto began = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration writing{0};
    // Runs for each block as it arrives. A false result, for more than 8 GiB or a failed write,
    // tells the reader to stop, and the client then gets the same 400 as for a broken connection.
    const bool complete = read([&](const char *data, size_t length) {
        if (head.size() < kMaxMetadataBytes)
            head.append(data, std::min(length, kMaxMetadataBytes - head.size()));
        received += length;
        // Slows reading to uploadReadRate bytes per second. At 1000000, having received 500000
        // bytes means waiting until 0.5 s after the start. Measuring from the start keeps small
        // delays from adding up.
        if (script.uploadReadRate > 0)
            std::this_thread::sleep_until(began
                                          + std::chrono::microseconds(received * 1000000 / script.uploadReadRate));
        if (received > kMaxVideoBytes)
            return false;
        // Only the write itself is timed; the wait above and the time spent on the network stay
        // out of writeSeconds.
        const auto writeStart = std::chrono::steady_clock::now();
        const bool written = out.write(data, qint64(length)) == qint64(length);
        writing += std::chrono::steady_clock::now() - writeStart;
        return written;
    });
    // Flushes what QFile still buffers; the checks below open the file anew and need all of it on
    // disk.
    out.close();
    if (script.hangUpload) {
        hang();
        QFile::remove(QString::fromStdString(file));
        return;
    }
    // Every refusal from here on goes through this, so a refused upload leaves no file behind.
    // After a success the file stays, because the Video points to it.
    auto fail = [&](int status, const std::string &reason, const std::string &message) {
        QFile::remove(QString::fromStdString(file));
        apiError(res, status, reason, message);
    };
    if (!complete)
        return fail(400, "badContent", "The upload was cut short.");
    if (!bearer)
        return fail(401, "authError", "Invalid Credentials");
    if (req.path != "/upload/youtube/v3/videos")
        return fail(404, "notFound", "Not found.");
    if (script.uploadStatus)
        return fail(script.uploadStatus, "uploadRefused", script.uploadMessage);

    Video v;
    v.side = "video";
    v.file = file;
    v.writeSeconds = std::chrono::duration<double>(writing).count();
    const std::string contentType = req.get_header_value("Content-Type");
    // The whole body is the video, so there is no metadata to take a title or privacy from.
    if (req.has_param("uploadType") && req.get_param_value("uploadType") == "media") {
        v.offset = 0;
        v.size = received;
        v.title = "unnamed";
    } else {
        // Only the beginning is compared, since the boundary parameter follows the type.
        if (contentType.compare(0, 15, "multipart/mixed") != 0 && contentType.compare(0, 17, "multipart/related") != 0)
            return fail(400, "badContent", "Expected a multipart body.");
        const std::string boundary = boundaryOf(contentType);
        // The first delimiter has no line break before it, the later ones do. With boundary abc
        // these are "--abc" plus CRLF, and CRLF plus "--abc". Text ahead of the first delimiter is
        // not accepted.
        const std::string first = "--" + boundary + "\r\n";
        const std::string delimiter = "\r\n--" + boundary;
        if (boundary.empty() || head.compare(0, first.size(), first) != 0)
            return fail(400, "badContent", "The body does not start with its boundary.");
        Part meta;
        const size_t metaAt = partHeaders(head, first.size(), &meta.headers);
        // npos from partHeaders is passed on, so one check covers both bad headers and a missing
        // delimiter after the metadata.
        const size_t metaEnd = metaAt == std::string::npos ? metaAt : head.find(delimiter + "\r\n", metaAt);
        if (metaEnd == std::string::npos)
            return fail(400, "badContent", "The metadata part is malformed.");
        bool ok = false;
        const QJsonObject json = parseObject(head.substr(metaAt, metaEnd - metaAt), &ok);
        if (!ok)
            return fail(400, "parseError", "The metadata is not JSON.");
        Part video;
        // Skips the delimiter (its leading line break included) and the CRLF after it, to reach
        // the video part's headers. They are parsed from head, so videoAt is also the offset in
        // the file.
        const size_t videoAt = partHeaders(head, metaEnd + delimiter.size() + 2, &video.headers);
        if (videoAt == std::string::npos)
            return fail(400, "badContent", "The video part is malformed.");
        // The closing delimiter ends the body (with or without a CRLF after it).
        std::string tail;
        {
            QFile in(QString::fromStdString(file));
            // Just enough for the longer ending: the delimiter, "--" and a CRLF. For boundary abc
            // that is 7 + 4 = 11 bytes, or the whole body if it is shorter.
            const uint64_t want = std::min<uint64_t>(received, delimiter.size() + 4);
            if (!in.open(QIODevice::ReadOnly) || !in.seek(qint64(received - want)))
                return fail(500, "backendError", "Storage failed.");
            tail = in.read(qint64(want)).toStdString();
        }
        // With boundary abc the closing delimiter has 9 bytes. In a body of 1000 bytes the video
        // ends at 989 when a CRLF follows it, and at 991 when none does.
        const std::string closing = delimiter + "--";
        uint64_t videoEnd = 0;
        if (tail.size() >= closing.size() + 2
            && tail.compare(tail.size() - closing.size() - 2, closing.size(), closing) == 0
            && tail.compare(tail.size() - 2, 2, "\r\n") == 0)
            videoEnd = received - closing.size() - 2;
        else if (tail.size() >= closing.size()
                 && tail.compare(tail.size() - closing.size(), closing.size(), closing) == 0)
            videoEnd = received - closing.size();
        else
            return fail(400, "badContent", "The body does not end with its closing delimiter.");
        // Happens when the closing delimiter directly follows the blank line after the headers:
        // its leading CRLF is then that blank line, and the end falls two bytes before the start.
        // An empty video with a line break of its own passes with size 0.
        if (videoEnd < videoAt)
            return fail(400, "badContent", "The video part is malformed.");
        v.offset = videoAt;
        v.size = videoEnd - videoAt;
        // The header is optional. It is compared as text, so "0123" does not match a size of 123.
        auto length = video.headers.find("content-length");
        if (length != video.headers.end() && std::to_string(v.size) != length->second)
            return fail(400, "badContent", "The video part's length is not what it announced.");
        const QJsonObject snippet = json.value("snippet").toObject();
        v.title = snippet.value("title").toString().toStdString();
        v.description = snippet.value("description").toString().toStdString();
        v.privacy = json.value("status").toObject().value("privacyStatus").toString().toStdString();
        if (v.title.empty())
            return fail(400, "invalidTitle", "The video needs a title.");
    }
    {
        // Hashes the video's own bytes in blocks of up to 1 MiB, so even a large file needs little
        // memory. It runs without the lock; hashSeconds includes opening and reading the file.
        const auto hashStart = std::chrono::steady_clock::now();
        QFile in(QString::fromStdString(file));
        if (!in.open(QIODevice::ReadOnly) || !in.seek(qint64(v.offset)))
            return fail(500, "backendError", "Storage failed.");
        QCryptographicHash hash(QCryptographicHash::Sha256);
        uint64_t left = v.size;
        while (left > 0) {
            const QByteArray block = in.read(qint64(std::min<uint64_t>(left, 1 << 20)));
            // An empty read with bytes still due means an error or a file that is too short.
            // Without this check the loop would never end.
            if (block.isEmpty())
                return fail(500, "backendError", "Storage failed.");
            hash.addData(block);
            left -= uint64_t(block.size());
        }
        v.sha256 = hexOf(hash.result());
        v.hashSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - hashStart).count();
    }
    // The lock is taken again only to draw the id and add the video, so the list never shows one
    // that is still being checked. Other requests may have drawn numbers since, so the id need not
    // follow the number in the file name.
    lock.lock();
    v.id = "yt" + std::to_string(m_next++);
    m_videos.push_back(v);
    lock.unlock();
    sendJson(res, 200,
             {{"kind", "youtube#video"},
              {"id", QString::fromStdString(v.id)},
              {"snippet", QJsonObject{{"title", QString::fromStdString(v.title)}}},
              {"status", QJsonObject{{"uploadStatus", "uploaded"}}}});
}

} // namespace zd::simvideo

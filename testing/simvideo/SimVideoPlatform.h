#pragma once

// A simulated video platform: its OAuth 2.0 authorisation and token
// endpoints (authorisation code with PKCE, refresh tokens), the signed-in
// account's description and a playlist with paging, live broadcasts and
// their ingestion streams with their life cycle, the chunked resumable
// video upload of the file-sharing side, the one-request video upload of
// the video side and photo posts, over HTTPS on 127.0.0.1 with the test
// certificates. Every uploaded byte is checked against the offsets and
// sizes the client announced. It records every request and misbehaves on
// request. Tests play the browser against /auth.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace zd::simvideo {

struct Request {
    std::string method;
    std::string path;
    std::string query; // raw
    std::string authorization;
    std::string body;
};

class SimVideoPlatform {
public:
    // What the next answers do instead of the sound ones.
    struct Script {
        int redirectPort = 0;    // /auth redirects to this port instead of the client's
        bool wrongState = false; // /auth answers with another state
        bool deny = false;       // /auth answers error=access_denied
        bool tokenWithoutAccess = false;
        bool tokenWithoutType = false;
        bool tokenWithoutRefresh = false;
        bool hangToken = false; // /token never answers (until stop)
        int tokenStatus = 0;    // /token answers this status with an OAuth error
        bool hangMe = false;
        // Live broadcasts and streams.
        bool liveNotEnabled = false; // creating or listing broadcasts: 403
        int liveStatus = 0;          // every live request answers this status ...
        std::string liveMessage;     // ... with this as errors[0].message
        bool hangLive = false;       // live requests never answer
        int liveRedirect = 0;        // live requests answer this status, sent to another port
        // Uploads.
        uint64_t resumeKeep = 0; // the next chunk keeps only this many bytes and says so
        bool transferWithoutOffsets = false;
        bool finishWithoutSuccess = false;
        bool photoWithoutPostId = false;
        int uploadStatus = 0;      // the video side's upload answers this status ...
        std::string uploadMessage; // ... with this message
        bool hangUpload = false;
        uint64_t uploadReadRate = 0; // bytes a second the video side's upload is read at (0: at once)
        int graphStatus = 0;         // every post of the file-sharing side answers this status ...
        std::string graphMessage;    // ... with this as error.message
    };

    struct Broadcast {
        std::string id;
        std::string title;
        std::string description;
        std::string privacy;
        std::string scheduledStart;
        std::string projection;
        std::string lifeCycle; // created, ready, testing, liveStarting, live, complete
        std::string boundStream;
        std::vector<std::string> lifeCycleSeen;
    };
    struct LiveStream {
        std::string id;
        std::string title;
        std::string resolution;
        std::string frameRate;
        std::string streamName; // the stream key
    };
    struct Video {
        std::string id;
        std::string side; // "file-sharing" or "video"
        std::string title;
        std::string description;
        std::string privacy;
        std::string file; // where its bytes are kept
        uint64_t offset = 0;
        uint64_t size = 0;
        std::string sha256; // hex
        int chunks = 0;     // transfers of the chunked upload
        // The platform's own work on a one-request upload, timed inside its
        // handler: writing the bytes to the file as they arrive, and hashing
        // the file once the body is in (the client waits for both).
        double writeSeconds = 0;
        double hashSeconds = 0;
    };
    struct Photo {
        std::string id;
        std::string caption;
        std::string fileName;
        std::string contentType;
        std::string bytes;
    };

    SimVideoPlatform();
    ~SimVideoPlatform();
    SimVideoPlatform(const SimVideoPlatform &) = delete;
    SimVideoPlatform &operator=(const SimVideoPlatform &) = delete;

    // The client the platform knows; an empty secret is not checked.
    void setClient(const std::string &id, const std::string &secret);
    void setAccount(const std::string &name, const std::string &email);
    // Items "Video 1" ... "Video n" of the playlist, with paging.
    void setPlaylist(const std::string &id, int items);
    void setScript(const Script &script);

    // HTTPS with the given certificate when both are set, else plain HTTP.
    bool start(const std::string &certFile = std::string(), const std::string &keyFile = std::string());
    void stop();
    int port() const { return m_port; }
    std::string baseUrl() const;

    // Live: the ingestion address streams report, whether a stream key is
    // receiving (asked when a broadcast is looked at), and the viewers of a
    // live broadcast.
    void setIngestAddress(const std::string &address);
    void setIngestProbe(std::function<bool(const std::string &streamName)> probe);
    void setViewers(int viewers);
    // A broadcast of the channel made elsewhere, bound to a stream of that
    // resolution; its id.
    std::string addBroadcast(const std::string &title, const std::string &lifeCycle, const std::string &resolution,
                             const std::string &scheduledStart);
    // The platform ends a broadcast (its owner stopped it elsewhere).
    void completeBroadcast(const std::string &id);
    std::vector<Broadcast> broadcasts() const;
    std::vector<LiveStream> streams() const;

    // Uploads: finished videos and photos. The bytes of a video as kept.
    std::vector<Video> videos() const;
    std::vector<Photo> photos() const;
    std::string videoBytes(const Video &video) const;
    // Where uploaded videos are written (a temporary folder by default).
    void setStorageDir(const std::string &dir);

    std::vector<Request> requests() const;
    void clearRequests();
    // Access and refresh tokens the platform has handed out and still takes.
    std::vector<std::string> accessTokens() const;
    std::vector<std::string> refreshTokens() const;
    void revokeTokens();
    // A signed-in user without the browser: an access and a refresh token
    // the platform takes (for benchmarks).
    std::pair<std::string, std::string> issueTokens();
    // Access tokens expire; refresh tokens still renew them.
    void revokeAccessTokens();
    // Codes redeemed, and attempts refused for a wrong verifier.
    int codesRedeemed() const;
    int verifierRefusals() const;

private:
    void handle(const httplib::Request &req, httplib::Response &res);
    void hang();
    bool bearerOk(const httplib::Request &req) const; // under m_mutex
    void handleLive(const httplib::Request &req, httplib::Response &res, std::unique_lock<std::mutex> &lock);
    void handleGraph(const httplib::Request &req, httplib::Response &res, std::unique_lock<std::mutex> &lock);
    void receiveVideo(const httplib::Request &req, httplib::Response &res,
                      const std::function<bool(const std::function<bool(const char *, size_t)> &)> &read);
    std::string storageDir();

    struct Code {
        std::string challenge;
        std::string redirectUri;
        bool used = false;
    };
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::string m_clientId = "zd-test-client";
    std::string m_clientSecret;
    std::string m_name = "Test Viewer";
    std::string m_email = "viewer@video.test";
    std::string m_playlistId = "PLhowto";
    int m_playlistItems = 60;
    Script m_script;
    std::map<std::string, Code> m_codes;
    std::vector<std::string> m_access;
    std::vector<std::string> m_refresh;
    int m_redeemed = 0;
    int m_verifierRefusals = 0;
    std::vector<Request> m_requests;
    uint64_t m_scriptGeneration = 0;
    // Live.
    std::string m_ingestAddress = "rtmp://127.0.0.1/live2";
    std::function<bool(const std::string &)> m_ingestProbe;
    int m_viewers = 0;
    std::vector<Broadcast> m_broadcasts;
    std::vector<LiveStream> m_streams;
    // Uploads.
    struct Session {
        std::string id;
        std::string videoId;
        uint64_t size = 0;
        std::string data;
        int chunks = 0;
    };
    std::map<std::string, Session> m_sessions;
    std::vector<Video> m_videos;
    std::vector<Photo> m_photos;
    std::string m_storageDir;
    std::string m_ownStorage; // made on demand, removed with the platform
    int m_next = 1;
    bool m_tls = false;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    int m_port = 0;
};

} // namespace zd::simvideo

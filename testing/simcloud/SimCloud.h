#pragma once

// A simulated cloud service: a real HTTP (or HTTPS) server on 127.0.0.1 that
// keeps accounts, OAuth tokens, cameras, shares, plans, storage, recorded
// intervals, public cameras and firmware states, answers with the service's
// protobuf bodies (JSON for the token endpoint), records every request and
// misbehaves on request (delays, error statuses, portal pages, redirects).
//
// Tests use it in-process; zd-simcloud runs it as a program.

#include "PackageShelf.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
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

namespace zd::simcloud {

// One request as it reached the server.
struct RecordedRequest {
    std::string method;
    std::string path;  // without the query
    std::string query; // raw, without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case-insensitive), or "".
    std::string header(const std::string &name) const;
    bool hasHeader(const std::string &name) const;
};

// A scripted answer for requests whose method and path match. The path is
// exact, or a prefix when it ends with "*". A fault with status 0 only delays
// and then lets the service answer.
struct Fault {
    std::string method = "*";
    std::string path;
    int times = 1; // negative: every matching request
    int delayMs = 0;
    int status = 0;
    std::string body;
    std::string contentType = "application/x-protobuf";
    std::vector<std::pair<std::string, std::string>> headers;

    static Fault status401(const std::string &path, int times = 1);
    // Negative retryAfter: no "Retry-After" header.
    static Fault tooManyRequests(const std::string &path, int retryAfter);
    // A 404 whose body is the service's Error message.
    static Fault notFound(const std::string &path, const std::string &message);
    static Fault htmlPortal(const std::string &path);
    static Fault redirect(const std::string &path, const std::string &location);
    static Fault delay(const std::string &path, int ms);
};

struct ServerOptions {
    bool tls = false;
    std::string certFile;
    std::string keyFile;
    // JSON lines of every request, when set: user-only, secrets replaced by
    // a fingerprint that is the same for the same secret within one run.
    std::string logFile;
};

class SimCloud {
public:
    // The OAuth client the service accepts unless the seed names another.
    static const char *const kDefaultClientId;
    static const char *const kDefaultClientSecret;

    SimCloud();
    ~SimCloud();
    SimCloud(const SimCloud &) = delete;
    SimCloud &operator=(const SimCloud &) = delete;

    // Loads accounts, cameras, shares, plans and public cameras (see
    // demo.json for the form). Returns false with *error on a bad seed.
    // Once the server listens, "{base}" in any seed text stands for its base
    // address (so a seed can point at media the server itself serves).
    bool loadSeed(const QJsonObject &seed, QString *error = nullptr);
    bool loadSeedFile(const QString &path, QString *error = nullptr);
    // Adds n generated cameras owned by the account.
    void addGeneratedCameras(const std::string &owner, int n);
    // The first account of the seed, or "".
    std::string firstAccount() const;

    // Binds 127.0.0.1 on a free port and serves on a thread of its own.
    // False when it cannot listen or cannot open the request log.
    bool start(const ServerOptions &options = ServerOptions());
    void stop();
    int port() const { return m_port; }
    // "http://127.0.0.1:<port>/" or "https://...".
    std::string baseUrl() const;
    QString baseUrlQ() const { return QString::fromStdString(baseUrl()); }

    // Serves the files of dir at GET /media/<name> (plain file names only;
    // anything else is 404). Those requests are not recorded. Empty: off.
    void setMediaDir(const std::string &dir);

    // The firmware list, update information and signed packages it serves
    // once prepared.
    PackageShelf &packages() { return m_packages; }

    // A loopback address on which nothing listens.
    static std::string refusedBaseUrl();

    std::vector<RecordedRequest> requests() const;
    // Requests other than the ones to the given path prefix are dropped.
    std::vector<RecordedRequest> requestsTo(const std::string &pathPrefix) const;
    void clearRequests();
    void addFault(const Fault &fault);
    void clearFaults();

    // Tokens and accounts, for tests that script the grant steps.
    void setTokens(const std::string &email, const std::string &access, const std::string &refresh);
    void expireAccessTokens();
    std::string accessTokenOf(const std::string &email) const;
    std::string refreshTokenOf(const std::string &email) const;
    std::string passwordOf(const std::string &email) const;

    // Serialized nimbora::CameraList that GET api/users/me/cameras gives the
    // account now (the benchmark compares bodies).
    std::string cameraListBody(const std::string &email) const;

    // Read-only views of the camera state for assertions.
    struct CameraView {
        bool exists = false;
        std::string owner;
        std::string title;
        std::string accessPassword;
        std::string serial;
        std::string ip;
        int mode = 0;
        int fotaState = 0;
        unsigned storage = 0;
        std::vector<std::string> shareEmails;
        std::vector<std::string> p2pConnects;
    };
    CameraView camera(unsigned id) const;
    std::map<std::string, std::string> deviceInfo(const std::string &email) const;
    bool hasSubscription(const std::string &email) const;

    struct State;

private:
    void handle(const httplib::Request &req, httplib::Response &res);
    void handleAdmin(const httplib::Request &req, httplib::Response &res);
    void serveMedia(const httplib::Request &req, httplib::Response &res);
    void record(const httplib::Request &req);
    bool applyFault(const httplib::Request &req, httplib::Response &res);
    bool openLog(const std::string &path);
    void route(const httplib::Request &req, httplib::Response &res);

    std::unique_ptr<State> m_state;
    mutable std::mutex m_mutex;
    std::vector<RecordedRequest> m_requests;
    std::vector<Fault> m_faults;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    ServerOptions m_options;
    int m_port = 0;
    std::string m_mediaDir;  // under m_mutex
    int m_logFd = -1;        // under m_mutex
    QByteArray m_logKey;     // under m_mutex: the fingerprints' key of this run
    PackageShelf m_packages; // its own lock
};

} // namespace zd::simcloud

#pragma once

// A simulated video platform: its OAuth 2.0 authorisation and token
// endpoints (authorisation code with PKCE, refresh tokens), the signed-in
// account's description and a playlist with paging, over HTTPS on
// 127.0.0.1 with the test certificates. It records every request and
// misbehaves on request. Tests play the browser against /auth.

#include <atomic>
#include <condition_variable>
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

    std::vector<Request> requests() const;
    void clearRequests();
    // Access and refresh tokens the platform has handed out and still takes.
    std::vector<std::string> accessTokens() const;
    std::vector<std::string> refreshTokens() const;
    void revokeTokens();
    // Codes redeemed, and attempts refused for a wrong verifier.
    int codesRedeemed() const;
    int verifierRefusals() const;

private:
    void handle(const httplib::Request &req, httplib::Response &res);
    void hang();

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
    bool m_tls = false;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    int m_port = 0;
};

} // namespace zd::simvideo

#pragma once

// A simulated camera: serves the camera's RPC services (built from the
// ZelvoRPC schemas) over the socket-RPC framing on 127.0.0.1, with the state
// a camera keeps: access code, mode and settings, Wi-Fi networks and the
// joined one, infrared light, system status, firmware state, cloud login
// and a live stream served through the RTSP test peer. Faults can be
// scripted per connection. One thread serves connections one at a time.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace google {
namespace protobuf {
class Service;
}
} // namespace google

namespace httplib {
class Server;
}

namespace zd::simcam {

enum class Fault {
    None,
    Refuse,          // every call answered with the error "Access denied"
    Hang,            // accept, then never read nor answer
    CloseEarly,      // read the request, close without an answer
    SplitWrites,     // the answer leaves in small pieces, with pauses
    OversizedPrefix, // the answer's prefix declares more than any buffer
    Canned,          // the bytes given to setCannedAnswer, in three writes
    Hold,            // read the request, answer only after releaseHeld()
};

struct WifiNet {
    std::string ssid;
    std::string password; // empty: open network
    // Only the SSID goes on the air when false.
    bool details = true;
    int level = -50;
};

struct SimCamOptions {
    int port = 0; // 0: a free port
    // The address the camera listens on (a network namespace's own).
    std::string listenAddress = "127.0.0.1";
    std::string code = "qubex";
    std::string media;      // clip for the live stream
    std::string rtspServer; // the RTSP test peer program
    int streamPort = 0;     // the live stream's port (0: a free port)
    std::uint32_t cameraId = 1001;
    std::string title = "Zelvo";
    int mode = 2;
    std::string ip = "127.0.0.1";
    // Empty login: every account is accepted.
    std::string accountLogin;
    std::string accountPassword;
    bool cloudReachable = true;
    // The cloud service the camera signs in to for getCameraId and reports
    // a finished upgrade to ("http://host:port"); empty: the camera answers
    // getCameraId from its own options and reports nothing.
    std::string cloudUrl;
    // The serial number it registers under (empty: "ZSC" and its camera id).
    std::string serial;
    std::vector<WifiNet> networks{{"Home", "homepass1", true, -45}, {"Cafe", "", false, -70}};
    std::string firmwareVersion = "ZELVO-R1.0.9";
    std::string firmwareNew = "ZELVO-R1.0.12";
    int firmwareState = 1;
    // How an upgrade goes: each status call after it moves one step
    // (DOWNLOADING, READY_TO_UPGRADE, UPGRADING), then the camera reboots
    // and leaves this many connections unanswered before it reports
    // NO_UPDATE on the new version. "download" or "upgrade" makes that
    // step fail with its error; "both" reports both errors at once.
    std::string firmwareFailure;
    int firmwareRebootCalls = 2;
    // Result of every status call (1 SUCCESS, 101 ERROR_INVALID_STATE,
    // 200 ERROR_UNKNOWN) and of every upgrade call (0: by state), with
    // an optional message.
    int firmwareStatusResult = 1;
    int firmwareUpgradeResult = 0;
    std::string firmwareMessage;
    bool trace = false; // one line per call on standard output
    // A picture served over HTTP on the camera's address for getPreview
    // (empty: getPreview answers ERROR_UNKNOWN).
    std::string previewFile;
    // The talk port (0: a free one, -1: none): takes one connection at a
    // time, reads the 8-byte header and the PCM that follows, and sends a
    // 440 Hz tone back at 22050 Hz mono 16-bit.
    int talkPort = -1;
};

// What the talk port saw.
struct TalkRecord {
    std::string header;     // the first 8 bytes of the last connection
    long long pcmBytes = 0; // bytes after the header, over all connections
    int connections = 0;
};

// What one received frame looked like.
struct FrameRecord {
    std::string prefix; // the length prefix bytes as received
    std::string form;   // "raw1", "raw4" or "varint"
    std::string service;
    std::string method;
    std::string requestProto;
};

class SimCam {
public:
    explicit SimCam(SimCamOptions options);
    ~SimCam();
    SimCam(const SimCam &) = delete;
    SimCam &operator=(const SimCam &) = delete;

    bool start();
    void stop();
    int port() const { return m_port; }
    int previewPort() const { return m_previewPort; }
    int talkPort() const { return m_talkPort; }
    TalkRecord talk() const;
    int previewRequests() const { return m_previewRequests.load(); }
    std::string error() const;

    // The fault applies to the next `connections` connections (-1: all).
    void setFault(Fault fault, int connections = -1);
    // The next connection gets exactly these bytes (prefix included).
    void setCannedAnswer(const std::string &bytes);
    // Whether a request is read and its answer held (Fault::Hold); the
    // release lets the held answer go.
    bool holding() const;
    void releaseHeld();

    std::string code() const;
    std::string joinedNetwork() const;
    std::vector<FrameRecord> frames() const;
    int accepted() const { return m_accepted.load(); }
    std::string liveUrl() const;
    void setCloudReachable(bool reachable);
    void setCameraId(std::uint32_t id);
    int firmwareState() const;
    std::string firmwareVersion() const;
    int upgradeCalls() const;

    struct State;

private:
    void serve();
    void serveTalk();
    bool startPreviewServer();
    void handle(int fd);
    bool readFrame(int fd, FrameRecord *frame);
    std::string dispatch(const FrameRecord &frame);
    void writeAnswer(int fd, const std::string &body, Fault fault);
    Fault takeFault();

    SimCamOptions m_options;
    int m_listenFd = -1;
    int m_wake[2] = {-1, -1};
    int m_port = 0;
    std::thread m_thread;
    std::atomic<int> m_accepted{0};
    std::unique_ptr<httplib::Server> m_preview;
    std::thread m_previewThread;
    int m_previewPort = 0;
    int m_talkFd = -1;
    int m_talkPort = 0;
    std::thread m_talkThread;
    std::atomic<int> m_previewRequests{0};

    // ---- guarded by m_mutex (serving thread and the owner's thread) ----
    mutable std::mutex m_mutex;
    std::unique_ptr<State> m_state;
    Fault m_fault = Fault::None;
    int m_faultLeft = 0;
    std::string m_canned;
    std::vector<FrameRecord> m_frames;
    std::vector<int> m_hung;
    std::condition_variable m_heldChanged;
    bool m_holding = false;
    bool m_released = false;
    bool m_stopping = false;
    std::string m_error;
    TalkRecord m_talk;

    // ---- serving thread ----
    std::vector<std::unique_ptr<google::protobuf::Service>> m_services;
};

} // namespace zd::simcam

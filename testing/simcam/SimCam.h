#pragma once

// A simulated camera: serves the camera's RPC services (built from the
// ZelvoRPC schemas) over the socket-RPC framing on 127.0.0.1, with the state
// a camera keeps: access code, mode and settings, Wi-Fi networks and the
// joined one, infrared light, system status, firmware state, cloud login
// and a live stream served through the RTSP test peer. Faults can be
// scripted per connection. One thread serves connections one at a time.

#include <atomic>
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

namespace zd::simcam {

enum class Fault {
    None,
    Refuse,          // every call answered with the error "Access denied"
    Hang,            // accept, then never read nor answer
    CloseEarly,      // read the request, close without an answer
    SplitWrites,     // the answer leaves in small pieces, with pauses
    OversizedPrefix, // the answer's prefix declares more than any buffer
    Canned,          // the bytes given to setCannedAnswer, in three writes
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
    std::string code = "qubex";
    std::string media;      // clip for the live stream
    std::string rtspServer; // the RTSP test peer program
    std::uint32_t cameraId = 1001;
    std::string title = "Zelvo";
    int mode = 2;
    std::string ip = "127.0.0.1";
    // Empty login: every account is accepted.
    std::string accountLogin;
    std::string accountPassword;
    bool cloudReachable = true;
    std::vector<WifiNet> networks{{"Home", "homepass1", true, -45}, {"Cafe", "", false, -70}};
    std::string firmwareVersion = "ZELVO-R1.0.9";
    std::string firmwareNew = "ZELVO-R1.0.12";
    int firmwareState = 1;
    bool trace = false; // one line per call on standard output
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
    std::string error() const;

    // The fault applies to the next `connections` connections (-1: all).
    void setFault(Fault fault, int connections = -1);
    // The next connection gets exactly these bytes (prefix included).
    void setCannedAnswer(const std::string &bytes);

    std::string code() const;
    std::string joinedNetwork() const;
    std::vector<FrameRecord> frames() const;
    int accepted() const { return m_accepted.load(); }
    std::string liveUrl() const;
    void setCloudReachable(bool reachable);
    void setCameraId(std::uint32_t id);

    struct State;

private:
    void serve();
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

    // ---- guarded by m_mutex (serving thread and the owner's thread) ----
    mutable std::mutex m_mutex;
    std::unique_ptr<State> m_state;
    Fault m_fault = Fault::None;
    int m_faultLeft = 0;
    std::string m_canned;
    std::vector<FrameRecord> m_frames;
    std::vector<int> m_hung;
    std::string m_error;

    // ---- serving thread ----
    std::vector<std::unique_ptr<google::protobuf::Service>> m_services;
};

} // namespace zd::simcam

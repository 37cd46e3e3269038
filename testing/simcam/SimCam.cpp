/*
 * Acts as a camera on a TCP port: it reads a length-prefixed protobuf request, runs the named
 * service method and writes back a length-prefixed Response. serve() accepts one connection at a
 * time and handle() takes it through readFrame(), dispatch() and writeAnswer(), with a fault set
 * beforehand able to break the exchange at a chosen point. The service classes share one State,
 * and m_mutex guards it because dispatch() runs calls on the serving thread while the accessors
 * are called from elsewhere. A talk listener and an HTTP preview server run on their own threads
 * when the options ask for them. start() must bring up the wake pipe and the preview address
 * before the serving thread, and stop() wakes and joins the threads before it closes the
 * descriptors they poll.
 */
#include "SimCam.h"

#include "camapi/proto/ac.pb.h"
#include "camapi/proto/camera.pb.h"
#include "camapi/proto/fota.pb.h"
#include "camapi/proto/light.pb.h"
#include "camapi/proto/system.pb.h"
#include "camapi/proto/wifi.pb.h"
#include "camapi/rpc/Framing.h"
#include "camapi/rpc/rpc.pb.h"

#include <google/protobuf/descriptor.h>
#include <httplib.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawn wants an environment, and passing this one lets the RTSP peer inherit ours. POSIX
// leaves the declaration to the program.
extern char **environ;

namespace zd::simcam {

namespace pb = google::protobuf;
namespace rpc = protobuf::socketrpc;
using namespace ZelvoRPC;

// What calls can change, kept apart from the options the camera was configured with. It has no
// lock of its own: service methods run inside the lock dispatch() takes, so they must not take
// m_mutex again, and other code takes it before touching these fields while serve() runs.
struct SimCam::State {
    SimCamOptions options;
    // The password calls are checked against. It starts as the configured code and changes with
    // setPassword.
    std::string code;
    int mode = 2;
    std::string title;
    bool microphone = true;
    bool gyroscope = true;
    bool sleep = false;
    float speaker = 0.5f;
    std::string timezone = "UTC";
    // Name of the network last joined. Empty until a connectWifiNetwork call succeeds, and a
    // failed attempt leaves it alone.
    std::string joined;
    bool irAuto = true;
    bool irLed = false;
    float dayThreshold = 40.0f;
    float nightThreshold = 10.0f;
    int firmwareState = 1;
    std::string firmwareVersion;
    // Connections still to be dropped unanswered after an upgrade. handle() counts it down, one
    // per accepted connection.
    int rebootLeft = 0;
    int upgradeCalls = 0;
    std::uint32_t cameraId = 0;
    bool cloudReachable = true;
    // Process id of the running RTSP peer, or -1 for none. Code tests for > 0 because kill() gives
    // 0 and negative ids a wider meaning than one process.
    pid_t rtspPid = -1;
    std::string liveUrl;
    // Ends in "/preview/", so getPreview only has to append an index and ".jpg". Empty means no
    // preview server runs.
    std::string previewUrl;

    // The child process would otherwise outlive the object that holds its id.
    ~State() { stopLive(); }

    // Can be called when nothing runs: the id is then -1 and only the URL is cleared. Called from
    // stopLiveStream, from SimCam::stop() and from the destructor.
    void stopLive()
    {
        if (rtspPid > 0) {
            ::kill(rtspPid, SIGTERM);
            // Waiting reaps the child, so no zombie is left, and its port is free again by the
            // time this returns. Until it is reaped its id cannot pass to another process, so the
            // kill above hits the right one even if the peer has already exited.
            int status = 0;
            ::waitpid(rtspPid, &status, 0);
        }
        rtspPid = -1;
        liveUrl.clear();
    }

    // Starts the RTSP test peer on the clip and reads the address it prints.
    bool startLive()
    {
        // A second start keeps the running peer, so the caller gets the same URL again.
        if (rtspPid > 0)
            return true;
        if (options.media.empty() || options.rtspServer.empty())
            return false;
        // The pipe carries the peer's standard output. O_CLOEXEC keeps both original ends out of
        // the child; the copy that dup2 makes on descriptor 1 does not carry the flag and survives
        // the exec.
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args{
            options.rtspServer, "--address", options.listenAddress, "--port", std::to_string(options.streamPort),
            options.media};
        // posix_spawn takes mutable char pointers, and these point into the strings of args. args
        // must therefore stay unchanged and alive until the spawn has returned.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        // The argument array has to end with a null pointer.
        argv.push_back(nullptr);
        pid_t pid = -1;
        // The result is the error number itself, 0 for success; errno is not the thing to read
        // here. The write end is closed next in either case: while we held it open, a peer that
        // died early would never show up as end of file on the read end.
        const int rc = ::posix_spawn(&pid, options.rtspServer.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            return false;
        }
        std::string line;
        // One deadline for the whole wait. The time left is worked out anew on each round, so
        // output arriving in small pieces cannot stretch it beyond 15 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        // A pipe may hand over the line in parts, so reading goes on until a newline is in.
        // Timeout, end of file and errors just leave the loop, and the missing newline then marks
        // the failure below.
        while (line.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
                break;
            char buf[256];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            line.append(buf, std::size_t(n));
        }
        ::close(out[0]);
        const std::size_t end = line.find('\n');
        if (end == std::string::npos || line.compare(0, 7, "rtsp://") != 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            return false;
        }
        // Stored only once the peer is known to listen, so rtspPid > 0 goes together with a usable
        // liveUrl.
        rtspPid = pid;
        liveUrl = line.substr(0, end) + "stream";
        return true;
    }
};

namespace {

// Marks a failed call with the reason the camera gives for it.
class SimController : public pb::RpcController {
public:
    // Calls complete before CallMethod returns, so the cancel methods of this interface have
    // nothing to do. dispatch() makes a fresh controller for every call and does not rely on
    // Reset().
    void Reset() override { failed = false; }
    bool Failed() const override { return failed; }
    std::string ErrorText() const override { return text; }
    void StartCancel() override {}
    void SetFailed(const std::string &reason) override { fail(reason, rpc::RPC_FAILED); }
    bool IsCanceled() const override { return false; }
    void NotifyOnCancel(pb::Closure *) override {}
    // Beyond the text that SetFailed() takes, this records the error reason that dispatch() copies
    // into the reply. Once failed is set, the response message is not sent, whatever a method has
    // put in it.
    void fail(const std::string &t, rpc::ErrorReason r)
    {
        failed = true;
        text = t;
        reason = r;
    }
    bool failed = false;
    std::string text;
    rpc::ErrorReason reason = rpc::RPC_FAILED;
};

// The service methods run their closure before they return, and dispatch() builds the reply after
// CallMethod, so completion needs no action. It lives on dispatch()'s stack, which is why Run()
// must not delete it.
struct NoopClosure : pb::Closure {
    void Run() override {}
};

// The gate at the start of the service methods. On false the controller already carries the
// refusal, and the method only has to run its closure. It compares with the current code, so after
// setPassword the old one is refused from the next call on.
bool allowed(SimCam::State *s, pb::RpcController *c, const std::string &password)
{
    if (password == s->code)
        return true;
    // The downcast holds because dispatch() is the one caller here and passes a SimController.
    static_cast<SimController *>(c)->fail("Access denied", rpc::SECURITY_ERROR);
    return false;
}

// Answers from the configured network list; joining one changes State::joined, which getCamera
// then reports as the ssid.
class Wifi : public WifiService {
public:
    explicit Wifi(SimCam::State *s)
        : s(s)
    {}
    void getWifiNetworks(pb::RpcController *c, const WifiRequest *rq, WifiResponse *rs, pb::Closure *done) override
    {
        if (allowed(s, c, rq->password())) {
            std::int64_t stamp = 1700000000000;
            for (const WifiNet &n : s->options.networks) {
                WifiNetwork *w = rs->add_networks();
                w->set_ssid(n.ssid);
                // A network without details is listed by name alone, so a client sees the optional
                // fields unset.
                if (n.details) {
                    // The entry is already added at this point, so networks_size() counts it: the
                    // first network ends in 11, the second in 12. Networks without details advance
                    // the number too.
                    w->set_bssid("02:00:00:00:00:" + std::to_string(10 + rs->networks_size()));
                    w->set_capabilities(n.password.empty() ? "[ESS]" : "[WPA2-PSK-CCMP][ESS]");
                    w->set_level(n.level);
                    w->set_frequency(2412);
                    w->set_timestamp(stamp++);
                }
            }
        }
        done->Run();
    }
    void connectWifiNetwork(pb::RpcController *c, const WifiConnectRequest *rq, WifiConnectResponse *rs,
                            pb::Closure *done) override
    {
        // Name and password must match the same list entry. An open network has an empty password
        // in the list, so it is joined with an empty one. An unknown name and a wrong password
        // give the same answer, connected = false, and not a failed call.
        if (allowed(s, c, rq->password())) {
            bool ok = false;
            for (const WifiNet &n : s->options.networks)
                if (n.ssid == rq->network().ssid() && n.password == rq->networkpassword())
                    ok = true;
            rs->set_connected(ok);
            if (ok) {
                s->joined = rq->network().ssid();
                rs->set_ip(s->options.ip);
            }
        }
        done->Run();
    }

private:
    SimCam::State *s;
};

// Camera identity, settings, live stream and previews. Its refusals travel as result codes inside
// a normal response, while a wrong password fails the call itself.
class Cam : public CameraService {
public:
    explicit Cam(SimCam::State *s)
        : s(s)
    {}
    void getCameraId(pb::RpcController *c, const GetCameraIdRequest *rq, GetCameraIdResponse *rs,
                     pb::Closure *done) override
    {
        if (allowed(s, c, rq->password())) {
            // The order of these checks decides which error is seen. An unreachable cloud wins
            // over a wrong account, and with an account configured an empty login counts as a
            // wrong one; ERROR_UNKNOWN for an empty login appears only when no account is
            // configured. Without a cloud URL the id held in State is handed out with no network
            // traffic.
            if (!s->cloudReachable) {
                rs->set_result(GetCameraIdResponse::ERROR_NETWORK);
            } else if (!s->options.accountLogin.empty()
                       && (rq->cloudlogin() != s->options.accountLogin
                           || rq->cloudpassword() != s->options.accountPassword)) {
                rs->set_result(GetCameraIdResponse::ERROR_SECURITY);
            } else if (rq->cloudlogin().empty()) {
                rs->set_result(GetCameraIdResponse::ERROR_UNKNOWN);
            } else if (!s->options.cloudUrl.empty()) {
                registerWithCloud(*rq, rs);
            } else {
                rs->set_result(GetCameraIdResponse::SUCCESS);
                rs->set_cameraid(s->cameraId);
            }
        }
        done->Run();
    }
    // The camera signs in to the cloud itself with the account it was given
    // and takes the id the cloud gives it.
    void registerWithCloud(const GetCameraIdRequest &rq, GetCameraIdResponse *rs)
    {
        httplib::Client cloud(s->options.cloudUrl);
        // The call runs with m_mutex held, so accessors such as code() wait until the cloud
        // answers. These timeouts keep that wait short.
        cloud.set_connection_timeout(3);
        cloud.set_read_timeout(5);
        // Without a configured serial one is built from the configured id, not from the current
        // one: id 42 gives "ZSC42". Registering again therefore presents the same serial even
        // after the cloud has assigned another id.
        const std::string serial =
            s->options.serial.empty() ? "ZSC" + std::to_string(s->options.cameraId) : s->options.serial;
        const httplib::Params form{{"username", rq.cloudlogin()},
                                   {"password", rq.cloudpassword()},
                                   {"serial", serial},
                                   {"title", s->title},
                                   {"ip", s->options.ip}};
        const auto reply = cloud.Post("/api/cameras/register", form);
        // A false reply means no HTTP answer came at all, which is a network error; status codes
        // are sorted out further down.
        if (!reply) {
            rs->set_result(GetCameraIdResponse::ERROR_NETWORK);
            return;
        }
        // The body is searched as text and not parsed as JSON, and the first "id": found is taken.
        // The pattern is 5 characters long, hence key + 5 below; strtoul skips blanks and stops at
        // the first non-digit, so {"id": 42,"x":1} gives 42.
        const std::size_t key = reply->body.find("\"id\":");
        if ((reply->status == 200 || reply->status == 201) && key != std::string::npos) {
            s->cameraId = std::uint32_t(std::strtoul(reply->body.c_str() + key + 5, nullptr, 10));
            rs->set_result(GetCameraIdResponse::SUCCESS);
            rs->set_cameraid(s->cameraId);
        } else {
            // A 200 or 201 without an id also ends here, as ERROR_UNKNOWN, and leaves the old
            // camera id in place.
            rs->set_result(reply->status == 401 ? GetCameraIdResponse::ERROR_SECURITY
                                                : GetCameraIdResponse::ERROR_UNKNOWN);
        }
    }
    void getCamera(pb::RpcController *c, const GetCameraRequest *rq, GetCameraResponse *rs, pb::Closure *done) override
    {
        if (allowed(s, c, rq->password())) {
            Camera *cam = rs->mutable_camera();
            Camera::Settings *st = cam->mutable_settings();
            st->set_microphone(s->microphone);
            st->set_gyroscope(s->gyroscope);
            st->set_sleep(s->sleep);
            st->set_speaker(s->speaker);
            st->set_timezone(s->timezone);
            if (!s->joined.empty())
                st->set_ssid(s->joined);
            // Mode 1 is reported as SECURITY and any other number as EVENT.
            cam->set_mode(s->mode == 1 ? Camera::SECURITY : Camera::EVENT);
            cam->set_title(s->title);
            cam->set_cameraid(s->cameraId);
            cam->set_ip(s->options.ip);
        }
        done->Run();
    }
    void updateCamera(pb::RpcController *c, const UpdateCameraRequest *rq, UpdateCameraResponse *rs,
                      pb::Closure *done) override
    {
        if (allowed(s, c, rq->password())) {
            // Only fields present in the request are applied, so a client can change one setting
            // without knowing the others. SUCCESS is given for an empty request as well.
            if (rq->has_timezone())
                s->timezone = rq->timezone();
            if (rq->has_microphone())
                s->microphone = rq->microphone();
            if (rq->has_sleep())
                s->sleep = rq->sleep();
            if (rq->has_speaker())
                s->speaker = rq->speaker();
            if (rq->has_mode())
                s->mode = rq->mode();
            rs->set_result(UpdateCameraResponse::SUCCESS);
        }
        done->Run();
    }
    void startLiveStream(pb::RpcController *c, const StartLiveStreamRequest *rq, StartLiveStreamResponse *rs,
                         pb::Closure *done) override
    {
        if (allowed(s, c, rq->password())) {
            // Having no clip is told apart from a peer that failed to start: ERROR_NO_IP for the
            // first, ERROR_UNKNOWN for the second. startLive() may take up to its 15 seconds, and
            // the answer waits for it.
            if (s->options.media.empty()) {
                rs->set_result(StartLiveStreamResponse::ERROR_NO_IP);
            } else if (!s->startLive()) {
                rs->set_result(StartLiveStreamResponse::ERROR_UNKNOWN);
            } else {
                rs->set_result(StartLiveStreamResponse::SUCCESS);
                rs->set_url(s->liveUrl);
            }
        }
        done->Run();
    }
    void stopLiveStream(pb::RpcController *c, const StopLiveStreamRequest *rq, StopLiveStreamResponse *,
                        pb::Closure *done) override
    {
        if (allowed(s, c, rq->password()))
            s->stopLive();
        done->Run();
    }
    void getPreview(pb::RpcController *c, const GetPreviewRequest *rq, GetPreviewResponse *rs,
                    pb::Closure *done) override
    {
        if (allowed(s, c, rq->password())) {
            // The index only shapes the URL, for example ".../preview/3.jpg" for index 3; the
            // preview server returns the same file for any number.
            if (s->previewUrl.empty()) {
                rs->set_result(GetPreviewResponse::ERROR_UNKNOWN);
            } else {
                rs->set_result(GetPreviewResponse::SUCCESS);
                rs->set_url(s->previewUrl + std::to_string(rq->index()) + ".jpg");
            }
        }
        done->Run();
    }

private:
    SimCam::State *s;
};

class Access : public AccessControlService {
public:
    explicit Access(SimCam::State *s)
        : s(s)
    {}
    void setPassword(pb::RpcController *c, const SetPasswordRequest *rq, SetPasswordResponse *,
                     pb::Closure *done) override
    {
        if (allowed(s, c, rq->password())) {
            // An empty password is refused through the controller because the response has no
            // result that this method sets. The old code then stays valid.
            if (rq->newpassword().empty())
                static_cast<SimController *>(c)->fail("Invalid password", rpc::RPC_FAILED);
            else
                s->code = rq->newpassword();
        }
        done->Run();
    }

private:
    SimCam::State *s;
};

// After the reboot that ends an upgrade, a camera signed in to a cloud
// tells it the firmware it now runs, so the account's camera list no longer
// offers the update.
void reportFirmwareToCloud(const SimCam::State &s)
{
    // An empty URL means the camera belongs to no cloud, so there is nothing to report.
    if (s.options.cloudUrl.empty())
        return;
    httplib::Client cloud(s.options.cloudUrl);
    cloud.set_connection_timeout(3);
    cloud.set_read_timeout(5);
    const httplib::Params form{{"id", std::to_string(s.cameraId)}, {"code", s.code}, {"version", s.firmwareVersion}};
    const auto reply = cloud.Post("/api/cameras/firmware", form);
    // A report that fails is only printed, with -1 when no HTTP answer came. The upgrade has
    // finished by then and is not undone.
    if (!reply || reply->status != 200)
        std::fprintf(stderr, "zd-simcam: the cloud did not take the firmware report (%d)\n",
                     reply ? reply->status : -1);
}

// A small state machine driven by the client: upgrade() starts it, and each permitted getStatus()
// reports the current state and then moves it on. No timer is involved, so a polling client meets
// the states in a fixed sequence.
class Fota : public FotaService {
public:
    explicit Fota(SimCam::State *s)
        : s(s)
    {}
    void getStatus(pb::RpcController *c, const GetStatusRequest *rq, GetStatusResponse *rs, pb::Closure *done) override
    {
        if (allowed(s, c, rq->password())) {
            const SimCamOptions &o = s->options;
            // The option holds a plain number and is cast unchecked, so a test can choose any
            // result code. It does not stop the state from advancing.
            rs->set_result(ZelvoRPC::Result(o.firmwareStatusResult));
            if (!o.firmwareMessage.empty())
                rs->set_message(o.firmwareMessage);
            rs->set_currentversion(s->firmwareVersion);
            rs->set_newversion(o.firmwareNew);
            // State and version are written before advance() runs, so the reply shows where the
            // upgrade stood when the call came in. The new state appears in the next reply.
            rs->set_state(GetStatusResponse::State(s->firmwareState));
            // With "both" the two error fields are set in every status reply, whatever the state.
            // advance() does not know this value and follows the normal path.
            if (o.firmwareFailure == "both") {
                rs->set_downloaderror(GetStatusResponse::NO_NETWORK);
                rs->set_upgradeerror(GetStatusResponse::FAILED_MD5);
            }
            advance(rs);
        }
        done->Run();
    }
    void upgrade(pb::RpcController *c, const UpgradeRequest *rq, UpgradeResponse *rs, pb::Closure *done) override
    {
        if (allowed(s, c, rq->password())) {
            // Counted before any outcome is decided, so calls refused by a configured result or by
            // the state are included; calls with a wrong password are not.
            ++s->upgradeCalls;
            if (!s->options.firmwareMessage.empty())
                rs->set_message(s->options.firmwareMessage);
            // A configured non-zero result is returned as it is and leaves the state untouched.
            if (s->options.firmwareUpgradeResult != 0) {
                rs->set_result(ZelvoRPC::Result(s->options.firmwareUpgradeResult));
            } else if (s->firmwareState == 1 || s->firmwareState == 3) {
                s->firmwareState = 2;
                rs->set_result(ZelvoRPC::SUCCESS);
            } else {
                rs->set_result(ZelvoRPC::ERROR_INVALID_STATE);
            }
        }
        done->Run();
    }

private:
    // The upgrade moves on by one step per status call that reported it.
    void advance(GetStatusResponse *rs)
    {
        const std::string &failure = s->options.firmwareFailure;
        switch (s->firmwareState) {
        case GetStatusResponse::DOWNLOADING:
            // A failed download is seen once: this reply still says DOWNLOADING but carries the
            // error, and the next one says UPDATE_AVAILABLE, from where the client may try again.
            if (failure == "download") {
                rs->set_downloaderror(GetStatusResponse::NO_NETWORK);
                s->firmwareState = GetStatusResponse::UPDATE_AVAILABLE;
            } else {
                s->firmwareState = GetStatusResponse::READY_TO_UPGRADE;
            }
            break;
        case GetStatusResponse::READY_TO_UPGRADE: s->firmwareState = GetStatusResponse::UPGRADING; break;
        case GetStatusResponse::UPGRADING:
            // Failure takes one more step here than for a download. UPGRADE_FAILED is reported in
            // the next reply together with its error, and only then does the state return to
            // UPDATE_AVAILABLE.
            if (failure == "upgrade") {
                s->firmwareState = GetStatusResponse::UPGRADE_FAILED;
            } else {
                // The reply being built is still sent, because handle() tests rebootLeft before it
                // reads a request. With firmwareRebootCalls = 2 the next two connections are
                // dropped and the third is answered, now with the new version and NO_UPDATE.
                s->rebootLeft = s->options.firmwareRebootCalls;
                s->firmwareVersion = s->options.firmwareNew;
                s->firmwareState = GetStatusResponse::NO_UPDATE;
                // Must follow the version change above, since the report sends s.firmwareVersion.
                reportFirmwareToCloud(*s);
            }
            break;
        case GetStatusResponse::UPGRADE_FAILED:
            rs->set_upgradeerror(GetStatusResponse::FAILED_CHECK_PACKAGE);
            s->firmwareState = GetStatusResponse::UPDATE_AVAILABLE;
            break;
        // In the remaining states a status call changes nothing, so polling an idle camera has no
        // side effect.
        default: break;
        }
    }

    SimCam::State *s;
};

// Stores the infrared settings; irLed also steers the readings that the status call of
// SystemService gives.
class Light : public LightService {
public:
    explicit Light(SimCam::State *s)
        : s(s)
    {}
    void getSettings(pb::RpcController *c, const GetSettingsRequest *rq, GetSettingsResponse *rs,
                     pb::Closure *done) override
    {
        if (allowed(s, c, rq->password())) {
            rs->set_autoenabled(s->irAuto);
            rs->set_irledenabled(s->irLed);
            rs->set_daythreshold(s->dayThreshold);
            rs->set_nightthreshold(s->nightThreshold);
        }
        done->Run();
    }
    void setSettings(pb::RpcController *c, const SetSettingsRequest *rq, SetSettingsResponse *rs,
                     pb::Closure *done) override
    {
        if (allowed(s, c, rq->password())) {
            // Unlike updateCamera, this replaces all four values without asking whether they were
            // sent. A field left out of the request therefore resets its setting to the field's
            // protobuf default.
            s->irAuto = rq->autoenabled();
            s->irLed = rq->ledstatus();
            s->dayThreshold = rq->daythreshold();
            s->nightThreshold = rq->nightthreshold();
            rs->set_applied(true);
        }
        done->Run();
    }

private:
    SimCam::State *s;
};

// Gives mostly constant readings, so a client's display can be compared with known values; time,
// time zone and the two infrared fields follow the real clock and State.
class Sys : public SystemService {
public:
    explicit Sys(SimCam::State *s)
        : s(s)
    {}
    void getStatus(pb::RpcController *c, const SystemStatusRequest *rq, SystemStatusResponse *rs,
                   pb::Closure *done) override
    {
        if (allowed(s, c, rq->password())) {
            // Reads as dark while the infrared LED is on and as bright while it is off.
            rs->set_illuminance(s->irLed ? 3.5f : 120.0f);
            rs->set_irledon(s->irLed);
            rs->set_cputemperature(48.5f);
            rs->set_cpuload(0.25f);
            rs->set_cpufrequency(1200.0f);
            // 8 GiB in bytes, with 5 GiB of it free on the next line. The ull suffix is needed
            // because 8 << 30 does not fit a 32-bit int.
            rs->set_intstoragetotal(8ull << 30);
            rs->set_intstorageavailable(5ull << 30);
            rs->set_datetime(std::uint64_t(std::time(nullptr)));
            rs->set_timezone(s->timezone);
            rs->set_timesyncmode(SystemStatusResponse::NTP);
        }
        done->Run();
    }

private:
    SimCam::State *s;
};

// Takes the descriptor by reference and sets it to -1, so closing twice does nothing. This matters
// because the kernel reuses numbers: a second close() could hit a descriptor opened in between.
void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// send() may accept only part of the data, so the loop goes on from where it stopped. False means
// the peer is gone or the socket failed, with an unknown part already sent.
bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing to a client that has hung up would raise SIGPIPE and by
        // default end the whole process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

} // namespace

SimCam::SimCam(SimCamOptions options)
    : m_options(std::move(options))
    , m_state(new State)
{
    // The options are copied whole for the services to read; values that calls may change are then
    // copied into fields of their own, so the configured ones remain available.
    m_state->options = m_options;
    m_state->code = m_options.code;
    m_state->mode = m_options.mode;
    m_state->title = m_options.title;
    m_state->firmwareState = m_options.firmwareState;
    m_state->firmwareVersion = m_options.firmwareVersion;
    m_state->cameraId = m_options.cameraId;
    m_state->cloudReachable = m_options.cloudReachable;
    // The services keep this raw pointer, so the State object must stay the same one for as long
    // as they exist.
    State *s = m_state.get();
    m_services.emplace_back(new Wifi(s));
    m_services.emplace_back(new Cam(s));
    m_services.emplace_back(new Access(s));
    m_services.emplace_back(new Fota(s));
    m_services.emplace_back(new Light(s));
    m_services.emplace_back(new Sys(s));
}

SimCam::~SimCam()
{
    // Joins the threads, which use this object; destroying a std::thread that is still joinable
    // would terminate the program.
    stop();
}

bool SimCam::start()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared before the threads start. Left over from an earlier stop(), it would make a held
        // request close its connection at once.
        m_stopping = false;
    }
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port, which getsockname() below reads back into addr.
    addr.sin_port = htons(std::uint16_t(m_options.port));
    socklen_t len = sizeof addr;
    if (::inet_pton(AF_INET, m_options.listenAddress.c_str(), &addr.sin_addr) != 1) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = "not an IPv4 address: " + m_options.listenAddress;
        closeFd(m_listenFd);
        return false;
    }
    // Order matters: the socket is bound before its port can be read back, and the wake pipe has
    // to exist before any thread polls it.
    if (::bind(m_listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(m_listenFd, 16) != 0
        || ::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&addr), &len) != 0
        || ::pipe2(m_wake, O_CLOEXEC) != 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = std::string("cannot listen: ") + std::strerror(errno);
        closeFd(m_listenFd);
        return false;
    }
    m_port = ntohs(addr.sin_port);
    // Comes before the serving thread so that previewUrl is in place for the first getPreview
    // call, and can be written without the lock.
    if (!m_options.previewFile.empty() && !startPreviewServer()) {
        closeFd(m_listenFd);
        return false;
    }
    // A negative talkPort means no talk listener, and 0 takes a free port.
    if (m_options.talkPort >= 0) {
        m_talkFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(m_talkFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Reuses the address already parsed and changes only the port.
        sockaddr_in talk = addr;
        talk.sin_port = htons(std::uint16_t(m_options.talkPort));
        // getsockname() reads this length and writes it back, so it is set again for the second
        // call.
        len = sizeof talk;
        if (::bind(m_talkFd, reinterpret_cast<sockaddr *>(&talk), sizeof talk) != 0 || ::listen(m_talkFd, 4) != 0
            || ::getsockname(m_talkFd, reinterpret_cast<sockaddr *>(&talk), &len) != 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_error = std::string("cannot listen for talk: ") + std::strerror(errno);
            closeFd(m_talkFd);
            closeFd(m_listenFd);
            return false;
        }
        m_talkPort = ntohs(talk.sin_port);
        m_talkThread = std::thread([this] { serveTalk(); });
    }
    // Started last, when everything that a request may refer to is ready.
    m_thread = std::thread([this] { serve(); });
    return true;
}

bool SimCam::startPreviewServer()
{
    m_preview = std::make_unique<httplib::Server>();
    const std::string file = m_options.previewFile;
    // The file is read anew for each request, so replacing it on disk changes the next preview.
    // The name is copied into the handler, which runs on the HTTP server's threads.
    m_preview->Get(R"(/preview/(\d+)\.jpg)", [this, file](const httplib::Request &, httplib::Response &res) {
        ++m_previewRequests;
        std::ifstream in(file, std::ios::binary);
        std::stringstream body;
        body << in.rdbuf();
        res.set_content(body.str(), "image/jpeg");
    });
    // Binding is separate from listening so that the port is known, and can go into the URL,
    // before the thread starts. Connections are taken only once listen_after_bind() runs.
    m_previewPort = m_preview->bind_to_any_port(m_options.listenAddress.c_str());
    if (m_previewPort <= 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = "cannot listen for previews";
        m_preview.reset();
        return false;
    }
    m_state->previewUrl = "http://" + m_options.listenAddress + ":" + std::to_string(m_previewPort) + "/preview/";
    m_previewThread = std::thread([this] { m_preview->listen_after_bind(); });
    return true;
}

// Serves one talk client at a time, in both directions at once: it counts the sound coming in
// while sending a steady tone back. Returning is left to the wake pipe, apart from a poll()
// failure while waiting for a client.
void SimCam::serveTalk()
{
    // 50 ms of a 440 Hz tone at 22050 Hz, mono, signed 16-bit little-endian.
    std::string tone;
    // 22050 samples a second times 0.05 s is 1102.5, cut to 1102 samples or 2204 bytes. The low
    // byte goes first on any host, because the sample is split by hand.
    for (int i = 0; i < 1102; ++i) {
        const auto v = std::int16_t(8000 * std::sin(2 * M_PI * 440 * i / 22050.0));
        tone.push_back(char(v & 0xFF));
        tone.push_back(char((v >> 8) & 0xFF));
    }
    for (;;) {
        // revents starts at 0, so after an interrupted poll() neither test below fires and the
        // loop simply polls again.
        pollfd p[2] = {{m_talkFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        // The byte in the wake pipe is looked at but never read. It stays there for the other
        // thread that polls the same pipe, so one write stops both.
        if (p[1].revents)
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        // Non-blocking, so that a client which does not read its tone cannot stall the receiving
        // side.
        const int fd = ::accept4(m_talkFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_talk.connections;
            // The header belongs to the current connection, while connections and pcmBytes add up
            // over all of them.
            m_talk.header.clear();
        }
        auto nextTone = std::chrono::steady_clock::now();
        for (bool open = true; open;) {
            // The 20 ms limit lets the loop come round for the next tone even when the client
            // sends nothing; it is shorter than the 50 ms a tone lasts.
            pollfd q[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            ::poll(q, 2, 20);
            if (q[1].revents) {
                ::close(fd);
                return;
            }
            if (q[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[8192];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                // 0 is an orderly close by the client. EAGAIN and EINTR only mean there is nothing
                // to read right now, so the connection stays open.
                if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
                    open = false;
                } else if (n > 0) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    std::size_t used = 0;
                    // The first 8 bytes of a connection go to the header, however they are split.
                    // Reads of 5 and then 10 bytes give 5 + 3 to the header and 7 to pcmBytes.
                    while (m_talk.header.size() < 8 && used < std::size_t(n))
                        m_talk.header.push_back(buf[used++]);
                    m_talk.pcmBytes += n - ssize_t(used);
                }
            }
            if (open && std::chrono::steady_clock::now() >= nextTone) {
                (void)!::send(fd, tone.data(), tone.size(), MSG_NOSIGNAL);
                // Moves on from the planned time and not from now, so a late round is made up for
                // and the tone keeps its average rate. A send that finds the buffer full is not
                // repeated.
                nextTone += std::chrono::milliseconds(50);
            }
        }
        ::close(fd);
    }
}

// Returns a copy taken under the lock, so header and counters belong to the same moment even while
// serveTalk() is running.
TalkRecord SimCam::talk() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_talk;
}

// True once a request caught by Fault::Hold has been read and recorded, so frames() already
// contains it. A test waits for this before it calls releaseHeld().
bool SimCam::holding() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_holding;
}

// Lets a held request go on to be answered. handle() clears m_released when a hold begins, so
// releasing before holding() is true has no effect on the later hold.
void SimCam::releaseHeld()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_heldChanged.notify_all();
}

// Can be called more than once: joined threads are no longer joinable and closed descriptors are
// -1. It waits for the request in progress to finish, and must not be called with m_mutex held,
// since the threads need that lock to end.
void SimCam::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Comes first because the serving thread may be waiting in a held request, where it does
        // not look at the wake pipe. Without this the join below would never return.
        m_stopping = true;
        m_heldChanged.notify_all();
    }
    if (m_thread.joinable()) {
        // One byte is enough for both threads, as neither reads it. The pipe is closed further
        // down, and start() makes a new one without it.
        const char c = 'q';
        (void)!::write(m_wake[1], &c, 1);
        m_thread.join();
    }
    if (m_talkThread.joinable())
        m_talkThread.join();
    if (m_preview) {
        // Makes listen_after_bind() return so that its thread can be joined; only then may the
        // server object go.
        m_preview->stop();
        if (m_previewThread.joinable())
            m_previewThread.join();
        m_preview.reset();
    }
    // Closed after the joins, so no thread can still be polling a number that the kernel has given
    // to something else.
    closeFd(m_talkFd);
    closeFd(m_listenFd);
    closeFd(m_wake[0]);
    closeFd(m_wake[1]);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Connections kept by Fault::Hang see their end only here.
    for (int &fd : m_hung)
        closeFd(fd);
    m_hung.clear();
    m_state->stopLive();
}

// Tells why start() returned false.
std::string SimCam::error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

// Applies to the next connections that are accepted, not to one already being handled. 2 affects
// two connections, 0 none, and a negative count goes on until the fault is set anew.
void SimCam::setFault(Fault fault, int connections)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fault = fault;
    m_faultLeft = connections;
}

// The bytes are sent as they are, with no length prefix added, so they must include one if the
// client is to see a frame. It replaces any fault set earlier and lasts for one connection.
void SimCam::setCannedAnswer(const std::string &bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fault = Fault::Canned;
    m_faultLeft = 1;
    m_canned = bytes;
}

// Called once per connection, before the request is read, so one that sends no valid request uses
// up a turn as well. A count of 2 goes 2, 1, 0, and from then on None is returned although m_fault
// keeps its value.
Fault SimCam::takeFault()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fault == Fault::None || m_faultLeft == 0)
        return Fault::None;
    if (m_faultLeft > 0)
        --m_faultLeft;
    return m_fault;
}

// The code now in force, which differs from the configured one after a successful setPassword.
std::string SimCam::code() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state->code;
}

std::string SimCam::joinedNetwork() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state->joined;
}

// Copies the record, so the caller can walk it while further requests arrive. Oldest first;
// handle() drops the oldest ones in a long session.
std::vector<FrameRecord> SimCam::frames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

std::string SimCam::liveUrl() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state->liveUrl;
}

// Affects getCameraId, which then answers ERROR_NETWORK without contacting anything.
void SimCam::setCloudReachable(bool reachable)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state->cloudReachable = reachable;
}

// Sets the id given out when no cloud URL is configured. A later registration with a cloud
// overwrites it.
void SimCam::setCameraId(std::uint32_t id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state->cameraId = id;
}

int SimCam::firmwareState() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state->firmwareState;
}

std::string SimCam::firmwareVersion() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state->firmwareVersion;
}

int SimCam::upgradeCalls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state->upgradeCalls;
}

// Runs on m_thread until the wake pipe becomes readable. Requests are handled right here, so the
// next client waits in the listen queue until the current one is done.
void SimCam::serve()
{
    for (;;) {
        pollfd p[2] = {{m_listenFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents)
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        // The accepted socket stays blocking, unlike the talk socket: reads are limited by poll()
        // in readFrame().
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_accepted;
        handle(fd);
    }
}

// Owns fd and closes it on every way out except Fault::Hang, where m_hung takes it over until
// stop().
void SimCam::handle(int fd)
{
    {
        // Rebooting after an upgrade: the connection is dropped unanswered.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state->rebootLeft > 0) {
            --m_state->rebootLeft;
            ::close(fd);
            return;
        }
    }
    // Taken after the reboot check, so connections dropped by a reboot do not use up a fault.
    const Fault fault = takeFault();
    // The request is not even read: the client finds a connection that stays open and silent.
    if (fault == Fault::Hang) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hung.push_back(fd);
        return;
    }
    // Without TCP_NODELAY the kernel could hold back a small piece and join it to the next, and
    // the client would not see the answer arrive in parts.
    if (fault == Fault::SplitWrites || fault == Fault::Canned) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    FrameRecord frame;
    if (!readFrame(fd, &frame)) {
        ::close(fd);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A long demo session must not grow without end: tests read only
        // the recent requests.
        constexpr std::size_t kKeptFrames = 10000;
        // Drops 1000 at once when 10000 are held, leaving 9001 after the push, so the costly shift
        // of the vector happens only once per 1000 requests.
        if (m_frames.size() >= kKeptFrames)
            m_frames.erase(m_frames.begin(), m_frames.begin() + kKeptFrames / 10);
        m_frames.push_back(frame);
    }
    // The form shown is the prefix form readFrame() settled on. Flushing makes each line appear at
    // once when the output goes to a pipe.
    if (m_options.trace) {
        std::printf("call %s %s %s\n", frame.service.c_str(), frame.method.c_str(), frame.form.c_str());
        std::fflush(stdout);
    }
    // The request has been read and recorded but not carried out, so the camera's state is
    // unchanged.
    if (fault == Fault::CloseEarly) {
        ::close(fd);
        return;
    }
    if (fault == Fault::Hold) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_holding = true;
        m_released = false;
        // wait() gives up the lock while it sleeps, so holding(), releaseHeld() and stop() can get
        // in. The condition is tested again on every wake-up, which covers spurious ones.
        m_heldChanged.wait(lock, [this] { return m_released || m_stopping; });
        m_holding = false;
        // When stopping, the held request is neither carried out nor answered. After a release,
        // dispatch() runs it against the state as it is then, not as it was when the request came
        // in.
        if (m_stopping) {
            lock.unlock();
            ::close(fd);
            return;
        }
    }
    rpc::Response reply;
    // Gives the same error as a wrong password does, but without calling the service, so even a
    // correct password is refused.
    if (fault == Fault::Refuse) {
        reply.set_error("Access denied");
        reply.set_error_reason(rpc::SECURITY_ERROR);
        writeAnswer(fd, reply.SerializeAsString(), fault);
    } else {
        writeAnswer(fd, dispatch(frame), fault);
    }
    ::close(fd);
}

bool SimCam::readFrame(int fd, FrameRecord *frame)
{
    // The request's prefix form is not announced: take the first reading of
    // the bytes received so far that spans them exactly and holds a whole
    // Request.
    static const std::pair<rpc::RequestPrefixForm, const char *> forms[] = {
        {rpc::RequestPrefixForm::RawByte, "raw1"},
        {rpc::RequestPrefixForm::RawFourBytes, "raw4"},
        {rpc::RequestPrefixForm::Varint, "varint"},
    };
    std::string buf;
    // The limit covers the whole request, so a client sending byte by byte does not get 10 seconds
    // for each.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The extra 4 bytes leave room for the longest raw prefix in front of a full-sized request.
    while (buf.size() <= rpc::kFrameBufferSize + 4) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
            return false;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buf.append(chunk, std::size_t(n));
        const auto *data = reinterpret_cast<const unsigned char *>(buf.data());
        for (const auto &form : forms) {
            std::size_t prefixSize = 0;
            std::uint32_t length = 0;
            // The sizes must match exactly. A partial request fails this and waits for more bytes,
            // and bytes beyond the request make it fail as well, so a connection carries a single
            // request.
            if (!rpc::decodeRequestLength(form.first, data, buf.size(), &prefixSize, &length)
                || prefixSize + length != buf.size())
                continue;
            rpc::Request request;
            // Guards against a wrong form whose length fits by chance. Where several forms would
            // fit, the earlier one in the table is recorded.
            if (!request.ParseFromArray(buf.data() + prefixSize, int(length)))
                continue;
            frame->prefix = buf.substr(0, prefixSize);
            frame->form = form.second;
            frame->service = request.service_name();
            frame->method = request.method_name();
            frame->requestProto = request.request_proto();
            return true;
        }
    }
    return false;
}

// Finds the method through protobuf's descriptors, so a new service only has to be added in the
// constructor. Every outcome, errors included, comes back as a serialized Response for
// writeAnswer().
std::string SimCam::dispatch(const FrameRecord &frame)
{
    rpc::Response reply;
    pb::Service *service = nullptr;
    // The name has to be the full one, package included, exactly as the request spells it.
    for (const auto &s : m_services)
        if (s->GetDescriptor()->full_name() == frame.service)
            service = s.get();
    const pb::MethodDescriptor *method = service ? service->GetDescriptor()->FindMethodByName(frame.method) : nullptr;
    if (!service) {
        reply.set_error("Service not found");
        reply.set_error_reason(rpc::SERVICE_NOT_FOUND);
        return reply.SerializeAsString();
    }
    if (!method) {
        reply.set_error("Method not found");
        reply.set_error_reason(rpc::METHOD_NOT_FOUND);
        return reply.SerializeAsString();
    }
    // The prototypes give messages of the right type for the method, which this code knows only by
    // name.
    std::unique_ptr<pb::Message> request(service->GetRequestPrototype(method).New());
    std::unique_ptr<pb::Message> response(service->GetResponsePrototype(method).New());
    if (!request->ParseFromString(frame.requestProto)) {
        reply.set_error("Invalid request");
        reply.set_error_reason(rpc::BAD_REQUEST_PROTO);
        return reply.SerializeAsString();
    }
    SimController controller;
    NoopClosure done;
    {
        // The one lock around a whole call; the services and State rely on it and take none.
        // Accessors called from another thread therefore see the state before or after a call, not
        // halfway through.
        std::lock_guard<std::mutex> lock(m_mutex);
        service->CallMethod(method, &controller, request.get(), response.get(), &done);
    }
    if (controller.failed) {
        reply.set_error(controller.text);
        reply.set_error_reason(controller.reason);
    } else {
        reply.set_response_proto(response->SerializeAsString());
    }
    return reply.SerializeAsString();
}

// Sends the answer in the shape the fault asks for. Results of writeAll() are not looked at,
// because handle() closes the connection next either way.
void SimCam::writeAnswer(int fd, const std::string &body, Fault fault)
{
    if (fault == Fault::Canned) {
        std::string canned;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            canned = m_canned;
        }
        // Integer division leaves the remainder to the last part: 10 bytes are cut at 0, 3, 6 and
        // 10. Fewer than 3 bytes make the first two parts empty, and those are skipped.
        const std::size_t third = canned.size() / 3;
        const std::size_t cuts[] = {0, third, 2 * third, canned.size()};
        for (int i = 0; i < 3; ++i) {
            if (cuts[i + 1] > cuts[i])
                writeAll(fd, canned.data() + cuts[i], cuts[i + 1] - cuts[i]);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return;
    }
    if (fault == Fault::OversizedPrefix) {
        // Announces 1000 bytes more than the frame buffer size and then sends the ordinary body,
        // so a client has to judge by the prefix alone.
        const std::string prefix = rpc::encodeResponseLength(rpc::kFrameBufferSize + 1000);
        writeAll(fd, prefix.data(), prefix.size());
        writeAll(fd, body.data(), body.size());
        return;
    }
    const std::string frame = rpc::encodeResponseLength(std::uint32_t(body.size())) + body;
    if (fault != Fault::SplitWrites) {
        writeAll(fd, frame.data(), frame.size());
        return;
    }
    // First the prefix alone, then the body in three parts.
    const std::size_t prefixSize = frame.size() - body.size();
    std::vector<std::size_t> cuts{0, prefixSize};
    // With a 2-byte prefix and a body of 10 the cuts are 0, 2, 5, 8 and 12. An empty body makes
    // the last cuts equal, and the empty parts are not written.
    for (int i = 1; i < 3; ++i)
        cuts.push_back(prefixSize + body.size() * std::size_t(i) / 3);
    cuts.push_back(frame.size());
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        if (cuts[i + 1] > cuts[i])
            writeAll(fd, frame.data() + cuts[i], cuts[i + 1] - cuts[i]);
        // The pause gives the client time to read one part before the next arrives, so it has to
        // put the frame together from several reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
}

} // namespace zd::simcam

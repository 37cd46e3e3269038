// zd-simcam: a simulated camera on 127.0.0.1 for tests and the demo mode.
//
//   zd-simcam [--media CLIP] [--code CODE] [--port N] [--listen ADDRESS] [--camera-id N]
//             [--title T] [--mode 1|2] [--account LOGIN:PASSWORD] [--offline]
//             [--wifi SSID[:PASSWORD]]... [--fault refuse|hang|close|split|oversize]
//             [--rtsp-server PATH] [--trace] [--preview JPEG] [--talk-port N]
//             [--firmware VERSION[:NEW[:STATE]]] [--firmware-failure download|upgrade|both]
//             [--cloud URL] [--serial S]
//
// Port 0 (the default) takes a free port; 5000 and 49555 are the camera's
// own. The line "zd-simcam listening on ADDRESS:PORT" is printed once the
// camera listens (ADDRESS is 127.0.0.1 unless --listen names another).
// --preview serves that picture for getPreview over HTTP on the same
// address; --talk-port opens the talk port (0: a free one, printed).
// --cloud makes getCameraId sign in to that simulated cloud and join the
// account under --serial; after an upgrade the camera reports its new
// firmware there under its camera id and access code.
// --wifi replaces the default networks. SIGTERM or SIGINT stop it.
#include "SimCam.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

std::string siblingProgram(const char *argv0, const char *name)
{
    std::string self = argv0;
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0)
        self.assign(buf, std::size_t(n));
    const std::size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + name;
}

int usage(const char *argv0)
{
    std::fprintf(stderr,
                 "usage: %s [--media CLIP] [--code CODE] [--port N] [--listen ADDRESS] [--camera-id N] [--title T]\n"
                 "          [--mode 1|2] [--account LOGIN:PASSWORD] [--offline] [--wifi SSID[:PASSWORD]]...\n"
                 "          [--fault refuse|hang|close|split|oversize] [--rtsp-server PATH] [--trace]\n"
                 "          [--preview JPEG] [--talk-port N] [--firmware VERSION[:NEW[:STATE]]]\n"
                 "          [--firmware-failure download|upgrade|both] [--cloud URL] [--serial S]\n",
                 argv0);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    zd::simcam::SimCamOptions options;
    options.rtspServer = siblingProgram(argv[0], "zd-rtsp-server");
    zd::simcam::Fault fault = zd::simcam::Fault::None;
    bool customWifi = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *value = nullptr;
        if (arg == "--trace") {
            options.trace = true;
        } else if (arg == "--offline") {
            options.cloudReachable = false;
        } else if (!(value = next())) {
            return usage(argv[0]);
        } else if (arg == "--media") {
            options.media = value;
        } else if (arg == "--listen") {
            options.listenAddress = value;
            options.ip = value;
        } else if (arg == "--cloud") {
            options.cloudUrl = value;
        } else if (arg == "--serial") {
            options.serial = value;
        } else if (arg == "--preview") {
            options.previewFile = value;
        } else if (arg == "--talk-port") {
            options.talkPort = std::atoi(value);
        } else if (arg == "--firmware") {
            // VERSION[:NEW[:STATE]]
            const std::string v = value;
            const std::size_t a = v.find(':');
            options.firmwareVersion = v.substr(0, a);
            if (a != std::string::npos) {
                const std::size_t b = v.find(':', a + 1);
                options.firmwareNew = v.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
                if (b != std::string::npos)
                    options.firmwareState = std::atoi(v.c_str() + b + 1);
            }
        } else if (arg == "--firmware-failure") {
            options.firmwareFailure = value;
        } else if (arg == "--code") {
            options.code = value;
        } else if (arg == "--port") {
            options.port = std::atoi(value);
        } else if (arg == "--camera-id") {
            options.cameraId = std::uint32_t(std::strtoul(value, nullptr, 10));
        } else if (arg == "--title") {
            options.title = value;
        } else if (arg == "--mode") {
            options.mode = std::atoi(value) == 1 ? 1 : 2;
        } else if (arg == "--rtsp-server") {
            options.rtspServer = value;
        } else if (arg == "--account") {
            const std::string v = value;
            const std::size_t colon = v.find(':');
            options.accountLogin = v.substr(0, colon);
            options.accountPassword = colon == std::string::npos ? "" : v.substr(colon + 1);
        } else if (arg == "--wifi") {
            if (!customWifi)
                options.networks.clear();
            customWifi = true;
            const std::string v = value;
            const std::size_t colon = v.find(':');
            zd::simcam::WifiNet net;
            net.ssid = v.substr(0, colon);
            net.password = colon == std::string::npos ? "" : v.substr(colon + 1);
            options.networks.push_back(net);
        } else if (arg == "--fault") {
            const std::string v = value;
            if (v == "refuse")
                fault = zd::simcam::Fault::Refuse;
            else if (v == "hang")
                fault = zd::simcam::Fault::Hang;
            else if (v == "close")
                fault = zd::simcam::Fault::CloseEarly;
            else if (v == "split")
                fault = zd::simcam::Fault::SplitWrites;
            else if (v == "oversize")
                fault = zd::simcam::Fault::OversizedPrefix;
            else
                return usage(argv[0]);
        } else {
            return usage(argv[0]);
        }
    }
    if (!options.media.empty() && ::access(options.media.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "cannot read %s\n", options.media.c_str());
        return 2;
    }

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    zd::simcam::SimCam camera(options);
    camera.setFault(fault);
    if (!camera.start()) {
        std::fprintf(stderr, "%s\n", camera.error().c_str());
        return 1;
    }
    std::printf("zd-simcam listening on %s:%d\n", options.listenAddress.c_str(), camera.port());
    if (camera.talkPort() > 0)
        std::printf("zd-simcam talk on %s:%d\n", options.listenAddress.c_str(), camera.talkPort());
    std::fflush(stdout);
    while (!g_stop)
        ::pause();
    camera.stop();
    return 0;
}

// Round trips of one camera call (getCamera: connect, one framed request,
// one framed answer, close) through the socket-RPC transport, against a
// plain Python socket client sending the same bytes to the same simulated
// camera process. Both sides time their own loop after the same warm-up;
// every answer is counted and checked.
//
// Usage: bench_camrpc [--calls N]

#include "camapi/proto/camera.pb.h"
#include "camapi/rpc/Framing.h"
#include "camapi/rpc/SocketRpc.h"

#include "bench/support/BenchSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace pb = google::protobuf;
namespace rpc = protobuf::socketrpc;

constexpr int kWarmUp = 50;

struct NoopClosure : pb::Closure {
    void Run() override {}
};

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// zd-simcam as a child; its port from the line it prints.
pid_t startCamera(int *port)
{
    int out[2];
    if (pipe(out) != 0)
        zd::bench::fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char *argv[] = {const_cast<char *>(ZD_SIMCAM), const_cast<char *>("--code"), const_cast<char *>("Bench123"),
                    nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, ZD_SIMCAM, &actions, nullptr, argv, environ) != 0)
        zd::bench::fail("cannot start %s", ZD_SIMCAM);
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    close(out[0]);
    const size_t colon = line.rfind(':');
    *port = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
    if (*port <= 0)
        zd::bench::fail("simulated camera did not start: '%s'", line.c_str());
    return pid;
}

const char *kPeer = R"(
import socket, sys, time
port, calls, warm, path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
frame = open(path, 'rb').read()
def once():
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(frame)
    data = b''
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    b0 = data[0]
    n, p = (b0, 1) if b0 < 128 else ((b0 & 127) | (data[1] << 7), 2)
    return len(data) == p + n and n > 0
for _ in range(warm):
    once()
lat, ok = [], 0
for _ in range(calls):
    t = time.perf_counter()
    ok += once()
    lat.append(time.perf_counter() - t)
lat.sort()
print(ok, sum(lat), lat[len(lat) // 2], lat[min(len(lat) - 1, int(0.99 * len(lat)))])
)";

} // namespace

int main(int argc, char **argv)
{
    int calls = 2000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--calls") == 0)
            calls = std::atoi(argv[++i]);
    int port = 0;
    const pid_t camera = startCamera(&port);

    ZelvoRPC::GetCameraRequest request;
    request.set_password("Bench123");
    auto one = [&]() {
        rpc::SocketRpcConnectionFactory factory("127.0.0.1", port, true);
        ZelvoRPC::CameraService_Stub stub(new rpc::RpcChannelImpl(&factory), pb::Service::STUB_OWNS_CHANNEL);
        rpc::SocketRpcController controller;
        ZelvoRPC::GetCameraResponse response;
        NoopClosure done;
        stub.getCamera(&controller, &request, &response, &done);
        return !controller.Failed() && response.camera().cameraid() == 1001;
    };
    for (int i = 0; i < kWarmUp; ++i)
        one();
    std::vector<double> latency;
    int ok = 0;
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        const auto t = Clock::now();
        ok += one();
        latency.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    }
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    if (ok != calls)
        zd::bench::fail("transport: %d of %d calls answered", ok, calls);

    // The same request frame for the peer.
    rpc::Request envelope;
    envelope.set_service_name("ZelvoRPC.CameraService");
    envelope.set_method_name("getCamera");
    envelope.set_request_proto(request.SerializeAsString());
    const std::string body = envelope.SerializeAsString();
    char dir[] = "/tmp/bench_camrpc.XXXXXX";
    if (!mkdtemp(dir))
        zd::bench::fail("mkdtemp failed");
    const std::string framePath = std::string(dir) + "/frame.bin";
    const std::string scriptPath = std::string(dir) + "/peer.py";
    std::ofstream(framePath, std::ios::binary) << rpc::encodeRequestLength(uint32_t(body.size())) << body;
    std::ofstream(scriptPath) << kPeer;
    const zd::bench::ProcessFigures peer = zd::bench::runProcess(
        {"python3", scriptPath, std::to_string(port), std::to_string(calls), std::to_string(kWarmUp), framePath});
    kill(camera, SIGTERM);
    waitpid(camera, nullptr, 0);
    unlink(framePath.c_str());
    unlink(scriptPath.c_str());
    rmdir(dir);
    if (!peer.succeeded())
        zd::bench::fail("peer failed: %s", peer.err.c_str());
    int peerOk = 0;
    double peerTotal = 0, peerP50 = 0, peerP99 = 0;
    if (std::sscanf(peer.out.c_str(), "%d %lf %lf %lf", &peerOk, &peerTotal, &peerP50, &peerP99) != 4
        || peerOk != calls)
        zd::bench::fail("peer: %d of %d calls answered (%s)", peerOk, calls, peer.out.c_str());

    std::printf("%-22s %10s %10s %10s\n", "getCamera round trip", "calls/s", "p50 ms", "p99 ms");
    std::printf("%-22s %10.0f %10.3f %10.3f\n", "transport", calls / ours, percentile(latency, 0.5) * 1e3,
                percentile(latency, 0.99) * 1e3);
    std::printf("%-22s %10.0f %10.3f %10.3f\n", "python socket peer", calls / peerTotal, peerP50 * 1e3, peerP99 * 1e3);
    return 0;
}

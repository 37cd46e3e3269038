// Round trips of one camera call (getCamera: connect, one framed request,
// one framed answer parsed down to the camera's id, close) through the
// socket-RPC transport, against a Python client doing the same with the
// protobuf classes protoc generates from the same schemas, both calling
// the same simulated camera process.
//
// Rounds alternate between the two sides (ours first in odd rounds, the
// peer first in even ones), each round N calls timed by the side's own
// clock around its loop alone: the peer's interpreter and module import are
// outside every round, as our process start is. Every answer is parsed and
// counted; a round with a missing or wrong answer fails the benchmark.
//
// Usage: bench_camrpc [--calls N] [--rounds R]

#include "camapi/proto/camera.pb.h"
#include "camapi/rpc/SocketRpc.h"

#include "bench/support/BenchSupport.h"
#include "bench/support/PythonCameraPeer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace pb = google::protobuf;
namespace rpc = protobuf::socketrpc;
using zd::bench::fail;

constexpr int kWarmUp = 50;

struct NoopClosure : pb::Closure {
    void Run() override {}
};

struct Round {
    int ok = 0;
    double seconds = 0, p50 = 0, p99 = 0;
};

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// The peer: one line "N" on its input runs N calls and answers one line
// "ok seconds p50 p99".
const char *kPeer = R"(
import time
import camera_pb2, camera_rpc
port = int(sys.argv[1])
def once():
    answer = camera_rpc.call('127.0.0.1', port, 'getCamera', camera_pb2.GetCameraRequest(password='Bench123'),
                             camera_pb2.GetCameraResponse)
    return answer is not None and answer.camera.cameraId == 1001
for line in sys.stdin:
    calls = int(line)
    lat, ok = [], 0
    for _ in range(calls):
        t = time.perf_counter()
        ok += once()
        lat.append(time.perf_counter() - t)
    lat.sort()
    print(ok, sum(lat), lat[len(lat) // 2], lat[min(len(lat) - 1, int(0.99 * len(lat)))], flush=True)
)";

Round runPeer(zd::bench::PeerProcess &peer, int calls)
{
    peer.writeLine(std::to_string(calls));
    const std::string line = peer.readLine("the Python peer");
    Round r;
    if (std::sscanf(line.c_str(), "%d %lf %lf %lf", &r.ok, &r.seconds, &r.p50, &r.p99) != 4)
        fail("the Python peer answered '%s'", line.c_str());
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    int calls = 1000, rounds = 6;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--calls") == 0)
            calls = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[++i]));
    }

    zd::bench::PeerProcess camera({ZD_SIMCAM, "--code", "Bench123"});
    const std::string first = camera.readLine("the simulated camera");
    const size_t colon = first.rfind(':');
    const int port = colon == std::string::npos ? 0 : std::atoi(first.c_str() + colon + 1);
    if (port <= 0)
        fail("simulated camera did not start: '%s'", first.c_str());

    zd::bench::PythonCameraPeer python(kPeer, {std::to_string(port)});
    zd::bench::PeerProcess &peer = python.process();

    ZelvoRPC::GetCameraRequest request;
    auto ours = [&](int n) {
        Round r;
        std::vector<double> latency;
        latency.reserve(size_t(n));
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i) {
            const auto t = Clock::now();
            request.set_password("Bench123");
            rpc::SocketRpcConnectionFactory factory("127.0.0.1", port, true);
            ZelvoRPC::CameraService_Stub stub(new rpc::RpcChannelImpl(&factory), pb::Service::STUB_OWNS_CHANNEL);
            rpc::SocketRpcController controller;
            ZelvoRPC::GetCameraResponse response;
            NoopClosure done;
            stub.getCamera(&controller, &request, &response, &done);
            r.ok += !controller.Failed() && response.camera().cameraid() == 1001;
            latency.push_back(std::chrono::duration<double>(Clock::now() - t).count());
        }
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        r.p50 = percentile(latency, 0.5);
        r.p99 = percentile(latency, 0.99);
        return r;
    };

    if (ours(kWarmUp).ok != kWarmUp || runPeer(peer, kWarmUp).ok != kWarmUp)
        fail("the warm-up calls were not all answered");

    std::printf("getCamera round trips, %d calls a round, sides alternating\n", calls);
    std::vector<double> ratios;
    for (int round = 1; round <= rounds; ++round) {
        Round a, b;
        if (round % 2) {
            a = ours(calls);
            b = runPeer(peer, calls);
        } else {
            b = runPeer(peer, calls);
            a = ours(calls);
        }
        if (a.ok != calls || b.ok != calls)
            fail("round %d: transport answered %d, the Python peer %d of %d calls", round, a.ok, b.ok, calls);
        ratios.push_back(b.seconds / a.seconds);
        std::printf("round %d: transport %.0f calls/s (p50 %.3f ms, p99 %.3f ms), python peer %.0f calls/s "
                    "(p50 %.3f ms, p99 %.3f ms): ours/peer speed %.2f\n",
                    round, calls / a.seconds, a.p50 * 1e3, a.p99 * 1e3, calls / b.seconds, b.p50 * 1e3, b.p99 * 1e3,
                    ratios.back());
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("ours/peer speed per round: median %.2f, range %.2f-%.2f\n", ratios[ratios.size() / 2], ratios.front(),
                ratios.back());

    return 0;
}

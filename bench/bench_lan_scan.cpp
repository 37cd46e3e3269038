// A LAN scan of a /24 against nmap's connect scan of the same range and
// port, in a network namespace of the benchmark's own. The /24 holds 3
// simulated cameras, 10 hosts that refuse the port, 10 that drop it, and
// silent addresses for the rest.
//
// Three sides, each timed as a whole process from its start to its end:
//   ours      the program's scanner (one connect a host, 256 at once, 1 s
//             bound), in a child process of this benchmark
//   nmap      `nmap -sT -Pn -n -p5000` with its defaults (retries, a slow
//             ramp-up of its parallelism)
//   nmap-alike  the same scan as ours: one try, the same 1 s wait, 256 at
//             once (--max-retries 0, every rtt timeout 1000 ms,
//             --min-parallelism 256, --min-hostgroup 256); given our fixed
//             bound, it can only tie with ours on the silent hosts
//   nmap-adaptive  one try, 256 at once, with nmap's own adaptive wait
//             (--max-retries 0 --min-parallelism 256 --min-hostgroup 256):
//             it ends when the answers that came show that the rest will
//             not, which a fixed bound cannot
// The sides' order turns round by round; every round prints its ratios,
// and every side must find the 3 cameras. Ours also prints when, from the
// scan's start, it reported its last camera: the time a user waits for the
// cameras, against the time to the scan's end.
//
// Needs no sudo: the benchmark runs itself in network and mount namespaces
// of its own (with a user namespace when not root), so nothing it builds
// touches this machine's network.
//
// Usage: bench_lan_scan [--rounds N]

#include "devices/NetworkScanner.h"

#include "NetNamespace.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/BenchWait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char *const kOwnNetwork = "ZD_BENCH_OWN_NETWORK";

// Runs this benchmark again inside namespaces of its own: a network one
// (the veth pair's host side lives there, not on this machine) and a mount
// one (`ip netns` keeps its names under /run, here a private tmpfs).
[[noreturn]] void reexecInOwnNamespaces(char **argv)
{
    setenv(kOwnNetwork, "1", 1);
    std::vector<const char *> args{"unshare"};
    if (::geteuid() != 0)
        args.push_back("--map-root-user");
    for (const char *a :
         {"--net", "--mount", "sh", "-c",
          "mount -t tmpfs zd-bench /run && mkdir -p /run/netns && ip link set lo up && exec \"$@\"", "bench_lan_scan"})
        args.push_back(a);
    for (char **a = argv; *a; ++a)
        args.push_back(*a);
    args.push_back(nullptr);
    execvp("unshare", const_cast<char **>(args.data()));
    zd::bench::fail("cannot run in namespaces of its own (unshare): %s", std::strerror(errno));
}

// The child side: one scan through the interface named, then "found N".
int scanOnce(const std::string &hostIf)
{
    NetworkScanner scanner;
    scanner.setInterfaceSource([hostIf] {
        std::vector<zd::netif::InterfaceAddress> mine;
        for (const auto &e : zd::netif::ipv4Interfaces())
            if (e.name == hostIf)
                mine.push_back(e);
        return mine;
    });
    int found = 0;
    bool finished = false;
    QElapsedTimer clock;
    qint64 lastCameraNs = 0;
    QObject::connect(&scanner, &NetworkScanner::camDetected, [&](const QVariantMap &d) {
        if (d.value("result").toInt() == 0) {
            ++found;
            lastCameraNs = clock.nsecsElapsed();
        }
    });
    QObject::connect(&scanner, &NetworkScanner::scanningFinished, [&] { finished = true; });
    clock.start();
    scanner.startScanning();
    zd::bench::waitUntil([&] { return finished; }, 120000);
    std::printf("found %d finished %d last_camera %.3f scan %.3f\n", found, int(finished), lastCameraNs / 1e9,
                clock.nsecsElapsed() / 1e9);
    return finished ? 0 : 1;
}

size_t countOpen(const std::string &nmapOut)
{
    size_t open = 0;
    for (size_t at = nmapOut.find("5000/tcp open"); at != std::string::npos; at = nmapOut.find("5000/tcp open", at + 1))
        ++open;
    return open;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--scan-once") == 0) {
        QCoreApplication app(argc, argv);
        return scanOnce(argv[2]);
    }
    if (!std::getenv(kOwnNetwork))
        reexecInOwnNamespaces(argv);
    QCoreApplication app(argc, argv);
    int rounds = 4;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[++i]));
    const QString why = zdtest::NetNamespace::unavailableReason();
    if (!why.isEmpty())
        zd::bench::fail("%s", qPrintable(why));
    zdtest::NetNamespace ns(24);
    if (!ns.ok())
        zd::bench::fail("no network namespace: %s", qPrintable(ns.error()));
    for (int host : {10, 20, 30}) {
        if (!ns.addAddress(host))
            zd::bench::fail("%s", qPrintable(ns.error()));
        QProcess *p =
            ns.start(QStringLiteral(ZD_SIMCAM),
                     {"--listen", ns.address(host), "--port", "5000", "--title", QStringLiteral("Cam%1").arg(host)});
        if (!zdtest::NetNamespace::waitForLine(p, QRegularExpression("^zd-simcam listening on ")))
            zd::bench::fail("camera %d did not start", host);
    }
    // Hosts that answer a connect with a refusal (nothing listens), and
    // hosts whose firewall drops it.
    QStringList dropped;
    for (int host = 40; host < 60; ++host) {
        if (!ns.addAddress(host))
            zd::bench::fail("%s", qPrintable(ns.error()));
        if (host >= 50)
            dropped << ns.address(host);
    }
    if (!ns.run({"nft",
                 "add table inet zdbench; add chain inet zdbench in { type filter hook input priority 0 ; }; "
                 "add rule inet zdbench in ip daddr { "
                     + dropped.join(", ") + " } tcp dport 5000 drop"}))
        zd::bench::fail("cannot set the dropping hosts' firewall: %s", qPrintable(ns.error()));
    const std::string hostIf = ns.hostInterface().toStdString();
    const std::string net = ns.network().toStdString();
    std::printf("namespace %s, %s: cameras at .10 .20 .30, refusing .40-.49, dropping .50-.59, the rest silent\n",
                qPrintable(ns.name()), net.c_str());

    struct Side {
        const char *name;
        std::vector<std::string> argv;
        std::vector<double> seconds;
    };
    Side sides[] = {
        {"ours", {argv[0], "--scan-once", hostIf}, {}},
        {"nmap", {"nmap", "-sT", "-Pn", "-n", "-p5000", net}, {}},
        {"nmap-alike",
         {"nmap", "-sT", "-Pn", "-n", "-p5000", "--max-retries", "0", "--initial-rtt-timeout", "1000ms",
          "--min-rtt-timeout", "1000ms", "--max-rtt-timeout", "1000ms", "--min-parallelism", "256", "--min-hostgroup",
          "256", net},
         {}},
        {"nmap-adaptive",
         {"nmap", "-sT", "-Pn", "-n", "-p5000", "--max-retries", "0", "--min-parallelism", "256", "--min-hostgroup",
          "256", net},
         {}},
    };
    std::vector<double> alikeRatio, defaultRatio, adaptiveRatio, lastCamera;
    for (int round = 1; round <= rounds; ++round) {
        const int n = int(std::size(sides));
        for (int k = 0; k < n; ++k) {
            Side &side = sides[(k + round) % n];
            const zd::bench::ProcessFigures run = zd::bench::runProcess(side.argv);
            if (!run.succeeded())
                zd::bench::fail("round %d: %s failed: %s", round, side.name, run.err.c_str());
            const bool isOurs = &side == &sides[0];
            int found = 0;
            if (isOurs) {
                double last = 0, scan = 0;
                if (std::sscanf(run.out.c_str(), "found %d finished %*d last_camera %lf scan %lf", &found, &last, &scan)
                    != 3)
                    zd::bench::fail("round %d: ours printed no report: %s", round, run.out.c_str());
                lastCamera.push_back(last);
            } else {
                found = int(countOpen(run.out));
            }
            if (found != 3)
                zd::bench::fail("round %d: %s found %d cameras, not 3: %s", round, side.name, found, run.out.c_str());
            side.seconds.push_back(run.wallSeconds);
        }
        const double ours = sides[0].seconds.back();
        defaultRatio.push_back(sides[1].seconds.back() / ours);
        alikeRatio.push_back(sides[2].seconds.back() / ours);
        adaptiveRatio.push_back(sides[3].seconds.back() / ours);
        std::printf("round %d: ours %.2f s (its last camera at %.2f s of the scan), nmap %.2f s, nmap-alike %.2f s, "
                    "nmap-adaptive %.2f s: speed against nmap %.2f, against nmap-alike %.2f, against nmap-adaptive "
                    "%.2f\n",
                    round, ours, lastCamera.back(), sides[1].seconds.back(), sides[2].seconds.back(),
                    sides[3].seconds.back(), defaultRatio.back(), alikeRatio.back(), adaptiveRatio.back());
        std::fflush(stdout);
    }
    std::printf("speed per round (peer time / ours), median: against nmap %.2f, against nmap-alike %.2f, against "
                "nmap-adaptive %.2f; ours reported its last camera at %.2f s of the scan (median)\n",
                median(defaultRatio), median(alikeRatio), median(adaptiveRatio), median(lastCamera));
    return 0;
}

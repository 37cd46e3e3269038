// A LAN scan of a /24 in a network namespace of its own holding 3 simulated
// cameras: the program's scanner (time to its last report and to its end)
// against nmap's connect scan of the same range and port (`nmap -sT -Pn
// -p5000`, timed as a whole process), runs alternating. Needs root.
//
// Usage: bench_lan_scan [--runs N]

#include "devices/NetworkScanner.h"

#include "NetNamespace.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/BenchWait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

void printRange(const char *what, std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    std::printf("%-34s min %6.2f s  median %6.2f s  max %6.2f s\n", what, v.front(), v[v.size() / 2], v.back());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int runs = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[++i]));
    const QString why = zdtest::NetNamespace::unavailableReason();
    if (!why.isEmpty())
        zd::bench::fail("%s", qPrintable(why));
    zdtest::NetNamespace ns(24);
    if (!ns.ok())
        zd::bench::fail("no network namespace: %s", qPrintable(ns.error()));
    const int cameras[] = {10, 20, 30};
    for (int host : cameras) {
        if (!ns.addAddress(host))
            zd::bench::fail("%s", qPrintable(ns.error()));
        QProcess *p =
            ns.start(QStringLiteral(ZD_SIMCAM),
                     {"--listen", ns.address(host), "--port", "5000", "--title", QStringLiteral("Cam%1").arg(host)});
        if (!zdtest::NetNamespace::waitForLine(p, QRegularExpression("^zd-simcam listening on ")))
            zd::bench::fail("camera %d did not start", host);
    }
    const std::string hostIf = ns.hostInterface().toStdString();
    std::printf("namespace %s, %s, cameras at .10 .20 .30 on port 5000\n", qPrintable(ns.name()),
                qPrintable(ns.network()));

    std::vector<double> ourLast, ourEnd, nmapWall;
    for (int run = 0; run < runs; ++run) {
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
        qint64 last = 0;
        QElapsedTimer clock;
        QObject::connect(&scanner, &NetworkScanner::camDetected, [&](const QVariantMap &d) {
            if (d.value("result").toInt() == 0)
                ++found;
            last = clock.elapsed();
        });
        QObject::connect(&scanner, &NetworkScanner::scanningFinished, [&] { finished = true; });
        clock.start();
        scanner.startScanning();
        zd::bench::waitUntil([&] { return finished; }, 120000);
        if (!finished || found != 3)
            zd::bench::fail("scan run %d ended early: finished %d, %d of 3 cameras", run, int(finished), found);
        ourLast.push_back(last / 1000.0);
        ourEnd.push_back(clock.elapsed() / 1000.0);

        const zd::bench::ProcessFigures nmap =
            zd::bench::runProcess({"nmap", "-sT", "-Pn", "-p5000", "-n", ns.network().toStdString()});
        if (!nmap.succeeded())
            zd::bench::fail("nmap failed: %s", nmap.err.c_str());
        std::size_t open = 0;
        for (std::size_t at = nmap.out.find("5000/tcp open"); at != std::string::npos;
             at = nmap.out.find("5000/tcp open", at + 1))
            ++open;
        if (open != 3)
            zd::bench::fail("nmap found %zu cameras, not 3: %s", open, nmap.out.c_str());
        nmapWall.push_back(nmap.wallSeconds);
        std::printf("run %d: scanner last camera %.2f s, end %.2f s; nmap %.2f s\n", run, ourLast.back(), ourEnd.back(),
                    nmap.wallSeconds);
    }
    printRange("scanner, last camera reported", ourLast);
    printRange("scanner, whole /24 finished", ourEnd);
    printRange("nmap -sT -Pn -p5000 (whole process)", nmapWall);
    return 0;
}

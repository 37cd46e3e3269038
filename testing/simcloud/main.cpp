// zd-simcloud: the simulated cloud service as a program.
//
//   zd-simcloud --seed demo.json [--tls CERT KEY] [--log requests.jsonl]
//               [--cameras N] [--port-file FILE] [--media-dir DIR]
//               [--package-key KEY] [--package-fault
//               badsig|escape|stall|older|otherproduct|baddigest|hugelists|failscript]
//
// Prints its base address on the first line of standard output and serves
// until it is sent SIGINT or SIGTERM. "{base}" in the seed's texts stands for
// that address; --media-dir serves the folder's files at GET /media/<name>;
// --package-key (a PEM private key) offers a camera firmware and a program
// update, signed with it, and --package-fault makes those packages hostile.

#include "SimCloud.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: zd-simcloud --seed FILE [--tls CERT KEY] [--log FILE] [--cameras N] [--port-file FILE]\n"
                 "                   [--media-dir DIR] [--package-key KEY] [--package-fault "
                 "badsig|escape|stall|older|otherproduct|baddigest|hugelists|failscript]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    zd::simcloud::SimCloud cloud;
    zd::simcloud::ServerOptions options;
    QString seed, portFile;
    int generated = 0;
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == "--seed" && i + 1 < args.size()) {
            seed = args.at(++i);
        } else if (a == "--tls" && i + 2 < args.size()) {
            options.tls = true;
            options.certFile = args.at(++i).toStdString();
            options.keyFile = args.at(++i).toStdString();
        } else if (a == "--log" && i + 1 < args.size()) {
            options.logFile = args.at(++i).toStdString();
        } else if (a == "--cameras" && i + 1 < args.size()) {
            bool ok = false;
            generated = args.at(++i).toInt(&ok);
            if (!ok || generated < 0)
                return usage();
        } else if (a == "--port-file" && i + 1 < args.size()) {
            portFile = args.at(++i);
        } else if (a == "--media-dir" && i + 1 < args.size()) {
            cloud.setMediaDir(args.at(++i).toStdString());
        } else if (a == "--package-key" && i + 1 < args.size()) {
            QFile key(args.at(++i));
            std::string error;
            if (!key.open(QIODevice::ReadOnly) || !cloud.packages().prepare(key.readAll().toStdString(), &error)) {
                std::fprintf(stderr, "zd-simcloud: package key %s: %s\n", qPrintable(key.fileName()),
                             error.empty() ? "cannot be read" : error.c_str());
                return 1;
            }
        } else if (a == "--package-fault" && i + 1 < args.size()) {
            zd::simcloud::PackageFault fault = zd::simcloud::PackageFault::None;
            if (!zd::simcloud::PackageShelf::faultNamed(args.at(++i).toStdString(), &fault))
                return usage();
            cloud.packages().setFault(fault);
        } else {
            return usage();
        }
    }
    if (seed.isEmpty())
        return usage();
    // Listening first, so that the seed can name the address; nobody knows
    // the address before it is printed, so no request sees a half-loaded seed.
    if (!cloud.start(options)) {
        std::fprintf(stderr, "zd-simcloud: cannot serve on 127.0.0.1 or open the request log\n");
        return 1;
    }
    QString error;
    if (!cloud.loadSeedFile(seed, &error)) {
        std::fprintf(stderr, "zd-simcloud: %s\n", qPrintable(error));
        cloud.stop();
        return 1;
    }
    if (generated > 0)
        cloud.addGeneratedCameras(cloud.firstAccount(), generated);
    std::printf("%s\n", cloud.baseUrl().c_str());
    std::fflush(stdout);
    if (!portFile.isEmpty()) {
        QFile f(portFile);
        if (f.open(QIODevice::WriteOnly))
            f.write(QByteArray::number(cloud.port()) + "\n");
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    while (!g_stop)
        ::usleep(50 * 1000);
    cloud.stop();
    return 0;
}

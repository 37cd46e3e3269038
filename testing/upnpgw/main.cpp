// zd-upnpgw: a simulated UPnP gateway for tests and the remote-view demo.
//
//   zd-upnpgw [--address A] [--ssdp-port N] [--http-port N] [--external-ip A]
//             [--conflict PORT]... [--same-port-only] [--nat-disabled]
//
// Prints "zd-upnpgw ssdp A:PORT http URL" once both servers listen. SIGTERM
// or SIGINT stop it.
#include "UpnpGateway.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Builds a gateway configuration from the command line, runs the simulated gateway until a signal
// arrives, and reports the outcome as the exit code: 0 after a stop, 1 when the gateway cannot
// start, 2 for bad arguments. Conflicts and the same-port rule are not part of the options, so
// they are held back and applied between construction and start. The signal handler only sets
// g_stop; all shutdown work happens in main.
volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

int usage(const char *argv0)
{
    std::fprintf(stderr,
                 "usage: %s [--address A] [--ssdp-port N] [--http-port N] [--external-ip A]\n"
                 "          [--conflict PORT]... [--same-port-only] [--nat-disabled]\n",
                 argv0);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    zd::upnpgw::GatewayOptions options;
    std::vector<int> conflicts;
    bool samePort = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--same-port-only") {
            samePort = true;
            continue;
        }
        if (arg == "--nat-disabled") {
            options.natEnabled = false;
            continue;
        }
        // Checked after the two flags, which take no value, so they may stand last on the line.
        if (!value)
            return usage(argv[0]);
        // Steps over the value so the loop does not read it as an option.
        ++i;
        if (arg == "--address")
            options.address = value;
        else if (arg == "--ssdp-port")
            options.ssdpPort = std::atoi(value);
        else if (arg == "--http-port")
            options.httpPort = std::atoi(value);
        else if (arg == "--external-ip")
            options.externalAddress = value;
        else if (arg == "--conflict")
            conflicts.push_back(std::atoi(value));
        else
            return usage(argv[0]);
    }
    // Installed before the start: a signal that arrives while starting sets g_stop, and the wait
    // loop below is then skipped.
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    zd::upnpgw::UpnpGateway gateway(options);
    for (int port : conflicts)
        gateway.scriptAddError(port, 718);
    if (samePort)
        gateway.requireSamePort();
    if (!gateway.start()) {
        std::fprintf(stderr, "%s\n", gateway.error().c_str());
        return 1;
    }
    std::printf("zd-upnpgw ssdp %s:%d http %s\n", options.address.c_str(), gateway.ssdpPort(),
                gateway.descriptionUrl().c_str());
    // Output to a pipe is block-buffered, so without the flush a parent waiting for this line
    // would not see it while the program sleeps.
    std::fflush(stdout);
    while (!g_stop)
        ::pause();
    gateway.stop();
    return 0;
}

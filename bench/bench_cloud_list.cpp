// Camera-list round trip of the cloud REST client against libcurl fetching
// the same body from the same simulated cloud, in the same process with the
// same warm-up. Ours: callMethod(M_GET_CAMERA_LIST) to methodAnswered,
// including the parse and the registry's list replacement. Curl: a fresh
// easy handle per fetch (ours makes a fresh access manager per call), and
// again with the same protobuf parse added.
//
//   bench_cloud_list [--iterations N] [--tls-only | --http-only]

#include "SimCloud.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/BenchWait.h"
#include "cloudapi/CloudApiThread.h"
#include "cloudapi/SettingsManager.h"
#include "cloudapi/ZDProfileManager.h"
#include "zelvo.pb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const std::string kAccount = "bench@zelvo.test";
const char *const kToken = "bench-access-token";

size_t collect(char *data, size_t size, size_t count, void *out)
{
    static_cast<std::string *>(out)->append(data, size * count);
    return size * count;
}

struct Figures {
    double medianMs = 0;
    double meanMs = 0;
};

Figures summarise(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    Figures f;
    f.medianMs = ms[ms.size() / 2];
    for (double v : ms)
        f.meanMs += v;
    f.meanMs /= double(ms.size());
    return f;
}

// One fetch by libcurl; the body must be the service's body byte for byte.
std::string curlFetch(const std::string &url, bool tls, const std::string &expected)
{
    CURL *curl = curl_easy_init();
    if (!curl)
        zd::bench::fail("curl_easy_init failed");
    std::string body;
    curl_slist *headers = curl_slist_append(nullptr, (std::string("Authorization: Bearer ") + kToken).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (tls)
        curl_easy_setopt(curl, CURLOPT_CAINFO, ZD_SIMCLOUD_CA_DIR "/ca.pem");
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || status != 200)
        zd::bench::fail("curl fetch failed: %s, HTTP %ld", curl_easy_strerror(rc), status);
    if (body != expected)
        zd::bench::fail("curl fetched %zu bytes, the service's body has %zu", body.size(), expected.size());
    return body;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The client's log lines are formatted as always, but not written to the terminal.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    int iterations = 40;
    bool http = true, https = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--iterations" && i + 1 < argc)
            iterations = std::max(3, std::atoi(argv[++i]));
        else if (a == "--tls-only")
            http = false;
        else if (a == "--http-only")
            https = false;
        else
            zd::bench::fail("usage: bench_cloud_list [--iterations N] [--tls-only | --http-only]");
    }
    QTemporaryDir home;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, home.path());
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.addCaCertificates(QSslCertificate::fromPath(ZD_SIMCLOUD_CA_DIR "/ca.pem"));
    QSslConfiguration::setDefaultConfiguration(trusting);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    std::printf("%-6s %8s %10s %12s %12s %16s %8s %10s\n", "mode", "cameras", "body B", "ours ms", "curl ms",
                "curl+parse ms", "ratio", "ratio(+p)");
    for (bool tls : {false, true}) {
        if ((tls && !https) || (!tls && !http))
            continue;
        for (int cameras : {10, 100, 1000}) {
            zd::simcloud::SimCloud cloud;
            QJsonObject seed{
                {"accounts",
                 QJsonArray{QJsonObject{{"email", QString::fromStdString(kAccount)}, {"password", "bench-password"}}}}};
            if (!cloud.loadSeed(seed))
                zd::bench::fail("seed refused");
            cloud.addGeneratedCameras(kAccount, cameras);
            cloud.setTokens(kAccount, kToken, "bench-refresh");
            zd::simcloud::ServerOptions options;
            options.tls = tls;
            options.certFile = ZD_SIMCLOUD_CA_DIR "/server.pem";
            options.keyFile = ZD_SIMCLOUD_CA_DIR "/server.key";
            if (!cloud.start(options))
                zd::bench::fail("the simulated cloud did not start");
            const std::string expected = cloud.cameraListBody(kAccount);
            const std::string url = cloud.baseUrl() + "api/users/me/cameras";

            SettingsManager store;
            ZDProfileManager registry(&store);
            registry.setTokens(QString::fromLatin1(kToken), "bench-refresh", 3600);
            CloudConfig config;
            if (!config.setBaseUrl(cloud.baseUrlQ()))
                zd::bench::fail("base address refused");
            CloudApiThread client(config, &registry);
            QVariantMap answer;
            bool answered = false;
            QObject::connect(&client, &CloudApiThread::methodAnswered,
                             [&](CloudApiManager::METHOD_NAME, QVariantMap d) {
                                 answer = d;
                                 answered = true;
                             });

            auto ours = [&] {
                answered = false;
                QElapsedTimer t;
                t.start();
                client.callMethod(CloudApiManager::M_GET_CAMERA_LIST);
                if (!zd::bench::waitUntil([&] { return answered; }, 60000))
                    zd::bench::fail("no answer within 60 s");
                const double ms = double(t.nsecsElapsed()) / 1e6;
                if (answer.value("result").toInt() != CloudApiManager::M_SUCCESS)
                    zd::bench::fail("the client answered %s", qPrintable(answer.value("message").toString()));
                if (registry.ownCamerasCopy().size() != cameras)
                    zd::bench::fail("the registry holds %d cameras, not %d", int(registry.ownCamerasCopy().size()),
                                    cameras);
                return ms;
            };
            auto curlOnly = [&](bool parse) {
                QElapsedTimer t;
                t.start();
                const std::string body = curlFetch(url, tls, expected);
                if (parse) {
                    nimbora::CameraList list;
                    if (!list.ParseFromString(body) || list.cameras_size() != cameras)
                        zd::bench::fail("curl's body did not parse into %d cameras", cameras);
                }
                return double(t.nsecsElapsed()) / 1e6;
            };

            // The same warm-up for every side, then the sides interleaved.
            for (int i = 0; i < 3; ++i) {
                ours();
                curlOnly(false);
                curlOnly(true);
            }
            std::vector<double> a, b, c;
            for (int i = 0; i < iterations; ++i) {
                a.push_back(ours());
                b.push_back(curlOnly(false));
                c.push_back(curlOnly(true));
            }
            const Figures fa = summarise(a), fb = summarise(b), fc = summarise(c);
            std::printf("%-6s %8d %10zu %12.3f %12.3f %16.3f %8.2f %10.2f\n", tls ? "https" : "http", cameras,
                        expected.size(), fa.medianMs, fb.medianMs, fc.medianMs, fa.medianMs / fb.medianMs,
                        fa.medianMs / fc.medianMs);
            std::fflush(stdout);
        }
    }
    std::printf("(medians of %d interleaved runs after 3 warm-up runs; ratio = ours / curl)\n", iterations);
    curl_global_cleanup();
    return 0;
}

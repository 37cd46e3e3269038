// Camera-list round trip of the cloud REST client against libcurl fetching
// the same body from the same simulated cloud, which runs as a process of
// its own (zd-simcloud), as a real service would. Ours:
// callMethod(M_GET_CAMERA_LIST) to methodAnswered, including the parse and
// the registry's list replacement. Curl, once bare and once with the same
// protobuf parse added.
//
// Connections: the client makes a fresh access manager for every call, so
// every call opens its own connection (and, over TLS, its own handshake).
// Curl does the same: one easy handle for the whole run, so it loads the
// trusted certificates once as the client does, with a fresh connection
// forced for every fetch and none kept for reuse.
//
// Rounds alternate the order of the sides; each round is N fetches a side,
// and its ratio (ours / curl with the parse) is printed with it.
//
//   bench_cloud_list [--rounds R] [--fetches N] [--tls-only | --http-only]

#include "bench/support/BenchSupport.h"
#include "bench/support/BenchWait.h"
#include "cloudapi/CloudApiThread.h"
#include "cloudapi/SettingsManager.h"
#include "cloudapi/ZDProfileManager.h"
#include "zelvo.pb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char *const kAccount = "bench@zelvo.test";
const char *const kPassword = "bench-password";

size_t collect(char *data, size_t size, size_t count, void *out)
{
    static_cast<std::string *>(out)->append(data, size * count);
    return size * count;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One easy handle for the whole run: the trusted certificates are loaded
// once, as the client loads them once.
class CurlClient {
public:
    explicit CurlClient(bool tls)
        : m_curl(curl_easy_init())
    {
        if (!m_curl)
            zd::bench::fail("curl_easy_init failed");
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, collect);
        if (tls)
            curl_easy_setopt(m_curl, CURLOPT_CAINFO, ZD_SIMCLOUD_CA_DIR "/ca.pem");
        // A connection of its own for every fetch, as the client's fresh
        // access manager per call has.
        curl_easy_setopt(m_curl, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(m_curl, CURLOPT_FORBID_REUSE, 1L);
    }
    ~CurlClient()
    {
        curl_slist_free_all(m_headers);
        curl_easy_cleanup(m_curl);
    }

    std::string signIn(const std::string &base)
    {
        const CloudConfig config;
        const std::string form = "grant_type=password&client_id=" + config.clientId.toStdString() + "&client_secret="
            + config.clientSecret.toStdString() + "&username=" + kAccount + "&password=" + kPassword;
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, form.c_str());
        const std::string body = perform(base + "oauth/v2/token");
        curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
        const QString token =
            QJsonDocument::fromJson(QByteArray::fromStdString(body)).object().value("access_token").toString();
        if (token.isEmpty())
            zd::bench::fail("the simulated cloud gave no token: %s", body.c_str());
        m_headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token.toStdString()).c_str());
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
        return token.toStdString();
    }

    std::string perform(const std::string &url)
    {
        std::string body;
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &body);
        const CURLcode rc = curl_easy_perform(m_curl);
        long status = 0;
        curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK || status != 200)
            zd::bench::fail("curl fetch of %s failed: %s, HTTP %ld", url.c_str(), curl_easy_strerror(rc), status);
        return body;
    }

private:
    CURL *m_curl;
    curl_slist *m_headers = nullptr;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The client's log lines are formatted as always, but not written to the terminal.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    int rounds = 6, fetches = 10;
    bool http = true, https = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--fetches" && i + 1 < argc)
            fetches = std::max(1, std::atoi(argv[++i]));
        else if (a == "--tls-only")
            http = false;
        else if (a == "--http-only")
            https = false;
        else
            zd::bench::fail("usage: bench_cloud_list [--rounds R] [--fetches N] [--tls-only | --http-only]");
    }
    QTemporaryDir home;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, home.path());
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.addCaCertificates(QSslCertificate::fromPath(ZD_SIMCLOUD_CA_DIR "/ca.pem"));
    QSslConfiguration::setDefaultConfiguration(trusting);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string seedPath = home.filePath("seed.json").toStdString();
    std::ofstream(seedPath) << "{\"accounts\": [{\"email\": \"" << kAccount << "\", \"password\": \"" << kPassword
                            << "\"}]}\n";

    std::printf("camera list, %d fetches a side a round, ms medians; ratio = ours / curl with the parse\n", fetches);
    for (bool tls : {false, true}) {
        if ((tls && !https) || (!tls && !http))
            continue;
        for (int cameras : {10, 100, 1000}) {
            std::vector<std::string> args{ZD_SIMCLOUD_PROGRAM, "--seed", seedPath, "--cameras",
                                          std::to_string(cameras)};
            if (tls)
                args.insert(args.end(), {"--tls", ZD_SIMCLOUD_CA_DIR "/server.pem", ZD_SIMCLOUD_CA_DIR "/server.key"});
            zd::bench::PeerProcess cloud(args);
            const std::string base = cloud.readLine("the simulated cloud");
            CurlClient curl(tls);
            const std::string token = curl.signIn(base);
            const std::string url = base + "api/users/me/cameras";
            const std::string expected = curl.perform(url);

            SettingsManager store;
            ZDProfileManager registry(&store);
            registry.setTokens(QString::fromStdString(token), "bench-refresh", 3600);
            CloudConfig config;
            if (!config.setBaseUrl(QString::fromStdString(base)))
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
            auto curlFetch = [&](bool parse) {
                QElapsedTimer t;
                t.start();
                const std::string body = curl.perform(url);
                if (body != expected)
                    zd::bench::fail("curl fetched %zu bytes, the first fetch %zu", body.size(), expected.size());
                if (parse) {
                    nimbora::CameraList list;
                    if (!list.ParseFromString(body) || list.cameras_size() != cameras)
                        zd::bench::fail("curl's body did not parse into %d cameras", cameras);
                }
                return double(t.nsecsElapsed()) / 1e6;
            };
            auto block = [](int n, auto fetch) {
                std::vector<double> ms;
                for (int i = 0; i < n; ++i)
                    ms.push_back(fetch());
                return median(ms);
            };

            // The same warm-up for every side.
            block(3, ours);
            block(3, [&] { return curlFetch(false); });
            block(3, [&] { return curlFetch(true); });
            std::vector<double> ratios;
            for (int round = 1; round <= rounds; ++round) {
                double a = 0, b = 0, c = 0;
                if (round % 2) {
                    a = block(fetches, ours);
                    b = block(fetches, [&] { return curlFetch(false); });
                    c = block(fetches, [&] { return curlFetch(true); });
                } else {
                    c = block(fetches, [&] { return curlFetch(true); });
                    b = block(fetches, [&] { return curlFetch(false); });
                    a = block(fetches, ours);
                }
                ratios.push_back(a / c);
                std::printf("%-5s %4d cameras (%6zu B) round %d: ours %7.3f ms, curl %7.3f ms, curl+parse %7.3f ms: "
                            "ratio %.2f\n",
                            tls ? "https" : "http", cameras, expected.size(), round, a, b, c, ratios.back());
            }
            std::printf("%-5s %4d cameras: ratio per round median %.2f (%.2f-%.2f)\n", tls ? "https" : "http", cameras,
                        median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                        *std::max_element(ratios.begin(), ratios.end()));
            std::fflush(stdout);
        }
    }
    curl_global_cleanup();
    return 0;
}

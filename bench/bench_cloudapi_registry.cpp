// The account registry's costs.
//
//   bench_cloudapi_registry
//
// 1. Offline-profile key derivation (PBKDF2-HMAC-SHA256, the stored round
//    count) in a fresh process of this program against `openssl kdf ...
//    PBKDF2` in a fresh process, same salt and rounds, median of five each.
// 2. Offline profile of 1, 10 and 100 cameras: one save (key already made)
//    and one load (the load derives the key), and the stored record's size.
// 3. A cloud camera list of 10, 100 and 1000 cameras: replacing the lists
//    from the message and building the QML maps, as each poll does.
#include "cloudapi/LocalProfileKey.h"
#include "cloudapi/SettingsManager.h"
#include "cloudapi/ZDProfileManager.h"
#include "zelvo.pb.h"

#include "bench/support/BenchSupport.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Both sides of the derivation get this same salt: the child decodes the hex, while openssl takes
// the text as its hexsalt option. The 32 digits make 16 bytes.
const char *kSaltHex = "00112233445566778899aabbccddeeff";
const char *kPassword = "bench password";

// Takes its own copy, so sorting leaves the caller's samples in the order they were measured. The
// vector must not be empty, since v[0] would then be read past the end. An odd count gives the
// true middle (index 2 of 5, index 4 of 9); an even count gives the upper of the two middle
// values.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Builds the same list for the same count on each call, with ids running up from 1000, so runs
// differ only in the number of cameras.
nimbora::CameraList cameras(int count)
{
    nimbora::CameraList list;
    for (int i = 0; i < count; ++i) {
        nimbora::Camera *c = list.add_cameras();
        c->set_id(quint32(1000 + i));
        c->set_mode(nimbora::Camera_Mode_EVENT);
        c->set_available(true);
        c->set_title("camera " + std::to_string(i));
        c->set_thumb_url("https://thumbs.example/" + std::to_string(i) + "_%ux%u.jpg");
        c->set_video_url("https://video.example/" + std::to_string(i) + ".m3u8");
        auto *s = c->mutable_settings();
        s->set_bluetoothpassword("code" + std::to_string(i));
        s->set_network("wifi");
        s->set_timezone("Europe/Berlin");
        auto *a = s->mutable_about();
        a->set_serialnumber("SN" + std::to_string(i));
        a->set_appversion("1.0");
        a->set_ipaddress("10.0.0." + std::to_string(i % 250));
        a->set_macaddress("00:11:22:33:44:55");
        auto *f = c->mutable_camera_status();
        f->set_result(nimbora::Camera_CameraFotaStatus_Result_SUCCESS);
        f->set_state(nimbora::Camera_CameraFotaStatus_State_NO_UPDATE);
        f->set_currentversion("ZELVO-R1.0.5");
    }
    return list;
}

// Runs in the child process that benchDerivation starts. The verifier goes to stdout as one hex
// line, which the parent checks by length, and a missing key becomes exit code 1.
int deriveChild()
{
    const auto key = LocalProfileKey::derive(QString::fromUtf8(kPassword), QByteArray::fromHex(kSaltHex),
                                             LocalProfileKey::kIterations);
    if (!key)
        return 1;
    std::printf("%s\n", key->verifier().toHex().constData());
    return 0;
}

void benchDerivation(const char *self)
{
    std::vector<double> oursWall, oursCpu, peerWall, peerCpu;
    const std::string iter = "iter:" + std::to_string(LocalProfileKey::kIterations);
    // Each pass runs one child of either kind, so a slow spell of the machine tends to touch both
    // sides rather than only one.
    for (int run = 0; run < 5; ++run) {
        const auto ours = zd::bench::runProcess({self, "--derive"});
        // 65 characters are the 64 hex digits of a 32-byte verifier plus the newline the child
        // prints.
        if (!ours.succeeded() || ours.out.size() != 65)
            zd::bench::fail("derivation child failed (exit %d): %s", ours.exitCode, ours.err.c_str());
        const auto peer = zd::bench::runProcess({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256",
                                                 "-kdfopt", std::string("pass:") + kPassword, "-kdfopt",
                                                 std::string("hexsalt:") + kSaltHex, "-kdfopt", iter, "PBKDF2"});
        // 32 bytes as "XX:" pairs.
        if (!peer.succeeded() || std::count(peer.out.begin(), peer.out.end(), ':') != 31)
            zd::bench::fail("openssl kdf failed (exit %d): %s", peer.exitCode, peer.err.c_str());
        oursWall.push_back(ours.wallSeconds);
        oursCpu.push_back(ours.cpuSeconds);
        peerWall.push_back(peer.wallSeconds);
        peerCpu.push_back(peer.cpuSeconds);
    }
    std::printf("key derivation, %d rounds, fresh process, median of 5\n", LocalProfileKey::kIterations);
    std::printf("  ours    wall %7.1f ms  cpu %7.1f ms\n", median(oursWall) * 1e3, median(oursCpu) * 1e3);
    std::printf("  openssl wall %7.1f ms  cpu %7.1f ms\n", median(peerWall) * 1e3, median(peerCpu) * 1e3);
    // This is the ratio of the two medians, not a median of per-run ratios. Below 1 means our
    // process took less time.
    std::printf("  ratio (ours/openssl, wall) %.2f\n", median(oursWall) / median(peerWall));
}

void benchProfile(SettingsManager &store)
{
    std::printf("offline profile (save with the key made, load derives it)\n");
    for (int count : {1, 10, 100}) {
        // A fresh registry and a login of its own for each count keep the three profiles apart in
        // the shared store.
        ZDProfileManager registry(&store);
        const QString login = QStringLiteral("bench%1@example.com").arg(count);
        registry.setCloudLoginAndPassword(login, QString::fromUtf8(kPassword));
        registry.setCloudCameraList(cameras(count));
        registry.saveCurrentProfile(); // makes the key
        QElapsedTimer t;
        t.start();
        registry.saveCurrentProfile();
        const double save = double(t.nsecsElapsed()) / 1e6;
        // Falls between the two timings: the save figure is already taken, and the clock restarts
        // afterwards.
        registry.logout();
        t.restart();
        if (!registry.loadLocalProfile(login, QString::fromUtf8(kPassword)))
            zd::bench::fail("profile of %d cameras did not load", count);
        // Read before the camera count is checked, so copying the list for that check does not add
        // to the load figure.
        const double load = double(t.nsecsElapsed()) / 1e6;
        if (registry.ownCamerasCopy().size() != count)
            zd::bench::fail("profile of %d cameras loaded %d", count, int(registry.ownCamerasCopy().size()));
        QByteArray bytes;
        {
            // Streams the stored value into memory to measure it, so the size includes whatever
            // framing QDataStream adds. The inner scope ends the stream before the bytes are
            // counted.
            QDataStream out(&bytes, QIODevice::WriteOnly);
            out << store.getValue(login);
        }
        std::printf("  %4d cameras  save %7.2f ms  load %7.2f ms  record %7d bytes\n", count, save, load,
                    int(bytes.size()));
    }
}

void benchList(SettingsManager &store)
{
    std::printf("camera list: replace from the message + QML maps, median of 9\n");
    // One registry serves all three counts, so after the very first call each replacement also has
    // an earlier list to displace, as repeated polls do.
    ZDProfileManager registry(&store);
    // A constant source, one patch level above the 1.0.5 that the generated cameras report, gives
    // each map build the same firmware versions to work with.
    registry.setAvailableFirmwareSource([] { return QVersionNumber(1, 0, 6); });
    for (int count : {10, 100, 1000}) {
        const nimbora::CameraList list = cameras(count);
        std::vector<double> replace, maps;
        for (int run = 0; run < 9; ++run) {
            QElapsedTimer t;
            t.start();
            registry.setCloudCameraList(list);
            replace.push_back(double(t.nsecsElapsed()) / 1e6);
            t.restart();
            const QVariantList built = registry.getCameraList();
            // The time is taken while the built list is still alive, so destroying the maps is not
            // counted.
            maps.push_back(double(t.nsecsElapsed()) / 1e6);
            // The registry returns one entry more than the message held: 10 cameras must give 11
            // maps.
            if (built.size() != count + 1)
                zd::bench::fail("%d cameras gave %d maps", count, int(built.size()));
        }
        std::printf("  %4d cameras  replace %7.2f ms  maps %7.2f ms\n", count, median(replace), median(maps));
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Handled before the application object and the temporary settings folder exist, so the
    // child's measured time holds little besides process start and the derivation.
    if (argc > 1 && std::strcmp(argv[1], "--derive") == 0)
        return deriveChild();
    QCoreApplication app(argc, argv);
    // The registry's debug lines would interleave with the figures.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    // Declared before the store, so it is destroyed after it and the folder outlasts the store
    // that uses it.
    QTemporaryDir dir;
    if (!dir.isValid())
        zd::bench::fail("no temporary folder");
    // QSettings applies a path only to objects created after this call, so it must come before the
    // store is constructed.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    SettingsManager store;
    benchDerivation(argv[0]);
    benchProfile(store);
    benchList(store);
    return 0;
}

// Worker threads answer while the GUI thread reads: run under
// ThreadSanitizer this must stay silent (see CMakeLists.txt). The test's own
// threads are standard threads, whose joins the sanitizer sees.

#include "RegistryTestKit.h"

#include <QElapsedTimer>
#include <atomic>
#include <thread>

using namespace zdtest;

TEST_F(RegistryTest, WorkersUpdateWhileTheGuiThreadReads)
{
    reg().setCloudLoginAndPassword("a@example.com", "pw");
    std::atomic<bool> done{false};
    std::atomic<bool> cloudDone{false};
    std::atomic<int> lookups{0};
    constexpr int kRounds = 300;

    // The cloud worker replaces the lists and the tokens; camera control
    // looks cameras up and reports addresses and pictures.
    std::thread cloud([&] {
        for (int i = 0; i < kRounds; ++i) {
            nimbora::CameraList list = cameraList({quint32(i % 5 + 1), 7}, {quint32(100 + i)});
            reg().setCloudCameraList(list);
            reg().setTokens(QString("a%1").arg(i), QString("r%1").arg(i), i);
            nimbora::Camera settings = cloudCamera(7, "code", "10.0.0.7");
            settings.set_title("round " + std::to_string(i));
            reg().updateCameraSettings(settings);
            if (i % 10 == 0)
                reg().setPublicCameraList(list);
        }
        cloudDone = true;
    });
    std::thread camera([&] {
        while (!done.load()) {
            if (!reg().getCameraIpAndPassword("7").isEmpty())
                lookups.fetch_add(1);
            reg().setIpAddressForBlePassword("code", "10.0.0.77");
            reg().setCameraThumbUrl(7, "image://streamimages/7");
            const QList<CameraRecord> own = reg().ownCamerasCopy();
            (void)reg().accessToken();
            (void)reg().ownBlePasswords();
            (void)own.size();
        }
    });
    int reads = 0;
    QElapsedTimer clock;
    clock.start();
    // Read until the cloud worker is done and the camera thread has found
    // camera 7 at least once (bounded, for a loaded machine).
    while (!cloudDone.load() || reads < 50 || (lookups.load() == 0 && clock.elapsed() < 20000)) {
        const QVariantList maps = reg().getCameraList();
        for (const QVariant &m : maps)
            (void)m.toMap().value("title").toString().size();
        (void)reg().getSharedCameraList();
        (void)reg().getPublicCameraList();
        (void)reg().getTimeZoneForCam(7);
        QCoreApplication::processEvents();
        ++reads;
    }
    done = true;
    camera.join();
    cloud.join();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();

    // The last answer wins, in order.
    const QList<CameraRecord> own = reg().ownCamerasCopy();
    ASSERT_EQ(own.size(), 2);
    EXPECT_EQ(own[1].id, 7u);
    EXPECT_EQ(reg().sharedCamerasCopy().value(0).id, quint32(100 + kRounds - 1));
    EXPECT_EQ(reg().accessToken(), QString("a%1").arg(kRounds - 1));
    EXPECT_GT(lookups.load(), 0);
}

// The other way round: the GUI thread signs in and out, changes folders and
// cameras while workers read the account and hand in lists and tokens.
TEST_F(RegistryTest, GuiSettersWhileWorkersRead)
{
    std::atomic<int> reads{0};
    std::atomic<int> running{2};
    const auto worker = [&](int n) {
        for (int round = 0; round < 300; ++round) {
            const quint64 generation = reg().accountGeneration();
            (void)reg().accessToken().size();
            (void)reg().cloudLogin().size();
            (void)reg().cloudPassword().size();
            (void)reg().pathToVideo().size();
            (void)reg().pathToPhotoPreview().size();
            (void)reg().getCameraIpAndPassword("7").size();
            (void)reg().ownBlePasswords().size();
            (void)reg().sharedCamerasCopy().size();
            reg().setCloudCameraList(cameraList({7, quint32(n)}, {9}), generation);
            reg().setTokens(QString("a%1").arg(n), QString("r%1").arg(n), n);
            reads.fetch_add(1);
        }
        running.fetch_sub(1);
    };
    std::thread a(worker, 1), b(worker, 2);
    for (int i = 0; running.load() > 0 || i < 100; ++i) {
        reg().setCloudLoginAndPassword(QString("u%1@example.com").arg(i % 3), "pw");
        reg().setNewPathToVideo(path(QString("video%1").arg(i % 4)));
        reg().updateSettingsForEventMode({{"id", 7}, {"mode", i % 3}, {"IpAddress", "10.1.1.1"}});
        reg().addOneCamera("10.0.0.9", "42", "code", "ssid");
        reg().setAvailableFirmwareSource([i] { return QVersionNumber(1, i); });
        (void)reg().getCameraList();
        if (i % 20 == 0) {
            reg().rememberCloudLoginAndPassword(reg().cloudLogin(), QString());
            reg().logout();
            reg().useRememberedSignIn();
        }
        QCoreApplication::processEvents();
    }
    a.join();
    b.join();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(reads.load(), 600);
}

// Worker threads answer while the GUI thread reads: run under
// ThreadSanitizer (-DZD_TSAN=ON) this must stay silent.

#include "RegistryTestKit.h"

#include <QThread>
#include <atomic>

using namespace zdtest;

TEST_F(RegistryTest, WorkersUpdateWhileTheGuiThreadReads)
{
    reg().setCloudLoginAndPassword("a@example.com", "pw");
    std::atomic<bool> done{false};
    std::atomic<int> lookups{0};
    constexpr int kRounds = 300;

    // The cloud worker replaces the lists and the tokens; camera control
    // looks cameras up and reports addresses and pictures.
    std::unique_ptr<QThread> cloud(QThread::create([&] {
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
    }));
    std::unique_ptr<QThread> camera(QThread::create([&] {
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
    }));
    cloud->start();
    camera->start();
    int reads = 0;
    while (!cloud->isFinished() || reads < 50) {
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
    camera->wait();
    cloud->wait();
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

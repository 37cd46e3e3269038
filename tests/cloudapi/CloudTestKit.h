#pragma once

// A simulated cloud on loopback, a settings store in a temporary folder, a
// registry on it and helpers to call the cloud client and wait for answers.

#include "SimCloud.h"
#include "cloudapi/CloudApiThread.h"
#include "cloudapi/SettingsManager.h"
#include "cloudapi/ZDProfileManager.h"
#include "support/TestSupport.h"
#include "zelvo.pb.h"

#include <QSettings>
#include <QSignalSpy>
#include <memory>

namespace zdtest::cloud {

inline const std::string kDemo = "demo@zelvo.test";
inline const QString kDemoQ = QStringLiteral("demo@zelvo.test");
inline const QString kDemoPassword = QStringLiteral("demo-password");

// A camera body with every field the schema requires.
inline nimbora::Camera camera(quint32 id)
{
    nimbora::Camera c;
    c.set_id(id);
    c.set_mode(nimbora::Camera::EVENT);
    c.set_available(true);
    auto *about = c.mutable_settings()->mutable_about();
    about->set_serialnumber("S");
    about->set_appversion("1");
    about->set_ipaddress("10.0.0.1");
    about->set_macaddress("m");
    return c;
}

class CloudTest : public zdtest::TempDirTest {
protected:
    void SetUp() override
    {
        zdtest::TempDirTest::SetUp();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path());
        QString error;
        ASSERT_TRUE(cloud.loadSeedFile(QStringLiteral(ZD_SIMCLOUD_SEED), &error)) << error.toStdString();
        ASSERT_TRUE(cloud.start());
        ASSERT_TRUE(config.setBaseUrl(cloud.baseUrlQ()));
        store = std::make_unique<SettingsManager>();
        registry = std::make_unique<ZDProfileManager>(store.get());
    }
    void TearDown() override
    {
        front.reset();
        registry.reset();
        store.reset();
        cloud.stop();
    }

    CloudApiThread &client()
    {
        if (!front) {
            front = std::make_unique<CloudApiThread>(config, registry.get());
            answers = std::make_unique<QSignalSpy>(front.get(), &CloudApiThread::methodAnswered);
        }
        return *front;
    }

    // Calls and waits for the one answer, which must carry the call's number.
    QVariantMap call(CloudApiManager::METHOD_NAME name, const QVariantMap &data = QVariantMap(), int waitMs = 15000)
    {
        CloudApiThread &c = client();
        const int before = answers->count();
        const int number = c.callMethod(name, data);
        if (!zdtest::waitFor([&] { return answers->count() > before; }, waitMs)) {
            ADD_FAILURE() << "no answer to method " << int(name);
            return {};
        }
        const QList<QVariant> args = answers->at(before);
        EXPECT_EQ(args.at(0).value<CloudApiManager::METHOD_NAME>(), name);
        EXPECT_EQ(args.at(2).toInt(), number);
        return args.at(1).toMap();
    }

    // Signs the demo account in through the password grant.
    void signIn(const QString &login = kDemoQ, const QString &password = kDemoPassword)
    {
        registry->setCloudLoginAndPassword(login, password);
        const QVariantMap a = call(CloudApiManager::M_GET_ACCESS_TOKEN);
        ASSERT_EQ(a.value("result").toInt(), CloudApiManager::M_SUCCESS) << a.value("message").toString().toStdString();
    }

    // Lets queued work of other threads reach this one.
    static void settle(int ms = 300)
    {
        zdtest::waitFor([] { return false; }, ms);
    }

    zd::simcloud::SimCloud cloud;
    CloudConfig config;
    std::unique_ptr<SettingsManager> store;
    std::unique_ptr<ZDProfileManager> registry;
    std::unique_ptr<CloudApiThread> front;
    std::unique_ptr<QSignalSpy> answers;
};

} // namespace zdtest::cloud

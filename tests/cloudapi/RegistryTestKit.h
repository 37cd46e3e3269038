#pragma once

// A registry on a settings store of its own in a fresh folder, and builders
// of the cloud's camera messages.

#include "cloudapi/SettingsManager.h"
#include "cloudapi/ZDProfileManager.h"
#include "support/TestSupport.h"
#include "zelvo.pb.h"

#include <QSettings>
#include <memory>

namespace zdtest {

// A camera as the cloud lists it: the required fields and a few settings.
inline nimbora::Camera cloudCamera(quint32 id, const std::string &access = "ble", const std::string &ip = "10.0.0.1")
{
    nimbora::Camera c;
    c.set_id(id);
    c.set_mode(nimbora::Camera_Mode_EVENT);
    c.set_available(true);
    c.set_title("cam " + std::to_string(id));
    auto *s = c.mutable_settings();
    s->set_bluetoothpassword(access);
    s->set_network("home-wifi");
    auto *a = s->mutable_about();
    a->set_serialnumber("SN" + std::to_string(id));
    a->set_appversion("1.2");
    a->set_ipaddress(ip);
    a->set_macaddress("00:11:22:33:44:55");
    return c;
}

inline nimbora::CameraList cameraList(std::initializer_list<quint32> own, std::initializer_list<quint32> shared = {})
{
    nimbora::CameraList list;
    for (quint32 id : own)
        *list.add_cameras() = cloudCamera(id);
    for (quint32 id : shared)
        *list.add_sharedcameras() = cloudCamera(id);
    return list;
}

class RegistryTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path());
        m_store = std::make_unique<SettingsManager>();
        m_registry = std::make_unique<ZDProfileManager>(m_store.get());
    }
    void TearDown() override
    {
        m_registry.reset();
        m_store.reset();
    }
    // A second program run on the same store folder.
    void restart()
    {
        m_registry.reset();
        m_store = std::make_unique<SettingsManager>();
        m_registry = std::make_unique<ZDProfileManager>(m_store.get());
    }
    ZDProfileManager &reg() { return *m_registry; }
    SettingsManager &store() { return *m_store; }
    QByteArray storeFileBytes() const
    {
        QFile f(m_store->fileName());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    std::unique_ptr<SettingsManager> m_store;
    std::unique_ptr<ZDProfileManager> m_registry;
};

} // namespace zdtest

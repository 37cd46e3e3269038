#include "platform/hmd/HmdRuntime.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <cstring>

namespace zd::hmd {

namespace {

// File names the runtime's 0.6 C interface ships under.
const char *const kLibraryNames[] = {
#if defined(Q_OS_WIN)
    "LibOVRRT64_0_6.dll",
    "LibOVRRT32_0_6.dll",
#else
    "libOVRRT64_0.so.6",
    "libOVRRT64_0.so",
    "libOVRRT32_0.so.6",
#endif
};

// The runtime hands its tracking state back by value. Only two things are
// read from it: the head pose's orientation quaternion (its first member)
// and the status flags. The block is larger than the runtime's record, so
// the callee's write through the hidden return pointer always fits.
struct RawTrackingState {
    float orientation[4];
    unsigned char rest[508];
};
// Offset of the status flags: after the head pose state (88 bytes), the
// camera and levelled camera poses (28 each) and the raw sensor record (44).
constexpr size_t kStatusFlagsOffset = 188;

using InitializeFn = int (*)(const void *params);
using CreateFn = int (*)(int index, void **hmd);
using ConfigureFn = int (*)(void *hmd, unsigned supported, unsigned required);
using TimeFn = double (*)();
using TrackingFn = RawTrackingState (*)(void *hmd, double absTime);
using DestroyFn = void (*)(void *hmd);
using ShutdownFn = void (*)();

class LibraryRuntime : public Runtime {
public:
    bool open(const QString &path)
    {
        m_lib.setFileName(path);
        if (!m_lib.load())
            return false;
        m_initialize = reinterpret_cast<InitializeFn>(m_lib.resolve("ovr_Initialize"));
        m_create = reinterpret_cast<CreateFn>(m_lib.resolve("ovrHmd_Create"));
        m_configure = reinterpret_cast<ConfigureFn>(m_lib.resolve("ovrHmd_ConfigureTracking"));
        m_time = reinterpret_cast<TimeFn>(m_lib.resolve("ovr_GetTimeInSeconds"));
        m_tracking = reinterpret_cast<TrackingFn>(m_lib.resolve("ovrHmd_GetTrackingState"));
        m_destroy = reinterpret_cast<DestroyFn>(m_lib.resolve("ovrHmd_Destroy"));
        m_shutdown = reinterpret_cast<ShutdownFn>(m_lib.resolve("ovr_Shutdown"));
        if (m_initialize && m_create && m_configure && m_time && m_tracking && m_destroy && m_shutdown)
            return true;
        m_lib.unload();
        return false;
    }

    int initialize() override { return m_initialize(nullptr); }
    int createHmd(int index, HmdHandle *hmd) override { return m_create(index, hmd); }
    int configureTracking(HmdHandle hmd, unsigned s, unsigned r) override { return m_configure(hmd, s, r); }
    double timeInSeconds() override { return m_time(); }
    TrackingState trackingState(HmdHandle hmd, double t) override
    {
        const RawTrackingState raw = m_tracking(hmd, t);
        TrackingState state;
        std::memcpy(state.orientation, raw.orientation, sizeof(state.orientation));
        std::memcpy(&state.statusFlags, reinterpret_cast<const unsigned char *>(&raw) + kStatusFlagsOffset,
                    sizeof(state.statusFlags));
        return state;
    }
    void destroyHmd(HmdHandle hmd) override { m_destroy(hmd); }
    void shutdown() override { m_shutdown(); }

private:
    QLibrary m_lib;
    InitializeFn m_initialize = nullptr;
    CreateFn m_create = nullptr;
    ConfigureFn m_configure = nullptr;
    TimeFn m_time = nullptr;
    TrackingFn m_tracking = nullptr;
    DestroyFn m_destroy = nullptr;
    ShutdownFn m_shutdown = nullptr;
};

} // namespace

QStringList runtimeSearchFolders()
{
    QStringList folders;
    if (QCoreApplication::instance())
        folders << QCoreApplication::applicationDirPath();
    folders << QDir::currentPath();
    const QString env = qEnvironmentVariable("LIBOVR_DLL_DIR");
    if (!env.isEmpty())
        folders << env;
    return folders;
}

std::unique_ptr<Runtime> loadRuntime()
{
    for (const QString &folder : runtimeSearchFolders()) {
        for (const char *name : kLibraryNames) {
            const QString path = QDir(folder).filePath(QString::fromLatin1(name));
            if (!QFileInfo(path).isFile())
                continue;
            auto runtime = std::make_unique<LibraryRuntime>();
            if (runtime->open(path))
                return runtime;
        }
    }
    return nullptr;
}

} // namespace zd::hmd

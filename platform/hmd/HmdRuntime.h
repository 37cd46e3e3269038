#pragma once

#include <QStringList>
#include <memory>

namespace zd::hmd {

// What head tracking reads from one poll of the runtime.
struct TrackingState {
    float orientation[4] = {0, 0, 0, 1}; // x, y, z, w
    unsigned statusFlags = 0;            // 0x1 orientation tracked, 0x2 position tracked
};

constexpr unsigned kOrientationTracked = 0x1;
constexpr unsigned kPositionTracked = 0x2;
// Orientation, magnetometer yaw correction and position.
constexpr unsigned kTrackingCaps = 0x70;

using HmdHandle = void *;

// The head-mounted display runtime as the player uses it: the seven calls of
// its C interface, behind an interface of our own so that a scripted double
// can stand in for it. Results follow the runtime: negative means failure.
class Runtime {
public:
    virtual ~Runtime() = default;
    virtual int initialize() = 0;
    virtual int createHmd(int index, HmdHandle *hmd) = 0;
    virtual int configureTracking(HmdHandle hmd, unsigned supportedCaps, unsigned requiredCaps) = 0;
    virtual double timeInSeconds() = 0;
    virtual TrackingState trackingState(HmdHandle hmd, double absoluteTime) = 0;
    virtual void destroyHmd(HmdHandle hmd) = 0;
    virtual void shutdown() = 0;
};

// Folders searched for the runtime library, in order: the program's folder,
// the current folder and the folder named by LIBOVR_DLL_DIR.
QStringList runtimeSearchFolders();

// Loads the runtime library by name from the search folders; null when no
// folder holds a library that offers every call (always so on Linux, where
// the runtime does not exist).
std::unique_ptr<Runtime> loadRuntime();

} // namespace zd::hmd

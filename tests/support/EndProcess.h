#pragma once

#include <cstdio>
#include <cstring>
#include <link.h>
#include <unistd.h>

namespace zdtest {

// True when Qt's PulseAudio plugin was loaded into this process.
inline bool soundServerPluginLoaded()
{
    return dl_iterate_phdr(
               [](dl_phdr_info *info, size_t, void *) -> int {
                   return info->dlpi_name && std::strstr(info->dlpi_name, "qtmedia_pulse") ? 1 : 0;
               },
               nullptr)
        != 0;
}

// Ends a test process. Qt's PulseAudio engine is a static object: at exit it
// disconnects its sound-server context without holding the lock of the main
// loop whose thread still runs, and an event arriving then (a closed
// stream's removal notice) aborts the process inside the sound library after
// every test has passed. A process that loaded that plugin ends without
// running static destructors (the results are written by then); others,
// which may test what happens at exit, end normally, as do sanitizer builds,
// whose leak check runs in that phase.
inline int endProcess(int rc)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return rc;
#else
    if (!soundServerPluginLoaded())
        return rc;
    std::fflush(nullptr);
    _exit(rc);
#endif
}

} // namespace zdtest

#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <initializer_list>
#endif

namespace zd::platform {

// For a build with the address sanitizer's leak check: the GL driver is
// unloaded when the last context goes, before the check runs at exit, and
// its own one-time allocations would then show as leaks of an unknown
// module, which no suppression can name. Kept loaded, they carry its name.
// Call it before the first window or context is made; elsewhere it does
// nothing.
inline void keepGlDriverLoaded()
{
#if defined(__SANITIZE_ADDRESS__)
    for (const char *driver : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        dlopen(driver, RTLD_NOW | RTLD_NODELETE);
#endif
}

} // namespace zd::platform

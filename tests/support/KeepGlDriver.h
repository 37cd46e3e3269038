#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <initializer_list>
#endif

namespace zdtest {

// The GL driver is unloaded when the last context goes, before the leak
// check runs at exit: its own one-time allocations would then show as leaks
// of an unknown module, which no suppression can name. Kept loaded, they are
// recognised by the suppressions of the test environment. Call it before
// the first window or context is made.
inline void keepGlDriverLoaded()
{
#if defined(__SANITIZE_ADDRESS__)
    for (const char *driver : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        dlopen(driver, RTLD_NOW | RTLD_NODELETE);
#endif
}

} // namespace zdtest

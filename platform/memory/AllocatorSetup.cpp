#include "platform/memory/AllocatorSetup.h"

// Any C library header names the library (__GLIBC__) before it is asked.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zd::platform {

bool limitAllocatorArenas(int arenas)
{
#if defined(__GLIBC__)
    return arenas > 0 && mallopt(M_ARENA_MAX, arenas) == 1;
#else
    (void)arenas;
    return false;
#endif
}

} // namespace zd::platform

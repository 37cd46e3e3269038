#pragma once

// For a test program that bounds its own peak memory; include it in one file
// of the program only. The address sanitizer keeps freed blocks aside (256
// MiB by default) so that a later use of one is caught; those would count in
// the peak and the bound would measure the sanitizer, not the code. A small
// quarantine still catches the use of a block freed lately.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=4";
}
#endif

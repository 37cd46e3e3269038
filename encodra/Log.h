#pragma once

#include <cstdio>

// Every line of the library goes to standard output behind the library's tag.
#define ENCODRA_LOG(...)                                                                                               \
    do {                                                                                                               \
        std::fputs("[RirEzeredu]: ", stdout);                                                                          \
        std::printf(__VA_ARGS__);                                                                                      \
        std::fflush(stdout);                                                                                           \
    } while (0)

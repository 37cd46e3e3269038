#pragma once

// Giving back the pages start-up touched in the loaded libraries' code and
// read-only data, the Linux counterpart of emptying a process's working set
// once start-up is over.
//
// Loading the libraries, and the software renderer compiling its first
// programs, touch code spread over whole files, and the kernel maps large
// blocks around every page touched: the window alone keeps some 100 MiB of
// library pages resident, most of them never used again. Unmapping them
// (madvise MADV_DONTNEED) leaves the page cache as it was, so what is still
// used faults back in from memory, not from disk. Only pages that hold the
// file's own bytes are given back: a private mapping that is writable, or
// that holds a page the process has changed (relocations, a debugger's
// breakpoint) or swapped, would get the file's bytes back in place of its
// own.

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zd::platform {

enum class TrimStatus {
    Trimmed,         // library pages were given back
    NothingResident, // no library mapping qualified with pages resident
    Unreadable,      // the process's mapping list could not be read
    Unsupported,     // this system has no such facility
};

struct TrimResult {
    TrimStatus status = TrimStatus::Unsupported;
    // Resident bytes of the mappings given back, as the kernel counted them
    // just before.
    std::uint64_t bytes = 0;
    int mappings = 0;
};

// Gives back the resident pages of the loaded libraries' read-only
// segments (code and constants, never relocated data). Any thread; the
// dynamic loader's list of objects is held throughout, so no library
// leaves it (or is unmapped) meanwhile, and it takes 10-25 ms. The pages
// dropped are clean copies of the files, the same the kernel may reclaim
// at any time. They come back as they are used, so call it once a phase
// that touched much (start-up) is over and before the memory that phase
// led to has grown.
TrimResult trimStartupWorkingSet();

// ---- The mapping list, exposed for tests ----

// A mapping whose resident pages may be given back.
struct TrimmableMapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::uint64_t residentKb = 0;
};

// The most mappings one trim takes from the list (a process with the
// window open has about 600 that qualify); the rest are left as they are.
constexpr std::size_t kMaxTrimmableMappings = 8192;

// Reads a list in the form of /proc/<pid>/smaps and stores, in address
// order, up to `capacity` mappings that are private, readable, not
// writable, backed by a file (a path and an inode), with pages resident
// and none of them anonymous or swapped, and neither locked nor a device's.
// Returns how many were stored; lines of any length are read in a fixed
// buffer.
std::size_t readTrimmableMappings(std::FILE *smaps, TrimmableMapping *out, std::size_t capacity);

} // namespace zd::platform

#include "platform/memory/WorkingSetTrim.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#if defined(__linux__)
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zd::platform {

namespace {

// One mapping of the list as it is read: its header, then its fields.
struct ListEntry {
    TrimmableMapping range;
    bool open = false;
    bool shapeQualifies = false; // private, readable, not writable, a file's
    bool anonymousSeen = false;
    bool anonymousPages = false;
    bool swappedPages = false;
    bool flagsRefuse = false;
};

bool startsWith(const char *line, const char *key)
{
    return std::strncmp(line, key, std::strlen(key)) == 0;
}

// The number of kB after "Key:".
std::uint64_t fieldKb(const char *line)
{
    const char *colon = std::strchr(line, ':');
    return colon ? std::strtoull(colon + 1, nullptr, 10) : 0;
}

// Locked pages cannot be given back; a device's (pfn or io mapping) or huge
// pages' mapping is no file's page cache.
bool refusedFlags(const char *flags)
{
    static const char *const kRefused[] = {"lo", "pf", "io", "ht"};
    const char *at = std::strchr(flags, ':');
    if (!at)
        return true;
    for (++at; *at;) {
        while (*at == ' ' || *at == '\t' || *at == '\n')
            ++at;
        if (!*at)
            break;
        const char *end = at;
        while (*end && *end != ' ' && *end != '\t' && *end != '\n')
            ++end;
        for (const char *refused : kRefused) {
            if (end - at == 2 && std::strncmp(at, refused, 2) == 0)
                return true;
        }
        at = end;
    }
    return false;
}

// A header line "start-end perms offset major:minor inode   path"; false for
// a field line.
bool readHeader(const char *line, ListEntry &entry)
{
    unsigned long start = 0, end = 0;
    unsigned long long offset = 0;
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    char perms[5] = {};
    int pathAt = 0;
    if (std::sscanf(line, "%lx-%lx %4s %llx %x:%x %lu %n", &start, &end, perms, &offset, &major, &minor, &inode,
                    &pathAt)
            < 7
        || end <= start)
        return false;
    entry = ListEntry();
    entry.open = true;
    entry.range.start = start;
    entry.range.end = end;
    entry.shapeQualifies =
        perms[0] == 'r' && perms[1] != 'w' && perms[3] == 'p' && inode != 0 && pathAt > 0 && line[pathAt] == '/';
    return true;
}

} // namespace

std::size_t readTrimmableMappings(std::FILE *smaps, TrimmableMapping *out, std::size_t capacity)
{
    if (!smaps || !out)
        return 0;
    std::size_t stored = 0;
    ListEntry entry;
    const auto close = [&] {
        if (entry.open && entry.shapeQualifies && entry.anonymousSeen && !entry.anonymousPages && !entry.swappedPages
            && !entry.flagsRefuse && entry.range.residentKb > 0 && stored < capacity)
            out[stored++] = entry.range;
        entry.open = false;
    };
    // Long enough for every field line; a header's path only has to start
    // in it, and the rest of a longer line is skipped.
    char line[512];
    while (stored < capacity && std::fgets(line, sizeof(line), smaps)) {
        const bool whole = std::strchr(line, '\n') != nullptr;
        if (!whole) {
            char rest[512];
            while (std::fgets(rest, sizeof(rest), smaps) && !std::strchr(rest, '\n')) {}
        }
        ListEntry next;
        if (readHeader(line, next)) {
            close();
            entry = next;
            continue;
        }
        if (!entry.open)
            continue;
        if (startsWith(line, "Rss:")) {
            entry.range.residentKb = fieldKb(line);
        } else if (startsWith(line, "Anonymous:")) {
            entry.anonymousSeen = true;
            entry.anonymousPages = fieldKb(line) != 0;
        } else if (startsWith(line, "Swap:")) {
            entry.swappedPages = fieldKb(line) != 0;
        } else if (startsWith(line, "VmFlags:")) {
            // Flags longer than the buffer are not a list this reader knows.
            entry.flagsRefuse = !whole || refusedFlags(line);
        }
    }
    close();
    return stored;
}

#if defined(__linux__) && defined(__GLIBC__)

namespace {

// A loaded object's DT_TEXTREL: its loader writes into its code, so that
// code is not the file's bytes.
bool hasTextRelocations(const dl_phdr_info &info)
{
    constexpr int kMaxDynamicEntries = 4096;
    for (int i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info.dlpi_phdr[i];
        if (ph.p_type != PT_DYNAMIC)
            continue;
        const auto *dyn = reinterpret_cast<const ElfW(Dyn) *>(info.dlpi_addr + ph.p_vaddr);
        for (int k = 0; k < kMaxDynamicEntries && dyn[k].d_tag != DT_NULL; ++k) {
            if (dyn[k].d_tag == DT_TEXTREL || (dyn[k].d_tag == DT_FLAGS && (dyn[k].d_un.d_val & DF_TEXTREL)))
                return true;
        }
    }
    return false;
}

struct TrimPass {
    std::unique_ptr<TrimmableMapping[]> mappings;
    std::size_t count = 0;
    bool listRead = false;
    bool unreadable = false;
    std::uintptr_t pageSize = 4096;
    TrimResult result;
};

// Called for each loaded object with the loader's list held: no object
// is mapped into the list or unmapped from it meanwhile.
int trimObject(dl_phdr_info *info, size_t, void *data)
{
    TrimPass &pass = *static_cast<TrimPass *>(data);
    if (!pass.listRead) {
        // Read with the list held, so that every object met below was
        // mapped as the list describes when it was read.
        pass.listRead = true;
        std::FILE *smaps = std::fopen("/proc/self/smaps", "re");
        pass.mappings.reset(new (std::nothrow) TrimmableMapping[kMaxTrimmableMappings]);
        if (!smaps || !pass.mappings) {
            if (smaps)
                std::fclose(smaps);
            pass.unreadable = true;
            return 1;
        }
        pass.count = readTrimmableMappings(smaps, pass.mappings.get(), kMaxTrimmableMappings);
        std::fclose(smaps);
    }
    if (hasTextRelocations(*info))
        return 0;
    // RELRO lies in the writable segment the loader wrote before it made
    // it read-only; kept apart in case a linker put it anywhere else.
    std::uintptr_t relroStart = 0, relroEnd = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_GNU_RELRO) {
            relroStart = (info->dlpi_addr + ph.p_vaddr) & ~(pass.pageSize - 1);
            relroEnd = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + pass.pageSize - 1) & ~(pass.pageSize - 1);
        }
    }
    TrimmableMapping *const first = pass.mappings.get(), *const last = first + pass.count;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || ph.p_memsz == 0)
            continue;
        const std::uintptr_t lo = (info->dlpi_addr + ph.p_vaddr) & ~(pass.pageSize - 1);
        const std::uintptr_t hi =
            (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + pass.pageSize - 1) & ~(pass.pageSize - 1);
        // Only mappings wholly inside the segment: one that reaches beyond
        // it holds pages the loader mapped for something else.
        TrimmableMapping *m = std::lower_bound(
            first, last, lo, [](const TrimmableMapping &a, std::uintptr_t at) { return a.start < at; });
        for (; m != last && m->end <= hi; ++m) {
            if (m->residentKb == 0 || (m->start < relroEnd && relroStart < m->end))
                continue;
            if (madvise(reinterpret_cast<void *>(m->start), m->end - m->start, MADV_DONTNEED) == 0) {
                pass.result.bytes += m->residentKb * 1024;
                ++pass.result.mappings;
            }
            m->residentKb = 0;
        }
    }
    return 0;
}

} // namespace

TrimResult trimStartupWorkingSet()
{
    TrimPass pass;
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0)
        pass.pageSize = std::uintptr_t(page);
    dl_iterate_phdr(trimObject, &pass);
    if (pass.unreadable || !pass.listRead) {
        pass.result.status = TrimStatus::Unreadable;
        return pass.result;
    }
    pass.result.status = pass.result.mappings > 0 ? TrimStatus::Trimmed : TrimStatus::NothingResident;
    return pass.result;
}

#else

TrimResult trimStartupWorkingSet()
{
    return TrimResult();
}

#endif

} // namespace zd::platform

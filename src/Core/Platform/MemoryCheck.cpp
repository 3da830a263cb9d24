/*
 * Estimates how many bytes the process can still obtain and supplies the overflow-proof size
 * arithmetic that callers compare with that figure. available_memory_bytes starts from the
 * system's own reading, then lowers it by taking the minimum with the room under two resource
 * limits and the memory cgroup. A source that can't be read, or that sets no limit, yields
 * kUnknown, the largest 64-bit value, so it drops out of each minimum. The same value marks a size
 * too large for 64 bits. Nothing is cached here, so each call reads the system's files again.
 */
#include "Core/Platform/MemoryCheck.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Zorvath {
namespace {

// Serves both as "no figure" and as the saturated size; code that adds to or subtracts from a
// figure has to test for it first.
constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

std::uint64_t page_size()
{
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? std::uint64_t(p) : 4096;
}

// The value after `key` in a "key: value [kB]" file such as /proc/meminfo, in bytes.
std::uint64_t keyed_value(const char* path, const char* key, std::uint64_t unit)
{
    std::ifstream in(path);
    std::string line;
    const std::size_t len = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, len, key) == 0) {
            // With unit 1024, a line "MemAvailable:   2048 kB" gives 2048 * 1024 = 2097152; the
            // blank in the format skips the padding.
            unsigned long long v = 0;
            if (std::sscanf(line.c_str() + len, " %llu", &v) == 1)
                return std::uint64_t(v) * unit;
        }
    return kUnknown;
}

// A file holding one number ("max" or absent: kUnknown).
std::uint64_t file_number(const std::string& path)
{
    std::ifstream in(path);
    unsigned long long v = 0;
    // Extraction fails on the word "max" as it does on a file that didn't open, so both end in
    // kUnknown.
    if (in >> v)
        return std::uint64_t(v);
    return kUnknown;
}

std::uint64_t headroom(std::uint64_t limit, std::uint64_t used)
{
    // An unknown limit can't bind, while an unknown use leaves the whole limit as the estimate.
    if (limit == kUnknown)
        return kUnknown;
    if (used == kUnknown)
        return limit;
    // Use can exceed the limit, and the unsigned difference would then wrap to a huge room.
    return limit > used ? limit - used : 0;
}

// Limit less usage of the memory cgroup, counting inactive file pages as reclaimable.
std::uint64_t cgroup_headroom()
{
    std::string v2_path, v1_path;
    {
        std::ifstream in("/proc/self/cgroup");
        std::string line;
        while (std::getline(in, line)) {
            if (line.compare(0, 3, "0::") == 0)
                v2_path = line.substr(3);
            // A line "4:memory:/a" yields "/a": the 8 skipped characters are ":memory:".
            const std::size_t at = line.find(":memory:");
            if (at != std::string::npos)
                v1_path = line.substr(at + 8);
        }
    }
    const auto pick = [](const std::string& dir_a, const std::string& dir_b, const char* file) {
        std::ifstream probe(dir_a + file);
        return probe.good() ? dir_a : dir_b; // a namespaced mount shows the group at its root
    };
    // Room under a group's limit: what it has not used, plus its inactive file cache, which the
    // kernel reclaims before it refuses the group memory.
    auto group_room = [](const std::string& dir, std::uint64_t limit, const char* usage_file,
                         const char* inactive_key) {
        const std::uint64_t used = file_number(dir + usage_file);
        const std::uint64_t inactive = keyed_value((dir + "memory.stat").c_str(), inactive_key, 1);
        std::uint64_t r = headroom(limit, used);
        // Limit 100, used 90 and inactive 30 give 10 + 30 = 40. The cap at the limit matters when
        // the use is unknown, since r is then already the whole limit.
        if (inactive != kUnknown && r != kUnknown)
            r = std::min(limit, r + inactive);
        return r;
    };
    std::uint64_t room = kUnknown;
    {
        const std::string dir = pick("/sys/fs/cgroup" + v2_path + "/", "/sys/fs/cgroup/", "memory.max");
        const std::uint64_t limit = file_number(dir + "memory.max");
        if (limit != kUnknown)
            room = std::min(room, group_room(dir, limit, "memory.current", "inactive_file"));
    }
    {
        const std::string base = "/sys/fs/cgroup/memory";
        const std::string dir = pick(base + v1_path + "/", base + "/", "memory.limit_in_bytes");
        const std::uint64_t limit = file_number(dir + "memory.limit_in_bytes");
        // v1 reports "no limit" as a huge page-aligned number.
        if (limit != kUnknown && limit < (std::uint64_t(1) << 60))
            room = std::min(room, group_room(dir, limit, "memory.usage_in_bytes", "total_inactive_file"));
    }
    return room;
}

// Limit less current use for a resource limit, reading the use from /proc/self/status.
std::uint64_t rlimit_headroom(int resource, const char* status_key)
{
    struct rlimit lim {};
    if (getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
        return kUnknown;
    return headroom(std::uint64_t(lim.rlim_cur), keyed_value("/proc/self/status", status_key, 1024));
}

std::string with_gib(std::uint64_t bytes)
{
    char gib[32];
    std::snprintf(gib, sizeof gib, "%.1f", double(bytes) / double(std::uint64_t(1) << 30));
    return std::to_string(bytes) + " bytes (" + gib + " GiB)";
}

} // namespace

std::uint64_t saturating_bytes(std::uint64_t count, std::uint64_t size)
{
    std::uint64_t out = 0;
    return __builtin_mul_overflow(count, size, &out) ? kUnknown : out;
}

std::uint64_t power_of_two_bytes(std::uint64_t bits, std::uint64_t size)
{
    // Shifting a 64-bit value by 64 or more is undefined, so these exponents are settled here;
    // zero-sized items still need 0 bytes.
    if (bits >= 64)
        return size == 0 ? 0 : kUnknown;
    return saturating_bytes(std::uint64_t(1) << bits, size);
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? kUnknown : out;
}

void advise_huge_pages(const void* data, std::uint64_t bytes)
{
#ifdef MADV_HUGEPAGE
    if (bytes < kHugePageAdviceBytes || data == nullptr)
        return;
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        return;
    const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t size = std::uintptr_t(page);
    // The start rounds up and the end down, so neighbouring data on shared pages is left out, and
    // madvise needs an aligned start. With 4096-byte pages, p = 5000 and 4194304 bytes, the range
    // is 8192 to 4198400.
    const std::uintptr_t begin = (p + size - 1) / size * size;
    const std::uintptr_t end = (p + bytes) / size * size;
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE); // advice: failure is harmless
#else
    (void)data;
    (void)bytes;
#endif
}

std::uint64_t heap_block_bytes(std::uint64_t n)
{
    if (n == 0)
        return 0;
    // Adds the 8-byte header and 15 for rounding up: n = 24 gives 47, masked to 32, and n = 25
    // gives 48. Saturation is tested before the mask, which would turn kUnknown into an ordinary
    // number.
    const std::uint64_t padded = saturating_sum(n, 8 + 15);
    if (padded == kUnknown)
        return kUnknown;
    return std::max<std::uint64_t>(padded & ~std::uint64_t(15), 32);
}

std::uint64_t available_memory_bytes()
{
    std::uint64_t room = keyed_value("/proc/meminfo", "MemAvailable:", 1024);
    if (room == kUnknown) {
        const long pages = sysconf(_SC_AVPHYS_PAGES);
        if (pages > 0)
            room = std::uint64_t(pages) * page_size();
    }
    room = std::min(room, rlimit_headroom(RLIMIT_AS, "VmSize:"));
    room = std::min(room, rlimit_headroom(RLIMIT_DATA, "VmData:"));
    room = std::min(room, cgroup_headroom());
    // Nothing known: let the allocation itself decide (only an unaddressable size is refused).
    return room == kUnknown ? kUnknown - 1 : room;
}

std::string memory_limit_message(const std::string& subject, std::uint64_t bytes, std::uint64_t available)
{
    // A saturated size is only a lower bound of the real one, hence "more than" and no GiB figure.
    const std::string asked = bytes == kUnknown ? "more than " + std::to_string(bytes) + " bytes" : with_gib(bytes);
    return subject + " needs " + asked + " of memory, but only " + with_gib(available) +
           " are available to this process.";
}

} // namespace Zorvath

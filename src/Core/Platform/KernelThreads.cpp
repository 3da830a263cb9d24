#include "Core/Platform/KernelThreads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <omp.h>

namespace Zorvath {
namespace {

// How long a sample of the free processors is reused.
constexpr std::int64_t kSampleNanoseconds = 20'000'000;

int affinity_processors()
{
    static const int count = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        // Unknown affinity: every processor OpenMP sees.
        if (sched_getaffinity(0, sizeof(set), &set) != 0)
            return std::max(1, omp_get_num_procs());
        return std::max(1, CPU_COUNT(&set));
    }();
    return count;
}

// Reads up to size - 1 bytes of a small file; returns the length, or -1.
long read_small_file(const char* path, char* buf, size_t size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const long n = long(::read(fd, buf, size - 1));
    ::close(fd);
    if (n >= 0)
        buf[n] = '\0';
    return n;
}

// Runnable threads of the whole system (fourth field of /proc/loadavg, "running/total").
long system_runnable()
{
    char buf[256];
    if (read_small_file("/proc/loadavg", buf, sizeof(buf)) <= 0)
        return -1;
    const char* p = buf;
    for (int field = 0; field < 3; ++field) {
        p = std::strchr(p, ' ');
        if (!p)
            return -1;
        ++p;
    }
    return std::strtol(p, nullptr, 10);
}

// Runnable threads of this process (state 'R' in /proc/self/task/<tid>/stat): the caller
// and any team threads still spinning between loops.
long own_runnable()
{
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir)
        return -1;
    long count = 0;
    char path[64], buf[512];
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        if (std::strlen(e->d_name) > 20)
            continue;
        std::strcpy(path, "/proc/self/task/");
        std::strcat(path, e->d_name);
        std::strcat(path, "/stat");
        if (read_small_file(path, buf, sizeof(buf)) <= 0)
            continue;
        const char* close = std::strrchr(buf, ')');
        if (close && close[1] == ' ' && close[2] == 'R')
            ++count;
    }
    ::closedir(dir);
    return count;
}

// Processors not taken by other programs' runnable threads, at least 1; 0 when unknown.
int sample_free_processors(int processors)
{
    const long all = system_runnable();
    const long own = own_runnable();
    if (all < 0 || own < 0)
        return 0;
    const long others = std::max(0L, all - std::max(1L, own));
    return int(std::max(1L, long(processors) - others));
}

int free_processors(int processors)
{
    static std::atomic<int> cached{0};
    static std::atomic<std::int64_t> stamp{-kSampleNanoseconds};
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::int64_t last = stamp.load(std::memory_order_relaxed);
    int value = cached.load(std::memory_order_relaxed);
    if (now - last < kSampleNanoseconds && value > 0)
        return value;
    // One caller refreshes; the others keep the previous figure meanwhile.
    if (stamp.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        value = sample_free_processors(processors);
        cached.store(value, std::memory_order_relaxed);
    }
    return value > 0 ? value : processors;
}

std::atomic<int>& assumed_free()
{
    static std::atomic<int> count{0};
    return count;
}

} // namespace

bool user_thread_count()
{
    static const bool from_environment = std::getenv("OMP_NUM_THREADS") != nullptr;
    return from_environment || omp_get_max_threads() != affinity_processors();
}

int free_processors()
{
    const int assumed = assumed_free().load(std::memory_order_relaxed);
    if (assumed > 0)
        return assumed;
    return free_processors(affinity_processors());
}

void assume_free_processors(int count) { assumed_free().store(std::max(0, count), std::memory_order_relaxed); }

namespace {

// The team of a loop large enough for one: the OpenMP maximum, and while other programs
// keep some processors busy, the free ones minus one. A team that fills every free
// processor waits at each loop's end whenever anything else takes one of them for a moment.
int team_bound(int limit, int free, int processors)
{
    processors = std::max(1, processors);
    free = std::min(std::max(1, free), processors);
    const int room = free < processors ? std::max(1, free - 1) : free;
    return std::min(std::max(1, limit), room);
}

} // namespace

int team_threads(std::uint64_t items, int limit, int free, int processors)
{
    // A loop takes the whole team or one thread, never a part: the OpenMP runtime ends the
    // threads a smaller team leaves out and starts new ones for the next larger team, which
    // costs more than a gate on a state of up to 16 qubits.
    const int team = team_bound(limit, free, processors);
    if (team <= 1 || items < kParallelMinItems || items / std::uint64_t(team) < kItemsPerThread)
        return 1;
    return team;
}

int available_threads() { return team_bound(omp_get_max_threads(), free_processors(), affinity_processors()); }

int kernel_threads(std::uint64_t items)
{
    if (items < kParallelMinItems || omp_in_parallel())
        return 1;
    return team_threads(items, omp_get_max_threads(), free_processors(), affinity_processors());
}

} // namespace Zorvath

#include "Core/Platform/KernelThreads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <omp.h>

namespace Zorvath {
namespace {

// How long a judgement of the free processors is reused, and the shortest span of busy time
// it is judged from (/proc/stat counts in clock ticks, 10 ms on most systems).
constexpr std::int64_t kSampleNanoseconds = 20'000'000;
constexpr std::int64_t kSpanNanoseconds = 100'000'000;
// The shortest span of the first judgement.
constexpr std::int64_t kFirstSpanNanoseconds = 30'000'000;
// Readings kept to judge from: at least kSampleNanoseconds apart.
constexpr int kReadings = 8;

// The processors this process may run on (its affinity set), by number.
const std::vector<int>& affinity_set()
{
    static const std::vector<int> cpus = [] {
        std::vector<int> out;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) == 0) {
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &set))
                    out.push_back(c);
        }
        // Unknown affinity: every processor OpenMP sees.
        if (out.empty())
            for (int c = 0; c < std::max(1, omp_get_num_procs()); ++c)
                out.push_back(c);
        return out;
    }();
    return cpus;
}

int affinity_processors() { return int(affinity_set().size()); }

// Busy and total clock ticks of the processors `cpus` (sorted) in the text of /proc/stat:
// lines "cpuN user nice system idle iowait irq softirq steal ...". Idle and iowait are
// free time; steal (taken by the hypervisor) counts as busy. Returns the processors found.
int processor_ticks(const char* text, const std::vector<int>& cpus, double& busy, double& total)
{
    busy = total = 0.0;
    int found = 0;
    for (const char* line = text; line && *line; line = std::strchr(line, '\n'), line = line ? line + 1 : nullptr) {
        if (std::strncmp(line, "cpu", 3) != 0)
            break; // the processor lines come first
        if (line[3] < '0' || line[3] > '9')
            continue; // the sum over all processors
        char* p = nullptr;
        const long cpu = std::strtol(line + 3, &p, 10);
        if (!std::binary_search(cpus.begin(), cpus.end(), int(cpu)))
            continue;
        double field[8] = {};
        for (double& f : field)
            f = std::strtod(p, &p);
        const double idle = field[3] + field[4];
        const double used = field[0] + field[1] + field[2] + field[5] + field[6] + field[7];
        busy += used;
        total += used + idle;
        ++found;
    }
    return found;
}

// Free processors of `processors` when others took them for `busy_others` of `span` ticks
// each; 0 when no time passed.
int free_of(int processors, double busy_others, double span)
{
    if (!(span > 0.0) || processors < 1)
        return 0;
    const double taken = std::max(0.0, busy_others) / span;
    const long free = long(processors) - std::lround(taken);
    return int(std::clamp(free, 1L, long(processors)));
}

// Reads up to size - 1 bytes of a small file; returns the length, or -1.
long read_small_file(const char* path, char* buf, size_t size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t n = 0;
    while (n + 1 < size) {
        const ssize_t r = ::read(fd, buf + n, size - 1 - n);
        if (r <= 0)
            break;
        n += size_t(r);
    }
    ::close(fd);
    buf[n] = '\0';
    return long(n);
}

std::int64_t now_nanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// This process's processor time (all its threads, user and system) in clock ticks.
double own_ticks()
{
    static const double ticks_per_second = double(std::max(1L, sysconf(_SC_CLK_TCK)));
    rusage u{};
    if (getrusage(RUSAGE_SELF, &u) != 0)
        return -1.0;
    const double seconds = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                           1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    return seconds * ticks_per_second;
}

// Time this process's threads spent runnable but waiting for a processor (the second field
// of /proc/self/task/<tid>/schedstat, in nanoseconds), in clock ticks; 0 when unknown. On a
// processor shared with another program a thread of the team waits about as long as the
// other runs, time that program's busy time on the processor no longer shows.
double own_waiting_ticks()
{
    static const double ticks_per_nanosecond = double(std::max(1L, sysconf(_SC_CLK_TCK))) * 1e-9;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir)
        return 0.0;
    double waiting = 0.0;
    char path[64], buf[128];
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || std::strlen(e->d_name) > 20)
            continue;
        std::strcpy(path, "/proc/self/task/");
        std::strcat(path, e->d_name);
        std::strcat(path, "/schedstat");
        if (read_small_file(path, buf, sizeof(buf)) <= 0)
            continue;
        char* p = nullptr;
        (void)std::strtod(buf, &p);
        waiting += std::strtod(p, nullptr);
    }
    ::closedir(dir);
    return waiting * ticks_per_nanosecond;
}

// One reading: the busy and total ticks of the affinity set, this process's own ticks and
// its threads' waiting ticks.
struct Reading {
    std::int64_t when = 0;
    double busy = 0.0, total = 0.0, own = 0.0, waiting = 0.0;
    bool valid = false;
};

Reading take_reading()
{
    Reading r;
    r.when = now_nanoseconds();
    // The processor lines come first; the rest of the file (interrupt counts) is not needed.
    const std::vector<int>& cpus = affinity_set();
    std::vector<char> buf(size_t(256) + size_t(160) * size_t(cpus.back() + 2));
    if (read_small_file("/proc/stat", buf.data(), buf.size()) <= 0)
        return r;
    const int found = processor_ticks(buf.data(), cpus, r.busy, r.total);
    r.own = own_ticks();
    r.waiting = own_waiting_ticks();
    r.valid = found == int(cpus.size()) && r.own >= 0.0;
    return r;
}

// The readings of the system, the latest judgement and its time. The first reading is
// taken when the library loads, so the first judgement already spans some time.
class Sampler {
public:
    Sampler() { readings_[0] = take_reading(); }

    int free_processors()
    {
        const std::int64_t now = now_nanoseconds();
        const int value = judged_.load(std::memory_order_relaxed);
        if (value > 0 && now - stamp_.load(std::memory_order_relaxed) < kSampleNanoseconds)
            return value;
        // One caller takes a new reading; the others keep the previous figure meanwhile.
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock())
            return value > 0 ? value : affinity_processors();
        stamp_.store(now, std::memory_order_relaxed);
        Reading r = take_reading();
        // The first judgement, asked for right after the library loaded, waits until the
        // readings span some busy time (once in a process, 30 ms at most).
        if (first_ && r.valid && readings_[last_].valid && r.when - readings_[last_].when < kFirstSpanNanoseconds) {
            std::this_thread::sleep_for(
                std::chrono::nanoseconds(kFirstSpanNanoseconds - (r.when - readings_[last_].when)));
            r = take_reading();
        }
        first_ = false;
        const int judged = judge(r);
        judged_.store(judged, std::memory_order_relaxed);
        return judged > 0 ? judged : affinity_processors();
    }

private:
    // Judges from the newest kept reading at least kSpanNanoseconds older than r (or the
    // oldest one), then keeps r.
    int judge(const Reading& r)
    {
        if (!r.valid)
            return 0;
        const Reading* from = nullptr;
        for (int k = 1; k <= kReadings; ++k) {
            const Reading& old = readings_[(last_ + kReadings + 1 - k) % kReadings];
            if (!old.valid || old.when >= r.when)
                continue;
            from = &old;
            if (r.when - old.when >= kSpanNanoseconds)
                break;
        }
        int judged = 0;
        if (from) {
            const double span = (r.total - from->total) / double(affinity_processors());
            // A thread that ended takes its waiting time along: no less than none.
            const double waiting = std::max(0.0, r.waiting - from->waiting);
            judged = free_of(affinity_processors(), (r.busy - from->busy) - (r.own - from->own) + waiting, span);
        }
        const Reading& newest = readings_[last_];
        if (!newest.valid || r.when - newest.when >= kSampleNanoseconds) {
            last_ = (last_ + 1) % kReadings;
            readings_[last_] = r;
        }
        return judged;
    }

    std::mutex mutex_;
    bool first_ = true;
    Reading readings_[kReadings];
    int last_ = 0;
    std::atomic<int> judged_{0};
    std::atomic<std::int64_t> stamp_{0};
};

Sampler& sampler()
{
    static Sampler s;
    return s;
}

// Takes the first reading as the library loads.
[[maybe_unused]] const bool g_sampler_started = (sampler(), true);

std::atomic<int>& assumed_free()
{
    static std::atomic<int> count{0};
    return count;
}

} // namespace

int free_between(const char* before, const char* after, const std::vector<int>& cpus, double own_ticks,
                 double own_waiting)
{
    std::vector<int> sorted = cpus;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    double busy0 = 0, total0 = 0, busy1 = 0, total1 = 0;
    const int found0 = processor_ticks(before, sorted, busy0, total0);
    const int found1 = processor_ticks(after, sorted, busy1, total1);
    if (found0 != int(sorted.size()) || found1 != found0 || found0 == 0)
        return 0;
    return free_of(found0, (busy1 - busy0) - own_ticks + own_waiting, (total1 - total0) / double(found0));
}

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
    return sampler().free_processors();
}

void assume_free_processors(int count) { assumed_free().store(std::max(0, count), std::memory_order_relaxed); }

namespace {

// The team of a loop large enough for one: the OpenMP maximum, at most the free processors.
int team_bound(int limit, int free, int processors)
{
    processors = std::max(1, processors);
    free = std::min(std::max(1, free), processors);
    return std::min(std::max(1, limit), free);
}

} // namespace

int team_threads(std::uint64_t items, int limit, int free, int processors)
{
    // A loop takes the whole team or one thread, never a part: the OpenMP runtime ends the
    // threads a smaller team leaves out and starts new ones for the next larger team, which
    // costs more than a gate on a state of up to 16 qubits. A loop of two chunks or more
    // takes the team; threads beyond its chunks stay idle.
    const int team = team_bound(limit, free, processors);
    if (team <= 1 || items < kParallelMinItems || items < 2 * kItemsPerThread)
        return 1;
    return team;
}

std::uint64_t kernel_chunk(std::uint64_t items, int threads)
{
    const std::uint64_t per = items / (4 * std::uint64_t(std::max(1, threads)));
    return std::max<std::uint64_t>(std::max<std::uint64_t>(per, kItemsPerThread), 1);
}

int available_threads() { return team_bound(omp_get_max_threads(), free_processors(), affinity_processors()); }

int kernel_threads(std::uint64_t items)
{
    if (items < kParallelMinItems || omp_in_parallel())
        return 1;
    return team_threads(items, omp_get_max_threads(), free_processors(), affinity_processors());
}

} // namespace Zorvath

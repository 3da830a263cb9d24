#include "Core/Platform/KernelThreads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <omp.h>

#include "Core/Platform/ForkHandlers.hpp"
#include "Core/Platform/TeamStart.hpp"
#include "Core/Platform/LibraryThreads.hpp"

namespace Zorvath {

long read_small_file(const char* path, char* buf, size_t size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // A short read is the end of the file: /proc's small files are read in one piece, and a
    // sample reads one per thread of the process, so the read that would return nothing
    // more is saved.
    size_t n = 0;
    while (n + 1 < size) {
        const ssize_t r = ::read(fd, buf + n, size - 1 - n);
        if (r <= 0)
            break;
        n += size_t(r);
        if (size_t(r) < size - 1 - (n - size_t(r)))
            break;
    }
    ::close(fd);
    buf[n] = '\0';
    return long(n);
}

namespace {

// How long a judgement of the free processors is reused, and the shortest span of busy time
// it is judged from (/proc/stat counts in clock ticks, 10 ms on most systems).
constexpr std::int64_t kSampleNanoseconds = 20'000'000;
constexpr std::int64_t kSpanNanoseconds = 100'000'000;
// The shortest span of the first judgement.
constexpr std::int64_t kFirstSpanNanoseconds = 30'000'000;
// The part of a processor other programs take that counts it as taken (less: background
// noise, a tick or two of a tenth of a second).
constexpr double kPartTaken = 0.3;
// What the processor counters of /proc/stat resolve: one clock tick.
constexpr double kCounterTick = 1.0;
// Readings kept to judge from: at least kSampleNanoseconds apart.
constexpr int kReadings = 8;

// The processors of OpenMP place `place`, as a set.
cpu_set_t place_set(int place)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const int count = omp_get_place_num_procs(place);
    if (count > 0) {
        std::vector<int> ids(size_t(count), -1);
        omp_get_place_proc_ids(place, ids.data());
        for (int c : ids)
            if (c >= 0 && c < CPU_SETSIZE)
                CPU_SET(c, &set);
    }
    return set;
}

// The processors of every OpenMP place, by number; whether `own` is those of one place.
std::vector<int> all_places_processors(const cpu_set_t* own = nullptr, bool* placed = nullptr)
{
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int p = 0; p < omp_get_num_places(); ++p) {
        cpu_set_t set = place_set(p);
        if (own && placed && CPU_EQUAL(&set, own))
            *placed = true;
        CPU_OR(&all, &all, &set);
    }
    std::vector<int> out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all))
            out.push_back(c);
    return out;
}

// Whether thread `tid` is one of this process's (a tid of a thread that ended may be
// another process's by now).
bool own_thread(int tid)
{
    return tid > 0 && ::syscall(SYS_tgkill, ::getpid(), tid, 0) == 0;
}

// The processors the calling thread's team may take under OpenMP binding, by the sets its
// threads have now: `own` for the calling thread, and for each other thread of its
// registered team its set as the system reads it. Where each thread is on its place's
// processors as the runtime put it, the processors of every place (a larger team takes
// threads on the places not yet used); otherwise (the user gave some of them another set
// since) the processors of the threads' sets, `distinct` set to how many threads can be on
// processors of their own, one each: those of the team, and new ones on the places none of
// them is on, within those processors. Empty when the team is unknown: none registered, or
// one of its threads ended.
std::vector<int> registered_team_processors(const cpu_set_t& own, int& distinct)
{
    const std::vector<TeamMember> team = registered_team();
    if (team.size() < 2)
        return {};
    std::vector<cpu_set_t> sets(team.size());
    sets[0] = own;
    for (size_t t = 1; t < team.size(); ++t) {
        CPU_ZERO(&sets[t]);
        if (sched_getaffinity(team[t].tid, sizeof(cpu_set_t), &sets[t]) != 0 || !own_thread(team[t].tid))
            return {};
    }
    bool where_put = true;
    for (size_t t = 0; t < team.size() && where_put; ++t) {
        const cpu_set_t place = place_set(team[t].place);
        where_put = team[t].place >= 0 && CPU_EQUAL(&place, &sets[t]);
    }
    if (where_put)
        return all_places_processors();
    cpu_set_t all;
    CPU_ZERO(&all);
    std::vector<std::vector<int>> lists;
    for (const cpu_set_t& set : sets) {
        CPU_OR(&all, &all, &set);
        lists.emplace_back();
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set))
                lists.back().push_back(c);
    }
    // A larger team's further threads: the runtime pins each new one to a place no thread of
    // the team is on, so each processor of such a place that the threads' sets allow now can
    // take one more (a team registered while other programs kept processors busy grows again).
    std::vector<char> taken(size_t(std::max(0, omp_get_num_places())), 0);
    for (const TeamMember& m : team)
        if (m.place >= 0 && size_t(m.place) < taken.size())
            taken[size_t(m.place)] = 1;
    for (size_t p = 0; p < taken.size(); ++p) {
        if (taken[p])
            continue;
        const cpu_set_t place = place_set(int(p));
        std::vector<int> allowed;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &place) && CPU_ISSET(c, &all))
                allowed.push_back(c);
        for (size_t k = 0; k < allowed.size(); ++k)
            lists.push_back(allowed);
    }
    std::vector<int> out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all))
            out.push_back(c);
    distinct = distinct_processors(lists);
    return out;
}

// With OpenMP binding on (but primary, where the whole team shares the calling thread's
// place), outside a parallel region (inner teams are not asked): once the calling thread's
// team has threads, the processors those threads may take (registered_team_processors);
// before that, where the calling thread sits on one place (its affinity `own` is the
// processors of one place, as the runtime put it), the processors of every place (the initial
// place partition; the partition functions are not asked, as on a thread the runtime did not
// start they would pin it to the first place). Empty otherwise: binding off, or a set the
// thread or the user gave it since. `distinct`: how many threads of the team can be on
// processors of their own, when fewer than these processors (0: as many).
std::vector<int> bound_team_processors(const cpu_set_t& own, int& distinct)
{
    distinct = 0;
    if (!threads_bound_to_places() || omp_get_level() != 0 || omp_get_proc_bind() == omp_proc_bind_primary)
        return {};
    std::vector<int> team = registered_team_processors(own, distinct);
    if (!team.empty())
        return team;
    distinct = 0;
    bool placed = false;
    std::vector<int> all = all_places_processors(&own, &placed);
    return placed ? all : std::vector<int>{};
}

// The processors the calling thread may run on (its affinity set, or with OpenMP binding
// the processors its team may take), by number; `distinct` (when asked for) set to how many
// of them a team can take, one thread each (0: all of them).
std::vector<int> read_affinity_set(int* distinct = nullptr)
{
    std::vector<int> out;
    int bound = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        out = bound_team_processors(set, bound);
        if (out.empty())
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &set))
                    out.push_back(c);
    }
    // Unknown affinity: every processor OpenMP sees.
    if (out.empty())
        for (int c = 0; c < std::max(1, omp_get_num_procs()); ++c)
            out.push_back(c);
    if (distinct)
        *distinct = bound > 0 && bound < int(out.size()) ? bound : 0;
    return out;
}

// Processors of the affinity set at load (the OpenMP default count follows it), and at the
// latest reading (the set may change while the process runs).
int loaded_affinity_processors()
{
    // With binding, the processors of every place (the OpenMP default follows them).
    static const int count = [] {
        const std::vector<int> places = threads_bound_to_places() ? all_places_processors() : std::vector<int>{};
        return int((places.empty() ? read_affinity_set() : places).size());
    }();
    return count;
}

std::atomic<int> g_affinity_processors{0};

int affinity_processors()
{
    const int count = g_affinity_processors.load(std::memory_order_relaxed);
    return count > 0 ? count : loaded_affinity_processors();
}

// Busy and free clock ticks of one processor (free: idle and iowait); negative: not listed.
struct ProcessorTicks {
    double busy = -1.0, idle = -1.0;
};

// The ticks of the processors `cpus` (sorted) in the text of /proc/stat: lines "cpuN user
// nice system idle iowait irq softirq steal ...". Idle and iowait are free time; steal
// (taken by the hypervisor) counts as busy. Returns the processors found.
int processor_ticks(const char* text, const std::vector<int>& cpus, std::vector<ProcessorTicks>& out)
{
    out.assign(cpus.size(), ProcessorTicks{});
    int found = 0;
    for (const char* line = text; line && *line; line = std::strchr(line, '\n'), line = line ? line + 1 : nullptr) {
        if (std::strncmp(line, "cpu", 3) != 0)
            break; // the processor lines come first
        if (line[3] < '0' || line[3] > '9')
            continue; // the sum over all processors
        char* p = nullptr;
        const long cpu = std::strtol(line + 3, &p, 10);
        const auto at = std::lower_bound(cpus.begin(), cpus.end(), int(cpu));
        if (at == cpus.end() || *at != int(cpu))
            continue;
        ProcessorTicks& t = out[size_t(at - cpus.begin())];
        if (t.busy >= 0.0)
            continue; // listed twice: the first line holds
        double field[8] = {};
        for (double& f : field)
            f = std::strtod(p, &p);
        t.idle = field[3] + field[4];
        t.busy = field[0] + field[1] + field[2] + field[5] + field[6] + field[7];
        ++found;
    }
    return found;
}

// Free processors of a set between two readings of its processors' ticks, when this
// process used `own` ticks and its threads waited `waiting` ticks for a processor between
// them; 0 when the readings tell nothing: a processor missing, no time passed, or a counter
// that went backward or wrapped (a count not to be trusted; a negative span would also
// shrink the time the others took).
int free_of(const std::vector<ProcessorTicks>& before, const std::vector<ProcessorTicks>& after, double own,
            double waiting)
{
    if (before.empty() || before.size() != after.size())
        return 0;
    double busy = 0.0, total = 0.0;
    for (size_t i = 0; i < before.size(); ++i) {
        const double used = after[i].busy - before[i].busy, idle = after[i].idle - before[i].idle;
        if (!(before[i].busy >= 0.0 && before[i].idle >= 0.0 && used >= 0.0 && idle >= 0.0))
            return 0; // missing, backward, or not a number
        busy += used;
        total += used + idle;
    }
    const double processors = double(before.size());
    const double span = total / processors;
    if (!std::isfinite(busy) || !std::isfinite(span) || !(span > 0.0))
        return 0;
    // A child process's own time restarts from nothing after a fork; a thread that ended
    // takes its waiting time along: neither counts below none.
    const double others = busy - (own > 0.0 ? own : 0.0) + (waiting > 0.0 ? waiting : 0.0);
    if (!std::isfinite(others))
        return 0;
    // The counters go up a whole tick at a time, so one tick between two readings may be a
    // moment of others' time that happened to turn a counter over. Over the short span of a
    // process's first judgement (a few ticks a processor) that alone would take a processor;
    // it counts as none. Spans of 1 / kPartTaken ticks a processor or more are unchanged.
    if (others <= kCounterTick + 1e-9)
        return int(processors);
    const double taken = std::clamp(others / span, 0.0, processors);
    if (!std::isfinite(taken))
        return 0;
    // A processor others take part of the time stalls the team thread that shares it (the
    // others run for milliseconds at a time): from kPartTaken on, it counts as taken.
    return int(std::clamp(long(processors) - long(std::floor(taken + (1.0 - kPartTaken) + 1e-9)), 1L, long(processors)));
}


// The files the readings come from (tests may point them elsewhere), and the readings taken.
std::atomic<const char*> g_stat_path{"/proc/stat"};
std::atomic<const char*> g_loadavg_path{"/proc/loadavg"};
std::atomic<bool> g_files_of_a_test{false};
std::atomic<std::uint64_t> g_readings{0};

// Calls read(text) with the file `name` of each thread of this process
// (/proc/self/task/<tid>/<name>, at most size - 1 bytes); false when the list is unreadable.
template <class Read>
bool read_each_thread_file(const char* name, char* buf, size_t size, const Read& read)
{
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir)
        return false;
    char path[64];
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || std::strlen(e->d_name) > 20)
            continue;
        std::strcpy(path, "/proc/self/task/");
        std::strcat(path, e->d_name);
        std::strcat(path, "/");
        std::strcat(path, name);
        if (read_small_file(path, buf, size) > 0)
            read(static_cast<const char*>(buf));
    }
    ::closedir(dir);
    return true;
}

// Runnable threads of this process (state 'R' in /proc/self/task/<tid>/stat); -1 when unknown.
long own_runnable()
{
    long count = 0;
    char buf[512];
    const bool listed = read_each_thread_file("stat", buf, sizeof(buf), [&](const char* text) {
        const char* close = std::strrchr(text, ')');
        if (close && close[1] == ' ' && close[2] == 'R')
            ++count;
    });
    return listed ? count : -1;
}

// When the processor times tell nothing: the free processors from the runnable threads of
// the whole machine, or one when those are unknown too.
int free_by_run_queue(int processors)
{
    char buf[256];
    if (read_small_file(g_loadavg_path.load(std::memory_order_relaxed), buf, sizeof(buf)) <= 0)
        return 1;
    const int free = free_by_runnable(buf, own_runnable(), processors);
    return free > 0 ? free : 1;
}

std::int64_t now_nanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// This process's processor time (all its threads, user and system) in clock ticks: the
// library's time where its threads' own times cannot be read.
double process_ticks()
{
    static const double ticks_per_second = double(std::max(1L, sysconf(_SC_CLK_TCK)));
    rusage u{};
    if (getrusage(RUSAGE_SELF, &u) != 0)
        return -1.0;
    const double seconds = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                           1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    return seconds * ticks_per_second;
}

// One reading: the ticks of the affinity set's processors, the times of the library's
// threads (LibraryThreads.hpp), and the whole process's time where those are unknown.
struct Reading {
    std::int64_t when = 0;
    std::vector<int> cpus;
    std::vector<ProcessorTicks> ticks;
    LibraryThreadsReading library;
    double process = 0.0;
    bool valid = false;
};

// The library's processor and waiting ticks between two readings: from its threads' own
// times (on a processor shared with another program, a thread of a team waits about as long
// as the other runs, time that program's busy time no longer shows); where those are
// unknown, the whole process's time and no waiting.
void own_ticks_between(const Reading& before, const Reading& after, double& own, double& waiting)
{
    static const double ticks_per_nanosecond = double(std::max(1L, sysconf(_SC_CLK_TCK))) * 1e-9;
    if (before.library.valid && after.library.valid) {
        const LibraryTime t = library_time_between(before.library, after.library);
        own = t.run * ticks_per_nanosecond;
        waiting = t.wait * ticks_per_nanosecond;
        return;
    }
    own = after.process - before.process;
    waiting = 0.0;
}

Reading take_reading()
{
    Reading r;
    r.when = now_nanoseconds();
    int distinct = 0;
    r.cpus = read_affinity_set(&distinct);
    g_affinity_processors.store(distinct > 0 ? distinct : int(r.cpus.size()), std::memory_order_relaxed);
    g_readings.fetch_add(1, std::memory_order_relaxed);
    // The processor lines come first; the rest of the file (interrupt counts) is not needed.
    std::vector<char> buf(size_t(256) + size_t(160) * size_t(r.cpus.back() + 2));
    if (read_small_file(g_stat_path.load(std::memory_order_relaxed), buf.data(), buf.size()) <= 0)
        return r;
    const int found = processor_ticks(buf.data(), r.cpus, r.ticks);
    r.process = process_ticks();
    r.library = read_library_threads();
    r.valid = found == int(r.cpus.size()) && r.process >= 0.0;
    return r;
}

// The readings of the system, the latest judgement and its time. The first reading is
// taken when the library loads, so the first judgement already spans some time.
class Sampler {
public:
    Sampler() { restart(); }

    // `may_wait`: the first judgement may wait for its span; otherwise, while that span is
    // short, no judgement is made (0).
    int free_processors(bool may_wait = true)
    {
        const std::int64_t now = now_nanoseconds();
        const int value = judged_.load(std::memory_order_relaxed);
        if (value > 0 && now - stamp_.load(std::memory_order_relaxed) < kSampleNanoseconds)
            return value;
        // One caller takes a new reading; the others keep the previous figure meanwhile.
        bool idle = false;
        if (!sampling_.compare_exchange_strong(idle, true, std::memory_order_acquire))
            return value > 0 ? value : affinity_processors();
        // A forked child starts its readings afresh: its own time restarted from nothing.
        if (pid_ != ::getpid())
            restart();
        stamp_.store(now, std::memory_order_relaxed);
        Reading r = take_reading();
        // The first judgement, asked for right after the library loaded, waits until the
        // readings span some busy time (once in a process, 30 ms at most).
        if (first_ && r.valid && readings_[last_].valid && r.when - readings_[last_].when < kFirstSpanNanoseconds) {
            if (!may_wait) {
                sampling_.store(false, std::memory_order_release);
                return 0;
            }
            std::this_thread::sleep_for(
                std::chrono::nanoseconds(kFirstSpanNanoseconds - (r.when - readings_[last_].when)));
            r = take_reading();
        }
        first_ = false;
        int judged = judge(r);
        // Readings that tell nothing are judged from the run queue, and that judgement is
        // kept as long as any other.
        if (judged <= 0)
            judged = free_by_run_queue(int(r.cpus.size()));
        judged = steady_.next(judged, r.when);
        judged_.store(judged, std::memory_order_relaxed);
        sampling_.store(false, std::memory_order_release);
        return judged;
    }

    // Before a fork: waits until no other thread takes a reading (the child would copy its
    // readings half written) and keeps the others from starting one until the fork is done.
    void hold_for_fork()
    {
        while (sampling_.exchange(true, std::memory_order_acquire))
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // After the fork, in both processes.
    void release_after_fork() { sampling_.store(false, std::memory_order_release); }

private:
    void restart()
    {
        pid_ = ::getpid();
        first_ = true;
        steady_ = SteadyFree{};
        for (Reading& old : readings_)
            old = Reading{};
        last_ = 0;
        readings_[0] = take_reading();
    }

    // Judges from the newest kept reading at least kSpanNanoseconds older than r (or the
    // oldest one) of the same affinity set, then keeps r.
    int judge(const Reading& r)
    {
        if (!r.valid)
            return 0;
        const Reading* from = nullptr;
        for (int k = 1; k <= kReadings; ++k) {
            const Reading& old = readings_[(last_ + kReadings + 1 - k) % kReadings];
            if (!old.valid || old.when >= r.when || old.cpus != r.cpus)
                continue;
            from = &old;
            if (r.when - old.when >= kSpanNanoseconds)
                break;
        }
        int judged = 0;
        if (from) {
            double own = 0.0, waiting = 0.0;
            own_ticks_between(*from, r, own, waiting);
            judged = free_of(from->ticks, r.ticks, own, waiting);
        }
        const Reading& newest = readings_[last_];
        if (!newest.valid || r.when - newest.when >= kSampleNanoseconds) {
            last_ = (last_ + 1) % kReadings;
            readings_[last_] = r;
        }
        return judged;
    }

    std::atomic<bool> sampling_{false};
    SteadyFree steady_;
    pid_t pid_ = 0;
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
[[maybe_unused]] const bool g_sampler_started = [] {
    sampler();
    const auto release = [] { sampler().release_after_fork(); };
    return at_fork(ForkStep::take_lock, [] { sampler().hold_for_fork(); }, release, release);
}();

std::atomic<int>& assumed_free()
{
    static std::atomic<int> count{0};
    return count;
}

} // namespace

namespace {

// Kuhn's augmenting path from thread t, over the processors not yet tried.
bool match_thread(const std::vector<std::vector<int>>& sets, size_t t, std::vector<int>& owner,
                  std::vector<char>& tried, const std::vector<int>& ids)
{
    for (const int c : sets[t]) {
        const size_t k = size_t(std::lower_bound(ids.begin(), ids.end(), c) - ids.begin());
        if (tried[k])
            continue;
        tried[k] = 1;
        if (owner[k] < 0 || match_thread(sets, size_t(owner[k]), owner, tried, ids)) {
            owner[k] = int(t);
            return true;
        }
    }
    return false;
}

} // namespace

int distinct_processors(const std::vector<std::vector<int>>& sets)
{
    std::vector<int> ids;
    for (const std::vector<int>& set : sets)
        ids.insert(ids.end(), set.begin(), set.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<int> owner(ids.size(), -1);
    int matched = 0;
    for (size_t t = 0; t < sets.size(); ++t) {
        std::vector<char> tried(ids.size(), 0);
        matched += match_thread(sets, t, owner, tried, ids) ? 1 : 0;
    }
    return matched;
}

int SteadyFree::next(int judged, std::int64_t when)
{
    if (held_ <= 0 || judged >= held_) {
        held_ = judged;
        since_ = -1;
        return held_;
    }
    // Fewer free than held: count them once every judgement since the first has shown
    // them for kHoldNanoseconds, as the most free any of those judgements saw.
    if (since_ < 0 || when < since_) {
        since_ = when;
        most_ = judged;
    } else {
        most_ = std::max(most_, judged);
    }
    if (when - since_ >= kHoldNanoseconds) {
        held_ = most_;
        since_ = -1;
    }
    return held_;
}

int free_between(const char* before, const char* after, const std::vector<int>& cpus, double own_ticks,
                 double own_waiting)
{
    std::vector<int> sorted = cpus;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<ProcessorTicks> ticks0, ticks1;
    if (processor_ticks(before, sorted, ticks0) != int(sorted.size()) ||
        processor_ticks(after, sorted, ticks1) != int(sorted.size()))
        return 0;
    return free_of(ticks0, ticks1, own_ticks, own_waiting);
}

int free_by_runnable(const char* loadavg, long own_runnable, int processors)
{
    // "load1 load5 load15 running/total lastpid": the fourth field.
    const char* p = loadavg;
    for (int field = 0; field < 3; ++field) {
        p = p ? std::strchr(p, ' ') : nullptr;
        if (!p)
            return 0;
        ++p;
    }
    char* end = nullptr;
    const long all = std::strtol(p, &end, 10);
    if (end == p || *end != '/' || all < 0 || own_runnable < 0)
        return 0;
    processors = std::max(1, processors);
    const long others = std::max(0L, all - std::max(1L, own_runnable));
    return int(std::max(1L, long(processors) - others));
}

void read_system_files_from(const char* stat_path, const char* loadavg_path)
{
    g_stat_path.store(stat_path ? stat_path : "/proc/stat", std::memory_order_relaxed);
    g_loadavg_path.store(loadavg_path ? loadavg_path : "/proc/loadavg", std::memory_order_relaxed);
    g_files_of_a_test.store(stat_path || loadavg_path, std::memory_order_relaxed);
}

std::uint64_t system_readings() { return g_readings.load(std::memory_order_relaxed); }

namespace {

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Whether `text` from `at` on holds only blanks.
bool blank_from(const char* at)
{
    while (blank(*at))
        ++at;
    return *at == '\0';
}

// The spin count a GOMP_SPINCOUNT value sets, read as GCC's runtime reads it: blanks, then
// "infinite" (or "infinity") or a decimal count with an optional suffix k, M, G or T in
// either case, then blanks. False for any other value, which the runtime ignores.
bool spin_count_value(const char* text, double& spins)
{
    while (blank(*text))
        ++text;
    if (*text == '\0')
        return false;
    if (strncasecmp(text, "infinite", 8) == 0 || strncasecmp(text, "infinity", 8) == 0) {
        spins = HUGE_VAL;
        return blank_from(text + 8);
    }
    errno = 0;
    char* end = nullptr;
    spins = double(std::strtoull(text, &end, 10)); // "-1" is the largest count, as there
    if (errno != 0 || end == text)
        return false;
    while (blank(*end))
        ++end;
    if (*end == '\0')
        return true;
    switch (std::tolower(static_cast<unsigned char>(*end))) {
    case 'k': spins *= 1e3; break;
    case 'm': spins *= 1e6; break;
    case 'g': spins *= 1e9; break;
    case 't': spins *= 1e12; break;
    default: return false;
    }
    return blank_from(end + 1);
}

} // namespace

bool threads_sleep_when_waiting(const char* wait_policy, const char* spin_count)
{
    // A valid GOMP_SPINCOUNT overrides the policy's spin count; an invalid one is ignored.
    double spins = 0.0;
    if (spin_count && spin_count_value(spin_count, spins))
        return spins < kSleepingSpins;
    // The policy: "active" or "passive" in either case between blanks; any other is ignored.
    if (!wait_policy)
        return false;
    while (blank(*wait_policy))
        ++wait_policy;
    return strncasecmp(wait_policy, "passive", 7) == 0 && blank_from(wait_policy + 7);
}

bool threads_spin_past_window(const char* wait_policy, const char* spin_count)
{
    double spins = 0.0;
    if (spin_count && spin_count_value(spin_count, spins))
        return spins > kWindowSpins;
    if (!wait_policy)
        return false;
    while (blank(*wait_policy))
        ++wait_policy;
    return strncasecmp(wait_policy, "active", 6) == 0 && blank_from(wait_policy + 6);
}

bool pools_spin_past_window()
{
    static const bool long_spins = threads_spin_past_window(std::getenv("OMP_WAIT_POLICY"), std::getenv("GOMP_SPINCOUNT"));
    return long_spins;
}

std::uint64_t sleeping_team_min_items()
{
    static const bool sleeping = threads_sleep_when_waiting(std::getenv("OMP_WAIT_POLICY"), std::getenv("GOMP_SPINCOUNT"));
    return sleeping ? kSleepingTeamMinItems : 0;
}

bool pools_outnumber_processors(int team)
{
    // The team with its caller, beside the other pools' threads (their callers wait for their
    // next call; this thread's own pool becomes the team).
    if (team < 2)
        return false;
    const int others = other_pool_threads();
    return others > 0 && team + others > affinity_processors();
}

bool user_thread_count()
{
    static const bool from_environment = std::getenv("OMP_NUM_THREADS") != nullptr;
    return from_environment || omp_get_max_threads() != loaded_affinity_processors();
}

namespace {
// The counts at load, read before the script runs (its affinity set may grow later).
[[maybe_unused]] const bool g_counts_read_at_load = [] {
    (void)user_thread_count();
    return true;
}();
[[maybe_unused]] const bool g_counts_set_before_fork = finish_before_fork([] {
    (void)loaded_affinity_processors();
    (void)user_thread_count();
    (void)sleeping_team_min_items();
    (void)pools_spin_past_window();
});
} // namespace

int free_processors()
{
    const int assumed = assumed_free().load(std::memory_order_relaxed);
    if (assumed > 0)
        return assumed;
    return sampler().free_processors();
}

void keep_processor_readings()
{
    if (assumed_free().load(std::memory_order_relaxed) == 0)
        (void)sampler().free_processors(false);
}

void assume_free_processors(int count) { assumed_free().store(std::max(0, count), std::memory_order_relaxed); }

bool free_processors_assumed()
{
    return assumed_free().load(std::memory_order_relaxed) > 0 || g_files_of_a_test.load(std::memory_order_relaxed);
}

bool every_processor_free() { return free_processors() >= affinity_processors(); }

namespace {

// The team of a loop large enough for one: the OpenMP maximum, at most the free processors,
// and while other programs take some of them, one of those kept spare from kSpareFrom free
// processors on. A team that fills every free processor waits at each loop's end for any
// thread the system deschedules for a moment, and its chunks pay only from two of
// kItemsPerThread a thread (none at 15 qubits); a team with a spare one takes even shares
// from one of kItemsPerThread a thread, and a descheduled thread moves to the spare one.
int team_bound(int limit, int free, int processors)
{
    processors = std::max(1, processors);
    free = std::min(std::max(1, free), processors);
    const int room = free < processors && free >= kSpareFrom ? free - 1 : free;
    return std::min(std::max(1, limit), room);
}

} // namespace

int team_threads(std::uint64_t items, int limit, int free, int processors)
{
    // A loop takes the whole team or one thread, never a part: the OpenMP runtime ends the
    // threads a smaller team leaves out and starts new ones for the next larger team, which
    // costs more than a gate on a state of up to 16 qubits. The team needs kItemsPerThread
    // items for each of its threads: below that, waking it costs more than it saves (a
    // team of 8 from a one-qubit gate on 15 qubits, a team of 4 from 14). While other
    // programs take some of the processors, a team that fills the free ones takes chunks as
    // they come, which pays from two chunks a thread (7 of 8 from 16 qubits, a team of 2
    // from 14); a smaller loop takes the team with a spare processor (from kSpareFrom free
    // ones on), in even shares (a team of 6 from 15 qubits with one of 8 taken, where 7 in
    // chunks would gain nothing over one thread).
    const int full = std::min(std::max(1, limit), std::min(std::max(1, free), std::max(1, processors)));
    if (full > 1 && items >= kParallelMinItems && !even_shares(full, free, processors) &&
        items / std::uint64_t(full) >= 2 * kItemsPerThread)
        return full;
    const int team = team_bound(limit, free, processors);
    const std::uint64_t per = even_shares(team, free, processors) ? kItemsPerThread : 2 * kItemsPerThread;
    if (team <= 1 || items < kParallelMinItems || items / std::uint64_t(team) < per)
        return 1;
    return team;
}

std::uint64_t kernel_chunk(std::uint64_t items, int threads)
{
    const std::uint64_t per = items / (4 * std::uint64_t(std::max(1, threads)));
    return std::max<std::uint64_t>(std::max<std::uint64_t>(per, kItemsPerThread), 1);
}

bool even_shares(int threads, int free, int processors)
{
    processors = std::max(1, processors);
    free = std::min(std::max(1, free), processors);
    return free >= processors || free > threads;
}

bool kernel_even_shares(int threads)
{
    return even_shares(threads, caller_share(free_processors()), affinity_processors());
}

bool threads_bound_to_places() { return omp_get_proc_bind() != omp_proc_bind_false && omp_get_num_places() > 0; }

int team_limit() { return user_thread_count() ? omp_get_max_threads() : affinity_processors(); }

int available_threads()
{
    if (omp_in_parallel())
        return team_bound(team_limit(), free_processors(), affinity_processors());
    note_call();
    const int team = start_team(team_bound(team_limit(), caller_share(free_processors()), affinity_processors()));
    register_team(team);
    return team;
}

int narrowed_team(int team, int at_most)
{
    const int narrowed = std::min(team, std::max(1, at_most));
    return narrowed < team && narrowed > 1 && !omp_in_parallel() ? start_team(narrowed) : narrowed;
}

int chosen_team(int threads)
{
    note_call();
    const int team = start_team(threads);
    register_team(team);
    return team;
}

int kernel_threads(std::uint64_t items)
{
    if (items < kParallelMinItems || omp_in_parallel() || items < sleeping_team_min_items())
        return 1;
    // A thread whose count was chosen as one (OMP_NUM_THREADS=1, omp_set_num_threads(1), a
    // task of a dense computation) has no team to choose: its loops, gate after gate, skip
    // the callers' and processors' records. One processor in the affinity set is no such
    // choice: the set is read again (it may grow).
    if (user_thread_count() && omp_get_max_threads() <= 1)
        return 1;
    note_call();
    int team = team_threads(items, team_limit(), caller_share(free_processors()), affinity_processors());
    if (items < kSleepingTeamMinItems && pools_outnumber_processors(team))
        return 1;
    team = start_team(team);
    register_team(team);
    return team;
}

} // namespace Zorvath

#include "Core/Platform/LibraryThreads.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <omp.h>

#include "Core/Platform/ForkHandlers.hpp"

namespace Zorvath {
namespace {

// Registered threads at most (more count as other work).
constexpr int kSlots = 256;
// Pings of a caller further apart than this begin a new run of calls.
constexpr std::int64_t kRunGapNanoseconds = 50'000'000;
// A team registers again after this long even when no thread appeared (a change the
// thread list did not show: one thread ended and another began with the same tid).
constexpr std::int64_t kRegisterAgainNanoseconds = 1'000'000'000;
// A thread that ended keeps its slot, with its final times, this long: the readings of a
// span it ended in count its time up to its end (the OpenMP runtime ends the threads a
// smaller team leaves out; a task thread ends with its task).
constexpr std::int64_t kKeepEndedNanoseconds = 2'000'000'000;

// The time of calls and readings: the monotonic clock at its last tick (a few ms at most),
// read in a few ns; a call is asked for once per loop.
std::int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// One registered thread; tid 0: free, -1: being filled.
struct alignas(64) Slot {
    std::atomic<int> tid{0};
    std::atomic<std::uint64_t> registration{0};
    std::atomic<double> run0{0.0}, wait0{0.0};
    std::atomic<bool> team{false}, caller{false};
    std::atomic<std::int64_t> last_call{-1}, gap{0};
    // Set once the thread ended (its times are then run_end and wait_end), and when.
    std::atomic<bool> ended{false};
    std::atomic<double> run_end{0.0}, wait_end{0.0};
    std::atomic<std::int64_t> ended_at{0};
    // When the thread last registered or called (its slot may go to a new thread once it
    // has done neither for kIdleSlotNanoseconds while the record is full).
    std::atomic<std::int64_t> seen{0};
};

// The record of the library's threads. Each Python module links its own copy of the
// library; the modules share one record (share_library_threads), so that each copy knows
// the threads of the others' teams and their callers.
constexpr std::uint64_t kLayout = (std::uint64_t(sizeof(Slot)) << 32) ^ (std::uint64_t(kSlots) << 16) ^ 2;

struct Registry {
    std::uint64_t layout = kLayout; // the same in copies of the same build
    Slot slots[kSlots];
    std::atomic<int> used{0}; // slots ever filled: the ones to scan
    std::atomic<std::uint64_t> registrations{0};
    // Bumped in a forked child (the threads' own records of their slots are stale there)
    // and when the process's threads changed (teams register again).
    std::atomic<std::uint64_t> generation{1};
    std::atomic<std::uint64_t> thread_epoch{1};
    std::atomic<std::uint64_t> thread_fingerprint{0};
    std::atomic<bool> one_lock{false};
    // Registered threads that have called: with one, nobody shares.
    std::atomic<int> callers{0};
    // Processor time (ns) of the short tasks that ended (add_short_task_time).
    std::atomic<std::uint64_t> short_tasks_run{0};
};

Registry g_own_registry;
std::atomic<Registry*> g_registry{&g_own_registry};

Registry& R() { return *g_registry.load(std::memory_order_acquire); }

// Frees the slot of thread `tid` (by the thread as it ends, or by a reading once it ended).
void free_slot(Slot& s, int tid)
{
    if (s.tid.load(std::memory_order_relaxed) != tid)
        return;
    if (s.caller.exchange(false, std::memory_order_relaxed))
        R().callers.fetch_sub(1, std::memory_order_relaxed);
    if (s.tid.compare_exchange_strong(tid, -1, std::memory_order_acquire)) {
        s.ended.store(false, std::memory_order_relaxed);
        s.tid.store(0, std::memory_order_release);
    }
}

// Reads "run wait slices" of a schedstat file; 0: read, else errno.
int read_schedstat(const char* path, double& run, double& wait)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno ? errno : ENOENT;
    char buf[128];
    const ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
    const int err = errno;
    ::close(fd);
    if (n <= 0)
        return n == 0 ? ENOENT : (err ? err : EIO);
    buf[n] = '\0';
    char* p = nullptr;
    run = std::strtod(buf, &p);
    char* q = nullptr;
    wait = std::strtod(p, &q);
    return q == p ? EINVAL : 0;
}

// As the thread `tid` of slot `s` (the calling one) ends: its final times stay in the slot
// for a while (kKeepEndedNanoseconds), and it no longer calls.
void end_slot(Slot& s, int tid)
{
    if (s.tid.load(std::memory_order_relaxed) != tid || s.ended.load(std::memory_order_relaxed))
        return;
    double run = 0.0, wait = 0.0;
    if (read_schedstat("/proc/thread-self/schedstat", run, wait) != 0) {
        free_slot(s, tid);
        return;
    }
    if (s.caller.exchange(false, std::memory_order_relaxed))
        R().callers.fetch_sub(1, std::memory_order_relaxed);
    s.run_end.store(run, std::memory_order_relaxed);
    s.wait_end.store(wait, std::memory_order_relaxed);
    s.ended_at.store(now_ns(), std::memory_order_relaxed);
    s.ended.store(true, std::memory_order_release);
}

// Whether the per-thread times exist at all on this system.
bool schedstat_known()
{
    static const bool known = [] {
        double run = 0.0, wait = 0.0;
        return read_schedstat("/proc/thread-self/schedstat", run, wait) == 0;
    }();
    return known;
}

// The calling thread's record of its slot in this copy of the library.
struct Local {
    int slot = -1;
    int tid = 0;
    std::uint64_t generation = 0, registration = 0;
    // The team this thread registered last, when, and the thread epoch then.
    int team = 0;
    std::uint64_t team_generation = 0, team_epoch = 0;
    std::int64_t team_when = 0;
    std::vector<TeamMember> members;
    ~Local()
    {
        if (slot >= 0 && generation == R().generation.load(std::memory_order_relaxed) &&
            R().slots[slot].registration.load(std::memory_order_relaxed) == registration)
            end_slot(R().slots[slot], tid);
    }
};

thread_local Local t_local;

// Takes a free slot (its tid becomes -1), or when none is left the one of the thread that
// ended first; -1 when every slot is a live thread's.
int claim_slot()
{
    // A slot is read before it is claimed: a failed exchange still takes its cache line from
    // the threads using it (a full record has 256 slots to pass).
    for (int i = 0; i < kSlots; ++i) {
        int free = 0;
        if (R().slots[i].tid.load(std::memory_order_relaxed) == 0 &&
            R().slots[i].tid.compare_exchange_strong(free, -1, std::memory_order_acquire))
            return i;
    }
    for (int attempt = 0; attempt < 4; ++attempt) {
        int oldest = -1;
        std::int64_t when = 0;
        for (int i = 0; i < kSlots; ++i) {
            const Slot& s = R().slots[i];
            if (s.tid.load(std::memory_order_relaxed) > 0 && s.ended.load(std::memory_order_acquire) &&
                (oldest < 0 || s.ended_at.load(std::memory_order_relaxed) < when)) {
                oldest = i;
                when = s.ended_at.load(std::memory_order_relaxed);
            }
        }
        if (oldest < 0)
            break;
        int tid = R().slots[oldest].tid.load(std::memory_order_relaxed);
        if (tid > 0 && R().slots[oldest].tid.compare_exchange_strong(tid, -1, std::memory_order_acquire))
            return oldest;
    }
    // Every slot is a live thread's: the one idle longest, when idle long enough, goes to the
    // new thread (idle threads that called once would otherwise keep every later caller and
    // its team out of the record, their time then judged as load). It registers again when
    // it calls or runs a team again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::int64_t now = now_ns();
        int oldest = -1;
        std::int64_t when = 0;
        for (int i = 0; i < kSlots; ++i) {
            const Slot& s = R().slots[i];
            const std::int64_t seen = s.seen.load(std::memory_order_relaxed);
            if (s.tid.load(std::memory_order_relaxed) > 0 && now - seen > kIdleSlotNanoseconds &&
                (oldest < 0 || seen < when)) {
                oldest = i;
                when = seen;
            }
        }
        if (oldest < 0)
            return -1;
        Slot& s = R().slots[oldest];
        int tid = s.tid.load(std::memory_order_relaxed);
        if (tid > 0 && s.tid.compare_exchange_strong(tid, -1, std::memory_order_acquire)) {
            if (s.caller.exchange(false, std::memory_order_relaxed))
                R().callers.fetch_sub(1, std::memory_order_relaxed);
            return oldest;
        }
    }
    return -1;
}

// The calling thread's slot, registering it first; -1 when the registry is full.
int own_slot(bool team)
{
    Local& l = t_local;
    if (l.slot >= 0 && l.generation == R().generation.load(std::memory_order_relaxed) &&
        R().slots[l.slot].registration.load(std::memory_order_relaxed) == l.registration &&
        R().slots[l.slot].tid.load(std::memory_order_relaxed) == l.tid) {
        if (team && !R().slots[l.slot].team.load(std::memory_order_relaxed))
            R().slots[l.slot].team.store(true, std::memory_order_relaxed);
        R().slots[l.slot].seen.store(now_ns(), std::memory_order_relaxed);
        return l.slot;
    }
    // The times so far are not the library's: the span counts from here.
    double run = 0.0, wait = 0.0;
    (void)read_schedstat("/proc/thread-self/schedstat", run, wait);
    const int tid = int(::gettid());
    // Another copy of the library (each Python module links one) may have registered this
    // thread in the shared record already: one slot per thread, or its time counts twice and
    // hides other work. A slot registered at more processor time than this thread has had is
    // an ended thread's whose tid came again: freed.
    const int used = R().used.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) {
        Slot& s = R().slots[i];
        if (s.tid.load(std::memory_order_acquire) != tid || s.ended.load(std::memory_order_acquire))
            continue;
        if (s.run0.load(std::memory_order_relaxed) > run) {
            free_slot(s, tid);
            continue;
        }
        if (team && !s.team.load(std::memory_order_relaxed))
            s.team.store(true, std::memory_order_relaxed);
        s.seen.store(now_ns(), std::memory_order_relaxed);
        l.slot = i;
        l.tid = tid;
        l.generation = R().generation.load(std::memory_order_relaxed);
        l.registration = s.registration.load(std::memory_order_relaxed);
        return i;
    }
    const int i = claim_slot();
    if (i >= 0) {
        Slot& s = R().slots[i];
        s.ended.store(false, std::memory_order_relaxed);
        const std::uint64_t registration = R().registrations.fetch_add(1, std::memory_order_relaxed) + 1;
        s.registration.store(registration, std::memory_order_relaxed);
        s.run0.store(run, std::memory_order_relaxed);
        s.wait0.store(wait, std::memory_order_relaxed);
        s.team.store(team, std::memory_order_relaxed);
        s.caller.store(false, std::memory_order_relaxed);
        s.last_call.store(-1, std::memory_order_relaxed);
        s.gap.store(0, std::memory_order_relaxed);
        s.seen.store(now_ns(), std::memory_order_relaxed);
        s.tid.store(tid, std::memory_order_release);
        int used = R().used.load(std::memory_order_relaxed);
        while (used < i + 1 && !R().used.compare_exchange_weak(used, i + 1, std::memory_order_relaxed)) {
        }
        l.slot = i;
        l.tid = tid;
        l.generation = R().generation.load(std::memory_order_relaxed);
        l.registration = registration;
        return i;
    }
    return -1;
}

// Lists the process's threads; when the list changed since the last time, the teams
// register again (the OpenMP runtime may have started new threads for them).
void check_process_threads()
{
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir)
        return;
    std::uint64_t count = 0, sum = 0, mix = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        const std::uint64_t tid = std::strtoull(e->d_name, nullptr, 10);
        ++count;
        sum += tid;
        mix ^= tid * 0x9E3779B97F4A7C15ull;
    }
    ::closedir(dir);
    const std::uint64_t fingerprint = (count << 48) ^ sum ^ (mix >> 7) ^ (mix << 29);
    if (R().thread_fingerprint.exchange(fingerprint, std::memory_order_relaxed) != fingerprint)
        R().thread_epoch.fetch_add(1, std::memory_order_relaxed);
}

void forget_all_threads()
{
    Registry& r = R();
    for (Slot& s : r.slots) {
        s.tid.store(0, std::memory_order_relaxed);
        s.caller.store(false, std::memory_order_relaxed);
    }
    R().used.store(0, std::memory_order_relaxed);
    R().callers.store(0, std::memory_order_relaxed);
    R().generation.fetch_add(1, std::memory_order_relaxed);
    R().thread_epoch.fetch_add(1, std::memory_order_relaxed);
}

// A forked child has only the thread that forked: the parent's threads are none of its own.
[[maybe_unused]] const bool g_forget_in_child = at_fork(ForkStep::take_lock, nullptr, nullptr, &forget_all_threads);

} // namespace

LibraryThreadsReading read_library_threads()
{
    LibraryThreadsReading r;
    r.when = now_ns();
    r.short_tasks_run = double(R().short_tasks_run.load(std::memory_order_relaxed));
    check_process_threads();
    if (!schedstat_known())
        return r;
    r.valid = true;
    const int used = R().used.load(std::memory_order_acquire);
    char path[64];
    for (int i = 0; i < used; ++i) {
        Slot& s = R().slots[i];
        const int tid = s.tid.load(std::memory_order_acquire);
        if (tid <= 0)
            continue;
        ThreadTimes t;
        t.tid = tid;
        t.registration = s.registration.load(std::memory_order_relaxed);
        t.run_at_registration = s.run0.load(std::memory_order_relaxed);
        t.wait_at_registration = s.wait0.load(std::memory_order_relaxed);
        t.team = s.team.load(std::memory_order_relaxed);
        t.last_call = s.last_call.load(std::memory_order_relaxed);
        // A thread that ended has its final times (its tid may be another thread's by now).
        bool ended = s.ended.load(std::memory_order_acquire);
        int err = 0;
        if (!ended) {
            std::snprintf(path, sizeof(path), "/proc/self/task/%d/schedstat", tid);
            err = read_schedstat(path, t.run, t.wait);
            ended = (err == ENOENT || err == ESRCH) && s.ended.load(std::memory_order_acquire);
        }
        if (ended) {
            if (r.when - s.ended_at.load(std::memory_order_relaxed) > kKeepEndedNanoseconds) {
                if (s.registration.load(std::memory_order_relaxed) == t.registration)
                    free_slot(s, tid);
                continue;
            }
            t.run = s.run_end.load(std::memory_order_relaxed);
            t.wait = s.wait_end.load(std::memory_order_relaxed);
        } else if (err == ENOENT || err == ESRCH) {
            // The thread ended without leaving its times: its slot is free again.
            if (s.registration.load(std::memory_order_relaxed) == t.registration)
                free_slot(s, tid);
            continue;
        } else if (err != 0) {
            r.valid = false; // a time not read: the span tells nothing of the library's time
            continue;
        }
        if (s.registration.load(std::memory_order_acquire) != t.registration ||
            s.tid.load(std::memory_order_relaxed) != tid)
            continue; // registered again meanwhile: counts from the next reading
        r.threads.push_back(t);
    }
    return r;
}

LibraryTime library_time_between(const LibraryThreadsReading& before, const LibraryThreadsReading& after)
{
    LibraryTime out;
    for (const ThreadTimes& a : after.threads) {
        if (!a.team && !(a.last_call >= before.when))
            continue; // a caller that did not call in the span: other work
        double run0 = a.run_at_registration, wait0 = a.wait_at_registration;
        bool seen = false;
        for (const ThreadTimes& b : before.threads)
            if (b.tid == a.tid && b.registration == a.registration) {
                run0 = b.run;
                wait0 = b.wait;
                seen = true;
                break;
            }
        // A caller first seen in this span (its first call: the thread that imported the
        // library and ran the script up to it) is never load to its own team: its time in
        // the span, at most the span, is the library's.
        if (!seen && !a.team && after.when > before.when)
            run0 = std::min(run0, std::max(0.0, a.run - double(after.when - before.when)));
        out.run += std::max(0.0, a.run - run0);
        out.wait += std::max(0.0, a.wait - wait0);
    }
    out.run += std::max(0.0, after.short_tasks_run - before.short_tasks_run);
    return out;
}

void note_call()
{
    const int i = own_slot(false);
    if (i < 0)
        return;
    Slot& s = R().slots[i];
    const std::int64_t now = now_ns(), last = s.last_call.load(std::memory_order_relaxed);
    s.gap.store(last >= 0 && now - last < kRunGapNanoseconds ? now - last : 0, std::memory_order_relaxed);
    s.last_call.store(now, std::memory_order_relaxed);
    if (!s.caller.load(std::memory_order_relaxed) && !s.caller.exchange(true, std::memory_order_relaxed))
        R().callers.fetch_add(1, std::memory_order_relaxed);
}

void register_worker() { (void)own_slot(true); }

void add_short_task_time()
{
    timespec t{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0)
        return;
    double run = double(t.tv_sec) * 1e9 + double(t.tv_nsec);
    // A task whose loops asked for teams registered as a caller: its slot counts its time
    // from the registration on, so only the time before it is added here.
    const Local& l = t_local;
    if (l.slot >= 0 && l.generation == R().generation.load(std::memory_order_relaxed)) {
        const Slot& s = R().slots[l.slot];
        if (s.registration.load(std::memory_order_relaxed) == l.registration &&
            s.tid.load(std::memory_order_relaxed) == l.tid)
            run = std::min(run, s.run0.load(std::memory_order_relaxed));
    }
    R().short_tasks_run.fetch_add(std::uint64_t(std::max(0.0, run)), std::memory_order_relaxed);
}

void register_team(int threads)
{
    if (threads <= 1 || omp_in_parallel())
        return;
    Local& l = t_local;
    const std::uint64_t generation = R().generation.load(std::memory_order_relaxed);
    const std::uint64_t epoch = R().thread_epoch.load(std::memory_order_relaxed);
    const std::int64_t now = now_ns();
    if (l.team == threads && l.team_generation == generation && l.team_epoch == epoch &&
        now - l.team_when < kRegisterAgainNanoseconds)
        return;
    std::vector<TeamMember> members(static_cast<size_t>(threads));
    int team = threads;
    // Places are asked for only under binding (elsewhere asking would pin the thread).
    const bool bound = omp_get_proc_bind() != omp_proc_bind_false && omp_get_num_places() > 0;
#pragma omp parallel num_threads(threads)
    {
        const int t = omp_get_thread_num();
        if (t != 0)
            (void)own_slot(true);
        else
            team = omp_get_num_threads();
        if (t < threads)
            members[size_t(t)] = TeamMember{int(::gettid()), bound ? omp_get_place_num() : -1};
    }
    members.resize(size_t(std::clamp(team, 1, threads)));
    l.members = std::move(members);
    l.team = threads;
    l.team_generation = generation;
    l.team_epoch = epoch;
    l.team_when = now;
}

std::vector<TeamMember> registered_team()
{
    const Local& l = t_local;
    if (l.team_generation != R().generation.load(std::memory_order_relaxed))
        return {}; // a forked child: those were the parent's threads
    return l.members;
}

int active_callers()
{
    if (R().one_lock.load(std::memory_order_relaxed) || R().callers.load(std::memory_order_relaxed) <= 1)
        return 1;
    const std::int64_t now = now_ns();
    const int used = R().used.load(std::memory_order_acquire);
    int count = 0;
    for (int i = 0; i < used; ++i) {
        const Slot& s = R().slots[i];
        if (s.tid.load(std::memory_order_relaxed) <= 0 || s.ended.load(std::memory_order_relaxed))
            continue;
        const std::int64_t last = s.last_call.load(std::memory_order_relaxed);
        if (last < 0)
            continue;
        // Active within twice its latest gap between calls (a loop that takes long), at
        // least kActiveCallerNanoseconds.
        const std::int64_t window = std::max(kActiveCallerNanoseconds, 2 * s.gap.load(std::memory_order_relaxed));
        if (now - last < window)
            ++count;
    }
    return std::max(1, count);
}

int caller_share(int free)
{
    free = std::max(1, free);
    const int callers = active_callers();
    return callers > 1 ? std::max(1, free / callers) : free;
}

void calls_hold_one_lock() { R().one_lock.store(true, std::memory_order_relaxed); }

void* library_threads_record() { return &R(); }

bool share_library_threads(void* record)
{
    Registry* other = static_cast<Registry*>(record);
    if (!other || other->layout != kLayout)
        return false;
    g_registry.store(other, std::memory_order_release);
    return true;
}

std::vector<int> library_thread_ids()
{
    std::vector<int> out;
    const int used = R().used.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) {
        const int tid = R().slots[i].tid.load(std::memory_order_acquire);
        if (tid > 0 && !R().slots[i].ended.load(std::memory_order_acquire))
            out.push_back(tid);
    }
    std::sort(out.begin(), out.end());
    return out;
}

int library_thread_registrations(int tid)
{
    const std::vector<int> ids = library_thread_ids();
    return int(std::count(ids.begin(), ids.end(), tid));
}

} // namespace Zorvath

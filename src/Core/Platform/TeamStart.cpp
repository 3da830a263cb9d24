#include "Core/Platform/TeamStart.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <omp.h>

#include "Core/Platform/ForkHandlers.hpp"
#include "Core/Platform/KernelThreads.hpp"
#include "Core/Platform/TaskRoom.hpp"

namespace Zorvath {
namespace {

std::atomic<std::uint64_t> g_placed{0};
std::atomic<std::uint64_t> g_stand_ins{0};

// What a thread knows of its OpenMP team: the team it ran last (0: none yet), the count of
// ended teams then, the team asked for (more than `team` where the limits on tasks left room
// for fewer threads), and when the room is read again for such a team; whether this thread
// (one of a team's) has run a new team's first region; after its new team ended stacked,
// when its loops may take a team again (0: now), and the teams in a row that ended so; the
// threads of its runtime pool counted in the process's sum (Teams::pooled).
struct TeamRecord {
    int team = 0;
    std::uint32_t ended = 0;
    int asked = 0;
    std::int64_t room_again_at = 0;
    bool placed = false;
    std::int64_t retry_at = 0;
    int stacked_in_row = 0;
    int pooled = 0;
};

// The teams of the process. Each Python module links its own copy of the library, and all
// use one OpenMP runtime, whose teams are the threads': the copies share one of these
// (share_team_records), so that a team one copy shrank or ended is the next one's too. It
// holds the count of ended teams (each thread starts its next team anew once it sees a new
// value), the lock that starts new teams one at a time, the key to each thread's record, and
// the threads of every calling thread's runtime pool (other_pool_threads).
struct Teams {
    std::uint64_t layout;
    std::atomic<std::uint32_t> ended{0};
    std::mutex start;
    pthread_key_t key{};
    bool keyed = false;
    std::atomic<int> pooled{0};
    // The latest team of 2 or more any thread took, and whose (its record).
    std::atomic<std::int64_t> pool_used_at{0};
    std::atomic<const TeamRecord*> pool_user{nullptr};
};
constexpr std::uint64_t kTeamsLayout = (std::uint64_t(sizeof(Teams)) << 32) ^ (std::uint64_t(sizeof(TeamRecord)) << 8) ^ 1;

Teams g_own_teams{kTeamsLayout};

// A thread that ends takes its pool with it (the runtime frees it as the thread exits). Only
// the copy whose record is shared sets records under its key, so its own sum is the one.
void pool_ended_with_thread(void* r)
{
    TeamRecord* own = static_cast<TeamRecord*>(r);
    g_own_teams.pooled.fetch_sub(own->pooled, std::memory_order_relaxed);
    own->pooled = 0;
}

[[maybe_unused]] const bool g_own_teams_keyed = g_own_teams.keyed =
    pthread_key_create(&g_own_teams.key, &pool_ended_with_thread) == 0;
std::atomic<Teams*> g_teams{&g_own_teams};

Teams& teams() { return *g_teams.load(std::memory_order_acquire); }

// The calling thread's record: the first copy that asks on this thread keeps it (never
// unloaded, so it lasts as long as the thread), the others find it by the shared key.
thread_local TeamRecord t_own_record;
thread_local TeamRecord* t_record = nullptr;

[[gnu::noinline]] TeamRecord& first_record()
{
    Teams& all = teams();
    TeamRecord* r = &t_own_record;
    if (all.keyed) {
        if (void* found = pthread_getspecific(all.key))
            r = static_cast<TeamRecord*>(found);
        else
            (void)pthread_setspecific(all.key, r);
    }
    t_record = r;
    return *r;
}

TeamRecord& record()
{
    if (TeamRecord* r = t_record)
        return *r;
    return first_record();
}

// The calling thread's pool as its team of `team` leaves it (the runtime keeps the threads of
// the last team of 2 or more; a region of one thread leaves them as they are).
void pool_is(TeamRecord& own, int team)
{
    const int pooled = std::max(0, team - 1);
    if (pooled != own.pooled) {
        teams().pooled.fetch_add(pooled - own.pooled, std::memory_order_relaxed);
        own.pooled = pooled;
    }
}

// Processors of `set`, by number.
std::vector<int> processors_of(const cpu_set_t& set)
{
    std::vector<int> out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            out.push_back(c);
    return out;
}

// A forked child starts its own team at its next loop (the fork ended the forking thread's):
// the wait after its parent's stacked teams is none of its own, and its parent's pools are not
// its own either.
void forget_stacked_teams()
{
    record().retry_at = 0;
    record().stacked_in_row = 0;
    // Nor any pool: the other threads are not in the child, the forking thread's team ended.
    teams().pooled.store(0, std::memory_order_relaxed);
    teams().pool_user.store(nullptr, std::memory_order_relaxed);
    record().pooled = 0;
}
[[maybe_unused]] const bool g_forget_stacked_in_child =
    at_fork(ForkStep::take_lock, nullptr, nullptr, &forget_stacked_teams);
std::atomic<std::uint64_t> g_stacked{0};
std::atomic<bool> g_judge_always{false};

} // namespace

std::int64_t stacked_wait_nanoseconds(int in_row)
{
    std::int64_t wait = kStackedWaitNanoseconds;
    for (int k = 0; k < in_row && wait < kStackedWaitMaxNanoseconds; ++k)
        wait *= 2;
    return std::min(wait, kStackedWaitMaxNanoseconds);
}

bool team_stacked(const std::vector<int>& cpus, const std::vector<std::vector<int>>& sets)
{
    const auto holds_team = [&](int c) { return std::find(cpus.begin(), cpus.end(), c) != cpus.end(); };
    for (size_t t = 0; t < cpus.size(); ++t) {
        if (cpus[t] < 0 || std::count(cpus.begin(), cpus.end(), cpus[t]) < 2 || t >= sets.size())
            continue;
        for (const int c : sets[t])
            if (!holds_team(c))
                return true;
    }
    return false;
}

namespace {

std::int64_t now_nanoseconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Stack of the stand-in below (it calls nothing but sched_getcpu).
constexpr size_t kStandInStackBytes = size_t(64) << 10;
// How long the caller looks for a stand-in that ran at once (one the system put on an idle
// processor: it starts there within some 20-50 us), how long it waits for such a one to end,
// and the stand-ins it starts at most.
constexpr std::int64_t kStandInLookNanoseconds = 50'000;
constexpr std::int64_t kStandInEndNanoseconds = 300'000;
constexpr int kStandIns = 2;
// The stand-in's name, as /proc and top show it.
constexpr char kStandInName[] = "zv-stand-in";

// The stand-in: a thread of the library's own that only notes where it ran, started right
// before a new team's threads so that it waits on the caller's processor while the runtime
// starts them. The system puts a new thread on the processor of the thread that starts it
// while that one has room (seen here: the first new thread of most teams from a caller that
// had been mostly waiting); with the stand-in queued there, it has none, and the team's
// threads go to idle processors instead. A stand-in that runs at once went to an idle
// processor (or was moved to one) and holds no room: once it has ended, which frees that
// processor again, another is started, kStandIns in all. The stand-in never runs library
// code, takes no signal and holds a small stack; where it cannot start, the team starts
// without it.
void* stand_in(void* ran)
{
    const std::unique_ptr<std::shared_ptr<std::atomic<int>>> where(static_cast<std::shared_ptr<std::atomic<int>>*>(ran));
    (*where)->store(sched_getcpu(), std::memory_order_release);
    return nullptr;
}

// A stand-in still waiting to run (0: none), to be detached once the team has started.
struct StandIn {
    pthread_t id{};
    bool waiting = false;
    ~StandIn()
    {
        if (waiting)
            (void)pthread_detach(id);
    }
};

void pause_a_moment()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void start_stand_in(StandIn& out)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return;
    sigset_t all;
    sigfillset(&all);
    if (pthread_attr_setstacksize(&attr, kStandInStackBytes) == 0 && pthread_attr_setsigmask_np(&attr, &all) == 0) {
        for (int k = 0; k < kStandIns; ++k) {
            auto ran = std::make_shared<std::atomic<int>>(-1);
            auto* arg = new std::shared_ptr<std::atomic<int>>(ran);
            pthread_t id;
            if (pthread_create(&id, &attr, &stand_in, arg) != 0) {
                delete arg;
                break;
            }
            g_stand_ins.fetch_add(1, std::memory_order_relaxed);
            (void)pthread_setname_np(id, kStandInName); // tells it from the team's threads in /proc
            std::int64_t end = now_nanoseconds() + kStandInLookNanoseconds;
            while (ran->load(std::memory_order_acquire) < 0 && now_nanoseconds() < end)
                pause_a_moment();
            if (ran->load(std::memory_order_acquire) < 0) {
                out.id = id;
                out.waiting = true;
                break;
            }
            end = now_nanoseconds() + kStandInEndNanoseconds;
            int joined = EBUSY;
            while ((joined = pthread_tryjoin_np(id, nullptr)) == EBUSY && now_nanoseconds() < end)
                pause_a_moment();
            if (joined != 0)
                (void)pthread_detach(id);
        }
    }
    pthread_attr_destroy(&attr);
}

// Whether the team is stacked by the processors its threads reported (-1: none).
bool stacked_now(const int* cpus, const cpu_set_t* sets, int threads)
{
    std::vector<int> seen(static_cast<size_t>(threads), -1);
    std::vector<std::vector<int>> may(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        seen[size_t(t)] = cpus[t];
        if (seen[size_t(t)] >= 0)
            may[size_t(t)] = processors_of(sets[t]);
    }
    return team_stacked(seen, may);
}

// The first region of a team that may have new threads, after the stand-in: each thread reads
// its processor and its set (never writing one); a thread that never ran one counts as new.
// No thread waits for another in it, nor sleeps (a thread that wakes goes where the system
// puts it then, which may again be the caller's processor). False when the team, having new
// threads, is stacked (team_stacked): it has then ended. The stand-in goes only where
// `room_for_stand_in` (the limits on tasks leave room for it beside the team's new threads).
bool settle_team(int threads, bool room_for_stand_in)
{
    std::atomic<int> fresh{0};
    // Stacked counts only where every processor is free of other programs: elsewhere a
    // processor that holds none of the team may be another program's, and the system put
    // the thread beside another for that reason.
    const bool judged =
        (g_judge_always.load(std::memory_order_relaxed) || !free_processors_assumed()) && every_processor_free();
    const std::unique_ptr<int[]> cpus(new int[size_t(threads)]);
    const std::unique_ptr<cpu_set_t[]> sets(new cpu_set_t[size_t(threads)]);
    for (int t = 0; t < threads; ++t) {
        cpus[size_t(t)] = -1;
        CPU_ZERO(&sets[size_t(t)]);
    }
    StandIn waiting;
    if (room_for_stand_in && !threads_bound_to_places()) // the runtime itself places bound threads
        start_stand_in(waiting);
#pragma omp parallel num_threads(threads)
    {
        const int t = omp_get_thread_num();
        TeamRecord& own = record();
        if (!own.placed && t != 0 && t < threads) { // the caller is no new thread
            own.placed = true;
            fresh.fetch_add(1, std::memory_order_relaxed);
            g_placed.fetch_add(1, std::memory_order_relaxed);
        }
        if (t < threads) {
            if (sched_getaffinity(0, sizeof(cpu_set_t), &sets[size_t(t)]) != 0)
                CPU_ZERO(&sets[size_t(t)]);
            cpus[size_t(t)] = sched_getcpu();
        }
    }
    if (fresh.load(std::memory_order_relaxed) == 0)
        return true;
    if (!judged || !stacked_now(cpus.get(), sets.get(), threads)) {
        record().stacked_in_row = 0;
        return true;
    }
    // Fresh threads for the next team (the runtime would keep these where they are).
    (void)end_openmp_team();
    g_stacked.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// How long the caller lets the threads of a stacked team end before it starts fresh ones (an
// ending thread frees its processor, and the system may move the new stand-in there).
constexpr std::int64_t kRestartPauseNanoseconds = 200'000;

// The team a new team of `threads` takes when the calling thread's team has `existing`
// threads now (itself included; the runtime keeps them for the new team): no more new threads
// than the limits on tasks leave room for (TaskRoom.hpp), and `stand_in` set where they leave
// room for the stand-ins too (at most kStandIns of them are there at once, the last one while
// the runtime starts the team's threads). 1: the calling thread alone.
int team_in_room(int threads, int existing, bool& stand_in)
{
    existing = std::clamp(existing, 1, threads);
    const int fresh = threads - existing;
    const int room = startable_tasks(fresh + kStandIns);
    stand_in = room >= fresh + kStandIns;
    return existing + std::min(fresh, room);
}

// Serialises the start of new teams, each from its reading of the room to its threads'
// start, so that one caller's reading counts the threads another's team started. Held across
// every fork by the copy whose record the others share (once).
std::mutex& team_start_mutex() { return teams().start; }
bool owns_teams() { return g_teams.load(std::memory_order_acquire) == &g_own_teams; }
[[maybe_unused]] const bool g_team_start_held_across_fork = at_fork(
    ForkStep::take_lock,
    [] {
        if (owns_teams())
            team_start_mutex().lock();
    },
    [] {
        if (owns_teams())
            team_start_mutex().unlock();
    },
    [] {
        if (owns_teams())
            team_start_mutex().unlock();
    });

// The first region of a new team of at most `threads` (settle_team), within the room the
// limits on tasks leave, when the calling thread's team has `existing` threads now; where
// that team was stacked, that of a team of fresh threads with a stand-in of its own (the
// first stand-in may have been moved or run before the runtime started the threads), the
// room read again (the ended team's threads may not all be gone yet). Returns the team's
// size (1: no room for a thread; the calling thread's loops run alone), or 0 where the team of
// fresh threads is stacked too: this thread's loops then run alone a while.
int start_new_team(int threads, int existing)
{
    const std::lock_guard<std::mutex> hold(team_start_mutex());
    bool stand_in = false;
    int team = team_in_room(threads, existing, stand_in);
    if (team <= 1 || settle_team(team, stand_in))
        return team;
    const timespec pause{0, kRestartPauseNanoseconds};
    nanosleep(&pause, nullptr);
    team = team_in_room(threads, 1, stand_in);
    if (team <= 1 || settle_team(team, stand_in))
        return team;
    TeamRecord& own = record();
    own.retry_at = now_nanoseconds() + stacked_wait_nanoseconds(own.stacked_in_row);
    own.stacked_in_row = std::min(own.stacked_in_row + 1, 62);
    return 0;
}

// The calling thread's team of `team` is taken now (the latest use of a pool, where 2 or more).
// The shared record is written only when another thread took the last team, or a millisecond
// after its last mark, not at every loop (every calling thread reads that cache line).
int pool_taken(const TeamRecord& own, int team)
{
    constexpr std::int64_t kMarkNanoseconds = 1'000'000;
    if (team > 1) {
        Teams& all = teams();
        const std::int64_t now = now_nanoseconds();
        if (all.pool_user.load(std::memory_order_relaxed) != &own ||
            now - all.pool_used_at.load(std::memory_order_relaxed) >= kMarkNanoseconds) {
            all.pool_used_at.store(now, std::memory_order_relaxed);
            all.pool_user.store(&own, std::memory_order_relaxed);
        }
    }
    return team;
}

} // namespace

int start_team(int threads)
{
    if (threads <= 1)
        return threads;
    TeamRecord& own = record();
    if (own.retry_at != 0) {
        if (now_nanoseconds() < own.retry_at)
            return 1;
        own.retry_at = 0;
    }
    const std::uint32_t ended = teams().ended.load(std::memory_order_relaxed);
    if (ended == own.ended && threads <= own.asked) {
        if (threads <= own.team) {
            // A smaller team ends the threads it leaves out: the next larger one starts anew.
            own.team = threads;
            own.asked = threads;
            pool_is(own, threads);
            return pool_taken(own, threads);
        }
        // A team the room left smaller than asked: the room is read again a while later.
        if (now_nanoseconds() < own.room_again_at)
            return pool_taken(own, own.team);
    }
    if (omp_in_parallel())
        return threads;
    const int team = start_new_team(threads, ended == own.ended ? own.team : 1);
    if (team == 0)
        return 1;
    own.team = team;
    own.asked = threads;
    own.ended = ended;
    pool_is(own, team);
    own.room_again_at = team < threads ? now_nanoseconds() + kRoomAgainNanoseconds : 0;
    return pool_taken(own, team);
}

int current_team()
{
    const TeamRecord& own = record();
    return own.team > 1 && own.ended == teams().ended.load(std::memory_order_relaxed) ? own.team : 1;
}

void team_ended()
{
    teams().ended.fetch_add(1, std::memory_order_relaxed);
    pool_is(record(), 1); // the calling thread's pool is freed
}

int other_pool_threads()
{
    // Only while their threads may still spin: another thread took a team within the window.
    Teams& all = teams();
    const TeamRecord& own = record();
    const int others = all.pooled.load(std::memory_order_relaxed) - own.pooled;
    if (others <= 0 || all.pool_user.load(std::memory_order_relaxed) == &own)
        return 0;
    return pools_spin_past_window() ||
                   now_nanoseconds() - all.pool_used_at.load(std::memory_order_relaxed) < kPoolSpinNanoseconds
               ? others
               : 0;
}

void* team_records() { return &teams(); }

bool share_team_records(void* records)
{
    Teams* other = static_cast<Teams*>(records);
    if (!other || other->layout != kTeamsLayout)
        return false;
    g_teams.store(other, std::memory_order_release);
    return true;
}

std::uint64_t team_threads_placed() { return g_placed.load(std::memory_order_relaxed); }

std::uint64_t stand_ins_started() { return g_stand_ins.load(std::memory_order_relaxed); }

void judge_stacked_teams_always(bool always) { g_judge_always.store(always, std::memory_order_relaxed); }

std::uint64_t teams_ended_stacked() { return g_stacked.load(std::memory_order_relaxed); }

} // namespace Zorvath

// The library's threads and its concurrent callers: the threads of its teams and the threads
// calling it are the library's, the process's other threads are load like another
// program's, and callers running at the same time share the free processors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Core/Platform/KernelThreads.hpp"
#include "Core/Platform/LibraryThreads.hpp"
#include "TeamProcessors.hpp"

namespace {

using namespace Zorvath;

class AssumeFree {
public:
    explicit AssumeFree(int count) { assume_free_processors(count); }
    ~AssumeFree() { assume_free_processors(0); }
};

// The processors a team may take, as the library counts them (under OpenMP binding, those of
// every place: the runtime pins this thread to one).
int affinity_count() { return zv_test::team_processors(); }

double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Keeps the calling thread's processor busy for `seconds` of its own processor time (however
// loaded the machine) or 5 s of wall time.
void spin_for(double seconds)
{
    const double start = thread_cpu_seconds();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (thread_cpu_seconds() - start < seconds && std::chrono::steady_clock::now() < end) {
    }
}

bool registered(int tid)
{
    const std::vector<int> ids = library_thread_ids();
    return std::binary_search(ids.begin(), ids.end(), tid);
}

// The tids of the team that runs a loop of `items` items on `threads` threads.
std::vector<int> team_tids(std::uint64_t items, int threads)
{
    std::vector<int> tids(size_t(threads), 0);
    for_chunks(items, threads, [&](std::uint64_t, std::uint64_t, int t) { tids[size_t(t)] = int(gettid()); });
    return tids;
}

TEST(LibraryThreads, TheThreadsOfATeamAreTheLibrarys)
{
    // A team's threads register before it runs, and again once the OpenMP runtime has
    // replaced some of them (a smaller team elsewhere, as Eigen's may be, ends the others).
    const int processors = affinity_count();
    AssumeFree all(processors);
    const std::uint64_t items = std::uint64_t(1) << 24;
    const int team = kernel_threads(items);
    if (team < 3)
        GTEST_SKIP() << "needs a team of 3 (OpenMP gives " << omp_get_max_threads() << ")";
    ASSERT_EQ(kernel_threads(items), team);
    for (const int tid : team_tids(items, team))
        EXPECT_TRUE(registered(tid)) << tid;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // A region of two threads outside the library: the runtime ends the rest of the team
        // and starts new threads for the next full one; a reading sees them.
        std::atomic<int> ran{0};
#pragma omp parallel num_threads(2)
        ran.fetch_add(1);
        ASSERT_EQ(ran.load(), 2);
        (void)team_tids(items, team);
        (void)read_library_threads();
        ASSERT_EQ(kernel_threads(items), team);
        for (const int tid : team_tids(items, team))
            EXPECT_TRUE(registered(tid)) << tid;
    }
}

// The readings without the team threads (with a user's active OpenMP waiting they spin).
LibraryThreadsReading callers_only(LibraryThreadsReading r)
{
    r.threads.erase(std::remove_if(r.threads.begin(), r.threads.end(), [](const ThreadTimes& t) { return t.team; }),
                    r.threads.end());
    return r;
}

TEST(LibraryThreads, OtherThreadsOfTheProcessAreNotTheLibrarys)
{
    // A thread of the process's own that keeps a processor busy is not the library's time; a
    // calling thread is, in a span in which it called; a team's threads are.
    const LibraryThreadsReading before = callers_only(read_library_threads());
    if (!before.valid)
        GTEST_SKIP() << "no per-thread processor times on this system";
    std::thread other([] { spin_for(0.15); });
    other.join();
    note_call();
    spin_for(0.1);
    const LibraryThreadsReading after = callers_only(read_library_threads());
    ASSERT_TRUE(after.valid);
    const LibraryTime t = library_time_between(before, after);
    EXPECT_GE(t.run, 0.09e9);
    EXPECT_LT(t.run, 0.14e9); // not the other thread's 0.15 s

    // A caller that did not call in the span is other work (read while it still runs).
    std::atomic<int> step{0};
    std::thread caller([&] {
        note_call();
        step = 1;
        while (step.load() != 2)
            std::this_thread::yield();
        spin_for(0.15);
        step = 3;
        while (step.load() != 4)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (step.load() != 1)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30)); // past the clock's next tick
    const LibraryThreadsReading first = callers_only(read_library_threads());
    step = 2;
    while (step.load() != 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const LibraryThreadsReading second = callers_only(read_library_threads());
    step = 4;
    caller.join();
    EXPECT_EQ(second.threads.size(), first.threads.size());
    EXPECT_LT(library_time_between(first, second).run, 0.05e9);

    // A team's threads, busy 0.1 s each.
    // (The calling thread among them: it asks for the team in the span.)
    AssumeFree all(affinity_count());
    const LibraryThreadsReading start = read_library_threads();
    const int team = kernel_threads(std::uint64_t(1) << 24);
    if (team < 2)
        return;
    for_chunks(std::uint64_t(team), team, [&](std::uint64_t, std::uint64_t, int) { spin_for(0.1); }, 1);
    const LibraryTime busy = library_time_between(start, read_library_threads());
    EXPECT_GE(busy.run, 0.09e9 * team);
}

// Whether thread `tid` of this process has ended, waiting up to 2 s for it.
bool thread_ended(int tid)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid);
    for (int i = 0; i < 200 && access(path.c_str(), F_OK) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return access(path.c_str(), F_OK) != 0;
}

// Thread `tid`'s part of the library's processor time between two readings.
double run_of(int tid, LibraryThreadsReading before, LibraryThreadsReading after)
{
    for (LibraryThreadsReading* r : {&before, &after})
        r->threads.erase(std::remove_if(r->threads.begin(), r->threads.end(),
                                        [&](const ThreadTimes& t) { return t.tid != tid; }),
                         r->threads.end());
    return library_time_between(before, after).run;
}

// A thread that enters the record by `enter`, spins 0.1 s and ends: its processor time, and
// the library's time it counts for between readings before it started and after it ended.
struct SpunThread {
    bool ended = false;
    double spun = 0.0, counted = 0.0;
};
SpunThread spin_in_a_thread(void (*enter)())
{
    const LibraryThreadsReading before = read_library_threads();
    SpunThread out;
    int tid = 0;
    std::thread t([&] {
        enter();
        const double start = thread_cpu_seconds();
        spin_for(0.1);
        out.spun = thread_cpu_seconds() - start;
        tid = int(gettid());
    });
    t.join();
    out.ended = thread_ended(tid);
    out.counted = run_of(tid, before, read_library_threads());
    return out;
}

TEST(LibraryThreads, AThreadThatEndedCountsForItsTimeUpToItsEnd)
{
    // A thread of the library that ends between two readings counts for what it ran in the
    // span: a calling thread that ends (a task's), and the team threads the OpenMP runtime
    // ends as a smaller team runs. Otherwise a team that shrinks and grows again leaves its
    // own work counted as load.
    if (!read_library_threads().valid)
        GTEST_SKIP() << "no per-thread processor times on this system";
    const SpunThread caller = spin_in_a_thread(note_call);
    ASSERT_TRUE(caller.ended);
    EXPECT_GE(caller.counted, 0.9e9 * caller.spun);

    // A team of 3 (on any count of processors), then one of 2.
    const int team = 3;
    (void)read_library_threads(); // sees threads that replaced earlier ones; the team registers them
    register_team(team);
    const LibraryThreadsReading start = read_library_threads();
    std::vector<int> tids(size_t(team), 0);
    std::vector<double> spun(size_t(team), 0.0);
#pragma omp parallel num_threads(team)
    {
        const size_t t = size_t(omp_get_thread_num());
        tids[t] = omp_get_num_threads() == team ? int(gettid()) : 0;
        if (t >= 2) {
            const double begin = thread_cpu_seconds();
            spin_for(0.05);
            spun[t] = thread_cpu_seconds() - begin;
        }
    }
    if (std::count(tids.begin(), tids.end(), 0) > 0)
        GTEST_SKIP() << "OpenMP gave fewer than " << team << " threads";
    for (size_t t = 1; t < tids.size(); ++t)
        ASSERT_TRUE(registered(tids[t])) << t;
    std::atomic<int> ran{0};
#pragma omp parallel num_threads(2)
    ran.fetch_add(1);
    ASSERT_EQ(ran.load(), 2);
    for (size_t t = 2; t < tids.size(); ++t)
        if (!thread_ended(tids[t]))
            GTEST_SKIP() << "the OpenMP runtime keeps the threads a smaller team leaves out";
    const LibraryThreadsReading end = read_library_threads();
    for (size_t t = 2; t < tids.size(); ++t)
        EXPECT_GE(run_of(tids[t], start, end), 0.9e9 * spun[t]) << t;
}

TEST(LibraryThreads, AWorkerIsTheLibrarysWithoutCalling)
{
    // A thread the library starts for its own work (a task) is the library's for all its
    // time, its loops asking for no team.
    if (!read_library_threads().valid)
        GTEST_SKIP() << "no per-thread processor times on this system";
    const SpunThread worker = spin_in_a_thread(register_worker);
    ASSERT_TRUE(worker.ended);
    EXPECT_GE(worker.counted, 0.9e9 * worker.spun);
}

TEST(LibraryThreads, AThreadHeldToOneThreadKeepsNoRecordOfItsLoops)
{
    // A thread whose OpenMP count is 1 gets one thread for any loop without noting a call
    // (gate after gate that would cost more than a small gate's work); from a count of 2 on,
    // a loop large enough for a team notes the calling thread as a caller.
    for (const int count : {1, 2}) {
        SCOPED_TRACE(count);
        int team = 0;
        bool recorded = false;
        std::thread caller([&] {
            omp_set_num_threads(count);
            team = kernel_threads(std::uint64_t(1) << 24);
            recorded = registered(int(gettid()));
        });
        caller.join();
        EXPECT_GE(team, 1);
        EXPECT_LE(team, count);
        EXPECT_EQ(recorded, count > 1);
    }
}

// Writes a file of /proc/stat's form: processor cpus[i] with busy[i] and idle[i] ticks.
std::string write_stat(const std::string& path, const std::vector<int>& cpus, const std::vector<double>& busy,
                       const std::vector<double>& idle)
{
    const std::string part = path + ".part";
    if (std::FILE* f = std::fopen(part.c_str(), "w")) {
        std::fputs("cpu  0 0 0 0 0 0 0 0 0 0\n", f);
        for (size_t i = 0; i < cpus.size(); ++i)
            std::fprintf(f, "cpu%d %.0f 0 0 %.0f 0 0 0 0 0 0\n", cpus[i], busy[i], idle[i]);
        std::fclose(f);
    }
    std::rename(part.c_str(), path.c_str());
    return path;
}

// The free processors the readings judge while one thread keeps a processor busy: the
// readings' processor times come from a file in which the first processor of the set is
// busy exactly as long as that thread ran, and every processor's time passes as fast as the
// thread's (so however loaded the machine, the file shows one processor taken by it).
// `caller`: the thread is this one, calling the library meanwhile; otherwise another thread
// of the process. The readings add the library's waiting for a processor to the time others
// took (on a loaded machine it waits for them): for the calling thread the file leaves its
// waiting out of the busy time, so that it shows that thread and nothing else. Returns the
// fewest free processors judged over about 1.5 s; `unshown`: the part of the thread's time
// the file could not leave out (it waited longer than it ran); `share`: the part of the wall
// time the spinning thread ran (on a loaded machine, little: its ticks then fall below what
// a judgement counts).
int fewest_free_while_one_thread_spins(bool caller, double& unshown, double& share)
{
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            cpus.push_back(c);
    const double ticks_per_second = double(sysconf(_SC_CLK_TCK));
    std::vector<double> busy(cpus.size(), 1e6), idle(cpus.size(), 1e6);
    // Named for this process: other test processes write files of the same name there too.
    const std::string path = testing::TempDir() + (caller ? "library_threads_caller_stat_" : "library_threads_other_stat_") +
                             std::to_string(getpid());
    write_stat(path, cpus, busy, idle);
    read_system_files_from(path.c_str(), "/nonexistent/loadavg");
    // A quiet start: every processor free.
    for (int i = 0; i < 40; ++i) {
        for (double& t : idle)
            t += 0.01 * ticks_per_second;
        write_stat(path, cpus, busy, idle);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        (void)free_processors();
    }
    std::atomic<bool> stop{false};
    clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
    std::thread other;
    if (!caller) {
        other = std::thread([&] {
            while (!stop.load()) {
            }
        });
        pthread_getcpuclockid(other.native_handle(), &clock);
    }
    const auto seconds_of = [&] {
        timespec t{};
        clock_gettime(clock, &t);
        return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
    };
    const auto waited_seconds = [&] {
        double run = 0.0, wait = 0.0;
        if (std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
            if (std::fscanf(f, "%lf %lf", &run, &wait) != 2)
                wait = 0.0;
            std::fclose(f);
        }
        return caller ? 1e-9 * wait : 0.0;
    };
    double waited = waited_seconds();
    int fewest = int(cpus.size());
    double last = seconds_of(), ran_all = 0.0, over = 0.0;
    const auto start = std::chrono::steady_clock::now(), end = start + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        if (caller) {
            note_call();
            spin_for(0.01);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const double now = seconds_of(), ran = (now - last) * ticks_per_second;
        const double wait_now = waited_seconds(), wait = (wait_now - waited) * ticks_per_second;
        last = now;
        waited = wait_now;
        busy[0] += std::max(0.0, ran - wait);
        ran_all += ran;
        over += std::max(0.0, wait - ran);
        for (size_t i = 1; i < cpus.size(); ++i)
            idle[i] += ran;
        write_stat(path, cpus, busy, idle);
        fewest = std::min(fewest, free_processors());
    }
    stop = true;
    if (other.joinable())
        other.join();
    read_system_files_from(nullptr, nullptr);
    unshown = ran_all > 0.0 ? over / ran_all : 1.0;
    share = ran_all / ticks_per_second /
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return fewest;
}

TEST(LibraryThreads, AThreadOfTheProcessThatKeepsAProcessorBusyIsLoad)
{
    // Another thread of the process spinning takes a processor as another program's would;
    // the calling thread spinning in its calls does not. Its readings cover the processors of
    // the calling thread's own set (under OpenMP binding one place: the case then skips).
    cpu_set_t own;
    CPU_ZERO(&own);
    const int processors = sched_getaffinity(0, sizeof(own), &own) == 0 ? CPU_COUNT(&own) : 1;
    if (processors < 2)
        GTEST_SKIP() << "needs 2 processors in the calling thread's set";
    if (!read_library_threads().valid)
        GTEST_SKIP() << "no per-thread processor times on this system";
    double unshown = 0.0, share = 0.0;
    // The other thread must run most of the time for its load to show; on a loaded machine
    // tried again, then skipped.
    int other = 0;
    for (int attempt = 0; attempt < 3 && share < 0.5; ++attempt)
        other = fewest_free_while_one_thread_spins(false, unshown, share);
    if (share < 0.5)
        GTEST_SKIP() << "the machine let the spinning thread run " << share
                     << " of the time at most in 3 tries: too little to show as a processor taken";
    EXPECT_EQ(other, processors - 1);
    const int caller = fewest_free_while_one_thread_spins(true, unshown, share);
    if (unshown > 0.05)
        GTEST_SKIP() << "the machine kept the calling thread waiting longer than it ran (" << unshown
                     << " of its time): its waiting counts as others' time";
    EXPECT_EQ(caller, processors);
}

// Readings of threads: (tid, registration, run, wait, run and wait at registration, team,
// latest call), times in seconds.
ThreadTimes times(int tid, std::uint64_t registration, double run, double wait, double run0, double wait0, bool team,
                  double last_call)
{
    ThreadTimes t;
    t.tid = tid;
    t.registration = registration;
    t.run = run * 1e9;
    t.wait = wait * 1e9;
    t.run_at_registration = run0 * 1e9;
    t.wait_at_registration = wait0 * 1e9;
    t.team = team;
    t.last_call = last_call < 0 ? -1 : std::int64_t(last_call * 1e9);
    return t;
}

struct SpanCase {
    const char* name;
    std::vector<ThreadTimes> before, after; // readings at 10 s and 11 s
    double run, wait;
};

void PrintTo(const SpanCase& c, std::ostream* os) { *os << c.name; }

class LibraryTimeBetween : public testing::TestWithParam<SpanCase> {};

TEST_P(LibraryTimeBetween, Span)
{
    const SpanCase& c = GetParam();
    LibraryThreadsReading before, after;
    before.when = std::int64_t(10e9);
    after.when = std::int64_t(11e9);
    before.valid = after.valid = true;
    before.threads = c.before;
    after.threads = c.after;
    const LibraryTime t = library_time_between(before, after);
    EXPECT_NEAR(t.run, c.run * 1e9, 1.0);
    EXPECT_NEAR(t.wait, c.wait * 1e9, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    LibraryThreads, LibraryTimeBetween,
    testing::Values(
        // Team threads: their time in the span, thread by thread.
        SpanCase{"TeamThreads", {times(11, 1, 5, 1, 0, 0, true, -1), times(12, 2, 7, 2, 1, 0, true, -1)},
                 {times(11, 1, 5.8, 1.1, 0, 0, true, -1), times(12, 2, 7.9, 2.3, 1, 0, true, -1)}, 1.7, 0.4},
        // A thread no longer in the later reading counts nothing; one registered in the span
        // counts from its registration, not its time before.
        SpanCase{"ThreadsEndAndBegin", {times(11, 1, 5, 1, 0, 0, true, -1), times(12, 2, 7, 2, 1, 0, true, -1)},
                 {times(12, 2, 7.5, 2, 1, 0, true, -1), times(13, 3, 30.4, 3.1, 30, 3, true, -1)}, 0.9, 0.1},
        // A tid used again by a new registration: counted from that registration.
        SpanCase{"TidUsedAgain", {times(11, 1, 5, 1, 0, 0, true, -1)}, {times(11, 4, 2.5, 0.2, 2, 0.1, true, -1)},
                 0.5, 0.1},
        // Callers: the library's in a span they called in, other work otherwise.
        SpanCase{"Callers", {times(20, 5, 1, 0, 0, 0, false, 9.5), times(21, 6, 1, 0, 0, 0, false, 9.9)},
                 {times(20, 5, 1.6, 0.1, 0, 0, false, 10.5), times(21, 6, 1.9, 0.2, 0, 0, false, 9.9)}, 0.6, 0.1},
        // A caller first seen in the span (its first call) is the library's over the span, not
        // only from its registration: what it ran before the call (the script up to it) never
        // counts against its own team; at most the span, and all of a shorter life.
        SpanCase{"FirstCall", {times(11, 1, 5, 1, 0, 0, true, -1)},
                 {times(11, 1, 5, 1, 0, 0, true, -1), times(20, 5, 3.5, 0.2, 3.4, 0.2, false, 10.9),
                  times(21, 6, 0.6, 0.1, 0.55, 0.1, false, 10.9)},
                 1.6, 0},
        // Counters that went backward count none.
        SpanCase{"Backward", {times(11, 1, 5, 1, 0, 0, true, -1)}, {times(11, 1, 4, 0.5, 0, 0, true, -1)}, 0, 0}),
    [](const testing::TestParamInfo<SpanCase>& i) { return std::string(i.param.name); });

// Runs `callers` threads that ask for teams for a loop of `items` at once; returns the
// largest team each got when `active` callers counted as active just before and after
// (a caller the system deschedules for longer than the window counts as inactive), 0 for
// a caller that never saw them within 10 s.
std::vector<int> concurrent_teams(int callers, std::uint64_t items, int active)
{
    std::vector<int> most(size_t(callers), 0);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
        threads.emplace_back([&, c] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int seen = 0;
            while (seen < 20 && std::chrono::steady_clock::now() < until) {
                const int before = active_callers(), team = kernel_threads(items), after = active_callers();
                if (before == active && after == active) {
                    most[size_t(c)] = std::max(most[size_t(c)], team);
                    ++seen;
                }
            }
            done.fetch_add(1);
            // Still calling until every caller took its teams.
            while (done.load() < callers && std::chrono::steady_clock::now() < until)
                (void)kernel_threads(items);
        });
    for (std::thread& t : threads)
        t.join();
    return most;
}

TEST(LibraryThreads, CallersAtTheSameTimeShareTheProcessors)
{
    const int processors = std::min(affinity_count(), omp_get_max_threads());
    if (processors < 2)
        GTEST_SKIP() << "needs 2 processors";
    AssumeFree all(affinity_count());
    const std::uint64_t items = std::uint64_t(1) << 26;
    for (const int callers : {2, 4}) {
        SCOPED_TRACE(callers);
        // Every caller must see the others active around one of its calls; on a loaded machine
        // (under OpenMP binding the callers share the one processor the runtime put the test
        // on) a caller may wait longer than the active window between every two calls, which
        // tells nothing of the sharing: tried again, then skipped.
        std::vector<int> teams;
        for (int attempt = 0; attempt < 3; ++attempt) {
            teams = concurrent_teams(callers, items, callers);
            if (*std::min_element(teams.begin(), teams.end()) >= 1)
                break;
        }
        if (*std::min_element(teams.begin(), teams.end()) < 1)
            GTEST_SKIP() << callers << " callers never all ran within " << kActiveCallerNanoseconds / 1'000'000
                         << " ms of each other in 3 tries of 10 s: the machine is too busy to judge the sharing";
        for (const int team : teams)
            EXPECT_LE(team, std::max(1, affinity_count() / callers));
    }
    // A caller alone again, once the others have been quiet for a while: the whole team.
    std::this_thread::sleep_for(std::chrono::nanoseconds(3 * kActiveCallerNanoseconds));
    EXPECT_EQ(active_callers(), 1);
    EXPECT_EQ(kernel_threads(items), processors);
    EXPECT_EQ(caller_share(7), 7);
}

TEST(LibraryThreads, CallersHoldingOneLockEachTakeTheWholeTeam)
{
    // The Python modules' callers hold the interpreter lock: one calls at a time. In a child
    // process, which keeps the setting to itself.
    const int processors = std::min(affinity_count(), omp_get_max_threads());
    if (processors < 2)
        GTEST_SKIP() << "needs 2 processors";
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(60);
        calls_hold_one_lock();
        assume_free_processors(affinity_count());
        int wrong = 0;
        for (const int team : concurrent_teams(2, std::uint64_t(1) << 26, 1))
            wrong += team != processors;
        _exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "callers given less than the whole team";
}

} // namespace

namespace {

// What one try of the full-record case found in its child process.
enum FullRecordOutcome {
    kRecordNeverFilled = 1,
    kLateCallerWithoutSlot = 2,
    kKeptCallerLostItsSlot = 4,
    // The machine kept the child's threads from running for about the idle time, so the
    // record could not be judged: the threads filling it took that long, or the thread that
    // keeps calling did not run that long (on a loaded machine; under OpenMP binding every
    // thread of the child shares the one processor the runtime put the test on).
    kMachineTooBusy = 8,
};

int full_record_try()
{
    alarm(60);
    using Clock = std::chrono::steady_clock;
    const auto idle_time = std::chrono::nanoseconds(kIdleSlotNanoseconds);
    std::atomic<bool> done{false};
    std::atomic<int> busy_tid{0};
    // The longest the thread that keeps calling went between two calls.
    std::atomic<std::int64_t> longest_gap{0};
    std::thread busy([&] {
        busy_tid = int(gettid());
        auto last = Clock::now();
        while (!done) {
            note_call();
            const auto now = Clock::now();
            longest_gap = std::max<std::int64_t>(longest_gap, (now - last).count());
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    while (!busy_tid || !registered(busy_tid))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Threads that call once and then only wait, started in batches that call together (the
    // record must fill within the idle time, or the first of them are idle long enough to
    // give their slots to the last).
    constexpr int kBatch = 32;
    std::vector<std::thread> idle;
    std::atomic<int> unregistered{0};
    Clock::time_point first_call{};
    while (unregistered == 0 && idle.size() < 1024) {
        std::atomic<bool> go{false};
        std::atomic<int> called{0};
        for (int k = 0; k < kBatch; ++k)
            idle.emplace_back([&] {
                while (!go)
                    std::this_thread::yield();
                note_call();
                if (!registered(int(gettid())))
                    ++unregistered;
                ++called;
                while (!done)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            });
        if (idle.size() == kBatch)
            first_call = Clock::now();
        go = true;
        while (called < kBatch)
            std::this_thread::yield();
    }
    const bool filled_in_time = Clock::now() - first_call < idle_time / 2;
    int outcome = unregistered > 0 ? 0 : kRecordNeverFilled;
    std::this_thread::sleep_for(idle_time + std::chrono::milliseconds(300));
    std::thread late([&] {
        note_call();
        outcome |= registered(int(gettid())) ? 0 : kLateCallerWithoutSlot;
    });
    late.join();
    outcome |= registered(busy_tid) ? 0 : kKeptCallerLostItsSlot;
    done = true;
    busy.join();
    for (std::thread& t : idle)
        t.join();
    if (outcome != 0 && (!filled_in_time || longest_gap.load() >= (idle_time / 2).count()))
        outcome = kMachineTooBusy;
    return outcome;
}

TEST(LibraryThreads, AFullRecordMakesRoomForANewCallerByAThreadLongIdle)
{
    // Threads that called once and now only wait (a pool's workers) fill the record; a thread
    // calling later must still count as the library's, while one that keeps calling keeps its
    // slot. In a child process: the record is the process's. A machine too busy to run the
    // child's threads within the idle time tells nothing: tried again, then skipped.
    int outcome = kMachineTooBusy;
    for (int attempt = 0; attempt < 3 && outcome == kMachineTooBusy; ++attempt) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(full_record_try());
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        outcome = WEXITSTATUS(status);
    }
    if (outcome == kMachineTooBusy)
        GTEST_SKIP() << "the machine kept this test's threads from running for a second or more in each of 3 "
                        "tries: the idle time of a slot cannot be judged";
    EXPECT_EQ(outcome, 0) << "1: the record never filled, 2: the late caller has no slot, "
                             "4: the caller that kept calling lost its slot";
}

} // namespace

// The processors and teams the thread policy takes under a user's OpenMP settings, each
// case in a fresh process of this program (OpenMP reads its settings once, at start-up):
// with binding, the processors of the team's places, not the one place the runtime pins the
// initial thread to; a thread pinned by its caller keeps its own set; a team whose threads
// sleep between regions only for large loops; an affinity set that grows after start-up
// grows the team where no count was chosen, while a chosen count stays the bound; once a
// team has run, the sets its threads are given since bound it, under binding too; a new team
// has a stand-in unless the runtime places its threads itself (binding).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <omp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ChildWithin.hpp"
#include "Core/Platform/KernelThreads.hpp"
#include "Core/Platform/TeamStart.hpp"

extern char** environ;

namespace {

using namespace Zorvath;

constexpr std::uint64_t kPairs15 = std::uint64_t(1) << 14; // a one-qubit gate on 15 qubits
constexpr std::uint64_t kPairs20 = std::uint64_t(1) << 19;

// The processors the user gave this process: its affinity set, or with OpenMP binding the
// processors of every place (the runtime pinned this thread to one of them).
std::vector<int> process_set()
{
    std::vector<int> out;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (omp_get_proc_bind() != omp_proc_bind_false && omp_get_num_places() > 0) {
        for (int p = 0; p < omp_get_num_places(); ++p) {
            std::vector<int> ids(size_t(std::max(0, omp_get_place_num_procs(p))));
            omp_get_place_proc_ids(p, ids.data());
            for (int c : ids)
                CPU_SET(c, &set);
        }
    } else if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return out;
    }
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            out.push_back(c);
    return out;
}

bool set_affinity(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        CPU_SET(c, &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// Asks for the free processors until `expected` comes (a fall counts after a hold).
int await_free(int expected)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int free = free_processors();
    while (free != expected && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        free = free_processors();
    }
    return free;
}

// Threads that ran a loop of `items` items on the team kernel_threads grants.
int threads_that_ran(std::uint64_t items)
{
    std::vector<std::uint64_t> ran(1024, 0);
    for_chunks(items, kernel_threads(items), [&](std::uint64_t, std::uint64_t, int t) { ran[size_t(t)] = 1; });
    int count = 0;
    for (std::uint64_t r : ran)
        count += int(r);
    return count;
}

// The child: judges the processors from a run queue of this process alone (every processor
// of the set free, whatever other programs run now), then prints what the policy counts.
// ZV_THREAD_SETTINGS_GROW_TO: the processors the main thread's set grows to first.
int child_report(const char* loadavg)
{
    // The counts the library reads as it loads (this program's initialisers may run first).
    (void)user_thread_count();
    read_system_files_from("/nonexistent/stat", loadavg);
    std::map<std::string, int> out;
    // ZV_THREAD_SETTINGS_REGIVE, under binding: a team of two first (two processors taken as
    // free, as while other programs keep the rest busy), then every thread of the process
    // given the whole set ("all") or all of it but its last processor ("but_last"), as
    // `taskset -a -p` does, and every processor free again.
    if (const char* regive = std::getenv("ZV_THREAD_SETTINGS_REGIVE")) {
        std::vector<int> given = process_set();
        assume_free_processors(2);
        out["small20"] = kernel_threads(kPairs20); // the team it registers
        if (std::strcmp(regive, "but_last") == 0 && !given.empty())
            given.pop_back();
        cpu_set_t set;
        CPU_ZERO(&set);
        for (const int c : given)
            CPU_SET(c, &set);
        if (DIR* dir = opendir("/proc/self/task")) {
            while (const dirent* e = readdir(dir))
                if (e->d_name[0] != '.' && sched_setaffinity(std::atoi(e->d_name), sizeof(set), &set) != 0)
                    return 6;
            closedir(dir);
        }
        assume_free_processors(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        out["given"] = int(given.size());
        out["regiven20"] = kernel_threads(kPairs20);
        out["regivenran20"] = threads_that_ran(kPairs20);
        for (const auto& [key, value] : out)
            std::printf("%s=%d\n", key.c_str(), value);
        std::fflush(stdout);
        return 0;
    }
    if (const char* grow = std::getenv("ZV_THREAD_SETTINGS_GROW_TO")) {
        std::vector<int> cpus;
        std::istringstream in(grow);
        for (int c; in >> c;)
            cpus.push_back(c);
        if (!set_affinity(cpus))
            return 3;
    }
    // More free processors count at once, once the last judgement (kept a few ms) is old.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    out["free"] = free_processors();
    out["chosen"] = user_thread_count();
    out["limit"] = team_limit();
    out["team15"] = kernel_threads(kPairs15);
    out["team20"] = kernel_threads(kPairs20);
    out["ran20"] = threads_that_ran(kPairs20);
    out["stand_ins"] = int(stand_ins_started());
    // A thread that pins itself to two processors (no place of one processor) keeps its set.
    const std::vector<int> all = process_set();
    if (all.size() >= 2)
        std::thread([&] {
            if (set_affinity({all[0], all[1]}))
                out["pinned"] = await_free(2);
        }).join();
    // ZV_THREAD_SETTINGS_NARROW, once the team has run: "process" gives every thread of the
    // process the first processor of the set (as `taskset -a -p` does), "caller" gives the
    // calling thread the processor that team thread 1 runs on. The team then counts the
    // processors its threads can still be on, one each.
    if (const char* narrow = std::getenv("ZV_THREAD_SETTINGS_NARROW")) {
        std::vector<int> other;
#pragma omp parallel num_threads(2)
        {
            if (omp_get_thread_num() == 1) {
                cpu_set_t set;
                CPU_ZERO(&set);
                if (sched_getaffinity(0, sizeof(set), &set) == 0)
                    for (int c = 0; c < CPU_SETSIZE && other.empty(); ++c)
                        if (CPU_ISSET(c, &set))
                            other.push_back(c);
            }
        }
        if (std::strcmp(narrow, "process") == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(all.empty() ? 0 : all[0], &one);
            if (DIR* dir = opendir("/proc/self/task")) {
                while (const dirent* e = readdir(dir))
                    if (e->d_name[0] != '.')
                        (void)sched_setaffinity(std::atoi(e->d_name), sizeof(one), &one);
                closedir(dir);
            }
        } else if (other.empty() || !set_affinity(other)) {
            return 5;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        out["narrowed20"] = kernel_threads(kPairs20);
        out["narrowran20"] = threads_that_ran(kPairs20);
    }
    for (const auto& [key, value] : out)
        std::printf("%s=%d\n", key.c_str(), value);
    std::fflush(stdout);
    return 0;
}

[[maybe_unused]] const bool g_child = [] {
    if (const char* loadavg = std::getenv("ZV_THREAD_SETTINGS_CHILD"))
        _exit(child_report(loadavg));
    return false;
}();

// Runs this program as a child with `env` (on top of the environment less every OpenMP
// setting) on the first `keep` processors of `cpus`; returns its report, empty on failure.
std::map<std::string, int> run_child(const std::vector<std::string>& env, const std::vector<int>& cpus, size_t keep,
                                     std::string& failure)
{
    // One file a test process (ctest runs several at once).
    const std::string loadavg = testing::TempDir() + "thread_settings_loadavg_" + std::to_string(getpid());
    if (std::FILE* f = std::fopen(loadavg.c_str(), "w")) {
        std::fputs("0.00 0.00 0.00 1/900 1234\n", f);
        std::fclose(f);
    }
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "OMP_", 4) != 0 && std::strncmp(*e, "GOMP_", 5) != 0 &&
            std::strncmp(*e, "ZV_THREAD_SETTINGS_", 19) != 0)
            vars.push_back(*e);
    vars.insert(vars.end(), env.begin(), env.end());
    vars.push_back("ZV_THREAD_SETTINGS_CHILD=" + loadavg);
    std::vector<char*> envp;
    for (std::string& v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=-*";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    const std::vector<int> kept(cpus.begin(), cpus.begin() + std::ptrdiff_t(std::min(keep, cpus.size())));
    int fds[2];
    if (pipe(fds) != 0) {
        failure = "no pipe";
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        if (!set_affinity(kept))
            _exit(4);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buf[256];
    for (ssize_t r; (r = read(fds[0], buf, sizeof(buf))) > 0;)
        text.append(buf, size_t(r));
    close(fds[0]);
    const int status = zv_test::wait_within(pid, 40);
    if (!zv_test::exited_zero(status)) {
        failure = "child " + zv_test::status_text(status) + ": " + text;
        return {};
    }
    std::map<std::string, int> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
    return out;
}

struct SettingsCase {
    const char* name;
    std::vector<std::string> env;
    size_t keep;  // processors of this process's set the child starts on (0: all)
    bool grow;    // the child's main thread then grows its set to all of them
    int chosen;   // a chosen thread count (0: none)
    bool sleeping; // threads sleep when waiting
    bool own_place = false; // the team sits on the initial thread's place (primary binding)
    const char* narrow = nullptr; // then narrowed as ZV_THREAD_SETTINGS_NARROW says: a team of one
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class ThreadSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(ThreadSettings, ProcessorsAndTeams)
{
    const SettingsCase& c = GetParam();
    const std::vector<int> cpus = process_set();
    if (cpus.size() < 2)
        GTEST_SKIP() << "needs 2 processors: one shows no team";
    const size_t keep = c.keep == 0 ? cpus.size() : std::min(c.keep, cpus.size());
    std::vector<std::string> env = c.env;
    if (c.grow) {
        std::string all;
        for (int cpu : cpus)
            all += std::to_string(cpu) + " ";
        env.push_back("ZV_THREAD_SETTINGS_GROW_TO=" + all);
    }
    if (c.narrow)
        env.push_back(std::string("ZV_THREAD_SETTINGS_NARROW=") + c.narrow);
    std::string failure;
    const std::map<std::string, int> seen = run_child(env, cpus, keep, failure);
    ASSERT_FALSE(seen.empty()) << failure;
    const int n = c.own_place ? 1 : int(c.grow ? cpus.size() : keep);
    const int limit = c.chosen > 0 ? c.chosen : n;
    const int team = std::min(limit, n);
    EXPECT_EQ(seen.at("free"), n);
    EXPECT_EQ(seen.at("chosen"), c.chosen > 0);
    EXPECT_EQ(seen.at("limit"), limit);
    // A loop of a one-qubit gate on 20 qubits takes the whole team, and it runs on it.
    EXPECT_EQ(seen.at("team20"), team);
    EXPECT_EQ(seen.at("ran20"), team);
    // One on 15 qubits: the team unless its threads sleep between regions.
    EXPECT_EQ(seen.at("team15"), c.sleeping ? 1 : team_threads(kPairs15, limit, n, n));
    EXPECT_EQ(seen.at("pinned"), 2);
    // The team's start had a stand-in where the runtime does not place the threads itself.
    bool bound = false;
    for (const std::string& v : c.env)
        bound = bound || (v.rfind("OMP_PROC_BIND=", 0) == 0 && v != "OMP_PROC_BIND=false") || v.rfind("OMP_PLACES=", 0) == 0;
    if (bound)
        EXPECT_EQ(seen.at("stand_ins"), 0);
    else if (team > 1)
        EXPECT_GE(seen.at("stand_ins"), 1);
    if (c.narrow) {
        // Both threads of the team can be on one processor only: the loops take one thread.
        EXPECT_EQ(seen.at("narrowed20"), 1);
        EXPECT_EQ(seen.at("narrowran20"), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    KernelThreads, ThreadSettings,
    testing::Values(
        SettingsCase{"Unbound", {}, 0, false, 0, false},
        // Binding on: the processors of every place, not the one the initial thread sits on.
        SettingsCase{"BindTrue", {"OMP_PROC_BIND=true"}, 0, false, 0, false},
        SettingsCase{"BindCloseOnCores", {"OMP_PROC_BIND=close", "OMP_PLACES=cores"}, 0, false, 0, false},
        SettingsCase{"BindSpread", {"OMP_PROC_BIND=spread"}, 0, false, 0, false},
        SettingsCase{"PlacesAlone", {"OMP_PLACES=threads"}, 0, false, 0, false},
        SettingsCase{"BindCloseChosenTwo", {"OMP_PROC_BIND=close", "OMP_NUM_THREADS=2"}, 0, false, 2, false},
        SettingsCase{"BindTrueInASetOfTwo", {"OMP_PROC_BIND=true"}, 2, false, 0, false},
        // A team of two, bound to two places, then every thread given the first processor
        // (both team threads would share it), or the calling thread given the processor of
        // team thread 1 (the other place); unbound, every thread given one processor.
        SettingsCase{"BindTrueProcessNarrowedToOne", {"OMP_PROC_BIND=true"}, 2, false, 0, false, false, "process"},
        SettingsCase{"BindTrueCallerOnTheOtherPlace", {"OMP_PROC_BIND=true"}, 2, false, 0, false, false, "caller"},
        SettingsCase{"UnboundProcessNarrowedToOne", {}, 2, false, 0, false, false, "process"},
        // Primary binding: the whole team on the initial thread's place, of one processor.
        SettingsCase{"BindPrimary", {"OMP_PROC_BIND=master"}, 0, false, 0, false, true},
        // Threads that sleep as soon as they wait.
        SettingsCase{"PassiveWaiting", {"OMP_WAIT_POLICY=passive"}, 0, false, 0, true},
        SettingsCase{"SpinCountZero", {"GOMP_SPINCOUNT=0"}, 0, false, 0, true},
        SettingsCase{"PassiveButSpinning", {"OMP_WAIT_POLICY=passive", "GOMP_SPINCOUNT=infinite"}, 0, false, 0, false},
        // Started on one processor, then given all of them.
        SettingsCase{"GrownSet", {}, 1, true, 0, false},
        SettingsCase{"GrownSetChosenOne", {"OMP_NUM_THREADS=1"}, 1, true, 1, false}),
    [](const testing::TestParamInfo<SettingsCase>& i) { return std::string(i.param.name); });

// Under binding, a team that ran on two threads (the rest of the processors busy) and whose
// threads are all given a set since, as `taskset -a -p` does: once the processors are free
// again it grows to the processors of that set, as the runtime pins each new thread to a
// place of its own.
TEST(ThreadSettings, ABoundTeamOfTwoGrowsIntoTheSetItsThreadsAreGivenLater)
{
    const std::vector<int> cpus = process_set();
    if (cpus.size() < 3)
        GTEST_SKIP() << "needs 3 processors: a team of two cannot grow";
    for (const char* regive : {"all", "but_last"}) {
        std::string failure;
        const std::map<std::string, int> seen =
            run_child({"OMP_PROC_BIND=true", std::string("ZV_THREAD_SETTINGS_REGIVE=") + regive}, cpus, cpus.size(),
                      failure);
        ASSERT_FALSE(seen.empty()) << regive << ": " << failure;
        const int given = int(cpus.size()) - (std::strcmp(regive, "all") == 0 ? 0 : 1);
        EXPECT_EQ(seen.at("small20"), 2) << regive;
        EXPECT_EQ(seen.at("given"), given) << regive;
        EXPECT_EQ(seen.at("regiven20"), given) << regive;
        EXPECT_EQ(seen.at("regivenran20"), given) << regive;
    }
}

struct WaitCase {
    const char* policy;
    const char* spin_count;
    bool sleeping;
};

TEST(KernelThreads, ThreadsSleepWhenWaitingUnderAPassivePolicyOrASmallSpinCount)
{
    const WaitCase cases[] = {
        {nullptr, nullptr, false}, {"active", nullptr, false}, {"passive", nullptr, true}, {"PASSIVE", nullptr, true},
        {nullptr, "0", true},      {nullptr, "1000", true},    {nullptr, "10k", false},   {nullptr, "300000", false},
        {"passive", "1M", false},  {"passive", "infinite", false}, {"active", "0", true}, {nullptr, "x", false},
        // As GCC's runtime reads them: a suffix in either case; a value it rejects is ignored
        // (the policy holds); a policy with anything but blanks around it is rejected.
        {nullptr, "100m", false},  {nullptr, " 5 k ", true},   {nullptr, "1000abc", false}, {nullptr, "1e3", false},
        {"passive", "abc", true},  {"passive", "100MB", true}, {"passive", "1e9", true},    {"passive", "-1", false},
        {" Passive ", nullptr, true}, {"notpassive", nullptr, false},
    };
    for (const WaitCase& w : cases)
        EXPECT_EQ(threads_sleep_when_waiting(w.policy, w.spin_count), w.sleeping)
            << (w.policy ? w.policy : "-") << " " << (w.spin_count ? w.spin_count : "-");
}

// Idle threads spin longer than an idle pool is counted: under an active policy (without end)
// or a spin count above the window's; a valid spin count overrides the policy, as above.
TEST(KernelThreads, ThreadsSpinPastThePoolWindowUnderAnActivePolicyOrALargeSpinCount)
{
    const WaitCase cases[] = {
        {nullptr, nullptr, false},     {"active", nullptr, true},     {" ACTIVE ", nullptr, true},
        {"passive", nullptr, false},   {"inactive", nullptr, false},  {nullptr, "300000", false},
        {nullptr, "500k", false},      {nullptr, "501k", true},       {nullptr, "1M", true},
        {nullptr, "infinite", true},   {"active", "0", false},        {"active", "300k", false},
        {"passive", "1G", true},       {"active", "x", true},         {nullptr, "-1", true},
    };
    for (const WaitCase& w : cases)
        EXPECT_EQ(threads_spin_past_window(w.policy, w.spin_count), w.sleeping)
            << (w.policy ? w.policy : "-") << " " << (w.spin_count ? w.spin_count : "-");
}

} // namespace

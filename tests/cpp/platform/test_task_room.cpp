// Under a limit on tasks (a control group's pids.max, RLIMIT_NPROC) a new team takes no more
// threads than the room left: the OpenMP runtime ends the process when it cannot start a
// thread of a team. With no room, the loops run on the calling thread; the results keep
// their bits whatever the team. The room is read from the pids controller's files of every
// group from the process's own up, and from the real user's tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <omp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ChildWithin.hpp"
#include "Core/Platform/ForkHandlers.hpp"
#include "Core/Platform/KernelThreads.hpp"
#include "Core/Platform/TaskRoom.hpp"
#include "TeamProcessors.hpp"

namespace {

using namespace Zorvath;
using Amplitudes = std::vector<std::complex<double>>;

constexpr int kQubits = 17;
constexpr double kAngle = 0.3;

// RX(kAngle) on every qubit of |0...0>, each gate one loop over the amplitude pairs sized as
// the library sizes its loops (or on one thread: `alone`); `team` set to the most threads a
// loop ran on.
Amplitudes rx_everywhere(bool alone, int& team)
{
    Amplitudes a(std::size_t(1) << kQubits);
    a[0] = 1.0;
    const double c = std::cos(kAngle / 2), s = std::sin(kAngle / 2);
    const std::uint64_t pairs = std::uint64_t(1) << (kQubits - 1);
    std::atomic<int> most{1};
    for (int q = 0; q < kQubits; ++q) {
        const std::uint64_t low = (std::uint64_t(1) << q) - 1;
        const auto body = [&](std::uint64_t begin, std::uint64_t end, int) {
            most.store(std::max(most.load(std::memory_order_relaxed), omp_get_num_threads()), std::memory_order_relaxed);
            for (std::uint64_t k = begin; k < end; ++k) {
                const std::uint64_t i0 = ((k & ~low) << 1) | (k & low), i1 = i0 | (low + 1);
                const std::complex<double> a0 = a[i0], a1 = a[i1];
                a[i0] = c * a0 + std::complex<double>(0, -s) * a1;
                a[i1] = std::complex<double>(0, -s) * a0 + c * a1;
            }
        };
        if (alone)
            body(0, pairs, 0);
        else
            for_chunks(pairs, kernel_threads(pairs), body);
    }
    team = most.load();
    return a;
}

// The product state RX(kAngle)^{x17}|0>: amplitude k is the product over the qubits of
// cos(kAngle/2), or -i sin(kAngle/2) where bit q of k is set.
double distance_from_product_state(const Amplitudes& a)
{
    double worst = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        std::complex<double> expected = 1.0;
        for (int q = 0; q < kQubits; ++q)
            expected *= (k >> q) & 1 ? std::complex<double>(0, -std::sin(kAngle / 2)) : std::cos(kAngle / 2);
        worst = std::max(worst, std::abs(a[k] - expected));
    }
    return worst;
}

// The state on one thread, the bits every team must give (checked against the product state).
const Amplitudes& reference()
{
    static const Amplitudes r = [] {
        int team = 0;
        return rx_everywhere(true, team);
    }();
    return r;
}

bool same_bits(const Amplitudes& a, const Amplitudes& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
}

// Forks, retrying while the system refuses for want of a task (the team ended before the fork
// and its threads may not be gone yet) for at most 0.2 s; -1 when it still refuses.
pid_t fork_when_room()
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    for (;;) {
        const pid_t pid = fork();
        if (pid >= 0 || errno != EAGAIN || std::chrono::steady_clock::now() >= end)
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// In the process under the limit, alone in its group or as its user: the work, then a child
// that does it again. Exit codes: 1 is the runtime's own when it cannot start a thread; 10
// wrong bits here, 11 a team other than the room allows (`limit` tasks in all: the process
// and limit - 1 threads), 2x the child's (21: it ended with the runtime's code, 22: killed or
// hung, 20: wrong bits).
int work_then_fork(int threads, int limit)
{
    omp_set_dynamic(0);
    omp_set_num_threads(threads);
    assume_free_processors(threads);
    int team = 0;
    if (!same_bits(rx_everywhere(false, team), reference()))
        return 10;
    // Threads that sleep when waiting take no team for loops of this size.
    const bool teams = sleeping_team_min_items() <= (std::uint64_t(1) << (kQubits - 1));
    if (team != (teams ? std::min(threads, limit) : 1))
        return 11;
    const pid_t child = fork_when_room();
    if (child < 0)
        return 0; // no room for a second process at all (a limit of 1): nothing to fork
    if (child == 0) {
        alarm(20);
        int child_team = 0;
        _exit(same_bits(rx_everywhere(false, child_team), reference()) ? 0 : 20);
    }
    const int status = zv_test::wait_within(child, 25);
    if (zv_test::exited_zero(status))
        return 0;
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1 ? 21
           : status != -1 && WIFEXITED(status)                          ? WEXITSTATUS(status)
                                                                         : 22;
}

enum class Limit { pids, nproc };

struct LimitCase {
    Limit how;
    int limit;
    int threads;
};

std::string case_name(const LimitCase& c)
{
    return std::string(c.how == Limit::pids ? "pids_max_" : "nproc_") + std::to_string(c.limit) + "_team_" +
           std::to_string(c.threads);
}

void PrintTo(const LimitCase& c, std::ostream* os) { *os << case_name(c); }

std::string read_line(const std::string& path)
{
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

bool write_text(const std::string& path, const std::string& text)
{
    std::ofstream f(path);
    f << text;
    f.flush();
    return bool(f);
}

// The top group of a pids controller the test may write (a cgroup v1 pids hierarchy, or the
// cgroup v2 one with the controller given to its groups); empty when there is none.
std::string writable_pids_hierarchy()
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line, v1, v2;
    while (std::getline(mounts, line)) {
        std::istringstream in(line);
        std::vector<std::string> f;
        for (std::string w; in >> w;)
            f.push_back(w);
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 5 || f.end() - dash < 4 || f[3] != "/")
            continue;
        if (dash[1] == "cgroup" && ("," + dash[3] + ",").find(",pids,") != std::string::npos)
            v1 = f[4];
        else if (dash[1] == "cgroup2")
            v2 = f[4];
    }
    if (!v1.empty() && access((v1 + "/cgroup.procs").c_str(), W_OK) == 0)
        return v1;
    if (v2.empty() || (" " + read_line(v2 + "/cgroup.controllers") + " ").find(" pids ") == std::string::npos)
        return "";
    if ((" " + read_line(v2 + "/cgroup.subtree_control") + " ").find(" pids ") == std::string::npos &&
        !write_text(v2 + "/cgroup.subtree_control", "+pids"))
        return "";
    return access((v2 + "/cgroup.procs").c_str(), W_OK) == 0 ? v2 : "";
}

class TaskLimit : public ::testing::TestWithParam<LimitCase> {};

// Each case: a process under the limit does the work (RX on all 17 qubits, loops sized by the
// library with a team of `threads` asked for), then forks a child that does it again; none
// ends, and both give the bits of one thread.
TEST_P(TaskLimit, NoProcessEndsAndTheBitsHold)
{
    const LimitCase c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to run as root: " << (c.how == Limit::pids ? "it makes a control group" : "a user of its own takes the limit");
    const int threads = std::min(c.threads, zv_test::team_processors());
    if (threads < 2)
        GTEST_SKIP() << "the process may run on one processor: no team to start";
    ASSERT_LT(distance_from_product_state(reference()), 1e-12);
    std::string group;
    if (c.how == Limit::pids) {
        const std::string top = writable_pids_hierarchy();
        if (top.empty())
            GTEST_SKIP() << "no pids controller (cgroup v1 or v2) this test can write";
        group = top + "/zv-task-room-" + std::to_string(getpid()) + "-" + case_name(c);
        rmdir(group.c_str());
        ASSERT_EQ(mkdir(group.c_str(), 0755), 0) << group << ": " << std::strerror(errno);
        ASSERT_TRUE(write_text(group + "/pids.max", std::to_string(c.limit))) << group;
    }
    const int status = zv_test::run_in_child(40, [&] {
        if (!end_openmp_team())
            return 2;
        if (c.how == Limit::pids) {
            if (!write_text(group + "/cgroup.procs", std::to_string(getpid())))
                return 3;
        } else {
            // This process alone as a user of its own (no other process has its id).
            const rlimit limit{rlim_t(c.limit), rlim_t(c.limit)};
            const unsigned id = 2'000'000'000u + unsigned(getpid());
            if (setrlimit(RLIMIT_NPROC, &limit) != 0 || setgid(gid_t(id)) != 0 || setuid(uid_t(id)) != 0)
                return 3;
        }
        return work_then_fork(threads, c.limit);
    });
    if (!group.empty())
        rmdir(group.c_str());
    EXPECT_TRUE(zv_test::exited_zero(status))
        << zv_test::status_text(status)
        << " (1: the process ended for want of a thread, 21: its forked child did, 10/20: wrong bits, 11: a team "
           "other than the room allows)";
}

// A region of fewer threads than its team (narrowed_team: a channel's loops take at most 4) ends the others;
// with the room then taken (here the limit lowered to one more task), the next full team may
// start only the one thread there is room for, not the ones that region left out.
TEST(TaskLimit, ATeamAfterANarrowerRegionTakesOnlyTheRoomLeft)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to run as root: it makes a control group";
    const int threads = std::min(8, zv_test::team_processors());
    if (threads < 6)
        GTEST_SKIP() << "the process may run on " << threads << " processors: a team of 6 or more is needed";
    const std::string top = writable_pids_hierarchy();
    if (top.empty())
        GTEST_SKIP() << "no pids controller (cgroup v1 or v2) this test can write";
    const std::string group = top + "/zv-task-room-narrower-" + std::to_string(getpid());
    rmdir(group.c_str());
    ASSERT_EQ(mkdir(group.c_str(), 0755), 0) << group << ": " << std::strerror(errno);
    ASSERT_TRUE(write_text(group + "/pids.max", "64"));
    const int status = zv_test::run_in_child(40, [&] {
        if (!end_openmp_team() || !write_text(group + "/cgroup.procs", std::to_string(getpid())))
            return 2;
        omp_set_dynamic(0);
        omp_set_num_threads(threads);
        assume_free_processors(threads);
        int team = 0;
        if (!same_bits(rx_everywhere(false, team), reference()))
            return 10;
        if (sleeping_team_min_items() > (std::uint64_t(1) << (kQubits - 1)))
            return 0; // threads that sleep when waiting take no team for loops of this size
        if (team != threads)
            return 11;
        // As a channel's loops take their team (at most 4 threads).
        const int narrower = narrowed_team(kernel_threads(std::uint64_t(1) << 16), 4);
        std::atomic<int> ran{0};
#pragma omp parallel num_threads(narrower)
        ran.fetch_add(1);
        if (narrower != 4 || ran.load() != 4)
            return 12;
        // The threads the narrower region left out end a while after it: the limit is set
        // from the count once they have (the caller and the region's threads), or it would
        // leave room for them again.
        long tasks = 0;
        for (int waited = 0; waited < 2000; ++waited) {
            tasks = std::atol(read_line(group + "/pids.current").c_str());
            if (tasks <= narrower)
                break;
            usleep(1000);
        }
        if (tasks < 1 || !write_text(group + "/pids.max", std::to_string(tasks + 1)))
            return 3;
        if (!same_bits(rx_everywhere(false, team), reference()))
            return 10;
        return team <= 5 ? 0 : 11;
    });
    rmdir(group.c_str());
    EXPECT_TRUE(zv_test::exited_zero(status))
        << zv_test::status_text(status) << " (1: the process ended for want of a thread, 10: wrong bits, 11: a team "
           "other than the room allows, 12: the channel's region not of 4 threads)";
}

std::vector<LimitCase> limit_cases()
{
    std::vector<LimitCase> out;
    for (const Limit how : {Limit::pids, Limit::nproc})
        for (int limit = 1; limit <= 9; ++limit)
            for (const int threads : {2, 4, 8})
                out.push_back({how, limit, threads});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Limits, TaskLimit, ::testing::ValuesIn(limit_cases()),
                         [](const ::testing::TestParamInfo<LimitCase>& i) { return case_name(i.param); });

} // namespace

namespace {

// The groups whose pids.max bounds the process: its own and each above it up to the mount
// point, in each hierarchy under a pids controller.
struct GroupsCase {
    const char* name;
    const char* mountinfo;
    const char* cgroup;
    std::vector<std::string> dirs;
};

void PrintTo(const GroupsCase& c, std::ostream* os) { *os << c.name; }

class TaskRoomGroups : public ::testing::TestWithParam<GroupsCase> {};

TEST_P(TaskRoomGroups, FromTheProcesssGroupUpToTheMountPoint)
{
    const GroupsCase c = GetParam();
    EXPECT_EQ(pids_group_dirs(c.mountinfo, c.cgroup), c.dirs);
}

const char* const kHybrid = "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
                            "40 32 0:37 / /sys/fs/cgroup/pids rw,relatime - cgroup cgroup rw,pids\n"
                            "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

INSTANTIATE_TEST_SUITE_P(
    Mounts, TaskRoomGroups,
    ::testing::Values(
        GroupsCase{"v1_root_group", kHybrid, "8:pids:/\n1:cpu:/\n0::/\n", {"/sys/fs/cgroup/pids", "/sys/fs/cgroup/unified"}},
        GroupsCase{"v1_nested_and_v2",
                   kHybrid,
                   "8:pids:/a/b\n1:cpu:/x\n0::/u\n",
                   {"/sys/fs/cgroup/pids/a/b", "/sys/fs/cgroup/pids/a", "/sys/fs/cgroup/pids", "/sys/fs/cgroup/unified/u",
                    "/sys/fs/cgroup/unified"}},
        GroupsCase{"v2_only",
                   "29 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
                   "0::/user.slice/user-1000.slice/session-2.scope\n",
                   {"/sys/fs/cgroup/user.slice/user-1000.slice/session-2.scope", "/sys/fs/cgroup/user.slice/user-1000.slice",
                    "/sys/fs/cgroup/user.slice", "/sys/fs/cgroup"}},
        GroupsCase{"container_mount_of_its_own_group",
                   "700 690 0:37 /docker/abc /sys/fs/cgroup/pids ro - cgroup cgroup rw,pids,net_cls\n",
                   "5:net_cls,pids:/docker/abc\n",
                   {"/sys/fs/cgroup/pids"}},
        GroupsCase{"group_outside_the_mount", "700 690 0:37 /docker/abc /mnt/pids ro - cgroup cgroup rw,pids\n",
                   "5:pids:/other\n", {"/mnt/pids"}},
        GroupsCase{"escaped_blank_in_the_mount_point", "40 32 0:37 / /mnt/my\\040pids rw - cgroup cgroup rw,pids\n",
                   "8:pids:/g\n", {"/mnt/my pids/g", "/mnt/my pids"}},
        GroupsCase{"no_pids_controller", kHybrid, "1:cpu:/x\n", {}},
        GroupsCase{"not_mounted", "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", "8:pids:/a\n", {}}),
    [](const ::testing::TestParamInfo<GroupsCase>& i) { return std::string(i.param.name); });

TEST(TaskRoom, APidsLimitLeavesItsMaxLessItsTasks)
{
    EXPECT_EQ(pids_room("10\n", "3\n"), 7);
    EXPECT_EQ(pids_room("3\n", "3\n"), 0);
    EXPECT_EQ(pids_room("2\n", "5\n"), 0); // over the limit (it was lowered): no room
    EXPECT_EQ(pids_room("max\n", "3\n"), -1);
    EXPECT_EQ(pids_room(nullptr, "3\n"), -1);
    EXPECT_EQ(pids_room("10\n", nullptr), 0); // a limit whose count cannot be read
}

TEST(TaskRoom, AProcessCountsItsThreadsForItsRealUser)
{
    const char* status = "Name:\tpython\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1000\t0\t0\t0\nGid:\t100\t100\t100\t100\n"
                         "VmRSS:\t 1000 kB\nThreads:\t9\nSigQ:\t0/1\n";
    EXPECT_EQ(user_tasks_in_status(status, 1000), 9); // real 1000, effective 0 (a set-user-id program)
    EXPECT_EQ(user_tasks_in_status(status, 0), 0);
    EXPECT_EQ(user_tasks_in_status("Name:\tx\nUid:\t5\t5\t5\t5\n", 5), -1);
}

// Files of a pids hierarchy of the test's own: the room is the least any group from the
// process's up leaves (a parent's limit binds its children), at most what was asked for.
TEST(TaskRoom, TheLeastRoomOfTheGroupsUpTheHierarchy)
{
    const std::string top = testing::TempDir() + "zv_task_room_" + std::to_string(getpid());
    const std::string mountinfo = top + "/mountinfo", cgroup = top + "/cgroup", root = top + "/pids";
    for (const std::string& d : {top, root, root + "/a", root + "/a/b"})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    ASSERT_TRUE(write_text(mountinfo, "40 32 0:37 / " + root + " rw - cgroup cgroup rw,pids\n"));
    ASSERT_TRUE(write_text(cgroup, "8:pids:/a/b\n"));
    // b: 20 - 4 = 16, a: 12 - 6 = 6, the top group has no limit files.
    ASSERT_TRUE(write_text(root + "/a/b/pids.max", "20\n") && write_text(root + "/a/b/pids.current", "4\n"));
    ASSERT_TRUE(write_text(root + "/a/pids.max", "12\n") && write_text(root + "/a/pids.current", "6\n"));
    const int status = zv_test::run_in_child(30, [&] {
        read_task_files_from(mountinfo.c_str(), cgroup.c_str());
        if (startable_tasks(4) != 4 || startable_tasks(6) != 6 || startable_tasks(7) != 6 || startable_tasks(100) != 6)
            return 3;
        if (!write_text(root + "/a/pids.max", "max\n") || startable_tasks(100) != 16)
            return 4; // a above has no limit now: b's room
        if (!write_text(root + "/a/b/pids.current", "20\n") || startable_tasks(3) != 0)
            return 5; // b full
        return 0;
    });
    EXPECT_TRUE(zv_test::exited_zero(status))
        << zv_test::status_text(status) << " (also where the user's own task limit leaves less room than asked)";
    for (const std::string& f : {root + "/a/b/pids.max", root + "/a/b/pids.current", root + "/a/pids.max",
                                 root + "/a/pids.current", mountinfo, cgroup})
        std::remove(f.c_str());
    for (const std::string& d : {root + "/a/b", root + "/a", root, top})
        rmdir(d.c_str());
}

} // namespace

// The claim record after things go wrong around it: a runtime call that fails in the middle
// of a claim or an allocation, a strict umask, a table size that another writer changed, and
// a record whose name is removed while a process holds a GPU. Every scenario runs in a child
// process under an alarm, with a record of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Core/QuantumMachine/GPU/DeviceQPU.hpp"
#include "Core/QuantumMachine/GPU/GpuMessages.hpp"
#include "Core/QuantumMachine/GPU/Host/GpuUsedRecord.hpp"
#include "gpu/ChildProcess.hpp"
#include "gpu/FailingRuntime.hpp"
#include "gpu/HostGpuInUse.hpp"

using gpu_test::exited_zero;
using gpu_test::FailingRuntime;
using gpu_test::HostGpu;
using gpu_test::in_child_within;
using gpu_test::kQubits;
using gpu_test::new_engine_device;
using gpu_test::scenario_in_child;
using gpu_test::Signal;
using Clock = std::chrono::steady_clock;

namespace {

// new_engine_device in a forked child: the device, -1 for "no free gpu.", -2 for another
// failure, -3 when the child died.
int device_in_other_process(std::uint64_t n)
{
    const int status = in_child_within(20, [n] {
        std::string what;
        const int d = new_engine_device(n, &what);
        _exit(d >= 0 ? 10 + d : what == "no free gpu." ? 1 : 2);
    });
    if (!WIFEXITED(status))
        return -3;
    return WEXITSTATUS(status) >= 10 ? WEXITSTATUS(status) - 10 : -WEXITSTATUS(status);
}

// The lock field's last four bytes: the table size.
constexpr off_t kTableSizeAt = offsetof(GpuUsedRecord, lock) + sizeof(GpuUsedRecord::lock) - sizeof(std::int32_t);

std::int32_t raw_table_size(const std::string& name)
{
    std::int32_t n = -1;
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd >= 0) {
        (void)!pread(fd, &n, sizeof n, kTableSizeAt);
        close(fd);
    }
    return n;
}

// A process that takes a GPU with a state of `qubits` qubits (exit 1 when it cannot, or
// when `device` is given and it gets another) and holds it until finish().
class GpuHolder {
public:
    // False when the process did not get a GPU.
    bool start(std::uint64_t qubits, int device = -1)
    {
        m_pid = fork();
        if (m_pid == 0) {
            m_held.sender();
            m_go.receiver();
            try {
                DeviceQPU e;
                e.init_state(qubits);
                if (device >= 0 && e.partitions().at(0).first != device)
                    _exit(1);
                m_held.send();
                m_go.wait();
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
        m_held.receiver();
        m_go.sender();
        return m_held.wait();
    }
    // Lets go and waits for the process: true when it ended with exit 0.
    bool finish()
    {
        m_go.send();
        int status = 0;
        waitpid(m_pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    Signal m_held, m_go;
};

bool object_exists(const std::string& name)
{
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

// Mode bits of a shared-memory object, -1 when it does not exist.
int object_mode(const std::string& name)
{
    struct stat st {};
    return stat(("/dev/shm" + name).c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

} // namespace

// Every runtime call that an engine's first init_state makes (claim steps, allocations,
// streams, zero fills, table copies, peer access, the amplitude-0 copy) fails once, in turn.
// After each failure: the record's lock and the GPUs are free at once for another process;
// the engine, destroyed on another thread, leaves nothing behind; a new engine on a new
// thread gets both GPUs; unlock_gpu_used() on the failing thread is harmless.
TEST(ClaimFailures, EveryFailingRuntimeCallGivesBackTheLockAndTheClaims)
{
    HostGpu gpu(gpu_test::split_over(2)); // the state takes both GPUs: peer access and tables
    const int status = scenario_in_child(gpu, 100, [&] {
        set_gpu_claim_wait(std::chrono::milliseconds(300));
        FailingRuntime failing(gpu.rt);
        zv_gpu::use_gpu_runtime(&failing);
        int calls = 0;
        {
            DeviceQPU e;
            failing.arm(0);
            e.init_state(kQubits);
            calls = failing.calls();
        }
        if (calls < 10)
            _exit(2);
        for (int k = 1; k <= calls; ++k) {
            auto* e = new DeviceQPU;
            failing.arm(k);
            bool threw = false;
            try {
                e->init_state(kQubits);
            } catch (const std::exception&) {
                threw = true;
            }
            failing.arm(0);
            int failed = threw ? 0 : 1;
            if (holding_gpu_used_lock() || !claimed_devices().empty())
                failed |= 2;
            // Another process claims the GPUs the failed claim had taken.
            const int other = device_in_other_process(kQubits);
            if (other != 0)
                failed |= other == -1 ? 4 : 8;
            std::thread([&] { delete e; }).join();
            if (gpu.rt.live_allocations() != 0 || gpu.rt.live_streams() != 0 || !gpu.rt.peer_links().empty() ||
                attached_gpu_engines() != 0)
                failed |= 16;
            int here = -9;
            std::thread([&] { here = new_engine_device(kQubits); }).join();
            if (here != 0)
                failed |= 32;
            unlock_gpu_used();
            if (failed) {
                std::fprintf(stderr, "runtime call %d of %d failed: check bits %d\n", k, calls, failed);
                _exit(k < 100 ? k : 99); // the first failing call
            }
        }
        zv_gpu::use_gpu_runtime(&gpu.rt);
    });
    EXPECT_TRUE(exited_zero(status)) << " (exit k: the state was not clean after runtime call k failed;"
        << " a signal: a crash or a hang)";
}

// The sequence: the first allocation fails, another process (two devices) claims,
// the engine goes on another thread, a new engine on a new thread claims, and the first
// thread unlocks.
TEST(ClaimFailures, AFailedAllocationKeepsNoLockAcrossThreadsOrProcesses)
{
    zv_gpu::HostGpuOptions o;
    o.devices = 2;
    o.device_bytes = zv_gpu::host_device_bytes(16);
    o.fail_malloc_at = 1;
    HostGpu gpu(o);
    const int status = scenario_in_child(gpu, 30, [] {
        set_gpu_claim_wait(std::chrono::milliseconds(300));
        auto* e = new DeviceQPU;
        std::string what;
        try {
            e->init_state(4);
        } catch (const std::exception& ex) {
            what = ex.what();
        }
        if (what != "out of memory")
            _exit(2);
        if (device_in_other_process(4) != 0) // refused after the claim wait while the lock is kept
            _exit(3);
        std::thread([&] { delete e; }).join();
        int here = -9;
        std::thread([&] { here = new_engine_device(4); }).join();
        if (here != 0)
            _exit(4);
        unlock_gpu_used();
        if (new_engine_device(4) != 0)
            _exit(5);
    });
    EXPECT_TRUE(exited_zero(status))
        << " (3: another process refused, 4: refused on a new thread, 5: refused afterwards)";
}

// A thread holds the record's lock through the claim steps while another thread detaches
// the process (release_gpu_used): the holder's unlock afterwards is harmless, and claims
// on both threads work again.
TEST(ClaimFailures, UnlockAfterADetachOnAnotherThreadIsHarmless)
{
    HostGpu gpu(gpu_test::split_over(1));
    const int status = scenario_in_child(gpu, 20, [] {
        set_gpu_claim_wait(std::chrono::milliseconds(100));
        attach_gpu_used();
        begin_gpu_claim(1);
        claim_gpu(0);
        std::thread([] { release_gpu_used(); }).join();
        if (gpu_used_record() != nullptr)
            _exit(2);
        unlock_gpu_used();
        if (holding_gpu_used_lock())
            _exit(3);
        int there = -9;
        std::thread([&] { there = new_engine_device(kQubits); }).join();
        if (there != 0 || new_engine_device(kQubits) != 0)
            _exit(4);
    });
    EXPECT_TRUE(exited_zero(status)) << " (2: still attached, 4: no GPU afterwards; a signal: a crash)";
}

// Under a strict umask the record and its guard are still the user's read-write objects,
// and a guard left read-only or unreadable by an earlier version is made so again. The mode bits are what
// is checked (root passes any permission check); as root the sequence also runs as another
// user, for whom a read-only guard refused every later attachment.
TEST(ClaimModes, AStrictUmaskOrAReadOnlyGuardLocksNobodyOut)
{
    for (bool other_user : {false, true}) {
        if (other_user && geteuid() != 0)
            continue;
        SCOPED_TRACE(other_user ? "as another user" : "as this user");
        HostGpu gpu(gpu_test::split_over(1));
        const std::string name = gpu.name;
        const int status = scenario_in_child(gpu, 20, [&] {
            if (other_user && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                _exit(2);
            umask(0277);
            for (int round = 0; round < 2; ++round) {
                if (new_engine_device(kQubits) != 0)
                    _exit(3 + round);
                attach_gpu_used();
                if (object_mode(name) != 0600 || object_mode(name + ".guard") != 0600)
                    _exit(5);
                release_gpu_used();
            }
            // A guard left behind as a strict umask made it before (0400 under 0277, 0000
            // under 0777, 0200 under 0577): not even readable in the last two.
            for (mode_t left : {0400, 0000, 0200}) {
                const int g = shm_open((name + ".guard").c_str(), O_RDONLY | O_CREAT, 0);
                if (g < 0 || close(g) != 0 || chmod(("/dev/shm" + name + ".guard").c_str(), left) != 0)
                    _exit(6);
                try {
                    attach_gpu_used();
                } catch (...) {
                    _exit(7);
                }
                const int mode = object_mode(name + ".guard");
                const int device = new_engine_device(kQubits);
                release_gpu_used();
                if (device != 0)
                    _exit(7);
                if (mode != 0600)
                    _exit(8);
            }
        });
        EXPECT_TRUE(exited_zero(status))
            << " (3, 4: refused in round 1, 2; 5: a mode other than 0600; 7: a guard left 0400/0000/0200"
               " refused; 8: its mode kept)";
    }
}

struct TableCase {
    const char* name;
    int devices;
    std::int32_t written; // table size another writer puts into the record
};
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class ClaimTable : public ::testing::TestWithParam<TableCase> {};

// With GPU 0 held, another writer changes the table size. A claim waits as for a busy GPU
// and answers "no free gpu."; once the holder is gone the record is rebuilt with the real
// table, and a state that needs every GPU gets them.
TEST_P(ClaimTable, ASizeOtherThanTheDevicesFilledIsDamage)
{
    const TableCase c = GetParam();
    HostGpu gpu(gpu_test::split_over(c.devices));
    const std::string name = gpu.name;
    const int status = scenario_in_child(gpu, 30, [&] {
        set_gpu_claim_wait(std::chrono::milliseconds(300));
        attach_gpu_used(); // keeps the record while engines come and go
        GpuHolder holder;
        if (!holder.start(2)) // fits GPU 0
            _exit(2);
        const int fd = shm_open(name.c_str(), O_RDWR, 0);
        if (fd < 0 || pwrite(fd, &c.written, sizeof c.written, kTableSizeAt) != ssize_t(sizeof c.written))
            _exit(3);
        close(fd);
        const auto t0 = Clock::now();
        std::string what;
        const int device = new_engine_device(2, &what);
        const auto waited = Clock::now() - t0;
        holder.finish();
        if (device != -1 || what != "no free gpu.")
            _exit(4);
        if (waited < std::chrono::milliseconds(290))
            _exit(5);
        if (new_engine_device(kQubits) != 0 || raw_table_size(name) != c.devices)
            _exit(6);
        release_gpu_used();
    });
    EXPECT_TRUE(exited_zero(status))
        << " (4: not refused with \"no free gpu.\", 5: refused without waiting, 6: not rebuilt afterwards)";
}

INSTANTIATE_TEST_SUITE_P(Sizes, ClaimTable,
                         ::testing::Values(TableCase{"OneGpuGrownToEight", 1, 8}, TableCase{"OneGpuGrownTo32", 1, 32},
                                           TableCase{"TwoGpusShrunkToOne", 2, 1}),
                         [](const ::testing::TestParamInfo<TableCase>& i) { return std::string(i.param.name); });

// Processes that see different device counts (as with different visible-device settings)
// share the table the first claim filled: with A's GPU 0 held, B gets GPU 1.
// B's answer: 11 when it gets GPU 1; 20 when it is refused "no free gpu." (its only device
// is A's, so it waits; the slot it cannot see is no free GPU of its own).
TEST(ClaimDeviceCounts, ProcessesThatSeeDifferentDeviceCountsShareTheTable)
{
    for (const auto& [a_devices, b_devices] : {std::pair{2, 4}, std::pair{4, 2}, std::pair{2, 1}}) {
        SCOPED_TRACE(std::to_string(a_devices) + " then " + std::to_string(b_devices) + " devices");
        HostGpu gpu(gpu_test::split_over(a_devices));
        const std::string name = gpu.name;
        const int status = scenario_in_child(gpu, 30, [&, b_devices = b_devices] {
            set_gpu_claim_wait(std::chrono::milliseconds(300));
            DeviceQPU a;
            a.init_state(2); // fits GPU 0
            const int status_b = in_child_within(20, [&] {
                zv_gpu::HostGpuRuntime rt(gpu_test::split_over(b_devices));
                zv_gpu::use_gpu_runtime(&rt);
                std::string what;
                const int d = new_engine_device(2, &what);
                _exit(d >= 0 ? 10 + d : what == gpu_msg::kNoFreeGpu ? 20 : 1);
            });
            if (a.partitions().at(0).first != 0)
                _exit(2);
            if (!WIFEXITED(status_b) || WEXITSTATUS(status_b) != (b_devices > 1 ? 11 : 20))
                _exit(3);
        });
        EXPECT_TRUE(exited_zero(status)) << " (3: B did not get GPU 1, or with one device was not refused \"no free gpu.\")";
    }
}

// A holds the only GPU and makes no further call; the record's name, its guard's, or both
// (as a logout's clean-up does) are removed. A soon makes the names lead to objects again
// and its claim shows there, so B is refused; once A is gone B gets the GPU, and the record
// goes with the last detach.
TEST(ClaimRemoved, ARemovedRecordNameComesBackWithTheHoldersClaims)
{
    for (int removed : {1, 2, 3}) { // bit 1: the record's name, bit 2: the guard's
        SCOPED_TRACE(removed == 1 ? "record removed" : removed == 2 ? "guard removed" : "record and guard removed");
        HostGpu gpu(gpu_test::split_over(1));
        const std::string name = gpu.name;
        const int status = scenario_in_child(gpu, 30, [&] {
            set_gpu_claim_wait(std::chrono::milliseconds(300));
            GpuHolder a;
            if (!a.start(kQubits))
                _exit(2);
            if (removed & 1)
                shm_unlink(name.c_str());
            if (removed & 2)
                shm_unlink((name + ".guard").c_str());
            auto both_exist = [&] { return object_exists(name) && object_exists(name + ".guard"); };
            const auto until = Clock::now() + std::chrono::seconds(5);
            while (!both_exist() && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const bool back = both_exist();
            const int b = device_in_other_process(kQubits);
            const bool a_ok = a.finish();
            if (!back)
                _exit(3);
            if (b != -1)
                _exit(b == 0 ? 4 : 5);
            if (!a_ok)
                _exit(6);
            if (device_in_other_process(kQubits) != 0)
                _exit(7);
            if (object_exists(name))
                _exit(8); // the last detach removes the record
        });
        EXPECT_TRUE(exited_zero(status))
            << " (3: a name not made again, 4: the GPU claimed twice, 6: the holder failed, 7: no GPU afterwards,"
               " 8: the record left)";
    }
}

// B made a fresh record after the removal and holds it; A, attached to the removed object,
// detaches: the name stays B's, and a third process sees B's claim.
TEST(ClaimRemoved, ADetachLeavesANameThatLeadsToAnotherRecord)
{
    HostGpu gpu(gpu_test::split_over(2));
    const std::string name = gpu.name;
    const int status = scenario_in_child(gpu, 30, [&] {
        set_gpu_claim_wait(std::chrono::milliseconds(300));
        attach_gpu_used(); // A: attached, no GPU, so nothing to follow
        shm_unlink(name.c_str());
        GpuHolder b;
        if (!b.start(2, 0))
            _exit(2);
        release_gpu_used(); // A detaches, alone on the removed object
        const bool kept = object_exists(name);
        const int c = device_in_other_process(2);
        b.finish();
        if (!kept)
            _exit(3);
        if (c != 1)
            _exit(4);
    });
    EXPECT_TRUE(exited_zero(status)) << " (3: A removed B's record name, 4: a third process did not get GPU 1)";
}

// A is attached without a GPU (so it has nothing to keep) when the name is removed, and B
// makes a fresh record and takes GPU 0. A's next claim goes to the record the name leads to
// now: A gets GPU 1, not GPU 0 a second time.
TEST(ClaimRemoved, AClaimGoesToTheRecordTheNameLeadsToNow)
{
    HostGpu gpu(gpu_test::split_over(2));
    const std::string name = gpu.name;
    const int status = scenario_in_child(gpu, 30, [&] {
        set_gpu_claim_wait(std::chrono::milliseconds(300));
        attach_gpu_used();
        shm_unlink(name.c_str());
        GpuHolder b;
        if (!b.start(2))
            _exit(2);
        const int mine = new_engine_device(2);
        b.finish();
        release_gpu_used();
        if (mine != 1)
            _exit(3);
    });
    EXPECT_TRUE(exited_zero(status)) << " (3: A did not get GPU 1)";
}

// A holds the only GPU and is stopped while the record's name is removed, so B makes a
// fresh record and claims the same GPU before A can follow. A, continued, follows but B
// holds the slot; once B lets go, A's claim is back in the record: C is refused while A
// lives and gets the GPU after A.
TEST(ClaimRemoved, AHolderTakesItsClaimBackOnceTheOtherClaimerLetsGo)
{
    HostGpu gpu(gpu_test::split_over(1));
    const std::string name = gpu.name;
    const int status = scenario_in_child(gpu, 30, [&] {
        set_gpu_claim_wait(std::chrono::milliseconds(300));
        GpuHolder a, b;
        if (!a.start(kQubits))
            _exit(2);
        kill(a.pid(), SIGSTOP);
        shm_unlink(name.c_str());
        const bool b_held = b.start(kQubits); // the same GPU, in the fresh record
        kill(a.pid(), SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // A follows, B keeps the slot
        if (!b_held || !b.finish())
            _exit(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int c = device_in_other_process(kQubits);
        const bool a_ok = a.finish();
        const int d = device_in_other_process(kQubits);
        if (c != -1)
            _exit(c == 0 ? 4 : 5);
        if (!a_ok)
            _exit(6);
        if (d != 0)
            _exit(7);
        if (object_exists(name))
            _exit(8);
    });
    EXPECT_TRUE(exited_zero(status))
        << " (3: B did not share the GPU, 4: C was given the GPU A holds, 6: A failed, 7: no GPU after A,"
           " 8: the record left)";
}

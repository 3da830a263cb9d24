// The claim record's lifetime around its users: a detach on one thread while another thread
// claims, a holder that follows a removed record although a stopped process keeps the new
// guard, and what stays in /dev/shm afterwards. Every scenario runs in a child process
// under an alarm, with a record of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Core/QuantumMachine/GPU/DeviceQPU.hpp"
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

bool object_exists(const std::string& name)
{
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

// True when some process holds the lock of slot `device` in the object `name` leads to.
bool slot_locked_in(const std::string& name, int device)
{
    const int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0)
        return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(offsetof(GpuUsedRecord, slots) + sizeof(std::int32_t) * device);
    fl.l_len = sizeof(std::int32_t);
    const bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return held;
}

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

} // namespace

// release_gpu_used() detaches the whole process; claims on other threads may be at any step
// meanwhile. None of them may touch the record after it is gone: a claim that finds the
// process detached answers "no free gpu." (or attaches again, through a new engine), and the
// record stays consistent for the next claimer.
TEST(ClaimLifetime, ReleaseOnOneThreadWhileAnotherClaims)
{
    HostGpu gpu(gpu_test::split_over(2));
    const int status = scenario_in_child(gpu, 60, [] {
        set_gpu_claim_wait(std::chrono::milliseconds(200));
        std::atomic<bool> stop{false};
        std::atomic<int> other_failures{0};
        std::vector<std::thread> claimers;
        for (int k = 0; k < 2; ++k)
            claimers.emplace_back([&] {
                while (!stop) {
                    try {
                        DeviceQPU e;
                        e.init_state(1); // one GPU each
                    } catch (const std::exception& ex) {
                        if (std::string(ex.what()) != "no free gpu.")
                            other_failures.fetch_add(1);
                    }
                }
            });
        for (int i = 0; i < 300; ++i) {
            release_gpu_used();
            usleep(i % 3 == 0 ? 0 : 300);
        }
        stop = true;
        for (std::thread& t : claimers)
            t.join();
        release_gpu_used();
        if (other_failures != 0)
            _exit(2);
        if (gpu_used_record() != nullptr || !claimed_devices().empty() || holding_gpu_used_lock())
            _exit(3);
        // Nothing the detaches cut short is still claimed: both GPUs are free for others.
        if (device_in_other_process(kQubits) != 0)
            _exit(4);
    });
    EXPECT_TRUE(exited_zero(status))
        << " (2: a failure other than \"no free gpu.\", 3: still attached or claiming, 4: a GPU left claimed;"
           " a signal: a crash)";
}

// The steps one at a time: this thread holds the record's lock (begin_gpu_claim) when
// another thread detaches the process; its next claim_gpu is refused, it holds the lock
// until it unlocks, and the GPU it asked for was never claimed.
TEST(ClaimLifetime, AClaimAfterADetachOnAnotherThreadIsRefused)
{
    HostGpu gpu(gpu_test::split_over(2));
    const int status = scenario_in_child(gpu, 20, [] {
        set_gpu_claim_wait(std::chrono::milliseconds(200));
        attach_gpu_used();
        begin_gpu_claim(2);
        std::thread([] { release_gpu_used(); }).join();
        std::string what;
        try {
            claim_gpu(0);
        } catch (const std::exception& ex) {
            what = ex.what();
        }
        if (what != "no free gpu.")
            _exit(2);
        if (!holding_gpu_used_lock() || !claimed_devices().empty())
            _exit(3);
        // The process is detached: what this thread still holds keeps nobody from GPU 0.
        if (device_in_other_process(kQubits) != 0)
            _exit(4);
        unlock_gpu_used();
        if (holding_gpu_used_lock() || gpu_used_record() != nullptr)
            _exit(5);
        if (device_in_other_process(kQubits) != 0)
            _exit(6);
        // A claim after the detach, with no attachment at all, is refused too.
        try {
            begin_gpu_claim(2);
            _exit(7);
        } catch (const std::exception& ex) {
            if (std::string(ex.what()) != "no free gpu.")
                _exit(8);
        }
        if (new_engine_device(kQubits) != 0) // a new engine attaches again
            _exit(9);
    });
    EXPECT_TRUE(exited_zero(status))
        << " (2: claim_gpu not refused, 3: lock lost or a claim noted, 4: GPU 0 not free for another process,"
           " 5: lock or attachment kept, 6: GPU 0 not free afterwards, 7-8: begin_gpu_claim not refused,"
           " 9: no engine afterwards; a signal: a crash)";
}

// The claim steps end however a refused claim leaves them: a thread whose claim was refused
// because another thread detached the process meanwhile keeps no lock of the record, so a
// process attached to the same record all along claims at once. Through the record's calls
// in the order the engine makes them, and through an engine whose runtime detaches the
// process from another thread while the engine asks for a device's memory.
class RefusedInsideTheClaimSteps : public ::testing::TestWithParam<bool> {};

TEST_P(RefusedInsideTheClaimSteps, LeaveNoLockBehind)
{
    const bool through_engine = GetParam();
    HostGpu gpu(gpu_test::split_over(2));
    const int status = scenario_in_child(gpu, 40, [&] {
        set_gpu_claim_wait(std::chrono::milliseconds(300));
        Signal attached, go;
        const pid_t other = fork();
        if (other == 0) {
            alarm(20);
            attached.sender();
            go.receiver();
            attach_gpu_used(); // keeps the record past this process's detach
            attached.send();
            go.wait();
            try {
                begin_gpu_claim(2);
                const bool free = gpu_used_slot_free(0);
                if (free)
                    claim_gpu(0);
                unlock_gpu_used();
                release_gpu_used();
                _exit(free ? 0 : 1);
            } catch (const std::exception&) {
                _exit(2); // the record's lock stayed taken
            }
        }
        attached.receiver();
        go.sender();
        if (!attached.wait())
            _exit(2);
        std::string what;
        if (through_engine) {
            FailingRuntime hooked(gpu.rt);
            bool once = true;
            hooked.on_total_memory = [&] {
                if (once)
                    std::thread([] { release_gpu_used(); }).join();
                once = false;
            };
            zv_gpu::use_gpu_runtime(&hooked);
            try {
                DeviceQPU e;
                e.init_state(kQubits);
            } catch (const std::exception& ex) {
                what = ex.what();
            }
            zv_gpu::use_gpu_runtime(&gpu.rt);
        } else {
            attach_gpu_used();
            begin_gpu_claim(2);
            std::thread([] { release_gpu_used(); }).join();
            try {
                claim_gpu(0);
            } catch (const std::exception& ex) {
                what = ex.what();
            }
            release_gpu_claims({}); // as the engine gives back its claims after a failure
        }
        if (what != "no free gpu.")
            _exit(3);
        const bool holding = holding_gpu_used_lock();
        go.send();
        int other_status = 0;
        waitpid(other, &other_status, 0);
        if (holding)
            _exit(4);
        if (!exited_zero(other_status))
            _exit(5);
        if (new_engine_device(kQubits) != 0) // this thread claims again too
            _exit(6);
    });
    EXPECT_TRUE(exited_zero(status)) << " (3: the claim was not refused, 4: the thread kept the record's lock,"
                                        " 5: the attached process could not claim, 6: no engine afterwards)";
}

INSTANTIATE_TEST_SUITE_P(ClaimLifetime, RefusedInsideTheClaimSteps, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? std::string("ThroughAnEngine") : std::string("ThroughTheRecordCalls");
                         });

// An engine that outlived release_gpu_used() belongs to the attachment that went: its
// destruction leaves a later engine's attachment and claim alone, so no other process gets
// the GPU the later engine holds.
TEST(ClaimLifetime, AnEngineOfAnEarlierAttachmentLeavesTheLaterOneAlone)
{
    HostGpu gpu(gpu_test::split_over(2));
    const int status = scenario_in_child(gpu, 40, [&] {
        set_gpu_claim_wait(std::chrono::milliseconds(300));
        auto early = std::make_unique<DeviceQPU>();
        early->init_state(1);
        release_gpu_used();
        auto later = std::make_unique<DeviceQPU>();
        later->init_state(1);
        const int held = later->partitions().at(0).first;
        early.reset();
        if (attached_gpu_engines() != 1 || claimed_devices() != std::vector<std::int32_t>{held})
            _exit(2);
        if (!slot_locked_in(gpu.name, held))
            _exit(3);
        // Another process claims every GPU it can: never the one the later engine holds.
        const int got = in_child_within(20, [] {
            int mask = 0;
            std::vector<std::unique_ptr<DeviceQPU>> engines;
            for (int k = 0; k < 2; ++k) {
                try {
                    engines.emplace_back(new DeviceQPU);
                    engines.back()->init_state(1);
                    mask |= 1 << engines.back()->partitions().at(0).first;
                } catch (const std::exception&) {
                }
            }
            engines.clear();
            _exit(10 + mask);
        });
        if (!WIFEXITED(got) || WEXITSTATUS(got) < 10)
            _exit(4);
        if ((WEXITSTATUS(got) - 10) & (1 << held))
            _exit(5);
        later.reset();
        if (gpu_used_record() != nullptr)
            _exit(6);
    });
    EXPECT_TRUE(exited_zero(status)) << " (2: the later engine's attachment or claim went, 3: its slot lock went,"
                                        " 4: the other process failed, 5: it got the later engine's GPU,"
                                        " 6: still attached at the end)";
}

// X holds the only GPU; the record and its guard are removed; Y attaches (making the new
// record) and a third process takes the new guard and is stopped. X follows the new record
// all the same, within its watcher's look: Y's claim is refused while X lives, X's engine
// goes within the claim wait, and Y gets the GPU afterwards.
TEST(ClaimLifetime, AHolderFollowsARemovedRecordPastAStoppedGuardHolder)
{
    HostGpu gpu(gpu_test::split_over(1));
    const std::string name = gpu.name;
    const int status = scenario_in_child(gpu, 40, [&] {
        set_gpu_claim_wait(std::chrono::milliseconds(300));
        Signal x_held, x_go, y_attached, y_claim, y_done;
        const pid_t x = fork();
        if (x == 0) {
            alarm(30);
            x_held.sender();
            x_go.receiver();
            auto e = std::make_unique<DeviceQPU>();
            e->init_state(kQubits);
            x_held.send();
            x_go.wait();
            const auto t0 = Clock::now();
            e.reset();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
            _exit(ms < 3000 ? 0 : 1);
        }
        x_held.receiver();
        x_go.sender();
        if (!x_held.wait())
            _exit(2);
        shm_unlink(name.c_str());
        shm_unlink((name + ".guard").c_str());
        const pid_t y = fork();
        if (y == 0) {
            alarm(30);
            y_attached.sender();
            y_claim.receiver();
            y_done.sender();
            attach_gpu_used();
            y_attached.send();
            y_claim.wait();
            std::string what;
            int got = -1;
            try {
                begin_gpu_claim(1);
                if (gpu_used_slot_free(0)) {
                    claim_gpu(0);
                    got = 0;
                }
                unlock_gpu_used();
            } catch (const std::exception& ex) {
                what = ex.what();
            }
            release_gpu_used();
            _exit(got == 0 ? 10 : what == "no free gpu." ? 0 : 11);
        }
        y_attached.receiver();
        y_claim.sender();
        y_done.receiver();
        if (!y_attached.wait())
            _exit(3);
        const pid_t z = gpu_test::stopped_lock_holder(name + ".guard");
        if (z < 0)
            _exit(4);
        // X's claim shows in the new record (its slot lock) within its watcher's look.
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (!slot_locked_in(name, 0) && Clock::now() < until)
            usleep(1000);
        y_claim.send();
        int y_status = 0;
        waitpid(y, &y_status, 0);
        x_go.send();
        int x_status = 0;
        waitpid(x, &x_status, 0);
        gpu_test::end_process(z);
        if (!WIFEXITED(y_status) || WEXITSTATUS(y_status) != 0)
            _exit(WIFEXITED(y_status) && WEXITSTATUS(y_status) == 10 ? 5 : 6);
        if (!WIFEXITED(x_status) || WEXITSTATUS(x_status) != 0)
            _exit(7);
        if (device_in_other_process(kQubits) != 0)
            _exit(8);
    });
    EXPECT_TRUE(exited_zero(status))
        << " (5: Y got the GPU X holds, 6: Y failed otherwise, 7: X's engine took 3 s or more to go or failed,"
           " 8: no GPU afterwards)";
}

// Nothing of the record stays in /dev/shm once its users are gone: not the record, not its
// guard, also after several processes and threads used it, and not the guard of a claim
// refused because an object of that name belongs to another user.
TEST(ClaimLifetime, NothingStaysInDevShmAfterUse)
{
    HostGpu gpu(gpu_test::split_over(2));
    const std::string name = gpu.name;
    const int used = scenario_in_child(gpu, 30, [&] {
        for (int round = 0; round < 3; ++round) {
            // Another process and two threads of this one claim at once (forked first: a
            // fork while threads use the runtime would copy its lock taken).
            const pid_t other = fork();
            if (other == 0) {
                alarm(20);
                for (int k = 0; k < 3; ++k)
                    new_engine_device(1);
                _exit(0);
            }
            std::vector<std::thread> threads;
            for (int k = 0; k < 2; ++k)
                threads.emplace_back([] {
                    for (int i = 0; i < 3; ++i)
                        new_engine_device(1);
                });
            for (std::thread& t : threads)
                t.join();
            int other_status = 0;
            waitpid(other, &other_status, 0);
            if (!exited_zero(other_status))
                _exit(2);
            if (!gpu_test::shm_names_from(name).empty())
                _exit(3);
        }
    });
    EXPECT_TRUE(exited_zero(used)) << " (2: the other process failed, 3: something left)";
    EXPECT_TRUE(gpu_test::shm_names_from(name).empty());

    if (geteuid() != 0)
        GTEST_SKIP() << "making an object of another user needs root";
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, 4242, 4242), 0);
    close(fd);
    const int refused = scenario_in_child(gpu, 20, [] {
        std::string what;
        if (new_engine_device(kQubits, &what) != -1 || what != "shared memory error:CreateFileMappingW")
            _exit(2);
    });
    const bool guard_left = object_exists(name + ".guard");
    shm_unlink(name.c_str());
    EXPECT_TRUE(exited_zero(refused)) << " (2: not refused as another user's record)";
    EXPECT_FALSE(guard_left) << "the refused claimer left its guard";
}

// The fork handlers are in place before the process's first GPU call: a child forked before
// any such call already counts as forked. (Installed by the first call, they could be half
// installed when another thread forked, and the child then hung at its own first call.)
// Runs in a freshly started copy of this program, where nothing has called the record yet.
TEST(ClaimLifetime, AForkBeforeTheFirstGpuCallCounts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(20);
            const pid_t child = fork();
            if (child == 0)
                _exit(gpu_process_generation() == 1 ? 0 : 1);
            int status = 0;
            waitpid(child, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// The machine-wide claim record "GPU_USED": attachment counting, the slot table, claims
// and their return, several processes (fork), the clean-up signal handler, and the
// record's lifetime (it goes with its last attached process, also a killed one).
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Core/QuantumMachine/GPU/Host/GpuUsedRecord.hpp"
#include "TestUtil.hpp"

namespace {

class ClaimRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        name = "/zv_gpu_used_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        set_gpu_used_name(name);
    }
    void TearDown() override
    {
        release_gpu_used();
        shm_unlink(name.c_str());
        shm_unlink((name + ".guard").c_str());
        set_gpu_used_name("/GPU_USED");
    }
    bool name_exists() const
    {
        const int fd = shm_open(name.c_str(), O_RDONLY, 0);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    }
    // Runs `body` in a child process; returns the raw wait status.
    template <class F>
    static int in_child(F body)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            body();
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }
    // Releases this process's attachment while a child stays attached, and returns the
    // child's exit status: 0 when `check` holds on the record it reads afterwards.
    template <class Check>
    static int release_observed_by_child(Check check)
    {
        int to_child[2], to_parent[2];
        if (pipe(to_child) != 0 || pipe(to_parent) != 0)
            return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            attach_gpu_used();
            char c = 1;
            (void)!write(to_parent[1], &c, 1);
            (void)!read(to_child[0], &c, 1);
            const bool ok = check(*gpu_used_record());
            release_gpu_used();
            _exit(ok ? 0 : 4);
        }
        char c = 0;
        (void)!read(to_parent[0], &c, 1);
        release_gpu_used();
        (void)!write(to_child[1], &c, 1);
        int status = 0;
        waitpid(pid, &status, 0);
        for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]})
            close(fd);
        return status;
    }
    std::string name;
    static int counter;
};
int ClaimRecord::counter = 0;

int free_slots(const GpuUsedRecord* r)
{
    int n = 0;
    for (int s : r->slots)
        n += s >= 0;
    return n;
}

} // namespace

TEST_F(ClaimRecord, FirstAttachmentCreatesAZeroedRecordAndTheLastRemovesIt)
{
    EXPECT_EQ(gpu_used_record(), nullptr);
    attach_gpu_used();
    GpuUsedRecord* r = gpu_used_record();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(name_exists());
    EXPECT_EQ(r->attach_count, 1);
    EXPECT_EQ(r->free_count, 0);
    EXPECT_EQ(r->initialized, 0);
    EXPECT_EQ(free_slots(r), 32); // zero-filled: every slot reads 0 before the table is filled
    attach_gpu_used();             // already attached: nothing more
    EXPECT_EQ(gpu_used_record()->attach_count, 1);
    release_gpu_used();
    EXPECT_EQ(gpu_used_record(), nullptr);
    EXPECT_FALSE(name_exists());
    release_gpu_used(); // detached: does nothing
    EXPECT_EQ(gpu_used_record(), nullptr);
}

TEST_F(ClaimRecord, ClaimFillsTheTableTakesDevicesAndReleaseReturnsExactlyThem)
{
    attach_gpu_used();
    begin_gpu_claim(3);
    GpuUsedRecord* r = gpu_used_record();
    EXPECT_TRUE(holding_gpu_used_lock());
    EXPECT_EQ(r->initialized, 1);
    EXPECT_EQ(r->free_count, 3);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(r->slots[i], i < 3 ? i : -1) << i;
    EXPECT_TRUE(gpu_used_slot_free(2));
    EXPECT_FALSE(gpu_used_slot_free(3));
    claim_gpu(2);
    claim_gpu(0);
    unlock_gpu_used();
    EXPECT_FALSE(holding_gpu_used_lock());
    EXPECT_EQ(r->free_count, 1);
    EXPECT_EQ(r->slots[0], -1);
    EXPECT_EQ(r->slots[1], 1);
    EXPECT_EQ(r->slots[2], -1);
    EXPECT_EQ(claimed_devices(), (std::vector<std::int32_t>{2, 0}));
    attach_gpu_used(); // a second engine in this process: table marked for refilling only
    EXPECT_EQ(r->initialized, 0);
    EXPECT_EQ(r->attach_count, 1);
    EXPECT_EQ(r->free_count, 1);
    release_gpu_used();
    EXPECT_TRUE(claimed_devices().empty());
}

TEST_F(ClaimRecord, ReleaseReturnsClaimsWhileAnotherProcessKeepsTheRecord)
{
    attach_gpu_used();
    begin_gpu_claim(3);
    claim_gpu(1);
    unlock_gpu_used();
    const int status = release_observed_by_child(
        [](const GpuUsedRecord& r) { return r.free_count == 3 && r.slots[1] == 1 && r.attach_count == 1; });
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(claimed_devices().empty());
    EXPECT_FALSE(name_exists()); // the child was the last one attached
}

TEST_F(ClaimRecord, NoDeviceRefusesWithTheLockReleased)
{
    attach_gpu_used();
    EXPECT_THROW_MSG(begin_gpu_claim(0), std::runtime_error, "can't find gpu.");
    EXPECT_FALSE(holding_gpu_used_lock());
    EXPECT_EQ(gpu_used_record()->free_count, 0);
    // The lock is free again: another process can take it at once.
    const int status = in_child([] {
        attach_gpu_used();
        lock_gpu_used();
        unlock_gpu_used();
        release_gpu_used();
    });
    EXPECT_TRUE(WIFEXITED(status));
}

TEST_F(ClaimRecord, DevicesBeyondThirtyTwoSlotsAreIgnored)
{
    attach_gpu_used();
    begin_gpu_claim(40);
    EXPECT_EQ(gpu_used_record()->free_count, 32);
    EXPECT_EQ(free_slots(gpu_used_record()), 32);
    EXPECT_FALSE(gpu_used_slot_free(32));
    unlock_gpu_used();
}

TEST_F(ClaimRecord, ASecondProcessTakesOnlyTheFreeDevice)
{
    attach_gpu_used();
    begin_gpu_claim(2);
    claim_gpu(0);
    unlock_gpu_used();
    const int status = in_child([] {
        attach_gpu_used();
        begin_gpu_claim(2);
        if (gpu_used_slot_free(0) || !gpu_used_slot_free(1))
            _exit(5);
        claim_gpu(1);
        unlock_gpu_used();
        if (gpu_used_record()->free_count != 0)
            _exit(6);
        release_gpu_used();
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const GpuUsedRecord* r = gpu_used_record();
    EXPECT_EQ(r->free_count, 1);
    EXPECT_EQ(r->slots[0], -1);
    EXPECT_EQ(r->slots[1], 1);
    EXPECT_EQ(r->attach_count, 1);
}

TEST_F(ClaimRecord, FreeCountNeverExceedsTheFreeSlots)
{
    // Every attachment clears `initialized`, so a process that finds no GPU free refills
    // the table and takes a GPU another process holds; returning both claims must still
    // leave one free GPU, not two.
    attach_gpu_used();
    begin_gpu_claim(1);
    claim_gpu(0);
    unlock_gpu_used();
    const int child = in_child([] {
        attach_gpu_used();
        begin_gpu_claim(1);
        if (!gpu_used_slot_free(0))
            _exit(5);
        claim_gpu(0);
        unlock_gpu_used();
        release_gpu_used();
    });
    ASSERT_TRUE(WIFEXITED(child));
    ASSERT_EQ(WEXITSTATUS(child), 0);
    EXPECT_EQ(gpu_used_record()->free_count, 1);
    EXPECT_EQ(gpu_used_record()->slots[0], 0);
    const int status = release_observed_by_child(
        [](const GpuUsedRecord& r) { return r.free_count == 1 && r.slots[0] == 0 && r.attach_count == 1; });
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ClaimRecord, ReleaseWithoutClaimsTakesNoLock)
{
    attach_gpu_used();
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        attach_gpu_used();
        lock_gpu_used(); // held until the parent is done
        char c = 1;
        (void)!write(to_parent[1], &c, 1);
        (void)!read(to_child[0], &c, 1);
        unlock_gpu_used();
        release_gpu_used();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    release_gpu_used(); // would wait forever if it locked
    EXPECT_EQ(gpu_used_record(), nullptr);
    (void)!write(to_child[1], &c, 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
}

TEST_F(ClaimRecord, SignalReturnsTheGpusThenEndsTheProcessWithThatSignal)
{
    attach_gpu_used();
    begin_gpu_claim(2);
    unlock_gpu_used();
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        const int status = in_child([sig] {
            attach_gpu_used();
            begin_gpu_claim(2);
            claim_gpu(0);
            claim_gpu(1);
            // Signal while holding the lock: the handler releases it without locking again.
            std::raise(sig);
            _exit(7);
        });
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        const GpuUsedRecord* r = gpu_used_record();
        EXPECT_EQ(r->free_count, 2);
        EXPECT_EQ(r->slots[0], 0);
        EXPECT_EQ(r->slots[1], 1);
        EXPECT_EQ(r->attach_count, 1);
        lock_gpu_used(); // not left held by the dead process
        unlock_gpu_used();
    }
}

TEST_F(ClaimRecord, AKilledProcessLeavesNoStaleRecordOrLock)
{
    // Killed without clean-up while holding the lock and a claim, with nobody else attached.
    int status = in_child([] {
        attach_gpu_used();
        begin_gpu_claim(1);
        claim_gpu(0);
        std::raise(SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(name_exists());
    attach_gpu_used(); // alone: the record starts afresh
    GpuUsedRecord* r = gpu_used_record();
    EXPECT_EQ(r->attach_count, 1);
    EXPECT_EQ(r->free_count, 0);
    EXPECT_EQ(r->initialized, 0);
    begin_gpu_claim(1);
    EXPECT_TRUE(gpu_used_slot_free(0));
    unlock_gpu_used();

    // Killed while others stay attached: its lock does not block them.
    status = in_child([] {
        attach_gpu_used();
        lock_gpu_used();
        std::raise(SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    lock_gpu_used();
    EXPECT_TRUE(holding_gpu_used_lock());
    unlock_gpu_used();
}

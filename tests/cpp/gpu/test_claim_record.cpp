// The machine-wide claim record "GPU_USED": attachment counting, the slot table, claims
// and their return, several processes (fork), the bounded wait for a GPU, the clean-up
// signal handler, and the record's lifetime (it goes with its last attached process, also
// a killed one). Children that could hang run under an alarm.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Core/QuantumMachine/GPU/Host/GpuUsedRecord.hpp"
#include "TestUtil.hpp"
#include "gpu/ChildProcess.hpp"

namespace {

using gpu_test::in_child;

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
        set_gpu_claim_wait(kGpuClaimWait);
        shm_unlink(name.c_str());
        shm_unlink((name + ".guard").c_str());
        set_gpu_used_name(default_gpu_used_name());
    }
    bool name_exists() const
    {
        const int fd = shm_open(name.c_str(), O_RDONLY, 0);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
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

// Wait status of a child that attaches with a 50 ms claim wait and must give up with "no
// free gpu.", attached to nothing (and, with `no_engines`, counting no engine) and with no
// signal handlers; exit 5, 6 or 7 names what went wrong.
int attach_gives_up_in_child(bool no_engines)
{
    return in_child([no_engines] {
        alarm(20);
        set_gpu_claim_wait(std::chrono::milliseconds(50));
        try {
            attach_gpu_used();
            _exit(5);
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()) != "no free gpu.")
                _exit(6);
        }
        if (gpu_used_record() != nullptr || (no_engines && attached_gpu_engines() != 0) ||
            gpu_signal_handler_installed(SIGTERM))
            _exit(7);
    });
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
    attach_gpu_used();             // a second engine of this process: no second attachment
    EXPECT_EQ(gpu_used_record()->attach_count, 1);
    EXPECT_EQ(attached_gpu_engines(), 2);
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
    attach_gpu_used(); // a second engine in this process: the table stays as it is
    EXPECT_EQ(r->initialized, 1);
    EXPECT_EQ(r->attach_count, 1);
    EXPECT_EQ(r->free_count, 1);
    begin_gpu_claim(3);
    EXPECT_EQ(r->free_count, 1);
    EXPECT_EQ(r->slots[0], -1);
    unlock_gpu_used();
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

TEST_F(ClaimRecord, NoDoubleClaimASecondProcessWaitsBoundedlyThenGivesUp)
{
    // The table is filled once per record lifetime: a second process that attaches while
    // the only GPU is claimed must not refill it and take that GPU.
    attach_gpu_used();
    begin_gpu_claim(1);
    claim_gpu(0);
    unlock_gpu_used();
    const int child = in_child([] {
        alarm(20);
        set_gpu_claim_wait(std::chrono::milliseconds(50));
        attach_gpu_used();
        try {
            begin_gpu_claim(1);
            _exit(5); // took the parent's GPU
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()) != "no free gpu.")
                _exit(6);
        }
        if (holding_gpu_used_lock() || gpu_used_slot_free(0) || gpu_used_record()->free_count != 0)
            _exit(7);
        release_gpu_used();
    });
    ASSERT_TRUE(WIFEXITED(child)) << child;
    EXPECT_EQ(WEXITSTATUS(child), 0);
    EXPECT_EQ(gpu_used_record()->free_count, 0);
    EXPECT_EQ(gpu_used_record()->slots[0], -1);
    EXPECT_EQ(gpu_used_record()->initialized, 1);
    const int status = release_observed_by_child(
        [](const GpuUsedRecord& r) { return r.free_count == 1 && r.slots[0] == 0 && r.attach_count == 1; });
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ClaimRecord, TheWaitForABusyLockIsBoundedToo)
{
    attach_gpu_used();
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        attach_gpu_used();
        lock_gpu_used(); // held, as by a stalled or hostile user of the record
        char c = 1;
        (void)!write(to_parent[1], &c, 1);
        (void)!read(to_child[0], &c, 1);
        unlock_gpu_used();
        release_gpu_used();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    // In a child under an alarm: a wait without bound ends there by SIGALRM, not in a hang.
    const int waiter = gpu_test::in_child_within(5, [] {
        set_gpu_claim_wait(std::chrono::milliseconds(50));
        attach_gpu_used(); // a forked child starts detached
        try {
            begin_gpu_claim(1);
            _exit(5);
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()) != "no free gpu.")
                _exit(6);
        }
        if (holding_gpu_used_lock())
            _exit(7);
    });
    EXPECT_TRUE(WIFEXITED(waiter) && WEXITSTATUS(waiter) == 0) << gpu_test::wait_status_text(waiter);
    (void)!write(to_child[1], &c, 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    begin_gpu_claim(1); // free again
    EXPECT_TRUE(gpu_used_slot_free(0));
    unlock_gpu_used();
}

TEST_F(ClaimRecord, AKilledHoldersClaimsAreRecovered)
{
    attach_gpu_used();
    begin_gpu_claim(2);
    unlock_gpu_used();
    const int status = in_child([] {
        attach_gpu_used();
        begin_gpu_claim(2);
        claim_gpu(1);
        claim_gpu(0);
        unlock_gpu_used();
        std::raise(SIGKILL); // no clean-up at all
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    GpuUsedRecord* r = gpu_used_record();
    EXPECT_EQ(r->free_count, 0); // nobody has looked yet
    begin_gpu_claim(2);
    EXPECT_EQ(r->free_count, 2);
    EXPECT_TRUE(gpu_used_slot_free(0));
    EXPECT_TRUE(gpu_used_slot_free(1));
    claim_gpu(0);
    unlock_gpu_used();
    // A live holder's claim is not taken for abandoned.
    begin_gpu_claim(2);
    EXPECT_FALSE(gpu_used_slot_free(0));
    EXPECT_EQ(r->free_count, 1);
    unlock_gpu_used();
}

TEST_F(ClaimRecord, ADeadProcessesClaimsComeBackWhileOtherGpusAreFree)
{
    // Two GPUs; a process claims some and is killed. The next claim must see every GPU the
    // dead process held, also when a GPU was free anyway (a plan may need them all).
    for (const std::vector<std::int32_t>& held : {std::vector<std::int32_t>{0}, {1}, {1, 0}}) {
        SCOPED_TRACE(testing::PrintToString(held));
        attach_gpu_used();
        begin_gpu_claim(2);
        unlock_gpu_used();
        const int status = in_child([&held] {
            alarm(20);
            attach_gpu_used();
            begin_gpu_claim(2);
            for (std::int32_t d : held)
                claim_gpu(d);
            unlock_gpu_used();
            std::raise(SIGKILL);
        });
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_EQ(WTERMSIG(status), SIGKILL);
        GpuUsedRecord* r = gpu_used_record();
        EXPECT_EQ(r->free_count, 2 - int(held.size())); // nobody has looked yet
        begin_gpu_claim(2);
        EXPECT_EQ(r->free_count, 2);
        EXPECT_TRUE(gpu_used_slot_free(0));
        EXPECT_TRUE(gpu_used_slot_free(1));
        unlock_gpu_used();
        release_gpu_used();
    }
}

TEST_F(ClaimRecord, AStoppedGuardHolderBlocksNeitherAttachingNorDetaching)
{
    // A process attached before the guard was taken, with a claim.
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    attach_gpu_used();
    begin_gpu_claim(2);
    unlock_gpu_used();
    const pid_t attached = fork();
    if (attached == 0) {
        alarm(20); // an unbounded wait for the guard ends in SIGALRM
        set_gpu_claim_wait(std::chrono::milliseconds(50));
        attach_gpu_used();
        begin_gpu_claim(2);
        claim_gpu(1);
        unlock_gpu_used();
        char c = 1;
        (void)!write(to_parent[1], &c, 1);
        (void)!read(to_child[0], &c, 1);
        alarm(20); // counted from here: the attaching child may have taken its own 20 s
        release_gpu_used(); // detaching wants the guard too
        _exit(gpu_used_record() == nullptr ? 0 : 5);
    }
    char c = 0;
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    const pid_t holder = gpu_test::stopped_lock_holder(name + ".guard");
    ASSERT_GT(holder, 0);

    // Attaching gives up after the claim wait, attached to nothing and with no handlers.
    const int attaching = attach_gives_up_in_child(true);
    // Detaching returns the claim and ends.
    (void)!write(to_child[1], &c, 1);
    int detaching = 0;
    waitpid(attached, &detaching, 0);
    gpu_test::end_process(holder);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]})
        close(fd);
    EXPECT_TRUE(WIFEXITED(attaching) && WEXITSTATUS(attaching) == 0) << "attaching: wait status " << attaching;
    EXPECT_TRUE(WIFEXITED(detaching) && WEXITSTATUS(detaching) == 0) << "detaching: wait status " << detaching;
    const GpuUsedRecord* r = gpu_used_record();
    EXPECT_EQ(r->attach_count, 1);
    EXPECT_EQ(r->free_count, 2);
    EXPECT_EQ(r->slots[1], 1);
}

TEST_F(ClaimRecord, AStoppedHolderOfTheRecordsOwnFlockDoesNotBlockAttaching)
{
    // A record left by a killed process, nobody attached, and a process that holds the
    // record's flock exclusively and is stopped: attaching gives up after the claim wait.
    const int killed = in_child([] {
        attach_gpu_used();
        std::raise(SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(killed));
    const pid_t holder = gpu_test::stopped_lock_holder(name);
    ASSERT_GT(holder, 0);
    const int attaching = attach_gives_up_in_child(false);
    gpu_test::end_process(holder);
    EXPECT_TRUE(WIFEXITED(attaching) && WEXITSTATUS(attaching) == 0) << "wait status " << attaching;
    attach_gpu_used(); // the holder gone: the record starts afresh
    EXPECT_EQ(gpu_used_record()->attach_count, 1);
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
    for (bool holding : {true, false}) {
        SCOPED_TRACE(holding);
        const int status = in_child([holding] {
            alarm(20);
            attach_gpu_used();
            begin_gpu_claim(2);
            claim_gpu(0);
            claim_gpu(1);
            if (!holding)
                unlock_gpu_used();
            std::raise(SIGTERM);
            _exit(7);
        });
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
        const GpuUsedRecord* r = gpu_used_record();
        if (holding) { // returned by the handler itself
            EXPECT_EQ(r->free_count, 2);
            EXPECT_EQ(r->slots[0], 0);
            EXPECT_EQ(r->slots[1], 1);
        }
        EXPECT_EQ(r->attach_count, 1);
        begin_gpu_claim(2); // a dead holder's lock and claims are not kept
        EXPECT_EQ(r->free_count, 2);
        EXPECT_TRUE(gpu_used_slot_free(0));
        EXPECT_TRUE(gpu_used_slot_free(1));
        unlock_gpu_used();
    }
}

TEST_F(ClaimRecord, ASignalInsideTheLockWindowDoesNotHang)
{
    // The lock taken but the holding flag not yet set (or already cleared before the
    // unlock): the handler must neither wait for the lock nor spin.
    attach_gpu_used();
    begin_gpu_claim(2);
    unlock_gpu_used();
    const int status = in_child([] {
        alarm(10); // a hang ends in SIGALRM instead of SIGTERM
        attach_gpu_used();
        begin_gpu_claim(2);
        claim_gpu(1);
        unlock_gpu_used();
        // The record's lock taken through another descriptor: held, but not by the claim code.
        const int fd = shm_open(gpu_used_name().c_str(), O_RDWR, 0);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = offsetof(GpuUsedRecord, lock);
        fl.l_len = sizeof(GpuUsedRecord::lock);
        if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0)
            _exit(8);
        std::raise(SIGTERM);
        _exit(7);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    begin_gpu_claim(2);
    EXPECT_EQ(gpu_used_record()->free_count, 2);
    EXPECT_TRUE(gpu_used_slot_free(1));
    unlock_gpu_used();
}

namespace {
volatile std::sig_atomic_t g_seen = 0;
void count_signal(int) { g_seen = g_seen + 1; }
} // namespace

TEST_F(ClaimRecord, SigintAndForeignHandlersAreLeftAlone)
{
    // SIGINT keeps its owner's handler (one that returns, as the interpreter's does); a
    // signal someone else handles or ignores does not release the GPUs of a process that
    // goes on computing.
    const int status = in_child([] {
        alarm(20);
        struct sigaction sa {};
        sa.sa_handler = count_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGABRT, &sa, nullptr);
        signal(SIGTERM, SIG_IGN);
        attach_gpu_used();
        begin_gpu_claim(2);
        claim_gpu(0);
        unlock_gpu_used();
        if (gpu_signal_handler_installed(SIGINT) || gpu_signal_handler_installed(SIGTERM))
            _exit(5);
        if (!gpu_signal_handler_installed(SIGABRT))
            _exit(6);
        struct sigaction cur {};
        sigaction(SIGINT, nullptr, &cur);
        if (cur.sa_handler != count_signal)
            _exit(8);
        std::raise(SIGINT);
        std::raise(SIGABRT); // handled by the earlier handler through ours
        std::raise(SIGTERM);
        if (g_seen != 2)
            _exit(9);
        if (gpu_used_record() == nullptr || claimed_devices() != std::vector<std::int32_t>{0} ||
            gpu_used_record()->slots[0] != -1)
            _exit(10);
        release_gpu_used();
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ClaimRecord, HandlersGoWithTheLastEngine)
{
    const int status = in_child([] {
        struct sigaction sa {};
        sa.sa_handler = count_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        attach_gpu_used();
        attach_gpu_used(); // two engines
        if (!gpu_signal_handler_installed(SIGTERM) || !gpu_signal_handler_installed(SIGSEGV))
            _exit(5);
        release_gpu_claims({});
        if (!gpu_signal_handler_installed(SIGTERM) || gpu_used_record() == nullptr)
            _exit(6);
        release_gpu_claims({});
        if (gpu_signal_handler_installed(SIGTERM) || gpu_signal_handler_installed(SIGSEGV) || gpu_used_record())
            _exit(7);
        struct sigaction cur {};
        sigaction(SIGTERM, nullptr, &cur);
        if (cur.sa_handler != count_signal)
            _exit(8);
        sigaction(SIGSEGV, nullptr, &cur);
        if (cur.sa_handler != SIG_DFL)
            _exit(9);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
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

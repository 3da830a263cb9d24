// The claim record from several threads of one process: engines built and destroyed on
// many threads at once, and a fork while another thread is attaching. Every scenario runs
// in a child process under an alarm, with a record of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Core/QuantumMachine/GPU/DeviceQPU.hpp"
#include "Core/QuantumMachine/GPU/Host/GpuUsedRecord.hpp"
#include "gpu/ChildProcess.hpp"
#include "gpu/HostGpuInUse.hpp"

using gpu_test::HostGpu;
using gpu_test::in_child_within;
using gpu_test::Signal;
using gpu_test::wait_status_text;

namespace {

// True when one of this process's descriptors refers to the shared-memory object `name`.
bool descriptor_open_on(const std::string& name)
{
    const std::string target = "/dev/shm" + name;
    bool found = false;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(d)) {
            char buf[512];
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
            if (n > 0 && std::string(buf, std::size_t(n)) == target)
                found = true;
        }
        closedir(d);
    }
    return found;
}

} // namespace

TEST(ClaimThreads, EnginesOnEightThreadsNeitherCrashNorShareAGpu)
{
    zv_gpu::HostGpuOptions o;
    o.devices = 8;
    o.device_bytes = zv_gpu::host_device_bytes(64);
    HostGpu gpu(o);
    const int status = in_child_within(60, [] {
        std::atomic<int> in_use[8] = {};
        std::atomic<int> failures{0}, shared{0}, wrong{0};
        std::vector<std::thread> threads;
        for (int k = 0; k < 8; ++k)
            threads.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    try {
                        DeviceQPU e;
                        e.init_state(3);
                        const int d = e.partitions().at(0).first;
                        if (in_use[d].fetch_add(1) != 0)
                            shared.fetch_add(1);
                        e.apply_gate(5, {}, {2}, 1, false); // X on qubit 2: |100>
                        DeviceQPU::amp_vector psi;
                        e.get_state(psi);
                        if (psi.size() != 8 || psi[4] != DeviceQPU::amp_t(1.0))
                            wrong.fetch_add(1);
                        in_use[d].fetch_sub(1);
                    } catch (...) {
                        failures.fetch_add(1);
                    }
                }
            });
        for (std::thread& t : threads)
            t.join();
        // Every engine of every thread got a GPU of its own, and the process is detached.
        const bool detached = gpu_used_record() == nullptr && claimed_devices().empty();
        _exit((failures ? 1 : 0) | (shared ? 2 : 0) | (wrong ? 4 : 0) | (detached ? 0 : 8));
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << wait_status_text(status) << " (bits: 1 an engine failed, 2 a GPU shared, 4 a wrong state, 8 not detached)";
}

TEST(ClaimThreads, AForkDuringAttachLeavesNoClaimAliveInTheChild)
{
    HostGpu gpu(gpu_test::split_over(1));
    // A record left by a killed process: nobody attached, so attaching checks for others.
    const int killed = in_child_within(20, [] {
        attach_gpu_used();
        std::raise(SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(killed)) << wait_status_text(killed);
    const std::string name = gpu.name;

    // A process that holds the record's flock exclusively until told to let go, so an
    // attach waits inside the guard with the record open.
    Signal held, let_go;
    const pid_t holder = fork();
    if (holder == 0) {
        alarm(30);
        held.sender();
        let_go.receiver();
        const int fd = shm_open(name.c_str(), O_RDWR, 0);
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            _exit(1);
        held.send();
        let_go.wait();
        _exit(0);
    }
    held.receiver();
    let_go.sender();
    ASSERT_TRUE(held.wait());

    Signal claimed;
    int child_alive[2];
    ASSERT_EQ(pipe(child_alive), 0);
    const pid_t attacher = fork();
    if (attacher == 0) {
        alarm(30);
        claimed.sender();
        close(child_alive[1]);
        std::thread attaching([] { attach_gpu_used(); });
        while (!descriptor_open_on(name)) // the attaching thread is inside the guard
            usleep(1000);
        std::thread releasing([&] {
            usleep(100000);
            let_go.send();
        });
        const pid_t grandchild = fork(); // outlives this process
        if (grandchild == 0) {
            alarm(20);
            char c;
            (void)!read(child_alive[0], &c, 1); // until the test ends
            _exit(0);
        }
        attaching.join();
        releasing.join();
        begin_gpu_claim(1);
        claim_gpu(0);
        unlock_gpu_used();
        claimed.send();
        for (;;)
            pause();
    }
    claimed.receiver();
    close(child_alive[0]);
    const bool did_claim = claimed.wait();
    kill(attacher, SIGKILL);
    int status = 0;
    waitpid(attacher, &status, 0);
    waitpid(holder, &status, 0);
    ASSERT_TRUE(did_claim);

    // The killed process's GPU is free for the next claimer although the grandchild lives.
    const int claimer = in_child_within(20, [] {
        set_gpu_claim_wait(std::chrono::milliseconds(1000));
        attach_gpu_used();
        try {
            begin_gpu_claim(1);
        } catch (const std::exception&) {
            _exit(5);
        }
        const bool free0 = gpu_used_slot_free(0);
        unlock_gpu_used();
        release_gpu_used();
        _exit(free0 ? 0 : 6);
    });
    close(child_alive[1]); // the grandchild ends
    EXPECT_TRUE(WIFEXITED(claimer) && WEXITSTATUS(claimer) == 0) << wait_status_text(claimer);
    shm_unlink(name.c_str());
}

// A process attached with its watcher waiting forks; the child makes and destroys engines
// one after the other (each attaches, claims, gives back and detaches, starting and stopping
// a watcher of its own). No child may hang or get another GPU than the free one.
TEST(ClaimThreads, AForkedChildMakesAndDestroysEnginesInARow)
{
    HostGpu gpu(gpu_test::split_over(2));
    const int status = in_child_within(90, [] {
        int hung = 0, wrong = 0;
        for (int round = 0; round < 30 && !hung; ++round) {
            {
                DeviceQPU before; // the watcher starts and stops once
                before.init_state(2);
            }
            DeviceQPU held; // attached: the watcher waits
            held.init_state(2);
            usleep(useconds_t(10000 + 7000 * (round % 5))); // forks at several points of its wait
            const int child = gpu_test::in_child_within(2, [] {
                for (int k = 0; k < 4; ++k) {
                    DeviceQPU e;
                    e.init_state(2);
                    if (e.partitions().at(0).first != 1)
                        _exit(1);
                }
            });
            hung += WIFSIGNALED(child) && WTERMSIG(child) == SIGALRM;
            wrong += !WIFEXITED(child) || WEXITSTATUS(child) != 0;
        }
        release_gpu_used();
        _exit(hung ? 1 : wrong ? 2 : 0);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << wait_status_text(status) << " (1: a forked child hung, 2: a forked child failed)";
}

// Every bounded wait of the claim record, on its own: while something it waits for stays
// taken, the operation gives up after the claim wait (50 ms here) with its documented
// result, and while that thing is taken only briefly (released 300 ms after the operation
// starts), the operation waits for it and succeeds. A wait made zero fails the second case;
// a wait made unbounded fails the first by its alarm, within seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Core/QuantumMachine/GPU/Host/GpuUsedRecord.hpp"
#include "gpu/ChildProcess.hpp"

using gpu_test::in_child;
using gpu_test::Signal;
using gpu_test::wait_status_text;

namespace {

// Something taken by another process (or by another thread of this one) until released.
class Holder {
public:
    Holder(std::function<bool()> take, std::function<void()> give_back, bool as_thread)
    {
        if (as_thread) {
            m_thread = std::thread([=] {
                if (take())
                    m_ready.send();
                m_release.wait();
                give_back();
            });
            m_held = m_ready.wait();
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            alarm(30);
            m_ready.sender();
            m_release.receiver();
            if (!take())
                _exit(1);
            m_ready.send();
            m_release.wait();
            give_back();
            _exit(0);
        }
        m_ready.receiver();
        m_release.sender();
        m_held = m_ready.wait();
    }
    ~Holder() { release(); }
    bool held() const { return m_held; }
    void release()
    {
        if (m_done)
            return;
        m_done = true;
        m_release.send();
        if (m_thread.joinable())
            m_thread.join();
        if (m_pid > 0) {
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }

private:
    Signal m_ready, m_release;
    std::thread m_thread;
    pid_t m_pid = -1;
    bool m_held = false;
    bool m_done = false;
};

bool flock_object(const std::string& object)
{
    const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT, 0600);
    return fd >= 0 && flock(fd, LOCK_EX) == 0; // kept until the holder ends
}

bool raises_no_free_gpu(const std::function<void()>& op)
{
    try {
        op();
    } catch (const std::runtime_error& e) {
        return std::string(e.what()) == "no free gpu.";
    }
    return false;
}

int raw_slot(const std::string& name, int d)
{
    std::int32_t v = -99;
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd >= 0) {
        (void)!pread(fd, &v, sizeof v, offsetof(GpuUsedRecord, slots) + sizeof v * d);
        close(fd);
    }
    return v;
}

bool name_exists(const std::string& name)
{
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

// This process attached, with GPU 0 of one claimed.
void attach_and_claim_gpu0()
{
    attach_gpu_used();
    begin_gpu_claim(1);
    claim_gpu(0);
    unlock_gpu_used();
}

// One bounded wait: what is held, the operation, and what the operation must have done
// when it gave up or when it could wait. Each returns false on failure.
struct WaitCase {
    const char* name;
    std::function<void(const std::string&)> before; // in the operating process
    std::function<Holder*(const std::string&)> hold;
    std::function<bool(const std::string&)> gave_up;
    std::function<bool(const std::string&)> waited;
};

Holder* other_process_holds_the_lock(const std::string&)
{
    return new Holder([] { attach_gpu_used(); lock_gpu_used(); return true; },
                      [] { unlock_gpu_used(); release_gpu_used(); }, false);
}

const WaitCase kWaits[] = {
    {"GuardOnAttach", nullptr,
     [](const std::string& n) { return new Holder([n] { return flock_object(n + ".guard"); }, [] {}, false); },
     [](const std::string&) { return raises_no_free_gpu(attach_gpu_used) && gpu_used_record() == nullptr; },
     [](const std::string&) {
         attach_gpu_used();
         return gpu_used_record() != nullptr;
     }},
    {"RecordFlockOnAttach",
     [](const std::string&) { // a record left by a killed process
         in_child([] {
             attach_gpu_used();
             std::raise(SIGKILL);
         });
     },
     [](const std::string& n) { return new Holder([n] { return flock_object(n); }, [] {}, false); },
     [](const std::string&) { return raises_no_free_gpu(attach_gpu_used) && gpu_used_record() == nullptr; },
     [](const std::string&) {
         attach_gpu_used();
         return gpu_used_record() != nullptr;
     }},
    {"GuardOnDetach", [](const std::string&) { attach_and_claim_gpu0(); },
     [](const std::string& n) { return new Holder([n] { return flock_object(n + ".guard"); }, [] {}, false); },
     [](const std::string&) { // detached, the name kept
         release_gpu_used();
         return gpu_used_record() == nullptr;
     },
     [](const std::string& n) { // the last one attached removes the name
         release_gpu_used();
         return gpu_used_record() == nullptr && !name_exists(n);
     }},
    {"RecordLockOnClaim", [](const std::string&) { attach_gpu_used(); }, other_process_holds_the_lock,
     [](const std::string&) { return raises_no_free_gpu([] { begin_gpu_claim(1); }) && !holding_gpu_used_lock(); },
     [](const std::string&) {
         begin_gpu_claim(1);
         const bool ok = holding_gpu_used_lock() && gpu_used_slot_free(0);
         unlock_gpu_used();
         return ok;
     }},
    {"NoFreeGpuOnClaim", [](const std::string&) { attach_gpu_used(); },
     [](const std::string&) { return new Holder([] { attach_and_claim_gpu0(); return true; }, release_gpu_used, false); },
     [](const std::string&) { return raises_no_free_gpu([] { begin_gpu_claim(1); }) && !holding_gpu_used_lock(); },
     [](const std::string&) {
         begin_gpu_claim(1);
         const bool ok = gpu_used_slot_free(0);
         unlock_gpu_used();
         return ok;
     }},
    {"RecordLockOnRelease",
     [](const std::string&) {
         attach_and_claim_gpu0();
         attach_gpu_used(); // a second engine keeps the record while the first one goes
     },
     other_process_holds_the_lock,
     [](const std::string&) { // the claim given up without the lock
         release_gpu_claims({0});
         return claimed_devices().empty() && attached_gpu_engines() == 1;
     },
     [](const std::string& n) { // returned into the record under the lock
         release_gpu_claims({0});
         return claimed_devices().empty() && raw_slot(n, 0) == 0;
     }},
    {"OtherThreadOnClaim", [](const std::string&) { attach_gpu_used(); },
     [](const std::string&) {
         return new Holder([] { attach_gpu_used(); lock_gpu_used(); return true; },
                           [] { unlock_gpu_used(); release_gpu_claims({}); }, true);
     },
     [](const std::string&) { return raises_no_free_gpu([] { begin_gpu_claim(1); }) && !holding_gpu_used_lock(); },
     [](const std::string&) {
         begin_gpu_claim(1);
         const bool ok = holding_gpu_used_lock() && gpu_used_slot_free(0);
         unlock_gpu_used();
         return ok;
     }},
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class ClaimWaits : public ::testing::TestWithParam<std::tuple<WaitCase, bool>> {
protected:
    void SetUp() override
    {
        static int counter = 0;
        name = "/zv_claim_wait_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    }
    void TearDown() override
    {
        shm_unlink(name.c_str());
        shm_unlink((name + ".guard").c_str());
    }
    std::string name;
};

} // namespace

TEST_P(ClaimWaits, GivesUpWhileHeldAndWaitsWhileHeldBriefly)
{
    const WaitCase& c = std::get<0>(GetParam());
    const bool briefly = std::get<1>(GetParam());
    const std::string n = name;
    const int status = in_child([&] {
        alarm(briefly ? 15 : 5);
        set_gpu_used_name(n);
        if (!briefly)
            set_gpu_claim_wait(std::chrono::milliseconds(50));
        if (c.before)
            c.before(n);
        Holder* h = c.hold(n);
        if (!h->held())
            _exit(3);
        std::thread releasing;
        if (briefly)
            releasing = std::thread([h] {
                usleep(300000);
                h->release();
            });
        const bool ok = briefly ? c.waited(n) : c.gave_up(n);
        if (releasing.joinable())
            releasing.join();
        delete h;
        release_gpu_used();
        _exit(ok ? 0 : 4);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << wait_status_text(status) << (briefly ? " (4: did not wait)" : " (4: wrong result, signal 14: no bound)");
}

INSTANTIATE_TEST_SUITE_P(Each, ClaimWaits, ::testing::Combine(::testing::ValuesIn(kWaits), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<WaitCase, bool>>& i) {
                             return std::string(std::get<0>(i.param).name) +
                                    (std::get<1>(i.param) ? "_HeldBriefly" : "_HeldThroughout");
                         });

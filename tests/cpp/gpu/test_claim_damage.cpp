// The claim record against writers that do not follow it: slot words set free while a live
// process holds the slot, a record truncated, extended or overwritten, and objects of the
// record's name that belong to another user. Every scenario runs in a child process under
// an alarm, with a record of its own; the record is read and written here through a
// descriptor of the test's own, never through the engine's view.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Core/QuantumMachine/GPU/DeviceQPU.hpp"
#include "Core/QuantumMachine/GPU/Host/GpuUsedRecord.hpp"
#include "gpu/ChildProcess.hpp"
#include "gpu/HostGpuInUse.hpp"

using gpu_test::exited_zero;
using gpu_test::HostGpu;
using gpu_test::in_child;
using gpu_test::in_child_within;
using gpu_test::scenario_in_child;
using gpu_test::Signal;

namespace {

constexpr std::uint64_t kSmall = 4; // 16 amplitudes: one GPU of split_over(2) holds them

// Two devices, each with room for one state of 2^kSmall amplitudes or, with `roomy`, for
// several (with their gate buffers).
zv_gpu::HostGpuOptions two_small_gpus(bool roomy = false)
{
    zv_gpu::HostGpuOptions o;
    o.devices = 2;
    o.device_bytes = zv_gpu::host_device_bytes(roomy ? 1 << 12 : 1 << kSmall);
    return o;
}

// The record as another process sees it: its bytes (zero beyond the end) and its size.
struct Raw {
    GpuUsedRecord r{};
    off_t size = -1;
};
Raw read_raw(const std::string& name)
{
    Raw raw;
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return raw;
    struct stat st {};
    if (fstat(fd, &st) == 0)
        raw.size = st.st_size;
    (void)!pread(fd, &raw.r, sizeof raw.r, 0);
    close(fd);
    return raw;
}

// A sound record with two devices: `free` of them free, the others claimed.
bool sound_with(const Raw& raw, int slot0, int slot1)
{
    const int n = (slot0 >= 0) + (slot1 >= 0);
    return raw.size == off_t(sizeof(GpuUsedRecord)) && raw.r.initialized == 1 && raw.r.slots[0] == slot0 &&
           raw.r.slots[1] == slot1 && raw.r.free_count == n;
}

// The device of a new engine's single partition for a state of kSmall qubits, or -1 when
// its init_state throws `what`.
int new_engine_device(std::string* what = nullptr)
{
    return gpu_test::new_engine_device(kSmall, what);
}

struct Damage {
    const char* name;
    void (*apply)(int fd);
};

void garbage(int fd, off_t at, std::size_t bytes)
{
    std::mt19937 rng(1234);
    std::string junk(bytes, '\0');
    for (char& c : junk)
        c = char(rng() | 0x81); // never a valid slot word, flag or count
    (void)!pwrite(fd, junk.data(), junk.size(), at);
}

const Damage kDamages[] = {
    {"TruncatedToZero", [](int fd) { (void)!ftruncate(fd, 0); }},
    {"TruncatedInsideTheSlots", [](int fd) { (void)!ftruncate(fd, 100); }},
    {"Extended", [](int fd) { (void)!ftruncate(fd, 4096); }},
    {"AllGarbage", [](int fd) { garbage(fd, 0, sizeof(GpuUsedRecord)); }},
    {"LockBytesGarbage", [](int fd) { garbage(fd, offsetof(GpuUsedRecord, lock), sizeof(GpuUsedRecord::lock)); }},
    {"SlotWordsOutOfRange",
     [](int fd) {
         const std::int32_t words[2] = {7, -5};
         (void)!pwrite(fd, words, sizeof words, offsetof(GpuUsedRecord, slots));
     }},
};

void damage(const std::string& name, const Damage& d)
{
    const int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd >= 0) {
        d.apply(fd);
        close(fd);
    }
}

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class ClaimDamage : public ::testing::TestWithParam<Damage> {};

} // namespace

TEST(ClaimSlots, ASlotWhoseLockALiveProcessHoldsIsNeverHandedOut)
{
    for (bool same_process : {false, true}) {
        SCOPED_TRACE(same_process ? "claimer in the holder's process" : "claimer in another process");
        HostGpu gpu(two_small_gpus(true)); // memory is no reason not to pick GPU 0 again
        const std::string name = gpu.name;
        const int status = in_child_within(20, [&] {
            DeviceQPU a;
            a.init_state(kSmall);
            if (a.partitions().at(0).first != 0)
                _exit(3);
            // Another writer marks every slot free.
            const int fd = shm_open(name.c_str(), O_RDWR, 0);
            GpuUsedRecord r{};
            (void)!pread(fd, &r, sizeof r, 0);
            r.slots[0] = 0;
            r.slots[1] = 1;
            r.free_count = 2;
            (void)!pwrite(fd, &r, sizeof r, 0);
            close(fd);
            int device = -1;
            if (same_process) {
                device = new_engine_device();
            } else {
                const int b = in_child([] { _exit(new_engine_device() + 10); });
                device = WIFEXITED(b) ? WEXITSTATUS(b) - 10 : -2;
            }
            if (device != 1)
                _exit(4);
            // The record says again that GPU 0 is taken.
            if (!sound_with(read_raw(name), -1, 1))
                _exit(5);
        });
        EXPECT_TRUE(exited_zero(status)) << " (4: GPU 0 handed out twice, 5: record not repaired)";
    }
}

TEST(ClaimSlots, ASlotLockedElsewhereAfterThePlanIsNotTaken)
{
    HostGpu gpu(two_small_gpus());
    const std::string name = gpu.name;
    const int status = in_child_within(20, [&] {
        attach_gpu_used();
        begin_gpu_claim(2); // slot 0 free
        // Another process takes slot 0's lock without the record's lock.
        Signal locked, done;
        const pid_t other = fork();
        if (other == 0) {
            locked.sender();
            done.receiver();
            const int fd = shm_open(name.c_str(), O_RDWR, 0);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = offsetof(GpuUsedRecord, slots);
            fl.l_len = sizeof(std::int32_t);
            if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0)
                _exit(1);
            locked.send();
            done.wait();
            _exit(0);
        }
        locked.receiver();
        done.sender();
        if (!locked.wait())
            _exit(3);
        int result = 0;
        try {
            claim_gpu(0);
            result = 4;
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()) != "no free gpu.")
                result = 5;
        }
        if (result == 0 && (!claimed_devices().empty() || !holding_gpu_used_lock()))
            result = 6;
        unlock_gpu_used();
        done.send();
        int st = 0;
        waitpid(other, &st, 0);
        release_gpu_used();
        _exit(result);
    });
    EXPECT_TRUE(exited_zero(status)) << " (4: the slot taken, 5: another error, 6: claims or lock wrong)";
}

TEST_P(ClaimDamage, WithNobodyHoldingAGpuTheRecordIsRebuilt)
{
    HostGpu gpu(two_small_gpus());
    const std::string name = gpu.name;
    const Damage d = GetParam();
    const int status = scenario_in_child(gpu, 20, [&] {
        attach_gpu_used(); // keeps the record while engines come and go
        if (new_engine_device() != 0)
            _exit(3);
        damage(name, d);
        std::string what;
        if (new_engine_device(&what) != 0)
            _exit(4);
        {
            DeviceQPU e;
            e.init_state(kSmall);
            if (!sound_with(read_raw(name), -1, 1))
                _exit(5);
        }
        release_gpu_used();
    });
    EXPECT_TRUE(exited_zero(status)) << " (4: no GPU after the damage, 5: record not rebuilt)";
}

TEST_P(ClaimDamage, WhileAGpuIsHeldClaimsAreRefusedAndTheHolderIsUnharmed)
{
    HostGpu gpu(two_small_gpus());
    const std::string name = gpu.name;
    const Damage d = GetParam();
    const int status = scenario_in_child(gpu, 20, [&] {
        set_gpu_claim_wait(std::chrono::milliseconds(300)); // a refused claim waits this long
        attach_gpu_used(); // keeps the record while engines come and go
        Signal held, go;
        const pid_t holder = fork();
        if (holder == 0) {
            held.sender();
            go.receiver();
            int failed = 0;
            {
                DeviceQPU e;
                e.init_state(kSmall);
                if (e.partitions().at(0).first != 0)
                    failed |= 1;
                held.send();
                go.wait();
                e.init_state(kSmall); // the same size: touches no claim
                e.apply_gate(5, {}, {0}, 1, false);
                DeviceQPU::amp_vector psi;
                e.get_state(psi);
                if (psi.size() != 16 || psi[1] != DeviceQPU::amp_t(1.0))
                    failed |= 2;
            } // returns its GPU to a damaged record
            if (new_engine_device() < 0) // nobody holds a GPU now: rebuilt
                failed |= 4;
            _exit(failed);
        }
        held.receiver();
        go.sender();
        if (!held.wait())
            _exit(3);
        damage(name, d);
        std::string what;
        const int device = new_engine_device(&what); // the holder's slot lock stands
        go.send();
        int hs = 0;
        waitpid(holder, &hs, 0);
        if (device != -1 || what != "no free gpu.")
            _exit(4);
        if (!WIFEXITED(hs))
            _exit(100 + (WIFSIGNALED(hs) ? WTERMSIG(hs) : 0));
        if (WEXITSTATUS(hs) != 0)
            _exit(10 + WEXITSTATUS(hs));
        if (new_engine_device() != 0 || !sound_with(read_raw(name), 0, 1))
            _exit(5);
        release_gpu_used();
    });
    EXPECT_TRUE(exited_zero(status))
        << " (4: a claim not refused while held, 100+s: the holder died of signal s, 10+b: holder check bits b,"
           " 5: no GPU or no sound record afterwards)";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ClaimDamage, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

TEST(ClaimOwnership, TheRecordAndItsGuardAreTheUsersAlone)
{
    const std::string def = default_gpu_used_name();
    EXPECT_EQ(def.rfind("/GPU_USED", 0), 0u) << def;
    EXPECT_NE(def.find(std::to_string(geteuid())), std::string::npos) << def;
    for (bool left_open : {false, true}) {
        SCOPED_TRACE(left_open ? "objects of the user left open to all" : "new objects");
        HostGpu gpu(two_small_gpus());
        const std::string name = gpu.name;
        const int status = in_child_within(20, [&] {
            umask(0); // the mode does not depend on the caller's umask
            for (const std::string& object : {name, name + ".guard"}) {
                if (!left_open)
                    break;
                const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT, 0666);
                if (fd < 0 || fchmod(fd, 0666) != 0)
                    _exit(3);
                close(fd);
            }
            attach_gpu_used();
            int bad = 0;
            for (const std::string& object : {name, name + ".guard"}) {
                struct stat st {};
                if (stat(("/dev/shm" + object).c_str(), &st) != 0 || (st.st_mode & 0777) != 0600 ||
                    st.st_uid != geteuid())
                    bad = 1;
            }
            release_gpu_used();
            _exit(bad);
        });
        EXPECT_TRUE(exited_zero(status));
    }
}

TEST(ClaimOwnership, AnotherUsersRecordOrGuardIsNeverOpened)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making an object of another user needs root";
    for (const char* which : {"", ".guard"}) {
        SCOPED_TRACE(which);
        HostGpu gpu(two_small_gpus());
        const std::string object = gpu.name + which;
        const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0);
        const std::string pattern(sizeof(GpuUsedRecord), 'Z');
        ASSERT_EQ(pwrite(fd, pattern.data(), pattern.size(), 0), ssize_t(pattern.size()));
        ASSERT_EQ(fchown(fd, 4242, 4242), 0);
        ASSERT_EQ(fchmod(fd, 0666), 0);
        const int status = in_child_within(20, [] {
            std::string what;
            if (new_engine_device(&what) != -1)
                _exit(4);
            if (what != "shared memory error:CreateFileMappingW")
                _exit(5);
            if (gpu_used_record() != nullptr || attached_gpu_engines() != 0)
                _exit(6);
        });
        std::string now(pattern.size(), '\0');
        struct stat st {};
        EXPECT_EQ(pread(fd, &now[0], now.size(), 0), ssize_t(now.size()));
        EXPECT_EQ(fstat(fd, &st), 0);
        close(fd);
        shm_unlink(object.c_str());
        EXPECT_TRUE(exited_zero(status));
        EXPECT_EQ(now, pattern); // untouched
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_mode & 0777, 0666u);
    }
}

#include "Core/QuantumMachine/GPU/Host/GpuUsedRecord.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include "Core/QuantumMachine/GPU/GpuMessages.hpp"

// The mutex takes the first bytes of the lock field, the slot-table size its last four.
constexpr std::size_t kTableSizeAt = sizeof(GpuUsedRecord::lock) - sizeof(std::int32_t);
static_assert(sizeof(pthread_mutex_t) <= kTableSizeAt, "the lock must fit its 80 bytes");

namespace {

struct Attachment {
    GpuUsedRecord* view = nullptr;
    int fd = -1;       // the record; holds a shared flock while attached, slot locks per claim
    int guard_fd = -1; // serialises attach and detach
};

// Process-wide claim state. The signal handler reads it, so the claims are a fixed array
// and the flags are sig_atomic_t: nothing the handler touches is ever reallocated.
Attachment g_attachment;
Attachment* volatile gpu_used_mapping = nullptr;
volatile std::sig_atomic_t g_holding_lock = 0;
std::int32_t g_claimed[kGpuUsedSlots];
volatile std::sig_atomic_t g_claimed_count = 0;
int g_engines = 0;
// Forks this process descends from since the fork handler was installed: an engine made
// under an earlier value was copied from a parent (see gpu_process_generation).
std::uint64_t g_generation = 0;
std::string g_name = "/GPU_USED";
std::chrono::milliseconds g_wait = kGpuClaimWait;

// SIGINT is left to its owner (the interpreter): a handler that returns there would
// release the GPUs while the engine keeps computing on them.
constexpr int kSignals[] = {SIGFPE, SIGILL, SIGABRT, SIGSEGV, SIGTERM};
constexpr int kMaxSignal = 65;
struct sigaction g_previous[kMaxSignal];
bool g_installed[kMaxSignal] = {};

using Clock = std::chrono::steady_clock;

void sleep_one_ms()
{
    timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
}

pthread_mutex_t* record_mutex(GpuUsedRecord* r) { return reinterpret_cast<pthread_mutex_t*>(r->lock); }

std::int32_t table_size(const GpuUsedRecord* r)
{
    std::int32_t n = 0;
    std::memcpy(&n, r->lock + kTableSizeAt, sizeof(n));
    return n < 0 ? 0 : (n > kGpuUsedSlots ? kGpuUsedSlots : n);
}
void set_table_size(GpuUsedRecord* r, std::int32_t n) { std::memcpy(r->lock + kTableSizeAt, &n, sizeof(n)); }

void construct_lock(GpuUsedRecord* r)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    new (r->lock) pthread_mutex_t;
    pthread_mutex_init(record_mutex(r), &attr);
    pthread_mutexattr_destroy(&attr);
}

// Slot locks: a write lock on the 4 bytes of slot d, owned by this attachment's open file
// description, so the kernel drops it when the process dies.
struct flock slot_range(int device, short type)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offsetof(GpuUsedRecord, slots) + sizeof(std::int32_t) * device);
    fl.l_len = sizeof(std::int32_t);
    return fl;
}
void lock_slot(int device)
{
    struct flock fl = slot_range(device, F_WRLCK);
    fcntl(gpu_used_mapping->fd, F_OFD_SETLK, &fl);
}
void unlock_slot(int device)
{
    struct flock fl = slot_range(device, F_UNLCK);
    fcntl(gpu_used_mapping->fd, F_OFD_SETLK, &fl);
}
// True when no process holds the slot lock of d (its claimer is gone or never locked).
bool slot_abandoned(int device)
{
    struct flock fl = slot_range(device, F_WRLCK);
    if (fcntl(gpu_used_mapping->fd, F_OFD_GETLK, &fl) != 0)
        return false;
    return fl.l_type == F_UNLCK;
}

bool claimed_here(int device)
{
    for (int i = 0; i < g_claimed_count; ++i)
        if (g_claimed[i] == device)
            return true;
    return false;
}

void recount_free(GpuUsedRecord* r)
{
    std::int32_t n = 0;
    for (int d = 0; d < table_size(r); ++d)
        n += r->slots[d] >= 0;
    r->free_count = n;
}

// Under the lock: slots claimed by processes that no longer hold their slot lock (killed,
// or gone without returning them) become free again.
void recover_abandoned_claims(GpuUsedRecord* r)
{
    if (!r->initialized)
        return;
    bool changed = false;
    for (int d = 0; d < table_size(r); ++d)
        if (r->slots[d] < 0 && !claimed_here(d) && slot_abandoned(d)) {
            r->slots[d] = d;
            changed = true;
        }
    if (changed)
        recount_free(r);
}

// Takes flock `op` (LOCK_EX or LOCK_SH) before `deadline`, polling every 1 ms while
// another process holds a conflicting one. Returns 0 once held, EWOULDBLOCK when it stayed
// taken, another errno when flock fails otherwise. The guard and the record are
// world-writable, so any local process can hold their flocks, also one that is stopped:
// nothing may wait on them without limit.
int flock_until(int fd, int op, Clock::time_point deadline)
{
    for (;;) {
        if (flock(fd, op | LOCK_NB) == 0)
            return 0;
        const int err = errno;
        if (err != EWOULDBLOCK && err != EINTR)
            return err;
        if (Clock::now() >= deadline)
            return EWOULDBLOCK;
        sleep_one_ms();
    }
}

// Locks before `deadline`; false when the lock stayed busy. A holder that died leaves the
// lock to us (robust mutex); the table is then made consistent again.
bool lock_until(Clock::time_point deadline)
{
    GpuUsedRecord* r = gpu_used_mapping->view;
    pthread_mutex_t* m = record_mutex(r);
    for (;;) {
        const int rc = pthread_mutex_trylock(m);
        if (rc == 0)
            break;
        if (rc == EOWNERDEAD) {
            pthread_mutex_consistent(m);
            g_holding_lock = 1;
            recover_abandoned_claims(r);
            if (r->initialized)
                recount_free(r);
            return true;
        }
        if (rc != EBUSY)
            throw std::system_error(rc, std::generic_category());
        if (Clock::now() >= deadline)
            return false;
        sleep_one_ms();
    }
    g_holding_lock = 1;
    return true;
}

void on_gpu_signal(int signal_number, siginfo_t* info, void* context);

bool is_ours(const struct sigaction& sa)
{
    return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == on_gpu_signal;
}

void install_handlers()
{
    for (int s : kSignals) {
        struct sigaction old {};
        if (sigaction(s, nullptr, &old) != 0 || is_ours(old))
            continue;
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN)
            continue; // an ignored signal stays ignored
        struct sigaction sa {};
        sa.sa_sigaction = on_gpu_signal;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        if (sigaction(s, &sa, nullptr) == 0) {
            g_previous[s] = old;
            g_installed[s] = true;
        }
    }
}

// Puts back what was installed before, unless someone replaced our handler since.
void uninstall_handlers()
{
    for (int s : kSignals) {
        if (!g_installed[s])
            continue;
        struct sigaction cur {};
        if (sigaction(s, nullptr, &cur) == 0 && is_ours(cur))
            sigaction(s, &g_previous[s], nullptr);
        g_installed[s] = false;
    }
}

[[noreturn]] void fail_create(int fd, int guard_fd)
{
    if (fd >= 0)
        close(fd);
    flock(guard_fd, LOCK_UN);
    close(guard_fd);
    throw std::runtime_error(gpu_msg::kCreateMapping);
}

// A forked child starts detached and without claims: the attachment, the lock, the slot
// locks and the GPUs stay the parent's.
void forget_in_child()
{
    if (gpu_used_mapping) {
        munmap(gpu_used_mapping->view, sizeof(GpuUsedRecord));
        close(gpu_used_mapping->fd);
        close(gpu_used_mapping->guard_fd);
        g_attachment = Attachment{};
        gpu_used_mapping = nullptr;
    }
    g_claimed_count = 0;
    g_holding_lock = 0;
    g_engines = 0;
    g_generation = g_generation + 1;
    uninstall_handlers();
}

void map_record()
{
    const std::string guard_name = g_name + ".guard";
    const int guard_fd = shm_open(guard_name.c_str(), O_RDWR | O_CREAT, 0666);
    if (guard_fd < 0)
        throw std::runtime_error(gpu_msg::kCreateMapping);
    // Machine-wide: processes of every user share the record (whatever the umask).
    fchmod(guard_fd, 0666);
    const Clock::time_point deadline = Clock::now() + g_wait;
    if (const int err = flock_until(guard_fd, LOCK_EX, deadline)) {
        close(guard_fd);
        throw std::runtime_error(err == EWOULDBLOCK ? gpu_msg::kNoFreeGpu : gpu_msg::kCreateMapping);
    }
    const int fd = shm_open(g_name.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0)
        fail_create(fd, guard_fd);
    // Alone when no other attached process holds its shared lock: (re)create the record.
    const bool creator = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (creator && ftruncate(fd, sizeof(GpuUsedRecord)) != 0)
        fail_create(fd, guard_fd);
    if (creator)
        fchmod(fd, 0666);
    struct stat st {};
    if (!creator && (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(GpuUsedRecord))))
        fail_create(fd, guard_fd);
    void* p = mmap(nullptr, sizeof(GpuUsedRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        flock(guard_fd, LOCK_UN);
        close(guard_fd);
        throw std::runtime_error(gpu_msg::kMapView);
    }
    auto* rec = static_cast<GpuUsedRecord*>(p);
    if (creator) {
        // The table is filled once per record lifetime, by the first claim.
        std::memset(rec, 0, sizeof(GpuUsedRecord));
        g_holding_lock = 0;
        construct_lock(rec);
    }
    if (const int err = flock_until(fd, LOCK_SH, deadline)) {
        munmap(p, sizeof(GpuUsedRecord));
        close(fd);
        flock(guard_fd, LOCK_UN);
        close(guard_fd);
        throw std::runtime_error(err == EWOULDBLOCK ? gpu_msg::kNoFreeGpu : gpu_msg::kCreateMapping);
    }
    g_attachment.view = rec;
    g_attachment.fd = fd;
    g_attachment.guard_fd = guard_fd;
    gpu_used_mapping = &g_attachment;
    __atomic_add_fetch(&rec->attach_count, 1, __ATOMIC_SEQ_CST);
    flock(guard_fd, LOCK_UN);
}

void detach()
{
    GpuUsedRecord* r = gpu_used_mapping->view;
    __atomic_sub_fetch(&r->attach_count, 1, __ATOMIC_SEQ_CST);
    const int fd = gpu_used_mapping->fd;
    const int guard_fd = gpu_used_mapping->guard_fd;
    // The last attached process removes the name, as a named mapping goes with its last
    // handle. Without the guard (another process keeps it past the claim wait) the name
    // stays: the next process to attach alone starts the record afresh anyway.
    const bool guarded = flock_until(guard_fd, LOCK_EX, Clock::now() + g_wait) == 0;
    if (guarded && flock(fd, LOCK_EX | LOCK_NB) == 0)
        shm_unlink(g_name.c_str());
    gpu_used_mapping = nullptr;
    g_attachment = Attachment{};
    munmap(r, sizeof(GpuUsedRecord));
    close(fd); // drops every slot lock of this process
    flock(guard_fd, LOCK_UN);
    close(guard_fd);
    g_engines = 0;
    uninstall_handlers();
}

// Returns the claims of a process about to die by this signal and counts its attachment
// out. Async-signal-safe: an atomic decrement and plain stores into the record, the latter
// only when this process holds the lock for certain; it never
// waits for the lock and never unlocks (the robust mutex passes a dead holder's lock on,
// and claims it could not return here come back through their slot locks).
void on_gpu_signal(int signal_number, siginfo_t* info, void* context)
{
    const struct sigaction& prev = g_previous[signal_number];
    if (signal_number > 0 && signal_number < kMaxSignal && g_installed[signal_number]) {
        if (prev.sa_flags & SA_SIGINFO) {
            if (prev.sa_sigaction) {
                prev.sa_sigaction(signal_number, info, context);
                return;
            }
        } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
            // Someone else handles this signal; if the process survives, so do its claims.
            prev.sa_handler(signal_number);
            return;
        }
    }
    Attachment* a = gpu_used_mapping;
    if (a && g_holding_lock) {
        GpuUsedRecord* r = a->view;
        for (int i = 0; i < g_claimed_count; ++i) {
            const std::int32_t d = g_claimed[i];
            if (d >= 0 && d < kGpuUsedSlots)
                r->slots[d] = d;
        }
        g_claimed_count = 0;
        std::int32_t n = 0;
        for (int d = 0; d < table_size(r); ++d)
            n += r->slots[d] >= 0;
        r->free_count = n;
    }
    if (a)
        __atomic_sub_fetch(&a->view->attach_count, 1, __ATOMIC_SEQ_CST); // lock-free, signal-safe
    // The default action ends the process once this handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signal_number, &dfl, nullptr);
    raise(signal_number);
}

} // namespace

std::uint64_t gpu_process_generation()
{
    static const bool fork_handler = pthread_atfork(nullptr, nullptr, forget_in_child) == 0;
    (void)fork_handler;
    return g_generation;
}

void attach_gpu_used()
{
    gpu_process_generation();
    if (gpu_used_mapping) {
        ++g_engines;
        return;
    }
    install_handlers();
    try {
        map_record();
    } catch (...) {
        uninstall_handlers();
        throw;
    }
    g_engines = 1;
}

void lock_gpu_used()
{
    if (!lock_until(Clock::now() + g_wait))
        throw std::runtime_error(gpu_msg::kNoFreeGpu);
}

void unlock_gpu_used()
{
    g_holding_lock = 0;
    pthread_mutex_unlock(record_mutex(gpu_used_mapping->view));
}

void begin_gpu_claim(int device_count)
{
    const Clock::time_point deadline = Clock::now() + g_wait;
    for (;;) {
        if (!lock_until(deadline))
            throw std::runtime_error(gpu_msg::kNoFreeGpu);
        GpuUsedRecord* r = gpu_used_mapping->view;
        if (!r->initialized) {
            if (device_count < 1) {
                unlock_gpu_used();
                throw std::runtime_error(gpu_msg::kNoGpu);
            }
            const int d = device_count < kGpuUsedSlots ? device_count : kGpuUsedSlots;
            r->free_count = d;
            for (int i = 0; i < kGpuUsedSlots; ++i)
                r->slots[i] = i < d ? i : -1;
            set_table_size(r, d);
            r->initialized = 1;
            return;
        }
        // Claims of dead processes come back before every plan, not only when no GPU is
        // free: a plan may need more GPUs than happen to be free.
        recover_abandoned_claims(r);
        if (r->free_count != 0)
            return;
        // Every GPU is claimed: wait for one to come back, but not past the deadline.
        unlock_gpu_used();
        if (Clock::now() >= deadline)
            throw std::runtime_error(gpu_msg::kNoFreeGpu);
        sleep_one_ms();
    }
}

bool gpu_used_slot_free(int device)
{
    return gpu_used_mapping && device >= 0 && device < kGpuUsedSlots && gpu_used_mapping->view->slots[device] >= 0;
}

void claim_gpu(int device)
{
    GpuUsedRecord* r = gpu_used_mapping->view;
    if (g_claimed_count >= kGpuUsedSlots)
        return;
    lock_slot(device);
    g_claimed[g_claimed_count] = device;
    g_claimed_count = g_claimed_count + 1;
    r->free_count -= 1;
    r->slots[device] = -1;
}

void release_gpu_claims(const std::vector<std::int32_t>& devices)
{
    if (!gpu_used_mapping)
        return;
    GpuUsedRecord* r = gpu_used_mapping->view;
    std::vector<std::int32_t> mine;
    for (std::int32_t d : devices)
        if (claimed_here(d))
            mine.push_back(d);
    if (!mine.empty()) {
        const bool locked = g_holding_lock || lock_until(Clock::now() + g_wait);
        for (std::int32_t d : mine) {
            // Only a slot still marked claimed is returned, so the free count never
            // exceeds the number of free slots.
            if (locked && d >= 0 && d < kGpuUsedSlots && r->slots[d] < 0) {
                r->slots[d] = d;
                r->free_count += 1;
            }
            unlock_slot(d);
            int k = 0;
            for (int i = 0; i < g_claimed_count; ++i)
                if (g_claimed[i] != d)
                    g_claimed[k++] = g_claimed[i];
            g_claimed_count = k;
        }
    }
    if (g_holding_lock)
        unlock_gpu_used();
    if (--g_engines <= 0)
        detach();
}

void release_gpu_used()
{
    if (!gpu_used_mapping)
        return;
    g_engines = 1;
    release_gpu_claims(claimed_devices());
}

GpuUsedRecord* gpu_used_record() { return gpu_used_mapping ? gpu_used_mapping->view : nullptr; }
std::vector<std::int32_t> claimed_devices() { return std::vector<std::int32_t>(g_claimed, g_claimed + g_claimed_count); }
bool holding_gpu_used_lock() { return g_holding_lock != 0; }
int attached_gpu_engines() { return gpu_used_mapping ? g_engines : 0; }
bool gpu_signal_handler_installed(int signal_number)
{
    struct sigaction cur {};
    return sigaction(signal_number, nullptr, &cur) == 0 && is_ours(cur);
}
void set_gpu_used_name(const std::string& name) { g_name = name; }
const std::string& gpu_used_name() { return g_name; }
void set_gpu_claim_wait(std::chrono::milliseconds wait) { g_wait = wait; }

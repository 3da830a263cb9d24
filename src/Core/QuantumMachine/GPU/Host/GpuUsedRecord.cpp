#include "Core/QuantumMachine/GPU/Host/GpuUsedRecord.hpp"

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

static_assert(sizeof(pthread_mutex_t) <= sizeof(GpuUsedRecord::lock), "the lock must fit its 80 bytes");

namespace {

struct Attachment {
    GpuUsedRecord* view = nullptr;
    int fd = -1;       // the record; holds a shared flock while attached
    int guard_fd = -1; // serialises attach and detach
};

// Process-wide claim state. Static storage only: the signal handler uses it too.
Attachment g_attachment;
Attachment* gpu_used_mapping = nullptr;
volatile bool g_holding_lock = false;
std::vector<std::int32_t> g_claimed;
std::string g_name = "/GPU_USED";

constexpr int kSignals[] = {SIGFPE, SIGILL, SIGINT, SIGABRT, SIGSEGV, SIGTERM};
constexpr int kMaxSignal = 65;
void (*g_previous[kMaxSignal])(int) = {};
bool g_previous_known[kMaxSignal] = {};
volatile std::sig_atomic_t g_in_handler = 0;

void sleep_one_ms()
{
    timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
}

pthread_mutex_t* record_mutex(GpuUsedRecord* r) { return reinterpret_cast<pthread_mutex_t*>(r->lock); }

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

void install_handlers()
{
    for (int s : kSignals) {
        auto prev = std::signal(s, on_gpu_signal);
        if (prev != SIG_ERR && prev != on_gpu_signal) {
            g_previous[s] = prev;
            g_previous_known[s] = true;
        }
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

// A forked child starts detached and without claims: the attachment, the lock and the
// GPUs stay the parent's (the shared flock belongs to the parent's open file).
void forget_in_child()
{
    if (gpu_used_mapping) {
        munmap(gpu_used_mapping->view, sizeof(GpuUsedRecord));
        close(gpu_used_mapping->fd);
        close(gpu_used_mapping->guard_fd);
        g_attachment = Attachment{};
        gpu_used_mapping = nullptr;
    }
    g_claimed.clear();
    g_holding_lock = false;
}

} // namespace

void attach_gpu_used()
{
    install_handlers();
    static const bool fork_handler = pthread_atfork(nullptr, nullptr, forget_in_child) == 0;
    (void)fork_handler;
    if (gpu_used_mapping) {
        // One mapping per process; a further attachment only marks the table for refilling.
        gpu_used_mapping->view->initialized = 0;
        return;
    }
    const std::string guard_name = g_name + ".guard";
    const int guard_fd = shm_open(guard_name.c_str(), O_RDWR | O_CREAT, 0666);
    if (guard_fd < 0)
        throw std::runtime_error(gpu_msg::kCreateMapping);
    // Machine-wide: processes of every user share the record (whatever the umask).
    fchmod(guard_fd, 0666);
    while (flock(guard_fd, LOCK_EX) != 0 && errno == EINTR) {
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
        std::memset(rec, 0, sizeof(GpuUsedRecord));
        g_holding_lock = false;
        construct_lock(rec);
    }
    flock(fd, LOCK_SH);
    g_attachment.view = rec;
    g_attachment.fd = fd;
    g_attachment.guard_fd = guard_fd;
    gpu_used_mapping = &g_attachment;
    rec->initialized = 0;
    __atomic_add_fetch(&rec->attach_count, 1, __ATOMIC_SEQ_CST);
    flock(guard_fd, LOCK_UN);
}

void lock_gpu_used()
{
    pthread_mutex_t* m = record_mutex(gpu_used_mapping->view);
    for (;;) {
        const int rc = pthread_mutex_trylock(m);
        if (rc == 0)
            break;
        if (rc == EBUSY) {
            sleep_one_ms();
            continue;
        }
        if (rc == EOWNERDEAD) { // the holder died: the lock is ours
            pthread_mutex_consistent(m);
            break;
        }
        throw std::system_error(rc, std::generic_category());
    }
    g_holding_lock = true;
}

void unlock_gpu_used()
{
    g_holding_lock = false;
    pthread_mutex_unlock(record_mutex(gpu_used_mapping->view));
}

void begin_gpu_claim(int device_count)
{
    for (;;) {
        lock_gpu_used();
        GpuUsedRecord* r = gpu_used_mapping->view;
        if (r->free_count != 0)
            return;
        if (r->initialized != 0) { // every GPU is claimed: wait for one to come back
            unlock_gpu_used();
            sleep_one_ms();
            continue;
        }
        if (device_count < 1) {
            unlock_gpu_used();
            throw std::runtime_error(gpu_msg::kNoGpu);
        }
        const int d = device_count < kGpuUsedSlots ? device_count : kGpuUsedSlots;
        r->free_count = d;
        for (int i = 0; i < kGpuUsedSlots; ++i)
            r->slots[i] = i < d ? i : -1;
        r->initialized = 1;
        return;
    }
}

bool gpu_used_slot_free(int device)
{
    return gpu_used_mapping && device >= 0 && device < kGpuUsedSlots && gpu_used_mapping->view->slots[device] >= 0;
}

void claim_gpu(int device)
{
    GpuUsedRecord* r = gpu_used_mapping->view;
    r->free_count -= 1;
    r->slots[device] = -1;
    g_claimed.push_back(device);
}

void release_gpu_used()
{
    if (!gpu_used_mapping)
        return;
    GpuUsedRecord* r = gpu_used_mapping->view;
    if (!g_claimed.empty()) {
        if (!g_holding_lock)
            lock_gpu_used();
        for (std::int32_t d : g_claimed) {
            // Only a slot still marked claimed is returned, so the free count never
            // exceeds the number of free slots.
            if (d >= 0 && d < kGpuUsedSlots && r->slots[d] < 0) {
                r->slots[d] = d;
                r->free_count += 1;
            }
        }
        g_claimed.clear();
    }
    if (g_holding_lock)
        unlock_gpu_used();
    __atomic_sub_fetch(&r->attach_count, 1, __ATOMIC_SEQ_CST);
    const int fd = gpu_used_mapping->fd;
    const int guard_fd = gpu_used_mapping->guard_fd;
    // The last attached process removes the name, as a named mapping goes with its last
    // handle. Inside the signal handler the guard may be held by the interrupted code: then
    // the name stays, and the next attacher, finding nobody attached, starts it afresh.
    bool guarded = false;
    if (g_in_handler)
        guarded = flock(guard_fd, LOCK_EX | LOCK_NB) == 0;
    else
        while (!(guarded = flock(guard_fd, LOCK_EX) == 0) && errno == EINTR) {
        }
    if (guarded && flock(fd, LOCK_EX | LOCK_NB) == 0)
        shm_unlink(g_name.c_str());
    munmap(r, sizeof(GpuUsedRecord));
    close(fd);
    flock(guard_fd, LOCK_UN);
    close(guard_fd);
    g_attachment = Attachment{};
    gpu_used_mapping = nullptr;
}

void on_gpu_signal(int signal_number)
{
    if (!g_in_handler) {
        g_in_handler = 1;
        try {
            disable_peer_access();
        } catch (...) {
        }
        try {
            release_gpu_used();
        } catch (...) {
        }
        g_in_handler = 0;
    }
    // Hand the signal on: the previous disposition (default: terminate with this signal)
    // decides what happens to the process.
    void (*prev)(int) = SIG_DFL;
    if (signal_number > 0 && signal_number < kMaxSignal && g_previous_known[signal_number])
        prev = g_previous[signal_number];
    std::signal(signal_number, prev);
    std::raise(signal_number);
}

GpuUsedRecord* gpu_used_record() { return gpu_used_mapping ? gpu_used_mapping->view : nullptr; }
const std::vector<std::int32_t>& claimed_devices() { return g_claimed; }
bool holding_gpu_used_lock() { return g_holding_lock; }
void set_gpu_used_name(const std::string& name) { g_name = name; }
const std::string& gpu_used_name() { return g_name; }

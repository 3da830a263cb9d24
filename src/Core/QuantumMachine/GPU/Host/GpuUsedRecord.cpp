#include "Core/QuantumMachine/GPU/Host/GpuUsedRecord.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include "Core/QuantumMachine/GPU/GpuMessages.hpp"

namespace {

// The lock field holds no mutex: the record's lock is a write lock on its bytes. They
// carry a mark that tells a record of ours from a damaged one, and in their last four bytes
// the number of slots the fill made real, with its complement in the four before: a size
// that another writer changed alone no longer matches it.
constexpr char kMark[8] = {'Z', 'V', 'G', 'P', 'U', 'R', 'E', 'C'};
constexpr std::size_t kTableSizeAt = sizeof(GpuUsedRecord::lock) - sizeof(std::int32_t);
constexpr std::size_t kTableCheckAt = kTableSizeAt - sizeof(std::int32_t);
constexpr off_t kRecordBytes = sizeof(GpuUsedRecord);

struct Attachment {
    GpuUsedRecord* view = nullptr; // for inspection; the claim code uses the descriptor
    int fd = -1;       // the record: a shared flock while attached, the lock, slot locks
    int guard_fd = -1; // serialises attach and detach, and guards attach_count
};

// Process-wide claim state.
//  - g_state guards the attachment, the engine count and the claims list. It is held for
//    the whole of an attach and a detach (a fork waits for them: see the fork handlers).
//  - g_section is held by the one thread of the process that holds the record's lock, from
//    lock to unlock, so threads of one process never share the record's lock.
// Lock order: g_section before g_state. Waits for either are bounded by the claim wait
// where they can last (the section); g_state is only held over bounded steps.
// The signal handler reads the claims without locks, so they are a fixed array and the
// flags are sig_atomic_t: nothing it touches is ever reallocated.
pthread_mutex_t g_state = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_section = PTHREAD_MUTEX_INITIALIZER;
thread_local bool t_holding = false; // this thread holds the record's lock
GpuUsedRecord g_rec;                 // the record as read under the lock (section holder only)

Attachment g_attachment;
Attachment* volatile gpu_used_mapping = nullptr;
volatile std::sig_atomic_t g_holding_lock = 0; // some thread of this process holds it
std::int32_t g_claimed[kGpuUsedSlots];
volatile std::sig_atomic_t g_claimed_count = 0;
int g_engines = 0;
// Names the process's current attachment (0: none yet): it goes up with every attach that
// maps the record anew, under g_state. Engines note it, so that what they give back after a
// detach (release_gpu_used on another thread) never touches a later attachment.
std::uint64_t g_attachment_id = 0;
// Forks this process descends from since the library loaded: an engine made under an
// earlier value was copied from a parent (see gpu_process_generation).
std::atomic<std::uint64_t> g_generation{0};
// Never destroyed: the watcher thread may still read it while the process exits.
std::string& g_name = *new std::string(default_gpu_used_name());
std::atomic<long long> g_wait_ms{kGpuClaimWait.count()};
// The watcher thread of an attached process (see start_watch).
pthread_mutex_t g_watch_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_watch_wake;
bool g_watch_stop = false; // under g_watch_mutex
bool g_watching = false;   // under g_state
pthread_t g_watcher;
// Claims whose slot lock the attachment lacks: after a removal another process claimed
// the GPU in the record made anew (written under g_state).
std::atomic<int> g_lacking{0};
// The record's name leads to another object and following it failed (its flock was taken
// exclusively at that moment): the watcher tries again every kRetakeEvery.
std::atomic<bool> g_follow_pending{false};
// The descriptor on which the thread in g_section takes or holds the record's lock (-1 when
// none). A detach meanwhile (release_gpu_used on another thread) does not close it but marks
// it orphaned, and that thread closes it when it leaves the section: the claim steps never
// touch a descriptor that was closed, or reused for another file, under them. Both change
// under g_state; the section's thread reads g_section_fd without it (only it sets it).
volatile std::sig_atomic_t g_section_fd = -1;
bool g_section_orphaned = false;

void init_watch_wake()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_watch_wake, &attr);
    pthread_condattr_destroy(&attr);
}

// SIGINT is left to its owner (the interpreter): a handler that returns there would
// release the GPUs while the engine keeps computing on them.
constexpr int kSignals[] = {SIGFPE, SIGILL, SIGABRT, SIGSEGV, SIGTERM};
constexpr int kMaxSignal = 65;
struct sigaction g_previous[kMaxSignal];
bool g_installed[kMaxSignal] = {};

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_from_now() { return Clock::now() + std::chrono::milliseconds(g_wait_ms.load()); }

void sleep_one_ms()
{
    timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
}

class StateLock {
public:
    StateLock() { pthread_mutex_lock(&g_state); }
    ~StateLock() { pthread_mutex_unlock(&g_state); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
};

std::int32_t table_size(const GpuUsedRecord& r)
{
    std::int32_t n = 0;
    std::memcpy(&n, r.lock + kTableSizeAt, sizeof(n));
    return n;
}
bool table_size_checks(const GpuUsedRecord& r)
{
    std::int32_t check = 0;
    std::memcpy(&check, r.lock + kTableCheckAt, sizeof(check));
    return check == ~table_size(r);
}
void set_table_size(GpuUsedRecord& r, std::int32_t n)
{
    const std::int32_t check = ~n;
    std::memcpy(r.lock + kTableSizeAt, &n, sizeof(n));
    std::memcpy(r.lock + kTableCheckAt, &check, sizeof(check));
}

// ---- record I/O: through the descriptor only. A mapped view of an object that another
// process truncates faults (SIGBUS) when touched; a read past its end just comes up short.

// Reads the record; true when it is one of ours and consistent: the right size, the mark,
// a flag of 0 or 1, and once filled a table of 1 to 32 slots (the size the fill wrote, with
// its check) whose words are their own ordinal or -1 (-1 beyond the table). The free count
// is recounted from the slots.
bool read_sound(int fd, GpuUsedRecord& r)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size != kRecordBytes)
        return false;
    if (pread(fd, &r, sizeof r, 0) != kRecordBytes)
        return false;
    if (std::memcmp(r.lock, kMark, sizeof kMark) != 0 || r.initialized > 1 || r.attach_count < 0)
        return false;
    if (!r.initialized)
        return true; // the fill writes every slot
    const std::int32_t n = table_size(r);
    if (n < 1 || n > kGpuUsedSlots || !table_size_checks(r))
        return false;
    for (int d = 0; d < kGpuUsedSlots; ++d)
        if (r.slots[d] != -1 && (d >= n || r.slots[d] != d))
            return false;
    return true;
}

// Writes what the claim steps change (the counts and flag, the table size, the slots), not
// attach_count, which attaching and detaching change under the guard instead.
bool write_table(int fd, const GpuUsedRecord& r)
{
    constexpr std::size_t head = offsetof(GpuUsedRecord, attach_count);
    constexpr std::size_t tail_at = offsetof(GpuUsedRecord, lock);
    return pwrite(fd, &r, head, 0) == ssize_t(head) &&
           pwrite(fd, reinterpret_cast<const char*>(&r) + tail_at, sizeof r - tail_at, off_t(tail_at)) ==
               ssize_t(sizeof r - tail_at);
}

// A fresh record, zeroed but for the mark and attach_count.
bool write_fresh(int fd, std::int64_t attach_count)
{
    GpuUsedRecord r{};
    std::memcpy(r.lock, kMark, sizeof kMark);
    r.attach_count = attach_count;
    return ftruncate(fd, kRecordBytes) == 0 && pwrite(fd, &r, sizeof r, 0) == kRecordBytes;
}

// attach_count changes under the guard (held by the caller): only its own eight bytes.
void add_attach_count(int fd, std::int64_t delta)
{
    std::int64_t n = 0;
    if (pread(fd, &n, sizeof n, offsetof(GpuUsedRecord, attach_count)) != sizeof n)
        return;
    n += delta;
    if (n < 0)
        n = 0;
    (void)!pwrite(fd, &n, sizeof n, offsetof(GpuUsedRecord, attach_count));
}

// ---- locks on byte ranges of the record, owned by this attachment's open file
// description: the kernel drops them when the process dies, and a forked child that closes
// its copy of the descriptor leaves them with the parent.

struct flock byte_range(off_t at, off_t len, short type)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = len;
    return fl;
}
struct flock lock_range(short type)
{
    return byte_range(offsetof(GpuUsedRecord, lock), sizeof(GpuUsedRecord::lock), type);
}
struct flock slot_range(int device, short type)
{
    return byte_range(off_t(offsetof(GpuUsedRecord, slots) + sizeof(std::int32_t) * device), sizeof(std::int32_t),
                      type);
}

// Slot d's lock, for a claim of device d; false when another process holds it.
bool lock_slot(int fd, int device)
{
    struct flock fl = slot_range(device, F_WRLCK);
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}
void unlock_slot(int fd, int device)
{
    struct flock fl = slot_range(device, F_UNLCK);
    fcntl(fd, F_OFD_SETLK, &fl);
}
// True when another process holds slot d's lock (this process's own locks do not count).
bool slot_held_elsewhere(int fd, int device)
{
    struct flock fl = slot_range(device, F_WRLCK);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return true;
    return fl.l_type != F_UNLCK;
}

bool claimed_here(int device)
{
    for (int i = 0; i < g_claimed_count; ++i)
        if (g_claimed[i] == device)
            return true;
    return false;
}

bool any_slot_held(int fd)
{
    if (g_claimed_count > 0)
        return true;
    for (int d = 0; d < kGpuUsedSlots; ++d)
        if (slot_held_elsewhere(fd, d))
            return true;
    return false;
}

std::int32_t count_free(const GpuUsedRecord& r)
{
    std::int32_t n = 0;
    for (int d = 0; d < kGpuUsedSlots; ++d)
        n += r.slots[d] >= 0;
    return n;
}

// Under the lock: the slot locks are the truth. A slot whose lock some process holds (or
// that this process claimed) is taken, whatever its word says; a slot marked taken whose
// lock nobody holds (its claimer was killed, or gone without returning it) is free.
void reconcile(int fd, GpuUsedRecord& r)
{
    const std::int32_t n = table_size(r);
    for (int d = 0; d < n; ++d)
        r.slots[d] = claimed_here(d) || slot_held_elsewhere(fd, d) ? -1 : d;
    r.free_count = count_free(r);
}

bool follow_record();

// Under g_state, by the thread in g_section: gives up the record's lock on the section's
// descriptor (closing it when the process detached meanwhile, which drops the lock too).
void leave_section_fd()
{
    if (g_section_fd < 0)
        return;
    if (g_section_orphaned) {
        close(g_section_fd);
    } else {
        struct flock fl = lock_range(F_UNLCK);
        fcntl(g_section_fd, F_OFD_SETLK, &fl);
    }
    g_section_fd = -1;
    g_section_orphaned = false;
}

// Leaves g_section without the record's lock.
void leave_section()
{
    {
        StateLock state;
        leave_section_fd();
    }
    pthread_mutex_unlock(&g_section);
}

// Takes the record's lock for this thread before `deadline`; false when it stayed busy (in
// this process or another), or when the process is (or became meanwhile) detached. A dead
// holder's lock is dropped by the kernel.
bool lock_until(Clock::time_point deadline)
{
    if (t_holding)
        return true;
    if (!gpu_used_mapping)
        return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    const timespec until{time_t(ns / 1000000000), long(ns % 1000000000)};
    const int rc = pthread_mutex_clocklock(&g_section, CLOCK_MONOTONIC, &until);
    if (rc == ETIMEDOUT)
        return false;
    if (rc != 0)
        throw std::system_error(rc, std::generic_category());
    int fd = -1;
    {
        StateLock state;
        follow_record();
        if (gpu_used_mapping) {
            fd = gpu_used_mapping->fd;
            g_section_fd = fd;
        }
    }
    if (fd < 0) {
        pthread_mutex_unlock(&g_section);
        return false;
    }
    for (;;) {
        struct flock fl = lock_range(F_WRLCK);
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0)
            break;
        const int err = errno;
        if (err != EAGAIN && err != EACCES && err != EINTR) {
            leave_section();
            throw std::system_error(err, std::generic_category());
        }
        if (Clock::now() >= deadline) {
            leave_section();
            return false;
        }
        sleep_one_ms();
    }
    {
        StateLock state;
        if (!g_section_orphaned) {
            t_holding = true;
            g_holding_lock = 1;
            return true;
        }
    }
    leave_section(); // detached while this thread waited: the lock is on a record let go
    return false;
}

// Takes flock `op` (LOCK_EX or LOCK_SH) before `deadline`, polling every 1 ms while
// another process holds a conflicting one. Returns 0 once held, EWOULDBLOCK when it stayed
// taken, another errno when flock fails otherwise. Any process of the user can hold these
// flocks, also one that is stopped: nothing may wait on them without limit.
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

// Opens (or creates) one of the record's objects for this user alone, refused (-1) when it
// belongs to another user. Whatever the umask and whatever mode an object of ours was left
// with, it ends up mode 0600: the umask trims the mode of a new object, and one that lost
// our own write permission (an earlier version created it under a strict umask) would
// refuse every later attachment.
int open_own(const std::string& object)
{
    int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EACCES) {
        // Not even readable (mode 0000, 0200): the mode is fixed through the object's path.
        const std::string path = "/dev/shm" + object;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && st.st_uid == geteuid() && S_ISREG(st.st_mode) &&
            chmod(path.c_str(), 0600) == 0)
            fd = shm_open(object.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    }
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || !S_ISREG(st.st_mode) ||
        ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when `name` no longer leads to the object open as `fd`: it was removed (rm in
// /dev/shm, a login manager's clean-up at logout), perhaps made anew by another process.
// When the name cannot be looked at, it is taken as unchanged.
bool name_moved(int fd, const std::string& name)
{
    struct stat held {}, named {};
    if (fstat(fd, &held) != 0)
        return false;
    const int nfd = shm_open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (nfd < 0)
        return errno == ENOENT;
    const bool same = fstat(nfd, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
    close(nfd);
    return !same;
}

// A forked child starts detached and without claims: the attachment, the record's lock,
// the slot locks and the GPUs stay the parent's. The prepare handler took g_state, so no
// attach or detach was half done at the fork: every descriptor of the record is known.
void prepare_fork() { pthread_mutex_lock(&g_state); }
void parent_after_fork() { pthread_mutex_unlock(&g_state); }
void forget_in_child()
{
    if (gpu_used_mapping) {
        munmap(gpu_used_mapping->view, sizeof(GpuUsedRecord));
        close(gpu_used_mapping->fd);
        close(gpu_used_mapping->guard_fd);
        g_attachment = Attachment{};
        gpu_used_mapping = nullptr;
    }
    if (g_section_fd >= 0 && g_section_orphaned)
        close(g_section_fd); // otherwise it was the attachment's, closed above
    g_section_fd = -1;
    g_section_orphaned = false;
    g_claimed_count = 0;
    g_lacking = 0;
    g_follow_pending = false;
    g_holding_lock = 0;
    t_holding = false;
    g_engines = 0;
    ++g_attachment_id; // nothing attached before the fork is this process's
    g_generation.fetch_add(1);
    uninstall_handlers();
    // The other threads are gone (the watcher too); whatever they held is free in the child.
    g_watching = false;
    pthread_mutex_init(&g_section, nullptr);
    pthread_mutex_init(&g_state, nullptr);
    pthread_mutex_init(&g_watch_mutex, nullptr);
    init_watch_wake(); // it may count the parent's watcher as waiting
}

// The fork handlers go in as the library loads, before any thread of the process can use
// the record or fork: no fork can meet their installation half done. (Installed at the first
// call under a function-local static, a fork by another thread during that call left the
// child waiting for ever on the static's guard at its own first call.)
[[maybe_unused]] const bool g_fork_handlers =
    pthread_atfork(prepare_fork, parent_after_fork, forget_in_child) == 0;

// True when `name` leads to some object (also one this process may not open).
bool name_exists(const std::string& name)
{
    const int fd = shm_open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd >= 0)
        close(fd);
    return fd >= 0 || errno != ENOENT;
}

// Opens the guard by its name and takes its flock before `deadline` (one try once it has
// passed). Returns the descriptor, or -1 with `err` = EWOULDBLOCK when the flock stayed
// taken, another errno when the guard cannot be opened (another user's). The process that
// lets go of the record last removes the guard while it holds it, so a flock may land on an
// object whose name went meanwhile: the name is looked at again once the flock is held, and
// opened anew while it leads elsewhere. Every holder thus holds the object the name leads
// to, and removing it never lets two processes in at once.
int lock_guard(Clock::time_point deadline, int& err)
{
    const std::string guard = g_name + ".guard";
    for (;;) {
        const int fd = open_own(guard);
        if (fd < 0) {
            err = EACCES;
            return -1;
        }
        if (const int e = flock_until(fd, LOCK_EX, deadline)) {
            close(fd);
            err = e;
            return -1;
        }
        if (!name_moved(fd, guard))
            return fd;
        close(fd);
        if (Clock::now() >= deadline) {
            err = EWOULDBLOCK;
            return -1;
        }
    }
}

// Under g_state. Opens, maps and counts an attachment to the object the record's name leads
// to (created when missing); before the guard is let go it also takes the slot locks of
// `keep` there, so that no attacher can see those GPUs free.
//
// To follow a removed record (`following`) nothing is waited for: a guard that another
// process holds (perhaps stopped) is done without, and a record whose flock is held
// exclusively (while it is made or removed) throws, to be tried again. Without the guard the
// steps stay sound: a record is started afresh only under its exclusive flock, which no
// process can have while one is attached (its shared flock), so a fresh start loses no
// claim; and a follower that lands on an object removed meanwhile sees its name moved
// again and follows once more. Only attach_count may then miss a change.
Attachment open_attachment(const std::int32_t* keep, int keep_count, bool following)
{
    const Clock::time_point deadline = following ? Clock::time_point::min() : deadline_from_now();
    int err = 0;
    int guard_fd = lock_guard(deadline, err);
    const bool guarded = guard_fd >= 0;
    if (!guarded) {
        if (!following || err != EWOULDBLOCK)
            throw std::runtime_error(err == EWOULDBLOCK ? gpu_msg::kNoFreeGpu : gpu_msg::kCreateMapping);
        guard_fd = open_own(g_name + ".guard");
        if (guard_fd < 0)
            throw std::runtime_error(gpu_msg::kCreateMapping);
    }
    auto fail = [&](int fd, const char* what) {
        if (fd >= 0) {
            close(fd);
        } else if (guarded) {
            // No record of this user's can have this name (another user's object, say), so
            // nobody needs the guard: it goes, held, as at the last detach.
            shm_unlink((g_name + ".guard").c_str());
        }
        close(guard_fd); // drops the flock
        throw std::runtime_error(what);
    };
    const int fd = open_own(g_name);
    if (fd < 0)
        fail(fd, gpu_msg::kCreateMapping);
    // Alone when no other attached process holds its shared lock: (re)create the record.
    // Otherwise the record is taken as it is; a damaged one is dealt with by the claim.
    const bool creator = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (creator && !write_fresh(fd, 0))
        fail(fd, gpu_msg::kCreateMapping);
    if (const int e = flock_until(fd, LOCK_SH, deadline))
        fail(fd, e == EWOULDBLOCK ? gpu_msg::kNoFreeGpu : gpu_msg::kCreateMapping);
    void* p = mmap(nullptr, sizeof(GpuUsedRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        fail(fd, gpu_msg::kMapView);
    add_attach_count(fd, 1);
    for (int i = 0; i < keep_count; ++i)
        lock_slot(fd, keep[i]); // refused only when another process took the GPU meanwhile
    if (guarded)
        flock(guard_fd, LOCK_UN);
    Attachment a;
    a.view = static_cast<GpuUsedRecord*>(p);
    a.fd = fd;
    a.guard_fd = guard_fd;
    return a;
}

// Under g_state.
void map_record()
{
    g_attachment = open_attachment(nullptr, 0, false);
    gpu_used_mapping = &g_attachment;
}

// Under g_state. Takes the slot locks of this process's claims that its attachment lacks,
// so that once the process that claimed one of its GPUs in a record made after a removal
// lets go, the claim is this process's again before a later claim can see the GPU free.
void retake_slots()
{
    int lacking = 0;
    for (int i = 0; i < g_claimed_count; ++i)
        lacking += !lock_slot(gpu_used_mapping->fd, g_claimed[i]); // held already: no change
    g_lacking = lacking;
}

// Under g_section and g_state, while no thread holds the record's lock. When the record's
// name (or its guard's) no longer leads to the object this process is attached to, the
// process attaches to what the name leads to now (making it when missing) and keeps its
// claims there: their slot locks, which every claim honours. The object left behind goes
// with its last descriptor. It never waits (see open_attachment): false when nothing moved,
// or the new attachment failed (the old one is kept then, and the watcher tries again).
bool follow_record()
{
    if (!gpu_used_mapping)
        return false;
    const Attachment old = g_attachment;
    if (!name_moved(old.fd, g_name)) {
        // Only the guard went: a new one serves attaching and detaching from now on.
        if (name_moved(old.guard_fd, g_name + ".guard")) {
            const int guard_fd = open_own(g_name + ".guard");
            if (guard_fd >= 0) {
                g_attachment.guard_fd = guard_fd;
                close(old.guard_fd);
            }
        }
        g_follow_pending = false;
        if (g_lacking > 0)
            retake_slots();
        return false;
    }
    Attachment now;
    try {
        now = open_attachment(g_claimed, g_claimed_count, true);
    } catch (const std::exception&) {
        g_follow_pending = true;
        return false;
    }
    g_follow_pending = false;
    gpu_used_mapping = nullptr; // the signal handler sees one attachment or none
    g_attachment = now;
    gpu_used_mapping = &g_attachment;
    add_attach_count(old.fd, -1);
    munmap(old.view, sizeof(GpuUsedRecord));
    close(old.fd);
    close(old.guard_fd);
    retake_slots();
    return true;
}

// While a process is attached, a watcher thread looks every kWatchEvery whether the record's
// name still leads to its object, and follows it (follow_record) while the process holds
// GPUs: a process that removes the name and makes a fresh record then finds them claimed
// within that time, although the holder makes no claim call. It never waits for the
// process's locks (it tries again at the next look), so stopping it takes no longer than
// one look. While a claim lacks its slot lock, or following the record failed, it looks
// every kRetakeEvery instead.
constexpr std::chrono::milliseconds kWatchEvery{20};
constexpr std::chrono::milliseconds kRetakeEvery{1};

void* watch_record(void*)
{
    pthread_mutex_lock(&g_watch_mutex);
    while (!g_watch_stop) {
        timespec until {};
        clock_gettime(CLOCK_MONOTONIC, &until);
        const bool soon = g_lacking > 0 || (g_follow_pending && g_claimed_count > 0);
        until.tv_nsec += long(std::chrono::nanoseconds(soon ? kRetakeEvery : kWatchEvery).count());
        until.tv_sec += until.tv_nsec / 1000000000;
        until.tv_nsec %= 1000000000;
        pthread_cond_timedwait(&g_watch_wake, &g_watch_mutex, &until);
        if (g_watch_stop)
            break;
        pthread_mutex_unlock(&g_watch_mutex);
        if (g_claimed_count > 0 && pthread_mutex_trylock(&g_section) == 0) {
            if (pthread_mutex_trylock(&g_state) == 0) {
                follow_record();
                pthread_mutex_unlock(&g_state);
            }
            pthread_mutex_unlock(&g_section);
        }
        pthread_mutex_lock(&g_watch_mutex);
    }
    pthread_mutex_unlock(&g_watch_mutex);
    return nullptr;
}

// Under g_state.
void start_watch()
{
    static const bool ready = (init_watch_wake(), true);
    (void)ready;
    if (g_watching)
        return;
    pthread_mutex_lock(&g_watch_mutex);
    g_watch_stop = false;
    pthread_mutex_unlock(&g_watch_mutex);
    // Without the thread the process still follows the record at its next claim or release.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old); // the watcher takes no signal of the process
    g_watching = pthread_create(&g_watcher, nullptr, watch_record, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Under g_state.
void stop_watch()
{
    if (!g_watching)
        return;
    pthread_mutex_lock(&g_watch_mutex);
    g_watch_stop = true;
    pthread_cond_signal(&g_watch_wake);
    pthread_mutex_unlock(&g_watch_mutex);
    pthread_join(g_watcher, nullptr);
    g_watching = false;
}

// Under g_state.
void detach()
{
    stop_watch();
    const int fd = gpu_used_mapping->fd;
    const int guard_fd = gpu_used_mapping->guard_fd;
    GpuUsedRecord* view = gpu_used_mapping->view;
    // The last attached process removes the name, as a named mapping goes with its last
    // handle, and the guard with it. Without the guard (another process keeps it past the
    // claim wait) both stay, and the count goes down unguarded (the guard's holder is not
    // attaching then): the next process to attach alone starts the record afresh anyway.
    int err = 0;
    const int held_guard = lock_guard(deadline_from_now(), err);
    const bool guarded = held_guard >= 0;
    add_attach_count(fd, -1);
    // The name goes only while it still leads to this object: after a removal it may be
    // another process's record.
    if (guarded && flock(fd, LOCK_EX | LOCK_NB) == 0 && !name_moved(fd, g_name))
        shm_unlink(g_name.c_str());
    // The guard serves attaching to a record of this name: with none left it goes too,
    // removed while held (see lock_guard).
    if (guarded && !name_exists(g_name))
        shm_unlink((g_name + ".guard").c_str());
    gpu_used_mapping = nullptr;
    g_attachment = Attachment{};
    munmap(view, sizeof(GpuUsedRecord));
    // Closing drops every slot lock of this process. A thread inside the claim steps keeps
    // the descriptor until it leaves them (its claims are refused from now on).
    if (g_section_fd == fd)
        g_section_orphaned = true;
    else
        close(fd);
    if (guarded)
        close(held_guard);
    close(guard_fd);
    g_claimed_count = 0;
    g_engines = 0;
    g_lacking = 0;
    g_follow_pending = false;
    uninstall_handlers();
}

// Returns the claims of a process about to die by this signal and counts its attachment
// out. Async-signal-safe: reads and writes of the record's descriptor, the slots only when
// this process holds the record's lock and the record is sound, attach_count under the
// guard when it is free at once (else unguarded, as in detach). It never waits and never
// unlocks: the kernel drops a dead process's locks, and claims not returned here come back
// through their slot locks.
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
    const int locked_fd = g_section_fd;
    if (g_holding_lock && locked_fd >= 0) {
        GpuUsedRecord r;
        if (read_sound(locked_fd, r) && r.initialized) {
            for (int i = 0; i < g_claimed_count; ++i) {
                const std::int32_t d = g_claimed[i];
                if (d >= 0 && d < table_size(r))
                    r.slots[d] = d;
            }
            r.free_count = count_free(r);
            write_table(locked_fd, r);
        }
        g_claimed_count = 0;
    }
    if (a) {
        flock(a->guard_fd, LOCK_EX | LOCK_NB); // unguarded when busy, as in detach
        add_attach_count(a->fd, -1);
    }
    // The default action ends the process once this handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signal_number, &dfl, nullptr);
    raise(signal_number);
}

[[noreturn]] void give_up_claim(const char* what)
{
    unlock_gpu_used();
    throw std::runtime_error(what);
}

} // namespace

std::string default_gpu_used_name() { return "/GPU_USED." + std::to_string(geteuid()); }

std::uint64_t gpu_process_generation()
{
    return g_generation.load();
}

std::uint64_t attach_gpu_used()
{
    StateLock state;
    if (gpu_used_mapping) {
        ++g_engines;
        return g_attachment_id;
    }
    install_handlers();
    try {
        map_record();
    } catch (...) {
        uninstall_handlers();
        throw;
    }
    g_engines = 1;
    ++g_attachment_id;
    start_watch();
    return g_attachment_id;
}

void lock_gpu_used()
{
    if (!lock_until(deadline_from_now()))
        throw std::runtime_error(gpu_msg::kNoFreeGpu);
}

void unlock_gpu_used()
{
    if (!t_holding)
        return;
    g_holding_lock = 0;
    t_holding = false;
    leave_section(); // closes the record when the process detached meanwhile
}

// True when `attachment` (0: whichever is current) is the process's current attachment.
// Under g_state.
bool current_attachment(std::uint64_t attachment)
{
    return gpu_used_mapping && (attachment == 0 || attachment == g_attachment_id);
}

void begin_gpu_claim(int device_count, std::uint64_t attachment)
{
    const Clock::time_point deadline = deadline_from_now();
    for (;;) {
        if (!lock_until(deadline))
            throw std::runtime_error(gpu_msg::kNoFreeGpu);
        bool current = false;
        {
            StateLock state;
            current = current_attachment(attachment);
        }
        if (!current) // the engine's attachment was let go: claims there would go unreturned
            give_up_claim(gpu_msg::kNoFreeGpu);
        const int fd = g_section_fd; // open until this thread unlocks, even after a detach
        GpuUsedRecord& r = g_rec;
        if (!read_sound(fd, r)) {
            // Damaged (truncated, overwritten, of another kind): rebuilt only when no process
            // holds a GPU, since only then does nobody depend on what it said. While one
            // does, the claim waits as for a free GPU.
            if (any_slot_held(fd)) {
                unlock_gpu_used();
                if (Clock::now() >= deadline)
                    throw std::runtime_error(gpu_msg::kNoFreeGpu);
                sleep_one_ms();
                continue;
            }
            const std::int64_t attached = r.attach_count >= 1 && r.attach_count < (1 << 20) ? r.attach_count : 1;
            if (!write_fresh(fd, attached) || !read_sound(fd, r))
                give_up_claim(gpu_msg::kNoFreeGpu);
        }
        if (!r.initialized) {
            if (device_count < 1)
                give_up_claim(gpu_msg::kNoGpu);
            const int d = device_count < kGpuUsedSlots ? device_count : kGpuUsedSlots;
            std::fill(std::begin(r.slots), std::end(r.slots), -1);
            set_table_size(r, d);
            r.initialized = 1;
        }
        // Claims of dead processes come back and slot words that contradict the slot locks
        // are corrected before every plan, not only when no GPU is free: a plan may need
        // more GPUs than happen to be free.
        reconcile(fd, r);
        write_table(fd, r);
        int usable = 0; // free slots among the devices this process sees
        for (int d = 0; d < std::min(table_size(r), device_count); ++d)
            usable += r.slots[d] >= 0;
        if (usable != 0)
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
    if (device < 0 || device >= kGpuUsedSlots)
        return false;
    if (t_holding)
        return g_rec.slots[device] >= 0;
    StateLock state;
    GpuUsedRecord r;
    return gpu_used_mapping && read_sound(gpu_used_mapping->fd, r) && r.initialized && r.slots[device] >= 0 &&
           !claimed_here(device) && !slot_held_elsewhere(gpu_used_mapping->fd, device);
}

void claim_gpu(int device)
{
    if (!t_holding || device < 0 || device >= table_size(g_rec) || g_rec.slots[device] < 0)
        throw std::runtime_error(gpu_msg::kNoFreeGpu);
    {
        StateLock state;
        // Detached since the lock was taken (release_gpu_used on another thread): the claim
        // would go with the descriptor when this thread unlocks.
        if (g_section_orphaned)
            throw std::runtime_error(gpu_msg::kNoFreeGpu);
        if (g_claimed_count >= kGpuUsedSlots)
            return;
        // A process that took the slot's lock without the record's lock keeps the GPU.
        if (!lock_slot(g_section_fd, device))
            throw std::runtime_error(gpu_msg::kNoFreeGpu);
        g_claimed[g_claimed_count] = device;
        g_claimed_count = g_claimed_count + 1;
    }
    g_rec.free_count -= 1;
    g_rec.slots[device] = -1;
    write_table(g_section_fd, g_rec);
}

void release_gpu_claims(const std::vector<std::int32_t>& devices, std::uint64_t attachment)
{
    std::vector<std::int32_t> mine;
    bool attached = false;
    {
        StateLock state;
        attached = current_attachment(attachment);
        attachment = g_attachment_id;
        for (std::int32_t d : devices)
            if (attached && claimed_here(d))
                mine.push_back(d);
    }
    if (!attached) {
        // Detached meanwhile (release_gpu_used on another thread), perhaps attached anew
        // since: the claims went with the detach, and a later attachment is not this
        // engine's. A claim section this thread is still in ends here (its descriptor closed).
        unlock_gpu_used();
        return;
    }
    if (!mine.empty()) {
        bool locked = false;
        try {
            locked = lock_until(deadline_from_now());
        } catch (const std::system_error&) {
        }
        if (locked) {
            StateLock state;
            locked = current_attachment(attachment); // not another attachment's record
        }
        // Only a sound record is written, and only a slot still marked claimed is returned,
        // so the free count never exceeds the number of free slots.
        const int fd = locked ? int(g_section_fd) : -1;
        GpuUsedRecord r;
        if (locked && read_sound(fd, r) && r.initialized) {
            for (std::int32_t d : mine)
                if (d < table_size(r) && r.slots[d] < 0)
                    r.slots[d] = d;
            r.free_count = count_free(r);
            write_table(fd, r);
            if (t_holding)
                g_rec = r;
        }
        StateLock state;
        // Without the lock the watcher may have moved the attachment meanwhile, or a detach
        // dropped the claims already.
        const int now_fd = current_attachment(attachment) ? gpu_used_mapping->fd : -1;
        for (std::int32_t d : mine) {
            if (now_fd < 0)
                break;
            unlock_slot(now_fd, d);
            int k = 0;
            for (int i = 0; i < g_claimed_count; ++i)
                if (g_claimed[i] != d)
                    g_claimed[k++] = g_claimed[i];
            g_claimed_count = k;
        }
    }
    unlock_gpu_used();
    StateLock state;
    if (current_attachment(attachment) && --g_engines <= 0)
        detach();
}

void release_gpu_used()
{
    std::vector<std::int32_t> claims;
    std::uint64_t attachment = 0;
    {
        StateLock state;
        if (!gpu_used_mapping)
            return;
        g_engines = 1;
        claims.assign(g_claimed, g_claimed + g_claimed_count);
        attachment = g_attachment_id;
    }
    release_gpu_claims(claims, attachment);
}

GpuUsedRecord* gpu_used_record() { return gpu_used_mapping ? gpu_used_mapping->view : nullptr; }
std::vector<std::int32_t> claimed_devices()
{
    StateLock state;
    return std::vector<std::int32_t>(g_claimed, g_claimed + g_claimed_count);
}
bool holding_gpu_used_lock() { return t_holding; }
int attached_gpu_engines()
{
    StateLock state;
    return gpu_used_mapping ? g_engines : 0;
}
bool gpu_signal_handler_installed(int signal_number)
{
    struct sigaction cur {};
    return sigaction(signal_number, nullptr, &cur) == 0 && is_ours(cur);
}
void set_gpu_used_name(const std::string& name)
{
    StateLock state;
    g_name = name;
}
const std::string& gpu_used_name() { return g_name; }
void set_gpu_claim_wait(std::chrono::milliseconds wait) { g_wait_ms.store(wait.count()); }

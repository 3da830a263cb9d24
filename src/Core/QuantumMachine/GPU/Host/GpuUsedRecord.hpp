#pragma once
// The machine-wide claim record "GPU_USED": one 224-byte shared-memory record that says
// which CUDA devices the processes of this machine have claimed, its inter-process lock,
// this process's attachment and claims, and the clean-up signal handler.
//
// POSIX mapping of the record: a shared-memory object of the user's own (default name
// "/GPU_USED.<uid>", mode 0600; an object of that name owned by another user is never
// opened), mapped read/write. Like a named mapping that disappears with its last handle,
// the record lives only while some process is attached: every attached process holds a
// shared flock() on the object (dropped by the kernel even when the process is killed),
// and an attacher that can take it exclusively is alone, so it starts the record afresh. A
// companion object "<name>.guard" serialises attaching and detaching; the last process to
// detach removes it with the record, while holding it (whoever takes the guard looks at its
// name again and takes the new one when it moved, so the removal never lets two in).
//
// The record's lock is a write lock on the bytes of its lock field, and a process that
// claims device d also holds a write lock on the bytes of slot d: open-file-description
// locks, dropped by the kernel when the process dies. The slot locks are the truth: a
// claim that finds a slot marked claimed whose lock nobody holds returns it (so the GPUs of
// a killed process come back, and the signal handler never has to wait for the lock), and
// a slot whose lock a live process holds is never handed out, whatever its word says.
//
// The claim code reads and writes the record through its descriptor, never through the
// mapped view: a process that truncates the object cannot make another one fault. A record
// of the wrong size or content (a table size that does not match the check the fill wrote
// beside it included) is rebuilt by the next claim when no process holds a GPU; while one
// does, a claim waits as for a free GPU and then refuses ("no free gpu.": the caller falls
// back to the CPU). Processes that see different device counts share the table the first
// claim filled.
//
// A removed name: when the record's name (or its guard's) no longer leads to the object a
// process is attached to, the process attaches to what the name leads to now (making it
// when missing) and takes its claims' slot locks there. It does so before every lock of the
// record and, while it holds GPUs, within about 20 ms from a watcher thread. Following never
// waits: a guard another process holds (even a stopped one) is done without, and while the
// new record's flock is held exclusively (it is being made or removed) the watcher tries
// again every 1 ms. A process that
// claimed in a fresh record before that can share a GPU with the holder; the holder keeps
// trying for that slot's lock (every 1 ms from the watcher) and has it back once the other
// process lets go.
//
// Threads: attaching, claiming, releasing and detaching may run on any thread. One thread
// of a process holds the record's lock at a time (the others wait for it, bounded by the
// claim wait), and a fork waits until no attach or detach is half done, so the forked
// child knows every descriptor of the record it inherited and closes them all. A detach
// while another thread is inside the claim steps leaves that thread's descriptor open until
// it unlocks; its claims are refused from then on ("no free gpu.").
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct GpuUsedRecord {
    std::int32_t free_count;    // GPUs not claimed
    std::uint8_t initialized;   // 1 once the slot table was filled from a device count
    std::uint8_t reserved[3];
    std::int64_t attach_count;  // attachments currently open, over all processes
    unsigned char lock[80];     // locked as a byte range; holds a mark of the record's kind,
                                // and in its last 8 bytes the complement of the number of slots
                                // the fill made real, then that number
    std::int32_t slots[32];     // slot i: i while device i is free, -1 while claimed or absent
};
static_assert(sizeof(GpuUsedRecord) == 224, "GPU_USED is a 224-byte record");
static_assert(offsetof(GpuUsedRecord, attach_count) == 8, "GPU_USED layout");
static_assert(offsetof(GpuUsedRecord, lock) == 16, "GPU_USED layout");
static_assert(offsetof(GpuUsedRecord, slots) == 96, "GPU_USED layout");

constexpr int kGpuUsedSlots = 32;

// How long a claim waits for a GPU (or for the record's lock or guard, or for another
// thread of the process that holds the lock) before it gives up and the caller falls back
// to the CPU.
constexpr std::chrono::milliseconds kGpuClaimWait{5000};

// Attaches one engine of this process. The first engine installs the clean-up handler for
// SIGFPE, SIGILL, SIGABRT, SIGSEGV and SIGTERM (not SIGINT: the interpreter's handling
// stays; an ignored signal stays ignored), then opens (or creates, zeroed) and maps the
// record and counts the attachment. Throws
// "shared memory error:CreateFileMappingW" (also for an object of another user) /
// "shared memory error:MapViewOfFile", and "no free gpu." when another process keeps the
// guard (or the record's flock) for the whole claim wait. Returns the attachment's id, which
// stays while any engine is attached and is never used again once the process detaches
// (release_gpu_used): an engine hands it to begin_gpu_claim and release_gpu_claims.
std::uint64_t attach_gpu_used();

// A forked child starts detached and without claims. This count goes up by one in every
// forked child, so an engine that noted it at construction can tell it was copied from a
// parent: the devices and claims it refers to are the parent's.
std::uint64_t gpu_process_generation();

// Claim steps, under the record's lock. begin_gpu_claim locks (polling every 1 ms while
// busy) and, once per record lifetime, fills the slot table from `device_count` (devices
// from 32 up are ignored). Claims left by dead processes are returned first, every time,
// and slot words are corrected from the slot locks. When no GPU is free, or the record is
// damaged while a GPU is held, it unlocks and polls; after the claim wait it throws "no
// free gpu." (lock released), as it does when the lock stays busy that long.
// Throws "can't find gpu." (lock released) when the table must be filled and there is no
// device. holding_gpu_used_lock() and unlock_gpu_used() concern the calling thread.
void lock_gpu_used();
// Given an attachment id other than 0, begin_gpu_claim refuses ("no free gpu.", lock
// released) once that attachment is gone, also when the process attached again since.
void begin_gpu_claim(int device_count, std::uint64_t attachment = 0);
bool gpu_used_slot_free(int device);
// Takes device d: one GPU fewer free, slot d = -1, d appended to claimed_devices(). Only
// by the thread holding the lock, and only a slot that is free; "no free gpu." otherwise
// (the lock stays held: the caller gives it back with its claims, as DeviceQPU does after
// any failure inside an allocation). unlock_gpu_used() does nothing on a thread that does
// not hold the lock, and is safe after a detach.
void claim_gpu(int device);
void unlock_gpu_used();

// Returns `devices` (this engine's claims) to the record and detaches the engine; the last
// engine of the process also unmaps the record and uninstalls the signal handlers. When
// the lock cannot be had within the claim wait, the claims are given up unlocked (their
// slot locks dropped), so the next claim returns them. It also ends the calling thread's
// claim steps (unlock_gpu_used), even when the process was detached meanwhile. Given the
// id of an attachment that is gone (0: the current one), it does nothing else: the detach
// gave back that attachment's claims, and a later attachment's claims and engines are not
// the caller's.
void release_gpu_claims(const std::vector<std::int32_t>& devices, std::uint64_t attachment = 0);
// Returns every device of claimed_devices() and detaches every engine of this process.
// Does nothing when detached. A thread inside the claim steps meanwhile keeps the record's
// lock until it unlocks, and claim_gpu there throws "no free gpu.", as does a later
// begin_gpu_claim before a new attachment.
void release_gpu_used();

// Inspection, for the engine and the tests.
GpuUsedRecord* gpu_used_record(); // null while detached
std::vector<std::int32_t> claimed_devices();
bool holding_gpu_used_lock();
int attached_gpu_engines();
// True while this process's clean-up handler is installed for `signal_number`.
bool gpu_signal_handler_installed(int signal_number);

// The name of the user's record, "/GPU_USED.<uid>".
std::string default_gpu_used_name();

// Test switches: the shared-memory name used by later attachments (default
// default_gpu_used_name()) and the claim wait (default kGpuClaimWait).
void set_gpu_used_name(const std::string& name);
const std::string& gpu_used_name();
void set_gpu_claim_wait(std::chrono::milliseconds wait);

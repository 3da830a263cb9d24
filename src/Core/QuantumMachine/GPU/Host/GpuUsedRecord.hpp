#pragma once
// The machine-wide claim record "GPU_USED": one 224-byte shared-memory record that says
// which CUDA devices the processes of this machine have claimed, its inter-process lock,
// this process's attachment and claims, and the clean-up signal handler.
//
// POSIX mapping of the record: a shared-memory object (default name "/GPU_USED") mapped
// read/write. Like a named mapping that disappears with its last handle, the record lives
// only while some process is attached: every attached process holds a shared flock() on
// the object (dropped by the kernel even when the process is killed), and an attacher that
// can take it exclusively is alone, so it zero-fills the record and builds the lock. A
// companion object "<name>.guard" serialises attaching and detaching.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct GpuUsedRecord {
    std::int32_t free_count;    // GPUs not claimed
    std::uint8_t initialized;   // 1 once the slot table was filled from a device count
    std::uint8_t reserved[3];
    std::int64_t attach_count;  // attachments currently open, over all processes
    unsigned char lock[80];     // process-shared robust mutex, built in place by the creator
    std::int32_t slots[32];     // slot i: i while device i is free, -1 while claimed or absent
};
static_assert(sizeof(GpuUsedRecord) == 224, "GPU_USED is a 224-byte record");
static_assert(offsetof(GpuUsedRecord, attach_count) == 8, "GPU_USED layout");
static_assert(offsetof(GpuUsedRecord, lock) == 16, "GPU_USED layout");
static_assert(offsetof(GpuUsedRecord, slots) == 96, "GPU_USED layout");

constexpr int kGpuUsedSlots = 32;

// Installs the clean-up handler for SIGFPE, SIGILL, SIGINT, SIGABRT, SIGSEGV and SIGTERM,
// then opens (or creates, zeroed) and maps the record, clears `initialized` and counts the
// attachment. A process holds one attachment: attaching again only clears `initialized`.
// Throws
// "shared memory error:CreateFileMappingW" / "shared memory error:MapViewOfFile".
void attach_gpu_used();

// Claim steps, under the record's lock. begin_gpu_claim locks (polling every 1 ms while
// busy) and makes sure the slot table is filled from `device_count` (devices from 32 up
// are ignored); while every GPU is claimed it unlocks and polls. Throws "can't find gpu."
// (lock released) when the table must be filled and there is no device.
void lock_gpu_used();
void begin_gpu_claim(int device_count);
bool gpu_used_slot_free(int device);
// Takes device d: one GPU fewer free, slot d = -1, d appended to claimed_devices().
void claim_gpu(int device);
void unlock_gpu_used();

// Returns every device of claimed_devices() to the record (locking unless the lock is
// already held), releases the lock and detaches. Does nothing when detached.
void release_gpu_used();

// Peer access in both directions between every two claimed GPUs that support it, and
// the reverse. Without the CUDA backend they do nothing.
void enable_peer_access();
void disable_peer_access();

// Signal handler: disables peer access, returns the GPUs and detaches, then hands the
// signal to the disposition that was in place before the handler was installed.
void on_gpu_signal(int signal_number);

// Inspection, for the engine and the tests.
GpuUsedRecord* gpu_used_record(); // null while detached
const std::vector<std::int32_t>& claimed_devices();
bool holding_gpu_used_lock();

// Test switch: the shared-memory name used by later attachments (default "/GPU_USED").
void set_gpu_used_name(const std::string& name);
const std::string& gpu_used_name();

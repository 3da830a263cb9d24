/*
 * Stands in for a GPU driver by running allocation, copies, streams and kernels on host memory and
 * returning CUDA-style codes, with 0 for success. The address map built by malloc is the base for
 * the rest: memset, the copies and the kernel reach check look pointers up in it to find the
 * owning device. A thread's current device decides where malloc charges its bytes and which peer
 * links a launch may use, so set_device and set_peer_access come before a launch across devices.
 * Gate launches loop over the per-item kernel here, while measurement goes to the thrust helpers.
 */
#include "Core/QuantumMachine/GPU/Host/HostGpuRuntime.hpp"

#include <cstdlib>
#include <cstring>

#include "Core/QuantumMachine/GPU/GateKernelBody.hpp"
#include "Core/QuantumMachine/GPU/Host/DevicePlan.hpp"

namespace zv_gpu {

namespace {
// The CUDA runtime's codes and texts for the failures this runtime reproduces.
constexpr int kInvalidValue = 1;
constexpr int kOutOfMemory = 2;
constexpr int kNoDevice = 100;
constexpr int kInvalidDevice = 101;
constexpr int kIllegalAddress = 700;
constexpr int kLaunchFailure = 719;
constexpr int kPeerUnsupported = 217;
} // namespace

// A negative device count gives an empty usage table instead of wrapping to a huge size in the
// cast.
HostGpuRuntime::HostGpuRuntime(HostGpuOptions options)
    : m_options(options), m_used(static_cast<std::size_t>(options.devices > 0 ? options.devices : 0), 0)
{
}

using Guard = std::lock_guard<std::mutex>;

// Looks up without inserting, so a thread that never selected a device reads as 0 and leaves no
// entry behind.
int HostGpuRuntime::current() const
{
    const auto it = m_current.find(std::this_thread::get_id());
    return it == m_current.end() ? 0 : it->second;
}

// Blocks and streams the user never released are still owned by the maps, so both are freed here.
HostGpuRuntime::~HostGpuRuntime()
{
    for (auto& b : m_blocks)
        std::free(const_cast<char*>(b.first));
    for (void* s : m_streams)
        delete static_cast<int*>(s);
}

const char* HostGpuRuntime::error_string(int code)
{
    switch (code) {
    case 0: return "no error";
    case kInvalidValue: return "invalid argument";
    case kOutOfMemory: return "out of memory";
    case kNoDevice: return "no CUDA-capable device is detected";
    case kInvalidDevice: return "invalid device ordinal";
    case kIllegalAddress: return "an illegal memory access was encountered";
    case kLaunchFailure: return "unspecified launch failure";
    case kPeerUnsupported: return "peer access is not supported between these two devices";
    default: return "unknown error";
    }
}

int HostGpuRuntime::get_device_count(int& count)
{
    // Zeroed first so that the caller also sees a count of 0 on the error path.
    count = 0;
    if (m_options.devices < 1)
        return kNoDevice;
    count = m_options.devices;
    return 0;
}

int HostGpuRuntime::set_device(int device)
{
    if (device < 0 || device >= m_options.devices)
        return kInvalidDevice;
    Guard g(m_mutex);
    m_current[std::this_thread::get_id()] = device;
    m_contexts.insert(device);
    return 0;
}

int HostGpuRuntime::device_total_memory(int device, std::uint64_t& total)
{
    if (device < 0 || device >= m_options.devices)
        return kInvalidDevice;
    total = m_options.device_bytes;
    return 0;
}

int HostGpuRuntime::mem_get_info(std::uint64_t& free, std::uint64_t& total)
{
    Guard g(m_mutex);
    const int d = current();
    // Querying memory records a context too, which matters for a thread still on its default
    // device; device_total_memory takes an explicit ordinal and records none.
    m_contexts.insert(d);
    total = m_options.device_bytes;
    free = total - m_used[d];
    return 0;
}

int HostGpuRuntime::malloc(void** p, std::size_t bytes)
{
    *p = nullptr;
    Guard g(m_mutex);
    const int d = current();
    // Counted before the checks, so failed attempts use up a number as well. The count is at least
    // 1 when compared, which is why a fail_malloc_at of 0 never matches.
    ++m_mallocs;
    if (m_mallocs == m_options.fail_malloc_at || m_used[d] + bytes > m_options.device_bytes)
        return kOutOfMemory;
    // A zero-byte request still gets a real one-byte block, giving it a unique key that free can
    // find. It is recorded with size 0, so device_of places no address inside it.
    char* block = static_cast<char*>(std::malloc(bytes ? bytes : 1));
    if (!block)
        return kOutOfMemory;
    m_blocks[block] = {bytes, d};
    m_used[d] += bytes;
    *p = block;
    return 0;
}

int HostGpuRuntime::free(void* p)
{
    if (!p)
        return 0;
    Guard g(m_mutex);
    const auto it = m_blocks.find(static_cast<const char*>(p));
    if (it == m_blocks.end())
        return kInvalidValue;
    // Credits the device stored with the block, not the caller's current one, since a thread on
    // another device may free it. The entry must be read before the erase below invalidates the
    // iterator.
    m_used[it->second.second] -= it->second.first;
    m_blocks.erase(it);
    std::free(p);
    return 0;
}

int HostGpuRuntime::device_of(const void* p) const
{
    const char* c = static_cast<const char*>(p);
    // Finds the first block starting after the address, then steps back to the only one that could
    // contain it. With a 64-byte block at 1000 and the next at 2000, address 1063 belongs to the
    // first, while 1064 is past its end and gives -1.
    auto it = m_blocks.upper_bound(c);
    if (it == m_blocks.begin())
        return -1;
    --it;
    return c < it->first + it->second.first ? it->second.second : -1;
}

int HostGpuRuntime::memset(void* p, int value, std::size_t bytes)
{
    std::unique_lock<std::mutex> g(m_mutex);
    // Zero-length calls skip the lookup, so they succeed for an address outside every block.
    if (bytes && device_of(p) < 0)
        return kIllegalAddress;
    std::memset(p, value, bytes);
    return 0;
}

int HostGpuRuntime::copy_to_device(void* dst, const void* src, std::size_t bytes)
{
    Guard g(m_mutex);
    if (bytes && device_of(dst) < 0)
        return kInvalidValue;
    std::memcpy(dst, src, bytes);
    return 0;
}

int HostGpuRuntime::copy_to_host(void* dst, const void* src, std::size_t bytes)
{
    Guard g(m_mutex);
    if (bytes && device_of(src) < 0)
        return kInvalidValue;
    std::memcpy(dst, src, bytes);
    return 0;
}

int HostGpuRuntime::copy_to_device_async(void* dst, const void* src, std::size_t bytes, Stream)
{
    // The copy is complete on return, so the source may be reused at once and the stream has
    // nothing to wait for.
    return copy_to_device(dst, src, bytes);
}

int HostGpuRuntime::stream_create(Stream& s)
{
    Guard g(m_mutex);
    // The handle is the address of a heap int holding the creating thread's device; m_streams owns
    // it until stream_destroy.
    s = new int(current());
    m_streams.insert(s);
    return 0;
}

int HostGpuRuntime::stream_destroy(Stream s)
{
    Guard g(m_mutex);
    // Erasing first makes the set decide validity: a second destroy of the same handle gets an
    // error instead of a double delete.
    if (!m_streams.erase(s))
        return kInvalidValue;
    delete static_cast<int*>(s);
    return 0;
}

int HostGpuRuntime::stream_synchronize(Stream s)
{
    Guard g(m_mutex);
    // Work has already finished when it was issued, so only the handle is checked; null stands for
    // the default stream.
    return s == nullptr || m_streams.count(s) ? 0 : kInvalidValue;
}

bool HostGpuRuntime::peers(int device, int peer) const
{
    // A device is not its own peer, so can_access_peer reports 0 and set_peer_access refuses when
    // both ordinals are equal.
    if (!m_options.peer_access || device == peer)
        return false;
    for (const auto& p : m_options.unreachable)
        if ((p.first == device && p.second == peer) || (p.first == peer && p.second == device))
            return false;
    return true;
}

int HostGpuRuntime::can_access_peer(int& can, int device, int peer)
{
    if (device < 0 || device >= m_options.devices || peer < 0 || peer >= m_options.devices)
        return kInvalidDevice;
    can = peers(device, peer) ? 1 : 0;
    return 0;
}

int HostGpuRuntime::set_peer_access(int peer, bool enable)
{
    if (peer < 0 || peer >= m_options.devices)
        return kInvalidDevice;
    Guard g(m_mutex);
    // Links are one-way, from the calling thread's device to the peer. For access both ways, the
    // call must be repeated with the other device current.
    const int d = current();
    if (!peers(d, peer))
        return kPeerUnsupported;
    if (enable)
        m_peers.insert({d, peer});
    else
        m_peers.erase({d, peer});
    return 0;
}

// A kernel on the current device may touch its own memory and that of devices it has
// peer access to; anything else is an illegal address on a real GPU.
int HostGpuRuntime::check_reach(const GateArgs& args, bool multi) const
{
    const int here = current();
    auto reachable = [&](const void* p) {
        const int d = device_of(p);
        return d == here || (d >= 0 && m_peers.count({here, d}));
    };
    if (!multi)
        return reachable(args.state) ? 0 : kIllegalAddress;
    // The table itself is read by the kernel, so it must be reachable before its entries are
    // walked. A null table lies in no block and fails here.
    if (!reachable(args.table))
        return kIllegalAddress;
    for (const QCuda::device_data_ptr* e = args.table; e; e = e->next)
        if (!reachable(e->data))
            return kIllegalAddress;
    return 0;
}

int HostGpuRuntime::launch_gate(GateFunClass c, const GateArgs& args, std::uint64_t items, std::uint64_t first,
                                std::uint64_t span, bool multi, Stream)
{
    {
        // The lock covers only the counter and the reach check; it is released before the loop so
        // that other threads can use the runtime while the kernel runs.
        Guard g(m_mutex);
        ++m_launches;
        if (m_launches == m_options.fail_launch_at)
            return kLaunchFailure;
        if (const int err = check_reach(args, multi))
            return err;
    }
    const LaunchGeometry g = launch_geometry(span);
    const bool known = with_gate_update(c, [&](auto update) {
        using U = decltype(update);
        for (std::uint64_t b = 0; b < g.grid; ++b)
            for (std::uint64_t x = 0; x < g.block; ++x) {
                // Flattens block and position into one item number: with a block of 256, b = 2 and
                // x = 5 give 517.
                const std::uint64_t t = b * g.block + x;
                if (multi)
                    gate_kernel_item<U>(args, TableAccess{args.table}, items, first, span, t);
                else
                    gate_kernel_item<U>(args, StateAccess{args.state}, items, first, span, t);
            }
    });
    // A gate class without an update runs nothing, but the launch has already been counted.
    return known ? 0 : kInvalidValue;
}

int HostGpuRuntime::reduce_probability(const GateArgs& args, std::uint64_t count, bool multi, Stream, double& p0)
{
    // On an unreachable pointer p0 is left as the caller had it. Measurement does not add to
    // m_launches, so fail_launch_at cannot hit it.
    if (const int err = reach_error(args, multi))
        return err;
    p0 = host_reduce_probability(args, count, multi);
    return 0;
}

int HostGpuRuntime::collapse(const GateArgs& args, std::uint64_t count, bool multi, Stream)
{
    if (const int err = reach_error(args, multi))
        return err;
    host_collapse(args, count, multi);
    return 0;
}

int HostGpuRuntime::reach_error(const GateArgs& args, bool multi) const
{
    Guard g(m_mutex);
    return check_reach(args, multi);
}

std::set<int> HostGpuRuntime::contexts() const
{
    Guard g(m_mutex);
    return m_contexts;
}
std::size_t HostGpuRuntime::live_allocations() const
{
    Guard g(m_mutex);
    return m_blocks.size();
}
std::size_t HostGpuRuntime::live_streams() const
{
    Guard g(m_mutex);
    return m_streams.size();
}
int HostGpuRuntime::launches() const
{
    Guard g(m_mutex);
    return m_launches;
}
std::set<std::pair<int, int>> HostGpuRuntime::peer_links() const
{
    Guard g(m_mutex);
    return m_peers;
}

std::uint64_t HostGpuRuntime::used_bytes(int device) const
{
    Guard g(m_mutex);
    return device >= 0 && device < static_cast<int>(m_used.size()) ? m_used[device] : 0;
}

} // namespace zv_gpu

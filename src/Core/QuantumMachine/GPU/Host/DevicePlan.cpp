/*
 * Integer arithmetic that divides a state into contiguous runs of amplitudes, one per chosen
 * device, and turns a run's offset and count into the work items that device launches. The
 * functions share no state and make no runtime calls.
 */
#include "Core/QuantumMachine/GPU/Host/DevicePlan.hpp"

#include <algorithm>

namespace {
constexpr std::uint64_t kAmpBytes = 16;
std::uint64_t usable_amplitudes(const DeviceMemoryInfo& c, std::uint64_t reserve)
{
    return c.free > reserve ? (c.free - reserve) / kAmpBytes : 0;
}
std::uint64_t ceil_shift(std::uint64_t x, std::uint64_t k)
{
    // Rounds up without adding 2^k - 1 to x, which could overflow; k must stay below 64.
    return (x >> k) + ((x & ((std::uint64_t(1) << k) - 1)) != 0 ? 1 : 0);
}
} // namespace

std::vector<PartitionPlan> plan_partitions(const std::vector<DeviceMemoryInfo>& candidates, std::uint64_t count,
                                           std::uint64_t reserve)
{
    if (count == 0)
        return {};
    std::uint64_t need = count;
    bool fits = false;
    for (const auto& c : candidates) {
        const std::uint64_t avail = usable_amplitudes(c, reserve);
        if (avail == 0)
            continue;
        // Comparing before subtracting keeps the unsigned need from wrapping and avoids summing
        // capacities that could overflow.
        if (avail >= need) {
            fits = true;
            break;
        }
        need -= avail;
    }
    if (!fits)
        return {};
    std::vector<PartitionPlan> plan;
    std::uint64_t rest = count;
    std::uint64_t offset = 0;
    for (const auto& c : candidates) {
        if (rest == 0)
            break;
        const std::uint64_t avail = usable_amplitudes(c, reserve);
        if (avail == 0)
            continue;
        PartitionPlan p;
        p.device = c.device;
        p.count = std::min(rest, avail);
        p.offset = offset;
        offset += p.count;
        rest -= p.count;
        plan.push_back(p);
    }
    return plan;
}

WorkRange work_range(std::uint64_t offset, std::uint64_t count, std::uint64_t k)
{
    WorkRange r;
    r.first = ceil_shift(offset, k);
    // Both ends round up alike, so a run may get no items: offset 3, count 1, k = 2 gives first 1,
    // span 0.
    r.span = ceil_shift(offset + count, k) - r.first;
    return r;
}

LaunchGeometry launch_geometry(std::uint64_t items)
{
    LaunchGeometry g;
    // For 100 items the block is 131 / 32 = 4 and the grid 25; zero items give block 1, grid 0.
    g.block = items > 1024 ? 1024 : (items + 31) / 32;
    if (g.block == 0)
        g.block = 1;
    g.grid = (items + g.block - 1) / g.block;
    return g;
}

int measure_partition(const std::vector<std::uint64_t>& counts, std::uint64_t q)
{
    const std::uint64_t need = std::uint64_t(1) << (q & 63);
    std::uint64_t sum = 0;
    for (std::size_t d = 0; d < counts.size(); ++d) {
        sum += counts[d];
        if (sum >= need)
            return static_cast<int>(d);
    }
    return -1;
}

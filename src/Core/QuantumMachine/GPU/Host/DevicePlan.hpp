#pragma once
// Host arithmetic of the multi-GPU engine: how a state is split over the free GPUs, which
// work items each device runs and the launch geometry. Pure C++, shared with the tests.
#include <cstdint>
#include <vector>

#include "Core/QuantumMachine/GPU/DeviceQPU.hpp"

struct PartitionPlan {
    std::int32_t device = 0;
    std::uint64_t count = 0;  // amplitudes held
    std::uint64_t offset = 0; // global index of the first one
};

// Greedy split of `count` amplitudes (16 bytes each) over the candidates in order, each
// keeping `reserve` bytes free; empty when they cannot hold the state together.
std::vector<PartitionPlan> plan_partitions(const std::vector<DeviceMemoryInfo>& candidates, std::uint64_t count,
                                           std::uint64_t reserve);

// Work items [first, first + span) of a device holding amplitudes [offset, offset + count)
// for a gate on k targets: first = ceil(offset / 2^k), end = ceil((offset + count) / 2^k).
// Consecutive partitions give ranges that meet exactly.
struct WorkRange {
    std::uint64_t first = 0;
    std::uint64_t span = 0;
};
WorkRange work_range(std::uint64_t offset, std::uint64_t count, std::uint64_t k);

// One-dimensional launch over `items` work items: 1024 threads per block above 1024
// items, otherwise ceil(items / 32) threads (about 32 blocks).
struct LaunchGeometry {
    std::uint64_t block = 0;
    std::uint64_t grid = 0;
};
LaunchGeometry launch_geometry(std::uint64_t items);

// Index of the first partition whose count, with the counts before it, reaches 2^q;
// -1 when none does.
int measure_partition(const std::vector<std::uint64_t>& counts, std::uint64_t q);

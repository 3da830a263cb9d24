#pragma once
// Array-shaped results of pyzorvath.core as new NumPy arrays: one bulk copy of a result the
// simulator keeps, none of a temporary one, and no Python object per element (a 26-qubit
// state is 2^26 amplitudes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "Core/Platform/KernelThreads.hpp"
#include "Core/Platform/MemoryCheck.hpp"

namespace zv_bind {

// A new one-dimensional array holding a copy of `values`. Large inputs are copied in
// chunks by up to four OpenMP threads (fewer when the machine is busy, as for the state
// loops), so that the copy and the first touch of the new pages use more memory bandwidth
// than one core's; a few threads already saturate it. An array the memory cannot hold is
// refused before it is allocated (MemoryError naming `what`).
template <class T>
pybind11::array_t<T> to_array(const std::vector<T>& values, const char* what)
{
    Zorvath::require_memory(Zorvath::saturating_bytes(values.size(), sizeof(T)), [&] {
        return std::string(what) + " : an array of " + std::to_string(values.size()) + " entries";
    });
    pybind11::array_t<T> out(static_cast<pybind11::ssize_t>(values.size()));
    T* dst = out.mutable_data();
    const T* src = values.data();
    const std::size_t n = values.size();
    constexpr std::size_t kChunk = std::size_t(1) << 15;
    constexpr std::size_t kParallelFrom = std::size_t(1) << 20;
    const auto chunks = static_cast<std::int64_t>((n + kChunk - 1) / kChunk);
    const int threads = n >= kParallelFrom ? std::min(Zorvath::available_threads(), 4) : 1;
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t c = 0; c < chunks; ++c) {
        const std::size_t first = std::size_t(c) * kChunk;
        const std::size_t count = std::min(kChunk, n - first);
        std::memcpy(dst + first, src + first, count * sizeof(T));
    }
    return out;
}

// A one-dimensional array that takes over a temporary result without copying it: the
// vector moves into a capsule that the array holds and frees with it.
template <class T>
pybind11::array_t<T> to_array(std::vector<T>&& values)
{
    auto* held = new std::vector<T>(std::move(values));
    pybind11::capsule owner(held, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return pybind11::array_t<T>(static_cast<pybind11::ssize_t>(held->size()), held->data(), owner);
}

} // namespace zv_bind

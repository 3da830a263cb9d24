#pragma once
// Array-shaped results of pyzorvath.core as new NumPy arrays: one bulk copy, no Python object
// per element (a 26-qubit state is 2^26 amplitudes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <pybind11/numpy.h>

namespace zv_bind {

// A new one-dimensional array holding a copy of `values`. Large inputs are copied in
// chunks by the OpenMP threads, so that the copy (and the first touch of the new pages)
// uses the memory bandwidth of the machine rather than one core's.
template <class T>
pybind11::array_t<T> to_array(const std::vector<T>& values)
{
    pybind11::array_t<T> out(static_cast<pybind11::ssize_t>(values.size()));
    T* dst = out.mutable_data();
    const T* src = values.data();
    const std::size_t n = values.size();
    constexpr std::size_t kChunk = std::size_t(1) << 15;
    constexpr std::size_t kParallelFrom = std::size_t(1) << 20;
    const auto chunks = static_cast<std::int64_t>((n + kChunk - 1) / kChunk);
#pragma omp parallel for schedule(static) if (n >= kParallelFrom)
    for (std::int64_t c = 0; c < chunks; ++c) {
        const std::size_t first = std::size_t(c) * kChunk;
        const std::size_t count = std::min(kChunk, n - first);
        std::memcpy(dst + first, src + first, count * sizeof(T));
    }
    return out;
}

} // namespace zv_bind

/*
 * Loads, resets and hands out the amplitude array, and supplies the index and matrix helpers that
 * gate dispatch uses. Setting a state validates it, checks memory, then copies it into both
 * initial_state and amplitudes; a later reset copies initial_state again, or builds the zero state
 * when none is stored. Both loading routes set qubit_count to match the new array length, which
 * the kernels rely on. After take_state the array is empty, so a reset has to come before the next
 * gate or measurement.
 */
#include "Core/QuantumMachine/CPUQVM/QStateCPU.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>

#include "Core/Platform/CpuFeatures.hpp"
#include "Core/Platform/ErrorLog.hpp"
#include "Core/Platform/MemoryCheck.hpp"
#include "Core/QuantumMachine/CPUQVM/KernelLoops.hpp"

namespace Zorvath {
namespace {

using kernel::amp_t;

// 2^n entries; a count no vector can hold past 63 qubits.
size_t state_length(std::uint64_t n)
{
    return n < 64 ? size_t(std::uint64_t(1) << n) : std::numeric_limits<size_t>::max();
}

// Smallest m with 2^m >= len: 8 gives 3, 5 would round up to 3, and both 0 and 1 give 0.
std::uint64_t log2_length(size_t len)
{
    std::uint64_t m = 0;
    while ((size_t(1) << m) < len)
        ++m;
    return m;
}

// Before anything is allocated: refuses to give 2^qubits amplitudes to every vector of
// `grown` whose capacity is short, when the memory for all of them is not there.
void require_room(std::initializer_list<const std::vector<amp_t>*> grown, std::uint64_t qubits)
{
    const size_t len = state_length(qubits);
    std::uint64_t count = 0;
    // Capacity counts, not size: a vector that once held this many amplitudes is resized without
    // allocating, so repeated resets need no new memory.
    for (const std::vector<amp_t>* v : grown)
        count += v->capacity() < len;
    if (count == 0)
        return;
    require_memory(saturating_bytes(count, power_of_two_bytes(qubits, sizeof(amp_t))), [&] {
        return "QStateCPU : " + std::string(count == 1 ? "a state" : std::to_string(count) + " copies of a state") +
               " of " + std::to_string(qubits) + " qubits";
    });
}

void parallel_copy(const std::vector<amp_t>& from, std::vector<amp_t>& to)
{
    // Resizing comes before data() is taken, since it may move the buffer.
    to.resize(from.size());
    const std::int64_t len = std::int64_t(from.size());
    const amp_t* src = from.data();
    amp_t* dst = to.data();
#pragma omp parallel for num_threads(kernel::loop_threads(std::uint64_t(len))) schedule(static)
    for (std::int64_t i = 0; i < len; ++i)
        dst[i] = src[i];
}

} // namespace

void QStateCPU<double>::init_state()
{
    if (!has_initial_state) {
        const size_t len = state_length(qubit_count);
        require_room({&amplitudes}, qubit_count);
        amplitudes.resize(len);
        amp_t* a = amplitudes.data();
#pragma omp parallel for num_threads(kernel::loop_threads(len)) schedule(static)
        // resize() leaves the entries already present untouched, so the previous run's amplitudes
        // must be cleared here.
        for (std::int64_t i = 0; i < std::int64_t(len); ++i)
            a[i] = 0.0;
        amplitudes[0] = 1.0;
        return;
    }
    const std::uint64_t m = log2_length(initial_state.size());
    if (m < qubit_count)
        ZV_LOG_THROW_AT("QStateCPU.cpp", 231, "Zorvath::QStateCPU<double>::init_state", "init_state qubits num error.");
    require_room({&amplitudes}, m);
    parallel_copy(initial_state, amplitudes);
    // The stored state may be larger than requested: with qubit_count 3 and 32 stored amplitudes,
    // the count becomes 5.
    qubit_count = m;
}

void QStateCPU<double>::init_state(std::uint64_t n, const amp_vector& state, bool check)
{
    if (state.empty()) {
        // The new vector is built beside the old one, so a whole state is needed whatever capacity
        // amplitudes has; a failed allocation leaves the object unchanged.
        const amp_vector none;
        require_room({&none}, n);
        amp_vector fresh(state_length(n), 0.0);
        fresh[0] = 1.0;
        amplitudes.swap(fresh);
        qubit_count = n;
        has_initial_state = false;
        return;
    }
    // n is tested first because state_length saturates from 64 on and is no real length there.
    if (n >= 64 || state.size() != state_length(n))
        throw std::runtime_error("Error: init_state size.");
    if (check) {
        const std::int64_t len = std::int64_t(state.size());
        const amp_t* s = state.data();
        double sum = 0.0;
#pragma omp parallel for reduction(+ : sum) schedule(static) num_threads(kernel::loop_threads(std::uint64_t(len)))
        for (std::int64_t i = 0; i < len; ++i)
            sum += std::norm(s[i]);
        // Written as a negated <= so that a NaN sum, for which every comparison is false, is
        // refused too.
        if (!(std::abs(1.0 - sum) <= 1e-10))
            throw std::runtime_error("Error: init_state state.");
    }
    require_room({&initial_state, &amplitudes}, n);
    parallel_copy(state, initial_state);
    parallel_copy(initial_state, amplitudes);
    qubit_count = n;
    has_initial_state = true;
}

std::uint64_t QStateCPU<double>::init_state_qubits_num() const
{
    return has_initial_state ? log2_length(initial_state.size()) : 0;
}

QStateCPU<double>::amp_vector QStateCPU<double>::take_state()
{
    amp_vector out = std::move(amplitudes);
    // A moved-from vector has no guaranteed content; clearing makes it surely empty. qubit_count
    // and the stored state stay.
    amplitudes.clear();
    return out;
}

bool QStateCPU<double>::supports_avx2_fma() { return cpu_supports_avx2_fma(); }

void dagger_matrix(std::vector<std::complex<double>>& m, bool dagger)
{
    if (!dagger || m.empty())
        return;
    size_t d = size_t(std::sqrt(double(m.size())));
    // The floating-point root is only an estimate; the two loops settle on the integer floor. For
    // 8 entries d is 2, and 4 != 8 throws.
    while (d * d > m.size())
        --d;
    while ((d + 1) * (d + 1) <= m.size())
        ++d;
    if (d * d != m.size())
        throw std::runtime_error("Matrix size is not a perfect square.");
    for (auto& x : m)
        x = std::conj(x);
    for (size_t i = 0; i < d; ++i)
        for (size_t j = i + 1; j < d; ++j)
            std::swap(m[i * d + j], m[j * d + i]);
}

std::uint64_t base_index(std::uint64_t g, const std::vector<size_t>& sorted_targets)
{
    // Ascending order matters, as each insertion shifts the higher bits: g = 3 with targets 0, 2
    // gives 6, then 10. Taken as 2, 0 it would give 6, where bit 2 is set.
    for (size_t t : sorted_targets)
        g = kernel::insert_zero(g, t);
    return g;
}

std::uint64_t control_mask(const std::vector<size_t>& controls)
{
    std::uint64_t mask = 0;
    for (size_t c : controls)
        mask |= std::uint64_t(1) << (c % 64);
    return mask;
}

bool is_single_qubit_gate_type(GateType type)
{
    const auto v = static_cast<std::int32_t>(type);
    // Tests the enum's numeric values, with 14 left out, so renumbering GateType changes the
    // answer.
    return (v >= 4 && v <= 13) || (v >= 15 && v <= 23);
}

} // namespace Zorvath

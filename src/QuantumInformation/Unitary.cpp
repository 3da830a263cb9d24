#include "QuantumInformation/Unitary.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <thread>

#include <omp.h>

#include "Core/Platform/KernelThreads.hpp"
#include "Core/Platform/LibraryThreads.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"

namespace Zorvath {
namespace QuantumInformation {

namespace unitary_detail {

std::uint64_t circuit_qubit_count(const QCircuit& circuit)
{
    // Qubit 2^64 - 1 would need 2^64 qubits; the count saturates there instead of wrapping
    // to 0 (which would read as an empty circuit), and the size check then refuses it.
    std::uint64_t n = 0;
    for (size_t q : circuit.qubits()) {
        const std::uint64_t needed = q == UINT64_MAX ? UINT64_MAX : std::uint64_t(q) + 1;
        n = std::max<std::uint64_t>(n, needed);
    }
    return n;
}

std::size_t task_count(unsigned reported_threads, std::uint64_t dim)
{
    const std::uint64_t threads = std::max(reported_threads, 1u);
    return static_cast<std::size_t>(std::min<std::uint64_t>(threads, dim));
}

namespace {

// Columns a task computes in one circuit run: a batch of c columns is one state of
// n + log2(c) qubits (column-major, the circuit acting on the low n bits), so the cost of
// going through the gates is shared by c columns. Batches stay within about a megabyte of
// amplitudes, and there are at least as many batches as tasks.
std::uint64_t batch_columns(std::uint64_t dim, std::size_t tasks)
{
    constexpr std::uint64_t kBatchAmplitudes = std::uint64_t(1) << 16;
    std::uint64_t c = 1;
    while (2 * c * dim <= kBatchAmplitudes && 2 * c * tasks <= dim)
        c *= 2;
    return c;
}

// One task: its own simulator and batch state; takes batch indices from the counter until
// they run out, and writes columns k*c .. k*c + c - 1 of the column-major table. The
// simulator's parallel loops use `kernel_threads` threads, so that the tasks together do
// not ask for more threads than the caller would use alone (the setting belongs to this
// task's thread only).
void column_task(const QCircuit& circuit, std::uint64_t dim, std::uint64_t batch, std::atomic<std::uint64_t>& counter,
                 std::complex<double>* columns, int kernel_threads)
{
    omp_set_num_threads(kernel_threads);
    CPUQVM<double> qvm;
    std::vector<std::complex<double>> state;
    for (;;) {
        const std::uint64_t k = counter.fetch_add(1);
        if (k >= dim / batch)
            return;
        // Basis states k*c + b for b < c, one after the other.
        state.assign(dim * batch, 0.0);
        for (std::uint64_t b = 0; b < batch; ++b)
            state[b * dim + k * batch + b] = 1.0;
        qvm.apply_circuit_to(circuit, state);
        std::copy(state.begin(), state.end(), columns + k * batch * dim);
    }
}

// The tasks as one OpenMP team, while OpenMP binds its threads to places: a thread of the
// process's own would be pinned to the first place at its first parallel region, every
// task on the same processor. The team spreads over the places; the tasks' loops run
// inside its region, each on its task's thread. Like any team of the library it takes only
// the processors other programs leave free.
Columns simulate_columns_on_places(const QCircuit& circuit, std::uint64_t dim, std::uint64_t batch, Columns columns)
{
    std::atomic<std::uint64_t> counter{0};
    const int team = narrowed_team(available_threads(), int(std::min<std::uint64_t>(dim, 1u << 30)));
    std::vector<std::exception_ptr> failed(static_cast<size_t>(team));
#pragma omp parallel num_threads(team)
    {
        try {
            column_task(circuit, dim, batch, counter, columns.data(), 1);
        } catch (...) {
            failed[size_t(omp_get_thread_num())] = std::current_exception();
        }
    }
    for (const std::exception_ptr& e : failed)
        if (e)
            std::rethrow_exception(e);
    return columns;
}

} // namespace

Columns simulate_columns(const QCircuit& circuit, std::uint64_t n)
{
    const std::uint64_t dim = std::uint64_t(1) << n;
    Columns columns(dim * dim);
    std::atomic<std::uint64_t> counter{0};

    const std::size_t tasks = task_count(std::thread::hardware_concurrency(), dim);
    const int kernel_threads = std::max(1, omp_get_max_threads() / static_cast<int>(tasks));
    const std::uint64_t batch = batch_columns(dim, tasks);
    if (threads_bound_to_places())
        return simulate_columns_on_places(circuit, dim, batch, std::move(columns));
    std::vector<std::future<void>> futures;
    futures.reserve(tasks);
    // Should starting a task fail, the futures already held wait for their tasks as they
    // are destroyed. A task's thread is the library's from its start (its loops, held to one
    // thread, note no calls) when its states are of a team's size; the threads of a small
    // circuit's tasks end within a few milliseconds, registering them would cost a tenth of
    // their work, and each adds its processor time to the library's as it ends instead.
    std::complex<double>* const out = columns.data();
    const bool workers = dim * batch >= kParallelMinItems;
    for (std::size_t t = 0; t < tasks; ++t)
        futures.push_back(std::async(std::launch::async, [&circuit, dim, batch, &counter, out, kernel_threads, workers] {
            if (workers)
                register_worker();
            struct ShortTask {
                bool counts;
                ~ShortTask()
                {
                    if (counts)
                        add_short_task_time();
                }
            } short_task{!workers};
            column_task(circuit, dim, batch, counter, out, kernel_threads);
        }));

    // Wait for every task; the first exception in start order is rethrown at the end.
    std::exception_ptr first;
    for (auto& f : futures) {
        try {
            f.get();
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    // The registered tasks' times stay in the record of the library's threads for a while
    // after they end: a reading now spans them (their loops take none). Short tasks' times
    // stay in its total, unless their loops of two threads registered them.
    if (workers || kernel_threads > 1)
        keep_processor_readings();
    if (first)
        std::rethrow_exception(first);
    return columns;
}

void fill_from_columns(Columns&& columns, Unitary& out)
{
    std::uint64_t dim = 0;
    while (dim * dim < columns.size())
        ++dim;
    // The table is already the column-major dense block: it becomes the matrix as it is.
    static_cast<Matrix<std::complex<double>>&>(out) =
        Matrix<std::complex<double>>::all_stored(dim, dim, std::move(columns), MatrixType::SQUARE);
}

} // namespace unitary_detail

Unitary::Unitary(const QCircuit& circuit, SystemType /*system_type: one convention only*/)
{
    m_type = MatrixType::SQUARE;
    m_flag = 1;
    m_system_type = Q2Q1Q0;
    const std::uint64_t n = unitary_detail::circuit_qubit_count(circuit);
    checked_dimension("Unitary", n, 2);
    if (n == 0) {
        reset_storage(1, 1);
        set(0, 0, 1.0);
        return;
    }
    unitary_detail::fill_from_columns(unitary_detail::simulate_columns(circuit, n), *this);
}

Matrix<std::complex<double>> Unitary::get_matrix() const { return *this; }

Matrix<std::complex<double>> Unitary::get_density_matrix() const { return Matrix<std::complex<double>>(); }

} // namespace QuantumInformation
} // namespace Zorvath

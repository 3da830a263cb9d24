#pragma once
// The unitary matrix of a circuit, entry (i, k) = <i|C|k> with qubit 0 the least
// significant bit of both indices. Built by simulating the circuit on every basis state
// on CPUQVM<double>, on asynchronous tasks that take batches of columns from one shared
// counter (a batch is simulated as one state of a few more qubits).
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.hpp"
#include "QuantumInformation/Matrix.hpp"
#include "QuantumInformation/State.hpp"

namespace Zorvath {
namespace QuantumInformation {

class Unitary;

namespace unitary_detail {
// Column-major table of dim x dim amplitudes: column k at offset k * dim.
using Columns = std::vector<std::complex<double>>;
} // namespace unitary_detail

class Unitary : public SquareMatrix<std::complex<double>>, public State {
public:
    // n = highest qubit index of the circuit + 1 (0 without qubits, giving [[1]]); the
    // matrix is 2^n x 2^n with every entry stored. `system_type` has one value and changes
    // nothing. A task's exception is rethrown once every task has ended; no partial
    // matrix is kept. Throws StateSizeError when the 2^n x 2^n matrix cannot be held.
    explicit Unitary(const QCircuit& circuit, SystemType system_type = Q2Q1Q0);
    Unitary(const Unitary&) = default;
    Unitary(Unitary&&) = default;
    Unitary& operator=(const Unitary&) = default;
    Unitary& operator=(Unitary&&) = default;
    ~Unitary() = default;

    // The matrix already has its full size.
    void repair_dim() override {}
    Matrix<std::complex<double>> get_matrix() const override;
    // A unitary is not a state: an empty 0 x 0 matrix, tag GENERAL.
    Matrix<std::complex<double>> get_density_matrix() const override;
    std::int32_t get_type() const override { return 2; }
};

// The two phases of building a unitary, kept apart so that their costs can be measured.
namespace unitary_detail {

// Highest qubit index of the circuit + 1, 0 for a circuit without qubits. Also brings the
// circuit's used-qubit cache up to date, so that tasks only read it afterwards.
std::uint64_t circuit_qubit_count(const QCircuit& circuit);

// Tasks started for `dim` columns when the platform reports `reported_threads` hardware
// threads: min(max(reported, 1), dim).
std::size_t task_count(unsigned reported_threads, std::uint64_t dim);

// Column k = the state the circuit makes of basis state k, for k < 2^n (n >= 1), computed
// on task_count(std::thread::hardware_concurrency(), 2^n) tasks; column-major table.
Columns simulate_columns(const QCircuit& circuit, std::uint64_t n);

// Stores entry (i, k) = columns[k * dim + i] for every i, k into `out` (dim x dim, tag
// SQUARE), replacing its matrix part; the table's memory becomes the matrix's.
void fill_from_columns(Columns&& columns, Unitary& out);

} // namespace unitary_detail

} // namespace QuantumInformation
} // namespace Zorvath

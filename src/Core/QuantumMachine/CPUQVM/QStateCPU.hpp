#pragma once
// State vector of the CPU simulator: 2^n complex amplitudes (qubit q is bit q of the
// index), the stored user state that every reset loads, measurement with collapse and
// the in-place gate kernels. Each loop runs on the threads kernel_threads() grants for its
// size: the calling thread alone for a small state.
#include <complex>
#include <cstdint>
#include <vector>

#include "Core/QuantumCircuit/GateType.hpp"

namespace Zorvath {

template <typename T>
class QStateCPU;

template <>
class QStateCPU<double> {
public:
    using amp_t = std::complex<double>;
    using amp_vector = std::vector<amp_t>;

    QStateCPU() = default;

    // Reset before a run or shot: the stored state, else |0...0> on qubit_count qubits.
    // Throws "init_state qubits num error." (with the log line) when the stored state has
    // fewer qubits than qubit_count.
    void init_state();
    // Stores `state` (forgets the stored state when empty) and loads it. Validates before
    // changing anything: "Error: init_state size." when state has not 2^n entries,
    // "Error: init_state state." when check is on and its norm is off by more than 1e-10.
    void init_state(std::uint64_t n, const amp_vector& state, bool check);
    // 0 without a stored state, else log2 of its length.
    std::uint64_t init_state_qubits_num() const;
    amp_vector& get_state() { return amplitudes; }
    const amp_vector& get_state() const { return amplitudes; }
    // Moves the amplitudes out; the object holds none until the next init_state.
    amp_vector take_state();

    // Measures qubit q with collapse; true for outcome 1.
    bool measure_qubit(std::uint64_t q);

    // Gate dispatch. Matrices are row-major (entry r*2^k + c) and only read; the
    // kernels work on private copies with the dagger applied. One target: table by type.
    void apply_single_gate(size_t target, const amp_vector& matrix, bool dagger, GateType type);
    void apply_controlled_single_gate(size_t target, const std::vector<size_t>& controls, const amp_vector& matrix,
                                      bool dagger, GateType type);
    // Two targets: t0 listed first is the high bit for the dedicated kernels, the low bit
    // for the generic one (apply_double_matrix).
    void apply_double_gate(size_t t0, size_t t1, const amp_vector& matrix, bool dagger, GateType type);
    void apply_controlled_double_gate(size_t t0, size_t t1, const std::vector<size_t>& controls,
                                      const amp_vector& matrix, bool dagger, GateType type);
    // Any number of targets; `targets` is sorted ascending in place and the smallest
    // target is the low bit of the matrix index.
    void apply_matrix_gate(std::vector<size_t>& targets, const amp_vector& matrix, bool dagger);
    void apply_controlled_matrix_gate(std::vector<size_t>& targets, const std::vector<size_t>& controls,
                                      const amp_vector& matrix, bool dagger);

    // Squared norm of M applied to a copy of the state, for one or two qubits (the
    // first listed is the low bit of a 4x4 matrix).
    double get_expectation_value(std::vector<size_t> qubits, const amp_vector& matrix) const;

    // Whether the AVX2/FMA multi-target kernels are used (honours force_generic_kernels).
    static bool supports_avx2_fma();

    // Kernels. `mask` holds the control bits: a group is updated only when all are 1.
    void apply_x(size_t t, std::uint64_t mask = 0);
    void apply_y(size_t t, std::uint64_t mask = 0);
    void apply_z(size_t t, std::uint64_t mask = 0);
    void apply_h(size_t t, std::uint64_t mask = 0);
    void apply_s(size_t t, bool dagger, std::uint64_t mask = 0);
    void apply_phase(size_t t, amp_t m11, std::uint64_t mask = 0);
    void apply_diagonal(size_t t, amp_t m00, amp_t m11, std::uint64_t mask = 0);
    void apply_single_matrix(size_t t, const amp_t m[4], std::uint64_t mask = 0);

    void apply_cnot(size_t t0, size_t t1, std::uint64_t mask = 0);
    void apply_cz(size_t t0, size_t t1, std::uint64_t mask = 0);
    void apply_swap(size_t t0, size_t t1, std::uint64_t mask = 0);
    void apply_cp(size_t t0, size_t t1, amp_t m33, std::uint64_t mask = 0);
    // Block [[b00, b01], [b10, b11]] on (x10, x11), resp. (x01, x10) for the middle block.
    void apply_cu(size_t t0, size_t t1, const amp_t block[4], std::uint64_t mask = 0);
    void apply_iswap(size_t t0, size_t t1, amp_t m12, amp_t m21, std::uint64_t mask = 0);
    void apply_sqiswap(size_t t0, size_t t1, const amp_t block[4], std::uint64_t mask = 0);
    void apply_double_matrix(size_t t0, size_t t1, const amp_t m[16], std::uint64_t mask = 0);

    // Generic multi-target kernels over sorted targets; `m` is 2^k x 2^k, dagger applied.
    void apply_matrix_3(const std::vector<size_t>& sorted_targets, const amp_vector& m, std::uint64_t mask = 0);
    void apply_matrix_4(const std::vector<size_t>& sorted_targets, const amp_vector& m, std::uint64_t mask = 0);
    void apply_matrix_5(const std::vector<size_t>& sorted_targets, const amp_vector& m, std::uint64_t mask = 0);
    void apply_matrix_n(const std::vector<size_t>& sorted_targets, const amp_vector& m, std::uint64_t mask = 0);

    std::uint64_t qubit_count = 0;
    bool has_initial_state = false;
    amp_vector amplitudes;
    amp_vector initial_state;

private:
    void dispatch_single(size_t target, const amp_vector& matrix, bool dagger, GateType type, std::uint64_t mask);
    void dispatch_double(size_t t0, size_t t1, const amp_vector& matrix, bool dagger, GateType type,
                         std::uint64_t mask);
    void dispatch_matrix(std::vector<size_t>& targets, const amp_vector& matrix, bool dagger, std::uint64_t mask,
                         bool controlled);
};

// Conjugate transpose of a square row-major matrix in place when `dagger` is true;
// "Matrix size is not a perfect square." otherwise.
void dagger_matrix(std::vector<std::complex<double>>& m, bool dagger);

// Group number g with a zero bit inserted at every target (ascending list).
std::uint64_t base_index(std::uint64_t g, const std::vector<size_t>& sorted_targets);

// Bitwise OR of 2^c over the controls (shift count modulo 64).
std::uint64_t control_mask(const std::vector<size_t>& controls);

// True for the one-qubit types I, X, Y, Z, X1, Y1, Z1, H, T, S, P, RX, RY, RZ, RPHI,
// U1, U2, U3, U4.
bool is_single_qubit_gate_type(GateType type);

} // namespace Zorvath

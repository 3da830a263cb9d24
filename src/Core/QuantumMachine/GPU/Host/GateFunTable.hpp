#pragma once
// Host side of the GPU gate functors: which functor class serves each gate type, how a
// class binds its qubits (masks and the entries uploaded to the qubit buffer) and which
// matrix it uploads (with its own form of the conjugate transpose). Pure C++, shared by
// the CUDA build and the tests.
#include <complex>
#include <cstdint>
#include <vector>

#include "Core/QuantumMachine/GPU/GateUpdates.hpp"

enum class GateFunClass {
    SingleGate,
    X,
    Y,
    Z,
    RZ,
    S,
    H,
    U1,
    P,
    Measure,
    Normlize,
    DoubleGate,
    CNOT,
    CZ,
    CP,
    SWAP,
    ISWAP,
    ISWAPTheta,
    CU,
    ORACLE,
    CORACLE,
};

// Class name as the kernels carry it ("XFun", "SingleGateFun", ...).
const char* gate_fun_class_name(GateFunClass c);

// Registry of every device: the functor class of a gate type; false for a type without
// one (0, 1, 14, 39 to 54, 56 and up).
bool gate_fun_class_of(int type, GateFunClass& out);
// The order in which a device's registry is built (37 types).
const std::vector<int>& gate_registry_order();
// I (4) and BARRIER (55) have a functor but launch nothing.
bool gate_type_launches_kernel(int type);

enum class QubitForm { OneTarget, TwoTarget, Oracle, ControlledOracle };
QubitForm gate_fun_qubit_form(GateFunClass c);
// Number of targets the class expects (0: any, the ORACLE classes).
std::uint64_t gate_fun_target_count(GateFunClass c);

// set_qubits: `qubits` holds the controls then the k targets. Fills the masks and qubit
// count of `args` as the class's form does and returns the entries for the qubit buffer.
std::vector<std::uint64_t> bind_qubits(GateFunClass c, const std::vector<std::uint64_t>& qubits, std::uint64_t k,
                                       zv_gpu::GateArgs& args);
// set_controls of the controlled ORACLE: control mask, target count, sorted targets.
std::vector<std::uint64_t> bind_controlled_oracle(const std::vector<std::uint64_t>& targets,
                                                  const std::vector<std::uint64_t>& controls, zv_gpu::GateArgs& args);

// Checks a gate before any device work and returns the class that runs it: the registry's
// class of `type`, or CORACLE for an ORACLE given with controls (qubits = controls then
// the k targets). Throws std::runtime_error "gate qubit out of range" for a qubit not below
// n, "gate type" for a type without a functor or a target count its class does not take,
// "gate matrix is too large for GPUQVM" above 1024 matrix entries or 5 dense targets.
GateFunClass check_gate(int type, std::size_t matrix_entries, const std::vector<std::uint64_t>& qubits,
                        std::uint64_t k, std::uint64_t n);
// The same for the controlled ORACLE form (type must be 38).
void check_controlled_oracle(int type, std::size_t matrix_entries, const std::vector<std::uint64_t>& targets,
                             const std::vector<std::uint64_t>& controls, std::uint64_t n);

// A 4x4 matrix whose index reads its first target as the low bit, rewritten for the
// dense kernel's ascending reading when the first target is the higher qubit (index bits
// exchanged: rows and columns 1 and 2). The two-target ORACLE form thereby acts as the
// CPU backend's generic two-target kernel does.
std::vector<std::complex<double>> two_target_matrix_ascending(const std::vector<std::complex<double>>& m,
                                                              std::uint64_t t0, std::uint64_t t1);

// Entries the class's kernel reads (0 for the fixed gates X, Y, Z, S, H, CNOT, CZ, SWAP).
std::uint64_t gate_fun_matrix_entries(GateFunClass c, std::int64_t k);
// set_matrix: stores the dagger flag in `args` and returns the matrix to upload (empty for
// the fixed gates): a copy of `m`, zero-padded to the entries the kernel reads, with the
// class's dagger transform when `dagger` is set. `m` itself is never changed.
std::vector<std::complex<double>> prepare_matrix(GateFunClass c, const std::vector<std::complex<double>>& m,
                                                 bool dagger, zv_gpu::GateArgs& args);

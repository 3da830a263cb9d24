#pragma once
// Building noise models from user input with checks, so that the gate indexes and the
// error entries always agree. Every failure is std::invalid_argument with a message that
// names the offending input.
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "Core/Noise/NoiseModel.hpp"
#include "Core/QuantumCircuit/GateType.hpp"

namespace Zorvath {

// Where an error applies: for a one-qubit gate type, single qubits; for a two-qubit gate
// type, pairs (matched in either order). An empty list means every qubit (pair). Errors
// given for particular qubits replace those given for every qubit on those qubits;
// several errors on the same site apply in the order they were added.
using NoiseSites = std::vector<std::vector<size_t>>;

// Pauli strings have one letter per qubit (I, X, Y, Z; letter i acts on the gate's i-th
// qubit, its controls first); non-negative probabilities summing to 1. A two-qubit gate
// also takes one-letter strings, drawn independently for each of its qubits.
void add_pauli_error(NoiseModel& model, GateType gate, const PauliTable& table, const NoiseSites& sites);

// Square operators of dimension 2^k for a k-qubit gate type, with sum K^dagger K = I.
// Bit 0 of a row or column index is the gate's first qubit (its controls first).
void add_kraus_error(NoiseModel& model, GateType gate, const std::vector<Eigen::MatrixXcd>& ops,
                     const NoiseSites& sites);

// What add_kraus_error allocates besides the operators it is given: `copies` row-major copies
// (one in the error, one more for each site that keeps it; 2 at least) of `count` operators of
// `entries` entries each, and the name of that request in a refusal.
std::uint64_t kraus_copies_bytes(std::uint64_t count, std::uint64_t entries, std::uint64_t copies);
std::string kraus_copies_subject(std::uint64_t count, std::uint64_t copies);

// Row a: probabilities of reporting 0 and 1 when the outcome is a. qubit -1 serves every
// qubit without a table of its own.
void set_readout_error(NoiseModel& model, const std::vector<std::vector<double>>& table, int qubit);

} // namespace Zorvath

#pragma once
// Which gates carry which errors and how measurements misreport. Built by the Python
// core module; the simulators only copy and read it.
#include <cstdint>
#include <map>
#include <vector>

#include "Core/Noise/QuantumError.hpp"

namespace Zorvath {

struct SingleQubitErrorEntry {
    std::vector<QuantumError> errors;
    int qubit = -1; // -1: any qubit
    int gate_type = 0;
};

struct TwoQubitErrorEntry {
    std::vector<QuantumError> errors;
    int qubit0 = -1; // both -1: any pair; matched in either order
    int qubit1 = -1;
    int gate_type = 0;
};

class NoiseModel {
public:
    // True when the model holds a gate error entry or a readout table; the gate indexes
    // alone do not enable it.
    bool enabled() const
    {
        return !single_qubit_errors.empty() || !two_qubit_errors.empty() || !readout_errors.empty();
    }

    // Whether the index marks `gate_type` on `qubits` (the gate's controls then targets).
    // One-qubit types look at qubits[0]; others need both qubits[0] and qubits[1] listed.
    bool has_gate_error(int gate_type, std::vector<size_t> qubits) const;

    // gate type -> qubits on which it carries an error (empty: every qubit)
    std::map<int, std::vector<size_t>> single_qubit_gate_index;
    std::map<int, std::vector<size_t>> two_qubit_gate_index;
    // qubit -> 2x2 readout table (row: true outcome, column: reported); -1 serves every
    // qubit without a table of its own
    std::map<int, std::vector<std::vector<double>>> readout_errors;
    std::uint64_t reserved = 0;
    std::vector<SingleQubitErrorEntry> single_qubit_errors;
    std::vector<TwoQubitErrorEntry> two_qubit_errors;
};

} // namespace Zorvath

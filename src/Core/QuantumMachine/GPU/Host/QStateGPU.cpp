/*
 * Forwards the simulator's state-vector calls to the engine object that holds the amplitudes. Each
 * gate method turns its arguments into one qubit list with controls first and targets last, plus
 * the number of targets, and leaves the arithmetic to the engine. init_state hands over the public
 * qubit_count, so a changed count reaches the engine only through that call.
 */
#include "Core/QuantumMachine/GPU/QStateGPU.hpp"

#include <type_traits>

#include "Core/QuantumMachine/GPU/DeviceQPU.hpp"
#include "Core/QuantumMachine/GPU/Host/GateFunTable.hpp"

// apply_oracle and apply_controlled_oracle pass their size_t vectors straight to u64 vector
// parameters, which compiles only if both are the same type.
static_assert(std::is_same<std::size_t, std::uint64_t>::value, "qubit lists are passed as u64 vectors");

// Driver convention for hybrid-graphics machines: run this process's CUDA work on the
// discrete NVIDIA GPU.
extern "C" {
// C linkage and default visibility keep the symbol unmangled and exported, so it can be found by
// name even in a build that hides symbols.
__attribute__((visibility("default"))) std::int32_t NvOptimusEnablementCuda = 1;
}

namespace {
std::vector<std::uint64_t> controls_then(const std::vector<std::size_t>& controls,
                                         std::initializer_list<std::size_t> targets)
{
    // Controls {3, 5} with targets {0, 1} become {3, 5, 0, 1}; the order of the targets is kept
    // because it decides which matrix index bit each one gets.
    std::vector<std::uint64_t> q(controls.begin(), controls.end());
    q.insert(q.end(), targets.begin(), targets.end());
    return q;
}
int type_number(Zorvath::GateType t) { return static_cast<int>(t); }
} // namespace

// If the engine's constructor throws, the new expression releases its memory and this destructor
// does not run, so nothing is left to delete.
QStateGPU::QStateGPU() : engine(new DeviceQPU()) {}

QStateGPU::~QStateGPU() { delete engine; }

void QStateGPU::init_state() { engine->init_state(qubit_count); }

void QStateGPU::apply_single_gate(std::size_t target, const amp_vector& matrix, bool dagger, Zorvath::GateType type)
{
    engine->apply_gate(type_number(type), matrix, {target}, 1, dagger);
}

void QStateGPU::apply_controlled_single_gate(std::size_t target, const std::vector<std::size_t>& controls,
                                             const amp_vector& matrix, bool dagger, Zorvath::GateType type)
{
    engine->apply_gate(type_number(type), matrix, controls_then(controls, {target}), 1, dagger);
}

void QStateGPU::apply_two_qubit_gate(std::size_t t0, std::size_t t1, const amp_vector& matrix, bool dagger,
                                     Zorvath::GateType type)
{
    // An oracle matrix is indexed by ascending target, so it is rearranged when the caller's order
    // differs. With t0 = 5 and t1 = 2, the caller's low index bit belongs to qubit 5, but the
    // engine's to qubit 2. Other types keep the matrix as given.
    if (type == Zorvath::GateType::ORACLE)
        engine->apply_gate(type_number(type), two_target_matrix_ascending(matrix, t0, t1), {t0, t1}, 2, dagger);
    else
        engine->apply_gate(type_number(type), matrix, {t0, t1}, 2, dagger);
}

void QStateGPU::apply_controlled_two_qubit_gate(std::size_t t0, std::size_t t1,
                                                const std::vector<std::size_t>& controls, const amp_vector& matrix,
                                                bool dagger, Zorvath::GateType type)
{
    const std::vector<std::uint64_t> qubits = controls_then(controls, {t0, t1});
    if (type == Zorvath::GateType::ORACLE)
        engine->apply_gate(type_number(type), two_target_matrix_ascending(matrix, t0, t1), qubits, 2, dagger);
    else
        engine->apply_gate(type_number(type), matrix, qubits, 2, dagger);
}

void QStateGPU::apply_oracle(const std::vector<std::size_t>& targets, const amp_vector& matrix, bool dagger)
{
    engine->apply_gate(type_number(Zorvath::GateType::ORACLE), matrix, targets, targets.size(), dagger);
}

void QStateGPU::apply_controlled_oracle(const std::vector<std::size_t>& targets,
                                        const std::vector<std::size_t>& controls, const amp_vector& matrix,
                                        bool dagger)
{
    engine->apply_controlled_oracle(type_number(Zorvath::GateType::ORACLE), matrix, targets, controls, dagger);
}

bool QStateGPU::measurable(std::size_t q) const { return engine->measurable(q); }

bool QStateGPU::measure_qubit_with(std::size_t q, double draw) { return engine->measure_qubit(q, draw); }

std::uint64_t QStateGPU::device_qubit_count() const { return engine->qubit_count(); }

QStateGPU::amp_vector QStateGPU::device_state()
{
    // Uses a local vector, so a Kraus probability leaves host_buffer untouched.
    amp_vector psi;
    engine->get_state(psi);
    return psi;
}

QStateGPU::amp_vector QStateGPU::get_state()
{
    // The member buffer is kept between calls, and the caller receives its own copy.
    engine->get_state(host_buffer);
    return host_buffer;
}

void QStateGPU::scale_state(int exponent) { engine->scale_state(exponent); }

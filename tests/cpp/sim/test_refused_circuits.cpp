// A circuit the simulator refuses at some gate leaves the state as it was, on every road a
// circuit application takes, with the message the gate itself gives (or the rewrite, where
// the rewrite meets the gate first); set_state_and_apply_circuit leaves the state it held
// before the call.
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "TestUtil.hpp"
#include "sim/RefusedCircuits.hpp"

#include <tuple>

using namespace Zorvath;
using State = std::vector<std::complex<double>>;

namespace {

// Which walk meets the faulty gate first.
enum class Meets { Gate, Rewrite, Sweep };

Meets meets(const std::string& road, size_t qubits)
{
    if (qubits < 18)
        return Meets::Gate;
    // Alone between two projectors the gate stands outside any rewritten run; the fused walk
    // then builds the matrix of a gate it could sweep before it reaches process_gate.
    if (road == "BetweenProjectors")
        return QStateCPU<double>::supports_avx2_fma() ? Meets::Sweep : Meets::Gate;
    return Meets::Rewrite;
}

std::string expected_message(const std::string& fault, Meets m, size_t n)
{
    if (fault == "TargetOutOfRange" || fault == "ControlOutOfRange")
        return "process_gate: qubit " + std::to_string(n + 2) + " is out of range for a state of " + std::to_string(n) +
               " qubits";
    if (fault == "MissingAngle")
        return "gate RX needs 1 parameters, got 0";
    struct Texts {
        const char* fault;
        const char* gate;
        const char* rewrite;
        const char* sweep;
    };
    static const Texts texts[] = {
        {"ControlIsTarget", "Repeated qubit positions found.",
         "Transpiler.transpile: gate uses a qubit more than once. gate=X, targets=[1], controls=[1].",
         "Repeated qubit positions found."},
        {"RepeatedTarget", "Repeated qubit positions found.",
         "Transpiler.transpile: gate uses a qubit more than once. gate=CNOT, targets=[1,1], controls=[].",
         "Repeated qubit positions found."},
        {"NoTarget", "gate.qubits_num() == 0.", "DAGQCircuit::build:  Only supports single and double gate",
         "gate.qubits_num() == 0."},
        {"MatrixOfAnotherSize", "process_gate: gate H on 2 target qubits has a matrix of 4 entries (expected 4^2)",
         "matrix U size does not match the number of target qubits",
         "matrix U size does not match the number of target qubits"},
        {"TypeWithoutMatrix", "QGate::matrix() error gate identifier : 1", "QGate::matrix() error gate identifier.",
         "QGate::matrix() error gate identifier."},
    };
    for (const Texts& t : texts)
        if (fault == t.fault)
            return m == Meets::Gate ? t.gate : m == Meets::Rewrite ? t.rewrite : t.sweep;
    ADD_FAILURE() << "no text for " << fault;
    return {};
}

State random_amplitudes(size_t n, std::mt19937_64& rng)
{
    const Eigen::VectorXcd v = zv_test::random_state(int(n), rng);
    return State(v.data(), v.data() + v.size());
}

enum class Entry { ApplyCircuit, SetStateAndApply };

class RefusedCircuit : public ::testing::TestWithParam<std::tuple<size_t, size_t, Entry>> {};

TEST_P(RefusedCircuit, LeavesTheStateAsItWasWithTheGatesMessage)
{
    const auto [road_index, fault_index, entry] = GetParam();
    const zv_refused::Road& road = zv_refused::roads()[road_index];
    const zv_refused::Fault& fault = zv_refused::faults()[fault_index];
    const size_t n = road.qubits;
    std::mt19937_64 rng(road_index * 100 + fault_index);
    const State before = random_amplitudes(n, rng);
    const QCircuit circuit = road.circuit(fault.gate(n));

    CPUQVM<double> qvm;
    qvm.get_qstate().init_state(n, before, false);
    const std::string want = expected_message(fault.name, meets(road.name, n), n);
    if (entry == Entry::ApplyCircuit)
        EXPECT_THROW_MSG(qvm.apply_circuit(circuit), std::runtime_error, want);
    else
        EXPECT_THROW_MSG(qvm.set_state_and_apply_circuit(circuit, random_amplitudes(n, rng)), std::runtime_error,
                         want);
    // Bit for bit: not a gate of the circuit was applied, nor the state handed in loaded.
    EXPECT_TRUE(qvm.get_state() == before);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, RefusedCircuit,
    ::testing::Combine(::testing::Range(size_t(0), zv_refused::roads().size()),
                       ::testing::Range(size_t(0), zv_refused::faults().size()),
                       ::testing::Values(Entry::ApplyCircuit, Entry::SetStateAndApply)),
    [](const ::testing::TestParamInfo<std::tuple<size_t, size_t, Entry>>& info) {
        return zv_refused::roads()[std::get<0>(info.param)].name + "_" +
               zv_refused::faults()[std::get<1>(info.param)].name +
               (std::get<2>(info.param) == Entry::ApplyCircuit ? "_Apply" : "_SetState");
    });

// What the check must let through: gates skipped on any qubit, circuit-wide controls over
// nested circuits, daggered runs.
TEST(RefusedCircuit, SoundCircuitsAreAppliedAsGateByGate)
{
    std::mt19937_64 rng(3);
    QCircuit inner;
    inner << H(1) << (QCircuit() << QGate(GateType::RX, {2}, {0}, {0.4}) << CNOT(1, 2));
    inner.add_control({3});
    QCircuit c;
    c << BARRIER({9}) << X(0) << inner << (QCircuit() << RZ(0, 0.3) << CNOT(0, 1)).dagger() << H(2);
    const State start = random_amplitudes(4, rng);
    CPUQVM<double> qvm;
    qvm.get_qstate().init_state(4, start, false);
    const State got = qvm.apply_circuit(c);

    CPUQVM<double> one_by_one;
    one_by_one.get_qstate().init_state(4, start, false);
    for (const QGate& g : c.gate_operations(false))
        if (!is_non_unitary_type(g.m_type))
            one_by_one.apply_circuit(QCircuit() << g);
    EXPECT_TRUE(got == one_by_one.get_state());
    EXPECT_FALSE(got == start);
}

} // namespace

// Noise models: which gates carry errors, the rewritten program's shape, Pauli, Kraus and
// readout errors in noisy runs against exact frequencies (5-sigma bounds), and refusals.
#include "Core/Noise/NoiseCircuit.hpp"
#include "Core/Noise/NoiseModel.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "TestUtil.hpp"

#include <cmath>
#include <thread>

using namespace Zorvath;
using cd = std::complex<double>;

namespace {

QMeasure M(size_t q, size_t c) { return QMeasure(q, CBit{0, c}); }

QuantumError pauli(std::uint64_t qubits, PauliTable table)
{
    QuantumError e;
    e.qubit_count = qubits;
    e.kind = QuantumError::PAULI;
    e.pauli_table = std::move(table);
    return e;
}

QuantumError kraus(std::uint64_t qubits, std::vector<std::vector<cd>> ops)
{
    QuantumError e;
    e.qubit_count = qubits;
    e.kind = 1;
    e.kraus_ops = std::move(ops);
    return e;
}

void add_single(NoiseModel& m, GateType t, int qubit, std::vector<QuantumError> errors, std::vector<size_t> index = {})
{
    m.single_qubit_gate_index[int(t)] = std::move(index);
    m.single_qubit_errors.push_back({std::move(errors), qubit, int(t)});
}

double frequency(const QResult& r, const std::string& key)
{
    auto it = r.outcome_counts.find(key);
    return it == r.outcome_counts.end() ? 0.0 : double(it->second);
}

void expect_binomial(double count, size_t shots, double p)
{
    EXPECT_NEAR(count, double(shots) * p, 5 * std::sqrt(double(shots) * p * (1 - p)) + 1e-9);
}

TEST(NoiseModel, EnabledByEntriesOrReadoutOnly)
{
    NoiseModel m;
    EXPECT_FALSE(m.enabled());
    m.single_qubit_gate_index[int(GateType::X)] = {};
    m.two_qubit_gate_index[int(GateType::CNOT)] = {};
    EXPECT_FALSE(m.enabled());
    // Runs with such a model take the noiseless path.
    QProg p;
    p << X(0) << M(0, 0);
    CPUQVM<double> qvm;
    qvm.run(p, 10, m);
    EXPECT_TRUE(qvm.is_measure_at_end());
    m.readout_errors[-1] = {{1, 0}, {0, 1}};
    EXPECT_TRUE(m.enabled());
}

TEST(NoiseModel, HasGateError)
{
    NoiseModel m;
    m.single_qubit_gate_index[int(GateType::H)] = {};
    m.single_qubit_gate_index[int(GateType::X)] = {2};
    m.two_qubit_gate_index[int(GateType::CNOT)] = {0, 1};
    m.two_qubit_gate_index[int(GateType::CZ)] = {};
    EXPECT_TRUE(m.has_gate_error(int(GateType::H), {7}));
    EXPECT_TRUE(m.has_gate_error(int(GateType::X), {2}));
    EXPECT_FALSE(m.has_gate_error(int(GateType::X), {1}));
    EXPECT_TRUE(m.has_gate_error(int(GateType::X), {2, 5})); // a control first: looked up for it
    EXPECT_TRUE(m.has_gate_error(int(GateType::CNOT), {1, 0}));
    EXPECT_FALSE(m.has_gate_error(int(GateType::CNOT), {1, 2}));
    EXPECT_TRUE(m.has_gate_error(int(GateType::CZ), {4, 9}));
    EXPECT_FALSE(m.has_gate_error(int(GateType::SWAP), {0, 1}));
    EXPECT_FALSE(m.has_gate_error(int(GateType::CNOT), {0}));
}

TEST(QuantumError, PauliTableTensor)
{
    const PauliTable t = pauli_table_tensor({{"I", 0.9}, {"X", 0.1}}, {{"I", 0.9}, {"X", 0.1}});
    ASSERT_EQ(t.size(), 4u);
    EXPECT_NEAR(t.at("II"), 0.81, 1e-15);
    EXPECT_NEAR(t.at("IX"), 0.09, 1e-15);
    EXPECT_NEAR(t.at("XI"), 0.09, 1e-15);
    EXPECT_NEAR(t.at("XX"), 0.01, 1e-15);
}

TEST(QuantumError, ErrorCircuitLettersAndRefusals)
{
    const QCircuit c = pauli(2, {{"YZ", 1.0}}).error_circuit({4, 1});
    const auto gates = c.gate_operations(false);
    ASSERT_EQ(gates.size(), 2u);
    EXPECT_EQ(gates[0].m_type, GateType::Y);
    EXPECT_EQ(gates[0].m_targets, std::vector<size_t>{4});
    EXPECT_EQ(gates[1].m_type, GateType::Z);
    EXPECT_EQ(gates[1].m_targets, std::vector<size_t>{1});
    EXPECT_TRUE(pauli(1, {{"I", 1.0}}).error_circuit({0}).items().empty());
    // A one-qubit error on two qubits draws from its product table: "XX" for certain here.
    EXPECT_EQ(pauli(1, {{"X", 1.0}}).error_circuit({0, 3}).gate_operations(false).size(), 2u);

    EXPECT_THROW_MSG(pauli(2, {{"XX", 1.0}}).error_circuit({0}), std::runtime_error,
                     "single gate quantum error qubits != 1.");
    EXPECT_THROW_MSG(pauli(3, {{"XXX", 1.0}}).error_circuit({0, 1}), std::runtime_error,
                     "single gate quantum error qubits != 1.");
    EXPECT_THROW_MSG(pauli(2, {{"XXX", 1.0}}).error_circuit({0, 1}), std::runtime_error, "error_ops and qubits error.");
    EXPECT_THROW_MSG(pauli(1, {}).error_circuit({0}), std::runtime_error, "error_ops and qubits error.");
    EXPECT_THROW_MSG(pauli(1, {{"X", 1.0}}).error_circuit({0, 1, 2}), std::runtime_error,
                     "error_ops and qubits error.");
}

TEST(NoiseCircuit, RewrittenProgramShape)
{
    NoiseModel m;
    add_single(m, GateType::X, -1, {pauli(1, {{"Z", 1.0}}), kraus(1, {{1, 0, 0, 1}})});
    m.two_qubit_gate_index[int(GateType::CNOT)] = {0, 1};
    m.two_qubit_errors.push_back({{kraus(2, {std::vector<cd>(16, 0.5)})}, 0, 1, int(GateType::CNOT)});
    m.readout_errors[3] = {{0.9, 0.1}, {0.2, 0.8}};
    m.readout_errors[-1] = {{0.7, 0.3}, {0.4, 0.6}};

    QCircuit inner;
    inner << QGate(GateType::S, {2}, {});
    QProg p;
    p << BARRIER({0, 1}) << X(0) << CNOT(1, 0) << inner.dagger() << M(3, 0) << M(5, 1);
    const QProg& out = NoiseCircuit::instance().process(p, m);
    const auto& ops = out.operations();
    ASSERT_EQ(ops.size(), 8u);
    // X(0), then its errors in list order: a Z circuit on 0 and a Kraus operation on [0].
    EXPECT_EQ(std::get<QGate>(ops[0]).m_type, GateType::X);
    const auto z = std::get<QCircuit>(ops[1]).gate_operations(false);
    ASSERT_EQ(z.size(), 1u);
    EXPECT_EQ(z[0].m_type, GateType::Z);
    EXPECT_EQ(std::get<KarusOperation>(ops[2]).qubits, std::vector<size_t>{0});
    // CNOT(1, 0) matches the pair (0, 1) in either order; the Kraus qubits keep the gate's order.
    EXPECT_EQ(std::get<QGate>(ops[3]).m_type, GateType::CNOT);
    EXPECT_EQ(std::get<KarusOperation>(ops[4]).qubits, (std::vector<size_t>{1, 0}));
    // The daggered circuit's gate comes out with its dagger flag set; the barrier is gone.
    EXPECT_EQ(std::get<QGate>(ops[5]).m_type, GateType::S);
    EXPECT_TRUE(std::get<QGate>(ops[5]).m_dagger);
    EXPECT_EQ(std::get<QMeasure>(ops[6]).readout_probabilities(), m.readout_errors[3]);
    EXPECT_EQ(std::get<QMeasure>(ops[7]).readout_probabilities(), m.readout_errors[-1]);
}

TEST(NoiseCircuit, ControlledOneQubitGateUsesProductTableAndFirstEntry)
{
    NoiseModel m;
    add_single(m, GateType::X, 3, {pauli(1, {{"X", 1.0}})});
    add_single(m, GateType::X, -1, {pauli(1, {{"Z", 1.0}})});
    QProg p;
    p << QGate(GateType::X, {0}, {3}, {}) << X(1);
    const auto& ops = NoiseCircuit::instance().process(p, m).operations();
    ASSERT_EQ(ops.size(), 4u);
    // Looked up for the control (qubit 3): the first matching entry, drawn over [3, 0].
    const auto xx = std::get<QCircuit>(ops[1]).gate_operations(false);
    ASSERT_EQ(xx.size(), 2u);
    EXPECT_EQ(xx[0].m_targets, std::vector<size_t>{3});
    EXPECT_EQ(xx[1].m_targets, std::vector<size_t>{0});
    EXPECT_EQ(xx[0].m_type, GateType::X);
    const auto z = std::get<QCircuit>(ops[3]).gate_operations(false);
    ASSERT_EQ(z.size(), 1u);
    EXPECT_EQ(z[0].m_type, GateType::Z);
}

TEST(NoiseCircuit, Refusals)
{
    NoiseModel m;
    m.single_qubit_gate_index[int(GateType::H)] = {};
    m.readout_errors[-1] = {{1, 0}, {0, 1}};
    QProg p;
    p << H(0);
    EXPECT_THROW_MSG(NoiseCircuit::instance().process(p, m), std::runtime_error, "get_quantum_error");

    // Control flow under noise: a condition to test or a loop cannot be rewritten.
    QProg body;
    body << X(0);
    QProg branch = QProg::make_branch_program();
    branch.add_condition_branch(CBitConditionExpression{{0}, false, 1}, body);
    branch.finished_branch();
    QProg with_qif;
    with_qif << M(0, 0) << branch << M(0, 1);
    QProg with_qwhile;
    with_qwhile << M(0, 0) << QProg::make_loop_program(CBitConditionExpression{{0}, false, 1}, body);
    NoiseModel readout;
    readout.readout_errors[-1] = {{1, 0}, {0, 1}};
    CPUQVM<double> qvm;
    EXPECT_THROW_MSG(qvm.run(with_qif, 3, readout), std::runtime_error, "must be implemented by subclass.");
    EXPECT_THROW_MSG(qvm.run(with_qwhile, 3, readout), std::runtime_error, "must be implemented by subclass.");
}

TEST(NoisyRun, BitFlipAfterX)
{
    const double p = 0.2;
    NoiseModel m;
    add_single(m, GateType::X, -1, {pauli(1, {{"I", 1 - p}, {"X", p}})});
    QProg prog;
    prog << X(0) << M(0, 0);
    CPUQVM<double> qvm;
    const size_t shots = 3000;
    qvm.run(prog, shots, m);
    EXPECT_EQ(qvm.get_result().shots, shots);
    expect_binomial(frequency(qvm.get_result(), "1"), shots, 1 - p);
    EXPECT_EQ(frequency(qvm.get_result(), "0") + frequency(qvm.get_result(), "1"), double(shots));
}

TEST(NoisyRun, SimulatorsOnSeveralThreadsRunIndependently)
{
    // Each run rewrites its program with its own rewriter: concurrent noisy runs on
    // separate simulators keep their own programs and frequencies.
    const double p = 0.2;
    NoiseModel m;
    add_single(m, GateType::X, -1, {pauli(1, {{"I", 1 - p}, {"X", p}})});
    const size_t shots = 2000;
    std::vector<QResult> results(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] {
            QProg prog;
            prog << X(t) << M(t, 0);
            CPUQVM<double> qvm;
            qvm.run(prog, shots, m);
            results[t] = qvm.get_result();
        });
    for (auto& th : threads)
        th.join();
    for (const QResult& r : results) {
        EXPECT_EQ(r.shots, shots);
        expect_binomial(frequency(r, "1"), shots, 1 - p);
        EXPECT_EQ(frequency(r, "0") + frequency(r, "1"), double(shots));
    }
}

TEST(NoisyRun, AmplitudeDampingAfterX)
{
    const double g = 0.3;
    NoiseModel m;
    add_single(m, GateType::X, -1, {kraus(1, {{1, 0, 0, std::sqrt(1 - g)}, {0, std::sqrt(g), 0, 0}})});
    QProg prog;
    prog << X(0) << M(0, 0);
    CPUQVM<double> qvm;
    const size_t shots = 3000;
    qvm.run(prog, shots, m);
    expect_binomial(frequency(qvm.get_result(), "0"), shots, g);
    // Every pass ends in a normalised state.
    double norm = 0;
    for (const cd& a : qvm.get_result().final_state)
        norm += std::norm(a);
    EXPECT_NEAR(norm, 1.0, 1e-12);
}

TEST(NoisyRun, TwoQubitDepolarisingPairOnCNOT)
{
    // A two-qubit Pauli error XI with probability q after CNOT(0, 1) on |10>: the first letter
    // acts on the gate's first qubit (the control, 0).
    const double q = 0.25;
    NoiseModel m;
    m.two_qubit_gate_index[int(GateType::CNOT)] = {};
    m.two_qubit_errors.push_back({{pauli(2, {{"II", 1 - q}, {"XI", q}})}, -1, -1, int(GateType::CNOT)});
    QProg prog;
    prog << X(0) << CNOT(0, 1) << M(0, 0) << M(1, 1);
    CPUQVM<double> qvm;
    const size_t shots = 3000;
    qvm.run(prog, shots, m);
    expect_binomial(frequency(qvm.get_result(), "11"), shots, 1 - q);
    expect_binomial(frequency(qvm.get_result(), "10"), shots, q);
}

TEST(NoisyRun, ReadoutErrorsMixOutcomesByTheirTable)
{
    NoiseModel m;
    m.readout_errors[0] = {{0.8, 0.2}, {0.3, 0.7}};
    m.readout_errors[-1] = {{0.6, 0.4}, {0.0, 1.0}};
    QProg prog;
    prog << X(1) << M(0, 0) << M(1, 1) << M(2, 2);
    CPUQVM<double> qvm;
    const size_t shots = 4000;
    qvm.run(prog, shots, m);
    const QResult& r = qvm.get_result();
    // q0 = 0 reads 1 w.p. 0.2; q1 = 1 reads 1 always; q2 = 0 reads 1 w.p. 0.4 (key c2 c1 c0).
    expect_binomial(frequency(r, "010"), shots, 0.8 * 0.6);
    expect_binomial(frequency(r, "011"), shots, 0.2 * 0.6);
    expect_binomial(frequency(r, "110"), shots, 0.8 * 0.4);
    expect_binomial(frequency(r, "111"), shots, 0.2 * 0.4);
    EXPECT_EQ(r.shots, shots);
}

TEST(NoisyRun, OneQubitErrorOnControlledXActsOnEachOfItsQubits)
{
    // The X with its own control qubit 1 finds the error of qubit 1 and applies the
    // one-qubit error to its control and to its target: a certain flip, as a Pauli table
    // or as a Kraus operator, flips both (the X itself does nothing, its control is 0).
    for (const QuantumError& flip : {pauli(1, {{"X", 1.0}}), kraus(1, {{0, 1, 1, 0}})}) {
        NoiseModel m;
        add_single(m, GateType::X, 1, {flip});
        QProg prog;
        prog << QGate(GateType::X, {0}, {1}, {}) << M(0, 0) << M(1, 1);
        CPUQVM<double> qvm;
        qvm.run(prog, 20, m);
        EXPECT_EQ(qvm.get_result().outcome_counts, (std::unordered_map<std::string, size_t>{{"11", 20}}))
            << "kind " << flip.kind;
    }
}

} // namespace

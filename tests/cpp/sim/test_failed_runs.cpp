// What a failed CPUQVM<double>::run leaves: whatever kind of run came before and wherever the
// failing run stops (its first check, the measurement analysis, the rewrite of a large
// program, a gate, the noise rewrite, the sampling), the result holds nothing of the earlier run, and the
// next run starts afresh.
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "Core/QuantumMachine/CPUQVM/PrePassSwitch.hpp"
#include "TestUtil.hpp"

#include <cmath>
#include <functional>
#include <string>

using namespace Zorvath;
using cd = std::complex<double>;

namespace {

QMeasure M(size_t q, size_t c) { return QMeasure(q, CBit{0, c}); }

QProg layers(size_t n)
{
    QProg p;
    for (size_t layer = 0; layer < 2; ++layer) {
        for (size_t q = 0; q < n; ++q)
            p << RY(q, 0.3 + 0.1 * double(q + layer)) << RZ(q, 0.2 * double(q));
        for (size_t q = 0; q + 1 < n; ++q)
            p << CNOT(q, q + 1);
    }
    return p;
}

NoiseModel readout_noise()
{
    NoiseModel model;
    model.readout_errors[-1] = {{0.9, 0.1}, {0.2, 0.8}};
    return model;
}

// Earlier runs that leave counts, a classical register or a final state, each over qubits and
// bits the failing runs below do not have.
struct PreviousRun {
    std::string name;
    std::function<void(CPUQVM<double>&)> run;
};

const std::vector<PreviousRun>& previous_runs()
{
    static const std::vector<PreviousRun> runs{
        {"Sampled", [](CPUQVM<double>& q) { q.run(QProg() << H(0) << H(3) << M(0, 0) << M(3, 3), 100); }},
        {"PerShotWithRegister", [](CPUQVM<double>& q) { q.run(QProg() << X(2) << M(2, 5) << H(2) << M(2, 4), 50); }},
        {"StateOnly", [](CPUQVM<double>& q) { q.run(QProg() << H(0) << RY(4, 0.6), 0); }},
        {"Noisy", [](CPUQVM<double>& q) { q.run(QProg() << X(1) << M(1, 3), 100, readout_noise()); }},
        {"Fused12Qubits",
         [](CPUQVM<double>& q) {
             prepass_testing::ScopedPrePassRoad rewrite(prepass_testing::PrePassRoad::rewrite);
             q.run(layers(12) << M(0, 0) << M(11, 3), 20);
         }},
    };
    return runs;
}

// Runs that fail before they record a shot, each at another point of the run; they write
// classical bit 0 at most.
struct FailingRun {
    std::string name;
    std::function<void(CPUQVM<double>&)> run;
    size_t qubits;
    std::string message;
};

QProg noisy_with_branch()
{
    QProg branch = QProg::make_branch_program();
    branch.add_condition_branch(CBitConditionExpression{{0}, false, 1}, QProg() << X(1));
    branch.finished_branch();
    return QProg() << M(0, 0) << branch;
}

const std::vector<FailingRun>& failing_runs()
{
    static const std::vector<FailingRun> runs{
        {"InitialStateOfAnotherSize",
         [](CPUQVM<double>& q) {
             q.init_state({1, 0, 0, 0});
             q.run(QProg() << X(0), 1);
         },
         1, "run: initial state has 2 qubits but program has 1 qubits"},
        {"KrausWhereMeasurementsAreDeferred",
         [](CPUQVM<double>& q) { q.run(QProg() << H(0) << KarusOperation{{0}, {{1, 0, 0, 1}}} << M(0, 0), 10); },
         1, "invalid node."},
        {"BeforeTheRewrite",
         [](CPUQVM<double>& q) {
             // Two gates run faster as written: the rewrite is forced; the gate is refused before it.
             prepass_testing::ScopedPrePassRoad rewrite(prepass_testing::PrePassRoad::rewrite);
             q.run(QProg() << CNOT(1, 1) << QGate(GateType::I, {11}, {}), 10);
         },
         12, "Repeated qubit positions found."},
        {"GateOnTheSampledPath", [](CPUQVM<double>& q) { q.run(QProg() << H(0) << CNOT(1, 1) << M(0, 0), 10); }, 2,
         "Repeated qubit positions found."},
        {"GateInTheFirstShot", [](CPUQVM<double>& q) { q.run(QProg() << H(0) << M(0, 0) << X(0) << CNOT(1, 1), 10); },
         2, "Repeated qubit positions found."},
        {"NoiseRewrite", [](CPUQVM<double>& q) { q.run(noisy_with_branch(), 10, readout_noise()); }, 2,
         "must be implemented by subclass."},
        {"SamplingANonFiniteState",
         [](CPUQVM<double>& q) { q.run(QProg() << H(0) << P(0, std::nan("")) << M(0, 0), 10); }, 1,
         "sample_measurements: the state holds non-finite amplitudes (NaN or infinity)"},
    };
    return runs;
}

class FailedRun : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(FailedRun, LeavesNothingOfAnEarlierRun)
{
    const PreviousRun& before = previous_runs()[std::get<0>(GetParam())];
    const FailingRun& failing = failing_runs()[std::get<1>(GetParam())];
    CPUQVM<double> qvm;
    before.run(qvm);
    const QResult& r = qvm.get_result();
    ASSERT_FALSE(r.final_state.empty());
    ASSERT_TRUE(r.shots > 0 || before.name == "StateOnly");

    EXPECT_THROW_MSG(failing.run(qvm), std::runtime_error, failing.message);
    EXPECT_EQ(r.shots, 0u);
    EXPECT_TRUE(r.outcome_counts.empty());
    // A shot that failed after its measurement keeps the bit it wrote (bit 0, the only one
    // the failing runs write); no bit of the earlier run stays.
    for (const auto& [bit, value] : r.classical_register)
        EXPECT_EQ(bit, 0u) << value;
    EXPECT_TRUE(r.final_state.empty());
    EXPECT_TRUE(r.get_prob_list({}).empty());
    EXPECT_EQ(qvm.get_cbit_vals({3, 4, 5}), std::vector<bool>(3, false));
    std::vector<size_t> order(failing.qubits);
    for (size_t q = 0; q < order.size(); ++q)
        order[q] = q;
    EXPECT_EQ(r.qubit_order, order);

    // The next run starts afresh.
    qvm.init_state({});
    qvm.run(QProg() << X(1) << M(1, 0), 10);
    EXPECT_EQ(r.shots, 10u);
    EXPECT_EQ(r.outcome_counts, (std::unordered_map<std::string, size_t>{{"1", 10}}));
    ASSERT_EQ(r.final_state.size(), 4u);
    EXPECT_NEAR(std::abs(r.final_state[2] - cd(1)), 0, 1e-15);
}

INSTANTIATE_TEST_SUITE_P(
    KindsAfterRuns, FailedRun,
    ::testing::Combine(::testing::Range<size_t>(0, previous_runs().size()), ::testing::Range<size_t>(0, failing_runs().size())),
    [](const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
        return failing_runs()[std::get<1>(info.param)].name + "After" + previous_runs()[std::get<0>(info.param)].name;
    });

} // namespace

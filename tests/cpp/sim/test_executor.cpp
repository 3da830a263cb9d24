// CPUQVM<double>::run: shot counts against exact probabilities (5-sigma bounds), key
// order, the measure-at-end and per-shot paths, initial states, Kraus operations and the
// executor's refusals.
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "Core/QuantumMachine/OutcomeSampling.hpp"
#include "TestUtil.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <ostream>
#include <string>

using namespace Zorvath;
using cd = std::complex<double>;

namespace {

QMeasure M(size_t q, size_t c) { return QMeasure(q, CBit{0, c}); }

// Every key's count lies within 5 standard deviations of shots * p (exact for p = 0 or 1),
// no key outside `exact` occurs, and the counts add up to `shots`.
void expect_counts(const QResult& r, const std::map<std::string, double>& exact, size_t shots)
{
    EXPECT_EQ(r.shots, shots);
    size_t total = 0;
    for (const auto& [key, count] : r.outcome_counts) {
        total += count;
        EXPECT_TRUE(exact.count(key)) << "unexpected key " << key;
    }
    EXPECT_EQ(total, shots);
    for (const auto& [key, p] : exact) {
        auto it = r.outcome_counts.find(key);
        const double count = it == r.outcome_counts.end() ? 0.0 : double(it->second);
        const double sigma = std::sqrt(double(shots) * p * (1 - p));
        EXPECT_NEAR(count, double(shots) * p, 5 * sigma + 1e-9) << key;
    }
}

double c2(double a) { return std::cos(a) * std::cos(a); }
double s2(double a) { return std::sin(a) * std::sin(a); }

TEST(CPUQVMRun, BellCountsAndFinalState)
{
    QProg prog;
    prog << H(0) << CNOT(0, 1) << M(0, 0) << M(1, 1);
    CPUQVM<double> qvm;
    qvm.run(prog, 4000);
    EXPECT_TRUE(qvm.is_measure_at_end());
    expect_counts(qvm.get_result(), {{"00", 0.5}, {"11", 0.5}}, 4000);
    // The state is evolved once and sampled; its amplitudes move into the result.
    EXPECT_TRUE(qvm.get_state().empty());
    const auto& fs = qvm.get_result().final_state;
    ASSERT_EQ(fs.size(), 4u);
    EXPECT_NEAR(std::abs(fs[0] - 1 / std::sqrt(2.0)), 0, 1e-12);
    EXPECT_NEAR(std::abs(fs[3] - 1 / std::sqrt(2.0)), 0, 1e-12);
    EXPECT_EQ(qvm.get_result().qubit_order, (std::vector<size_t>{0, 1}));
}

TEST(CPUQVMRun, GHZCounts)
{
    QProg prog;
    prog << H(0) << CNOT(0, 1) << CNOT(1, 2) << CNOT(2, 3);
    for (size_t q = 0; q < 4; ++q)
        prog << M(q, q);
    CPUQVM<double> qvm;
    qvm.run(prog, 3000);
    expect_counts(qvm.get_result(), {{"0000", 0.5}, {"1111", 0.5}}, 3000);
}

TEST(CPUQVMRun, KeysPutTheHighestClassicalBitFirst)
{
    // q0 = 1 always, q1 = 1 with probability sin^2(0.6); bits c0 and c3.
    QProg prog;
    prog << X(0) << RY(1, 1.2) << M(0, 0) << M(1, 3);
    CPUQVM<double> qvm;
    qvm.run(prog, 3000);
    expect_counts(qvm.get_result(), {{"01", c2(0.6)}, {"11", s2(0.6)}}, 3000);
    // measured qubits [2, 0] into bits [c5, c1]: q2 = 1, q0 = 0 gives c5 = 1, c1 = 0.
    QProg p2;
    p2 << X(2) << M(2, 5) << M(0, 1);
    qvm.run(p2, 50);
    expect_counts(qvm.get_result(), {{"10", 1.0}}, 50);
}

// The same distribution with all measurements deferred (sampled from one pass) and with a
// gate after a measurement (each shot collapses the state as it goes).
class RunPaths : public ::testing::TestWithParam<bool> {};

TEST_P(RunPaths, SameDistributionOnBothPaths)
{
    const bool per_shot = GetParam();
    QProg prog;
    prog << RY(0, 1.0) << CNOT(0, 1) << RY(2, 2.0) << M(0, 0);
    if (per_shot)
        prog << Z(0); // touches a measured qubit: measurements can no longer be deferred
    prog << M(1, 1) << M(2, 2);
    CPUQVM<double> qvm;
    const size_t shots = 3000;
    qvm.run(prog, shots);
    EXPECT_EQ(qvm.is_measure_at_end(), !per_shot);
    expect_counts(qvm.get_result(),
                  {{"000", c2(0.5) * c2(1.0)},
                   {"011", s2(0.5) * c2(1.0)},
                   {"100", c2(0.5) * s2(1.0)},
                   {"111", s2(0.5) * s2(1.0)}},
                  shots);
    // zero shots record nothing on either path
    qvm.run(prog, 0);
    EXPECT_EQ(qvm.get_result().shots, 0u);
    EXPECT_TRUE(qvm.get_result().outcome_counts.empty());
}

INSTANTIATE_TEST_SUITE_P(Paths, RunPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PerShot" : "MeasureAtEnd"; });

TEST(CPUQVMRun, PerShotPathCollapsesEachShot)
{
    // Measuring q0 twice around an H on q1: the second reading of q0 always repeats the first.
    QProg prog;
    prog << H(0) << M(0, 0) << H(1) << CNOT(1, 0) << CNOT(1, 0) << M(0, 1);
    CPUQVM<double> qvm;
    qvm.run(prog, 1000);
    EXPECT_FALSE(qvm.is_measure_at_end());
    expect_counts(qvm.get_result(), {{"00", 0.5}, {"11", 0.5}}, 1000);
    EXPECT_EQ(qvm.get_result().final_state.size(), 4u);
}

TEST(CPUQVMRun, ProgramWithoutMeasurementRecordsNoShots)
{
    QProg prog;
    prog << H(0);
    CPUQVM<double> qvm;
    qvm.run(prog, 100);
    EXPECT_EQ(qvm.get_result().shots, 0u);
    EXPECT_EQ(qvm.get_result().final_state.size(), 2u);
}

TEST(CPUQVMRun, ShotsDoNotSeeEarlierShotsBits)
{
    // The qif reads c1 before this shot writes it: unwritten bits read false, so X(0) never
    // runs, even when an earlier shot measured q1 = 1.
    QProg body;
    body << X(0);
    QProg branch = QProg::make_branch_program();
    branch.add_condition_branch(CBitConditionExpression{{1}, false, 1}, body);
    branch.finished_branch();
    QProg prog;
    prog << branch << H(1) << M(1, 1) << M(0, 0);
    CPUQVM<double> qvm;
    qvm.run(prog, 400);
    expect_counts(qvm.get_result(), {{"00", 0.5}, {"10", 0.5}}, 400);
}

TEST(CPUQVMRun, StartsFromTheStoredInitialState)
{
    CPUQVM<double> qvm;
    qvm.init_state({0.0, 0.0, 1.0, 0.0}); // |q1 q0> = |10>
    QProg prog;
    prog << X(0) << M(0, 0) << M(1, 1);
    qvm.run(prog, 20);
    expect_counts(qvm.get_result(), {{"11", 1.0}}, 20);
    qvm.run(prog, 20); // reset before each run, not consumed
    expect_counts(qvm.get_result(), {{"11", 1.0}}, 20);

    QProg three;
    three << X(2) << M(2, 0);
    EXPECT_THROW_MSG(qvm.run(three, 1), std::runtime_error, "run: initial state has 2 qubits but program has 3 qubits");
    qvm.init_state({}); // forget it
    qvm.run(prog, 20);
    expect_counts(qvm.get_result(), {{"01", 1.0}}, 20);
}

struct InitCase {
    std::vector<cd> state;
    std::string message;
};

class InitStateErrors : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitStateErrors, RefusedWithMessage)
{
    CPUQVM<double> qvm;
    EXPECT_THROW_MSG(qvm.init_state(GetParam().state, true), std::runtime_error, GetParam().message);
    EXPECT_FALSE(qvm.get_qstate().has_initial_state);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Table, InitStateErrors,
    ::testing::Values(InitCase{{1.0}, "init_state: state size 1 is too small (expect at least 2 amplitudes)"},
                      InitCase{{1.0, 0.0, 0.0}, "init_state: state size 3 is not a power of 2 (expect 2^n)"},
                      InitCase{{1.0, 0.0, 0.0, 0.0, 0.0, 0.0}, "init_state: state size 6 is not a power of 2 (expect 2^n)"},
                      InitCase{{1.0, cd(0, kNaN)}, "init_state: state contains NaN or Inf"},
                      InitCase{{kInf, 0.0}, "init_state: state contains NaN or Inf"},
                      InitCase{{1.0, 1.0}, "init_state: state is not normalized (norm = 2)"},
                      // Finite, but its square is not: a norm, not a NaN.
                      InitCase{{1e200, 0.0}, "init_state: state is not normalized (norm = inf)"},
                      InitCase{{0.5, 0.5, 0.5, 0.6}, "init_state: state is not normalized (norm = 1.11)"}));

TEST(CPUQVMInitState, UncheckedStateIsStoredUnchanged)
{
    CPUQVM<double> qvm;
    qvm.init_state({1.0, 1.0}, false);
    EXPECT_EQ(qvm.get_qstate().initial_state, (std::vector<cd>{1.0, 1.0}));
    EXPECT_EQ(qvm.get_state(), (std::vector<cd>{1.0, 1.0}));
}

// ---- gates, measurements and Kraus operations on a loaded state ------------------

TEST(CPUQVMProcessGate, RefusesRepeatedAndOutOfRangeQubits)
{
    CPUQVM<double> qvm;
    qvm.get_qstate().init_state(2, {}, false);
    const std::vector<cd> before = qvm.get_state();
    EXPECT_THROW_MSG(qvm.process_gate(QGate(GateType::X, {1}, {1}, {})), std::runtime_error,
                     "Repeated qubit positions found.");
    EXPECT_THROW_MSG(qvm.process_gate(QGate(GateType::CNOT, {1, 1}, {})), std::runtime_error,
                     "Repeated qubit positions found.");
    EXPECT_THROW_MSG(qvm.process_gate(QGate(GateType::SWAP, {0, 0}, {})), std::runtime_error,
                     "Repeated qubit positions found.");
    EXPECT_THROW_MSG(qvm.process_gate(X(2)), std::runtime_error,
                     "process_gate: qubit 2 is out of range for a state of 2 qubits");
    EXPECT_THROW_MSG(qvm.process_gate(QGate(GateType::X, {0}, {70}, {})), std::runtime_error,
                     "process_gate: qubit 70 is out of range for a state of 2 qubits");
    EXPECT_THROW_MSG(qvm.process_gate(QGate(GateType::X, {}, {})), std::runtime_error, "gate.qubits_num() == 0.");
    EXPECT_EQ(qvm.get_state(), before);
    // An inherited control equal to the gate's own control is applied once.
    qvm.process_gate(X(1));
    qvm.control_stack = {1};
    qvm.process_gate(QGate(GateType::X, {0}, {1}, {}));
    EXPECT_EQ(qvm.get_state(), (std::vector<cd>{0.0, 0.0, 0.0, 1.0}));
    qvm.control_stack.clear();
    // Barriers are skipped whatever qubits they list.
    qvm.process_gate(BARRIER({0, 1}));
    EXPECT_EQ(qvm.get_state(), (std::vector<cd>{0.0, 0.0, 0.0, 1.0}));
}

// A matrix whose size is not 4^k for the gate's k targets is refused before any kernel
// reads it, on every path: one, two and several targets, with and without controls.
class MatrixSizeMismatch : public ::testing::TestWithParam<QGate> {};

TEST_P(MatrixSizeMismatch, RefusedBeforeAnyKernel)
{
    CPUQVM<double> qvm;
    qvm.get_qstate().init_state(5, {}, false);
    const std::vector<cd> before = qvm.get_state();
    EXPECT_THROW(qvm.process_gate(GetParam()), std::runtime_error);
    EXPECT_EQ(qvm.get_state(), before);
}

TEST(CPUQVMProcessGate, OneQubitTypeOnThreeTargetsIsRefusedWithItsSizes)
{
    CPUQVM<double> qvm;
    qvm.get_qstate().init_state(3, {}, false);
    testing::internal::CaptureStderr();
    EXPECT_THROW_MSG(qvm.process_gate(QGate(GateType::H, {0, 1, 2}, {})), std::runtime_error,
                     "process_gate: gate H on 3 target qubits has a matrix of 4 entries (expected 4^3)");
    testing::internal::GetCapturedStderr();
}

} // namespace

namespace Zorvath {
// Test parameters print as the gate's name and qubits.
void PrintTo(const QGate& g, std::ostream* os)
{
    *os << g.m_name << " targets " << ::testing::PrintToString(g.m_targets) << " controls "
        << ::testing::PrintToString(g.m_controls);
}
} // namespace Zorvath

namespace {

// An oracle built for `dim` x `dim` and then listed on other targets and controls.
QGate retargeted_oracle(Eigen::Index dim, std::vector<size_t> targets, std::vector<size_t> controls)
{
    std::vector<size_t> qubits;
    for (Eigen::Index d = 1; d < dim; d *= 2)
        qubits.push_back(qubits.size());
    QGate g(Eigen::MatrixXcd::Identity(dim, dim), qubits);
    g.m_targets = std::move(targets);
    g.m_controls = std::move(controls);
    return g;
}

INSTANTIATE_TEST_SUITE_P(
    Gates, MatrixSizeMismatch,
    ::testing::Values(QGate(GateType::H, {0, 1, 2}, {}), QGate(GateType::H, {0, 1, 2}, {4}, {}),
                      QGate(GateType::RX, {0, 1}, {0.3}), QGate(GateType::CNOT, {0, 1, 2}, {}),
                      retargeted_oracle(2, {0, 1, 2}, {}), retargeted_oracle(4, {0}, {}),
                      retargeted_oracle(16, {1, 3}, {4})),
    [](const ::testing::TestParamInfo<QGate>& info) { return info.param.m_name + "_" + std::to_string(info.index); });

TEST(QStateCPUMatrix, RefusesMatrixOfWrongSize)
{
    QStateCPU<double> s;
    s.init_state(4, {}, false);
    std::vector<size_t> targets{0, 1, 2};
    EXPECT_THROW_MSG(s.apply_matrix_gate(targets, std::vector<cd>(16, 0.0), false), std::runtime_error,
                     "apply_matrix_gate: a matrix of 16 entries on 3 target qubits (expected 4^3)");
    EXPECT_THROW_MSG(s.apply_controlled_matrix_gate(targets, {3}, std::vector<cd>(4, 0.0), false),
                     std::runtime_error, "apply_matrix_gate: a matrix of 4 entries on 3 target qubits (expected 4^3)");
}

TEST(CPUQVMProcessGate, ProcessorDaggerInvertsEachGate)
{
    CPUQVM<double> qvm;
    qvm.get_qstate().init_state(1, {}, false);
    qvm.process_gate(H(0));
    qvm.process_gate(QGate(GateType::S, {0}, {}).dagger()); // S^dagger
    qvm.dagger = true;
    qvm.process_gate(QGate(GateType::S, {0}, {}).dagger()); // S^dagger^dagger = S
    qvm.dagger = false;
    const std::vector<cd> expect{1 / std::sqrt(2.0), 1 / std::sqrt(2.0)};
    for (size_t i = 0; i < 2; ++i)
        EXPECT_NEAR(std::abs(qvm.get_state()[i] - expect[i]), 0, 1e-12);
}

TEST(CPUQVMKraus, BitFlipFrequencies)
{
    const double p = 0.1;
    KarusOperation flip{{0}, {{std::sqrt(1 - p), 0, 0, std::sqrt(1 - p)}, {0, std::sqrt(p), std::sqrt(p), 0}}};
    CPUQVM<double> qvm;
    const size_t trials = 4000;
    size_t ones = 0;
    for (size_t t = 0; t < trials; ++t) {
        qvm.get_qstate().init_state(1, {}, false);
        qvm.process_karus(flip);
        const auto& s = qvm.get_state();
        EXPECT_NEAR(std::norm(s[0]) + std::norm(s[1]), 1.0, 1e-12);
        ones += std::norm(s[1]) > 0.5;
    }
    EXPECT_NEAR(double(ones), trials * p, 5 * std::sqrt(trials * p * (1 - p)));
}

// K applied to psi on `qubits` (bit j of K's index is qubits[j]), from the definition.
std::vector<cd> apply_on(const std::vector<cd>& psi, const std::vector<cd>& k, const std::vector<size_t>& qubits)
{
    const size_t d = size_t(1) << qubits.size();
    std::vector<cd> out(psi.size(), 0.0);
    for (size_t i = 0; i < psi.size(); ++i) {
        size_t col = 0, rest = i;
        for (size_t j = 0; j < qubits.size(); ++j) {
            col |= ((i >> qubits[j]) & 1) << j;
            rest &= ~(size_t(1) << qubits[j]);
        }
        for (size_t row = 0; row < d; ++row) {
            size_t to = rest;
            for (size_t j = 0; j < qubits.size(); ++j)
                to |= ((row >> j) & 1) << qubits[j];
            out[to] += k[row * d + col] * psi[i];
        }
    }
    return out;
}

struct KrausCase {
    const char* name;
    std::vector<cd> psi; // need not be normalised
    KarusOperation op;
};

void PrintTo(const KrausCase& c, std::ostream* os) { *os << c.name; }

class CPUQVMKrausWeights : public ::testing::TestWithParam<KrausCase> {};

// Each operator in proportion to ||K psi||^2 (5 sigma), never one of weight zero, and the
// state afterwards K psi / ||K psi||: compared with the images computed here.
TEST_P(CPUQVMKrausWeights, ChosenInProportionAndRenormalised)
{
    const KrausCase& c = GetParam();
    std::uint64_t n = 0;
    while ((size_t(1) << n) < c.psi.size())
        ++n;
    std::vector<std::vector<cd>> images;
    std::vector<double> weights;
    double total = 0;
    for (const auto& k : c.op.kraus_ops) {
        images.push_back(apply_on(c.psi, k, c.op.qubits));
        double w = 0;
        for (const cd& a : images.back())
            w += std::norm(a);
        weights.push_back(w);
        total += w;
    }
    const size_t trials = 4000;
    std::vector<size_t> chosen(weights.size(), 0);
    CPUQVM<double> qvm;
    for (size_t t = 0; t < trials; ++t) {
        qvm.get_qstate().init_state(n, c.psi, false);
        qvm.process_karus(c.op);
        const std::vector<cd>& s = qvm.get_state();
        size_t match = weights.size();
        for (size_t k = 0; k < weights.size() && match == weights.size(); ++k) {
            if (weights[k] == 0)
                continue;
            double diff = 0;
            for (size_t i = 0; i < s.size(); ++i)
                diff = std::max(diff, std::abs(s[i] - images[k][i] / std::sqrt(weights[k])));
            if (diff < 1e-12)
                match = k;
        }
        ASSERT_LT(match, weights.size()) << "the state is no renormalised image, trial " << t;
        ++chosen[match];
    }
    for (size_t k = 0; k < weights.size(); ++k) {
        const double p = weights[k] / total;
        EXPECT_NEAR(double(chosen[k]), trials * p, 5 * std::sqrt(trials * p * (1 - p)) + 1e-9) << "operator " << k;
    }
}

const double kH = std::sqrt(0.5);
INSTANTIATE_TEST_SUITE_P(
    Cases, CPUQVMKrausWeights,
    ::testing::Values(
        // (1/sqrt 2)|0>, as H then P0 leave it: identity and flip half and half.
        KrausCase{"HalfNormEvenBitFlip", {kH, 0}, {{0}, {{kH, 0, 0, kH}, {0, kH, kH, 0}}}},
        // Weights 0 and 0.36: always the second, renormalised to |0>.
        KrausCase{"FirstOperatorOfWeightZero", {0.6, 0}, {{0}, {{0, 0, 0, 1}, {1, 0, 0, 0}}}},
        // Not trace preserving (sum K^dagger K = I/2): weights 1/4 each, chosen half and half.
        KrausCase{"NotTracePreserving", {1, 0}, {{0}, {{0.5, 0, 0, 0.5}, {0, 0.5, 0.5, 0}}}},
        // Last operator of weight zero: never chosen.
        KrausCase{"LastOperatorOfWeightZero", {0.6, 0}, {{0}, {{1, 0, 0, 0}, {0, 0, 0, 1}}}},
        // Uneven weights on a state of norm^2 0.3 over two qubits, operators on (1, 0).
        KrausCase{"TwoQubitsUneven",
                  {std::sqrt(0.1), cd(0, std::sqrt(0.05)), 0.0, std::sqrt(0.15)},
                  {{1, 0},
                   {{std::sqrt(0.8), 0, 0, 0, 0, std::sqrt(0.8), 0, 0, 0, 0, std::sqrt(0.8), 0, 0, 0, 0, std::sqrt(0.8)},
                    {0, std::sqrt(0.2), 0, 0, std::sqrt(0.2), 0, 0, 0, 0, 0, 0, std::sqrt(0.2), 0, 0,
                     std::sqrt(0.2), 0}}}},
        // A single operator on three qubits, state of norm^2 0.5: renormalised.
        KrausCase{"SingleOperatorOnThreeQubits",
                  {0.5, 0, 0, 0.5, 0, 0, 0, 0},
                  {{2, 0, 1}, {[] {
                       std::vector<cd> m(64, 0.0);
                       for (size_t i = 0; i < 8; ++i)
                           m[i * 8 + (i ^ 1)] = 1.0;
                       return m;
                   }()}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CPUQVMKraus, ZeroVectorHasNoOperator)
{
    CPUQVM<double> qvm;
    qvm.get_qstate().init_state(1, {0.0, 0.0}, false);
    EXPECT_THROW_MSG(qvm.process_karus(KarusOperation{{0}, {{kH, 0, 0, kH}, {0, kH, kH, 0}}}), std::runtime_error,
                     "process_karus: no Kraus operator has a positive weight on the state (sum of the weights: 0)");
}

TEST(CPUQVMKraus, RowMajorOperatorsOnListedQubits)
{
    // Amplitude damping on |1>: K1 = [[0, sqrt g], [0, 0]] row by row sends |1> to |0>
    // with probability g (its transpose would never fire).
    const double g = 0.3;
    KarusOperation damp{{0}, {{1, 0, 0, std::sqrt(1 - g)}, {0, std::sqrt(g), 0, 0}}};
    CPUQVM<double> qvm;
    const size_t trials = 4000;
    size_t decayed = 0;
    for (size_t t = 0; t < trials; ++t) {
        qvm.get_qstate().init_state(1, {0.0, 1.0}, false);
        qvm.process_karus(damp);
        decayed += std::norm(qvm.get_state()[0]) > 0.5;
        EXPECT_NEAR(std::norm(qvm.get_state()[0]) + std::norm(qvm.get_state()[1]), 1.0, 1e-12);
    }
    EXPECT_NEAR(double(decayed), trials * g, 5 * std::sqrt(trials * g * (1 - g)));

    // Two qubits: the first listed qubit is the low bit of the operator's index.
    std::vector<cd> flip_low(16, 0.0);
    for (size_t i = 0; i < 4; ++i)
        flip_low[i * 4 + (i ^ 1)] = 1.0;
    CPUQVM<double> q2;
    q2.get_qstate().init_state(3, {}, false);
    q2.process_karus(KarusOperation{{2, 0}, {flip_low}});
    EXPECT_NEAR(std::abs(q2.get_state()[4] - 1.0), 0, 1e-12); // qubit 2 flipped
    // Three qubits (a single operator): the same reading, the first listed qubit flipped.
    std::vector<cd> flip_low3(64, 0.0);
    for (size_t i = 0; i < 8; ++i)
        flip_low3[i * 8 + (i ^ 1)] = 1.0;
    q2.get_qstate().init_state(3, {}, false);
    q2.process_karus(KarusOperation{{1, 2, 0}, {flip_low3}});
    EXPECT_NEAR(std::abs(q2.get_state()[2] - 1.0), 0, 1e-12); // qubit 1 flipped
}

TEST(CPUQVMKraus, RefusedWhereMeasurementsAreDeferred)
{
    QProg prog;
    prog << H(0) << KarusOperation{{0}, {{1, 0, 0, 1}}} << M(0, 0);
    CPUQVM<double> qvm;
    EXPECT_THROW_MSG(qvm.run(prog, 10), std::runtime_error, "invalid node.");
}

TEST(CPUQVMMeasure, ReadoutTableReportsFlippedOutcome)
{
    // A table that always misreports: row 0 reports 1, row 1 reports 0.
    QMeasure m = M(0, 4);
    m.set_readout_probabilities({{0.0, 1.0}, {1.0, 0.0}});
    CPUQVM<double> qvm;
    qvm.get_qstate().init_state(1, {}, false);
    qvm.process_measure(m);
    EXPECT_EQ(qvm.get_cbit_vals({4, 9}), (std::vector<bool>{true, false}));
}

TEST(Sampling, EveryDrawYieldsAnOutcome)
{
    // Probabilities summing to 0.5 (a projector removed half of the state): every draw
    // yields an outcome, each in proportion to its probability.
    const size_t shots = 4000;
    const std::vector<size_t> counts = sample_outcome_counts({0.25, 0.25, 0.0, 0.0}, shots);
    EXPECT_EQ(counts[0] + counts[1], shots);
    EXPECT_EQ(counts[2] + counts[3], 0u);
    EXPECT_NEAR(double(counts[0]), shots * 0.5, 5 * std::sqrt(shots * 0.5 * 0.5));
    const std::vector<size_t> exact = sample_outcome_counts({0.0, 1.0 - 1e-16, 0.0}, shots);
    EXPECT_EQ(exact[1], shots);
    EXPECT_THROW_MSG(sample_outcome_counts({0.0, 0.0}, 3), std::runtime_error,
                     "sample_measurements: the measured state has zero norm");
    // A NaN or infinite weight gives no distribution, not the outcomes around it.
    for (const std::vector<double>& probs : std::vector<std::vector<double>>{
             {0.5, std::nan("")}, {std::nan(""), std::nan("")}, {HUGE_VAL, 0.5}, {0.0, HUGE_VAL}})
        EXPECT_THROW_MSG(sample_outcome_counts(probs, 10), std::runtime_error,
                         "sample_measurements: the state holds non-finite amplitudes (NaN or infinity)");
}

TEST(Sampling, DrawOfZeroNeverPicksAnOutcomeOfProbabilityZero)
{
    // Leading, inner and trailing outcomes of probability zero, with draws at 0.0 and at
    // the cumulative boundaries.
    const std::vector<double> probs{0.0, 0.0, 0.25, 0.0, 0.75, 0.0};
    const std::vector<size_t> counts = outcome_counts_of_draws(probs, {0.0, 0.0, 0.25, 0.5, 0.9999999999});
    EXPECT_EQ(counts, (std::vector<size_t>{0, 0, 3, 0, 2, 0}));
    EXPECT_EQ(outcome_counts_of_draws({0.0, 1.0}, {0.0}), (std::vector<size_t>{0, 1}));
    // A draw above a sum that rounding left below 1 goes to the last possible outcome.
    EXPECT_EQ(outcome_counts_of_draws({0.5 - 1e-12, 0.0, 0.5 - 1e-12, 0.0}, {0.9999999}),
              (std::vector<size_t>{0, 0, 1, 0}));
}

TEST(Sampling, DrawsScaledByTheSumOfTheProbabilities)
{
    // Sum 0.5: a draw u takes the outcome whose cumulative sum reaches 0.5 u.
    EXPECT_EQ(outcome_counts_of_draws({0.25, 0.0, 0.25, 0.0}, {0.0, 0.245, 0.5, 0.501, 0.999}),
              (std::vector<size_t>{3, 0, 2, 0}));
    EXPECT_EQ(outcome_counts_of_draws({0.0, 2.0, 0.0, 6.0}, {0.2, 0.25, 0.26, 0.9}), (std::vector<size_t>{0, 2, 0, 2}));
}

TEST(Sampling, TransposeFlatMatrix)
{
    EXPECT_EQ(transpose_flat_matrix({1, 2, 3, 4}), (std::vector<cd>{1, 3, 2, 4}));
}

} // namespace

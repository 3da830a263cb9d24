// Oracles on one target, with and without one control, translated into CZ and U4 (the
// oracle rule) and through the transpiler into {CZ, U3}: the product equals the oracle up
// to a global phase. The reference applies u with plain loops where the control bit is set.
// Oracles on three to five targets, listed in any order, through the rule for wide gates.
#include <algorithm>
#include <unordered_map>

#include "TranspilerTestUtil.hpp"
#include "Transpiler/EquivalenceRules.hpp"
#include "Transpiler/InitPass.hpp"
#include "Transpiler/Transpiler.hpp"

using namespace Zorvath;
using namespace zv_tr_test;

namespace {

// u on `target` where bit `control` is set (every state when control < 0), over n qubits.
Eigen::MatrixXcd controlled_reference(const Eigen::MatrixXcd& u, size_t target, int control, size_t n)
{
    const size_t dim = size_t(1) << n, tbit = size_t(1) << target;
    Eigen::MatrixXcd m = Eigen::MatrixXcd::Zero(Eigen::Index(dim), Eigen::Index(dim));
    for (size_t x = 0; x < dim; ++x) {
        if (control >= 0 && !((x >> control) & 1)) {
            m(Eigen::Index(x), Eigen::Index(x)) = 1;
            continue;
        }
        const size_t in = (x >> target) & 1;
        for (size_t out = 0; out < 2; ++out)
            m(Eigen::Index((x & ~tbit) | (out * tbit)), Eigen::Index(x)) = u(Eigen::Index(out), Eigen::Index(in));
    }
    return m;
}

struct OracleCase {
    const char* name;
    size_t target;
    int control; // -1: none
    bool dagger;
};

void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

QGate make(const OracleCase& c, const Eigen::MatrixXcd& u)
{
    QGate g = Oracle({c.target}, u);
    if (c.control >= 0)
        g = g.control(std::vector<size_t>{size_t(c.control)});
    g.set_dagger(c.dagger);
    return g;
}

class OneTargetOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(OneTargetOracle, RuleAndTranspilerKeepTheUnitary)
{
    const OracleCase& c = GetParam();
    std::mt19937_64 rng(c.target * 7 + size_t(c.control + 2));
    const Eigen::MatrixXcd u = zv_test::random_unitary(2, rng);
    const QGate g = make(c, u);
    const size_t n = 3;
    const Eigen::MatrixXcd want = controlled_reference(c.dagger ? Eigen::MatrixXcd(u.adjoint()) : u, c.target, c.control, n);
    const Eigen::MatrixXcd plain = controlled_reference(u, c.target, c.control, n);

    // The rule reads the undaggered gate; both forms.
    for (const std::vector<QGate>& out :
         {translate_oracle_to_cz_u4(g), translate_oracle_to_cz_u4(g, ChipCalibration(), std::nullopt)}) {
        for (const QGate& h : out)
            EXPECT_TRUE(h.gate_type() == GateType::CZ || h.gate_type() == GateType::U4);
        EXPECT_LT(phase_distance(gates_unitary(out, n), plain), 1e-12);
    }

    QProg p;
    p << g;
    std::unordered_map<int, int> identity;
    for (size_t q : g.qubits())
        identity[int(q)] = int(q);
    // With CZ among the basic gates the oracle expansion translates it; with CNOT the rule.
    for (const std::vector<std::string>& basic : {std::vector<std::string>{"CZ", "U3"}, {"CNOT", "U3"}})
        for (int level = 0; level <= 2; ++level) {
            SCOPED_TRACE(basic[0] + " level " + std::to_string(level));
            const QProg out = Transpiler().transpile(p, {{0, 1}, {1, 2}}, identity, level, basic);
            for (const QGate& h : out.gate_operations(false))
                EXPECT_TRUE(h.name() == basic[0] || h.name() == basic[1]) << h.name();
            EXPECT_LT(phase_distance(prog_unitary(out, n), want), 1e-10);
        }
}

INSTANTIATE_TEST_SUITE_P(Transpiler, OneTargetOracle,
                         ::testing::Values(OracleCase{"target0_control1", 0, 1, false},
                                           OracleCase{"target1_control0_dag", 1, 0, true},
                                           OracleCase{"target2_control1", 2, 1, false},
                                           OracleCase{"target0", 0, -1, false},
                                           OracleCase{"target1_dag", 1, -1, true}),
                         [](const ::testing::TestParamInfo<OracleCase>& i) { return std::string(i.param.name); });

// Three qubits, controls counted, stay refused by both forms.
TEST(OneTargetOracle, ThreeQubitsStayRefused)
{
    std::mt19937_64 rng(3);
    const QGate g = Oracle({0}, zv_test::random_unitary(2, rng)).control(std::vector<size_t>{1, 2});
    EXPECT_THROW_MSG(translate_oracle_to_cz_u4(g), std::runtime_error,
                     "translate_oracle_to_cz_u4 only supports a two-qubit oracle");
    EXPECT_THROW_MSG(translate_oracle_to_cz_u4(g, ChipCalibration(), std::nullopt), std::runtime_error,
                     "translate_oracle_to_cz_u4 only supports a two-qubit oracle");
}

// Oracles on three to five targets listed in any order, with controls and dagger: the rule
// for gates of three or more qubits and the whole transpiler keep the unitary, whose
// reference reads the first listed qubit as the least significant bit of u's index.
struct WideOracleCase {
    const char* name;
    std::vector<size_t> targets;
    std::vector<size_t> controls;
    bool dagger;
};

void PrintTo(const WideOracleCase& c, std::ostream* os) { *os << c.name; }

class WideOracle : public ::testing::TestWithParam<WideOracleCase> {};

TEST_P(WideOracle, RuleAndTranspilerKeepTheListedOrder)
{
    const WideOracleCase& c = GetParam();
    std::mt19937_64 rng(c.targets.size() * 31 + c.controls.size() * 7 + c.targets[0]);
    const Eigen::MatrixXcd u = zv_test::random_unitary(1 << c.targets.size(), rng);
    QGate g = Oracle(c.targets, u);
    if (!c.controls.empty())
        g = g.control(c.controls);
    g.set_dagger(c.dagger);

    std::vector<size_t> listed = c.targets;
    listed.insert(listed.end(), c.controls.begin(), c.controls.end());
    const size_t n = *std::max_element(listed.begin(), listed.end()) + 1;
    // u where every control is 1: the controls are the high bits of the listed order.
    const Eigen::Index dim = Eigen::Index(1) << listed.size();
    Eigen::MatrixXcd block = Eigen::MatrixXcd::Identity(dim, dim);
    block.bottomRightCorner(u.rows(), u.cols()) = c.dagger ? Eigen::MatrixXcd(u.adjoint()) : u;
    const Eigen::MatrixXcd want = embed(block, listed, n, false);

    EXPECT_LT(phase_distance(gates_unitary(unroll_gate(g), n), want), 1e-10);
    QProg p;
    p << g;
    std::vector<std::vector<int>> edges;
    std::unordered_map<int, int> identity;
    for (size_t a = 0; a < n; ++a) {
        identity[int(a)] = int(a);
        for (size_t b = a + 1; b < n; ++b)
            edges.push_back({int(a), int(b)});
    }
    const QProg out = Transpiler().transpile(p, edges, identity, 1, {"CZ", "U3"});
    EXPECT_LT(phase_distance(prog_unitary(out, n), want), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Transpiler, WideOracle,
                         ::testing::Values(WideOracleCase{"sorted3", {0, 1, 2}, {}, false},
                                           WideOracleCase{"unsorted3", {2, 0, 1}, {}, false},
                                           WideOracleCase{"unsorted4", {3, 0, 1, 2}, {}, false},
                                           WideOracleCase{"unsorted5_dag", {4, 1, 3, 0, 2}, {}, true},
                                           WideOracleCase{"sorted3_control", {0, 2, 3}, {1}, false},
                                           WideOracleCase{"unsorted3_control_dag", {3, 0, 2}, {1}, true},
                                           WideOracleCase{"unsorted3_two_controls", {4, 0, 2}, {3, 1}, false}),
                         [](const ::testing::TestParamInfo<WideOracleCase>& i) { return std::string(i.param.name); });

} // namespace

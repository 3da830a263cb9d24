// The whole pipeline on a chip topology: every two-qubit gate lands on a coupled pair, and
// the program's effect is kept up to the final placement of the logical qubits.
#include <algorithm>
#include <numeric>
#include <set>

#include "TranspilerTestUtil.hpp"
#include "Transpiler/Transpiler.hpp"

using namespace Zorvath;
using namespace zv_tr_test;

namespace {

// The all-zero state looks the same under any relabelling of qubits, so the initial placement
// cannot affect the comparison and only the final one has to be searched for.
Eigen::VectorXcd run_from_zero(const std::vector<QGate>& gates, size_t n)
{
    Eigen::VectorXcd s = Eigen::VectorXcd::Zero(Eigen::Index(1) << n);
    s(0) = 1;
    return gates_unitary(gates, n) * s;
}

// The state with logical qubit l moved to position perm[l].
Eigen::VectorXcd permuted(const Eigen::VectorXcd& s, const std::vector<size_t>& perm)
{
    Eigen::VectorXcd out = Eigen::VectorXcd::Zero(s.size());
    for (Eigen::Index x = 0; x < s.size(); ++x) {
        size_t y = 0;
        // Bit l of x moves to bit perm[l] of y: with perm = {2,0,1}, x = 3 gives y = 4 | 1 = 5.
        for (size_t l = 0; l < perm.size(); ++l)
            y |= ((size_t(x) >> l) & 1) << perm[l];
        out(Eigen::Index(y)) = s(x);
    }
    return out;
}

// Tries all n! placements, 24 for four qubits. The ascending start matters, because
// next_permutation stops after the last ordering and would skip those before a later start. The
// modulus of the overlap ignores a global phase.
bool equal_up_to_placement(const Eigen::VectorXcd& got, const Eigen::VectorXcd& want, size_t n)
{
    std::vector<size_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    do {
        if (std::abs(std::abs(permuted(want, perm).dot(got)) - 1.0) < 1e-8)
            return true;
    } while (std::next_permutation(perm.begin(), perm.end()));
    return false;
}

// An empty basic list also switches off the gate-name check in the test.
struct TopologyCase {
    int level;
    std::vector<std::string> basic;
};

class OnLine : public ::testing::TestWithParam<TopologyCase> {};

TEST_P(OnLine, CoupledPairsAndSameStateUpToPlacement)
{
    const size_t n = 4;
    const std::vector<std::vector<int>> line = {{0, 1}, {1, 2}, {2, 3}};
    std::mt19937_64 rng(51 + GetParam().level);
    for (int trial = 0; trial < 4; ++trial) {
        QProg p;
        for (const QGate& g : random_gates(n, 25, rng, true))
            p << g;
        // These pairs lie three and two steps apart on the line, so routing is needed whatever the
        // random gates were.
        p << CNOT(0, 3) << CZ(3, 1);
        Transpiler t;
        const QProg out = t.transpile(p, line, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, GetParam().level, GetParam().basic);
        const std::vector<QGate> gates = out.gate_operations(false);
        for (const QGate& g : gates) {
            const std::vector<size_t> qs = g.qubits();
            // Must stop the test on wider gates, as the distance check below looks at two qubits
            // only.
            ASSERT_LE(qs.size(), 2u);
            if (qs.size() == 2) {
                // Subtracts the smaller index from the larger because size_t would wrap below
                // zero. On this line, coupled means a distance of exactly 1.
                const size_t d = qs[0] > qs[1] ? qs[0] - qs[1] : qs[1] - qs[0];
                EXPECT_EQ(d, 1u) << g.name() << " on " << qs[0] << "," << qs[1];
            }
            // Barriers may remain in the output although no basic set lists them.
            if (!GetParam().basic.empty() && g.gate_type() != GateType::BARRIER) {
                const std::string& name = gate_type_name(g.gate_type());
                EXPECT_NE(std::find(GetParam().basic.begin(), GetParam().basic.end(), name), GetParam().basic.end())
                    << name;
            }
        }
        EXPECT_TRUE(equal_up_to_placement(run_from_zero(gates, n), run_from_zero(p.gate_operations(false), n), n))
            << "trial " << trial;
    }
}

INSTANTIATE_TEST_SUITE_P(Transpiler, OnLine,
                         ::testing::Values(TopologyCase{0, {}}, TopologyCase{1, {}}, TopologyCase{2, {}},
                                           TopologyCase{2, {"CZ", "U3"}}, TopologyCase{1, {"CNOT", "RZ", "RX"}}));

} // namespace

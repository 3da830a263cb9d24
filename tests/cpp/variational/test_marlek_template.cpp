// Appends, circuit writing (forwards and inverted) and display of MarlekTemplate.
#include <memory>
#include <random>

#include "TestUtil.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Variational/MarlekTemplate.hpp"

using namespace Zorvath;
using Zorvath::VQCParamSystem::ParamExpression;

namespace {

// Builds a Parameter with a shape but no values. It is shared because expressions and templates
// hold on to it and are compared by the object they refer to.
std::shared_ptr<Parameter> make_parameter(const std::vector<size_t>& dims)
{
    auto p = std::make_shared<Parameter>();
    p->set_dims_info(dims);
    return p;
}

// Dense unitary of a gate list on n qubits: each gate's matrix over its qubits in index
// order (lowest qubit least significant) placed into the full space bit by bit.
Eigen::MatrixXcd dense_unitary(const std::vector<QGate>& gates, size_t n)
{
    // One basis state per bit pattern, so three qubits give an 8 by 8 matrix.
    const size_t dim = size_t(1) << n;
    Eigen::MatrixXcd u = Eigen::MatrixXcd::Identity(dim, dim);
    for (const auto& g : gates) {
        std::vector<size_t> qs = g.qubits();
        // Sorting makes bit j of a local index belong to the j-th lowest qubit, whatever order the
        // gate lists its qubits in. Without it CNOT(0, 2) and CP on {2, 0} could not share one
        // placement rule.
        std::sort(qs.begin(), qs.end());
        const Eigen::MatrixXcd m = g.matrix(true);
        const size_t k = qs.size();
        Eigen::MatrixXcd full = Eigen::MatrixXcd::Zero(dim, dim);
        // Fills the full matrix column by column, where x is the input basis state.
        for (size_t x = 0; x < dim; ++x) {
            // s collects the bits of x that the gate acts on and rest keeps the others. With qs =
            // {0, 2} and x = 6 (binary 110), s becomes 2 and rest becomes 2.
            size_t s = 0, rest = x;
            for (size_t j = 0; j < k; ++j) {
                s |= ((x >> qs[j]) & 1) << j;
                rest &= ~(size_t(1) << qs[j]);
            }
            // Each local output r is spread back over the gate's qubits and joined with the
            // untouched bits. Continuing the example, r = 1 gives y = 2 | 1 = 3, so m(1, 2) lands
            // in full(3, 6).
            for (size_t r = 0; r < (size_t(1) << k); ++r) {
                size_t y = rest;
                for (size_t j = 0; j < k; ++j)
                    y |= ((r >> j) & 1) << qs[j];
                full(y, x) += m(r, s);
            }
        }
        // Later gates multiply from the left because they act on the result of the earlier ones.
        u = full * u;
    }
    return u;
}

// Creates gates by type for cases without a helper in this test. The empty third argument means no
// extra controls are given.
QGate make_gate(GateType t, std::vector<size_t> targets, std::vector<double> params)
{
    return gate_implementation().implement(t, std::move(targets), {}, std::move(params));
}

} // namespace

// Writes a mixed template forwards, then inverted into the same circuit, and compares dense
// matrices. The gate list covers fixed, daggered, controlled and multi-parameter gates, so order,
// flags and angles must all invert correctly for the product to be the identity.
TEST(MarlekTemplate, ForwardThenInverseIsIdentity)
{
    // Fixed seeds keep the random angles reproducible, and the trace names the failing seed.
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> ang(-3.0, 3.0);
        auto p = make_parameter({4});
        MarlekTemplate t;
        t.set_parameter(p);
        const ParamExpression a(p, 0), b(p, 1), c(p, 2), d(p, 3);
        t.append(H(0));
        t.append(variational_RX(1, a * 2.0 + c));
        t.append(CNOT(0, 2));
        t.append(VariationalQuantumGate(RY(2, 0.0), {b * a}, GateType::RY));
        t.append(make_gate(GateType::U3, {1}, {ang(rng), ang(rng), ang(rng)}).dagger());
        t.append(VariationalQuantumGate(RZ(0, 0.0).control(std::vector<size_t>{1}), {d + 0.5}, GateType::RZ));
        t.append(make_gate(GateType::CP, {2, 0}, {ang(rng)}));
        // Expressions and plain constants can be mixed in one parameter list, and each entry keeps
        // its position: here c, 0.3 and -d.
        t.append(VariationalQuantumGate(make_gate(GateType::U3, {2}, {0, 0, 0}), {c, 0.3, d * -1.0}, GateType::U3));
        std::vector<double> v(4);
        for (auto& x : v)
            x = ang(rng);
        // The binding has to stay alive across both circuit writes below, since the angles are
        // computed from the bound values. It is declared after v so that it is released before the
        // buffer goes away.
        ParameterBinding bind(*p, v.data());
        QCircuit circuit;
        t.to_circuit(circuit, false);
        const auto forward = circuit.gate_operations();
        ASSERT_EQ(forward.size(), 8u);
        // The variational angles are the expressions at the bound values.
        EXPECT_DOUBLE_EQ(forward[1].m_parameters[0], 2 * v[0] + v[2]);
        EXPECT_DOUBLE_EQ(forward[3].m_parameters[0], v[1] * v[0]);
        EXPECT_DOUBLE_EQ(forward[5].m_parameters[0], v[3] + 0.5);
        EXPECT_EQ(forward[7].m_parameters, (std::vector<double>{v[2], 0.3, -v[3]}));

        const Eigen::MatrixXcd uf = dense_unitary(forward, 3);
        // Guards against an empty success: if the forward half were already the identity, the
        // checks below would prove little.
        EXPECT_GT((uf - Eigen::MatrixXcd::Identity(8, 8)).norm(), 0.1);
        // Appending keeps the eight forward gates, so the list grows to sixteen, with the inverse
        // in the second half.
        t.append_to_circuit(circuit, true);
        const auto both = circuit.gate_operations();
        ASSERT_EQ(both.size(), 16u);
        EXPECT_LT((dense_unitary(both, 3) - Eigen::MatrixXcd::Identity(8, 8)).norm(), 1e-12);
        // The inverted half alone is the adjoint of the forward half.
        const std::vector<QGate> inv(both.begin() + 8, both.end());
        EXPECT_LT((dense_unitary(inv, 3) - uf.adjoint()).norm(), 1e-12);
    }
}

// Checks the inverse gate by gate, which the matrix comparison cannot do: the list is reversed and
// every dagger flag is toggled.
TEST(MarlekTemplate, InverseOrderAndDaggerFlags)
{
    auto p = make_parameter({1});
    MarlekTemplate t;
    t.set_parameter(p);
    t.append(H(0));
    t.append(variational_RY(1, ParamExpression(p, 0)));
    t.append(CNOT(0, 1).dagger());
    std::vector<double> v{0.2};
    ParameterBinding bind(*p, v.data());
    QCircuit c;
    c << X(3); // replaced by to_circuit
    t.to_circuit(c, true);
    const auto g = c.gate_operations();
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g[0].m_type, GateType::CNOT);
    EXPECT_FALSE(g[0].m_dagger); // a daggered gate comes out undaggered
    EXPECT_EQ(g[1].m_type, GateType::RY);
    EXPECT_TRUE(g[1].m_dagger);
    // The angle keeps its sign. Inversion is carried by the dagger flag alone, and negating the
    // angle as well would undo it.
    EXPECT_EQ(g[1].m_parameters, (std::vector<double>{0.2}));
    EXPECT_EQ(g[2].m_type, GateType::H);
    // H is its own inverse, yet its flag is toggled like that of any other gate.
    EXPECT_TRUE(g[2].m_dagger);
    // Unlike to_circuit, this adds to what is there: three inverted gates plus three forward ones.
    t.append_to_circuit(c, false);
    EXPECT_EQ(c.gate_operations().size(), 6u);
}

TEST(MarlekTemplate, ParameterChecksAndLocking)
{
    auto p = make_parameter({2});
    // Has the same shape as p on purpose, so the refusals below show that identity counts, not
    // shape.
    auto other = make_parameter({2});
    MarlekTemplate t;
    t.set_parameter(p);
    // The lock comes from setting the parameter, before a single gate has been appended.
    EXPECT_THROW_MSG(t.set_parameter(other), std::runtime_error,
                     "MarlekTemplate : set_parameter , locked , please use reset() to unlock for reset parameter");
    t.append(H(5));
    EXPECT_THROW_MSG(t.append(variational_RX(0, ParamExpression(other, 0))), std::runtime_error,
                     "MarlekTemplate::append : parameters should be same. ");
    // A variational gate made only of constants refers to no Parameter, which does not match the
    // template's one either.
    EXPECT_THROW_MSG(t.append(VariationalQuantumGate(RX(0, 0.0), {0.5}, GateType::RX)), std::runtime_error,
                     "MarlekTemplate::append : parameters should be same. ");
    // Only H(5) was stored. The refused appends left neither a gate nor a qubit behind.
    EXPECT_EQ(t.size(), 1u);
    EXPECT_FALSE(t.has_variational_gates());
    EXPECT_EQ(t.qubits(), (std::vector<size_t>{5}));
    t.append(variational_RX(0, ParamExpression(p, 1)));
    EXPECT_TRUE(t.has_variational_gates());
    // Placeholders are parameter slots, not qubits: the gate sits on qubit 0 but reads slot 1.
    EXPECT_EQ(t.placeholders(), (std::set<size_t>{1}));

    t.append(X(3));
    EXPECT_EQ(t.qubits(), (std::vector<size_t>{0, 3, 5}));
    t.reset();
    EXPECT_EQ(t.size(), 0u);
    EXPECT_FALSE(t.has_variational_gates());
    EXPECT_EQ(t.parameter(), nullptr);
    // reset() drops the gates and the parameter and lifts the lock, but the collected qubit list
    // stays.
    EXPECT_EQ(t.qubits(), (std::vector<size_t>{0, 3, 5}));
    t.set_parameter(other);
    EXPECT_EQ(t.parameter(), other);

    // A template without a Parameter takes the first variational gate's.
    MarlekTemplate fresh;
    // Adopting the parameter from a gate locks the template just as set_parameter does.
    fresh.append(variational_RZ(0, ParamExpression(other, 0)));
    EXPECT_EQ(fresh.parameter(), other);
    EXPECT_THROW_MSG(fresh.set_parameter(p), std::runtime_error,
                     "MarlekTemplate : set_parameter , locked , please use reset() to unlock for reset parameter");
}

TEST(MarlekTemplate, AppendCircuitAndSelf)
{
    MarlekTemplate t;
    QCircuit sub;
    sub << H(0) << CNOT(0, 1);
    // The control belongs to the whole sub-circuit, so append must push it into each gate. That is
    // why qubit 4 appears in the first gate's controls and in the qubit list.
    sub.add_control({4});
    t.append(sub);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t.gates()[0].gate().m_controls, (std::vector<size_t>{4}));
    EXPECT_EQ(t.qubits(), (std::vector<size_t>{0, 1, 4}));
    // Self-append must work from the gates present at the start of the call. Two gates become
    // four, and the copies follow in the original order.
    t.append(t);
    EXPECT_EQ(t.size(), 4u);
    EXPECT_EQ(t.gates()[2].gate().m_type, GateType::H);
    EXPECT_EQ(t.gates()[3].gate().m_type, GateType::CNOT);
}

TEST(MarlekTemplate, DisplayText)
{
    auto p = make_parameter({1});
    MarlekTemplate t;
    t.set_parameter(p);
    t.append(RX(1, 0.5));
    t.append(H(0));
    t.append(variational_RZ(2, ParamExpression(p, 0) * 0.5));
    // Fixed angles print with eight decimals, while a variational gate shows its expression text,
    // with the constant factor in front. Each gate ends its own line.
    EXPECT_EQ(t.to_string(), "RX q[1],(0.50000000)\nH q[0]\nRZ q[2],(0.5*Param([0]))\n");
}

// Construction, evaluation, display text and re-targeting of variational gates.
#include <memory>

#include "TestUtil.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Variational/VariationalQuantumGate.hpp"

using namespace Zorvath;
using Zorvath::VQCParamSystem::ParamExpression;

namespace {

std::shared_ptr<Parameter> make_parameter(const std::vector<size_t>& dims)
{
    auto p = std::make_shared<Parameter>();
    p->set_dims_info(dims);
    return p;
}

// Builds the underlying gate directly. Where expressions are supplied as well, the numbers given
// here are only fillers that evaluation replaces.
QGate make_gate(GateType t, std::vector<size_t> targets, std::vector<double> params)
{
    return gate_implementation().implement(t, std::move(targets), {}, std::move(params));
}

} // namespace

struct TextCase {
    const char* what;
    VariationalQuantumGate gate;
    std::string text;
};

TEST(VariationalQuantumGate, DisplayTexts)
{
    auto p = make_parameter({3});
    auto p2 = make_parameter({2, 3});
    // The dagger is applied before the controls, and the expected text nests the same way, with
    // CONTROL outside DAGGER.
    const QGate crx = RX(1, 0.5).dagger().control(std::vector<size_t>{3, 4});
    // Positions are printed as indices into the Parameter's shape: 4 in {2, 3} is row 1, column 1,
    // hence Param([1,1]). Gate names in the text can differ from the enum, as CP prints as CR.
    const std::vector<TextCase> cases = {
        {"fixed H", VariationalQuantumGate(H(0)), "H q[0]\n"},
        {"fixed RX", VariationalQuantumGate(RX(1, 0.5)), "RX q[1],(0.50000000)\n"},
        {"variational RY", variational_RY(2, ParamExpression(p, 0)), "RY q[2],(Param([0]))\n"},
        {"two-dimensional placeholder", variational_RZ(0, ParamExpression(p2, 4) * 2.0 + 1.0),
         "RZ q[0],((2*Param([1,1])+1))\n"},
        {"CP", VariationalQuantumGate(make_gate(GateType::CP, {0, 1}, {0.25})), "CR q[0],q[1],(0.25000000)\n"},
        {"RPHI", VariationalQuantumGate(make_gate(GateType::RPHI, {2}, {0.5, -1.0})),
         "RPhi q[2],(0.50000000,-1.00000000)\n"},
        {"controlled dagger", VariationalQuantumGate(crx),
         "CONTROL q[3],q[4]\nDAGGER\nRX q[1],(0.50000000)\nENDDAGGER\nENDCONTROL\n"},
        {"mixed list", VariationalQuantumGate(make_gate(GateType::U3, {1}, {0, 0, 0}),
                                              {0.125, ParamExpression(p, 2), -3.0}, GateType::U3),
         "U3 q[1],(0.12500000,Param([2]),-3.00000000)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.gate.to_string(8), c.text);
    }
    // The argument sets the number of decimals for plain numbers.
    EXPECT_EQ(VariationalQuantumGate(RX(1, 0.5)).to_string(2), "RX q[1],(0.50)\n");
}

TEST(VariationalQuantumGate, EvaluateReplacesParametersOnly)
{
    auto p = make_parameter({1});
    QGate base = RX(3, 0.0).dagger().control(std::vector<size_t>{1});
    // The expression list replaces the base gate's 0.0, while targets, controls and dagger come
    // from the base.
    VariationalQuantumGate g(base, {ParamExpression(p, 0) * 2.0}, GateType::RX);
    EXPECT_TRUE(g.is_variational());
    EXPECT_EQ(g.parameter(), p);
    EXPECT_EQ(g.qubits(), (std::vector<size_t>{1, 3}));
    std::vector<double> v{0.25};
    // The binding supplies the values the expressions read, so it must be in place before
    // evaluate: 0.25 * 2 = 0.5.
    ParameterBinding b(*p, v.data());
    const QGate out = g.evaluate();
    EXPECT_EQ(out.m_parameters, (std::vector<double>{0.5}));
    EXPECT_EQ(out.m_type, GateType::RX);
    EXPECT_EQ(out.m_targets, (std::vector<size_t>{3}));
    EXPECT_EQ(out.m_controls, (std::vector<size_t>{1}));
    EXPECT_TRUE(out.m_dagger);
}

TEST(VariationalQuantumGate, NumbersOnlyAndFixedGates)
{
    // A non-empty list makes the gate variational even if it holds only numbers. There is then no
    // Parameter, and evaluation needs no binding.
    VariationalQuantumGate numbers(RY(0, 0.0), {0.5}, GateType::RY);
    EXPECT_TRUE(numbers.is_variational());
    EXPECT_EQ(numbers.parameter(), nullptr);
    EXPECT_EQ(numbers.evaluate().m_parameters, (std::vector<double>{0.5}));

    VariationalQuantumGate fixed(RZ(0, 0.75), {}, GateType::H); // type unused for an empty list
    EXPECT_FALSE(fixed.is_variational());
    EXPECT_EQ(fixed.gate_type(), GateType::RZ);
    // With an empty list the base gate's own angle is kept.
    EXPECT_EQ(fixed.evaluate().m_parameters, (std::vector<double>{0.75}));
}

TEST(VariationalQuantumGate, RefusesExpressionsOfTwoParameters)
{
    auto p = make_parameter({2});
    auto q = make_parameter({2});
    // Both Parameters have the shape {2}, so it is the object that is compared, not the shape. The
    // plain number between the two expressions doesn't hide the mismatch.
    EXPECT_THROW_MSG(VariationalQuantumGate(make_gate(GateType::U3, {0}, {0, 0, 0}),
                                            {ParamExpression(p, 0), 1.0, ParamExpression(q, 0)}, GateType::U3),
                     std::runtime_error, " VariationalQuantumGate: the mutalbe params has different parameter.\n");
    // An expression without a Parameter differs from one with.
    EXPECT_THROW_MSG(VariationalQuantumGate(make_gate(GateType::U3, {0}, {0, 0, 0}),
                                            {ParamExpression(p, 0), ParamExpression()}, GateType::U3),
                     std::runtime_error, " VariationalQuantumGate: the mutalbe params has different parameter.\n");
    GateParam valueless = 1.0;
    try {
        // emplace destroys the held double first, then the constructor throws on the null
        // Parameter, which leaves the variant without a value. Assigning a ready-made expression
        // wouldn't get there, as the throw would come before the variant was touched.
        valueless.emplace<ParamExpression>(std::shared_ptr<Parameter>(), size_t(0)); // throws in place
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(valueless.valueless_by_exception());
    // A variant without a value must surface as an exception from the constructor, not as a gate
    // with a missing angle.
    EXPECT_THROW(VariationalQuantumGate(RX(0, 0.0), {valueless}, GateType::RX), std::bad_variant_access);
}

TEST(VariationalQuantumGate, RemapRetargetsExpressionsAndKeepsNumbers)
{
    auto p = make_parameter({2});
    auto q = make_parameter({5});
    VariationalQuantumGate g(make_gate(GateType::U3, {2}, {0, 0, 0}),
                             {ParamExpression(p, 1) + ParamExpression(p, 0), 0.5, ParamExpression(p, 0)},
                             GateType::U3);
    // The map goes from old position to new: 0 becomes 4 and 1 becomes 3. The result refers to q,
    // and the number 0.5 passes through unchanged.
    const VariationalQuantumGate r = g.remap(q, {{0, 4}, {1, 3}});
    EXPECT_EQ(r.parameter(), q);
    EXPECT_EQ(r.placeholders(), (std::set<size_t>{3, 4}));
    EXPECT_EQ(r.gate_type(), GateType::U3);
    // The operands keep their order, so position 1 plus position 0 prints as 3 plus 4.
    EXPECT_EQ(r.to_string(1), "U3 q[2],((Param([3])+Param([4])),0.5,Param([4]))\n");
    // Position 1 is used by the first expression but has no entry in this map, so the remap is
    // refused.
    EXPECT_THROW_MSG(g.remap(q, {{0, 4}}), std::runtime_error,
                     "ParamExpression::another_object : old_idx__new_idx is invalid");
}

// Forward evaluation, back-propagation, text form and re-targeting of ParamExpression.
#include <functional>
#include <memory>
#include <random>

#include "TestUtil.hpp"
#include "Core/QuantumCircuit/QGate.hpp"
#include "Variational/ParamExpression.hpp"
#include "Variational/VariationalMessages.hpp"

using namespace Zorvath;
using Zorvath::VQCParamSystem::ParamExpression;

namespace {

// Only the shape is set here. Tests supply values through a ParameterBinding, so the buffer always
// belongs to the test.
std::shared_ptr<Parameter> make_parameter(const std::vector<size_t>& dims)
{
    auto p = std::make_shared<Parameter>();
    p->set_dims_info(dims);
    return p;
}

// An expression together with an independent evaluator of the same formula.
struct Tree {
    // Built by the operators under test.
    ParamExpression expr;
    // Computes the same formula directly from the slot values, without using any ParamExpression
    // code.
    std::function<double(const std::vector<double>&)> f;
};

// Grows the expression and its evaluator in step, so any difference between them comes from
// ParamExpression. All leaves share p, because operators refuse operands from different
// Parameters, and a slot may occur several times.
Tree random_tree(const std::shared_ptr<Parameter>& p, std::mt19937_64& rng, int depth)
{
    std::uniform_int_distribution<int> pick(0, 4);
    std::uniform_int_distribution<size_t> slot(0, p->size() - 1);
    std::uniform_real_distribution<double> cst(-1.5, 1.5);
    // Depth 0 forces a leaf, which ends the recursion. Above that, one draw in five is a leaf too,
    // so trees come out uneven.
    const int k = depth == 0 ? 0 : pick(rng);
    if (k == 0) {
        const size_t s = slot(rng);
        return {ParamExpression(p, s), [s](const std::vector<double>& v) { return v[s]; }};
    }
    Tree a = random_tree(p, rng, depth - 1);
    switch (k) {
    case 1: {
        Tree b = random_tree(p, rng, depth - 1);
        // The evaluators are copied into the lambda because a and b are locals that end with this
        // call.
        return {a.expr + b.expr, [fa = a.f, fb = b.f](const std::vector<double>& v) { return fa(v) + fb(v); }};
    }
    case 2: {
        Tree b = random_tree(p, rng, depth - 1);
        return {a.expr * b.expr, [fa = a.f, fb = b.f](const std::vector<double>& v) { return fa(v) * fb(v); }};
    }
    case 3: {
        const double c = cst(rng);
        // Constants on either side.
        return {rng() % 2 ? a.expr + c : c + a.expr,
                [fa = a.f, c](const std::vector<double>& v) { return fa(v) + c; }};
    }
    default: {
        // Drawn once and used by both the expression and the evaluator. A second draw would make
        // them different formulas.
        const double c = cst(rng);
        return {rng() % 2 ? a.expr * c : c * a.expr,
                [fa = a.f, c](const std::vector<double>& v) { return fa(v) * c; }};
    }
    }
}

// Evaluates under a temporary binding that is released on return, so the caller's next binding
// starts on an unbound Parameter.
double evaluate_at(ParamExpression& e, Parameter& p, const std::vector<double>& v)
{
    ParameterBinding b(p, v.data());
    e.calculate_expression_val();
    return e.get_expression_val();
}

} // namespace

// Checks values against the evaluator and gradients against central differences of that evaluator,
// over forty reproducible trees.
TEST(ParamExpression, RandomTreesMatchOracleAndFiniteDifferences)
{
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        auto p = make_parameter({5});
        Tree t = random_tree(p, rng, 5);
        std::uniform_real_distribution<double> val(-1.0, 1.0);
        std::vector<double> v(5);
        for (auto& x : v)
            x = val(rng);

        EXPECT_NEAR(evaluate_at(t.expr, *p, v), t.f(v), 1e-12);

        // Back-propagation with an upstream factor g, inside one binding.
        const double g = 0.75;
        std::vector<double> grad;
        {
            // A fresh binding clears the gradient accumulators, so only this pass contributes to
            // grad.
            ParameterBinding b(*p, v.data());
            // Must precede the backward pass, because products take their partial derivatives from
            // the values cached here.
            t.expr.calculate_expression_val();
            t.expr.calculate_gradient_val(g);
            grad = p->gradients();
        }
        // Central differences have an error of order h squared plus rounding of roughly 1e-16/h,
        // about 1e-10 here, which leaves room under the 1e-6 tolerance.
        const double h = 1e-6;
        for (size_t i = 0; i < 5; ++i) {
            auto vp = v, vm = v;
            vp[i] += h;
            vm[i] -= h;
            const double fd = (t.f(vp) - t.f(vm)) / (2 * h);
            // The upstream factor scales the whole gradient, so the difference quotient is
            // multiplied by g. The tolerance grows with the slope.
            EXPECT_NEAR(grad[i], g * fd, 1e-6 * (1 + std::abs(fd))) << "slot " << i << " " << t.expr.to_string();
            // A slot the expression does not use is never added to, so its gradient is exactly
            // zero rather than merely small.
            if (!t.expr.placeholders().count(i)) {
                EXPECT_EQ(grad[i], 0.0);
            }
        }
    }
}

TEST(ParamExpression, AffineExampleValueTextAndGradient)
{
    auto p = make_parameter({1});
    ParamExpression x(p, 0);
    ParamExpression e = x * 2.0 + 1.0;
    std::vector<double> v{0.3};
    ParameterBinding b(*p, v.data());
    e.calculate_expression_val();
    EXPECT_DOUBLE_EQ(e.get_expression_val(), 1.6);
    // The constant factor is written first although the source has it on the right, and a sum is
    // wrapped in parentheses.
    EXPECT_EQ(e.to_string(), "(2*Param([0])+1)");
    e.calculate_gradient_val(1.0);
    EXPECT_DOUBLE_EQ(p->gradients()[0], 2.0);
}

TEST(ParamExpression, ProductUsesCachesOfLastEvaluation)
{
    auto p = make_parameter({2});
    ParamExpression e = ParamExpression(p, 0) * ParamExpression(p, 1);
    std::vector<double> v{0.5, 4.0};
    ParameterBinding b(*p, v.data());
    // The getter only reads the cache. Even with values bound it returns 0.0 until
    // calculate_expression_val has run.
    EXPECT_EQ(e.get_expression_val(), 0.0); // nothing evaluated yet
    e.calculate_expression_val();
    EXPECT_EQ(e.get_expression_val(), 2.0);
    e.calculate_gradient_val(1.0);
    // Each factor receives the other one's cached value: for 0.5 * 4.0 the first slot gets 4.0 and
    // the second gets 0.5.
    EXPECT_EQ(p->gradients(), (std::vector<double>{4.0, 0.5}));
    EXPECT_EQ(e.to_string(), "Param([0])*Param([1])");
}

TEST(ParamExpression, RepeatedSlotAndRepeatedPassesAccumulate)
{
    auto p = make_parameter({1});
    ParamExpression x(p, 0);
    ParamExpression twice = x + x;
    // The slot is read by two leaves but listed once, as placeholders form a set.
    EXPECT_EQ(twice.placeholders(), (std::set<size_t>{0}));
    std::vector<double> v{1.0};
    ParameterBinding b(*p, v.data());
    twice.calculate_expression_val();
    twice.calculate_gradient_val(1.0);
    // Both leaves add 1.0 to the same slot. Overwriting instead of adding would give 1.0.
    EXPECT_EQ(p->gradients()[0], 2.0);
    // Rebinding the same buffer is used here just to zero the accumulators.
    b.rebind(v.data());
    x.calculate_gradient_val(2.0);
    // Passes within one binding add up, 2.0 + 2.0 = 4.0. A single leaf hands the factor straight
    // through, so no new evaluation is needed first.
    x.calculate_gradient_val(2.0);
    EXPECT_EQ(p->gradients()[0], 4.0);
}

TEST(ParamExpression, TextForms)
{
    auto p = make_parameter({2, 3});
    // Slot 4 of a {2, 3} shape is row 1, column 1, since 1*3+1 = 4.
    ParamExpression y(p, 4);
    EXPECT_EQ(y.to_string(), "Param([1,1])");
    // A sum inside a product needs its parentheses to keep the meaning, while a product inside a
    // sum, as in the next check, gets none.
    EXPECT_EQ(((y + 0.125) * 1e-7).to_string(), "1e-07*(Param([1,1])+0.125)");
    EXPECT_EQ((2.0 * y + ParamExpression(p, 0)).to_string(), "(2*Param([1,1])+Param([0,0]))");
    p->set_element_label({1, 1}, "theta");
    // The label is looked up when the text is made, so an expression built earlier shows it too.
    EXPECT_EQ(y.to_string(), "theta");
    EXPECT_EQ(ParamExpression().to_string(), "");
    // Slot 5 is the last one of the 2 by 3 shape. After the reshape to three elements it has no
    // multi-index, and the text shows empty brackets instead of throwing.
    ParamExpression stale(p, 5);
    p->set_dims_info({3});
    EXPECT_EQ(stale.to_string(), "Param([])");
}

TEST(ParamExpression, FirstPlaceholderIdx)
{
    auto p = make_parameter({3});
    ParamExpression a(p, 2), b(p, 1);
    EXPECT_EQ(a.first_placeholder_idx(), 2u);
    EXPECT_TRUE(a.is_variable());
    EXPECT_FALSE((a * 2.0).is_variable());
    EXPECT_FALSE(ParamExpression().is_variable());
    // Exactly one placeholder, but the root is a product, so this gets the "not a variable"
    // message. The other message covers expressions with several placeholders as well as empty
    // ones.
    EXPECT_THROW_MSG((a * 2.0).first_placeholder_idx(), std::runtime_error,
                     "ParamExpression::first_placeholder_idx : The ParamExpression object is not a variable");
    EXPECT_THROW_MSG((a + b).first_placeholder_idx(), std::runtime_error,
                     "ParamExpression::first_placeholder_idx : The ParamExpression object has no placeholder.");
    EXPECT_THROW_MSG(ParamExpression().first_placeholder_idx(), std::runtime_error,
                     "ParamExpression::first_placeholder_idx : The ParamExpression object has no placeholder.");
}

// Every refused operator must throw before it alters an operand. The texts, node count and
// parameter are compared afterwards to show this.
TEST(ParamExpression, OperandErrorsLeaveOperandsUnchanged)
{
    auto p = make_parameter({2});
    // Same shape as p but another object, which is enough for the operators to refuse the pair.
    auto q = make_parameter({2});
    ParamExpression a(p, 0), b(q, 1), empty;
    const std::string ta = a.to_string(), tb = b.to_string();
    EXPECT_THROW_MSG(a + b, std::runtime_error, "parameter must same.");
    EXPECT_THROW_MSG(a * b, std::runtime_error, "parameter must same.");
    // Empty operands are refused rather than evaluated to a wrong value (x + empty
    // would read x twice) or addressing a root that does not exist.
    EXPECT_THROW_MSG(a + empty, std::runtime_error, VariationalMessages::kEmptyOperand);
    EXPECT_THROW_MSG(a * empty, std::runtime_error, VariationalMessages::kEmptyOperand);
    EXPECT_THROW_MSG(empty + a, std::runtime_error, VariationalMessages::kEmptyOperand);
    EXPECT_THROW_MSG(empty * 2.0, std::runtime_error, VariationalMessages::kEmptyOperand);
    EXPECT_THROW_MSG(1.0 + empty, std::runtime_error, VariationalMessages::kEmptyOperand);
    EXPECT_EQ(a.to_string(), ta);
    EXPECT_EQ(b.to_string(), tb);
    EXPECT_EQ(a.nodes().size(), 1u);
    EXPECT_EQ(a.parameter(), p);
    // An empty expression itself evaluates to nothing.
    empty.calculate_expression_val();
    // With no nodes there is nothing to visit, so both passes return quietly and the value stays
    // 0.0.
    empty.calculate_gradient_val(1.0);
    EXPECT_EQ(empty.get_expression_val(), 0.0);
}

// Copies an expression onto another Parameter with its slots renumbered through a map, keeping the
// structure and constants.
TEST(ParamExpression, AnotherObjectRetargets)
{
    auto p = make_parameter({2});
    auto q = make_parameter({7});
    ParamExpression e = ParamExpression(p, 0) * ParamExpression(p, 1) + 0.5;
    ParamExpression r = e.another_object(q, {{0, 5}, {1, 6}});
    EXPECT_EQ(r.placeholders(), (std::set<size_t>{5, 6}));
    EXPECT_EQ(r.parameter(), q);
    EXPECT_EQ(r.to_string(), "(Param([5])*Param([6])+0.5)");
    std::vector<double> v(7, 0.0);
    v[5] = 3.0;
    v[6] = -2.0;
    ParameterBinding b(*q, v.data());
    r.calculate_expression_val();
    // Slots 5 and 6 hold 3.0 and -2.0, so the result is 3*(-2)+0.5 = -5.5. The zeros elsewhere
    // would expose a leaf that still read its old slot.
    EXPECT_DOUBLE_EQ(r.get_expression_val(), -5.5);
    // The map has to cover every slot in use, and here slot 1 is missing.
    EXPECT_THROW_MSG(e.another_object(q, {{0, 5}}), std::runtime_error,
                     "ParamExpression::another_object : old_idx__new_idx is invalid");
}

// Slot 3 was valid when the expression was built, but the shape has since shrunk to two. Both
// passes check against the current shape, which keeps them from reaching past the two bound
// values.
TEST(ParamExpression, StalePlaceholderAfterReshapeIsRefused)
{
    auto p = make_parameter({4});
    ParamExpression e(p, 3);
    p->set_dims_info({2});
    std::vector<double> v{1.0, 2.0};
    ParameterBinding b(*p, v.data());
    EXPECT_THROW_MSG(e.calculate_expression_val(), IndexOutOfBoundsException, "Unknown exception");
    EXPECT_THROW_MSG(e.calculate_gradient_val(1.0), IndexOutOfBoundsException, "Unknown exception");
}

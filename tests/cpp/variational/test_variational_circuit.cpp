// Circuit generation over parameter grids, append with placeholder maps, and the
// Parameter's shape through VariationalQuantumCircuit.
#include <memory>
#include <numeric>

#include "TestUtil.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Variational/VariationalQuantumCircuit.hpp"
#include "Variational/VariationalMessages.hpp"

using namespace Zorvath;
using Zorvath::VQCParamSystem::ParamExpression;

namespace {

// The expression holds the circuit's own Parameter object plus a flat position in its shape.
// Position 0 of two circuits therefore gives two different placeholders, which is how the append
// tests tell the sub-circuit's side of a map from the receiving side.
ParamExpression placeholder(const VariationalQuantumCircuit& c, size_t pos)
{
    return ParamExpression(c.parameter(), pos);
}

// Three-element circuit whose gates carry p0, 2*p1 and p2 + p0.
VariationalQuantumCircuit three_parameter_circuit()
{
    VariationalQuantumCircuit c;
    // The shape is set before the placeholders below are built, so positions 0 to 2 exist when
    // they are taken.
    c.set_Param({3});
    auto& t = *c.marlek_template();
    t.append(H(0));
    t.append(variational_RX(0, placeholder(c, 0)));
    t.append(variational_RY(1, placeholder(c, 1) * 2.0));
    t.append(variational_RZ(0, placeholder(c, 2) + placeholder(c, 0)));
    return c;
}

// Gates without parameters, such as H or CNOT, are skipped and only the first parameter of the
// others is kept. Index i of the result is thus the i-th gate that has an angle, not the i-th gate
// of the circuit.
std::vector<double> angles_of(const QCircuit& circuit)
{
    std::vector<double> out;
    for (const auto& g : circuit.gate_operations())
        if (!g.m_parameters.empty())
            out.push_back(g.m_parameters[0]);
    return out;
}

} // namespace

// The last dimension of shape is the three-element Parameter and the leading ones form the grid,
// with one circuit for each grid cell: {2, 4, 3} gives grid {2, 4} and 8 circuits. Without leading
// dimensions the grid is {1}, not empty.
struct GridCase {
    std::vector<size_t> shape;
    std::vector<size_t> grid;
    size_t circuits;
};

class GenerationGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(GenerationGrid, ValuesInRowMajorGroupOrder)
{
    const auto& c = GetParam();
    auto vqc = three_parameter_circuit();
    // The size_t(1) start value keeps the product in size_t. A zero dimension makes n zero, so the
    // call then gets an empty buffer.
    const size_t n = std::accumulate(c.shape.begin(), c.shape.end(), size_t(1), std::multiplies<>());
    std::vector<double> data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = 0.1 * double(i) - 0.7;
    const MarlekResultOld r = vqc(data.data(), c.shape);
    ASSERT_EQ(r.circuits().size(), c.circuits);
    EXPECT_EQ(r.grid().dims(), c.grid);
    EXPECT_TRUE(r.expectation_values().empty());
    for (size_t g = 0; g < c.circuits; ++g) {
        SCOPED_TRACE(g);
        // Each group takes three consecutive values, so circuit 6 reads from element 18 on.
        const double* v = data.data() + 3 * g;
        const auto a = angles_of(r.circuits()[g]);
        ASSERT_EQ(a.size(), 3u);
        EXPECT_DOUBLE_EQ(a[0], v[0]);
        EXPECT_DOUBLE_EQ(a[1], 2 * v[1]);
        EXPECT_DOUBLE_EQ(a[2], v[2] + v[0]);
        // H plus the three rotations: H has no angle but must still be in each generated circuit.
        EXPECT_EQ(r.circuits()[g].gate_operations().size(), 4u);
    }
    // No pointer into the caller's array survives the call.
    EXPECT_FALSE(vqc.parameter()->is_bound());
    // Evaluating after the call must give 0.0. Slot 0 of a group sits at element 3 * g, and the
    // data is zero only near element 7, so a value left over from the array would show up here.
    auto e = placeholder(vqc, 0);
    e.calculate_expression_val();
    EXPECT_EQ(e.get_expression_val(), 0.0);
}

// The cases cover no leading dimension, two of them, a zero one that yields no circuits at all,
// and a single one.
INSTANTIATE_TEST_SUITE_P(Shapes, GenerationGrid,
                         ::testing::Values(GridCase{{3}, {1}, 1}, GridCase{{2, 4, 3}, {2, 4}, 8},
                                           GridCase{{0, 3}, {0}, 0}, GridCase{{5, 3}, {5}, 5}));

TEST(VariationalQuantumCircuit, GridLookupsFollowGroupOrder)
{
    auto vqc = three_parameter_circuit();
    std::vector<double> data(2 * 4 * 3);
    // Every value equals its own index, so an angle read back tells which element it came from.
    std::iota(data.begin(), data.end(), 0.0);
    const MarlekResultOld r = vqc(data.data(), {2, 4, 3});
    // Cell {1, 2} of the {2, 4} grid is group 1 * 4 + 2 = 6, whose first element is 18.
    EXPECT_EQ(angles_of(r.qcircuit_at({1, 2}))[0], data[3 * 6]);
    EXPECT_THROW_MSG(r.qcircuit_at({2, 0}), std::out_of_range, "invalid vector subscript"); // position 8 of 8
    // This is position 2 * 4 + 1 = 9, beyond the one just past the end, and the exception type
    // differs from that of position 8.
    EXPECT_THROW_MSG(r.qcircuit_at({2, 1}), IndexOutOfBoundsException, "Unknown exception");
    // The column is out of range, yet the position 1 * 4 + 4 = 8 is what counts: it fails just as
    // {2, 0} does.
    EXPECT_THROW_MSG(r.qcircuit_at({1, 4}), std::out_of_range, "invalid vector subscript");
    // Even the first cell fails, because generating circuits computes no expectation values.
    EXPECT_THROW_MSG(r.expval_at({0, 0}), std::out_of_range, "invalid vector subscript");
}

TEST(VariationalQuantumCircuit, GenerationErrors)
{
    VariationalQuantumCircuit c;
    std::vector<double> data(12, 0.0);
    c.set_Param({2, 3});
    // Position 5 is the last of the 2 * 3 slots, so the one valid call below needs the whole
    // group.
    c.marlek_template()->append(variational_RX(0, placeholder(c, 5)));
    // Six values would fill one group, but a shape with fewer dimensions than the Parameter has is
    // refused before any comparison of trailing sizes, with its own exception.
    EXPECT_THROW_MSG(c(data.data(), {6}), std::out_of_range, "invalid vector subscript");
    // The trailing dimensions must equal the Parameter's: otherwise groups would be
    // read past the end of the caller's buffer or misaligned.
    EXPECT_THROW_MSG(c(data.data(), {3, 2}), std::runtime_error, VariationalMessages::kTrailingShape);
    EXPECT_THROW_MSG(c(data.data(), {2, 2, 2}), std::runtime_error, VariationalMessages::kTrailingShape);
    EXPECT_THROW_MSG(c(data.data(), {1, 2, 4}), std::runtime_error, VariationalMessages::kTrailingShape);
    // Trailing {2, 3} matches, and 2 * 2 * 3 uses exactly the 12 values of the buffer.
    EXPECT_EQ(c(data.data(), {2, 2, 3}).circuits().size(), 2u);

    VariationalQuantumCircuit unshaped;
    unshaped.marlek_template()->append(H(0));
    // A Parameter without a shape can't be bound, even though the only gate here needs no value.
    EXPECT_THROW_MSG(unshaped(data.data(), {2}), std::runtime_error,
                     "NdArray: Before bind data,should set dims first");
    // With zero groups nothing is bound, so the missing shape raises no error.
    EXPECT_EQ(unshaped(data.data(), {0}).circuits().size(), 0u);
}

TEST(VariationalQuantumCircuit, EvaluationErrorStillUnbinds)
{
    VariationalQuantumCircuit c;
    c.set_Param({4});
    c.marlek_template()->append(variational_RX(0, placeholder(c, 3)));
    c.set_Param({2}); // the placeholder now lies outside the shape
    std::vector<double> data{1.0, 2.0};
    // The data shape {2} matches the shrunk Parameter, so binding succeeds and the failure comes
    // later, when slot 3 is evaluated. The binding has to be released on that exception path too.
    EXPECT_THROW_MSG(c(data.data(), {2}), IndexOutOfBoundsException, "Unknown exception");
    EXPECT_FALSE(c.parameter()->is_bound());
}

TEST(VariationalQuantumCircuit, ShapeAccessAndSharing)
{
    VariationalQuantumCircuit c(false);
    EXPECT_FALSE(c.pre_split());
    EXPECT_TRUE(c.get_Param_dims().empty());
    EXPECT_EQ(c.mutable_parameter_total(), 0u);
    c.set_Param({2, 3}, {"row", "col"});
    EXPECT_EQ(c.get_Param_dims(), (std::vector<size_t>{2, 3}));
    EXPECT_EQ(c.mutable_parameter_total(), 6u);
    EXPECT_EQ(c.parameter()->dim_labels(), (std::vector<std::string>{"row", "col"}));
    // One dimension with two labels: the counts must agree when labels are given.
    EXPECT_THROW_MSG(c.set_Param({2}, {"a", "b"}), std::runtime_error,
                     "Parameter: Error, set_dims_info, dim_size_s.size() should be same with dim_label_s.size()");
    c.set_Param({4});
    EXPECT_EQ(c.mutable_parameter_total(), 4u);
    // Circuit and template hold the same Parameter object, so a later set_Param is seen through
    // both.
    EXPECT_EQ(c.marlek_template()->parameter(), c.parameter());

    // Copying shares the template and the Parameter: the CNOT appended through the copy appears in
    // c as well.
    VariationalQuantumCircuit copy(c);
    copy.marlek_template()->append(CNOT(2, 7));
    EXPECT_EQ(c.marlek_template()->size(), 1u);
    EXPECT_EQ(c.qubits(), (std::vector<size_t>{2, 7}));
    VariationalQuantumCircuit moved(std::move(copy));
    EXPECT_EQ(moved.parameter(), c.parameter());
    // The move takes the pointer over, so the source has no Parameter left and can't be used for
    // generation.
    EXPECT_EQ(copy.parameter(), nullptr);
}

TEST(VariationalQuantumCircuit, AppendRemapsPlaceholders)
{
    VariationalQuantumCircuit sub;
    sub.set_Param({2});
    sub.marlek_template()->append(H(0));
    sub.marlek_template()->append(variational_RX(1, placeholder(sub, 0) * placeholder(sub, 1)));
    sub.marlek_template()->append(variational_RY(0, placeholder(sub, 1) + 0.5));

    VariationalQuantumCircuit main;
    main.set_Param({4});
    main.marlek_template()->append(X(2));
    // Each pair has the sub-circuit's placeholder on the left and the receiving circuit's on the
    // right. Here slot 0 becomes 3 and slot 1 becomes 1.
    main.append(sub, {{placeholder(sub, 0), placeholder(main, 3)}, {placeholder(sub, 1), placeholder(main, 1)}});
    ASSERT_EQ(main.marlek_template()->size(), 4u);
    EXPECT_EQ(main.marlek_template()->to_string(),
              "X q[2]\nH q[0]\nRX q[1],(Param([3])*Param([1]))\nRY q[0],((Param([1])+0.5))\n");
    for (const auto& g : main.marlek_template()->gates())
        if (g.is_variational()) {
            // Appended expressions must refer to main's Parameter, as that is the one bound when
            // main generates.
            EXPECT_EQ(g.parameter(), main.parameter());
        }
    // Slot 3 holds 3 and slot 1 holds 2, so RX gets 3 * 2 = 6 and RY gets 2 + 0.5 = 2.5.
    std::vector<double> data{0.0, 2.0, 0.0, 3.0};
    const auto r = main(data.data(), {4});
    EXPECT_EQ(angles_of(r.circuits()[0]), (std::vector<double>{6.0, 2.5}));
    EXPECT_EQ(sub.marlek_template()->size(), 3u); // the sub-circuit is unchanged
}

TEST(VariationalQuantumCircuit, AppendToSelfDoublesGates)
{
    VariationalQuantumCircuit c;
    c.set_Param({2});
    c.marlek_template()->append(variational_RZ(0, placeholder(c, 0)));
    c.marlek_template()->append(CNOT(0, 1));
    // Source and destination are one gate list, so only the two gates present at the start may be
    // copied. The map swaps the slots in one step: 0 becomes 1 and isn't mapped back to 0.
    c.append(c, {{placeholder(c, 0), placeholder(c, 1)}, {placeholder(c, 1), placeholder(c, 0)}});
    EXPECT_EQ(c.marlek_template()->to_string(),
              "RZ q[0],(Param([0]))\nCNOT q[0],q[1]\nRZ q[0],(Param([1]))\nCNOT q[0],q[1]\n");
}

TEST(VariationalQuantumCircuit, AppendWithoutElementsNeedsEmptyMap)
{
    VariationalQuantumCircuit sub;
    sub.marlek_template()->append(H(3));
    VariationalQuantumCircuit c;
    c.set_Param({1});
    // The sub-circuit never got a shape, so it has no slots and an empty map covers them all.
    c.append(sub, {});
    EXPECT_EQ(c.marlek_template()->to_string(), "H q[3]\n");
}

struct AppendErrorCase {
    const char* what;
    int pairs; // which map to build (see test body)
    const char* message;
};

// Expected when a position lies past the current total of its Parameter, on either side of a pair.
const char* const kErr1 = "Marlek.append : the dict for mapping placeholders of self and subvqc are invalid.";
// Expected when either side is anything but one bare placeholder, an empty expression included.
const char* const kErr2 = "Marlek.append : the placeholders' map of self and subvqc are invalid. Here, each "
                          "ParamExpression object should just have only one placeholder ";
// Expected when a side belongs to the wrong circuit's Parameter.
const char* const kErr3 = "Marlek.append : the placeholders' map of self and subvqc are invalid.parameters of self "
                          "and subvqc are error. ParamExpression object with one subvqc's placeholder should be at "
                          "left, and ParamExpression object with one self's placeholder should be at right";
// Expected when some slot of the sub-circuit has no pair.
const char* const kErr4 =
    "Marlek.append : the placeholders' map of self and subvqc are invalid. Should set all placeholders of subvqc";

class AppendErrors : public ::testing::TestWithParam<AppendErrorCase> {};

TEST_P(AppendErrors, RaisedBeforeAnyGateIsAppended)
{
    const auto& c = GetParam();
    VariationalQuantumCircuit sub;
    sub.set_Param({2});
    sub.marlek_template()->append(variational_RX(0, placeholder(sub, 0) + placeholder(sub, 1)));
    VariationalQuantumCircuit main;
    main.set_Param({3});
    main.marlek_template()->append(H(0));
    // A circuit whose Parameter later shrinks makes slots that no longer exist.
    VariationalQuantumCircuit shrunk;
    shrunk.set_Param({5});
    // The expression keeps position 4 after the shape shrinks to two slots, which makes it stale.
    const auto stale = placeholder(shrunk, 4);
    shrunk.set_Param({2});

    const auto s0 = placeholder(sub, 0), s1 = placeholder(sub, 1);
    const auto m0 = placeholder(main, 0), m2 = placeholder(main, 2);
    std::vector<VariationalQuantumCircuit::PlaceholderPair> map;
    const VariationalQuantumCircuit* from = &sub;
    switch (c.pairs) {
    case 0: map = {{s0, m0}}; break;                                   // s1 uncovered
    // There are as many pairs as slots, so counting pairs isn't enough: the distinct slots must be
    // covered.
    case 1: map = {{s0, m0}, {s0, m2}}; break;                         // s0 twice, s1 uncovered
    case 2: map = {{m0, s0}, {s1, m2}}; break;                         // wrong order
    case 3: map = {{s0 * 2.0, m0}, {s1, m2}}; break;                   // not a bare placeholder
    case 4: map = {{s0, m0 + 1.0}, {s1, m2}}; break;                   // own side not bare
    case 5: map = {{s0, m0}, {s1, ParamExpression()}}; break;          // empty expression
    case 6: map = {{s0, m0}, {s1, placeholder(sub, 1)}}; break;        // own side of sub's Parameter
    case 7: map = {{placeholder(shrunk, 0), m0}, {stale, m2}}; from = &shrunk; break; // key past total
    case 8: {                                                          // value past total
        main.set_Param({5});
        // The placeholder is made while main has five slots, then the shape goes back to three,
        // leaving position 4 out of range on the right side.
        const auto m4 = placeholder(main, 4);
        main.set_Param({3});
        map = {{s0, m0}, {s1, m4}};
        break;
    }
    }
    EXPECT_THROW_MSG(main.append(*from, map), std::runtime_error, c.message);
    // Still only the initial H: the whole map is checked before main changes, so a refused append
    // leaves no partial result.
    EXPECT_EQ(main.marlek_template()->size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppendErrors,
    ::testing::Values(AppendErrorCase{"uncovered", 0, kErr4}, AppendErrorCase{"repeated", 1, kErr4},
                      AppendErrorCase{"wrong order", 2, kErr3}, AppendErrorCase{"sub not bare", 3, kErr2},
                      AppendErrorCase{"own not bare", 4, kErr2}, AppendErrorCase{"empty", 5, kErr2},
                      AppendErrorCase{"own of sub", 6, kErr3}, AppendErrorCase{"key past total", 7, kErr1},
                      AppendErrorCase{"value past total", 8, kErr1}));

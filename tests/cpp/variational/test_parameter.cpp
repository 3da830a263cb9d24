// Shapes, labels, binding and gradients of Parameter and NdArrayBase.
#include <cstdint>
#include <memory>

#include "TestUtil.hpp"
#include "Core/QuantumCircuit/QGate.hpp"
#include "Variational/Parameter.hpp"

using namespace Zorvath;

namespace {

// Every shape the class refuses is reported with this one text, whatever the reason.
const char* const kSetDimsFailed = "NdArrayBase : failed to set dim_size_s\n";

// Goes through set_dims, so a refused shape throws here before the test body uses it.
NdArrayBase shape_of(const std::vector<size_t>& dims)
{
    NdArrayBase s;
    s.set_dims(dims);
    return s;
}

} // namespace

TEST(NdArrayBase, StridesAndTotalAreRowMajor)
{
    const auto s = shape_of({2, 3, 4});
    // A stride is the product of the dimensions after it: 3*4 = 12, then 4, then 1.
    EXPECT_EQ(s.strides(), (std::vector<size_t>{12, 4, 1}));
    EXPECT_EQ(s.total(), 24u);
    // Every multi-index inside the box maps to a distinct position, last index fastest.
    size_t expect = 0;
    for (size_t i = 0; i < 2; ++i)
        for (size_t j = 0; j < 3; ++j)
            for (size_t k = 0; k < 4; ++k) {
                EXPECT_EQ(s.flat_index({i, j, k}), expect);
                // Checks the reverse mapping at the same position, so the two functions are proven
                // inverse over the whole box.
                EXPECT_EQ(s.unflatten(expect), (std::vector<size_t>{i, j, k}));
                ++expect;
            }
}

// One row of the shape table: the list to set and whether it is taken.
struct DimsCase {
    std::vector<size_t> dims;
    bool accepted;
    size_t total; // when accepted
};

class SetDimsTable : public ::testing::TestWithParam<DimsCase> {};

// Starts from a valid shape so that a refusal can be shown to leave dimensions, strides and total
// as they were.
TEST_P(SetDimsTable, AcceptsOrRefusesLeavingShapeIntact)
{
    const auto& c = GetParam();
    NdArrayBase s = shape_of({7, 2});
    if (c.accepted) {
        s.set_dims(c.dims);
        // For the empty list this is still the total of the starting shape, 7*2 = 14.
        EXPECT_EQ(s.total(), c.total);
        if (!c.dims.empty())
            EXPECT_EQ(s.dims(), c.dims);
        else
            EXPECT_EQ(s.dims(), (std::vector<size_t>{7, 2})); // an empty list changes nothing
    } else {
        EXPECT_THROW_MSG(s.set_dims(c.dims), std::runtime_error, kSetDimsFailed);
        EXPECT_EQ(s.dims(), (std::vector<size_t>{7, 2}));
        EXPECT_EQ(s.strides(), (std::vector<size_t>{2, 1}));
        EXPECT_EQ(s.total(), 14u);
    }
}

// Its square is 2^64, one more than a 64-bit size_t can hold.
const size_t k2p32 = size_t(1) << 32;

// A zero is accepted only as the last dimension. Near the top of the range, 2^32*(2^32-2) is
// accepted. The pair {2, SIZE_MAX/2} is refused although its product, 2^64-2, would still fit, so
// the limit is tighter than plain wraparound.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetDimsTable,
    ::testing::Values(DimsCase{{3, 0}, true, 0}, DimsCase{{0}, true, 0}, DimsCase{{5}, true, 5},
                      DimsCase{{}, true, 14}, DimsCase{{0, 3}, false, 0}, DimsCase{{3, 0, 5}, false, 0},
                      DimsCase{{k2p32, k2p32}, false, 0}, DimsCase{{k2p32, k2p32 - 2}, true, k2p32 * (k2p32 - 2)},
                      DimsCase{{SIZE_MAX}, true, SIZE_MAX}, DimsCase{{2, SIZE_MAX / 2}, false, 0}));

struct FlatCase {
    std::vector<size_t> idx;
    int outcome; // 0 ok, 1 IndexOutOfBounds, 2 out_of_range
    // Read only when outcome is 0; the error rows leave it at 0.
    size_t pos;
};

class FlatIndexTable : public ::testing::TestWithParam<FlatCase> {};

// Only the final flat position is bounded, not each index: {0, 5} is accepted although the second
// dimension is 3, while {1, 3} is refused because 1*3+3 = 6 is the element count.
TEST_P(FlatIndexTable, OnTwoByThree)
{
    const auto& c = GetParam();
    const auto s = shape_of({2, 3});
    switch (c.outcome) {
    case 0:
        EXPECT_EQ(s.flat_index(c.idx), c.pos);
        break;
    case 1:
        EXPECT_THROW_MSG(s.flat_index(c.idx), IndexOutOfBoundsException, "Unknown exception");
        break;
    // Outcome 2 is the case of more indices than dimensions, which fails on the stride lookup's
    // range and not on the position check.
    default:
        EXPECT_THROW_MSG(s.flat_index(c.idx), std::out_of_range, "invalid vector subscript");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FlatIndexTable,
                         ::testing::Values(FlatCase{{1, 2}, 0, 5}, FlatCase{{2, 0}, 1, 0}, FlatCase{{1, 3}, 1, 0},
                                           FlatCase{{0, 5}, 0, 5}, FlatCase{{1}, 0, 3}, FlatCase{{}, 0, 0},
                                           FlatCase{{0, 0, 0}, 2, 0},
                                           // would wrap to 0 in 64-bit arithmetic
                                           FlatCase{{size_t(1) << 63, 0}, 1, 0},
                                           FlatCase{{0, SIZE_MAX}, 1, 0}));

TEST(Parameter, StartsEmptyAndUnbound)
{
    Parameter p;
    EXPECT_EQ(p.size(), 0u);
    EXPECT_TRUE(p.dims().empty());
    EXPECT_TRUE(p.gradients().empty());
    EXPECT_FALSE(p.is_bound());
    EXPECT_EQ(p.expectation(), 0.0);
    // The missing shape is reported ahead of the null pointer, so the order of the two checks
    // matters.
    EXPECT_THROW_MSG(p.bind_data(nullptr), std::runtime_error, "NdArray: Before bind data,should set dims first");
}

TEST(Parameter, LabelledDimsErrorsLeaveParameterUnchanged)
{
    Parameter p;
    p.set_dims_info({2, 3}, {"a", "b"});
    EXPECT_THROW_MSG(p.set_dims_info({2}, {"a", "b"}), std::runtime_error,
                     "Parameter: Error, set_dims_info, dim_size_s.size() should be same with dim_label_s.size()");
    EXPECT_THROW_MSG(p.set_dims_info({2, 2}, {"x", "x"}), std::runtime_error,
                     "Parameter: Error, set_dims_info, can't use same labels");
    // The labels are fine here and the shape is what fails, so new labels must not be stored until
    // the shape has been accepted.
    EXPECT_THROW_MSG(p.set_dims_info({0, 2}, {"x", "y"}), std::runtime_error, kSetDimsFailed);
    EXPECT_EQ(p.dims(), (std::vector<size_t>{2, 3}));
    EXPECT_EQ(p.dim_labels(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(p.gradients().size(), 6u);
}

// Resizing keeps gradients by flat position, not by multi-index. Growing from four to six elements
// appends zeros, and shrinking cuts the tail.
TEST(Parameter, ReshapeKeepsLeadingGradients)
{
    Parameter p;
    p.set_dims_info({4});
    std::vector<double> v{1, 2, 3, 4};
    ParameterBinding b(p, v.data());
    for (size_t i = 0; i < 4; ++i)
        p.add_gradient(i, 10.0 + i);
    p.set_dims_info({2, 3});
    EXPECT_EQ(p.gradients(), (std::vector<double>{10, 11, 12, 13, 0, 0}));
    // The form without labels still leaves one empty label per dimension.
    EXPECT_EQ(p.dim_labels(), (std::vector<std::string>{"", ""}));
    p.set_dims_info({2});
    EXPECT_EQ(p.gradients(), (std::vector<double>{10, 11}));
}

TEST(Parameter, LabelledFormWithEmptyListsClearsLabelsAndBinding)
{
    Parameter p;
    p.set_dims_info({2}, {"row"});
    std::vector<double> v{0.5, 0.25};
    p.bind_data(v.data());
    // The empty shape list changes no dimensions, yet the call still replaces the labels and drops
    // the binding.
    p.set_dims_info({}, {});
    EXPECT_EQ(p.dims(), (std::vector<size_t>{2}));
    EXPECT_TRUE(p.dim_labels().empty());
    EXPECT_FALSE(p.is_bound());
    EXPECT_EQ(p.value_at(1), 0.0);
}

TEST(Parameter, ElementLabels)
{
    Parameter p;
    p.set_dims_info({2, 3});
    // Returns the flat position of the labelled element, 1*3+0 = 3.
    EXPECT_EQ(p.set_element_label({1, 0}, "a"), 3u);
    EXPECT_THROW_MSG(p.set_element_label({0, 1}, "a"), std::runtime_error,
                     "Can't set same label to different data element of the parameter");
    // Repeating a label is refused even for the element that already has it, despite the wording
    // of the message.
    EXPECT_THROW_MSG(p.set_element_label({1, 0}, "a"), std::runtime_error,
                     "Can't set same label to different data element of the parameter");
    // The newer label becomes the displayed one, but the older one still resolves to the same
    // position.
    EXPECT_EQ(p.set_element_label({1, 0}, "b"), 3u);
    EXPECT_EQ(p.label_of(3), "b");
    EXPECT_EQ(p.pos_at(std::string("a")), 3u);
    EXPECT_EQ(p.pos_at(std::string("b")), 3u);
    EXPECT_EQ(p.label_of(2), "");
    EXPECT_THROW_MSG(p.pos_at(std::string("zz")), std::runtime_error,
                     "Parameter: Error, pos_at, no element with label(zz)");
    // {2, 0} maps to 6, outside the six elements. The lookup that follows shows that the failed
    // call did not register "c".
    EXPECT_THROW_MSG(p.set_element_label({2, 0}, "c"), IndexOutOfBoundsException, "Unknown exception");
    EXPECT_THROW_MSG(p.pos_at(std::string("c")), std::runtime_error,
                     "Parameter: Error, pos_at, no element with label(c)");
    EXPECT_EQ(p.pos_at(std::vector<size_t>{1, 1}), 4u);
    EXPECT_EQ(p.index_of(5), (std::vector<size_t>{1, 2}));
    // An invalid position gives an empty index rather than an exception, unlike pos_at.
    EXPECT_TRUE(p.index_of(6).empty());
    // Labels survive a reshape.
    p.set_dims_info({6});
    // Labels belong to flat positions, so position 3 keeps its label though its multi-index is now
    // {3}.
    EXPECT_EQ(p.label_of(3), "b");
}

TEST(Parameter, BindingReadsCallerValuesAndClearsAccumulators)
{
    Parameter p;
    p.set_dims_info({3});
    // Without a binding a read gives 0.0 instead of failing.
    EXPECT_EQ(p.value_at(2), 0.0); // before any bind
    std::vector<double> v{0.1, 0.2, 0.3};
    {
        ParameterBinding b(p, v.data());
        EXPECT_TRUE(p.is_bound());
        EXPECT_EQ(p.value_at(2), 0.3);
        EXPECT_EQ(p.add_gradient(1, 2.0), 2.0);
        // add_gradient returns the running total of the slot, here 2.0 + 0.5.
        EXPECT_EQ(p.add_gradient(1, 0.5), 2.5);
        EXPECT_EQ(p.add_expectation(1.5), 1.5);
        std::vector<double> w{1, 2, 3};
        // Switches to another buffer and zeroes both accumulators, so sums from the first values
        // cannot leak into the second evaluation.
        b.rebind(w.data());
        EXPECT_EQ(p.gradients(), (std::vector<double>{0, 0, 0}));
        EXPECT_EQ(p.expectation(), 0.0);
        EXPECT_EQ(p.value_at(0), 1.0);
        p.add_gradient(0, 4.0);
    }
    // Unbound on leaving the scope: nothing points into the caller's buffer any more,
    // while the results of the call remain readable.
    EXPECT_FALSE(p.is_bound());
    EXPECT_EQ(p.value_at(0), 0.0);
    EXPECT_EQ(p.gradients(), (std::vector<double>{4, 0, 0}));
}

TEST(Parameter, BindingIsReleasedWhenTheCallThrows)
{
    Parameter p;
    p.set_dims_info({1});
    std::vector<double> v{7.0};
    try {
        ParameterBinding b(p, v.data());
        // Unwinding destroys the binding before the handler is entered, so the release needs no
        // code in the catch block.
        throw std::runtime_error("evaluation failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(p.is_bound());
    EXPECT_EQ(p.value_at(0), 0.0);
}

// A refused null bind is not the same as being unbound: the Parameter counts as bound, and reads
// throw instead of returning 0.0.
TEST(Parameter, RefusedNullBindLeavesBoundWithoutData)
{
    Parameter p;
    p.set_dims_info({2});
    EXPECT_THROW_MSG(p.bind_data(nullptr), std::runtime_error, "NdArray: No data to bind");
    EXPECT_TRUE(p.is_bound());
    EXPECT_THROW_MSG(p.value_at(0), std::runtime_error, "NdArray: No data is bound");
}

TEST(Parameter, PositionsOutsideTheCurrentShapeAreRefused)
{
    Parameter p;
    p.set_dims_info({4});
    // Two values are enough because the shape shrinks to two before the binding is made.
    std::vector<double> v{1, 2};
    p.set_dims_info({2});
    ParameterBinding b(p, v.data());
    EXPECT_EQ(p.value_at(1), 2.0);
    // Position 2 equals the element count and is already refused, so the check is strict.
    EXPECT_THROW_MSG(p.value_at(2), IndexOutOfBoundsException, "Unknown exception");
    EXPECT_THROW_MSG(p.add_gradient(3, 1.0), IndexOutOfBoundsException, "Unknown exception");
    // The refused add changed nothing, and the gradient list kept the size of the current shape.
    EXPECT_EQ(p.gradients(), (std::vector<double>{0, 0}));
}

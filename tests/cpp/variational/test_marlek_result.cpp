// Lookups and text forms of the gradient result objects.
#include "TestUtil.hpp"
#include "Core/QuantumCircuit/QGate.hpp"
#include "Variational/MarlekResult.hpp"

using namespace Zorvath;
using namespace Zorvath::MarlekResult;

// Pins how a multi-index becomes a flat position and which exception type each kind of bad index
// raises. The index is folded row-major, so with shape {2, 3} the first entry counts three
// elements.
TEST(ResGradients, MultiIndexLookup)
{
    // Each element equals its own flat position, so an expected value below is also the position
    // that was computed, e.g. {1, 2} gives 1*3+2 = 5.
    const ResGradients r({0, 1, 2, 3, 4, 5}, {2, 3});
    EXPECT_EQ(r.at(std::vector<size_t>{1, 2}), 5.0);
    EXPECT_EQ(r.at(std::vector<size_t>{0, 5}), 5.0); // only the flat position is bounded
    // Missing trailing indices count as zero: {1} reads position 1*3 = 3, and the empty index
    // reads position 0.
    EXPECT_EQ(r.at(std::vector<size_t>{1}), 3.0);
    EXPECT_EQ(r.at(std::vector<size_t>{}), 0.0);
    // A position equal to the element count is an end position like any other.
    EXPECT_THROW_MSG(r.at(std::vector<size_t>{2, 0}), std::out_of_range, "invalid vector subscript");
    // Position 6 gets past the flat check and fails at the element access, hence
    // std::out_of_range. Position 7, from {2, 1} or {0, 7}, is already refused by the flat check
    // with the other exception type.
    EXPECT_THROW_MSG(r.at(std::vector<size_t>{0, 6}), std::out_of_range, "invalid vector subscript");
    EXPECT_THROW_MSG(r.at(std::vector<size_t>{2, 1}), IndexOutOfBoundsException, "Unknown exception");
    EXPECT_THROW_MSG(r.at(std::vector<size_t>{0, 7}), IndexOutOfBoundsException, "Unknown exception");
    // More indices than dimensions is an error even when all of them are zero.
    EXPECT_THROW_MSG(r.at(std::vector<size_t>{0, 0, 0}), std::out_of_range, "invalid vector subscript");
    EXPECT_EQ(r.at(size_t(4)), 4.0);
    EXPECT_THROW_MSG(r.at(size_t(6)), std::out_of_range, "invalid vector subscript");
    // A zero in front of another dimension is refused by the shape, so construction itself throws.
    EXPECT_THROW_MSG(ResGradients({1.0}, {0, 2}), std::runtime_error, "NdArrayBase : failed to set dim_size_s\n");
}

TEST(ResGradients, ShapeSmallerThanListStillBoundsLookups)
{
    // A shape whose total exceeds the list is bounded by the list itself.
    const ResGradients r({1.0, 2.0}, {3});
    // Position 2 is valid for shape {3}, but the list holds only positions 0 and 1.
    EXPECT_THROW_MSG(r.at(std::vector<size_t>{2}), std::out_of_range, "invalid vector subscript");
}

TEST(ResultText, ExactForms)
{
    const ResGradients g({0.5, -0.25}, {2});
    EXPECT_EQ(g.to_string(true), "{gradient(double):{Parameter.at([0]):0.5,Parameter.at([1]):-0.25}}");
    EXPECT_EQ(g.to_string(false), "{Parameter.at([0]):0.5,Parameter.at([1]):-0.25}");

    // The values exercise default stream formatting: six significant digits, an exponent for very
    // small or large numbers, and no decimal point for whole values such as 2.0.
    const ResGradients g2({1.0 / 3.0, 1e-7, 2.0, 123456789.0}, {2, 2});
    EXPECT_EQ(g2.to_string(false),
              "{Parameter.at([0,0]):0.333333,Parameter.at([0,1]):1e-07,Parameter.at([1,0]):2,"
              "Parameter.at([1,1]):1.23457e+08}");

    const ResGradientsAndExpectation ge({0.0, 2.0}, {2}, 1.0);
    EXPECT_EQ(ge.to_string(),
              "(gradient and expectation){\"expectation\":1,\"gradients\":{Parameter.at([0]):0,Parameter.at([1]):2}}");

    ResN<ResGradients> n;
    EXPECT_EQ(n.to_string(), "(gradient(double)):[]");
    n.push_back(g);
    n.push_back(ResGradients({3.0}, {1}));
    // The type heading appears once for the container, and each element prints in its bare form,
    // as to_string(false) gives it. An empty container still prints the heading and [].
    EXPECT_EQ(n.to_string(),
              "(gradient(double)):[{Parameter.at([0]):0.5,Parameter.at([1]):-0.25},{Parameter.at([0]):3}]");

    ResN<ResGradientsAndExpectation> ne;
    // The parentheses are doubled because the combined result's own heading already carries a pair
    // and the container adds another.
    EXPECT_EQ(ne.to_string(), "((gradient and expectation)):[]");
    ne.push_back(ge);
    ne.push_back(ResGradientsAndExpectation({-1.5}, {1}, 0.25));
    EXPECT_EQ(ne.to_string(),
              "((gradient and expectation)):[{\"expectation\":1,\"gradients\":{Parameter.at([0]):0,"
              "Parameter.at([1]):2}},{\"expectation\":0.25,\"gradients\":{Parameter.at([0]):-1.5}}]");
}

TEST(ResN, AtAndData)
{
    ResN<ResGradients> n;
    n.push_back(ResGradients({1.0, 2.0}, {2}));
    n.push_back(ResGradients({3.0, 4.0}, {2}));
    EXPECT_EQ(n.at(1).gradients(), (std::vector<double>{3.0, 4.0}));
    n.at(1) = ResGradients({9.0}, {1}); // a reference into the container
    // data() copies out one row per element, and rows may differ in length because each element
    // keeps its own shape.
    EXPECT_EQ(n.data(), (std::vector<std::vector<double>>{{1.0, 2.0}, {9.0}}));
    // An index equal to the size is refused with the container's own message, which names the
    // element type.
    EXPECT_THROW_MSG(n.at(2), std::runtime_error, "ResN<ResGradients>::at : idx out of range\n");

    ResN<ResGradientsAndExpectation> ne;
    ne.push_back(ResGradientsAndExpectation({0.5}, {1}, -1.0));
    // Here data() yields pairs, with the expectation first and the gradient list second.
    const auto d = ne.data();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].first, -1.0);
    EXPECT_EQ(d[0].second, (std::vector<double>{0.5}));
    EXPECT_EQ(ne.at(0).expectation_val(), -1.0);
    EXPECT_THROW_MSG(ne.at(1), std::runtime_error, "ResN<ResGradientsAndExpectation>::at : idx out of range\n");
}

// Norms at the edges of the double range (against sums in long double, whose exponent
// reaches 1e4932), non-finite entries of density matrices, and a validity verdict that
// follows every change of the matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "QuantumInformation/DensityMatrix.hpp"
#include "QuantumInformation/Messages.hpp"
#include "QuantumInformation/ScaledNorm.hpp"
#include "QuantumInformation/StateVector.hpp"
#include "TestUtil.hpp"

using namespace Zorvath::QuantumInformation;
namespace M = Zorvath::QuantumInformation::Messages;

namespace {

using cd = std::complex<double>;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();

// Reference norm taken directly from its definition. It can square values across the whole double
// range because the sums run in long double: kMax squared is about 3e616 and 5e-324 squared about
// 2e-647, both far outside a double.
long double long_norm(const std::vector<cd>& v)
{
    long double s = 0.0L;
    // The cast on the first factor of each product makes the multiplication itself long double.
    // Without it 1e200 * 1e200 would overflow to infinity in double before being added.
    for (const cd& z : v)
        s += (long double)z.real() * z.real() + (long double)z.imag() * z.imag();
    return std::sqrt(s);
}

// GoogleTest accepts only letters, digits and underscores in the name of a parameterised case, so
// everything else becomes an underscore. Names must also be unique within a suite, so two cases
// may not differ in punctuation alone. The cast to unsigned char is needed because isalnum is
// undefined for negative char values.
std::string test_name(std::string s)
{
    for (char& ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return s;
}

// --- scaled norm ----------------------------------------------------------------------------

struct NormCase {
    std::string name;
    std::vector<cd> values;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name in
// failure messages in place of the raw contents.
void PrintTo(const NormCase& c, std::ostream* os) { *os << c.name; }

class ScaledNormRange : public testing::TestWithParam<NormCase> {};

TEST_P(ScaledNormRange, EqualsTheLongDoubleNorm)
{
    const auto& v = GetParam().values;
    const long double want = long_norm(v);
    const double got = scaled_norm(v.data(), v.size());
    // The comparison is made in long double, where a norm above kMax is still finite. Two entries
    // of kMax have norm 1.41 * kMax, which no double can hold, so infinity is the right answer
    // there.
    if (want > (long double)kMax) {
        EXPECT_EQ(got, kInf);
    } else if (want == 0.0L) {
        // Zero is compared exactly and kept apart, since the relative error below would divide by
        // it.
        EXPECT_EQ(got, 0.0);
    } else {
        // The error is relative, so one tolerance serves 5e-324 and 5e300 alike. At 4e-16 the
        // ratio may sit one double step (2.2e-16) above 1 but not two.
        EXPECT_NEAR((long double)got / want, 1.0L, 4e-16L) << got << " vs " << (double)want;
    }
}

// Most cases defeat a plain sum of squares although the norm itself is representable. For 3e-160
// and 4e-160i the squares are about 9e-320 and 1.6e-319, subnormals with few digits left, while
// the norm is 5e-160. Three entries of kMax / 4 have norm 0.43 * kMax, yet each square overflows.
INSTANTIATE_TEST_SUITE_P(
    Table, ScaledNormRange,
    testing::Values(NormCase{"huge", {1e200, 1e200}}, NormCase{"tiny", {1e-200, 1e-200}},
                    NormCase{"squares_subnormal", {3e-160, cd(0, 4e-160)}},
                    NormCase{"one_subnormal_value", {cd(5e-324, 0)}},
                    NormCase{"huge_and_tiny", {cd(3e300, 1e-300), cd(-4e300, 0)}},
                    NormCase{"near_the_largest", {kMax / 4, kMax / 4, kMax / 4}},
                    NormCase{"beyond_the_largest", {kMax, kMax}}, NormCase{"ordinary", {cd(3, 4), 12}},
                    NormCase{"zeros", {0, 0, 0}}),
    [](const testing::TestParamInfo<NormCase>& info) { return test_name(info.param.name); });

TEST(ScaledNorm, NonFiniteValuesAndEmptyInput)
{
    // The square of 1e200 overflows a double, so this checks that NaN wins over a large value
    // beside it and is not turned into infinity.
    const std::vector<cd> with_nan{1e200, cd(0, kNaN)};
    EXPECT_TRUE(std::isnan(scaled_norm(with_nan.data(), with_nan.size())));
    const std::vector<cd> with_inf{1e-200, cd(-kInf, 0)};
    EXPECT_EQ(scaled_norm(with_inf.data(), with_inf.size()), kInf);
    const std::vector<double> reals{3e250, -4e250};
    EXPECT_NEAR(scaled_norm(reals.data(), reals.size()) / 5e250, 1.0, 4e-16);
    // With a count of 0 the NaN in the array must not be read, and the norm is 0.
    EXPECT_EQ(scaled_norm(with_nan.data(), 0), 0.0);
}

TEST(ScaledNorm, OrdinaryVectorsKeepThePlainSum)
{
    // Results in the usual range stay as they were, bit for bit.
    std::mt19937_64 rng(11);
    std::normal_distribution<double> g;
    for (int n : {1, 7, 1000}) {
        std::vector<cd> v;
        // The reference adds the real square, then the imaginary square, entry by entry.
        // Floating-point addition depends on order, so the exact comparison below holds only if
        // scaled_norm gives the same rounding as this sequence.
        double plain = 0.0;
        for (int i = 0; i < n; ++i) {
            v.emplace_back(g(rng), g(rng));
            plain += v.back().real() * v.back().real();
            plain += v.back().imag() * v.back().imag();
        }
        EXPECT_EQ(scaled_norm(v.data(), v.size()), std::sqrt(plain)) << n;
    }
}

// --- state vectors and vector norms ------------------------------------------------------------

class ExtremeAmplitudes : public testing::TestWithParam<double> {};

// A common factor cancels in normalisation, so the expected amplitudes come from the unscaled
// base: its norm is sqrt(8.27), about 2.876, and entry 3 becomes -0.7 / 2.876 = -0.243 at each
// scale. Even at kMax / 3 the norm stays finite, at about 0.96 * kMax.
TEST_P(ExtremeAmplitudes, NormaliseLikeOrdinaryOnes)
{
    const double scale = GetParam();
    const std::vector<cd> base{cd(0.3, -1.2), 0.0, cd(0.0, 2.5), -0.7};
    const long double norm = long_norm(base);
    std::vector<cd> scaled;
    Eigen::VectorXcd column(Eigen::Index(base.size()));
    for (std::size_t i = 0; i < base.size(); ++i) {
        scaled.push_back(base[i] * scale);
        column(Eigen::Index(i)) = scaled.back();
    }
    // Both ways of building a state, from a std::vector and from an Eigen column, must normalise
    // alike.
    for (const StateVector& s : {StateVector(scaled), StateVector(column)}) {
        ASSERT_EQ(s.dim(), 4u);
        for (std::uint64_t i = 0; i < 4; ++i) {
            EXPECT_NEAR(s.at(i).real(), double(base[i].real() / norm), 1e-15) << i;
            EXPECT_NEAR(s.at(i).imag(), double(base[i].imag() / norm), 1e-15) << i;
        }
        EXPECT_TRUE(s.is_valid());
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, ExtremeAmplitudes,
                         testing::Values(1e200, 1e-200, 1e-160, 1e300, 1e-300, 1e307, kMax / 3));

TEST(StateVector, AmplitudesWhoseNormExceedsTheLargestDouble)
{
    // Here the norm, 1.41 * kMax, is itself infinite as a double, and dividing by it would give
    // zeros. The amplitudes must still come out as 0.707 each.
    const StateVector s(std::vector<cd>{kMax, kMax});
    EXPECT_NEAR(s.at(0).real(), std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(s.at(1).real(), std::sqrt(0.5), 1e-15);
    EXPECT_TRUE(s.is_valid());
}

TEST(Matrix, VectorNormsAtTheEdgesOfTheRange)
{
    for (const double scale : {1e200, 1e-200}) {
        Matrix<cd> col(Eigen::MatrixXcd(Eigen::Vector2cd(3 * scale, cd(0, 4 * scale))));
        col.set_matrix_type(MatrixType::COL_VECTOR);
        EXPECT_NEAR(col.L2().real() / (5 * scale), 1.0, 4e-16) << scale;
        // The adjoint turns the column into a row and 4i into -4i. Magnitudes are unchanged, so
        // the norm is again 5 * scale.
        const Matrix<cd> row = col.hermitian_conjugate();
        ASSERT_EQ(row.matrix_type(), MatrixType::ROW_VECTOR);
        EXPECT_NEAR(row.L2().real() / (5 * scale), 1.0, 4e-16) << scale;
    }
}

// --- non-finite entries of density matrices ----------------------------------------------------

struct NonFiniteCase {
    std::string name;
    std::uint64_t row, col;
    cd value;
};

void PrintTo(const NonFiniteCase& c, std::ostream* os) { *os << c.name; }

class DensityMatrixNonFinite : public testing::TestWithParam<NonFiniteCase> {};

TEST_P(DensityMatrixNonFinite, IsInvalid)
{
    const NonFiniteCase& c = GetParam();
    // The maximally mixed state of two qubits, otherwise valid.
    std::vector<std::vector<cd>> rows(4, std::vector<cd>(4, 0.0));
    for (int i = 0; i < 4; ++i)
        rows[i][i] = 0.25;
    // For the off-diagonal cases the trace is still exactly 1, so a trace test alone would accept
    // the matrix.
    rows[c.row][c.col] = c.value;
    EXPECT_THROW_MSG(DensityMatrix{rows}, std::runtime_error, M::kDensityMatrixInvalid);
    Eigen::MatrixXcd dense = Eigen::MatrixXcd::Identity(4, 4) * 0.25;
    dense(Eigen::Index(c.row), Eigen::Index(c.col)) = c.value;
    EXPECT_THROW_MSG(DensityMatrix{dense}, std::runtime_error, M::kDensityMatrixInvalid);

    // Built without validation, the verdict is false and asking raises nothing.
    DensityMatrix rho(2);
    for (std::uint64_t i = 0; i < 4; ++i)
        rho.set(i, i, 0.25);
    // Asking here proves the starting state valid, so the false below can come only from the one
    // entry written next.
    ASSERT_TRUE(rho.is_valid());
    rho.set(c.row, c.col, c.value);
    EXPECT_FALSE(rho.is_valid());
}

// Entries on both sides of the diagonal are covered, because a check that reads one triangle alone
// would miss the other.
INSTANTIATE_TEST_SUITE_P(
    Table, DensityMatrixNonFinite,
    testing::Values(NonFiniteCase{"nan_above", 0, 1, cd(kNaN, 0)}, NonFiniteCase{"inf_above", 0, 3, cd(kInf, 0)},
                    NonFiniteCase{"imaginary_inf_above", 1, 2, cd(0, kInf)},
                    NonFiniteCase{"minus_inf_below", 3, 0, cd(-kInf, 0)},
                    NonFiniteCase{"nan_below", 2, 1, cd(0, kNaN)},
                    NonFiniteCase{"imaginary_nan_on_diagonal", 1, 1, cd(0.25, kNaN)}),
    [](const testing::TestParamInfo<NonFiniteCase>& info) { return test_name(info.param.name); });

// --- the verdict follows the matrix --------------------------------------------------------------

struct ChangeCase {
    std::string name;
    std::function<void(DensityMatrix&)> change;
    bool valid_after;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class VerdictAfterChange : public testing::TestWithParam<ChangeCase> {};

TEST_P(VerdictAfterChange, IsRecomputed)
{
    const ChangeCase& c = GetParam();
    DensityMatrix rho(1); // |0><0|, valid
    // This call makes the object work out a verdict before the change; a remembered one that was
    // not renewed would then show up below.
    ASSERT_TRUE(rho.is_valid());
    c.change(rho);
    EXPECT_EQ(rho.is_valid(), c.valid_after);
    // Copies carry the matrix and its verdict.
    const DensityMatrix copy(rho);
    EXPECT_EQ(copy.is_valid(), c.valid_after);
    DensityMatrix assigned(1);
    // The target also has a verdict of its own, true, which the assignment must replace with that
    // of rho.
    ASSERT_TRUE(assigned.is_valid());
    assigned = rho;
    EXPECT_EQ(assigned.is_valid(), c.valid_after);
}

// Builds the 2 x 2 matrix with rows (a, b) and (c, d); Eigen's comma initialiser fills row by row.
Matrix<cd> dense2(cd a, cd b, cd c, cd d)
{
    Eigen::Matrix2cd m;
    m << a, b, c, d;
    return Matrix<cd>(Eigen::MatrixXcd(m));
}

// Invalid outcomes arise in two ways. Scaling, adding or writing 2.0 moves the trace away from 1,
// and resize drops the entries, leaving trace 0. The diagonal 1.5, -0.5 keeps trace 1 but has a
// negative eigenvalue, so only the eigenvalue check can reject it.
INSTANTIATE_TEST_SUITE_P(
    Table, VerdictAfterChange,
    testing::Values(
        ChangeCase{"set_trace_two", [](DensityMatrix& r) { r.set(0, 0, 2.0); }, false},
        ChangeCase{"set_mixed", [](DensityMatrix& r) { r.set(0, 0, 0.5), r.set(1, 1, 0.5); }, true},
        ChangeCase{"set_negative_eigenvalue", [](DensityMatrix& r) { r.set(0, 0, 1.5), r.set(1, 1, -0.5); }, false},
        ChangeCase{"resize", [](DensityMatrix& r) { r.resize(2, 2); }, false},
        ChangeCase{"scale", [](DensityMatrix& r) { r.scale(2.0); }, false},
        ChangeCase{"add", [](DensityMatrix& r) { r.add(dense2(0, 0, 0, 1)); }, false},
        ChangeCase{"set_block", [](DensityMatrix& r) { r.set_block(0, 0, dense2(0.5, 0, 0, 0.5)); }, true},
        ChangeCase{"set_block_invalid", [](DensityMatrix& r) { r.set_block(0, 0, dense2(1.5, 0, 0, -0.5)); }, false},
        ChangeCase{"assign_through_the_matrix",
                   [](DensityMatrix& r) { static_cast<Matrix<cd>&>(r) = dense2(0, 0, 0, 2); }, false},
        ChangeCase{"move_assign_through_the_matrix",
                   [](DensityMatrix& r) {
                       Matrix<cd> m = dense2(0.5, 0.6, 0.6, 0.5); // eigenvalue -0.1
                       // The cast selects the assignment of the base Matrix, so no assignment
                       // operator of DensityMatrix runs and the verdict must notice the change by
                       // other means.
                       static_cast<Matrix<cd>&>(r) = std::move(m);
                   },
                   false}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return test_name(info.param.name); });

TEST(DensityMatrix, VerdictAfterAssigningAMatrixOfTheSameHistory)
{
    // Built by the same steps, the two matrices have made the same number of changes.
    DensityMatrix kept(1);
    // Writes a zero over a zero: the state stays |0><0| and valid, but the step counts as a
    // change, matching the single set on the other matrix.
    kept.set(1, 1, 0.0);
    DensityMatrix other(1);
    other.set(0, 0, 2.0);
    // Must come before the assignment, so that a true verdict exists which could wrongly survive
    // it. A count of changes alone could not tell the two matrices apart.
    ASSERT_TRUE(kept.is_valid());
    static_cast<Matrix<cd>&>(kept) = static_cast<const Matrix<cd>&>(other);
    EXPECT_FALSE(kept.is_valid());
}

TEST(DensityMatrix, VerdictOfAMatrixMovedFrom)
{
    DensityMatrix rho(1);
    ASSERT_TRUE(rho.is_valid());
    const Matrix<cd> taken = std::move(static_cast<Matrix<cd>&>(rho));
    EXPECT_EQ(taken.at(0, 0), cd(1.0));
    // Whatever the moved-from matrix holds, its verdict is computed from it again.
    const Eigen::MatrixXcd left = rho.to_dense();
    // The expected verdict needs a trace within 1e-4 of 1 and no eigenvalue below -1e-8. The trace
    // is tested first, so an empty matrix, whose trace is 0, never reaches the eigenvalue solver;
    // the false argument skips the eigenvectors.
    const bool want = std::abs(left.trace() - cd(1.0)) < 1e-4 &&
                      (Eigen::ComplexEigenSolver<Eigen::MatrixXcd>(left, false).eigenvalues().real().array() >= -1e-8).all();
    EXPECT_EQ(rho.is_valid(), want);
}

TEST(DensityMatrix, VerdictTurnsBackToValid)
{
    DensityMatrix rho(1);
    rho.set(0, 0, 2.0);
    // Asking between the two writes records a false verdict, which must not stick once the trace
    // is back at 1.
    EXPECT_FALSE(rho.is_valid());
    rho.set(0, 0, 1.0);
    EXPECT_TRUE(rho.is_valid());
}

TEST(DensityMatrix, ByQubitCountIsValid)
{
    for (std::uint64_t n : {0u, 1u, 3u, 6u}) {
        const DensityMatrix rho(n);
        EXPECT_TRUE(rho.is_valid()) << n;
        EXPECT_EQ(rho.at(0, 0), cd(1.0));
        // Exact equality is fair here, since the trace is a single 1 plus zeros and nothing is
        // rounded.
        EXPECT_EQ(rho.trace(), cd(1.0));
    }
}

} // namespace

// Fidelities, Hellinger measures and KL divergences against closed forms and exact texts.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "QuantumInformation/Analysis.hpp"
#include "QuantumInformation/Messages.hpp"
#include "TestUtil.hpp"

using namespace Zorvath::QuantumInformation;
using cd = std::complex<double>;
namespace M = Zorvath::QuantumInformation::Messages;

namespace {

// Copies entry by entry because Eigen stores a matrix by columns by default while DensityRows is
// indexed row first; a block copy of the data would give the transpose, which for a Hermitian
// matrix is its conjugate.
DensityRows rows_of(const Eigen::MatrixXcd& m)
{
    DensityRows r(m.rows(), std::vector<cd>(m.cols()));
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        for (Eigen::Index j = 0; j < m.cols(); ++j)
            r[i][j] = m(i, j);
    return r;
}

// An Eigen vector is contiguous, so its data pointer and size give the iterator range to copy; an
// empty vector gives an empty list.
Amplitudes amps_of(const Eigen::VectorXcd& v)
{
    return Amplitudes(v.data(), v.data() + v.size());
}

// Random mixed state: G G^dagger / tr, G Ginibre of rank k.
Eigen::MatrixXcd random_density(int d, int k, std::mt19937_64& rng)
{
    // G G^dagger is Hermitian with no negative eigenvalue, and its rank is at most k: k = 1 gives
    // a pure state, k = d a full-rank one. k must be at least 1, or the trace divided by below is
    // 0.
    std::normal_distribution<double> nd;
    Eigen::MatrixXcd g(d, k);
    for (int i = 0; i < d; ++i)
        for (int j = 0; j < k; ++j)
            g(i, j) = {nd(rng), nd(rng)};
    Eigen::MatrixXcd rho = g * g.adjoint();
    return rho / rho.trace().real();
}

// Textbook (tr sqrt(sqrt(a) b sqrt(a)))^2 with Hermitian square roots.
double uhlmann(const Eigen::MatrixXcd& a, const Eigen::MatrixXcd& b)
{
    // Takes the square root of each eigenvalue in the eigenbasis. Rounding can leave a zero
    // eigenvalue slightly negative, whose root would be NaN, hence the clamp at 0. The explicit
    // MatrixXcd evaluates the product before es goes out of scope; returning the bare expression
    // would leave it referring to a destroyed solver.
    auto hsqrt = [](const Eigen::MatrixXcd& m) {
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd> es(m);
        return Eigen::MatrixXcd(es.eigenvectors() * es.eigenvalues().cwiseMax(0.0).cwiseSqrt().asDiagonal() *
                                es.eigenvectors().adjoint());
    };
    const Eigen::MatrixXcd sa = hsqrt(a);
    // The trace of a matrix square root is the sum of the roots of the eigenvalues, so the outer
    // root is not built as a matrix. The solver reads one triangle of its input, so a rounding
    // asymmetry in sa * b * sa does no harm.
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd> es(sa * b * sa);
    const double t = es.eigenvalues().cwiseMax(0.0).cwiseSqrt().sum();
    return t * t;
}

} // namespace

// The parameter is the seed, which fixes the random states as well as the number of qubits and the
// rank of the first density matrix.
class FidelityRandom : public ::testing::TestWithParam<int> {};

TEST_P(FidelityRandom, FourOverloadsMatchTextbookForms)
{
    const int seed = GetParam();
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    // Seeds 1 to 6 give n = 2, 3, 1, 2, 3, 1 and so d = 4, 8, 2, 4, 8, 2.
    const int n = 1 + seed % 3, d = 1 << n;
    const Eigen::VectorXcd a = zv_test::random_state(n, rng), b = zv_test::random_state(n, rng);
    // The rank 1 + seed % d of r1 comes to 2, 3, 2, 1, 6, 1 for seeds 1 to 6, so pure, partly
    // mixed and full-rank matrices all meet a full-rank r2.
    const Eigen::MatrixXcd r1 = random_density(d, 1 + seed % d, rng), r2 = random_density(d, d, rng);

    // Eigen's dot conjugates its left operand, and std::norm is the squared modulus, so this is
    // |<b|a>|^2.
    EXPECT_NEAR(state_fidelity(amps_of(a), amps_of(b)), std::norm(b.dot(a)), 1e-12);
    // <a|r1|a> is real for a Hermitian r1; taking the real part drops rounding residue. Both
    // argument orders below must give this same value.
    const double psi_rho = a.dot(r1 * a).real();
    EXPECT_NEAR(state_fidelity(amps_of(a), rows_of(r1)), psi_rho, 1e-12);
    EXPECT_NEAR(state_fidelity(rows_of(r1), amps_of(a)), psi_rho, 1e-12);
    // The tolerance is wider than for the vector forms because square roots magnify errors near
    // zero: an eigenvalue wrong by 1e-16 changes its root by up to 1e-8.
    EXPECT_NEAR(state_fidelity(rows_of(r1), rows_of(r2)), uhlmann(r1, r2), 1e-7);
    // A pure density matrix reduces to the vector forms.
    EXPECT_NEAR(state_fidelity(rows_of(a * a.adjoint()), rows_of(r2)), a.dot(r2 * a).real(), 1e-7);
}

// Range excludes its upper end, so the seeds are 1 to 6. A new range changes which dimensions and
// ranks are covered.
INSTANTIATE_TEST_SUITE_P(Seeded, FidelityRandom, ::testing::Range(1, 7));

// Expected messages are partly written out and partly taken from the constants in M. A literal
// fails when the wording of a constant changes, while a constant would follow the change.
TEST(Fidelity, EdgeCasesAndMessages)
{
    const Amplitudes zero{1, 0}, one{0, 1};
    EXPECT_DOUBLE_EQ(state_fidelity(zero, zero), 1.0);
    EXPECT_DOUBLE_EQ(state_fidelity(zero, one), 0.0);
    // With validation off the unnormalised vector goes straight into the formula: |2 * 1|^2 = 4.
    // The next line passes the same pair with the default, which validates.
    EXPECT_DOUBLE_EQ(state_fidelity(Amplitudes{2, 0}, zero, false), 4.0);
    EXPECT_THROW_MSG(state_fidelity(Amplitudes{2, 0}, zero), std::runtime_error, M::kFidelityVectorInvalid);
    const double s = 1 / std::sqrt(3.0);
    // The squares sum to 3 * 1/3 = 1, so the norm is fine; what is refused is the length 3, which
    // is no power of two.
    EXPECT_THROW_MSG(state_fidelity(Amplitudes{s, s, s}, Amplitudes{s, s, s}), std::runtime_error,
                     "Error: state vector is invalid");
    // Two empty vectors have equal lengths, yet they get the mismatch message.
    EXPECT_THROW_MSG(state_fidelity(Amplitudes{}, Amplitudes{}), std::runtime_error,
                     "Error: state vector dimensions do not match");
    EXPECT_THROW_MSG(state_fidelity(zero, Amplitudes{1, 0, 0, 0}), std::runtime_error,
                     "Error: state vector dimensions do not match");

    // The density matrix of (|0> + |1>)/sqrt(2); its overlap with |0> is its top left entry, 0.5.
    const DensityRows plus{{0.5, 0.5}, {0.5, 0.5}};
    EXPECT_NEAR(state_fidelity(zero, plus), 0.5, 1e-15);
    EXPECT_NEAR(state_fidelity(plus, zero), 0.5, 1e-15);
    // One row of two entries is also not square, and the vector has three entries, so this fixes
    // the order: the minimum dimension is reported before squareness and before the mismatch.
    EXPECT_THROW_MSG(state_fidelity(DensityRows{{1, 0}}, Amplitudes{1, 0, 0}), std::runtime_error,
                     "Error: density matrix dimension must be at least 2");
    EXPECT_THROW_MSG(state_fidelity(zero, DensityRows{{1, 0}, {0}}), std::runtime_error,
                     "Error: density matrix must be square");
    EXPECT_THROW_MSG(state_fidelity(Amplitudes{1, 0, 0, 0}, plus), std::runtime_error,
                     "Error: state vector and density matrix dimensions do not match");
    // The identity is Hermitian with positive eigenvalues, but its trace is 2.
    EXPECT_THROW_MSG(state_fidelity(zero, DensityRows{{1, 0}, {0, 1}}), std::runtime_error,
                     "Error: state vector or density matrix is invalid");

    const DensityRows p0{{1, 0}, {0, 0}}, mixed{{0.5, 0}, {0, 0.5}};
    EXPECT_NEAR(state_fidelity(p0, mixed), 0.5, 1e-12);
    EXPECT_THROW_MSG(state_fidelity(p0, DensityRows{{1, 0, 0}, {0, 0, 0}, {0, 0, 0}}), std::runtime_error,
                     "Error: density matrix dimensions do not match");
    // The trace is off by 2e-8, twice the tolerance of 1e-8; the last line of this test is off by
    // half of it and must pass.
    EXPECT_THROW_MSG(state_fidelity(p0, DensityRows{{1 + 2e-8, 0}, {0, 0}}), std::runtime_error,
                     "Error: density matrix is invalid");
    EXPECT_NO_THROW(state_fidelity(p0, DensityRows{{1 + 0.5e-8, 0}, {0, 0}}));
}

// Validity checks at the 1e-8 tolerance, each failing one rule.
TEST(Fidelity, NonFiniteDensityMatricesGiveNaN)
{
    // Without validation a NaN or infinite entry gives NaN, never a valid-looking 0.
    const DensityRows good = {{1.0, 0.0}, {0.0, 0.0}};
    // Both non-finite values are tried with the bad matrix as first and as second argument, since
    // the two need not be treated alike inside. With validation on, the same matrix is an error
    // instead of a NaN.
    for (const double bad_value : {std::nan(""), double(INFINITY)}) {
        const DensityRows bad = {{bad_value, 0.0}, {0.0, 1.0}};
        EXPECT_TRUE(std::isnan(state_fidelity(good, bad, false)));
        EXPECT_TRUE(std::isnan(state_fidelity(bad, good, false)));
        EXPECT_THROW_MSG(state_fidelity(good, bad, true), std::runtime_error, "Error: density matrix is invalid");
    }
    EXPECT_TRUE(std::isnan(state_fidelity(Amplitudes{std::nan(""), 0.0}, good, false)));
}

TEST(Fidelity, DensityValidityRules)
{
    const DensityRows p0{{1, 0}, {0, 0}};
    const cd i(0, 1);
    // The first matrix is Hermitian with trace 1, so its eigenvalue alone rejects it; the third is
    // wrong in its trace by ten times the tolerance. In the last, the conjugate of 0.5i is -0.5i,
    // so equal off-diagonal entries are not Hermitian, which a comparison of real parts would
    // miss.
    for (const DensityRows& bad : {DensityRows{{1.5, 0}, {0, -0.5}},        // eigenvalue -0.5
                                   DensityRows{{0.5, 0.1}, {0.3, 0.5}},     // not Hermitian
                                   DensityRows{{0.5, 0}, {0, 0.5 + 1e-7}},  // trace
                                   DensityRows{{0.5, 0.5 * i}, {0.5 * i, 0.5}}}) // anti-Hermitian part
        EXPECT_THROW_MSG(state_fidelity(p0, bad), std::runtime_error, "Error: density matrix is invalid");
    EXPECT_NO_THROW(state_fidelity(p0, DensityRows{{1 + 1e-9, 0}, {0, -1e-9}})); // -1e-9 >= -1e-8
}

// --- Hellinger ---------------------------------------------------------------------------

TEST(Hellinger, ClosedFormsIntAndStringKeys)
{
    using IntDist = std::unordered_map<std::int64_t, double>;
    using StrDist = std::unordered_map<std::string, double>;
    // Without a shared key the overlap sum is 0, which gives the largest distance, 1, and fidelity
    // 0.
    EXPECT_DOUBLE_EQ(hellinger_distance(IntDist{{0, 1}}, IntDist{{1, 1}}), 1.0);
    EXPECT_DOUBLE_EQ(hellinger_fidelity(IntDist{{0, 1}}, IntDist{{1, 1}}), 0.0);
    EXPECT_DOUBLE_EQ(hellinger_distance(StrDist{{"a", 0.3}, {"b", 0.7}}, StrDist{{"a", 0.3}, {"b", 0.7}}), 0.0);
    // The overlap is sqrt(1 * 0.5) = 0.7071, so the distance is sqrt(0.2929) = 0.5412. The
    // fidelity is (1 - d^2)^2, the overlap squared: 0.5.
    const double d = std::sqrt(1 - std::sqrt(0.5));
    EXPECT_NEAR(hellinger_distance(IntDist{{0, 1}}, IntDist{{0, 0.5}, {1, 0.5}}), d, 1e-15);
    EXPECT_NEAR(hellinger_fidelity(IntDist{{0, 1}}, IntDist{{0, 0.5}, {1, 0.5}}), 0.5, 1e-15);
    EXPECT_NEAR(hellinger_fidelity(StrDist{{"00", 1}}, StrDist{{"00", 0.5}, {"11", 0.5}}), 0.5, 1e-15);

    // General closed form: 1 - sum sqrt(p q) = d^2, with keys on one side only.
    const IntDist p{{0, 0.1}, {1, 0.2}, {5, 0.7}}, q{{1, 0.6}, {5, 0.3}, {9, 0.1}};
    // Keys 0 and 9 are each in one map and add nothing. Keys 1 and 5 give 0.3464 + 0.4583 =
    // 0.8047, a distance of about 0.442, the same in either argument order.
    const double bc = std::sqrt(0.2 * 0.6) + std::sqrt(0.7 * 0.3);
    EXPECT_NEAR(hellinger_distance(p, q), std::sqrt(1 - bc), 1e-14);
    EXPECT_NEAR(hellinger_distance(q, p), std::sqrt(1 - bc), 1e-14);

    // Within 1e-6 the values are divided by their sum.
    EXPECT_NEAR(hellinger_distance(IntDist{{0, 1.0000005}}, IntDist{{0, 1}}), 0.0, 1e-15);
}

TEST(Hellinger, MessagesAndOrderOfChecks)
{
    using IntDist = std::unordered_map<std::int64_t, double>;
    const IntDist ok{{0, 1}};
    EXPECT_THROW_MSG(hellinger_distance(IntDist{{0, 1.000002}}, ok), std::runtime_error,
                     "Error:\n\t<Code Pos> Analysis hellinger_distance\n\t<Request> Probability values'sum should be 1\n"
                     "\t<Problem> Here, the probability values'sum of p is not 1 using +- 1e-6 as tolerance \n");
    // The fidelity reports its error under the name hellinger_distance. The text for q begins with
    // a line break, the one for p above does not; the comparison texts keep that difference.
    EXPECT_THROW_MSG(hellinger_fidelity(ok, IntDist{{0, 0.5}}), std::runtime_error,
                     "\nError:\n\t<Code Pos> Analysis hellinger_distance\n\t<Request> Probability values'sum should be 1\n"
                     "\t<Problem> Here, the probability values'sum of q is not 1 using +- 1e-6 as tolerance \n");
    // p's negative value is reported before q's wrong sum.
    EXPECT_THROW_MSG(hellinger_distance(IntDist{{0, 1.5}, {1, -0.5}}, IntDist{{0, 3}}), std::runtime_error,
                     "\nError: \t<Code Pos> Analysis hellinger_distance\n"
                     "\t<Requestment>Probability vals should be no negative.\n"
                     "\t<Problem> Here be negative numbers in the first input probability distribution.\n");
    // These values sum to 1, so the negative entry is the sole reason for the error.
    EXPECT_THROW_MSG(hellinger_distance(ok, IntDist{{0, 1.5}, {1, -0.5}}), std::runtime_error,
                     M::kHellingerNegativeQ);
    // Two empty maps sum to 0 and are reported as a wrong sum of p, not as equal distributions.
    EXPECT_THROW_MSG(hellinger_distance(IntDist{}, IntDist{}), std::runtime_error, M::kHellingerSumP);
    // NaN < 0 is false, so a NaN is not reported as negative; it has to be caught by the sum
    // check, where a plain "difference > tolerance" would also be false.
    EXPECT_THROW_MSG(hellinger_distance(IntDist{{0, std::nan("")}}, ok), std::runtime_error, M::kHellingerSumP);
}

// --- KL divergence -----------------------------------------------------------------------

TEST(KLDivergence, DiscreteValuesAndMessages)
{
    // The terms are 0.5 ln 2 = 0.3466 and 0.5 ln(2/3) = -0.2027, together 0.1438: single terms may
    // be negative though the divergence is not.
    EXPECT_NEAR(KL_divergence({0.5, 0.5}, {0.25, 0.75}), 0.5 * std::log(2.0) + 0.5 * std::log(2.0 / 3.0), 1e-15);
    EXPECT_DOUBLE_EQ(KL_divergence({0.5, 0.5}, {0.5, 0.5}), 0.0);
    // q may put mass where p has none; the extra entries of a longer q are ignored.
    EXPECT_NEAR(KL_divergence({0.5, 0.5, 0}, {0.25, 0.25, 0.5}), std::log(2.0), 1e-15);
    EXPECT_NEAR(KL_divergence({1.0}, {1.0, 0.0}), 0.0, 1e-15);
    // p with mass where q has none: the divergence is infinite.
    EXPECT_EQ(KL_divergence({0.5, 0.5}, {1.0, 0.0}), std::numeric_limits<double>::infinity());

    // The position in the message counts from 0, so "1th" is the second entry.
    EXPECT_THROW_MSG(KL_divergence({1.5, -0.5}, {0.5, 0.5}), std::runtime_error,
                     "Error:\n\t<Code Pos> Analysis KL_divergence\n\t<Request> Probability values should not be negative\n"
                     "\t<Problem> Here, the 1th probability value of p is negative\n");
    EXPECT_THROW_MSG(KL_divergence({0.5, 0.5}, {1.5, -0.5}), std::runtime_error,
                     std::string(M::kKLNegativeHead) + "1" + M::kKLNegativeTailQ);
    EXPECT_THROW_MSG(KL_divergence({0.5, 0.6}, {0.5, 0.5}), std::runtime_error,
                     "Error:\n\t<Code Pos> Analysis KL_divergence\n\t<Request> Probability values'sum should be 1\n"
                     "\t<Problem> Here, the probability values'sum of p is not 1 using +- 1e-6 as tolerance \n");
    EXPECT_THROW_MSG(KL_divergence({0.5, 0.5}, {0.5, 0.4}), std::runtime_error, M::kKLSumQ);
    // The single entry of q sums to 1, so the length is what is refused: p's second entry has no
    // partner. A longer q is accepted, as above.
    EXPECT_THROW_MSG(KL_divergence({0.5, 0.5}, {1.0}), std::runtime_error, M::kKLShorterQ);
    EXPECT_THROW_MSG(KL_divergence({std::nan(""), 1.0}, {0.5, 0.5}), std::runtime_error, M::kKLSumP);
}

namespace {
// Captures by copy, so the returned function stays valid after mu and sigma are gone. sigma must
// be positive.
std::function<double(double)> gaussian(double mu, double sigma)
{
    return [=](double x) {
        const double z = (x - mu) / sigma;
        return std::exp(-0.5 * z * z) / (sigma * std::sqrt(2 * M_PI));
    };
}
} // namespace

TEST(KLDivergence, ContinuousGaussiansMatchAnalyticValue)
{
    // KL(N(m1, s1) || N(m2, s2)) = ln(s2/s1) + (s1^2 + (m1-m2)^2) / (2 s2^2) - 1/2. Over
    // [-12, 12] the truncated tails weigh below 1e-20; the left Riemann sum of a smooth
    // integrand that vanishes at both ends errs far below 1e-9 at dx = 1e-3.
    const double m1 = 0.3, s1 = 0.8, m2 = -0.4, s2 = 1.3;
    // With these numbers ln(1.3/0.8) = 0.4855 and 1.13/3.38 = 0.3343, so the value is about
    // 0.3198. The means and widths differ, so swapping p and q would change it.
    const double exact = std::log(s2 / s1) + (s1 * s1 + (m1 - m2) * (m1 - m2)) / (2 * s2 * s2) - 0.5;
    EXPECT_NEAR(KL_divergence(gaussian(m1, s1), gaussian(m2, s2), -12, 12, 1e-3), exact, 1e-9);
    // Equal densities make every logarithm 0, so neither the coarse step nor the cut at 5 sigma
    // matters.
    EXPECT_NEAR(KL_divergence(gaussian(0, 1), gaussian(0, 1), -5, 5, 1e-2), 0.0, 1e-15);
}

TEST(KLDivergence, ContinuousGuardsAndMessages)
{
    // Counts evaluations to show that an interval of zero length returns 0 without calling either
    // density.
    int calls = 0;
    auto counted = [&](double) { ++calls; return 1.0; };
    EXPECT_EQ(KL_divergence(counted, counted, 1.0, 1.0, 1e-4), 0.0);
    EXPECT_EQ(calls, 0);

    int p_calls = 0;
    auto p = [&](double) { ++p_calls; return 1.0; };
    EXPECT_THROW_MSG(KL_divergence(p, [](double) { return -1.0; }, 0, 1, 0.1), std::runtime_error,
                     "Error:\n\t<Code Pos> Analysis KL_divergence\n\t<Request> Probability values should not be negative\n"
                     "\t<Problem> Here, generate a negative probability value by probability density function q \n");
    // One call means p was evaluated at the first point before q, and q's negative value ended the
    // sum there.
    EXPECT_EQ(p_calls, 1);
    EXPECT_THROW_MSG(KL_divergence([](double) { return -1.0; }, p, 0, 1, 0.1), std::runtime_error,
                     M::kKLNegativeDensityP);

    // Empty function objects, non-terminating steps and non-finite densities are refused.
    EXPECT_THROW_MSG(KL_divergence(nullptr, p, 0, 1, 0.1), std::runtime_error, "bad function call");
    EXPECT_THROW_MSG(KL_divergence(p, nullptr, 0, 1, 0.1), std::runtime_error, "bad function call");
    // A zero or negative step cannot move x up to the end of the interval, and a NaN step makes
    // every comparison false.
    for (double dx : {0.0, -0.1, std::nan("")})
        EXPECT_THROW_MSG(KL_divergence(p, p, 0, 1, dx), std::invalid_argument, M::kKLBadStep);
    EXPECT_THROW_MSG(KL_divergence(p, p, 0, INFINITY, 0.1), std::invalid_argument, M::kKLBadStep);
    // Doubles near 1e20 are 16384 apart, so adding 1e-4 leaves x unchanged. The count would be far
    // too large as well, so this also fixes that the step is checked before the count.
    EXPECT_THROW_MSG(KL_divergence(p, p, 1e20, 2e20, 1e-4), std::invalid_argument, M::kKLBadStep);
    // A NaN bound is refused, not read as an empty interval.
    for (auto [a, b] : {std::pair{std::nan(""), 1.0}, std::pair{0.0, std::nan("")}})
        EXPECT_THROW_MSG(KL_divergence(p, p, a, b, 0.1), std::invalid_argument, M::kKLBadStep);
    // A step count that cannot finish is refused before the first call, naming the count.
    p_calls = 0;
    // From the lower bound 0 a step of 1e-20 does move x, so it is the count, 1 / 1e-20 = 1e20,
    // that is refused, printed here in full digits.
    EXPECT_THROW_MSG(KL_divergence(p, p, 0, 1, 1e-20), std::invalid_argument,
                     std::string(M::kKLTooManyStepsHead) + "100000000000000000000" + M::kKLTooManyStepsTail);
    EXPECT_THROW_MSG(KL_divergence(p, p, 0, 1e308, 1), std::invalid_argument,
                     std::string(M::kKLTooManyStepsHead) + "1e+308" + M::kKLTooManyStepsTail);
    // The width 2e308 exceeds the largest double and becomes infinite, so the message says "inf"
    // although the true quotient is 2e8.
    EXPECT_THROW_MSG(KL_divergence(p, p, -1e308, 1e308, 1e300), std::invalid_argument,
                     std::string(M::kKLTooManyStepsHead) + "inf" + M::kKLTooManyStepsTail);
    EXPECT_EQ(p_calls, 0);
    // The bound itself runs: 10^8 steps is the largest count accepted.
    EXPECT_THROW_MSG(KL_divergence(p, p, 0, 1e8 + 1, 1), std::invalid_argument,
                     std::string(M::kKLTooManyStepsHead) + "100000001" + M::kKLTooManyStepsTail);
    // A NaN is not below 0 and would pass the sign check, so non-finite densities have messages of
    // their own, one for p and one for q.
    EXPECT_THROW_MSG(KL_divergence([](double) { return std::nan(""); }, p, 0, 1, 0.1), std::runtime_error,
                     M::kKLNonFiniteDensityP);
    EXPECT_THROW_MSG(KL_divergence(p, [](double) { return INFINITY; }, 0, 1, 0.1), std::runtime_error,
                     M::kKLNonFiniteDensityQ);
}

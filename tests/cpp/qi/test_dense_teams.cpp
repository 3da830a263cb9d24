// Dense results of selvang the same to the last bit whatever the team: a Kraus channel applied to
// a density matrix (its slabs of output rows and the stacks of its operators, or for large
// outputs its (operator, slab) tasks, tiles and groups of operators) and the fidelity
// of two density matrices (its decompositions side by side, the slabs of its products), each
// computed under teams of 1, 2, 3 and every processor a team may take, and each against a
// dense reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <complex>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Dense>
#include <omp.h>

#include "Core/Platform/KernelThreads.hpp"
#include "QuantumInformation/Analysis.hpp"
#include "QuantumInformation/ChannelConversions.hpp"
#include "QuantumInformation/DensityMatrix.hpp"
#include "QuantumInformation/Kraus.hpp"
#include "TeamProcessors.hpp"

using namespace Zorvath::QuantumInformation;
using cd = std::complex<double>;
using Dense = Eigen::MatrixXcd;
using Ops = std::vector<Dense>;

namespace {

Dense random_dense(Eigen::Index r, Eigen::Index c, std::mt19937_64& rng)
{
    std::normal_distribution<double> nd;
    Dense m(r, c);
    for (Eigen::Index j = 0; j < c; ++j)
        for (Eigen::Index i = 0; i < r; ++i)
            m(i, j) = {nd(rng), nd(rng)};
    return m;
}

// The teams: 1 to 4 and all the processors a team may take (those above it left out).
std::vector<int> teams()
{
    const int p = zv_test::team_processors();
    std::set<int> t{1, std::min(2, p), std::min(3, p), std::min(4, p), p};
    return {t.begin(), t.end()};
}

// f() computed by a fresh thread whose team is `threads` (its OpenMP count, and as many
// processors taken as free).
template <class F>
auto under_team(int threads, F f)
{
    decltype(f()) out{};
    std::thread([&] {
        omp_set_num_threads(threads);
        Zorvath::assume_free_processors(threads);
        out = f();
        Zorvath::assume_free_processors(0);
    }).join();
    return out;
}

std::vector<cd> entries(const Dense& m) { return std::vector<cd>(m.data(), m.data() + m.size()); }

struct KrausCase {
    const char* name;
    int output, input, operators;
    bool distinct_right;
};

void PrintTo(const KrausCase& c, std::ostream* os) { *os << c.name; }

class DenseTeams : public testing::TestWithParam<KrausCase> {};

TEST_P(DenseTeams, KrausEvolutionSameBitsWhateverTheTeam)
{
    const KrausCase& c = GetParam();
    std::mt19937_64 rng(31);
    Ops left, right;
    for (int i = 0; i < c.operators; ++i)
        left.push_back(random_dense(c.output, c.input, rng) / std::sqrt(double(c.operators * c.input)));
    if (c.distinct_right)
        for (int i = 0; i < c.operators; ++i)
            right.push_back(random_dense(c.output, c.input, rng) / std::sqrt(double(c.operators * c.input)));
    const Kraus k = c.distinct_right ? Kraus(left, right) : Kraus(left);
    const Dense a = random_dense(c.input, c.input, rng);
    Dense rho = a * a.adjoint();
    rho /= rho.trace();
    const DensityMatrix state(rho);
    // sum_i R_i rho L_i^dagger, term by term.
    Dense want = Dense::Zero(c.output, c.output);
    for (int i = 0; i < c.operators; ++i)
        want += (c.distinct_right ? right : left)[std::size_t(i)] * rho * left[std::size_t(i)].adjoint();
    std::vector<cd> first;
    for (const int t : teams()) {
        SCOPED_TRACE(t);
        const Dense out = under_team(t, [&] { return k.evolve(state).to_dense(); });
        const Dense top = out.topLeftCorner(c.output, c.output);
        EXPECT_LE((top - want).cwiseAbs().maxCoeff(), 1e-14 * std::max(1.0, want.cwiseAbs().maxCoeff()));
        if (first.empty())
            first = entries(out);
        else
            EXPECT_TRUE(entries(out) == first) << "bits differ from one thread's";
    }
}

INSTANTIATE_TEST_SUITE_P(Kraus, DenseTeams,
                         testing::Values(KrausCase{"FourOn6Qubits", 64, 64, 4, false},
                                         // More operators than a group holds (16).
                                         KrausCase{"TwentyOn6QubitsBothLists", 64, 64, 20, true},
                                         KrausCase{"ThreeOn7Qubits", 128, 128, 3, false},
                                         // Slabs of the input and the output differ in number and width.
                                         KrausCase{"NarrowOutput", 48, 128, 5, true},
                                         // More operators than one product with rho stacks (16 here),
                                         // in two slabs of output rows.
                                         KrausCase{"SeventeenFrom9QubitsTo4", 16, 512, 17, true},
                                         // Work for threads, but fewer output rows than a slab.
                                         KrausCase{"FourRowsOf9Qubits", 4, 512, 3, true},
                                         // 256 output rows and more: tiles, in groups of 16 operators.
                                         KrausCase{"TwentyFrom4QubitsTo8", 256, 16, 20, true},
                                         // Slabs of whole operators on a small team, the tiles on a large one.
                                         KrausCase{"FourOn8Qubits", 256, 256, 4, false},
                                         // Slabs of an odd number of rows (33 on a team of 3).
                                         KrausCase{"FiveFrom7QubitsTo99", 99, 128, 5, true},
                                         // One slab of a few rows, whatever the team.
                                         KrausCase{"ThreeRowsOf9Qubits", 3, 512, 3, true}),
                         [](const testing::TestParamInfo<KrausCase>& i) { return std::string(i.param.name); });

// The operator sum in the order of the tiled form every output size used before the row
// slabs: R_i rho in column slabs of 32 (64 from 128 input rows), then (R_i rho) L_i^dagger
// added tile by tile (32 x 32) in the operators' order. Eigen adds a small product, or one of
// a single result row or column, in another order than a general product, so the row slabs
// keep these bits only where no product of either form is of that kind.
Dense tiled_kraus_sum(const Ops& left, const Ops& right, const Dense& rho)
{
    const Eigen::Index o = left[0].rows(), n = left[0].cols();
    const Eigen::Index slab = n >= 128 ? 64 : 32, tile = 32;
    Dense out = Dense::Zero(o, o);
    for (std::size_t i = 0; i < left.size(); ++i) {
        Dense first(o, n);
        for (Eigen::Index j = 0; j < n; j += slab)
            first.middleCols(j, std::min(slab, n - j)).noalias() = right[i] * rho.middleCols(j, std::min(slab, n - j));
        for (Eigen::Index c = 0; c < o; c += tile)
            for (Eigen::Index r = 0; r < o; r += tile) {
                const Eigen::Index h = std::min(tile, o - r), w = std::min(tile, o - c);
                out.block(r, c, h, w).noalias() += first.middleRows(r, h) * left[i].middleRows(c, w).adjoint();
            }
    }
    return out;
}

class KrausTiledBits : public testing::TestWithParam<KrausCase> {};

TEST_P(KrausTiledBits, BelowTheTilesSameBitsAsTheTiledOrder)
{
    const KrausCase& c = GetParam();
    std::mt19937_64 rng(47);
    Ops left, right;
    for (int i = 0; i < c.operators; ++i)
        left.push_back(random_dense(c.output, c.input, rng) / std::sqrt(double(c.operators * c.input)));
    for (int i = 0; i < c.operators; ++i)
        right.push_back(c.distinct_right ? Dense(random_dense(c.output, c.input, rng) /
                                                 std::sqrt(double(c.operators * c.input)))
                                         : left[std::size_t(i)]);
    const Kraus k = c.distinct_right ? Kraus(left, right) : Kraus(left);
    const Dense a = random_dense(c.input, c.input, rng);
    Dense rho = a * a.adjoint();
    rho /= rho.trace();
    const DensityMatrix state(rho);
    const Dense want = under_team(1, [&] { return tiled_kraus_sum(left, right, rho); });
    for (const int t : teams()) {
        SCOPED_TRACE(t);
        const Dense out = under_team(t, [&] { return k.evolve(state).to_dense(); });
        EXPECT_TRUE(entries(out.topLeftCorner(c.output, c.output)) == entries(want)) << "bits differ from the tiled order's";
    }
}

INSTANTIATE_TEST_SUITE_P(Kraus, KrausTiledBits,
                         testing::Values(KrausCase{"SeventeenOn6Qubits", 64, 64, 17, true},
                                         // One output row (a trace): products of one row.
                                         KrausCase{"FiveTo1Row", 1, 64, 5, true},
                                         // A last tile of one row and column.
                                         KrausCase{"FiveTo33Rows", 33, 16, 5, false},
                                         // Work for threads, slabs of 8 output rows times 4 columns: small products.
                                         KrausCase{"TwoHundredFrom2QubitsTo6", 64, 4, 200, true},
                                         KrausCase{"FiveOn2Qubits", 4, 4, 5, false},
                                         KrausCase{"NineFrom8QubitsTo255Rows", 255, 256, 9, true},
                                         // From 256 rows on, a last tile of one row: the slabs of a small
                                         // team would make a general product of it.
                                         KrausCase{"ThreeFrom5QubitsTo257Rows", 257, 32, 3, true}),
                         [](const testing::TestParamInfo<KrausCase>& i) { return std::string(i.param.name); });

DensityRows rows_of(const Dense& m)
{
    DensityRows r(std::size_t(m.rows()), std::vector<cd>(std::size_t(m.cols())));
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        for (Eigen::Index j = 0; j < m.cols(); ++j)
            r[std::size_t(i)][std::size_t(j)] = m(i, j);
    return r;
}

// G G^dagger / tr, and G scaled the same way: a state with a known factor.
struct Factored {
    Dense g, rho;
};

Factored factored(Eigen::Index d, Eigen::Index rank, std::mt19937_64& rng)
{
    Factored f;
    f.g = random_dense(d, rank, rng);
    f.g /= f.g.norm();
    f.rho = f.g * f.g.adjoint();
    return f;
}

// The fidelity of G1 G1^dagger and G2 G2^dagger: the squared sum of the singular values of
// G1^dagger G2, which are those of sqrt(rho1) sqrt(rho2), without a square root of a
// rounded eigenvalue on the way.
double factored_fidelity(const Factored& a, const Factored& b)
{
    const double s = Eigen::JacobiSVD<Dense>(a.g.adjoint() * b.g).singularValues().sum();
    return s * s;
}

struct FidelityCase {
    const char* name;
    int side, rank1, rank2;
    bool graded = false; // the first state's columns scaled 1, 1e-2, 1e-4, 1e-5 (eigenvalues down to ~1e-10):
                         // its factor is refined in extended precision
};

void PrintTo(const FidelityCase& c, std::ostream* os) { *os << c.name; }

class DenseTeamsFidelity : public testing::TestWithParam<FidelityCase> {};

TEST_P(DenseTeamsFidelity, SameBitsWhateverTheTeamAndTheFactoredValue)
{
    const FidelityCase& c = GetParam();
    std::mt19937_64 rng(11 + c.side + c.rank1);
    Factored a = factored(c.side, c.rank1, rng);
    if (c.graded) {
        for (int k = 0; k < a.g.cols(); ++k)
            a.g.col(k) *= std::pow(10.0, -2.0 * std::min(k, 2) - (k >= 3 ? 1.0 : 0.0));
        a.g /= a.g.norm();
        a.rho = a.g * a.g.adjoint();
    }
    const Factored b = factored(c.side, c.rank2, rng);
    const DensityRows r1 = rows_of(a.rho), r2 = rows_of(b.rho);
    const double want = factored_fidelity(a, b);
    double first = -1.0;
    for (const int t : teams()) {
        SCOPED_TRACE(t);
        const double f = under_team(t, [&] { return state_fidelity(r1, r2); });
        EXPECT_NEAR(f, want, 1e-13);
        // The fidelity is symmetric.
        EXPECT_NEAR(under_team(t, [&] { return state_fidelity(r2, r1); }), want, 1e-13);
        if (first < 0)
            first = f;
        else
            EXPECT_EQ(f, first) << "bits differ from one thread's";
    }
}

INSTANTIATE_TEST_SUITE_P(Fidelity, DenseTeamsFidelity,
                         testing::Values(FidelityCase{"Full128", 128, 128, 128}, FidelityCase{"Full256", 256, 256, 256},
                                         FidelityCase{"PureAndFull", 256, 1, 256},
                                         FidelityCase{"FullAndPure", 256, 256, 1}, FidelityCase{"TwoPure", 256, 1, 1},
                                         FidelityCase{"LowRanks", 256, 3, 5},
                                         FidelityCase{"HalfRankAndFull", 256, 100, 256},
                                         FidelityCase{"Small", 16, 16, 3},
                                         FidelityCase{"GradedAndHalfRank", 256, 4, 128, true}),
                         [](const testing::TestParamInfo<FidelityCase>& i) { return std::string(i.param.name); });

// Matrices that are not positive semidefinite (no validation) take the square roots of the
// singular value decomposition, on any team with the same bits.
TEST(DenseTeamsFidelityIndefinite, SameBitsWhateverTheTeamAndTheSvdValue)
{
    std::mt19937_64 rng(3);
    const int d = 128;
    const Dense h = random_dense(d, d, rng);
    const Dense indefinite = (h + h.adjoint()) / (2.0 * double(d));
    const Factored b = factored(d, d, rng);
    const auto svd_sqrt = [](const Dense& m) {
        const Eigen::JacobiSVD<Dense> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
        return Dense(svd.matrixU() * svd.singularValues().cwiseSqrt().asDiagonal() * svd.matrixV().adjoint());
    };
    const double s = Eigen::JacobiSVD<Dense>(svd_sqrt(indefinite) * svd_sqrt(b.rho)).singularValues().sum();
    const DensityRows r1 = rows_of(indefinite), r2 = rows_of(b.rho);
    double first = -1.0;
    for (const int t : teams()) {
        SCOPED_TRACE(t);
        const double f = under_team(t, [&] { return state_fidelity(r1, r2, false); });
        EXPECT_NEAR(f, s * s, 1e-10 * s * s);
        if (first < 0)
            first = f;
        else
            EXPECT_EQ(f, first) << "bits differ from one thread's";
    }
}

} // namespace

namespace {

// The VmFlags of the mapping holding `p` in /proc/self/smaps ("" when not found).
std::string mapping_flags(const void* p)
{
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
            inside = at >= lo && at < hi;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0)
            return line;
    }
    return "";
}

// A channel matrix of hundreds of megabytes is written first into fresh memory: its block is
// advised for huge pages, without which the page faults of a 6-qubit Choi matrix (256 MB) cost
// more than its entries' work.
TEST(ChannelValues, FreshBlocksAreAdvisedForHugePages)
{
    std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string mode;
    if (!std::getline(thp, mode) || mode.find("[never]") != std::string::npos)
        GTEST_SKIP() << "no transparent huge pages here";
    const ChannelValues big = fresh_values(std::uint64_t(1) << 21); // 32 MB
    EXPECT_NE(mapping_flags(big.data() + big.size() / 2).find(" hg"), std::string::npos)
        << mapping_flags(big.data() + big.size() / 2);
    EXPECT_TRUE(std::all_of(big.begin(), big.end(), [](const cd& z) { return z == cd(0.0, 0.0); }));
    const ChannelValues copy = values_of(ChannelMatrix::all_stored(1024, 2048, fresh_values(1024 * 2048), MatrixType::GENERAL));
    EXPECT_NE(mapping_flags(copy.data() + copy.size() / 2).find(" hg"), std::string::npos);
}

} // namespace

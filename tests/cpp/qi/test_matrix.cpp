// Map-backed complex matrix: shape tags, equality and arithmetic against dense Eigen references.
#include <gtest/gtest.h>

#include <complex>
#include <cstdlib>
#include <new>
#include <string>
#include <random>
#include <tuple>

#include <unistd.h>

#include "QuantumInformation/Matrix.hpp"
#include "QuantumInformation/Messages.hpp"
#include "TestUtil.hpp"

using namespace Zorvath::QuantumInformation;
using cd = std::complex<double>;
using CMatrix = Matrix<cd>;

namespace {

Eigen::MatrixXcd random_dense(Eigen::Index r, Eigen::Index c, std::mt19937_64& rng)
{
    std::normal_distribution<double> nd;
    Eigen::MatrixXcd m(r, c);
    for (Eigen::Index i = 0; i < r; ++i)
        for (Eigen::Index j = 0; j < c; ++j)
            m(i, j) = {nd(rng), nd(rng)};
    return m;
}

// Every entry inside the sizes equals the dense reference within `tol`.
void expect_matches(const CMatrix& m, const Eigen::MatrixXcd& ref, double tol = 1e-12)
{
    ASSERT_EQ(m.row_total(), static_cast<std::uint64_t>(ref.rows()));
    ASSERT_EQ(m.col_total(), static_cast<std::uint64_t>(ref.cols()));
    for (Eigen::Index i = 0; i < ref.rows(); ++i)
        for (Eigen::Index j = 0; j < ref.cols(); ++j)
            EXPECT_LT(std::abs(m.at(i, j) - ref(i, j)), tol) << "entry (" << i << ", " << j << ")";
}

// Textbook Kronecker product: (A (x) B)(i*rb + k, j*cb + l) = A(i, j) B(k, l).
Eigen::MatrixXcd kron(const Eigen::MatrixXcd& a, const Eigen::MatrixXcd& b)
{
    Eigen::MatrixXcd out(a.rows() * b.rows(), a.cols() * b.cols());
    for (Eigen::Index i = 0; i < a.rows(); ++i)
        for (Eigen::Index j = 0; j < a.cols(); ++j)
            for (Eigen::Index k = 0; k < b.rows(); ++k)
                for (Eigen::Index l = 0; l < b.cols(); ++l)
                    out(i * b.rows() + k, j * b.cols() + l) = a(i, j) * b(k, l);
    return out;
}

std::size_t stored_count(const CMatrix& m)
{
    std::size_t n = 0;
    for (const auto& row : m.data())
        n += row.second.size();
    return n;
}

} // namespace

// --- random matrices against Eigen -------------------------------------------------------

struct ShapeCase {
    int seed, r, k, c; // A is r x k, B is k x c
};

// Sets the entry count above which matrices keep their entries in the maps, for one scope.
struct DenseBlockLimit {
    explicit DenseBlockLimit(std::uint64_t entries) : saved(CMatrix::dense_block_limit())
    {
        CMatrix::set_dense_block_limit(entries);
    }
    ~DenseBlockLimit() { CMatrix::set_dense_block_limit(saved); }
    std::uint64_t saved;
};

void check_arithmetic(const ShapeCase& p, bool maps);

class MatrixArithmetic : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(MatrixArithmetic, MatchesDenseReference)
{
    const ShapeCase p = GetParam();
    for (const bool maps : {false, true}) {
        SCOPED_TRACE(std::string("seed ") + std::to_string(p.seed) +
                     (maps ? ", entries in the maps" : ", dense block"));
        const DenseBlockLimit limit(maps ? 0 : kDenseBlockMaxEntries);
        check_arithmetic(p, maps);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeded, MatrixArithmetic,
                         ::testing::Values(ShapeCase{1, 2, 2, 2}, ShapeCase{2, 4, 4, 4}, ShapeCase{3, 3, 5, 2},
                                           ShapeCase{4, 1, 4, 3}, ShapeCase{5, 5, 1, 5}, ShapeCase{6, 8, 8, 1}));

namespace {

// The matrix of `a` built entry by entry (resize, then set), with the tag of the dense
// constructor: under a block limit of 0 its entries live in the maps.
CMatrix written(const Eigen::MatrixXcd& a)
{
    CMatrix m;
    m.resize(std::uint64_t(a.rows()), std::uint64_t(a.cols()));
    for (Eigen::Index i = 0; i < a.rows(); ++i)
        for (Eigen::Index j = 0; j < a.cols(); ++j)
            m.set(std::uint64_t(i), std::uint64_t(j), a(i, j));
    m.set_matrix_type(CMatrix(a).matrix_type());
    return m;
}

} // namespace

void check_arithmetic(const ShapeCase& p, bool maps)
{
    std::mt19937_64 rng(p.seed);
    const Eigen::MatrixXcd a = random_dense(p.r, p.k, rng);
    const Eigen::MatrixXcd b = random_dense(p.k, p.c, rng);
    const CMatrix ma = maps ? written(a) : CMatrix(a);
    const CMatrix mb = maps ? written(b) : CMatrix(b);
    EXPECT_EQ(ma.block_is_matrix(), !maps);
    EXPECT_TRUE(ma == CMatrix(a));

    const CMatrix prod = ma.matrix_multply_on_left(mb);
    expect_matches(prod, a * b);
    EXPECT_EQ(prod.matrix_type(), MatrixType::GENERAL);
    EXPECT_EQ(stored_count(prod), static_cast<std::size_t>(p.r * p.c));

    const CMatrix kr = ma.tensor(mb);
    expect_matches(kr, kron(a, b));
    EXPECT_EQ(kr.matrix_type(), MatrixType::GENERAL);

    expect_matches(ma.transpose(), a.transpose());
    expect_matches(ma.T(), a.transpose());
    EXPECT_EQ(ma.transpose().matrix_type(), MatrixType::GENERAL);
    expect_matches(ma.hermitian_conjugate(), a.adjoint());
    expect_matches(ma.adjoint(), a.adjoint());
    EXPECT_EQ(ma.adjoint().matrix_type(), ma.matrix_type());
    expect_matches(ma.conjugate(), a.conjugate());

    // L2 of a matrix is its largest singular value; trace sums i < dim() (the row count).
    const Eigen::JacobiSVD<Eigen::MatrixXcd> svd(a);
    EXPECT_NEAR(ma.L2().real(), svd.singularValues()(0), 1e-10);
    EXPECT_EQ(ma.L2().imag(), 0.0);
    cd tr = 0;
    for (int i = 0; i < p.r && i < p.k; ++i)
        tr += a(i, i);
    EXPECT_LT(std::abs(ma.trace() - tr), 1e-12);

    // Column stacking: entry (r, c) at c * rows + r.
    const Eigen::MatrixXcd flat = Eigen::Map<const Eigen::VectorXcd>(a.data(), a.size());
    expect_matches(ma.to_col_vector(), flat);
    expect_matches(ma.to_row_vector(), flat.transpose());

    // add/scale in place.
    CMatrix sum = maps ? written(a) : CMatrix(a);
    sum.add(CMatrix(a)).scale(cd(0.5, -1.0));
    expect_matches(sum, (a + a) * cd(0.5, -1.0));
    EXPECT_EQ(sum.matrix_type(), ma.matrix_type());
    expect_matches(ma.scaled(cd(0, 2)), a * cd(0, 2));
}

TEST(MatrixArithmetic, NormOfNonFiniteEntriesIsNaNOrInfinity)
{
    // The singular values of such a matrix are undefined: NaN in gives NaN out, an infinite
    // entry an infinite norm, the same every time.
    const double nan = std::nan("");
    for (int repeat = 0; repeat < 3; ++repeat) {
        Eigen::MatrixXcd a = Eigen::MatrixXcd::Identity(3, 3);
        a(1, 2) = cd(nan, 0.0);
        EXPECT_TRUE(std::isnan(CMatrix(a).L2().real()));
        a(1, 2) = cd(0.0, INFINITY);
        EXPECT_EQ(CMatrix(a).L2(), cd(INFINITY, 0.0));
        a(1, 2) = cd(INFINITY, nan);
        EXPECT_TRUE(std::isnan(CMatrix(a).L2().real()));
    }
}

TEST(MatrixArithmetic, VectorNormsAreEuclidean)
{
    std::mt19937_64 rng(77);
    const Eigen::VectorXcd v = random_dense(6, 1, rng);
    CMatrix col(v);
    col.set_matrix_type(MatrixType::COL_VECTOR);
    EXPECT_NEAR(col.L2().real(), v.norm(), 1e-12);
    const CMatrix row = col.hermitian_conjugate();
    EXPECT_EQ(row.matrix_type(), MatrixType::ROW_VECTOR);
    EXPECT_EQ(row.dim(), 6u);
    EXPECT_NEAR(row.L2().real(), v.norm(), 1e-12);
    EXPECT_EQ(row.hermitian_conjugate(), col);

    CMatrix c34;
    c34.resize(2, 1);
    c34.set(0, 0, 3.0);
    c34.set(1, 0, cd(0, 4));
    c34.set_matrix_type(MatrixType::COL_VECTOR);
    EXPECT_EQ(c34.L2(), cd(5, 0));
    EXPECT_EQ(CMatrix(Eigen::Matrix2cd{{3, 0}, {0, 4}}).L2(), cd(4, 0));
    EXPECT_EQ(CMatrix().L2(), cd(0, 0));
}

TEST(MatrixArithmetic, ProductSizeMismatchThrows)
{
    const CMatrix a(Eigen::MatrixXcd::Ones(2, 3));
    const CMatrix col(Eigen::MatrixXcd::Ones(3, 1));
    const CMatrix p = a.matrix_multply_on_left(col);
    EXPECT_EQ(p.row_total(), 2u);
    EXPECT_EQ(p.col_total(), 1u);
    EXPECT_THROW_MSG(a.matrix_multply_on_left(a), std::runtime_error,
                     "Error.\n\t<Code Pos> MatrixInterface matrix_multply_on_left\n"
                     "\t<Request> col_total() == other.row_total() \n"
                     "\t<Problem>Here,col_total() != other.row_total()\n");
}

TEST(MatrixArithmetic, KroneckerWithScalarAndBlocks)
{
    std::mt19937_64 rng(9);
    const Eigen::MatrixXcd b = random_dense(2, 3, rng);
    const CMatrix z(Eigen::MatrixXcd::Constant(1, 1, cd(2, -1)));
    const CMatrix out = z.tensor(CMatrix(b));
    expect_matches(out, b * cd(2, -1));
    EXPECT_EQ(out.matrix_type(), MatrixType::GENERAL);
    // scaled keeps the tag; set_block places by block coordinates.
    EXPECT_EQ(CMatrix(Eigen::Matrix2cd::Identity()).scaled(1.0).matrix_type(), MatrixType::IDENTITY);
    CMatrix big;
    big.resize(4, 6);
    big.set_block(1, 1, CMatrix(b));
    EXPECT_EQ(big.at(2, 3), b(0, 0));
    EXPECT_EQ(big.at(3, 5), b(1, 2));
    EXPECT_EQ(big.at(0, 0), cd(0));
}

TEST(MatrixArithmetic, TransposeAdjointAndHermitianTags)
{
    const CMatrix id(Eigen::Matrix2cd::Identity());
    EXPECT_NE(id.transpose(), id); // GENERAL against IDENTITY
    EXPECT_EQ(id.hermitian_conjugate(), id);

    const CMatrix row123(Eigen::RowVector3cd(1, 2, 3));
    const CMatrix t = row123.transpose();
    EXPECT_EQ(t.row_total(), 3u);
    EXPECT_EQ(t.col_total(), 1u);
    EXPECT_EQ(t.at(2, 0), cd(3));

    const cd i(0, 1);
    EXPECT_TRUE(CMatrix(Eigen::Matrix2cd{{1, i}, {-i, 1}}).is_hermitian());
    EXPECT_FALSE(CMatrix(Eigen::Matrix2cd{{1, i}, {i, 1}}).is_hermitian());
    CMatrix col(Eigen::Vector2cd(1, 0));
    col.set_matrix_type(MatrixType::COL_VECTOR);
    EXPECT_FALSE(col.is_hermitian());
    EXPECT_FALSE(CMatrix(Eigen::MatrixXcd::Zero(2, 3)).is_hermitian());

    // Only stored rows reach the adjoint; a missing row leaves its column absent.
    CMatrix sparse;
    sparse.resize(2, 2);
    sparse.set(1, 0, cd(1, 1));
    const CMatrix adj = sparse.hermitian_conjugate();
    EXPECT_EQ(adj.at(0, 1), cd(1, -1));
    EXPECT_EQ(adj.data().at(0).count(0), 0u);
}

TEST(MatrixArithmetic, VectorisationStacksColumns)
{
    const CMatrix m(Eigen::Matrix2cd{{1, 2}, {3, 4}});
    const CMatrix v = m.to_col_vector();
    EXPECT_EQ(v.matrix_type(), MatrixType::COL_VECTOR);
    expect_matches(v, Eigen::Vector4cd(1, 3, 2, 4));
    const CMatrix r = m.to_row_vector();
    EXPECT_EQ(r.matrix_type(), MatrixType::ROW_VECTOR);
    expect_matches(r, Eigen::RowVector4cd(1, 3, 2, 4));

    // A 1 x 3 row vector stacks to the column (a, b, c), all inside the result's length.
    const CMatrix row = CMatrix(Eigen::Vector3cd(5, 6, 7)).hermitian_conjugate().conjugate();
    CMatrix tagged = row;
    tagged.set_matrix_type(MatrixType::ROW_VECTOR);
    const CMatrix stacked = tagged.to_col_vector();
    expect_matches(stacked, Eigen::Vector3cd(5, 6, 7));
    EXPECT_EQ(stored_count(stacked), 3u);
    EXPECT_EQ(stacked.data().rbegin()->first, 2u);

    // Only stored entries are carried over.
    CMatrix sparse;
    sparse.resize(2, 2);
    sparse.set(1, 1, 9.0);
    EXPECT_EQ(stored_count(sparse.to_col_vector()), 1u);
    EXPECT_EQ(sparse.to_col_vector().at(3, 0), cd(9));
}

TEST(MatrixArithmetic, TraceOfNonSquareReadsAbsentAsZero)
{
    Eigen::MatrixXcd a(3, 2);
    a << 1, 2, 3, 4, 5, 6;
    EXPECT_EQ(CMatrix(a).trace(), cd(5)); // (0,0) + (1,1) + (2,2)=0
    EXPECT_EQ(CMatrix().trace(), cd(0));
}

TEST(MatrixArithmetic, EigenSolverOnHermitianMatrix)
{
    std::mt19937_64 rng(31);
    const Eigen::MatrixXcd g = random_dense(4, 4, rng);
    const Eigen::MatrixXcd h = g + g.adjoint();
    const auto solver = CMatrix(h).get_eigen_solver();
    Eigen::VectorXd got = solver.eigenvalues().real();
    std::sort(got.data(), got.data() + got.size());
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd> ref(h);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(got(i), ref.eigenvalues()(i), 1e-10);
    const Eigen::MatrixXcd v = solver.eigenvectors();
    EXPECT_LT((h * v - v * solver.eigenvalues().asDiagonal()).norm(), 1e-10);
}

TEST(MatrixArithmetic, PrintTextForm)
{
    const CMatrix id(Eigen::Matrix2cd::Identity());
    EXPECT_EQ(id.print(false), "[ [1+0j 0+0j] [0+0j 1+0j] ] ");
    EXPECT_EQ(id.print(true), "[ [1+0j 0+0j]\n[0+0j 1+0j]\n] ");
    EXPECT_EQ(CMatrix(Eigen::RowVector3cd(1, 2, 3)).print(false), "[ [1+0j 2+0j 3+0j] ] ");
    const CMatrix odd(Eigen::RowVector2cd(cd(1, -2), cd(1.0 / 3.0, 0)));
    EXPECT_EQ(odd.print(false), "[ [1+-2j 0.333333333333333+0j] ] ");
    EXPECT_EQ(CMatrix(Eigen::MatrixXcd::Constant(1, 1, 1e-20)).print(false), "[ [1e-20+0j] ] ");
}

// --- shape tags and equality -------------------------------------------------------------

struct TagCase {
    const char* name;
    Eigen::MatrixXcd dense;
    MatrixType tag;
};

class DenseShapeTag : public ::testing::TestWithParam<TagCase> {};

TEST_P(DenseShapeTag, IdentityTestAtPrecision1e12)
{
    const TagCase& c = GetParam();
    const CMatrix m(c.dense);
    EXPECT_EQ(m.matrix_type(), c.tag);
    EXPECT_EQ(m.row_total(), static_cast<std::uint64_t>(c.dense.rows()));
    EXPECT_EQ(m.col_total(), static_cast<std::uint64_t>(c.dense.cols()));
    EXPECT_EQ(stored_count(m), static_cast<std::size_t>(c.dense.size())); // zeros stored too
}

INSTANTIATE_TEST_SUITE_P(
    Table, DenseShapeTag,
    ::testing::Values(TagCase{"identity", Eigen::Matrix2cd::Identity(), MatrixType::IDENTITY},
                      TagCase{"offdiag_1e13", Eigen::Matrix2cd{{1, 1e-13}, {0, 1}}, MatrixType::IDENTITY},
                      TagCase{"offdiag_1e11", Eigen::Matrix2cd{{1, 1e-11}, {0, 1}}, MatrixType::SQUARE},
                      TagCase{"diag_2e12", Eigen::Matrix2cd{{1, 0}, {0, 1 + 2e-12}}, MatrixType::SQUARE},
                      TagCase{"identity_2x3", Eigen::MatrixXcd::Identity(2, 3), MatrixType::IDENTITY},
                      TagCase{"diag2_2x3", Eigen::MatrixXcd{{1, 0, 0}, {0, 2, 0}}, MatrixType::NON_SQUARE},
                      TagCase{"empty_0x0", Eigen::MatrixXcd(0, 0), MatrixType::IDENTITY},
                      TagCase{"empty_0x3", Eigen::MatrixXcd(0, 3), MatrixType::IDENTITY},
                      TagCase{"zero_2x2", Eigen::MatrixXcd::Zero(2, 2), MatrixType::SQUARE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MatrixBasics, DefaultAccessResizeAndDim)
{
    const CMatrix empty;
    EXPECT_EQ(empty.row_total(), 0u);
    EXPECT_EQ(empty.col_total(), 0u);
    EXPECT_EQ(empty.matrix_type(), MatrixType::GENERAL);

    CMatrix m(Eigen::Matrix2cd::Constant(cd(1, 1)));
    EXPECT_EQ(m.at(5, 7), cd(0));
    m.set(5, 7, 2.0); // outside the sizes: stored and readable, not compared
    EXPECT_EQ(m.at(5, 7), cd(2));
    EXPECT_EQ(m, CMatrix(Eigen::Matrix2cd::Constant(cd(1, 1))));
    m.resize(3, 2);
    EXPECT_TRUE(m.data().empty());
    EXPECT_EQ(m.matrix_type(), MatrixType::SQUARE); // resize keeps the tag
    EXPECT_EQ(m.dim(), 3u);

    CMatrix row;
    row.resize(1, 5);
    row.set_matrix_type(MatrixType::ROW_VECTOR);
    EXPECT_EQ(row.dim(), 5u);
    row.set_matrix_type(MatrixType::COL_VECTOR);
    row.resize(5, 1);
    EXPECT_EQ(row.dim(), 5u);
    EXPECT_EQ(CMatrix(Eigen::MatrixXcd::Zero(2, 3)).dim(), 2u);
}

TEST(MatrixBasics, StoredZeroEqualsAbsentButTagsMustMatch)
{
    const CMatrix dense_zero(Eigen::MatrixXcd::Zero(2, 2)); // SQUARE, 4 stored zeros
    CMatrix blank;
    blank.resize(2, 2); // GENERAL, nothing stored
    EXPECT_NE(dense_zero, blank);
    blank.set_matrix_type(MatrixType::SQUARE);
    EXPECT_EQ(dense_zero, blank);
    EXPECT_NE(CMatrix(Eigen::MatrixXcd::Zero(2, 3)), CMatrix(Eigen::MatrixXcd::Zero(3, 2)));
}

// Entries differ by `delta` in one part of entry (1, 0); a difference of exactly 1e-4 is unequal.
class EqualityTolerance : public ::testing::TestWithParam<std::tuple<double, bool, bool>> {};

TEST_P(EqualityTolerance, PerPartStrictLessThan)
{
    const auto [delta, imaginary, equal] = GetParam();
    const Eigen::Matrix2cd a{{0.5, 0}, {0, 0.5}}; // (1, 0) is 0, so b(1, 0) is delta exactly
    Eigen::Matrix2cd b = a;
    b(1, 0) += imaginary ? cd(0, delta) : cd(delta, 0);
    ASSERT_EQ(CMatrix(a).matrix_type(), CMatrix(b).matrix_type());
    EXPECT_EQ(CMatrix(a) == CMatrix(b), equal);
    EXPECT_EQ(CMatrix(b) == CMatrix(a), equal);
    // One side in a block, the other in the maps, either way round.
    const DenseBlockLimit limit(0);
    EXPECT_EQ(written(a) == CMatrix(b), equal);
    EXPECT_EQ(CMatrix(b) == written(a), equal);
    EXPECT_EQ(written(b) == CMatrix(a), equal);
    EXPECT_EQ(CMatrix(a) == written(b), equal);
    // The maps storing only the diagonal of a: absent entries read 0.
    CMatrix diagonal;
    diagonal.resize(2, 2);
    diagonal.set(0, 0, a(0, 0));
    diagonal.set(1, 1, a(1, 1));
    diagonal.set_matrix_type(CMatrix(a).matrix_type());
    EXPECT_EQ(diagonal == CMatrix(b), equal);
    EXPECT_EQ(CMatrix(b) == diagonal, equal);
}

INSTANTIATE_TEST_SUITE_P(Table, EqualityTolerance,
                         ::testing::Values(std::make_tuple(0.99e-4, false, true), std::make_tuple(0.99e-4, true, true),
                                           std::make_tuple(1e-4, false, false), std::make_tuple(1e-4, true, false),
                                           std::make_tuple(-1e-4, true, false), std::make_tuple(1e-3, false, false)));

TEST(MatrixBasics, NaNNeverComparesEqual)
{
    const Eigen::Matrix2cd a = Eigen::Matrix2cd::Constant(0.5);
    Eigen::Matrix2cd b = a;
    b(0, 1) = cd(std::nan(""), 0.0);
    EXPECT_NE(CMatrix(a), CMatrix(b));
    EXPECT_NE(CMatrix(b), CMatrix(b));
}

TEST(MatrixBasics, SquareMatrixIsAMatrix)
{
    SquareMatrix<cd> s(Eigen::Matrix2cd::Identity());
    const CMatrix& base = s;
    EXPECT_EQ(base.matrix_type(), MatrixType::IDENTITY);
    SquareMatrix<cd> d;
    EXPECT_EQ(d.row_total(), 0u);
}

// --- stored versus absent entries ----------------------------------------------------------
// A reference model of the storage as nested ordered maps (present rows, stored columns),
// filled by the same writes; the three operations that walk stored entries must give what
// the model gives, entries stored outside the sizes and rows present without entries
// included.

namespace {

using Model = CMatrix::Data;

struct StoredCase {
    std::uint64_t rows, cols;
    bool from_dense; // start from a dense matrix (every entry stored) or from resize
    std::uint64_t seed;
};

std::ostream& operator<<(std::ostream& os, const StoredCase& c)
{
    return os << c.rows << "x" << c.cols << (c.from_dense ? " dense" : " sparse") << " seed " << c.seed;
}

// Random writes at indices up to two beyond each size, some of them zeros.
std::pair<CMatrix, Model> random_stored(const StoredCase& c)
{
    std::mt19937_64 rng(c.seed);
    std::normal_distribution<double> nd;
    CMatrix m;
    Model model;
    if (c.from_dense) {
        const Eigen::MatrixXcd d = random_dense(Eigen::Index(c.rows), Eigen::Index(c.cols), rng);
        m = CMatrix(d);
        for (std::uint64_t i = 0; i < c.rows; ++i) {
            model[i];
            for (std::uint64_t j = 0; j < c.cols; ++j)
                model[i][j] = d(Eigen::Index(i), Eigen::Index(j));
        }
    } else {
        m.resize(c.rows, c.cols);
    }
    const int writes = int(c.rows * c.cols / 2 + 3);
    for (int w = 0; w < writes; ++w) {
        const std::uint64_t r = rng() % (c.rows + 2);
        const std::uint64_t col = rng() % (c.cols + 2);
        const cd v = rng() % 4 == 0 ? cd(0) : cd(nd(rng), nd(rng));
        m.set(r, col, v);
        model[r][col] = v;
    }
    return {m, model};
}

class StoredEntries : public testing::TestWithParam<StoredCase> {};

} // namespace

void check_stored_entries(const StoredCase& c);

TEST_P(StoredEntries, WalkingOperationsFollowTheStoredEntries)
{
    // Both storages: the dense block where it is allowed, and the maps alone (limit 0).
    for (const bool maps : {false, true}) {
        SCOPED_TRACE(maps ? "entries in the maps" : "dense block");
        const DenseBlockLimit limit(maps ? 0 : kDenseBlockMaxEntries);
        check_stored_entries(GetParam());
    }
}

void check_stored_entries(const StoredCase& c)
{
    const auto [m, model] = random_stored(c);
    if (!c.from_dense && CMatrix::dense_block_limit() == 0) {
        EXPECT_FALSE(m.block_is_matrix());
    }
    ASSERT_EQ(m.data(), model);
    std::uint64_t count = 0;
    for (const auto& [r, row] : model)
        for (const auto& [col, v] : row) {
            EXPECT_TRUE(m.is_stored(r, col));
            EXPECT_EQ(m.at(r, col), v);
            ++count;
        }
    EXPECT_EQ(m.stored_count(), count);

    // conjugate: the same stored entries and present rows, conjugated; absent ones stay absent.
    Model conj = model;
    for (auto& [r, row] : conj)
        for (auto& [col, v] : row)
            v = std::conj(v);
    const CMatrix mc = m.conjugate();
    EXPECT_EQ(mc.data(), conj);
    EXPECT_EQ(mc.matrix_type(), MatrixType::GENERAL);
    EXPECT_EQ(mc.row_total(), c.rows);
    EXPECT_EQ(mc.col_total(), c.cols);

    // to_col_vector / to_row_vector: each stored entry in walk order to c * rows + r (a later
    // entry overwrites an earlier one at the same position); the row vector's row is present
    // even when nothing is stored.
    Model col_model, row_model;
    row_model[0];
    for (const auto& [r, row] : model)
        for (const auto& [col, v] : row) {
            col_model[col * c.rows + r][0] = v;
            row_model[0][col * c.rows + r] = v;
        }
    const CMatrix vc = m.to_col_vector();
    EXPECT_EQ(vc.data(), col_model);
    EXPECT_EQ(vc.row_total(), c.rows * c.cols);
    EXPECT_EQ(vc.col_total(), 1u);
    EXPECT_EQ(vc.matrix_type(), MatrixType::COL_VECTOR);
    const CMatrix vr = m.to_row_vector();
    EXPECT_EQ(vr.data(), row_model);
    EXPECT_EQ(vr.row_total(), 1u);
    EXPECT_EQ(vr.col_total(), c.rows * c.cols);
    EXPECT_EQ(vr.matrix_type(), MatrixType::ROW_VECTOR);

    // hermitian_conjugate: only present rows inside the sizes give result columns.
    Model adj;
    for (const auto& [r, row] : model) {
        if (r >= c.rows)
            break;
        for (std::uint64_t j = 0; j < c.cols; ++j) {
            const auto it = row.find(j);
            adj[j][r] = std::conj(it == row.end() ? cd(0) : it->second);
        }
    }
    EXPECT_EQ(m.hermitian_conjugate().data(), adj);

    // scaled: every entry inside the sizes stored; entries outside the sizes kept as they were.
    const cd z(0.5, -2);
    Model sc;
    for (const auto& [r, row] : model) {
        sc[r];
        for (const auto& [col, v] : row)
            if (r >= c.rows || col >= c.cols)
                sc[r][col] = v;
    }
    if (c.cols > 0)
        for (std::uint64_t i = 0; i < c.rows; ++i)
            for (std::uint64_t j = 0; j < c.cols; ++j)
                sc[i][j] = z * m.at(i, j);
    EXPECT_EQ(m.scaled(z).data(), sc);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoredEntries,
                         testing::Values(StoredCase{3, 2, false, 1}, StoredCase{2, 3, false, 2},
                                         StoredCase{4, 4, true, 3}, StoredCase{1, 5, false, 4},
                                         StoredCase{5, 1, true, 5}, StoredCase{0, 3, false, 6},
                                         StoredCase{3, 0, false, 7}, StoredCase{8, 8, false, 8},
                                         StoredCase{65, 3, true, 9}, StoredCase{70, 70, false, 10}));

TEST(StoredEntries, RowsPresentWithoutEntriesReachTheAdjoint)
{
    // The row vector of an empty 2 x 2 matrix has its one row present but no entry; its
    // adjoint therefore stores four zeros, which conjugate then carries over.
    CMatrix empty;
    empty.resize(2, 2);
    const CMatrix row = empty.to_row_vector();
    EXPECT_EQ(row.stored_count(), 0u);
    EXPECT_EQ(row.data(), Model({{0, {}}}));
    const CMatrix col = row.hermitian_conjugate();
    EXPECT_EQ(col.stored_count(), 4u);
    EXPECT_EQ(col.conjugate().stored_count(), 4u);
    // An empty matrix has no present row: nothing reaches its adjoint.
    EXPECT_EQ(empty.hermitian_conjugate().stored_count(), 0u);
    EXPECT_EQ(empty.conjugate().data(), Model());
}

// --- huge sparse matrices --------------------------------------------------------------------
// A matrix of more entries than any block may hold keeps what it stores in the maps: one entry
// costs one map node whatever the sizes, sizes never wrap, and operations that would store
// every entry refuse before working. Each case runs in a child process with a time limit,
// since the faults it guards against were a crash and an endless loop.

namespace {

// Runs `body` in a child process limited to two minutes; the child exits 0 when every check in
// it held.
template <class Body>
void expect_in_child(Body body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(120);
            body();
            std::exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

constexpr std::uint64_t k2to32 = std::uint64_t(1) << 32;

} // namespace

TEST(HugeSparseMatrix, StoresWhatItIsGiven)
{
    expect_in_child([] {
        for (const std::uint64_t side : {k2to32, std::uint64_t(1000000)}) {
            SCOPED_TRACE(side);
            CMatrix m;
            m.resize(side, side);
            m.set(0, 0, cd(1, 2));
            m.set(side - 1, side - 1, cd(3, 0));
            m.set(123, side / 2, cd(0, -1));
            EXPECT_EQ(m.at(0, 0), cd(1, 2));
            EXPECT_EQ(m.at(side - 1, side - 1), cd(3, 0));
            EXPECT_EQ(m.at(123, side / 2), cd(0, -1));
            EXPECT_EQ(m.at(5, 5), cd(0));
            EXPECT_EQ(m.stored_count(), 3u);
            EXPECT_FALSE(m.block_is_matrix());
            EXPECT_EQ(m.data(), Model({{0, {{0, cd(1, 2)}}}, {123, {{side / 2, cd(0, -1)}}},
                                       {side - 1, {{side - 1, cd(3, 0)}}}}));
            EXPECT_EQ(m.row_total(), side);
            EXPECT_EQ(m.col_total(), side);
            // Equality reads absent entries as 0 and compares every stored one.
            CMatrix same = m;
            EXPECT_TRUE(same == m);
            same.set(side - 1, side - 1, cd(3, 1e-5));
            EXPECT_TRUE(same == m);
            same.set(7, 7, cd(2e-4, 0));
            EXPECT_FALSE(same == m);
            EXPECT_FALSE(m == same);
            // conjugate walks the stored entries only.
            EXPECT_EQ(m.conjugate().at(0, 0), cd(1, -2));
            EXPECT_EQ(m.conjugate().stored_count(), 3u);
            EXPECT_EQ(m.trace(), cd(4, 2)) << "diagonal entries only";
        }
    });
}

TEST(HugeSparseMatrix, SizesThatCannotBeCountedOrHeldAreRefused)
{
    expect_in_child([] {
        CMatrix m;
        m.resize(k2to32, k2to32);
        m.set(1, 2, cd(1));
        const std::string wraps = "Matrix : a size of 4294967296 * 4294967296 entries does not fit in 64 bits.";
        EXPECT_THROW_MSG(m.tensor(m), std::overflow_error, wraps);
        EXPECT_THROW_MSG(m.to_col_vector(), std::overflow_error, wraps);
        EXPECT_THROW_MSG(m.to_row_vector(), std::overflow_error, wraps);
        EXPECT_THROW_PREFIX(m.transpose(), std::bad_alloc,
                            "Matrix : a dense 4294967296 x 4294967296 matrix needs more than "
                            "18446744073709551615 bytes");
        EXPECT_THROW_PREFIX(m.scale(cd(2)), std::bad_alloc,
                            "Matrix : 4294967296 x 4294967296 entries stored one by one (a 4294967296 x 4294967296 "
                            "matrix) needs more than");
        EXPECT_THROW_PREFIX(m.add(m), std::bad_alloc, "Matrix : 4294967296 x 4294967296 entries stored one by one");
        EXPECT_THROW_PREFIX(m.scaled(cd(2)), std::bad_alloc, "Matrix : 4294967296 x 4294967296 entries");
        EXPECT_THROW(m.hermitian_conjugate(), std::bad_alloc);
        EXPECT_EQ(m.at(1, 2), cd(1)) << "a refused operation leaves the matrix as it was";
        // A block coordinate whose first index wraps.
        CMatrix block;
        block.resize(2, 2);
        EXPECT_THROW(m.set_block(std::uint64_t(1) << 63, 0, block), std::overflow_error);
    });
}

// Quantum channels: index reshaping, Kraus list rules, the five representations against their
// textbook definitions, every conversion route, and the Choi -> Kraus decomposition.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "QuantumInformation/ChannelConversions.hpp"
#include "QuantumInformation/Chi.hpp"
#include "QuantumInformation/Choi.hpp"
#include "QuantumInformation/DensityMatrix.hpp"
#include "QuantumInformation/Kraus.hpp"
#include "QuantumInformation/Messages.hpp"
#include "QuantumInformation/PTM.hpp"
#include "QuantumInformation/StateVector.hpp"
#include "QuantumInformation/SuperOp.hpp"
#include "TestUtil.hpp"

using namespace Zorvath::QuantumInformation;
using cd = std::complex<double>;
using CMatrix = Matrix<cd>;
using Dense = Eigen::MatrixXcd;
using Ops = std::vector<Dense>;
namespace Msg = Zorvath::QuantumInformation::Messages;

namespace {

// ---------------------------------------------------------------------------------------
// Textbook references (dense, independent of the library)

Dense kron(const Dense& a, const Dense& b)
{
    // Block (i, j) of the result starts at (i * b.rows(), j * b.cols()) and holds a(i, j) * b, so
    // the indices of a are the more significant ones. For two 2 x 2 factors, entry (2, 1) is a(1,
    // 0) * b(0, 1).
    Dense out(a.rows() * b.rows(), a.cols() * b.cols());
    for (Eigen::Index i = 0; i < a.rows(); ++i)
        for (Eigen::Index j = 0; j < a.cols(); ++j)
            out.block(i * b.rows(), j * b.cols(), b.rows(), b.cols()) = a(i, j) * b;
    return out;
}

// Indices 0, 1, 2, 3 give I, X, Y, Z. The default branch takes 3 and anything out of range, so
// callers must keep k within 0..3.
Dense pauli(int k)
{
    Dense p(2, 2);
    switch (k) {
    case 0: p << 1, 0, 0, 1; break;
    case 1: p << 0, 1, 1, 0; break;
    case 2: p << 0, cd(0, -1), cd(0, 1), 0; break;
    default: p << 1, 0, 0, -1; break;
    }
    return p;
}

// Pauli string of index p over q qubits: base-4 digits, most significant first and leftmost.
Dense pauli_string(int p, int q)
{
    Dense out = Dense::Identity(1, 1);
    // Shifting by 2 * k and masking with 3 reads one base-4 digit, top digit first, and each new
    // factor goes to the right. For q = 2, p = 6 has digits 1 and 2 and gives X (x) Y.
    for (int k = q - 1; k >= 0; --k)
        out = kron(out, pauli((p >> (2 * k)) & 3));
    return out;
}

// Stacks the columns, so entry (r, c) lands at c * rows + r. The Map only views the storage of a;
// returning an owning vector copies the data before a temporary argument such as pauli(1) ends.
Eigen::VectorXcd vec(const Dense& a)
{
    return Eigen::Map<const Eigen::VectorXcd>(a.data(), a.size()); // column-major storage
}

// The list must not be empty, because the first operator fixes the output size. The same K stands
// on both sides, so this reference covers only channels without a separate right list.
Dense apply_channel(const Ops& ks, const Dense& rho)
{
    Dense out = Dense::Zero(ks[0].rows(), ks[0].rows());
    for (const Dense& k : ks)
        out += k * rho * k.adjoint();
    return out;
}

// Rows and columns are indexed by input * o + output for o x n operators, giving a matrix of side
// n * o. The identity on one qubit has vec = (1, 0, 0, 1), so its Choi matrix has ones in the four
// corners.
Dense choi_ref(const Ops& ks)
{
    Dense c = Dense::Zero(ks[0].size(), ks[0].size());
    for (const Dense& k : ks)
        c += vec(k) * vec(k).adjoint();
    return c;
}

// With column stacking, vec(K rho K^dagger) = (conj(K) (x) K) vec(rho). That is why the conjugate
// is the left factor and the shape is o^2 x n^2.
Dense superop_ref(const Ops& ks)
{
    Dense s = Dense::Zero(ks[0].rows() * ks[0].rows(), ks[0].cols() * ks[0].cols());
    for (const Dense& k : ks)
        s += kron(k.conjugate(), k);
    return s;
}

// PTM_ij = tr(P_i E(P_j)) / d.
Dense ptm_ref(const Ops& ks, int q)
{
    const int d = 1 << q, side = d * d;
    // The image of each Pauli string is computed once and kept in e. Evaluating the channel inside
    // the double loop below would repeat it for each of the 4^q rows.
    std::vector<Dense> p(side), e(side);
    for (int j = 0; j < side; ++j) {
        p[j] = pauli_string(j, q);
        e[j] = apply_channel(ks, p[j]);
    }
    Dense r(side, side);
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j)
            r(i, j) = (p[i] * e[j]).trace() / double(d);
    return r;
}

// Chi from the Pauli expansion K = (1/d) sum_m a_m P_m, a_m = tr(P_m K): Chi = (1/d) sum a a^dagger
// (d times the chi of E(rho) = sum chi_mn P_m rho P_n).
Dense chi_ref(const Ops& ks, int q)
{
    const int d = 1 << q, side = d * d;
    Dense r = Dense::Zero(side, side);
    for (const Dense& k : ks) {
        // For K = X on one qubit, a = (0, 2, 0, 0), and a a^dagger / 2 leaves the single entry
        // Chi(1, 1) = 2. The coefficients are not divided by d here, which is where the extra
        // factor d over the usual chi comes from.
        Eigen::VectorXcd a(side);
        for (int m = 0; m < side; ++m)
            a(m) = (pauli_string(m, q) * k).trace();
        r += a * a.adjoint() / double(d);
    }
    return r;
}

void expect_dense_near(const CMatrix& m, const Dense& ref, double tol = 1e-10)
{
    // The shapes must agree before the subtraction below, which Eigen defines only for equal
    // sizes. A failed ASSERT leaves this helper but not the calling test.
    ASSERT_EQ(m.row_total(), static_cast<std::uint64_t>(ref.rows()));
    ASSERT_EQ(m.col_total(), static_cast<std::uint64_t>(ref.cols()));
    const double err = (m.to_dense() - ref).cwiseAbs().maxCoeff();
    // The comparison is "less or equal", so a tolerance of 0 is usable and demands exact equality
    // of every entry.
    EXPECT_LE(err, tol);
}

// Real and imaginary parts are drawn in that order, entry by entry along the rows; braces fix the
// evaluation order. The matrix therefore depends only on the state of rng, and successive calls
// with one generator give different matrices.
Dense random_dense(Eigen::Index r, Eigen::Index c, std::mt19937_64& rng)
{
    std::normal_distribution<double> nd;
    Dense m(r, c);
    for (Eigen::Index i = 0; i < r; ++i)
        for (Eigen::Index j = 0; j < c; ++j)
            m(i, j) = {nd(rng), nd(rng)};
    return m;
}

// ---------------------------------------------------------------------------------------
// The channels of the table

Ops amplitude_damping(double g)
{
    // K0^dagger K0 = diag(1, 1 - g) and K1^dagger K1 = diag(0, g) add up to the identity, so the
    // channel preserves the trace. g must lie in [0, 1] for both roots to be real.
    Dense k0(2, 2), k1(2, 2);
    k0 << 1, 0, 0, std::sqrt(1 - g);
    k1 << 0, std::sqrt(g), 0, 0;
    return {k0, k1};
}

Ops depolarising(double p)
{
    // The squared weights 1 - 3p/4 and three times p/4 sum to one. For p = 0.2 they are 0.85 and
    // three times 0.05.
    Ops ks{std::sqrt(1 - 3 * p / 4) * pauli(0)};
    for (int k = 1; k < 4; ++k)
        ks.push_back(std::sqrt(p / 4) * pauli(k));
    return ks;
}

Ops random_two_qubit_unitary()
{
    // The generator is seeded inside the function, so each call starts from the same random
    // stream, and a test can build the operators again without storing them.
    std::mt19937_64 rng(7);
    return {zv_test::random_unitary(4, rng)};
}

// Three operators K_i = rows [2i, 2i+2) of a 6 x 2 isometry: sum K_i^dagger K_i = I.
Ops random_isometry_channel()
{
    std::mt19937_64 rng(11);
    // The first two columns of a unitary are orthonormal, so v^dagger v = I. Cutting v into row
    // blocks splits that product into the sum of K_i^dagger K_i. The blocks are copied into Dense
    // objects on return, so they do not refer to v afterwards.
    const Dense v = zv_test::random_unitary(6, rng).leftCols(2);
    return {v.middleRows(0, 2), v.middleRows(2, 2), v.middleRows(4, 2)};
}

// Three operators of 8 x 8: blocks of a random 24 x 8 isometry (a 3-qubit channel).
Ops random_three_qubit_channel()
{
    std::mt19937_64 rng(13);
    const Dense v = zv_test::random_unitary(24, rng).leftCols(8);
    return {v.middleRows(0, 8), v.middleRows(8, 8), v.middleRows(16, 8)};
}

// The operators come from a function, so they are built when a test asks for them and not during
// static initialisation. The side of each operator must be 2^qubits, since the Pauli references
// take their size from qubits. The name becomes part of a test name and so must be unique and hold
// only letters, digits and underscores.
struct ChannelCase {
    const char* name;
    std::function<Ops()> make;
    int qubits;
};

// GoogleTest prints parameters through this operator, so a failure shows the channel name rather
// than the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const ChannelCase& c) { return os << c.name; }

// All entries must be square, trace-preserving channels without a right list: the ChannelForms
// tests use one d for input and output, expect PTM(0, 0) = 1 and compare with single-list
// references. The unitary has a Choi matrix of rank one, while the depolarising channel has full
// rank.
const ChannelCase kChannels[] = {
    {"amplitude_damping", [] { return amplitude_damping(0.3); }, 1},
    {"depolarising", [] { return depolarising(0.2); }, 1},
    {"random_two_qubit_unitary", random_two_qubit_unitary, 2},
    {"isometry_three_operators", random_isometry_channel, 1},
    {"random_three_qubit_channel", random_three_qubit_channel, 3},
};

// The representation matrix of each form of `k`, by the tag the test asks for.
enum class Form { KRAUS, CHOI, SUPEROP, CHI, PTM };
// The order follows the enumerators. Their numeric values also index the names in form_name and
// the sources array of the conversion test, so a new form has to be placed consistently in all of
// them.
const Form kForms[] = {Form::KRAUS, Form::CHOI, Form::SUPEROP, Form::CHI, Form::PTM};

const char* form_name(Form f)
{
    static const char* names[] = {"Kraus", "Choi", "SuperOp", "Chi", "PTM"};
    return names[static_cast<int>(f)];
}

// Builds form `to` from channel `from`; a Kraus result is compared through its Choi matrix.
CMatrix convert_matrix(const QuantumChannel& from, Form to)
{
    // An operator list is fixed only up to a unitary mixing of its members, so two correct Kraus
    // results may differ operator by operator. Their Choi matrix does not depend on that choice.
    // The matrix is returned by value because the converted channel is a temporary.
    switch (to) {
    case Form::KRAUS: return Choi(Kraus(from)).representation_matrix();
    case Form::CHOI: return Choi(from).representation_matrix();
    case Form::SUPEROP: return SuperOp(from).representation_matrix();
    case Form::CHI: return Chi(from).representation_matrix();
    default: return PTM(from).representation_matrix();
    }
}

Dense reference_of(Form f, const Ops& ks, int q)
{
    // KRAUS shares the Choi reference because convert_matrix turns a Kraus result into its Choi
    // matrix. Only the two Pauli forms need q.
    switch (f) {
    case Form::KRAUS:
    case Form::CHOI: return choi_ref(ks);
    case Form::SUPEROP: return superop_ref(ks);
    case Form::CHI: return chi_ref(ks, q);
    default: return ptm_ref(ks, q);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------
// Reshape and Reshuffle

TEST(Reshape, MapsDestinationIndicesRowAndColumnMajor)
{
    // The destination index (1, 0) in a 2 x 3 shape flattens to 1 * 3 + 0 = 3 in row-major order
    // and to 1 + 0 * 2 = 1 in column-major order.
    const Reshape r({6}, {2, 3});
    EXPECT_EQ(r.get_src_idxs({1, 0}, false), std::vector<std::uint64_t>{3});
    EXPECT_EQ(r.get_src_idxs({1, 0}, true), std::vector<std::uint64_t>{1});
    const Reshape r3({4, 6}, {2, 3, 4});
    // Row-major flat index 1*12 + 2*4 + 3 = 23 -> (3, 5); column-major 1 + 2*2 + 3*6 = 23 too.
    EXPECT_EQ(r3.get_src_idxs({1, 2, 3}, false), (std::vector<std::uint64_t>{3, 5}));
    // The flag affects only how the destination index is flattened. The flat value 1 is still
    // split row-major over the source shape {4, 6}, giving (0, 1); a column-major split would give
    // (1, 0).
    EXPECT_EQ(r3.get_src_idxs({1, 0, 0}, true), (std::vector<std::uint64_t>{0, 1}));
    // An empty shape has the empty product 1 as its total, so it matches {1}.
    EXPECT_NO_THROW(Reshape({}, {1}));
}

TEST(Reshape, RefusesShapesOfDifferentTotalsAndWrongIndexLength)
{
    EXPECT_THROW_MSG(Reshape({6}, {2, 4}), std::runtime_error, Msg::kReshapeTotalMismatch);
    const Reshape r({6}, {2, 3});
    EXPECT_THROW_MSG(r.get_src_idxs({1}, false), std::runtime_error, Msg::kReshapeIndexLength);
}

TEST(Reshuffle, ClosedFormsAndInverse)
{
    std::mt19937_64 rng(3);
    // The pairs are output dimension o and input dimension n. The unequal pairs are needed to
    // notice o and n being swapped, which the square cases would hide.
    for (const auto& [o, n] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}, {2, 2}, {2, 3}, {3, 2}}) {
        SCOPED_TRACE(std::to_string(o) + "x" + std::to_string(n));
        const Dense s = random_dense(o * o, n * n, rng);
        const CMatrix c = Reshuffle::superop_to_choi(o, n).apply(CMatrix(s));
        ASSERT_EQ(c.row_total(), n * o);
        ASSERT_EQ(c.col_total(), n * o);
        EXPECT_EQ(c.matrix_type(), MatrixType::GENERAL);
        // t0 and t2 run over input indices, t1 and t3 over output indices. Reshuffling only moves
        // entries and does no arithmetic, so exact equality is expected here and for the way back.
        for (std::uint64_t t0 = 0; t0 < n; ++t0)
            for (std::uint64_t t1 = 0; t1 < o; ++t1)
                for (std::uint64_t t2 = 0; t2 < n; ++t2)
                    for (std::uint64_t t3 = 0; t3 < o; ++t3)
                        EXPECT_EQ(c.at(t0 * o + t1, t2 * o + t3), s(t3 * o + t1, t2 * n + t0));
        const CMatrix back = Reshuffle::choi_to_superop(o, n).apply(c);
        EXPECT_EQ((back.to_dense() - s).cwiseAbs().maxCoeff(), 0.0);
    }
    // o = n = 2: S(1, 0) goes to C(1, 0), S(0, 1) to C(2, 0).
    CMatrix s;
    s.resize(4, 4);
    s.set(1, 0, 5.0);
    s.set(0, 1, 7.0);
    const CMatrix c = Reshuffle::superop_to_choi(2, 2).apply(s);
    EXPECT_EQ(c.at(1, 0), cd(5.0));
    EXPECT_EQ(c.at(2, 0), cd(7.0));
}

TEST(PauliBasis, RowsAreFlattenedPauliStrings)
{
    for (int q = 1; q <= 3; ++q) {
        const Dense b = pauli_basis(q);
        const int d = 1 << q;
        // Each Pauli string has d entries of modulus one, and different strings are orthogonal
        // under the trace, so B B^dagger = d I. This is the reason a basis change has to divide by
        // 2^q once.
        EXPECT_LT((b * b.adjoint() - double(d) * Dense::Identity(d * d, d * d)).cwiseAbs().maxCoeff(), 1e-12);
        // The strings are flattened row by row, whereas operators are vectorised column by column.
        // Combined, row p of B times vec(A) is the sum of P(r, c) A(c, r), which is tr(P A), with
        // no extra conjugation.
        for (int p = 0; p < d * d; ++p) {
            const Dense ps = pauli_string(p, q);
            for (int r = 0; r < d; ++r)
                for (int c = 0; c < d; ++c)
                    ASSERT_EQ(b(p, r * d + c), ps(r, c)) << "q=" << q << " p=" << p;
        }
    }
}

// The Pauli-basis change against products with the basis built from textbook Pauli strings,
// on random (non-Hermitian) matrices: to_pauli is B M B^dagger / 2^q, from_pauli
// B^dagger M B / 2^q.
TEST(PauliBasis, BasisChangeEqualsProductsWithTheBasis)
{
    std::mt19937_64 rng(31);
    for (int q = 1; q <= 4; ++q) {
        SCOPED_TRACE(q);
        const int d = 1 << q, side = d * d;
        // The basis is assembled here from pauli_string instead of pauli_basis, so an error in the
        // library's basis cannot cancel out of the comparison.
        Dense b(side, side);
        for (int p = 0; p < side; ++p) {
            const Dense ps = pauli_string(p, q);
            for (int r = 0; r < d; ++r)
                for (int c = 0; c < d; ++c)
                    b(p, r * d + c) = ps(r, c);
        }
        // A random matrix has no symmetry, so a missing conjugate or a transposed factor changes
        // the result instead of going unnoticed.
        const Dense m = random_dense(side, side, rng);
        CMatrix cm(m);
        expect_dense_near(to_pauli(std::uint64_t(q), cm), b * m * b.adjoint() / double(d), 1e-11);
        // The same cm is converted a second time, so this check would also fail if to_pauli had
        // altered its argument.
        expect_dense_near(from_pauli(std::uint64_t(q), cm), b.adjoint() * m * b / double(d), 1e-11);
        EXPECT_EQ(to_pauli(std::uint64_t(q), cm).matrix_type(), MatrixType::GENERAL);
    }
    // Sizes other than 4^q fail as before: the row count with "Not an n-qubit channel.", the
    // column count (and any size on the way back) with the product error.
    const CMatrix wide(Dense::Zero(4, 16));
    // With q = 1 both dimensions should be 4. This matrix has the wrong row count and the one
    // above the wrong column count, which separates the two errors.
    const CMatrix tall(Dense::Zero(16, 4));
    EXPECT_THROW_MSG(to_pauli(1, tall), std::runtime_error, Msg::kNotQubitChannel);
    EXPECT_THROW_MSG(to_pauli(1, wide), std::runtime_error, Msg::kMatrixProductSizeMismatch);
    EXPECT_THROW_MSG(from_pauli(1, wide), std::runtime_error, Msg::kMatrixProductSizeMismatch);
    EXPECT_THROW_MSG(from_pauli(2, wide), std::runtime_error, Msg::kMatrixProductSizeMismatch);
}

// At four qubits (256 x 256 forms) the transfer matrix and the chi matrix still follow their
// definitions, and convert back to the superoperator and Choi matrices.
TEST(ChannelConversions, FourQubitPauliFormsMatchTheirDefinitions)
{
    std::mt19937_64 rng(37);
    // Sixteen columns of a 32 x 32 unitary form an isometry. Its upper and lower halves are two 16
    // x 16 operators with K_0^dagger K_0 + K_1^dagger K_1 = I.
    const Dense v = zv_test::random_unitary(32, rng).leftCols(16);
    const Ops ks{v.topRows(16), v.bottomRows(16)};
    const Kraus k(ks);
    const PTM ptm(k);
    const Chi chi(k);
    expect_dense_near(ptm.representation_matrix(), ptm_ref(ks, 4), 1e-10);
    expect_dense_near(chi.representation_matrix(), chi_ref(ks, 4), 1e-10);
    expect_dense_near(SuperOp(ptm).representation_matrix(), superop_ref(ks), 1e-10);
    expect_dense_near(Choi(chi).representation_matrix(), choi_ref(ks), 1e-10);
    expect_dense_near(PTM(chi).representation_matrix(), ptm_ref(ks, 4), 1e-10);
    // Evolution through the transfer matrix: sum K rho K^dagger.
    const Eigen::VectorXcd psi = zv_test::random_state(4, rng);
    expect_dense_near(ptm.evolve(StateVector(psi)), apply_channel(ks, psi * psi.adjoint()), 1e-10);
    expect_dense_near(chi.evolve(StateVector(psi)), apply_channel(ks, psi * psi.adjoint()), 1e-10);
}

// ---------------------------------------------------------------------------------------
// Kraus: construction, push_back / append / clear, text

TEST(KrausRules, ConstructionSetsDimensionsAndLists)
{
    const Kraus empty;
    EXPECT_EQ(empty.get_input_dim(), 0u);
    EXPECT_EQ(empty.get_output_dim(), 0u);
    EXPECT_EQ(empty.representation(), ChannelRepresentation::KRAUS);

    const Kraus single(Dense(Dense::Identity(2, 2)));
    ASSERT_EQ(single.left().size(), 1u);
    // The dense input carries no tag of its own, so the expected IDENTITY tag has to come from
    // looking at the entries.
    EXPECT_EQ(single.left()[0].matrix_type(), MatrixType::IDENTITY);
    // An empty right list stands for "the same as the left list", as the single-list references in
    // the conversion tests require.
    EXPECT_TRUE(single.right().empty());

    const Kraus rect(Ops{Dense::Ones(2, 4)});
    // An operator maps input to output, so its rows give the output dimension and its columns the
    // input dimension.
    EXPECT_EQ(rect.get_output_dim(), 2u);
    EXPECT_EQ(rect.get_input_dim(), 4u);

    const Kraus pair(Ops{pauli(1), pauli(3)});
    EXPECT_EQ(pair.left().size(), 2u);
    // A Kraus channel is a list of operators and has no single matrix to offer, so an empty one is
    // expected here.
    EXPECT_EQ(pair.representation_matrix().row_total(), 0u);

    // A right list of another length is ignored; one of the same length is kept.
    EXPECT_TRUE(Kraus(Ops{pauli(1), pauli(3)}, Ops{pauli(1), pauli(2), pauli(3)}).right().empty());
    EXPECT_EQ(Kraus(Ops{pauli(1), pauli(3)}, Ops{pauli(2), pauli(0)}).right().size(), 2u);

    // From one Matrix and from the list holding it: equal channels.
    const CMatrix m(pauli(2));
    EXPECT_TRUE(Kraus(m).is_equal_with(Kraus(std::vector<CMatrix>{m})));

    // A list handed over is kept as a copied one.
    const std::vector<CMatrix> ops{CMatrix(pauli(1)), CMatrix(Dense::Ones(2, 2)), CMatrix(pauli(3))};
    std::vector<CMatrix> handed = ops;
    // After the move, handed must not be relied on; the checks below compare with ops and with a
    // channel built from a copy.
    const Kraus taken(std::move(handed));
    const Kraus copied(ops);
    ASSERT_EQ(taken.left().size(), 3u);
    EXPECT_TRUE(taken.is_equal_with(copied));
    EXPECT_TRUE(taken.left()[1] == ops[1]);
    EXPECT_EQ(taken.get_output_dim(), 2u);
    EXPECT_EQ(taken.get_input_dim(), 2u);
}

TEST(KrausRules, ListsOfMixedShapesAreRefused)
{
    EXPECT_THROW_MSG(Kraus(Ops{pauli(1), Dense::Identity(4, 4)}), std::runtime_error, Msg::kKrausDimMismatch);
    EXPECT_THROW_MSG(Kraus(Ops{pauli(1), pauli(2)}, Ops{pauli(1), Dense::Identity(4, 4)}), std::runtime_error,
                     Msg::kKrausDimMismatch);
    // The right list agrees in length and is consistent in itself, but its 2 x 3 shape differs
    // from the 2 x 2 shape of the left list.
    EXPECT_THROW_MSG(Kraus(std::vector<CMatrix>{CMatrix(pauli(1))}, std::vector<CMatrix>{CMatrix(Dense::Ones(2, 3))}),
                     std::runtime_error, Msg::kKrausDimMismatch);
    // A list handed over: any operator of another shape than the first, in rows or columns.
    EXPECT_THROW_MSG(Kraus(std::vector<CMatrix>{CMatrix(pauli(1)), CMatrix(pauli(2)), CMatrix(Dense::Ones(2, 4))}),
                     std::runtime_error, Msg::kKrausDimMismatch);
    EXPECT_THROW_MSG(Kraus(std::vector<CMatrix>{CMatrix(pauli(1)), CMatrix(Dense::Ones(4, 2))}), std::runtime_error,
                     Msg::kKrausDimMismatch);
}

TEST(KrausRules, PushBackAppendClear)
{
    Kraus k;
    // The flag selects the list: false is left, true is right. The first operator put into an
    // empty object sets the dimensions that later ones must match.
    EXPECT_TRUE(k.push_back(CMatrix(Dense::Ones(2, 4)), false));
    EXPECT_EQ(k.get_output_dim(), 2u);
    EXPECT_EQ(k.get_input_dim(), 4u);
    EXPECT_THROW_MSG(k.push_back(CMatrix(pauli(1)), false), std::runtime_error, Msg::kKrausDimMismatch);
    // The right list of a non-empty Kraus takes only operators of its shape.
    EXPECT_THROW_MSG(k.push_back(CMatrix(Dense::Identity(4, 4)), true), std::runtime_error, Msg::kKrausDimMismatch);
    // The refused operators must leave both lists as they were, so the shape check has to come
    // before any insertion.
    EXPECT_EQ(k.left().size(), 1u);
    EXPECT_TRUE(k.right().empty());
    EXPECT_TRUE(k.push_back(CMatrix(Dense::Zero(2, 4)), true));
    EXPECT_EQ(k.right().size(), 1u);

    // Appending an object to itself doubles both lists.
    EXPECT_TRUE(k.append(k));
    EXPECT_EQ(k.left().size(), 2u);
    EXPECT_EQ(k.right().size(), 2u);

    Kraus empty;
    // An empty object has dimensions 0 and 0, which differ from 2 and 4. Unlike push_back, append
    // does not take over the dimensions of its argument.
    EXPECT_THROW_MSG(empty.append(k), std::runtime_error, Msg::kKrausDimMismatch);
    EXPECT_TRUE(empty.left().empty());
    EXPECT_THROW_MSG(k.append(Kraus(pauli(1))), std::runtime_error, Msg::kKrausDimMismatch);
    EXPECT_EQ(k.left().size(), 2u);

    k.clear();
    EXPECT_EQ(k.get_output_dim(), 0u);
    EXPECT_EQ(k.get_input_dim(), 0u);
    EXPECT_TRUE(k.left().empty() && k.right().empty());
    // Clearing also resets the dimensions, so a 3 x 3 operator is accepted where 2 x 4 was
    // required before. The right list may be the first to receive an operator.
    EXPECT_TRUE(k.push_back(CMatrix(Dense::Identity(3, 3)), true));
    EXPECT_EQ(k.get_input_dim(), 3u);
}

// Repeated appends grow each list geometrically: a list of n operators has moved to a new block
// about log2(n) times, not once per append. (left, right) operators appended each time.
class KrausAppendGrowth : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(KrausAppendGrowth, ListsMoveLogarithmicallyOften)
{
    const auto [left_each, right_each] = GetParam();
    Kraus one;
    for (int i = 0; i < left_each; ++i)
        one.push_back(CMatrix(pauli(i % 4)), false);
    // The right operators count down from Z while the left ones count up from I, so for the pair
    // (2, 2) the lists are I, X and Z, Y. Appending to the wrong list would show in the content
    // checks.
    for (int i = 0; i < right_each; ++i)
        one.push_back(CMatrix(pauli(3 - i % 4)), true);
    // k starts as a copy of one, which is why the final sizes are multiples of kAppends + 1.
    Kraus k(one);
    constexpr int kAppends = 4096;
    int left_moves = 0, right_moves = 0;
    for (int n = 0; n < kAppends; ++n) {
        // A changed capacity is taken as one move to a new block. Both capacities must be read
        // before the append.
        const std::size_t left_capacity = k.left().capacity(), right_capacity = k.right().capacity();
        ASSERT_TRUE(k.append(one));
        left_moves += k.left().capacity() != left_capacity;
        right_moves += k.right().capacity() != right_capacity;
    }
    ASSERT_EQ(k.left().size(), std::size_t(left_each) * (kAppends + 1));
    ASSERT_EQ(k.right().size(), std::size_t(right_each) * (kAppends + 1));
    for (std::size_t i = 0; i < k.left().size(); ++i)
        ASSERT_TRUE(k.left()[i] == one.left()[i % left_each]) << i;
    // When right_each is 0 the list is empty, so the loop body and its remainder by zero are not
    // reached.
    for (std::size_t i = 0; i < k.right().size(); ++i)
        ASSERT_TRUE(k.right()[i] == one.right()[i % right_each]) << i;
    // For one operator per append the bound is int(log2(4097)) + 2 = 14, and doubling from 1 to
    // 8192 takes 13 moves; growing to the exact size each time would take about 4096. A list that
    // receives nothing must not move at all, and treating it apart also avoids log2(0).
    const auto bound = [](int each) { return each == 0 ? 0 : int(std::log2(double(each) * (kAppends + 1))) + 2; };
    EXPECT_LE(left_moves, bound(left_each));
    EXPECT_LE(right_moves, bound(right_each));
}

INSTANTIATE_TEST_SUITE_P(Kraus, KrausAppendGrowth,
                         ::testing::Values(std::pair{1, 0}, std::pair{2, 0}, std::pair{2, 2}, std::pair{3, 1}));

TEST(KrausRules, TextForm)
{
    const Kraus empty;
    // The flag chooses between line breaks and a single line. The whole string is compared, so
    // each space and newline is part of the format.
    EXPECT_EQ(empty.Kraus_text(true), "[Kraus:\n[Kraus_left:\n]\n[Kraus_right:\n]\n]\n");
    EXPECT_EQ(empty.Kraus_text(false), "[Kraus:[Kraus_left:][Kraus_right:]]");
    const Kraus one(Dense(Dense::Identity(1, 1)));
    EXPECT_EQ(one.Kraus_text(true), "[Kraus:\n[Kraus_left:\n[ [1+0j]\n] \n]\n[Kraus_right:\n]\n]\n");
    const Kraus two(Ops{Dense::Identity(1, 1)}, Ops{Dense::Identity(1, 1)});
    Kraus three = two;
    three.append(two);
    // The separators are not the same in both lists: two spaces stand between left operators and
    // three between right ones, with two before each closing bracket.
    EXPECT_EQ(three.Kraus_text(false), "[Kraus:[Kraus_left:[ [1+0j] ]  [ [1+0j] ]  ][Kraus_right:[ [1+0j] ]   "
                                       "[ [1+0j] ]  ]]");
}

// ---------------------------------------------------------------------------------------
// The four matrix forms against their textbook definitions, and every conversion route

class ChannelForms : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelForms, MatchTextbookDefinitions)
{
    const ChannelCase& c = GetParam();
    const Ops ks = c.make();
    const Kraus k(ks);
    // One value serves for both dimensions because the operators in kChannels are square.
    const std::uint64_t d = ks[0].rows();

    const Choi choi(k);
    const SuperOp superop(k);
    const Chi chi(k);
    const PTM ptm(k);
    expect_dense_near(choi.representation_matrix(), choi_ref(ks));
    expect_dense_near(superop.representation_matrix(), superop_ref(ks));
    expect_dense_near(chi.representation_matrix(), chi_ref(ks, c.qubits));
    expect_dense_near(ptm.representation_matrix(), ptm_ref(ks, c.qubits));
    for (const QuantumChannel* ch : std::vector<const QuantumChannel*>{&choi, &superop, &chi, &ptm}) {
        EXPECT_EQ(ch->get_input_dim(), d);
        EXPECT_EQ(ch->get_output_dim(), d);
        EXPECT_EQ(ch->representation_matrix().matrix_type(), MatrixType::GENERAL);
    }
    // A trace-preserving channel: PTM row 0 is (1, 0, ..., 0).
    EXPECT_NEAR(std::abs(ptm.representation_matrix().at(0, 0) - 1.0), 0.0, 1e-12);
}

TEST_P(ChannelForms, AllTwentyConversionRoutesAgree)
{
    const ChannelCase& c = GetParam();
    const Ops ks = c.make();
    const Kraus k(ks);
    const Choi choi(k);
    const SuperOp superop(k);
    const Chi chi(k);
    const PTM ptm(k);
    // Indexed by the numeric value of Form, so the order must be Kraus, Choi, SuperOp, Chi, PTM.
    const QuantumChannel* sources[] = {&k, &choi, &superop, &chi, &ptm};
    int routes = 0;
    for (Form from : kForms) {
        for (Form to : kForms) {
            if (from == to)
                continue;
            SCOPED_TRACE(std::string(form_name(from)) + " -> " + form_name(to));
            const QuantumChannel& src = *sources[static_cast<int>(from)];
            expect_dense_near(convert_matrix(src, to), reference_of(to, ks, c.qubits), 1e-9);
            ++routes;
        }
    }
    // Five forms with four targets each make 20 routes. The count fails if a form drops out of
    // kForms and its routes would otherwise go untested in silence.
    EXPECT_EQ(routes, 20);
}

TEST_P(ChannelForms, KrausFromChoiRoundTrips)
{
    const Ops ks = GetParam().make();
    // The braces matter: with parentheses the line would declare a function named choi that takes
    // a Kraus.
    const Choi choi{Kraus(ks)};
    const Kraus back(choi);
    EXPECT_TRUE(back.right().empty());
    EXPECT_EQ(back.get_output_dim(), static_cast<std::uint64_t>(ks[0].rows()));
    // Operators are orthogonal (self-adjoint solver), one per non-zero eigenvalue.
    Eigen::SelfAdjointEigenSolver<Dense> es(choi_ref(ks));
    // Eigenvalues above 1e-4 count as non-zero. For the depolarising channel with p = 0.2 they are
    // 2 * 0.85 = 1.7 and three times 2 * 0.05 = 0.1, so four operators are expected; a unitary
    // gives one.
    const long rank = (es.eigenvalues().array() > 1e-4).count();
    ASSERT_EQ(static_cast<long>(back.left().size()), rank);
    // tr(K_i^dagger K_j) is the inner product of the vectorised operators, which vanishes for
    // different eigenvectors of a Hermitian matrix.
    for (std::size_t i = 0; i < back.left().size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_LT(std::abs((back.left()[i].to_dense().adjoint() * back.left()[j].to_dense()).trace()), 1e-10);
    expect_dense_near(Choi(back).representation_matrix(), choi_ref(ks), 1e-10);
    expect_dense_near(SuperOp(back).representation_matrix(), superop_ref(ks), 1e-10);
    EXPECT_TRUE(Choi(back).is_equal_with(choi));
}

TEST_P(ChannelForms, EvolutionThroughEveryFormIsTheOperatorSum)
{
    const ChannelCase& c = GetParam();
    const Ops ks = c.make();
    const Kraus k(ks);
    const Choi choi(k);
    const SuperOp superop(k);
    const Chi chi(k);
    const PTM ptm(k);
    std::mt19937_64 rng(17);
    const int d = 1 << c.qubits;
    // A full-rank mixed state and a pure state.
    const Dense a = random_dense(d, d, rng);
    // A A^dagger is Hermitian and positive semidefinite for any A, and dividing by the trace makes
    // it a density matrix.
    Dense rho = a * a.adjoint();
    rho /= rho.trace();
    const Eigen::VectorXcd psi = zv_test::random_state(c.qubits, rng);
    const DensityMatrix mixed(rho);
    const StateVector pure(psi);
    const Dense want_mixed = apply_channel(ks, rho);
    const Dense want_pure = apply_channel(ks, psi * psi.adjoint());

    // Qubit labels are expected in descending order, most significant first: {1, 0} for two
    // qubits.
    std::vector<std::uint64_t> qubits;
    for (int q = c.qubits - 1; q >= 0; --q)
        qubits.push_back(q);
    for (const QuantumChannel* ch : std::vector<const QuantumChannel*>{&k, &choi, &superop, &chi, &ptm}) {
        // The cast yields the right name only while ChannelRepresentation and Form number their
        // members in the same order.
        SCOPED_TRACE(form_name(static_cast<Form>(ch->representation())));
        const DensityMatrix out = ch->evolve(mixed);
        expect_dense_near(out, want_mixed);
        EXPECT_EQ(out.qubits(), qubits);
        EXPECT_EQ(out.matrix_type(), MatrixType::SQUARE);
        expect_dense_near(ch->evolve(pure), want_pure);
        // The result is a state again: it evolves through the same channel.
        expect_dense_near(ch->evolve(out), apply_channel(ks, want_mixed));
    }
    expect_dense_near(mixed, rho, 0); // the input is unchanged
}

// The generator turns the channel name into the test suffix, so a single channel can be selected
// by name in a test filter.
INSTANTIATE_TEST_SUITE_P(Channels, ChannelForms, ::testing::ValuesIn(kChannels),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelConversions, IdentityAndXHaveTheirKnownForms)
{
    const Kraus id(Dense(Dense::Identity(2, 2)));
    Dense choi = Dense::Zero(4, 4);
    // vec(I) = (1, 0, 0, 1), and its outer product with itself has ones exactly at these four
    // positions.
    choi(0, 0) = choi(0, 3) = choi(3, 0) = choi(3, 3) = 1;
    expect_dense_near(Choi(id).representation_matrix(), choi, 0);
    expect_dense_near(SuperOp(id).representation_matrix(), Dense::Identity(4, 4), 0);
    expect_dense_near(PTM(id).representation_matrix(), Dense::Identity(4, 4), 1e-15);
    Dense chi = Dense::Zero(4, 4);
    // The only non-zero coefficient is tr(I I) = 2, and 2 * 2 / d with d = 2 gives 2.
    chi(0, 0) = 2;
    expect_dense_near(Chi(id).representation_matrix(), chi, 1e-15);

    const Kraus x(pauli(1));
    expect_dense_near(PTM(x).representation_matrix(), Eigen::Vector4cd(1, 1, -1, -1).asDiagonal().toDenseMatrix(),
                      1e-15);
    chi.setZero();
    chi(1, 1) = 2;
    expect_dense_near(Chi(x).representation_matrix(), chi, 1e-15);

    // Kraus from the Choi of the identity: one operator, the identity up to a phase.
    const Kraus back{Choi(id)};
    ASSERT_EQ(back.left().size(), 1u);
    const Dense op = back.left()[0].to_dense();
    // An eigenvector is determined only up to a phase, so the modulus is tested first; the next
    // line then compares the operator with that phase times the identity.
    EXPECT_NEAR(std::abs(op(0, 0)), 1.0, 1e-12);
    EXPECT_LT((op - op(0, 0) * Dense::Identity(2, 2)).norm(), 1e-12);
    EXPECT_EQ(back.left()[0].matrix_type(), MatrixType::GENERAL);
    // The dense identity operator carries the IDENTITY tag, the converted one GENERAL.
    EXPECT_FALSE(back.is_equal_with(id));
}

TEST(ChannelConversions, SuperOpRoundTripsThroughChoiAndPTM)
{
    std::mt19937_64 rng(5);
    for (int q = 1; q <= 3; ++q) {
        SCOPED_TRACE(q);
        const int d = 1 << q;
        // Distinct left and right lists give a superoperator without special structure.
        const SuperOp s{Kraus(Ops{random_dense(d, d, rng), random_dense(d, d, rng)},
                              Ops{random_dense(d, d, rng), random_dense(d, d, rng)})};
        // The reference is read from the channel itself because superop_ref handles only one
        // operator list.
        const Dense ref = s.representation_matrix().to_dense();
        expect_dense_near(SuperOp(Choi(s)).representation_matrix(), ref, 1e-12);
        expect_dense_near(SuperOp(PTM(s)).representation_matrix(), ref, 1e-10);
    }
}

TEST(ChannelConversions, NonSquareAndNonQubitChannels)
{
    // Choi and superoperator of operators with o != n follow their definitions.
    std::mt19937_64 rng(41);
    // These are maps from four dimensions to two, so the Choi matrix has side 4 * 2 = 8 and the
    // superoperator is 4 x 16. They are not trace preserving, which the definitions do not
    // require.
    const Ops wide{random_dense(2, 4, rng), random_dense(2, 4, rng)};
    expect_dense_near(Choi(Kraus(wide)).representation_matrix(), choi_ref(wide));
    expect_dense_near(SuperOp(Kraus(wide)).representation_matrix(), superop_ref(wide));
    expect_dense_near(SuperOp(Choi(Kraus(wide))).representation_matrix(), superop_ref(wide));
    expect_dense_near(Choi(SuperOp(Kraus(wide))).representation_matrix(), choi_ref(wide));

    const Kraus k(Ops{Dense::Ones(2, 4)});
    // Both 2 and 4 are powers of two, but the Pauli forms also need equal input and output
    // dimensions.
    EXPECT_THROW_MSG(PTM{k}, std::runtime_error, Msg::kNotQubitChannel);
    EXPECT_THROW_MSG(Chi{k}, std::runtime_error, Msg::kNotQubitChannel);
    const Choi choi(k);
    EXPECT_EQ(choi.representation_matrix().row_total(), 8u);
    EXPECT_EQ(choi.representation_matrix().col_total(), 8u);
    const SuperOp s(k);
    EXPECT_EQ(s.representation_matrix().row_total(), 4u);
    EXPECT_EQ(s.representation_matrix().col_total(), 16u);
    EXPECT_EQ(s.get_output_dim(), 2u);
    EXPECT_EQ(s.get_input_dim(), 4u);
    // A three-level channel has no Pauli basis.
    EXPECT_THROW_MSG(Chi{Kraus(Dense(Dense::Identity(3, 3)))}, std::runtime_error, Msg::kNotQubitChannel);
    // A dimension of 1 equals 2^0, yet a channel on zero qubits is refused as well.
    EXPECT_THROW_MSG(PTM{Kraus(Dense(Dense::Identity(1, 1)))}, std::runtime_error, Msg::kNotQubitChannel);
}

TEST(ChannelConversions, DistinctRightListGivesDifferentChoiAndSuperOpMaps)
{
    const Kraus k(Ops{pauli(1)}, Ops{pauli(3)});
    // Choi = vec(X) vec(Z)^dagger, SuperOp = conj(X) (x) Z.
    expect_dense_near(Choi(k).representation_matrix(), vec(pauli(1)) * vec(pauli(3)).adjoint(), 0);
    // X is real, so its conjugate can be left out of the expected product.
    expect_dense_near(SuperOp(k).representation_matrix(), kron(pauli(1), pauli(3)), 0);
    // The two forms place the lists differently. Going through Choi gives conj(Z) (x) X, while the
    // direct superoperator is conj(X) (x) Z. They coincide when left and right lists are equal.
    EXPECT_FALSE(SuperOp(Choi(k)).is_equal_with(SuperOp(k)));
}

// ---------------------------------------------------------------------------------------
// Choi -> Kraus outside completely positive Hermitian matrices

TEST(ChoiToKraus, NonHermitianChoiSplitsIntoLeftAndRightOperators)
{
    const Kraus k(Ops{pauli(1)}, Ops{pauli(3)});
    const Choi choi(k);
    const Kraus back(choi);
    // The Choi matrix vec(X) vec(Z)^dagger has rank one, yet one pair is expected for each of its
    // four dimensions. The Hermitian route differs here and keeps only operators for non-zero
    // eigenvalues.
    EXPECT_EQ(back.left().size(), 4u);
    EXPECT_EQ(back.right().size(), 4u);
    expect_dense_near(Choi(back).representation_matrix(), choi.representation_matrix().to_dense(), 1e-12);
}

TEST(ChoiToKraus, NotCompletelyPositiveIsRefused)
{
    // The transpose map: its Choi matrix is the swap, with eigenvalue -1.
    Ops left, right;
    // With left operators E_ab and right operators E_ba, E_ab rho E_ba^dagger moves rho(b, a) to
    // position (a, b). The sum over a and b is the transpose of rho.
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) {
            Dense e = Dense::Zero(2, 2);
            e(a, b) = 1;
            left.push_back(e);
            right.push_back(e.transpose());
        }
    const Choi transpose{Kraus(left, right)};
    // Being Hermitian sends the matrix down the eigenvalue route, where a negative value is an
    // error. Without this property the split into left and right operators would apply instead.
    ASSERT_TRUE(transpose.representation_matrix().is_hermitian());
    EXPECT_THROW_MSG(Kraus{transpose}, std::runtime_error, Msg::kChoiNotCompletelyPositive);
    EXPECT_THROW_MSG(Kraus{SuperOp(transpose)}, std::runtime_error, Msg::kChoiNotCompletelyPositive);
    // rho -> -X rho X.
    const Choi negative{Kraus(Ops{pauli(1)}, Ops{-pauli(1)})};
    EXPECT_THROW_MSG(Kraus{negative}, std::runtime_error, Msg::kChoiNotCompletelyPositive);
}

TEST(ChoiToKraus, ZeroChannelKeepsItsDimensions)
{
    // A zero right operator makes the whole Choi matrix zero, so there is no eigenvalue to build
    // an operator from. One 2 x 4 zero operator is expected in its place, since an empty list
    // would lose the dimensions.
    const Kraus k(Ops{Dense::Ones(2, 4)}, Ops{Dense::Zero(2, 4)});
    const Kraus back{Choi(k)};
    ASSERT_EQ(back.left().size(), 1u);
    EXPECT_EQ(back.left()[0].row_total(), 2u);
    EXPECT_EQ(back.left()[0].col_total(), 4u);
    EXPECT_EQ(back.get_output_dim(), 2u);
    EXPECT_EQ(back.get_input_dim(), 4u);
    EXPECT_EQ(back.left()[0].to_dense().norm(), 0.0);
}

// ---------------------------------------------------------------------------------------
// Equality

TEST(ChannelEquality, SameRepresentationToleranceAndCrossKinds)
{
    // For a 1 x 1 operator sqrt(v) the Choi matrix is the number v itself, so the two checks place
    // the comparison tolerance between 5e-5 and 2e-4.
    const auto choi_of_scalar = [](double v) { return Choi(Kraus(Dense(Dense::Constant(1, 1, std::sqrt(v))))); };
    EXPECT_TRUE(choi_of_scalar(1.0).is_equal_with(choi_of_scalar(1.0 + 5e-5)));
    EXPECT_FALSE(choi_of_scalar(1.0).is_equal_with(choi_of_scalar(1.0 + 2e-4)));

    const Kraus k(pauli(1));
    // Comparing different kinds returns false and writes a message to stderr instead of throwing.
    // Each capture must be ended by GetCapturedStderr before the next one starts.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Chi(k).is_equal_with(Choi(k)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), Msg::kChannelCompareDifferentKinds);

    // Two channels of the same kind but of different size are simply unequal, with nothing written
    // to stderr.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Choi(k).is_equal_with(Choi(Kraus(Dense(Dense::Identity(4, 4))))));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Kraus: lists compared pairwise, in order.
    EXPECT_TRUE(Kraus(Ops{pauli(1), pauli(3)}).is_equal_with(Kraus(Ops{pauli(1), pauli(3)})));
    EXPECT_FALSE(Kraus(Ops{pauli(1), pauli(3)}).is_equal_with(Kraus(Ops{pauli(3), pauli(1)})));
    // A right list that repeats the left one describes the same map as an empty right list, but
    // the comparison looks at the stored lists and reports a difference.
    EXPECT_FALSE(Kraus(Ops{pauli(1)}).is_equal_with(Kraus(Ops{pauli(1)}, Ops{pauli(1)})));
}

// ---------------------------------------------------------------------------------------
// Evolution: small cases, dimensions and their errors

TEST(ChannelEvolution, PauliXFlipsZeroState)
{
    const Kraus x(pauli(1));
    Dense want = Dense::Zero(2, 2);
    want(1, 1) = 1;
    // The expected result relies on a default state being one qubit in |0>, which X takes to |1>.
    expect_dense_near(x.evolve(DensityMatrix()), want, 0);
    expect_dense_near(x.evolve(StateVector()), want, 0);
    // A two-qubit result compares equal to a density matrix of the same data.
    const Kraus cnot(Dense(kron(pauli(1), pauli(0))));
    // Whatever its name suggests, the operator is X (x) I: it flips the more significant qubit and
    // takes |00> at index 0 to index 2. The cast to std::uint64_t makes the argument a qubit
    // count.
    const DensityMatrix out = cnot.evolve(DensityMatrix(std::uint64_t(2)));
    Dense two = Dense::Zero(4, 4);
    two(2, 2) = 1;
    EXPECT_TRUE(out == DensityMatrix(two));
}

TEST(ChannelEvolution, StateOfAnotherSizeIsRefused)
{
    const Kraus x(pauli(1));
    const DensityMatrix two(std::uint64_t(2));
    EXPECT_THROW_MSG(x.evolve(two), std::runtime_error, Msg::kKrausEvolveDimMismatch);
    EXPECT_THROW_MSG(Choi(x).evolve(two), std::runtime_error, Msg::kChoiEvolveDimMismatch);
    EXPECT_THROW_MSG(SuperOp(x).evolve(two), std::runtime_error, Msg::kSuperOpEvolveDimMismatch);
    EXPECT_THROW_MSG(Chi(x).evolve(two), std::runtime_error, Msg::kChiEvolveDimMismatch);
    EXPECT_THROW_MSG(PTM(x).evolve(two), std::runtime_error, Msg::kPTMEvolveDimMismatch);
    // An empty Kraus has input dimension 0, so it refuses even the default one-qubit state.
    EXPECT_THROW_MSG(Kraus().evolve(DensityMatrix()), std::runtime_error, Msg::kKrausEvolveDimMismatch);
}

TEST(ChannelEvolution, OutputDimensionsOtherThanTheInput)
{
    std::mt19937_64 rng(23);
    const Eigen::VectorXcd psi = zv_test::random_state(2, rng);
    const StateVector state(psi);
    const Dense rho = psi * psi.adjoint();
    // o is the output dimension of the operators, qubits the labels expected on the result and
    // side the size of the matrix that holds it.
    struct Case {
        Eigen::Index o;
        std::vector<std::uint64_t> qubits;
        Eigen::Index side;
    };
    // o = 2: one qubit; o = 1 keeps a one-qubit 2 x 2 frame; o = 3 is padded to two qubits.
    for (const Case& c : {Case{2, {0}, 2}, Case{1, {0}, 2}, Case{3, {1, 0}, 4}}) {
        SCOPED_TRACE(c.o);
        const Ops ks{random_dense(c.o, 4, rng), random_dense(c.o, 4, rng)};
        Dense want = Dense::Zero(c.side, c.side);
        // The o x o result sits in the top left corner and the remaining entries are zero. For o =
        // 3 the frame grows to 4, the next power of two. The random operators do not preserve the
        // trace, so the comparison also requires that evolve does not rescale its result.
        want.topLeftCorner(c.o, c.o) = apply_channel(ks, rho);
        const Kraus k(ks);
        const DensityMatrix out = k.evolve(state);
        EXPECT_EQ(out.qubits(), c.qubits);
        expect_dense_near(out, want);
        expect_dense_near(Choi(k).evolve(state), want);
        expect_dense_near(SuperOp(k).evolve(state), want);
    }
}

TEST(ChannelEvolution, DistinctRightListFollowsTheConversions)
{
    std::mt19937_64 rng(29);
    const Ops left{random_dense(2, 2, rng)}, right{random_dense(2, 2, rng)};
    const Kraus k(left, right);
    const Eigen::VectorXcd psi = zv_test::random_state(1, rng);
    const Dense rho = psi * psi.adjoint();
    const StateVector state(psi);
    // A superoperator conj(L) (x) R acts as R rho L^dagger, whereas the Choi matrix vec(L)
    // vec(R)^dagger describes L rho R^dagger. Kraus and PTM follow the first order and Chi the
    // second, so converting between the groups changes the map unless both lists agree.
    const Dense r_rho_l = right[0] * rho * left[0].adjoint();
    const Dense l_rho_r = left[0] * rho * right[0].adjoint();
    expect_dense_near(k.evolve(state), r_rho_l);
    expect_dense_near(SuperOp(k).evolve(state), r_rho_l);
    expect_dense_near(PTM(k).evolve(state), r_rho_l);
    expect_dense_near(Choi(k).evolve(state), l_rho_r);
    expect_dense_near(Chi(k).evolve(state), l_rho_r);
}

// StateVector and DensityMatrix: construction (padding, normalisation, validity), the
// state interface, and evolution against dense references U psi and U rho U^dagger.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "QuantumInformation/DensityMatrix.hpp"
#include "QuantumInformation/Messages.hpp"
#include "QuantumInformation/StateVector.hpp"
#include "QuantumInformation/Unitary.hpp"
#include "TestUtil.hpp"
#include "qi/CircuitReference.hpp"

using namespace Zorvath;
using namespace Zorvath::QuantumInformation;
using namespace zv_qi_ref;
namespace M = Zorvath::QuantumInformation::Messages;

namespace {

using Amps = std::vector<cd>;
using Rows = std::vector<std::vector<cd>>;

// Sums the sizes of the per-row containers, so a zero that was written explicitly is counted,
// while an absent entry, which at() also reads as 0, is not. This is how the tests tell stored
// padding from padding that is merely implied.
std::size_t stored_count(const Matrix<cd>& m)
{
    std::size_t n = 0;
    for (const auto& row : m.data())
        n += row.second.size();
    return n;
}

// Reads through at() in index order and returns an independent copy, so a state can be compared
// exactly with what it held before a call.
Amps amplitudes(const StateVector& s)
{
    Amps out;
    for (std::uint64_t i = 0; i < s.dim(); ++i)
        out.push_back(s.at(i));
    return out;
}

// The size check is an ASSERT: on a mismatch it leaves this helper before any element is compared,
// but the calling test goes on. The comparison is strict, so a tolerance of 0 would reject even
// equal values.
void expect_amps(const StateVector& s, const Amps& expected, double tol = 1e-15)
{
    ASSERT_EQ(s.dim(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_LT(std::abs(s.at(i) - expected[i]), tol) << "amplitude " << i;
}

// The shape checks must come first, because Eigen can only subtract matrices of equal size. The
// result judged is the single largest absolute deviation, not a sum, so the tolerance means the
// same for every dimension.
void expect_dense(const Matrix<cd>& m, const Eigen::MatrixXcd& ref, double tol = 1e-12)
{
    ASSERT_EQ(m.row_total(), std::uint64_t(ref.rows()));
    ASSERT_EQ(m.col_total(), std::uint64_t(ref.cols()));
    EXPECT_LT((m.to_dense() - ref).cwiseAbs().maxCoeff(), tol);
}

// Exposes the protected fields that the public constructors never leave inconsistent,
// to reach repair_dim and the empty-state warning.
class OpenStateVector : public StateVector {
public:
    using StateVector::StateVector;
    // Changes the list alone. The dimension and the entries stay as they were, so the two disagree
    // until repair_dim is called.
    void set_qubit_list(std::vector<std::uint64_t> q) { m_qubits = std::move(q); }
    // Changes the row count without touching the entries; 0 makes the state look empty.
    void set_rows(std::uint64_t r) { m_row_total = r; }
};
class OpenDensityMatrix : public DensityMatrix {
public:
    using DensityMatrix::DensityMatrix;
    void set_qubit_list(std::vector<std::uint64_t> q) { m_qubits = std::move(q); }
};

// Each amplitude of {1, 1, 1} after normalisation: the squares sum to 3, so each 1 is divided by
// sqrt(3), giving about 0.577.
const double kS3 = 1.0 / std::sqrt(3.0);

} // namespace

// --- StateVector construction ----------------------------------------------------------

struct PadCase {
    // Used unchanged as the suffix of the test name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    // Need not be normalised, and its length need not be a power of two.
    Amps input;
    // The input divided by its norm, then filled with zeros up to the next power of two. Its
    // length is also the number of entries that must be stored.
    Amps expected;
    // Highest index first. A single amplitude has an empty list, since 2^0 = 1.
    std::vector<std::uint64_t> qubits;
};

class StateVectorPadding : public testing::TestWithParam<PadCase> {};

TEST_P(StateVectorPadding, ListColumnAndMapAgree)
{
    const PadCase& c = GetParam();
    const StateVector from_list(c.input);
    // For {3, 4} the norm is sqrt(9 + 16) = 5, which gives {0.6, 0.8}. For the five complex
    // entries it is sqrt(4 + 4), so 2i becomes i/sqrt(2), and the length grows from 5 to 8 = 2^3,
    // hence qubits {2, 1, 0}.
    expect_amps(from_list, c.expected);
    EXPECT_EQ(from_list.qubits(), c.qubits);
    EXPECT_EQ(from_list.matrix_type(), MatrixType::COL_VECTOR);
    EXPECT_EQ(from_list.col_total(), 1u);
    EXPECT_EQ(stored_count(from_list), c.expected.size()); // padding zeros stored too
    EXPECT_TRUE(from_list.is_valid());
    EXPECT_EQ(from_list.flag(), 1u);
    EXPECT_EQ(from_list.system_type(), State::Q2Q1Q0);

    // The Map only views the input's memory; assigning it to a VectorXcd makes the copy that is
    // handed to the constructor.
    const Eigen::VectorXcd column = Eigen::Map<const Eigen::VectorXcd>(c.input.data(), Eigen::Index(c.input.size()));
    EXPECT_TRUE(StateVector(column) == from_list);
    // Zeros are entered as well, so the largest key is the last index of the list and both forms
    // ask for the same dimension.
    std::map<std::uint64_t, cd> sparse;
    for (std::size_t i = 0; i < c.input.size(); ++i)
        sparse[i] = c.input[i];
    EXPECT_TRUE(StateVector(sparse) == from_list);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StateVectorPadding,
    testing::Values(PadCase{"three_to_four", {1, 1, 1}, {kS3, kS3, kS3, 0}, {1, 0}},
                    PadCase{"three_four", {3, 4}, {0.6, 0.8}, {0}},
                    PadCase{"single", {5}, {1}, {}},
                    PadCase{"complex_five", {cd(0, 2), 0, 0, 0, cd(0, 2)},
                            {cd(0, M_SQRT1_2), 0, 0, 0, cd(0, M_SQRT1_2), 0, 0, 0}, {2, 1, 0}}),
    [](const testing::TestParamInfo<PadCase>& info) { return std::string(info.param.name); });

TEST(StateVector, QubitCountAndSparseConstructors)
{
    // Without arguments the state has one qubit in |0>, not zero qubits.
    const StateVector one;
    expect_amps(one, {1, 0});
    EXPECT_EQ(one.qubits(), (std::vector<std::uint64_t>{0}));
    EXPECT_TRUE(StateVector(std::uint64_t(1)) == one);
    EXPECT_TRUE(StateVector(Amps{1, 0}) == one);

    // Zero qubits still hold one amplitude, because 2^0 = 1.
    const StateVector zero_qubits(std::uint64_t(0));
    expect_amps(zero_qubits, {1});
    EXPECT_TRUE(zero_qubits.qubits().empty());

    const StateVector three(std::uint64_t(3));
    EXPECT_EQ(three.dim(), 8u);
    EXPECT_EQ(three.qubits(), (std::vector<std::uint64_t>{2, 1, 0}));
    EXPECT_EQ(three.at(0), cd(1.0));
    EXPECT_EQ(three.at(100), cd(0.0)); // any index reads, absent = 0

    // The largest key decides the size: index 5 needs at least 6 amplitudes, which rounds up to 8,
    // or three qubits. The seven indices not in the map are stored as zeros.
    const StateVector five(std::map<std::uint64_t, cd>{{5, 1.0}});
    expect_amps(five, {0, 0, 0, 0, 0, 1, 0, 0});
    EXPECT_EQ(five.qubits().size(), 3u);
    EXPECT_EQ(stored_count(five), 8u);
}

TEST(StateVector, RefusedInput)
{
    // The list, the map and the Eigen column must all refuse empty input with the same message.
    EXPECT_THROW_MSG(StateVector(Amps{}), std::runtime_error, M::kStateVectorNoAmplitudes);
    EXPECT_THROW_MSG(StateVector(std::map<std::uint64_t, cd>{}), std::runtime_error, M::kStateVectorNoAmplitudes);
    EXPECT_THROW_MSG(StateVector(Eigen::VectorXcd(0)), std::runtime_error, M::kStateVectorNoAmplitudes);
    // All-zero amplitudes would become 0/0 = NaN.
    EXPECT_THROW_MSG(StateVector(Amps{0, 0, 0}), std::runtime_error, M::kStateVectorAllZero);
    // Key 3 alone would fix a size of 4, but a map whose values are all zero has no norm to divide
    // by, so it is refused like the zero list.
    EXPECT_THROW_MSG(StateVector(std::map<std::uint64_t, cd>{{3, 0.0}}), std::runtime_error, M::kStateVectorAllZero);
    // Sizes that cannot be held, and 2^64 itself, are refused before anything is allocated.
    EXPECT_THROW_PREFIX(StateVector(std::uint64_t(64)), StateSizeError,
                        "StateVector : a state of 64 qubits with 2^64 stored entries needs more than "
                        "18446744073709551615 bytes of memory, but only ");
    EXPECT_THROW(StateVector(std::uint64_t(50)), std::bad_alloc);
    // A shift of a 64-bit value by 64 or more is undefined in C++, so a count like this has to be
    // refused before 2^n is computed by shifting.
    EXPECT_THROW(StateVector(std::uint64_t(UINT64_MAX)), std::bad_alloc);
    // Holding this index takes UINT64_MAX + 1 amplitudes, a count that would wrap to 0 in 64 bits.
    EXPECT_THROW(StateVector(std::map<std::uint64_t, cd>{{UINT64_MAX, 1.0}}), std::bad_alloc);
    // Index 2^45 needs 2^45 + 1 amplitudes, which rounds up to 2^46. At 16 bytes for each complex
    // value that is already 2^50 bytes.
    EXPECT_THROW(StateVector(std::map<std::uint64_t, cd>{{std::uint64_t(1) << 45, 1.0}}), std::bad_alloc);
}

TEST(StateVector, ValidityNormBoundary)
{
    // |norm - 1| < 1e-4 (1.0001 itself sits on the boundary within rounding).
    for (const double norm : {1.00009, 0.99991}) {
        StateVector a(Amps{1, 0});
        // Scaling has to follow construction, since the constructor would normalise the factor
        // away. For 1.00009 the sum of squares is about 1.00018, which lies outside 1e-4, so
        // accepting it shows that the limit applies to the norm and not to its square.
        a.scale(norm);
        EXPECT_TRUE(a.is_valid()) << norm;
    }
    for (const double norm : {1.00011, 0.99989}) {
        StateVector b(Amps{1, 0});
        b.scale(norm);
        EXPECT_FALSE(b.is_valid()) << norm;
    }
}

TEST(StateVector, PurityDensityMatrixAndInterface)
{
    // 1/sqrt(2) is not exact in binary, so the real part is compared with a tolerance, while the
    // imaginary part must be exactly 0.
    const cd p = StateVector(Amps{1, 1}).purity();
    EXPECT_NEAR(p.real(), 1.0, 1e-15);
    EXPECT_EQ(p.imag(), 0.0);
    StateVector scaled(Amps{1, 0});
    scaled.scale(2.0);
    // The amplitude is 2, the sum of squares 4, and its square 16. Purity does not renormalise,
    // and powers of two keep the result exact.
    EXPECT_EQ(scaled.purity(), cd(16.0, 0.0)); // (sum |a|^2)^2

    const StateVector psi(Amps{3, 4});
    // The calls below go through the base class reference, so they test the interface shared with
    // DensityMatrix and Unitary.
    const State& s = psi;
    // The type codes are 1 for a state vector, 0 for a density matrix and 2 for a unitary.
    EXPECT_EQ(s.get_type(), 1);
    const Matrix<cd> rho = s.get_density_matrix();
    EXPECT_EQ(rho.matrix_type(), MatrixType::SQUARE);
    Eigen::MatrixXcd ref(2, 2);
    // The outer product of {0.6, 0.8} with itself: 0.6 * 0.6 = 0.36, 0.6 * 0.8 = 0.48 and 0.8 *
    // 0.8 = 0.64.
    ref << 0.36, 0.48, 0.48, 0.64;
    expect_dense(rho, ref, 1e-15);
    EXPECT_TRUE(s.get_matrix() == psi);

    const StateVector copy(psi);
    EXPECT_EQ(copy.qubits(), psi.qubits());
    EXPECT_EQ(copy.flag(), psi.flag());
    EXPECT_EQ(copy.system_type(), psi.system_type());
}

TEST(StateVector, Equality)
{
    // After normalisation the amplitudes differ by only about 1.8e-5, which equality tolerates.
    EXPECT_TRUE(StateVector(Amps{1, 1}) == StateVector(Amps{1 + 5e-5, 1}));
    // Both states give the same probabilities, yet they differ in relative phase, so equality must
    // look at the complex amplitudes.
    EXPECT_FALSE(StateVector(Amps{1, 1}) == StateVector(Amps{1, cd(0, 1)}));
    EXPECT_FALSE(StateVector(std::uint64_t(1)) == StateVector(std::uint64_t(2)));
    OpenStateVector other_qubits(Amps{1, 0});
    other_qubits.set_qubit_list({7});
    EXPECT_FALSE(other_qubits == StateVector()); // same amplitudes, other qubit list
}

TEST(StateVector, RepairDimAndWarnings)
{
    OpenStateVector s(Amps{0.6, 0.8});
    // Two qubits call for 4 amplitudes while only 2 are held; repair_dim appends zeros and leaves
    // the existing values in place.
    s.set_qubit_list({1, 0});
    s.repair_dim();
    expect_amps(s, {0.6, 0.8, 0, 0});

    OpenStateVector longer(Amps{1, 0, 0, 0});
    // The opposite mismatch: one qubit calls for 2 amplitudes, but 4 are held. Nothing is cut off,
    // and the only effect is the warning.
    longer.set_qubit_list({0});
    // Capturing has to start before the call that writes, and GetCapturedStderr ends it, which is
    // what lets a second capture begin further down.
    testing::internal::CaptureStderr();
    longer.repair_dim();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), M::kStateVectorRepairDim);
    EXPECT_EQ(longer.dim(), 4u);

    OpenStateVector empty;
    empty.set_rows(0);
    testing::internal::CaptureStderr();
    // An empty state is reported by a warning and a purity of 0, not by an exception.
    EXPECT_EQ(empty.purity(), cd(0.0, 0.0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), M::kStateVectorPurityEmpty);
}

// --- StateVector evolution ---------------------------------------------------------------

class StateVectorEvolve : public testing::TestWithParam<int> {};

TEST_P(StateVectorEvolve, EqualsUnitaryTimesState)
{
    const int n = GetParam();
    // The seed depends on n, so each size gets its own circuit and state, and a failure can be
    // reproduced.
    std::mt19937_64 rng(100 + n);
    SCOPED_TRACE(n);
    const RefCircuit ref = make_ref_circuit(random_gates(n, 6 * n, rng), n);
    const Eigen::VectorXcd psi = zv_test::random_state(n, rng);
    // The constructor normalises its input, so the comparison with U psi below holds only because
    // psi already has unit norm.
    StateVector state(Amps(psi.data(), psi.data() + psi.size()));
    const Amps before = amplitudes(state);

    const StateVector out = state.evolve(ref.circuit);
    const Eigen::VectorXcd expected = ref.unitary * psi;
    expect_amps(out, Amps(expected.data(), expected.data() + expected.size()), 1e-12);
    EXPECT_EQ(out.matrix_type(), MatrixType::COL_VECTOR);
    EXPECT_EQ(out.qubits(), state.qubits());
    EXPECT_EQ(amplitudes(state), before); // evolve leaves the receiver alone

    // The in-place form returns the object itself, so calls can be chained.
    StateVector& same = state.update_by_evolve(ref.circuit);
    EXPECT_EQ(&same, &state);
    EXPECT_TRUE(state == out);
    // Stricter than the line before: operator== allows a tolerance, whereas comparing the vectors
    // demands equal values from the copying and the in-place form.
    EXPECT_EQ(amplitudes(state), amplitudes(out));
}

INSTANTIATE_TEST_SUITE_P(Qubits, StateVectorEvolve, testing::Values(2, 3, 4, 5));

TEST(StateVector, EvolveNeedsTheStatesDimension)
{
    StateVector s(std::uint64_t(2));
    QCircuit on_q0;
    // A circuit spans its highest qubit index plus one, so this one is a 2 x 2 matrix and does not
    // fit the 4 amplitudes. It is not widened with an identity on qubit 1.
    on_q0 << X(0);
    EXPECT_THROW_MSG(s.update_by_evolve(on_q0), std::runtime_error,
                     "StateVector::update_by_evolve,umatrix.dim() != dim()\numatrix.dim():2\ndim():4\n");
    EXPECT_THROW(s.evolve(on_q0), std::runtime_error);
    expect_amps(s, {1, 0, 0, 0}); // unchanged

    QCircuit on_q1;
    // Naming qubit 1 is enough to make the circuit two qubits wide, although qubit 0 is untouched.
    // The flip of bit 1 moves the amplitude from index 0 to index 2.
    on_q1 << X(1);
    expect_amps(s.evolve(on_q1), {0, 0, 1, 0});
    QCircuit both;
    // RZ by angle 0 is the identity and serves only to widen the circuit to two qubits; X(0) then
    // moves the amplitude from index 0 to index 1.
    both << X(0) << RZ(1, 0.0);
    expect_amps(s.evolve(both), {0, 1, 0, 0}, 1e-15);
}

// --- DensityMatrix -------------------------------------------------------------------------

struct ValidityCase {
    // May contain characters such as '-', which the name generator of the table replaces.
    const char* name;
    Rows rows;
    // The verdict expected of both constructors, the one from rows and the one from an Eigen
    // matrix.
    bool valid;
};

class DensityMatrixValidity : public testing::TestWithParam<ValidityCase> {};

TEST_P(DensityMatrixValidity, ConstructorAcceptsOrRefuses)
{
    const ValidityCase& c = GetParam();
    if (c.valid) {
        const DensityMatrix rho(c.rows);
        EXPECT_TRUE(rho.is_valid());
    } else {
        EXPECT_THROW_MSG(DensityMatrix{c.rows}, std::runtime_error, M::kDensityMatrixInvalid);
    }
    // The side is the number of rows, and short rows leave zeros behind; a row longer than that
    // would index outside the matrix. The case with one empty row becomes a 1 x 1 zero, whose
    // trace of 0 is refused.
    Eigen::MatrixXcd dense = Eigen::MatrixXcd::Zero(Eigen::Index(c.rows.size()), Eigen::Index(c.rows.size()));
    for (std::size_t i = 0; i < c.rows.size(); ++i)
        for (std::size_t j = 0; j < c.rows[i].size(); ++j)
            dense(Eigen::Index(i), Eigen::Index(j)) = c.rows[i][j];
    // The braces matter: as a statement, DensityMatrix(dense) would declare a new variable called
    // dense instead of constructing from the existing one.
    if (c.valid)
        EXPECT_NO_THROW(DensityMatrix{dense});
    else
        EXPECT_THROW_MSG(DensityMatrix{dense}, std::runtime_error, M::kDensityMatrixInvalid);
}

// The cases with eigenvalues -0.5, -1e-9 and -1e-7 all keep a trace of 1, so they isolate the
// eigenvalue check. Together the last two place its tolerance between 1e-9 and 1e-7.
INSTANTIATE_TEST_SUITE_P(
    Table, DensityMatrixValidity,
    testing::Values(ValidityCase{"pure_zero", {{1, 0}, {0, 0}}, true},
                    ValidityCase{"maximally_mixed", {{0.5, 0}, {0, 0.5}}, true},
                    ValidityCase{"trace_two", {{2, 0}, {0, 0}}, false},
                    ValidityCase{"trace_off_by_1e-3", {{0.5, 0}, {0, 0.501}}, false},
                    ValidityCase{"complex_trace", {{0.5, 0}, {0, cd(0.5, 0.01)}}, false},
                    ValidityCase{"negative_eigenvalue", {{1.5, 0}, {0, -0.5}}, false},
                    // Hermiticity is not tested: eigenvalues 1 and 0.
                    ValidityCase{"upper_triangular", {{1, 5}, {0, 0}}, true},
                    // Rounding-sized negative eigenvalues pass, real ones do not.
                    ValidityCase{"eigenvalue_minus_1e-9", {{1 + 1e-9, 0}, {0, -1e-9}}, true},
                    ValidityCase{"eigenvalue_minus_1e-7", {{1 + 1e-7, 0}, {0, -1e-7}}, false},
                    ValidityCase{"empty_row", {{}}, false}),
    [](const testing::TestParamInfo<ValidityCase>& info) {
        // GoogleTest accepts only letters, digits and underscores here, so "trace_off_by_1e-3"
        // becomes "trace_off_by_1e_3". Names must still be distinct after the replacement. The
        // cast to unsigned char is needed because isalnum is undefined for negative values.
        std::string s = info.param.name;
        for (char& ch : s)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return s;
    });

TEST(DensityMatrix, RandomPureAndMixedStatesAreValid)
{
    // psi psi^dagger has exact zero eigenvalues that come out as about -1e-17.
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 20; ++trial) {
        const int n = 1 + trial % 3;
        const Eigen::VectorXcd psi = zv_test::random_state(n, rng);
        const Eigen::VectorXcd phi = zv_test::random_state(n, rng);
        const Eigen::MatrixXcd pure = psi * psi.adjoint();
        // The weights add up to 1, so the mixture keeps the unit trace that the constructor
        // requires.
        const Eigen::MatrixXcd mixed = 0.3 * pure + 0.7 * phi * phi.adjoint();
        SCOPED_TRACE(trial);
        EXPECT_NO_THROW(DensityMatrix{pure});
        EXPECT_NO_THROW(DensityMatrix{mixed});
    }
}

TEST(DensityMatrix, ConstructorsShapesAndPadding)
{
    const DensityMatrix d;
    EXPECT_EQ(d.dim(), 2u);
    EXPECT_EQ(d.at(0, 0), cd(1.0));
    EXPECT_EQ(d.qubits(), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(d.matrix_type(), MatrixType::SQUARE);
    EXPECT_TRUE(DensityMatrix(std::uint64_t(1)) == d);
    const DensityMatrix two(std::uint64_t(2));
    EXPECT_EQ(two.dim(), 4u);
    EXPECT_EQ(two.qubits(), (std::vector<std::uint64_t>{1, 0}));

    // A side of 3 is not a power of two and is padded to 4, which makes two qubits.
    Eigen::MatrixXcd three = Eigen::MatrixXcd::Zero(3, 3);
    three(0, 0) = 1.0;
    const DensityMatrix padded(three);
    EXPECT_EQ(padded.dim(), 4u);
    EXPECT_EQ(padded.qubits(), (std::vector<std::uint64_t>{1, 0}));
    EXPECT_EQ(stored_count(padded), 9u); // the 3 x 3 input, zeros included; the rest absent
    EXPECT_EQ(padded.at(3, 3), cd(0.0));

    // The longest row sets the side, not the number of rows: 3 columns round up to 4. Entries
    // missing from the short row read as 0.
    const DensityMatrix ragged(Rows{{1}, {0, 0, 0}});
    EXPECT_EQ(ragged.dim(), 4u);
    EXPECT_EQ(ragged.at(0, 0), cd(1.0));

    EXPECT_THROW_MSG(DensityMatrix{Rows{}}, std::runtime_error, M::kDensityMatrixInvalid);
    EXPECT_THROW_MSG(DensityMatrix{Eigen::MatrixXcd(0, 0)}, std::runtime_error, M::kDensityMatrixInvalid);
}

TEST(DensityMatrix, SizesThatCannotBeHeldAreRefused)
{
    // A density matrix holds 4^n entries, so 32 qubits already reach 2^64, a count that no 64-bit
    // integer can hold.
    EXPECT_THROW_PREFIX(DensityMatrix(std::uint64_t(32)), StateSizeError,
                        "DensityMatrix : a state of 32 qubits with 2^64 stored entries needs more than "
                        "18446744073709551615 bytes of memory, but only ");
    // 2^40 entries at 33 bytes each come to 33792 GiB, so the test counts on the machine having
    // less memory than that.
    EXPECT_THROW(DensityMatrix(std::uint64_t(20)), std::bad_alloc);
    EXPECT_THROW(DensityMatrix(std::uint64_t(UINT64_MAX)), std::bad_alloc);
    // One long row asks for a 2^20-sided square: refused before the square is built.
    Rows long_row{{1.0}, std::vector<cd>(std::size_t(1) << 20)};
    EXPECT_THROW(DensityMatrix{long_row}, std::bad_alloc);
    // A state vector that fits can still have an outer product that does not.
    const StateVector wide(std::uint64_t(20));
    EXPECT_THROW_PREFIX(DensityMatrix{wide}, StateSizeError,
                        "DensityMatrix : a state of 20 qubits with 2^40 stored entries needs 36283883716608 bytes "
                        "(33792.0 GiB) of memory, but only "); // 33 bytes per entry
    EXPECT_THROW(wide.get_density_matrix(), std::bad_alloc);
}

TEST(DensityMatrix, FromStates)
{
    // Both amplitudes are 1/sqrt(2), so each of the four products is 0.5.
    const DensityMatrix from_sv(StateVector(Amps{1, 1}));
    Eigen::MatrixXcd half = Eigen::MatrixXcd::Constant(2, 2, 0.5);
    expect_dense(from_sv, half, 1e-15);
    EXPECT_EQ(from_sv.qubits(), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(from_sv.matrix_type(), MatrixType::SQUARE);
    EXPECT_EQ(from_sv.flag(), 1u);

    const DensityMatrix rho(Rows{{0.5, 0}, {0, 0.5}});
    // The cast selects the constructor taking a State; without it the copy constructor would be
    // called and the conversion left untested.
    const DensityMatrix via_state(static_cast<const State&>(rho));
    EXPECT_TRUE(via_state == rho);

    QCircuit c;
    c << H(0);
    const Unitary u(c);
    // A Unitary is also a State, so this compiles, and the refusal can only come at run time.
    EXPECT_THROW_MSG(DensityMatrix{static_cast<const State&>(u)}, std::runtime_error, M::kDensityMatrixConvertFailed);

    const State& s = rho;
    EXPECT_EQ(s.get_type(), 0);
    EXPECT_TRUE(s.get_matrix() == rho);
    EXPECT_TRUE(s.get_density_matrix() == rho);
}

TEST(DensityMatrix, PurityAndToStatevector)
{
    // Purity is the trace of rho squared: 0.25 + 0.25 = 0.5 for the maximally mixed qubit.
    EXPECT_EQ(DensityMatrix(Rows{{0.5, 0}, {0, 0.5}}).purity(), cd(0.5, 0.0));
    EXPECT_EQ(DensityMatrix(Rows{{1, 0}, {0, 0}}).purity(), cd(1.0, 0.0));

    const Amps pure = DensityMatrix(Rows{{1, 0}, {0, 0}}).to_statevector();
    ASSERT_EQ(pure.size(), 2u);
    // Only the magnitude is checked, since a density matrix does not determine the global phase of
    // its state vector.
    EXPECT_NEAR(std::abs(pure[0]), 1.0, 1e-12);
    EXPECT_EQ(pure[1], cd(0.0));
    // A mixed state has no state vector; the answer is an empty list, not an exception.
    EXPECT_TRUE(DensityMatrix(Rows{{0.5, 0}, {0, 0.5}}).to_statevector().empty());
    // This matrix has trace 1 and eigenvalues 1 and 0, so construction succeeds, and the missing
    // Hermiticity is noticed only by to_statevector.
    EXPECT_THROW_MSG(DensityMatrix(Rows{{1, 1}, {0, 0}}).to_statevector(), std::runtime_error,
                     M::kDensityMatrixNonHermitian);

    // A random pure state comes back up to a global phase.
    std::mt19937_64 rng(3);
    const Eigen::VectorXcd psi = zv_test::random_state(3, rng);
    const Eigen::MatrixXcd proj = psi * psi.adjoint();
    const Amps back = DensityMatrix(proj).to_statevector();
    ASSERT_EQ(back.size(), 8u);
    const Eigen::VectorXcd b = Eigen::Map<const Eigen::VectorXcd>(back.data(), 8);
    // For unit vectors the overlap has magnitude 1 exactly when they differ by no more than a
    // phase. Eigen's dot conjugates its first argument, which makes this the complex inner
    // product.
    EXPECT_NEAR(std::abs(psi.dot(b)), 1.0, 1e-10);
}

TEST(DensityMatrix, RepairDim)
{
    OpenDensityMatrix rho;
    // The default matrix is 2 x 2 and two qubits need 4 x 4, so rows and columns must grow
    // together while the entry at (0, 0) survives.
    rho.set_qubit_list({1, 0});
    rho.repair_dim();
    EXPECT_EQ(rho.row_total(), 4u);
    EXPECT_EQ(rho.col_total(), 4u);
    EXPECT_EQ(rho.at(0, 0), cd(1.0));
    rho.set_qubit_list({0});
    rho.repair_dim(); // larger than 2^1 already: nothing happens, no warning
    EXPECT_EQ(rho.dim(), 4u);
}

class DensityMatrixEvolve : public testing::TestWithParam<int> {};

TEST_P(DensityMatrixEvolve, EqualsUnitaryConjugation)
{
    const int n = GetParam();
    std::mt19937_64 rng(200 + n);
    SCOPED_TRACE(n);
    const RefCircuit ref = make_ref_circuit(random_gates(n, 6 * n, rng), n);
    const Eigen::VectorXcd a = zv_test::random_state(n, rng);
    const Eigen::VectorXcd b = zv_test::random_state(n, rng);
    // Two random pure states with weights 0.25 and 0.75 give trace 1 and, in general, a truly
    // mixed state, so the test is not limited to projectors.
    const Eigen::MatrixXcd rho_ref = 0.25 * a * a.adjoint() + 0.75 * b * b.adjoint();
    DensityMatrix rho(rho_ref);

    const DensityMatrix out = rho.evolve(ref.circuit);
    expect_dense(out, ref.unitary * rho_ref * ref.unitary.adjoint());
    EXPECT_EQ(out.matrix_type(), MatrixType::SQUARE);
    expect_dense(rho, rho_ref, 1e-15); // receiver unchanged

    DensityMatrix& same = rho.update_by_evolve(ref.circuit);
    EXPECT_EQ(&same, &rho);
    EXPECT_TRUE(rho == out);
}

INSTANTIATE_TEST_SUITE_P(Qubits, DensityMatrixEvolve, testing::Values(1, 2, 3, 4));

// Entries kept in the maps rather than a block (rows written one by one under a block limit
// of 0, and |0..0><0..0| by qubit count) evolve as the same matrix does in a block. Circuits
// of few gates take the gate-by-gate path, which reads the entries column-major; rho is
// complex Hermitian, so a transposed read would give U rho^T U^dagger.
TEST(DensityMatrix, EvolveOfEntriesInTheMaps)
{
    for (const int n : {3, 4}) {
        SCOPED_TRACE(n);
        std::mt19937_64 rng(300 + n);
        // Only n gates here, against 6 * n in the parameterised test, to stay on the path for
        // short circuits.
        const RefCircuit ref = make_ref_circuit(random_gates(n, n, rng), n);
        const Eigen::VectorXcd a = zv_test::random_state(n, rng);
        const Eigen::VectorXcd b = zv_test::random_state(n, rng);
        const Eigen::MatrixXcd rho_ref = 0.25 * a * a.adjoint() + 0.75 * b * b.adjoint();
        Rows rows(rho_ref.rows(), std::vector<cd>(rho_ref.cols()));
        for (Eigen::Index i = 0; i < rho_ref.rows(); ++i)
            for (Eigen::Index j = 0; j < rho_ref.cols(); ++j)
                rows[i][j] = rho_ref(i, j);
        // The limit is static and so shared by every matrix, which is why it is 0 only inside this
        // lambda. The destructor restores it once the result is built, and also if the constructor
        // throws.
        const DensityMatrix rho = [&] {
            struct Limit {
                // The member initialiser runs before the constructor body, so the old limit is
                // read before it is overwritten.
                std::uint64_t saved = Matrix<cd>::dense_block_limit();
                Limit() { Matrix<cd>::set_dense_block_limit(0); }
                ~Limit() { Matrix<cd>::set_dense_block_limit(saved); }
            } limit;
            return DensityMatrix(rows);
        }();
        // Guards the premise: if rho had ended up in a block, the checks below would pass without
        // touching the map entries.
        ASSERT_FALSE(rho.block_is_matrix());
        expect_dense(rho.evolve(ref.circuit), ref.unitary * rho_ref * ref.unitary.adjoint());

        Eigen::MatrixXcd zero_ref = Eigen::MatrixXcd::Zero(rho_ref.rows(), rho_ref.cols());
        zero_ref(0, 0) = 1.0;
        const DensityMatrix zero(static_cast<std::uint64_t>(n));
        expect_dense(zero.evolve(ref.circuit), ref.unitary * zero_ref * ref.unitary.adjoint());
        // With so small a tolerance the entries must in effect be exactly 0 and 1, so evolve may
        // not have altered the receiver at all.
        expect_dense(zero, zero_ref, 1e-300);
    }
}

TEST(DensityMatrix, EvolveKnownCaseAndDimensionMismatch)
{
    QCircuit x0;
    x0 << X(0);
    Eigen::MatrixXcd one = Eigen::MatrixXcd::Zero(2, 2);
    one(1, 1) = 1.0;
    // X|0><0|X = |1><1|, so the single 1 moves from (0, 0) to (1, 1).
    expect_dense(DensityMatrix().evolve(x0), one, 1e-15);

    DensityMatrix two(std::uint64_t(2));
    // A 2 x 2 unitary meets a 4 x 4 matrix. Unlike StateVector, which reports its own dimension
    // message, the error here is the one for a matrix product of mismatched sizes.
    EXPECT_THROW_MSG(two.update_by_evolve(x0), std::runtime_error, M::kMatrixProductSizeMismatch);
    EXPECT_TRUE(two == DensityMatrix(std::uint64_t(2))); // unchanged
}

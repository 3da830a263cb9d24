// Gate matrices against dense references built from textbook definitions: sums of
// Kronecker products of one-qubit operators placed at each qubit's bit position.
#include "Core/QuantumCircuit/GateUnitaryMatrix.hpp"
#include "Core/QuantumCircuit/QGate.hpp"
#include "TestUtil.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

using namespace Zorvath;
using cd = std::complex<double>;
using Mat = Eigen::MatrixXcd;
using GT = GateType;

namespace {

const cd kI(0, 1);
const double kPi = std::acos(-1.0);

// Arguments are read row by row: a and b form the top row.
Mat m2(cd a, cd b, cd c, cd d) { return (Mat(2, 2) << a, b, c, d).finished(); }
const Mat kId = m2(1, 0, 0, 1);
const Mat kX = m2(0, 1, 1, 0);
const Mat kY = m2(0, -kI, kI, 0);
const Mat kZ = m2(1, 0, 0, -1);
// Projectors onto bit value 0 and 1. Controlled gates and control masks are built by summing or
// multiplying with these.
const Mat kP0 = m2(1, 0, 0, 0);
const Mat kP1 = m2(0, 0, 0, 1);

// The right factor takes the low index bits. kron(kX, kId) has ones at (2, 0) and (3, 1), so it
// flips bit 1 and leaves bit 0 alone.
Mat kron(const Mat& a, const Mat& b)
{
    Mat r(a.rows() * b.rows(), a.cols() * b.cols());
    for (Eigen::Index i = 0; i < a.rows(); ++i)
        for (Eigen::Index j = 0; j < a.cols(); ++j)
            r.block(i * b.rows(), j * b.cols(), b.rows(), b.cols()) = a(i, j) * b;
    return r;
}

// Product of one-qubit operators at bit positions over n positions, position 0 least significant.
Mat kron_at(int n, const std::map<int, Mat>& ops)
{
    Mat r = Mat::Identity(1, 1);
    // Runs from the highest position down, so that position 0 is the last right-hand factor and
    // gets the least significant bit. Positions without an operator get the identity; an empty map
    // gives the full identity.
    for (int p = n - 1; p >= 0; --p) {
        auto it = ops.find(p);
        r = kron(r, it == ops.end() ? kId : it->second);
    }
    return r;
}

// Textbook one-qubit gates.
Mat rot(double th, const Mat& pauli) { return std::cos(th / 2) * kId - kI * std::sin(th / 2) * pauli; }
// Differs from rot(th, kZ) by the factor exp(i th / 2). Alone that is a global phase, but under a
// control it becomes observable, so the two must not be exchanged.
Mat phase(double th) { return m2(1, 0, 0, std::exp(kI * th)); }
// The rightmost rotation acts first. The leading factor a is a pure phase, which matters once CU
// puts this matrix under a control.
Mat u4(double a, double b, double g, double d) { return std::exp(kI * a) * rot(b, kZ) * rot(g, kY) * rot(d, kZ); }
// The leading factor cancels the phases of both Z rotations in the top left entry, leaving the
// real value cos(th / 2).
Mat u3(double th, double ph, double la) { return std::exp(kI * (ph + la) / 2.0) * rot(ph, kZ) * rot(th, kY) * rot(la, kZ); }

// One term of a gate's definition: a coefficient times one operator per role (listed qubit).
struct Term {
    cd coef;
    // Indexed by the order in which the gate lists its qubits, not by qubit number; place() later
    // assigns the bit positions.
    std::vector<Mat> ops;
};
using Definition = std::vector<Term>;

Definition one(const Mat& m) { return {{1.0, {m}}}; }
// The first role is the control: identity where it is 0, u where it is 1.
Definition controlled(const Mat& u) { return {{1.0, {kP0, kId}}, {1.0, {kP1, u}}}; }
Definition pauli_rot(double th, const Mat& a, const Mat& b)
{
    // This closed form of exp(-i th/2 a(x)b) holds because the product of two Pauli matrices on
    // separate qubits squares to the identity. Other operators would need another formula.
    return {{std::cos(th / 2), {kId, kId}}, {-kI * std::sin(th / 2), {a, b}}};
}

// The operator of each type on its listed qubits (roles in list order).
Definition textbook(GT t, const std::vector<double>& p)
{
    const double r = 1 / std::sqrt(2.0);
    switch (t) {
    case GT::P0: return one(kP0);
    case GT::P1: return one(kP1);
    case GT::I: case GT::ECHO: case GT::IDLE: return one(kId);
    case GT::X: return one(kX);
    case GT::Y: return one(kY);
    case GT::Z: return one(kZ);
    case GT::X1: return one(rot(kPi / 2, kX));
    case GT::Y1: return one(rot(kPi / 2, kY));
    case GT::Z1: return one(rot(kPi / 2, kZ));
    case GT::H: return one(r * (kX + kZ));
    case GT::T: return one(phase(kPi / 4));
    case GT::S: return one(phase(kPi / 2));
    case GT::P: case GT::U1: return one(phase(p[0]));
    case GT::RX: return one(rot(p[0], kX));
    case GT::RY: return one(rot(p[0], kY));
    case GT::RZ: return one(rot(p[0], kZ));
    // Rotation about an axis in the XY plane at angle p[1] from X. The mixed operator still
    // squares to the identity, so rot() applies to it.
    case GT::RPHI: return one(rot(p[0], std::cos(p[1]) * kX + std::sin(p[1]) * kY));
    case GT::U2: return one(u3(kPi / 2, p[0], p[1]));
    case GT::U3: return one(u3(p[0], p[1], p[2]));
    case GT::U4: return one(u4(p[0], p[1], p[2], p[3]));
    // Identity minus the projector on both bits 1, that is diag(1, 1, 1, 0): only the last basis
    // state is removed.
    case GT::P00: return {{1.0, {kId, kId}}, {-1.0, {kP1, kP1}}};
    case GT::P11: return {{1.0, {kP1, kP1}}};
    case GT::CNOT: return controlled(kX);
    case GT::CZ: return controlled(kZ);
    case GT::CU: return controlled(u4(p[0], p[1], p[2], p[3]));
    case GT::CP: return controlled(phase(p[0]));
    case GT::MS: return pauli_rot(kPi / 2, kX, kX);
    case GT::RXX: return pauli_rot(p[0], kX, kX);
    case GT::RYY: return pauli_rot(p[0], kY, kY);
    case GT::RZZ: return pauli_rot(p[0], kZ, kZ);
    case GT::RZX: return pauli_rot(p[0], kZ, kX); // first listed qubit carries Z
    // On unequal bits the identity and ZZ terms cancel while XX and YY each give 0.5 of the
    // exchanged state; on equal bits it is the other way round.
    case GT::SWAP: return {{0.5, {kId, kId}}, {0.5, {kX, kX}}, {0.5, {kY, kY}}, {0.5, {kZ, kZ}}};
    case GT::ISWAP:
        return {{0.5, {kId, kId}}, {0.5, {kZ, kZ}}, {0.5 * kI, {kX, kX}}, {0.5 * kI, {kY, kY}}};
    case GT::SQISWAP:
        // Unequal bits keep the amplitude 0.5(1 + r) - 0.5(1 - r) = r and pass on i r; equal bits
        // get 0.5(1 + r) + 0.5(1 - r) = 1.
        return {{0.5 * (1 + r), {kId, kId}}, {0.5 * (1 - r), {kZ, kZ}}, {0.5 * r * kI, {kX, kX}},
                {0.5 * r * kI, {kY, kY}}};
    // Identity, with the part where both controls are 1 taken out and put back with X on the last
    // listed qubit.
    case GT::TOFFOLI: return {{1.0, {kId, kId, kId}}, {-1.0, {kP1, kP1, kId}}, {1.0, {kP1, kP1, kX}}};
    // The empty definition makes place() return a zero matrix, so the test goes on without reading
    // past any list.
    default: ADD_FAILURE() << "no definition"; return {};
    }
}

// Sum over the entries of u of u(a,b) * (x)_j |a_j><b_j|, bit j of u's index on role j.
Definition from_matrix(const Mat& u)
{
    // Needs a square u whose size is a power of two, such as 8 for k = 3.
    const int k = static_cast<int>(std::log2(static_cast<double>(u.rows())));
    Definition d;
    for (int a = 0; a < u.rows(); ++a)
        for (int b = 0; b < u.cols(); ++b) {
            std::vector<Mat> ops;
            for (int j = 0; j < k; ++j) {
                Mat e = Mat::Zero(2, 2);
                // For a = 2 and b = 1 on two roles, role 0 gets its one at (0, 1) and role 1 at
                // (1, 0).
                e((a >> j) & 1, (b >> j) & 1) = 1;
                ops.push_back(e);
            }
            d.push_back({u(a, b), ops});
        }
    return d;
}

Mat place(const Definition& d, int n, const std::vector<int>& pos)
{
    Mat r = Mat::Zero(Eigen::Index(1) << n, Eigen::Index(1) << n);
    for (const Term& t : d) {
        // The positions in pos must be distinct: a repeated one would overwrite the earlier
        // operator in the map.
        std::map<int, Mat> ops;
        for (size_t j = 0; j < t.ops.size(); ++j)
            ops[pos[j]] = t.ops[j];
        r += t.coef * kron_at(n, ops);
    }
    return r;
}

int rank_in(const std::vector<size_t>& sorted, size_t q)
{
    // Counts the smaller entries, so sorted must be ascending and contain q. In {1, 4, 6} qubit 4
    // has rank 1.
    return static_cast<int>(std::lower_bound(sorted.begin(), sorted.end(), q) - sorted.begin());
}

struct Case {
    GT type;
    int oracle_targets; // ORACLE only
};

std::string case_name(const testing::TestParamInfo<Case>& info)
{
    std::string n = gate_type_name(info.param.type);
    // The four ORACLE cases share a type, and test names within a suite must be unique, so the
    // target count is appended.
    if (info.param.type == GT::ORACLE)
        n += std::to_string(info.param.oracle_targets);
    return n;
}

std::vector<Case> all_cases()
{
    std::vector<Case> cs;
    // The cases come from the library's name table, so a type newly named in the range 2 to 39
    // joins by itself and fails in textbook() until it has a definition there.
    for (const auto& [type, name] : gate_type_to_name_table()) {
        const int v = static_cast<int>(type);
        if (type == GT::ORACLE)
            for (int k : {1, 2, 3, 4})
                cs.push_back({type, k});
        else if ((v >= 2 && v <= 39) || type == GT::ECHO || type == GT::IDLE)
            cs.push_back({type, 0});
    }
    return cs;
}

class GateMatrixTable : public testing::TestWithParam<Case> {};

TEST_P(GateMatrixTable, ExpandedAndStoredMatchTextbook)
{
    const Case c = GetParam();
    // The seed steps through 0 to 2 controls with and without dagger, so 24 seeds meet each of the
    // six combinations four times.
    for (int seed = 0; seed < 24; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(1000 + seed);
        std::uniform_real_distribution<double> angle(-2 * kPi, 2 * kPi);
        const int k = c.type == GT::ORACLE ? c.oracle_targets
                                           : std::max(1, gate_type_qubit_count(c.type));
        const int nc = seed % 3; // 0, 1 or 2 controls
        // Seven qubits suffice for the widest case, four ORACLE targets and two controls. Slicing
        // one shuffled list keeps targets and controls disjoint.
        std::vector<size_t> pool(7);
        std::iota(pool.begin(), pool.end(), 0);
        std::shuffle(pool.begin(), pool.end(), rng);
        std::vector<size_t> targets(pool.begin(), pool.begin() + k);
        std::vector<size_t> controls(pool.begin() + k, pool.begin() + k + nc);
        std::vector<double> params(static_cast<size_t>(std::max(0, gate_type_param_count(c.type))) + 1);
        for (double& a : params)
            a = angle(rng); // one more than needed: must be ignored
        const bool dagger = (seed / 3) % 2 == 1;

        QGate g;
        Definition def;
        // Which bit of the stored matrix each role takes (roles = listed targets).
        std::vector<int> stored_pos(static_cast<size_t>(k));
        if (c.type == GT::ORACLE) {
            const Mat u = zv_test::random_unitary(1 << k, rng);
            g = QGate(u, targets);
            def = from_matrix(u); // the listed targets in order, the first the least significant bit
            std::iota(stored_pos.begin(), stored_pos.end(), 0);
        } else {
            g = QGate(c.type, targets, params);
            def = textbook(c.type, params);
            // RZX stores its first listed qubit in the lowest bit, the other named types in the
            // highest: the TOFFOLI roles take bits 2, 1, 0.
            const bool low_first = c.type == GT::RZX;
            for (int j = 0; j < k; ++j)
                stored_pos[static_cast<size_t>(j)] = low_first ? j : k - 1 - j;
        }
        g.m_controls = controls;
        g.set_dagger(dagger);

        // Expanded: over the sorted union of controls and targets, controls and dagger applied.
        std::vector<size_t> all(controls);
        all.insert(all.end(), targets.begin(), targets.end());
        std::sort(all.begin(), all.end());
        const int n = static_cast<int>(all.size());
        std::vector<int> pos;
        for (size_t q : targets)
            pos.push_back(rank_in(all, q));
        // With targets {5, 2} and control 3 the union is {2, 3, 5}: the roles go to bits 2 and 0,
        // the control to bit 1.
        const Mat gate_full = place(def, n, pos);
        std::map<int, Mat> ctrl;
        for (size_t q : controls)
            ctrl[rank_in(all, q)] = kP1;
        // Projects onto the states where every control is 1. Without controls it is the identity,
        // and expected below reduces to the plain gate.
        const Mat cmask = kron_at(n, ctrl);
        Mat expected = Mat::Identity(gate_full.rows(), gate_full.cols()) - cmask + cmask * gate_full;
        // Taking the adjoint after adding the controls gives the controlled adjoint, since the
        // part outside the mask is its own adjoint. eval() is required because Eigen would
        // otherwise overwrite entries of expected while still reading them.
        if (dagger)
            expected = expected.adjoint().eval();

        const Mat got = g.matrix(true);
        // Subtracting matrices of different sizes is an error in Eigen, so a wrong size has to end
        // the test first.
        ASSERT_EQ(got.rows(), expected.rows());
        EXPECT_LT((got - expected).cwiseAbs().maxCoeff(), 1e-12) << "expanded\n" << got << "\n\n" << expected;

        // Not expanded: the type's stored order, no controls, no dagger.
        const Mat stored = place(def, k, stored_pos);
        const Mat got_stored = g.matrix(false);
        ASSERT_EQ(got_stored.rows(), stored.rows());
        EXPECT_LT((got_stored - stored).cwiseAbs().maxCoeff(), 1e-12) << "stored";
        if (c.type != GT::ORACLE && c.type != GT::ECHO && c.type != GT::IDLE) {
            EXPECT_LT((get_unitary_matrix(c.type, params) - stored).cwiseAbs().maxCoeff(), 1e-12);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, GateMatrixTable, testing::ValuesIn(all_cases()), case_name);

TEST(GateMatrix, EveryUnitaryTypeIsCovered)
{
    // 2..13, 15..39 and ECHO, IDLE; ORACLE counted once.
    std::set<GT> covered;
    for (const Case& c : all_cases())
        covered.insert(c.type);
    // The set folds the four ORACLE cases into one. A fixed count catches a type that falls out of
    // the filter in all_cases(), which would otherwise just go untested.
    EXPECT_EQ(covered.size(), 12u + 25u + 2u);
}

TEST(GateMatrix, ToffoliInIndexOrderIsTheTrueToffoli)
{
    // Target 0 is the only placement where the stored order equals index order; check the others
    // on basis states: the target flips exactly when both controls are 1.
    for (std::vector<size_t> q : {std::vector<size_t>{0, 1, 2}, {2, 0, 1}, {0, 2, 1}, {5, 3, 4}}) {
        const Mat m = QGate(GT::TOFFOLI, q, {}).matrix(true);
        std::vector<size_t> s(q);
        std::sort(s.begin(), s.end());
        // For {5, 3, 4} the controls take bits 2 and 0 and the target bit 1, so input 5 must come
        // out as 7.
        const int bc0 = rank_in(s, q[0]), bc1 = rank_in(s, q[1]), bt = rank_in(s, q[2]);
        for (int in = 0; in < 8; ++in) {
            const bool fire = ((in >> bc0) & 1) && ((in >> bc1) & 1);
            const int out = fire ? in ^ (1 << bt) : in;
            EXPECT_EQ(m(out, in), cd(1)) << q[0] << q[1] << q[2] << " in=" << in;
        }
    }
}

TEST(GateMatrix, DocumentedForms)
{
    // In cnot_high the control is bit 1, so states 2 and 3 change places; in cnot_low it is bit 0,
    // so 1 and 3 do.
    const Mat cnot_high = (Mat(4, 4) << 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0).finished();
    const Mat cnot_low = (Mat(4, 4) << 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0).finished();
    EXPECT_EQ(QGate(GT::CNOT, {1, 0}, {}).matrix(true), cnot_high);
    EXPECT_EQ(QGate(GT::CNOT, {0, 1}, {}).matrix(true), cnot_low);
    // The stored form ignores the qubit numbers: the control sits in the high bit even though
    // qubit 0 is the smaller one.
    EXPECT_EQ(QGate(GT::CNOT, {0, 1}, {}).matrix(false), cnot_high);
    // X on 3 controlled by 1: over (1, 3).
    EXPECT_EQ(QGate(GT::X, {3}, {1}, {}).matrix(true), cnot_low);
    Mat ccx = Mat::Identity(8, 8);
    // The controls are bits 0 and 1 and the target bit 2, so only 3 (011) and 7 (111) are
    // exchanged.
    ccx.row(3).swap(ccx.row(7));
    EXPECT_EQ(QGate(GT::X, {2}, {0, 1}, {}).matrix(true), ccx);
    EXPECT_EQ(get_unitary_matrix(GT::P00, {}), Eigen::Vector4cd(1, 1, 1, 0).asDiagonal().toDenseMatrix());
    QGate rx(GT::RX, {0}, {0.7});
    rx.set_dagger(true);
    // The adjoint of a rotation is the rotation by the opposite angle. Only the expanded form
    // shows the dagger; the stored one stays at 0.7.
    EXPECT_TRUE(rx.matrix(true).isApprox(get_unitary_matrix(GT::RX, {-0.7}), 1e-14));
    EXPECT_TRUE(rx.matrix(false).isApprox(get_unitary_matrix(GT::RX, {0.7}), 1e-14));
}

TEST(GateMatrix, MultiControlledEmbedding)
{
    std::mt19937_64 rng(7);
    const Mat u = zv_test::random_unitary(4, rng);
    // Without controls the matrix comes back unchanged, and the descending target list {4, 2}
    // causes no reordering of its bits.
    EXPECT_EQ(GateUnitaryMatrixUtils::get_multi_controlled_unitary(u, {}, {4, 2}), u);
    EXPECT_THROW_MSG(GateUnitaryMatrixUtils::get_multi_controlled_unitary(Mat::Zero(2, 4), {0}, {1}),
                     std::runtime_error, "matrix U not square");
    // Sizes or qubit lists that would address past the result are refused.
    EXPECT_THROW(GateUnitaryMatrixUtils::get_multi_controlled_unitary(u, {0}, {1}), std::runtime_error);
    EXPECT_THROW(GateUnitaryMatrixUtils::get_multi_controlled_unitary(u, {1}, {1, 2}), std::runtime_error);
    EXPECT_THROW(GateUnitaryMatrixUtils::get_multi_controlled_unitary(u, {}, {2, 2}), std::runtime_error);
}

TEST(GateMatrix, RowMajorVector)
{
    // Eigen stores this matrix by columns, so a plain copy of its memory would give 1, 4, 2, 5, 3,
    // 6i. The non-square shape also shows up mixed row and column counts.
    const Mat m = (Mat(2, 3) << 1, 2, 3, 4, 5, cd(0, 6)).finished();
    const std::vector<cd> v = to_row_major_vector(m);
    EXPECT_EQ(v, (std::vector<cd>{1, 2, 3, 4, 5, cd(0, 6)}));
}

TEST(GateMatrix, FailureTextsAndLogLines)
{
    for (int v : {38, 57, 58, 0, 1, 14, 40, 54, 55, 56, 59}) {
        SCOPED_TRACE(v);
        // Only one stderr capture may be open at a time, so each pass must reach
        // GetCapturedStderr(); the EXPECT checks in between do not return early.
        testing::internal::CaptureStderr();
        EXPECT_THROW_MSG(get_unitary_matrix(static_cast<GT>(v), {}), std::runtime_error,
                         "invalid gate type : " + std::to_string(v));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.rfind("GateUnitaryMatrix.cpp ", 0), 0u) << log;
        // The closing newline pins the whole number: without it, a search for type 1 would also
        // accept a line about type 14.
        EXPECT_NE(log.find(" Zorvath::get_unitary_matrix invalid gate type : " + std::to_string(v) + "\n"),
                  std::string::npos)
            << log;
    }
    for (int v : {0, 1, 14, 40, 54, 55, 56, 59, -3}) {
        SCOPED_TRACE(v);
        QGate g;
        // The type is set on the member directly, which allows values that name no gate, even -3.
        // The single target leaves the type as the only thing to object to.
        g.m_type = static_cast<GT>(v);
        g.m_targets = {0};
        testing::internal::CaptureStderr();
        EXPECT_THROW_MSG(g.matrix(true), std::runtime_error, "QGate::matrix() error gate identifier.");
        // Unlike the expanded form, this text ends with the type number. Both calls write to the
        // same capture, so the log below must hold both lines.
        EXPECT_THROW_MSG(g.matrix(false), std::runtime_error,
                         "QGate::matrix() error gate identifier : " + std::to_string(v));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(" Zorvath::QGate::matrix_expanded QGate::matrix() error gate identifier.\n"),
                  std::string::npos);
        EXPECT_NE(log.find(" Zorvath::QGate::matrix_not_expanded QGate::matrix() error gate identifier : "),
                  std::string::npos);
    }
    QGate bad_order;
    bad_order.m_type = GT::GATE_NOP;
    testing::internal::CaptureStderr();
    EXPECT_THROW_MSG(get_unitary_matrix_order(bad_order, {}), std::runtime_error, "invalid gate type : 0");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(" Zorvath::get_unitary_matrix_order invalid gate type : 0"),
              std::string::npos);
}

TEST(GateMatrix, ShortParameterListIsRefused)
{
    // Keeps the expected error lines out of the test output; the call at the end closes the
    // capture and drops its text.
    testing::internal::CaptureStderr();
    // Too few parameters are refused, while a surplus one is ignored, as the table test checks
    // with its extra angle.
    EXPECT_THROW_MSG(get_unitary_matrix(GT::RX, {}), std::runtime_error, "gate RX needs 1 parameters, got 0");
    EXPECT_THROW_MSG(QGate(GT::U3, {0}, {0.1, 0.2}).matrix(true), std::runtime_error,
                     "gate U3 needs 3 parameters, got 2");
    EXPECT_THROW_MSG(QGate(GT::CU, {0, 1}, {0.1, 0.2, 0.3}).matrix(false), std::runtime_error,
                     "gate CU needs 4 parameters, got 3");
    EXPECT_THROW(QGate(GT::CNOT, {0}, {}).matrix(true), std::runtime_error); // too few targets
    // Qubit 1 is listed as the second control and again as the target, so the count is right but
    // the qubits are not distinct.
    EXPECT_THROW(QGate(GT::TOFFOLI, {0, 1, 1}, {}).matrix(true), std::runtime_error);
    testing::internal::GetCapturedStderr();
}

} // namespace

#include "QuantumInformation/DensityMatrix.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "QuantumInformation/DenseWork.hpp"
#include "QuantumInformation/Messages.hpp"
#include "QuantumInformation/ScaledNorm.hpp"
#include "QuantumInformation/StateVector.hpp"
#include "QuantumInformation/Unitary.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"

namespace Zorvath {
namespace QuantumInformation {

namespace {

using cd = std::complex<double>;

constexpr double kTolerance = 1e-4;
// Eigenvalues of valid states that should be 0 come out as tiny negatives (-1e-17 and
// the like); the same tolerance as the validity checks of state_fidelity.
constexpr double kEigenvalueFloor = -1e-8;
// Bound on the rounding of either eigen-solver, relative to the Frobenius norm (at least 1).
constexpr double kRoundingMargin = 1e-12;
// Bytes per entry, each checked before it is allocated: the matrix itself (16 and a stored
// bit), the working copy of the self-adjoint solver (16) and the two of the general one
// (32). A state built from data is checked for its matrix and the self-adjoint copy at once.
constexpr std::uint64_t kMatrixBytes = 17;
constexpr std::uint64_t kSelfAdjointSolverBytes = 17;
constexpr std::uint64_t kGeneralSolverBytes = 33;
// to_statevector: the adjoint it compares with (a matrix, 17), then the dense copy (16) and the
// complex eigen-solver with eigenvectors: Hessenberg and Schur forms, Schur vectors, eigenvectors
// and its product matrix (5 x 16).
constexpr std::uint64_t kEigenvectorSolverBytes = 97;

// From this side on, the validity test factorises by blocks (below, Eigen's own LLT).
constexpr Eigen::Index kThreadedCholeskyRows = 512;

// Cholesky factorisation of the Hermitian matrix of a's lower triangle, in place, by blocks
// of columns; false when a pivot is not positive (the matrix is not positive definite). The
// trailing updates are general products, which Eigen spreads over its threads; its own LLT
// updates with a self-adjoint rank update on the calling thread alone, about eight times
// slower on 4096 x 4096.
bool blocked_cholesky(Eigen::MatrixXcd& a)
{
    constexpr Eigen::Index kBlock = 128;
    const Eigen::Index n = a.rows();
    for (Eigen::Index k = 0; k < n; k += kBlock) {
        const Eigen::Index kb = std::min(kBlock, n - k);
        const Eigen::Index rest = n - k - kb;
        const Eigen::LLT<Eigen::MatrixXcd, Eigen::Lower> diag(a.block(k, k, kb, kb));
        if (diag.info() != Eigen::Success)
            return false;
        const Eigen::MatrixXcd l = diag.matrixL();
        a.block(k, k, kb, kb) = l;
        if (rest == 0)
            break;
        // Panel: P <- P L^-H.
        auto panel = a.block(k + kb, k, rest, kb);
        l.adjoint().template triangularView<Eigen::Upper>().template solveInPlace<Eigen::OnTheRight>(panel);
        // Lower part of the trailing matrix: A22 <- A22 - P P^H, a column block at a time.
        for (Eigen::Index j = 0; j < rest; j += kBlock) {
            const Eigen::Index jb = std::min(kBlock, rest - j);
            a.block(k + kb + j, k + kb + j, rest - j, jb).noalias() -=
                panel.bottomRows(rest - j) * panel.middleRows(j, jb).adjoint();
        }
    }
    return true;
}

// Whether every eigenvalue of h (the Hermitian matrix of m's lower triangle and real
// diagonal) is at least kEigenvalueFloor + `clearance`, shown by a Cholesky factorisation of
// h + t I, which succeeds only for a positive definite matrix; t = -floor - clearance less
// the factorisation's rounding. A quarter of the work of the eigenvalues, in blocks. By
// Higham's bound a completed factorisation is exact for h + t I + E with
// ||E|| <= c (n + 1) eps n ||h + t I|| (c = 4 for complex arithmetic), `norm_bound` >= ||h||.
bool cholesky_certifies(const Eigen::Map<const Eigen::MatrixXcd>& m, double clearance, double norm_bound)
{
    const double n = double(m.rows());
    const double rounding = 4.0 * (n + 1.0) * std::numeric_limits<double>::epsilon() * n;
    const double room = -kEigenvalueFloor - clearance;
    // h + t I with ||E|| <= rounding (||h|| + t) and t + ||E|| <= room.
    const double t = (room - rounding * norm_bound) / (1.0 + rounding);
    if (!(t > 0.0) || rounding >= 0.5)
        return false;
    // Below kThreadedCholeskyRows a team of threads for the updates costs more than it saves.
    if (m.rows() < kThreadedCholeskyRows) {
        Eigen::LLT<Eigen::MatrixXcd, Eigen::Lower> llt(m.rows());
        llt.compute(m + t * Eigen::MatrixXcd::Identity(m.rows(), m.cols()));
        return llt.info() == Eigen::Success;
    }
    Eigen::MatrixXcd a = m + t * Eigen::MatrixXcd::Identity(m.rows(), m.cols());
    return blocked_cholesky(a);
}

} // namespace

DensityMatrix::DensityMatrix()
{
    reset_storage(2, 2);
    m_type = MatrixType::SQUARE;
    set(0, 0, 1.0);
    set_qubit_count(1);
    m_flag = 1;
    m_system_type = Q2Q1Q0;
}

DensityMatrix::DensityMatrix(std::uint64_t qbit_total)
{
    const std::uint64_t dim = checked_dimension("DensityMatrix", qbit_total, 2, kMatrixBytes);
    // One entry: kept in the maps until an operation needs the whole block, so building the
    // state costs no dim x dim allocation.
    reset_storage_in_maps(dim, dim);
    m_type = MatrixType::SQUARE;
    set(0, 0, 1.0);
    set_qubit_count(qbit_total);
    m_flag = 1;
    m_system_type = Q2Q1Q0;
    // A pure state of trace 1: valid without a decomposition.
    m_verdict.keep(version(), true);
}

void DensityMatrix::shape_for_extent(std::uint64_t extent)
{
    // Empty data gets side 1 with nothing stored: trace 0, so validation refuses it.
    const std::uint64_t q = index_bits(std::max<std::uint64_t>(extent, 1));
    const std::uint64_t side = checked_dimension("DensityMatrix", q, 2, kMatrixBytes + kSelfAdjointSolverBytes);
    reset_storage(side, side);
    m_type = MatrixType::SQUARE;
    set_qubit_count(q);
    m_flag = 1;
    m_system_type = Q2Q1Q0;
}

DensityMatrix::DensityMatrix(const Eigen::MatrixXcd& data)
{
    const auto r = static_cast<std::uint64_t>(data.rows());
    const auto c = static_cast<std::uint64_t>(data.cols());
    shape_for_extent(std::max(r, c));
    if (r == m_row_total && c == m_col_total) {
        // Already square with a power-of-two side: every entry stored, one copy.
        static_cast<Matrix<cd>&>(*this) =
            Matrix<cd>::all_stored(r, c, std::vector<cd>(data.data(), data.data() + data.size()), m_type);
    } else {
        for (std::uint64_t i = 0; i < r; ++i) {
            if (c == 0)
                mark_row(i);
            for (std::uint64_t j = 0; j < c; ++j)
                set(i, j, data(Eigen::Index(i), Eigen::Index(j)));
        }
    }
    validate();
}

DensityMatrix::DensityMatrix(const std::vector<std::vector<std::complex<double>>>& rows)
{
    std::uint64_t longest = 0;
    for (const auto& row : rows)
        longest = std::max<std::uint64_t>(longest, row.size());
    shape_for_extent(std::max<std::uint64_t>(rows.size(), longest));
    for (std::uint64_t i = 0; i < rows.size(); ++i) {
        for (std::uint64_t j = 0; j < rows[i].size(); ++j)
            set(i, j, rows[i][j]);
    }
    validate();
}

DensityMatrix::DensityMatrix(const State& other)
{
    m_qubits = other.qubits();
    m_system_type = other.system_type();
    m_flag = 1;
    switch (other.get_type()) {
    case 0:
        static_cast<Matrix<cd>&>(*this) = other.get_matrix();
        break;
    case 1: {
        const Matrix<cd> psi = other.get_matrix();
        // psi psi^dagger stores dim^2 entries, far more than the vector itself.
        checked_dimension("DensityMatrix", index_bits(psi.dim()), 2);
        static_cast<Matrix<cd>&>(*this) = psi.matrix_multply_on_left(psi.hermitian_conjugate());
        break;
    }
    default:
        throw std::runtime_error(Messages::kDensityMatrixConvertFailed);
    }
    m_type = MatrixType::SQUARE;
}

void DensityMatrix::validate() const
{
    if (!is_valid())
        throw std::runtime_error(Messages::kDensityMatrixInvalid);
}

bool DensityMatrix::is_valid() const
{
    const std::uint64_t v = version();
    const int known = m_verdict.lookup(v);
    if (known >= 0)
        return known == 1;
    const bool valid = validity();
    m_verdict.keep(v, valid);
    return valid;
}

bool DensityMatrix::validity() const
{
    const cd t = trace();
    if (!(std::abs(t.real() - 1.0) < kTolerance) || !(std::abs(t.imag()) < kTolerance))
        return false;
    // The dense block is read in place when it has the matrix's sizes.
    Eigen::MatrixXcd copy;
    if (!block_is_matrix())
        copy = to_dense();
    const Eigen::Map<const Eigen::MatrixXcd> m(copy.size() > 0 ? copy.data() : block_data(),
                                               Eigen::Index(m_row_total), Eigen::Index(m_col_total));
    // NaN or infinity anywhere (above the diagonal too, where a triangular matrix's
    // eigenvalues never see it) leaves no state.
    if (!m.allFinite())
        return false;
    if (m.rows() != m.cols() || m.rows() == 0)
        return false;
    const Eigen::Index n = m.rows();
    if (n == 1)
        return m(0, 0).real() >= kEigenvalueFloor;
    const auto entries = std::uint64_t(n) * std::uint64_t(n);
    const double frobenius = scaled_norm(m.data(), entries);
    const double margin = kRoundingMargin * std::max(1.0, frobenius);
    // h: the Hermitian matrix of the lower triangle and the real diagonal, what the
    // self-adjoint solver reads. By the Bauer-Fike theorem each eigenvalue of the matrix lies
    // within off = ||m - h|| (Frobenius, at least the spectral norm) of an eigenvalue of h,
    // and the eigenvalues of h within 2 off of each other, chained, hold as many eigenvalues
    // of the matrix as of h. So for a matrix Hermitian within the floor's tolerance the
    // eigenvalues of h decide whenever they are clear of the floor by off and both solvers'
    // rounding; otherwise the general solver decides, as for any matrix far from Hermitian.
    const double off = scaled_norm([&](auto&& f) {
        for (Eigen::Index j = 0; j < n; ++j) {
            for (Eigen::Index i = 0; i < j; ++i)
                f(m(i, j) - std::conj(m(j, i)));
            f(m(j, j).imag());
        }
    });
    if (off < -kEigenvalueFloor) {
        checked_dimension("DensityMatrix", index_bits(std::uint64_t(n)), 2, kSelfAdjointSolverBytes);
        if (cholesky_certifies(m, off + 2 * margin, frobenius + off))
            return true;
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd> h(m, Eigen::EigenvaluesOnly);
        if (h.info() == Eigen::Success) {
            const Eigen::VectorXd& e = h.eigenvalues(); // ascending
            if (e(0) - off - 2 * margin >= kEigenvalueFloor)
                return true;
            Eigen::Index k = 0;
            while (k + 1 < n && e(k + 1) - e(k) <= 2 * (off + margin))
                ++k;
            if (e(k) + off + 2 * margin < kEigenvalueFloor)
                return false;
        }
    }
    // Eigenvalues only: the Hessenberg form and its triangular (Schur) form are what the
    // complex eigen-solver computes for its eigenvalues, without the eigenvectors and their
    // two further copies.
    checked_dimension("DensityMatrix", index_bits(std::uint64_t(n)), 2, kGeneralSolverBytes);
    Eigen::ComplexSchur<Eigen::MatrixXcd> schur(0);
    {
        const Eigen::HessenbergDecomposition<Eigen::MatrixXcd> hess(m);
        schur.computeFromHessenberg(hess.matrixH(), hess.matrixQ(), false);
    }
    if (schur.info() != Eigen::Success)
        throw std::runtime_error(Messages::kMatrixEigenSolverFailed);
    const auto values = schur.matrixT().diagonal();
    for (Eigen::Index k = 0; k < values.size(); ++k)
        if (!(values(k).real() >= kEigenvalueFloor))
            return false;
    return true;
}

std::complex<double> DensityMatrix::purity() const
{
    const std::uint64_t d = dim();
    cd sum(0.0, 0.0);
    for (std::uint64_t i = 0; i < d; ++i)
        for (std::uint64_t j = 0; j < d; ++j)
            sum += Matrix::at(i, j) * Matrix::at(j, i);
    return sum;
}

std::vector<std::complex<double>> DensityMatrix::to_statevector() const
{
    const std::uint64_t bits = index_bits(dim());
    checked_dimension("DensityMatrix", bits, 2, kMatrixBytes);
    if (!(Matrix<cd>::operator==(hermitian_conjugate())))
        throw std::runtime_error(Messages::kDensityMatrixNonHermitian);
    checked_dimension("DensityMatrix", bits, 2, kEigenvectorSolverBytes);
    const Eigen::ComplexEigenSolver<Eigen::MatrixXcd> solver(to_dense(), true);
    if (solver.info() != Eigen::Success)
        throw std::runtime_error(Messages::kDensityMatrixSolverFailed);
    const auto& values = solver.eigenvalues();
    Eigen::Index one = -1;
    for (Eigen::Index k = 0; k < values.size(); ++k) {
        const cd v = values(k);
        if (std::abs(v.real()) < kTolerance && std::abs(v.imag()) < kTolerance)
            continue;
        if (one < 0 && std::abs(v.real() - 1.0) < kTolerance && std::abs(v.imag()) < kTolerance) {
            one = k;
            continue;
        }
        return {};
    }
    if (one < 0)
        return {};
    const Eigen::VectorXcd v = solver.eigenvectors().col(one);
    return std::vector<cd>(v.data(), v.data() + v.size());
}

bool DensityMatrix::operator==(const DensityMatrix& other) const
{
    return m_qubits == other.m_qubits && Matrix<cd>::operator==(other);
}

DensityMatrix DensityMatrix::evolve(const QCircuit& circuit) const
{
    // The result is built beside the receiver, which is never copied whole.
    DensityMatrix result;
    result.State::operator=(*this);
    static_cast<Matrix<cd>&>(result) = evolved(circuit);
    return result;
}

namespace {

// In-place conjugate transpose of a square column-major matrix, in tiles.
void adjoint_in_place(std::complex<double>* a, std::uint64_t dim)
{
    constexpr std::int64_t kTile = 32;
    const auto n = static_cast<std::int64_t>(dim);
    const std::int64_t tiles = (n + kTile - 1) / kTile;
    // Large matrices on the simulator's team (bounded by the processors other programs leave
    // free), small ones on the calling thread.
    const int threads = n >= 512 ? kernel_threads(dim * dim) : 1;
#pragma omp parallel for schedule(dynamic) num_threads(threads)
    for (std::int64_t tj = 0; tj < tiles; ++tj) {
        for (std::int64_t ti = 0; ti <= tj; ++ti) {
            const std::int64_t j_end = std::min(n, (tj + 1) * kTile);
            for (std::int64_t j = tj * kTile; j < j_end; ++j) {
                const std::int64_t i_end = ti == tj ? j : std::min(n, (ti + 1) * kTile);
                for (std::int64_t i = ti * kTile; i < i_end; ++i) {
                    const std::complex<double> x = a[j * n + i];
                    a[j * n + i] = std::conj(a[i * n + j]);
                    a[i * n + j] = std::conj(x);
                }
                if (ti == tj)
                    a[j * n + j] = std::conj(a[j * n + j]);
            }
        }
    }
}

} // namespace

Matrix<std::complex<double>> DensityMatrix::evolved(const QCircuit& circuit) const
{
    const std::uint64_t n = unitary_detail::circuit_qubit_count(circuit);
    // The unitary of the circuit could not be held either: the refusal of building it.
    checked_dimension("Unitary", n, 2);
    const std::uint64_t udim = std::uint64_t(1) << n;
    // rho U^dagger needs U^dagger's rows to match rho's columns: the matrix product's own
    // size check and error.
    if (udim != m_col_total)
        throw std::runtime_error(Messages::kMatrixProductSizeMismatch);
    const std::size_t gates = circuit.gate_operations(false).size();
    if (n == 0 || m_row_total != m_col_total || gates > 2 * udim) {
        // U (rho U^dagger) on dense copies: for circuits of many gates two products cost
        // less than running the circuit twice over the whole matrix.
        const Unitary u(circuit, Q2Q1Q0);
        if (u.col_total() != m_row_total)
            throw std::runtime_error(Messages::kMatrixProductSizeMismatch);
        const Eigen::MatrixXcd dense_u = u.to_dense();
        Matrix<cd> result(dense_product(dense_u, dense_product(to_dense(), dense_u.adjoint())));
        result.set_matrix_type(MatrixType::SQUARE);
        return result;
    }
    // Gate by gate on rho seen as a state of 2n qubits (column-major: the row index is the
    // low n bits): the circuit on those bits gives U rho; after a conjugate transpose, again
    // U (U rho)^dagger = U rho^dagger U^dagger, whose conjugate transpose is U rho U^dagger.
    std::vector<cd> state = dense_values();
    CPUQVM<double> qvm;
    qvm.apply_circuit_to(circuit, state);
    adjoint_in_place(state.data(), udim);
    qvm.apply_circuit_to(circuit, state);
    adjoint_in_place(state.data(), udim);
    return Matrix<cd>::all_stored(udim, udim, std::move(state), MatrixType::SQUARE);
}

DensityMatrix& DensityMatrix::update_by_evolve(const QCircuit& circuit)
{
    // The receiver changes only once the result is complete.
    static_cast<Matrix<cd>&>(*this) = evolved(circuit);
    return *this;
}

void DensityMatrix::repair_dim()
{
    const std::uint64_t q = m_qubits.size();
    if (q >= 64)
        return;
    const std::uint64_t d = std::uint64_t(1) << q;
    if (dim() > d)
        return;
    if (d >= m_row_total && d >= m_col_total) {
        m_row_total = m_col_total = d;
        changed();
    }
}

} // namespace QuantumInformation
} // namespace Zorvath

// The map-backed matrix: construction, element access, equality and its arithmetic.
#include "QuantumInformation/Matrix.hpp"

#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "QuantumInformation/Messages.hpp"

namespace Zorvath {
namespace QuantumInformation {

namespace {

constexpr double kIdentityPrecision = 1e-12;
constexpr double kEqualityTolerance = 1e-4;

// Eigen's identity test at precision 1e-12, walked column by column: a diagonal entry z
// passes when |z - 1|^2 <= p^2 * min(|z|^2, 1), any other when |z|^2 <= p^2.
bool is_identity_shaped(const Eigen::MatrixXcd& dense)
{
    const double p2 = kIdentityPrecision * kIdentityPrecision;
    for (Eigen::Index j = 0; j < dense.cols(); ++j) {
        for (Eigen::Index i = 0; i < dense.rows(); ++i) {
            const std::complex<double> z = dense(i, j);
            if (i == j) {
                if (std::norm(z - 1.0) > p2 * std::min(std::norm(z), 1.0))
                    return false;
            } else if (std::norm(z) > p2) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

template <typename Scalar>
Matrix<Scalar>::Matrix(Eigen::MatrixXcd dense)
    : m_row_total(static_cast<std::uint64_t>(dense.rows())),
      m_col_total(static_cast<std::uint64_t>(dense.cols()))
{
    if (is_identity_shaped(dense))
        m_type = MatrixType::IDENTITY;
    else
        m_type = dense.rows() == dense.cols() ? MatrixType::SQUARE : MatrixType::NON_SQUARE;
    for (Eigen::Index i = 0; i < dense.rows(); ++i) {
        Row& row = m_data[static_cast<std::uint64_t>(i)];
        for (Eigen::Index j = 0; j < dense.cols(); ++j)
            row.emplace_hint(row.end(), static_cast<std::uint64_t>(j), dense(i, j));
    }
}

template <typename Scalar>
Scalar Matrix<Scalar>::at(std::uint64_t row, std::uint64_t col) const
{
    const auto r = m_data.find(row);
    if (r == m_data.end())
        return Scalar(0);
    const auto c = r->second.find(col);
    return c == r->second.end() ? Scalar(0) : c->second;
}

template <typename Scalar>
void Matrix<Scalar>::set(std::uint64_t row, std::uint64_t col, const Scalar& value)
{
    m_data[row][col] = value;
}

template <typename Scalar>
void Matrix<Scalar>::resize(std::uint64_t rows, std::uint64_t cols)
{
    m_data.clear();
    m_row_total = rows;
    m_col_total = cols;
}

template <typename Scalar>
std::uint64_t Matrix<Scalar>::dim() const
{
    return m_type == MatrixType::ROW_VECTOR ? m_col_total : m_row_total;
}

template <typename Scalar>
bool Matrix<Scalar>::operator==(const Matrix& other) const
{
    if (m_type != other.m_type || m_row_total != other.m_row_total || m_col_total != other.m_col_total)
        return false;
    for (std::uint64_t i = 0; i < m_row_total; ++i) {
        for (std::uint64_t j = 0; j < m_col_total; ++j) {
            const Scalar a = at(i, j);
            const Scalar b = other.at(i, j);
            // Each part separately; a difference of exactly the tolerance is unequal.
            if (!(std::abs(a.real() - b.real()) < kEqualityTolerance) ||
                !(std::abs(a.imag() - b.imag()) < kEqualityTolerance))
                return false;
        }
    }
    return true;
}

template <typename Scalar>
Eigen::MatrixXcd Matrix<Scalar>::to_dense() const
{
    Eigen::MatrixXcd dense = Eigen::MatrixXcd::Zero(static_cast<Eigen::Index>(m_row_total),
                                                    static_cast<Eigen::Index>(m_col_total));
    for (const auto& [r, row] : m_data) {
        if (r >= m_row_total)
            break;
        for (const auto& [c, value] : row) {
            if (c >= m_col_total)
                break;
            dense(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = value;
        }
    }
    return dense;
}

// ---------------------------------------------------------------------------------------
// Arithmetic. Most operations read by index over the full ranges (absent = 0) and store
// every result entry, zeros included.

template <typename Scalar>
Matrix<Scalar> Matrix<Scalar>::matrix_multply_on_left(const Matrix& other) const
{
    if (other.m_row_total != m_col_total)
        throw std::runtime_error(Messages::kMatrixProductSizeMismatch);
    Matrix result;
    result.m_row_total = m_row_total;
    result.m_col_total = other.m_col_total;
    for (std::uint64_t r = 0; r < m_row_total; ++r) {
        Row& out = result.m_data[r];
        for (std::uint64_t c = 0; c < other.m_col_total; ++c) {
            Scalar sum(0);
            for (std::uint64_t i = 0; i < m_col_total; ++i)
                sum += at(r, i) * other.at(i, c);
            out.emplace_hint(out.end(), c, sum);
        }
    }
    return result;
}

template <typename Scalar>
Matrix<Scalar> Matrix<Scalar>::scaled(const Scalar& z) const
{
    Matrix result(*this);
    for (std::uint64_t i = 0; i < m_row_total; ++i)
        for (std::uint64_t j = 0; j < m_col_total; ++j)
            result.set(i, j, z * at(i, j));
    return result;
}

template <typename Scalar>
void Matrix<Scalar>::set_block(std::uint64_t block_row, std::uint64_t block_col, const Matrix& block)
{
    const std::uint64_t r0 = block_row * block.m_row_total;
    const std::uint64_t c0 = block_col * block.m_col_total;
    for (std::uint64_t i = 0; i < block.m_row_total; ++i)
        for (std::uint64_t j = 0; j < block.m_col_total; ++j)
            set(r0 + i, c0 + j, block.at(i, j));
}

template <typename Scalar>
Matrix<Scalar> Matrix<Scalar>::tensor(const Matrix& other) const
{
    Matrix result;
    result.m_row_total = m_row_total * other.m_row_total;
    result.m_col_total = m_col_total * other.m_col_total;
    for (std::uint64_t i = 0; i < m_row_total; ++i)
        for (std::uint64_t j = 0; j < m_col_total; ++j)
            result.set_block(i, j, other.scaled(at(i, j)));
    return result;
}

template <typename Scalar>
Matrix<Scalar> Matrix<Scalar>::transpose() const
{
    Matrix result;
    result.m_row_total = m_col_total;
    result.m_col_total = m_row_total;
    for (std::uint64_t i = 0; i < m_col_total; ++i) {
        Row& out = result.m_data[i];
        for (std::uint64_t j = 0; j < m_row_total; ++j)
            out.emplace_hint(out.end(), j, at(j, i));
    }
    return result;
}

template <typename Scalar>
Matrix<Scalar> Matrix<Scalar>::hermitian_conjugate() const
{
    Matrix result;
    result.m_row_total = m_col_total;
    result.m_col_total = m_row_total;
    if (m_type == MatrixType::COL_VECTOR)
        result.m_type = MatrixType::ROW_VECTOR;
    else if (m_type == MatrixType::ROW_VECTOR)
        result.m_type = MatrixType::COL_VECTOR;
    else
        result.m_type = m_type;
    // Only stored rows contribute; a row that is not stored leaves its result column absent.
    for (const auto& entry : m_data) {
        const std::uint64_t i = entry.first;
        if (i >= m_row_total)
            break;
        for (std::uint64_t j = 0; j < m_col_total; ++j)
            result.set(j, i, std::conj(at(i, j)));
    }
    return result;
}

template <typename Scalar>
bool Matrix<Scalar>::is_hermitian() const
{
    return *this == hermitian_conjugate();
}

template <typename Scalar>
Matrix<Scalar> Matrix<Scalar>::conjugate() const
{
    Matrix result;
    result.m_row_total = m_row_total;
    result.m_col_total = m_col_total;
    for (const auto& [r, row] : m_data) {
        Row& out = result.m_data[r];
        for (const auto& [c, value] : row)
            out.emplace_hint(out.end(), c, std::conj(value));
    }
    return result;
}

template <typename Scalar>
Scalar Matrix<Scalar>::L2() const
{
    if (m_type == MatrixType::ROW_VECTOR || m_type == MatrixType::COL_VECTOR) {
        const bool row = m_type == MatrixType::ROW_VECTOR;
        double sum = 0.0;
        for (std::uint64_t i = 0; i < dim(); ++i)
            sum += std::norm(row ? at(0, i) : at(i, 0));
        return Scalar(std::sqrt(sum), 0.0);
    }
    // Spectral norm; a matrix without rows or columns has none and gives 0.
    if (m_row_total == 0 || m_col_total == 0)
        return Scalar(0.0, 0.0);
    const Eigen::MatrixXcd dense = to_dense();
    // The SVD of a matrix with NaN or infinite entries leaves its singular values undefined:
    // NaN in gives NaN out; otherwise an infinite entry makes the norm infinite.
    if (!dense.allFinite()) {
        const bool has_nan = dense.hasNaN();
        return Scalar(has_nan ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity(),
                      0.0);
    }
    const Eigen::JacobiSVD<Eigen::MatrixXcd> svd(dense);
    return Scalar(svd.singularValues()(0), 0.0);
}

template <typename Scalar>
Matrix<Scalar> Matrix<Scalar>::to_col_vector() const
{
    // Column stacking uses the row count as the stride, which also places a 1 x n row
    // correctly (the column count would scatter it beyond the result's length).
    Matrix result;
    result.m_row_total = m_row_total * m_col_total;
    result.m_col_total = 1;
    result.m_type = MatrixType::COL_VECTOR;
    for (const auto& [r, row] : m_data)
        for (const auto& [c, value] : row)
            result.set(c * m_row_total + r, 0, value);
    return result;
}

template <typename Scalar>
Matrix<Scalar> Matrix<Scalar>::to_row_vector() const
{
    Matrix result;
    result.m_row_total = 1;
    result.m_col_total = m_row_total * m_col_total;
    result.m_type = MatrixType::ROW_VECTOR;
    Row& out = result.m_data[0];
    for (const auto& [r, row] : m_data)
        for (const auto& [c, value] : row)
            out[c * m_row_total + r] = value;
    return result;
}

template <typename Scalar>
Scalar Matrix<Scalar>::trace() const
{
    Scalar sum(0);
    for (std::uint64_t i = 0; i < dim(); ++i)
        sum += at(i, i);
    return sum;
}

template <typename Scalar>
Matrix<Scalar>& Matrix<Scalar>::add(const Matrix& other)
{
    for (std::uint64_t i = 0; i < m_row_total; ++i)
        for (std::uint64_t j = 0; j < m_col_total; ++j)
            set(i, j, at(i, j) + other.at(i, j));
    return *this;
}

template <typename Scalar>
Matrix<Scalar>& Matrix<Scalar>::scale(const Scalar& z)
{
    for (std::uint64_t i = 0; i < m_row_total; ++i)
        for (std::uint64_t j = 0; j < m_col_total; ++j)
            set(i, j, z * at(i, j));
    return *this;
}

template <typename Scalar>
Eigen::ComplexEigenSolver<Eigen::MatrixXcd> Matrix<Scalar>::get_eigen_solver() const
{
    Eigen::ComplexEigenSolver<Eigen::MatrixXcd> solver(to_dense(), true);
    if (solver.info() != Eigen::Success)
        throw std::runtime_error(Messages::kMatrixEigenSolverFailed);
    return solver;
}

template <typename Scalar>
std::string Matrix<Scalar>::print(bool newline_rows) const
{
    std::ostringstream out;
    out << std::setprecision(15);
    out << "[ ";
    for (std::uint64_t i = 0; i < m_row_total; ++i) {
        out << "[";
        for (std::uint64_t j = 0; j < m_col_total; ++j) {
            if (j > 0)
                out << ' ';
            const Scalar z = at(i, j);
            out << z.real() << '+' << z.imag() << 'j';
        }
        out << ']' << (newline_rows ? '\n' : ' ');
    }
    out << "] ";
    return out.str();
}

template class Matrix<std::complex<double>>;

} // namespace QuantumInformation
} // namespace Zorvath

// The complex matrix: storage, construction, element access, equality and its arithmetic.
#include "QuantumInformation/Matrix.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "Core/Platform/MemoryCheck.hpp"
#include "QuantumInformation/DenseWork.hpp"
#include "QuantumInformation/Messages.hpp"
#include "QuantumInformation/ScaledNorm.hpp"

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

// ---------------------------------------------------------------------------------------
// Storage

namespace {

std::atomic<std::uint64_t> g_dense_block_limit{kDenseBlockMaxEntries};

// Bytes the dense block of `entries` entries takes: values, stored bits and row bits.
constexpr std::uint64_t kBlockBytesPerEntry = kDenseBlockBytesPerEntry;
// Bytes an entry takes in the maps (a tree node with its key and value), for the check made
// before an operation stores every entry there.
constexpr std::uint64_t kMapBytesPerEntry = 64;

// rows * cols, or UINT64_MAX when the product does not fit in 64 bits.
std::uint64_t entry_count(std::uint64_t rows, std::uint64_t cols)
{
    return saturating_bytes(rows, cols);
}

std::string sizes_text(std::uint64_t rows, std::uint64_t cols)
{
    return std::to_string(rows) + " x " + std::to_string(cols);
}

// Refuses a dense rows x cols copy (16 bytes per entry) that this process cannot hold.
void require_dense(std::uint64_t rows, std::uint64_t cols)
{
    require_memory(saturating_bytes(entry_count(rows, cols), 16),
                   [&] { return "Matrix : a dense " + sizes_text(rows, cols) + " matrix"; });
}

// a * b for a size, or std::overflow_error when it does not fit in 64 bits.
std::uint64_t checked_size(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out))
        throw std::overflow_error(std::string(Messages::kMatrixSizeOverflowHead) + std::to_string(a) + " * " +
                                  std::to_string(b) + Messages::kMatrixSizeOverflowTail);
    return out;
}

// a + b for an index, or std::overflow_error when it does not fit in 64 bits.
void checked_index_sum(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
        throw std::overflow_error(std::string(Messages::kMatrixSizeOverflowHead) + std::to_string(a) + " + " +
                                  std::to_string(b) + Messages::kMatrixSizeOverflowTail);
}

} // namespace

template <typename Scalar>
void Matrix<Scalar>::set_dense_block_limit(std::uint64_t entries)
{
    g_dense_block_limit.store(entries);
}

template <typename Scalar>
std::uint64_t Matrix<Scalar>::dense_block_limit()
{
    return g_dense_block_limit.load();
}

template <typename Scalar>
void Matrix<Scalar>::reset_storage(std::uint64_t rows, std::uint64_t cols, bool force_block)
{
    changed();
    m_row_total = rows;
    m_col_total = cols;
    const bool block = force_block || entry_count(rows, cols) <= dense_block_limit();
    m_block_rows = block ? rows : 0;
    m_block_cols = block ? cols : 0;
    m_values = {};
    m_stored = {};
    m_present = {};
    m_outside.clear();
}

template <typename Scalar>
void Matrix<Scalar>::reset_storage_in_maps(std::uint64_t rows, std::uint64_t cols)
{
    reset_storage(rows, cols);
    m_block_rows = 0;
    m_block_cols = 0;
}

template <typename Scalar>
bool Matrix<Scalar>::allocate_block()
{
    if (!m_values.empty())
        return true;
    const std::uint64_t n = m_block_rows * m_block_cols; // within the limit: no wrap
    const std::uint64_t bytes = saturating_bytes(n, kBlockBytesPerEntry);
    if (bytes >= kUnmeasuredRequestBytes && bytes > available_memory_bytes()) {
        // No room for the block: the matrix keeps its entries in the maps instead.
        for (std::uint64_t r = 0; r < m_block_rows; ++r)
            if (row_bit(r))
                m_outside[r];
        m_block_rows = 0;
        m_block_cols = 0;
        m_present = {};
        return false;
    }
    m_values.assign(n, Scalar(0));
    m_stored.assign((n + 63) / 64, 0);
    return true;
}

template <typename Scalar>
void Matrix<Scalar>::require_map_entries(std::uint64_t rows, std::uint64_t cols) const
{
    require_memory(saturating_bytes(entry_count(rows, cols), kMapBytesPerEntry), [&] {
        return "Matrix : " + sizes_text(rows, cols) + " entries stored one by one (a " +
               sizes_text(m_row_total, m_col_total) + " matrix)";
    });
}

template <typename Scalar>
void Matrix<Scalar>::mark_row(std::uint64_t row)
{
    changed();
    if (row >= m_block_rows) {
        m_outside[row];
        return;
    }
    if (m_present.empty())
        m_present.assign((m_block_rows + 63) / 64, 0);
    m_present[row / 64] |= std::uint64_t(1) << (row % 64);
}

template <typename Scalar>
bool Matrix<Scalar>::row_bit(std::uint64_t row) const
{
    return !m_present.empty() && ((m_present[row / 64] >> (row % 64)) & 1u);
}

template <typename Scalar>
bool Matrix<Scalar>::stored_bit(std::uint64_t index) const
{
    return !m_stored.empty() && ((m_stored[index / 64] >> (index % 64)) & 1u);
}

template <typename Scalar>
void Matrix<Scalar>::mark_all_stored()
{
    changed();
    const std::uint64_t n = m_block_rows * m_block_cols;
    if (m_values.size() != n)
        m_values.assign(n, Scalar(0));
    m_stored.assign((n + 63) / 64, ~std::uint64_t(0));
    if (n % 64 != 0)
        m_stored.back() = (std::uint64_t(1) << (n % 64)) - 1;
    if (m_block_cols > 0 && m_block_rows > 0) {
        m_present.assign((m_block_rows + 63) / 64, ~std::uint64_t(0));
        if (m_block_rows % 64 != 0)
            m_present.back() = (std::uint64_t(1) << (m_block_rows % 64)) - 1;
    }
}

template <typename Scalar>
template <class RowFn, class EntryFn>
void Matrix<Scalar>::walk(RowFn&& on_row, EntryFn&& on_entry) const
{
    auto outside = m_outside.begin();
    // Rows of the block: stored block columns first, then the row's entries outside it
    // (their columns are all beyond the block's).
    for (std::uint64_t r = 0; r < m_block_rows; ++r) {
        if (!row_bit(r))
            continue;
        on_row(r);
        if (!m_stored.empty())
            for (std::uint64_t c = 0; c < m_block_cols; ++c) {
                const std::uint64_t k = c * m_block_rows + r;
                if (stored_bit(k))
                    on_entry(r, c, m_values[k]);
            }
        while (outside != m_outside.end() && outside->first < r)
            ++outside;
        if (outside != m_outside.end() && outside->first == r)
            for (const auto& [c, value] : outside->second)
                on_entry(r, c, value);
    }
    for (outside = m_outside.lower_bound(m_block_rows); outside != m_outside.end(); ++outside) {
        on_row(outside->first);
        for (const auto& [c, value] : outside->second)
            on_entry(outside->first, c, value);
    }
}

template <typename Scalar>
bool Matrix<Scalar>::cover_sizes()
{
    if (m_block_rows == m_row_total && m_block_cols == m_col_total)
        return allocate_block();
    if (entry_count(m_row_total, m_col_total) > dense_block_limit())
        return false;
    // Such a block must also fit before the entries move.
    const std::uint64_t bytes = saturating_bytes(m_row_total * m_col_total, kBlockBytesPerEntry);
    if (bytes >= kUnmeasuredRequestBytes && bytes > available_memory_bytes())
        return false;
    std::vector<std::uint64_t> rows;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, Scalar>> entries;
    walk([&](std::uint64_t r) { rows.push_back(r); },
         [&](std::uint64_t r, std::uint64_t c, const Scalar& v) { entries.emplace_back(r, c, v); });
    reset_storage(m_row_total, m_col_total);
    for (const std::uint64_t r : rows) {
        if (r < m_block_rows)
            mark_row(r);
        else
            m_outside[r];
    }
    for (const auto& [r, c, v] : entries)
        set(r, c, v);
    return allocate_block();
}

template <typename Scalar>
Matrix<Scalar> Matrix<Scalar>::all_stored(std::uint64_t rows, std::uint64_t cols, std::vector<Scalar> values,
                                          MatrixType type)
{
    Matrix m;
    m.reset_storage(rows, cols, true);
    m.m_type = type;
    m.m_values = std::move(values);
    m.mark_all_stored();
    return m;
}

template <typename Scalar>
bool Matrix<Scalar>::is_fully_stored() const
{
    if (m_block_rows != m_row_total || m_block_cols != m_col_total || !m_outside.empty())
        return false;
    const std::uint64_t n = m_block_rows * m_block_cols;
    if (n == 0)
        return true;
    if (m_stored.empty())
        return false;
    for (std::uint64_t w = 0; w < n / 64; ++w)
        if (m_stored[w] != ~std::uint64_t(0))
            return false;
    return n % 64 == 0 || m_stored.back() == (std::uint64_t(1) << (n % 64)) - 1;
}

template <typename Scalar>
typename Matrix<Scalar>::Data Matrix<Scalar>::data() const
{
    Data out;
    walk([&](std::uint64_t r) { out[r]; }, [&](std::uint64_t r, std::uint64_t c, const Scalar& v) { out[r][c] = v; });
    return out;
}

template <typename Scalar>
bool Matrix<Scalar>::is_stored(std::uint64_t row, std::uint64_t col) const
{
    if (row < m_block_rows && col < m_block_cols)
        return stored_bit(col * m_block_rows + row);
    const auto r = m_outside.find(row);
    return r != m_outside.end() && r->second.count(col) != 0;
}

template <typename Scalar>
std::uint64_t Matrix<Scalar>::stored_count() const
{
    std::uint64_t n = 0;
    for (const std::uint64_t w : m_stored)
        n += static_cast<std::uint64_t>(__builtin_popcountll(w));
    for (const auto& row : m_outside)
        n += row.second.size();
    return n;
}

// ---------------------------------------------------------------------------------------
// Construction, element access, equality

template <typename Scalar>
Matrix<Scalar>::Matrix(Eigen::MatrixXcd dense)
{
    const auto rows = static_cast<std::uint64_t>(dense.rows());
    const auto cols = static_cast<std::uint64_t>(dense.cols());
    // The entries are copied into the matrix's own block beside `dense`.
    require_memory(saturating_bytes(entry_count(rows, cols), kBlockBytesPerEntry),
                   [&] { return "Matrix : a " + sizes_text(rows, cols) + " matrix"; });
    if (is_identity_shaped(dense))
        m_type = MatrixType::IDENTITY;
    else
        m_type = rows == cols ? MatrixType::SQUARE : MatrixType::NON_SQUARE;
    reset_storage(rows, cols, true);
    // A row of a matrix without columns is present all the same.
    if (cols == 0)
        for (std::uint64_t r = 0; r < rows; ++r)
            mark_row(r);
    m_values.assign(dense.data(), dense.data() + dense.size()); // both column-major
    mark_all_stored();
}

template <typename Scalar>
std::uint64_t Matrix<Scalar>::dense_bytes(std::uint64_t rows, std::uint64_t cols)
{
    const std::uint64_t n = entry_count(rows, cols);
    const std::uint64_t words = n / 64 + (n % 64 != 0);
    const std::uint64_t row_words = n == 0 ? 0 : rows / 64 + (rows % 64 != 0);
    return saturating_sum(saturating_sum(sizeof(Matrix), heap_block_bytes(saturating_bytes(n, sizeof(Scalar)))),
                          saturating_sum(heap_block_bytes(words * 8), heap_block_bytes(row_words * 8)));
}

template <typename Scalar>
std::uint64_t Matrix<Scalar>::heap_bytes() const
{
    // A tree node holds its colour and three links besides its key and value.
    constexpr std::uint64_t kNodeLinks = 32;
    std::uint64_t bytes = heap_block_bytes(m_values.capacity() * sizeof(Scalar)) +
                          heap_block_bytes(m_stored.capacity() * 8) + heap_block_bytes(m_present.capacity() * 8);
    for (const auto& row : m_outside)
        bytes += heap_block_bytes(kNodeLinks + sizeof(row)) +
                 row.second.size() * heap_block_bytes(kNodeLinks + sizeof(typename Row::value_type));
    return bytes;
}

template <typename Scalar>
Scalar Matrix<Scalar>::at(std::uint64_t row, std::uint64_t col) const
{
    if (row < m_block_rows && col < m_block_cols)
        return m_values.empty() ? Scalar(0) : m_values[col * m_block_rows + row];
    const auto r = m_outside.find(row);
    if (r == m_outside.end())
        return Scalar(0);
    const auto c = r->second.find(col);
    return c == r->second.end() ? Scalar(0) : c->second;
}

template <typename Scalar>
void Matrix<Scalar>::set(std::uint64_t row, std::uint64_t col, const Scalar& value)
{
    changed();
    if (row < m_block_rows && col < m_block_cols && allocate_block()) {
        const std::uint64_t k = col * m_block_rows + row;
        m_values[k] = value;
        m_stored[k / 64] |= std::uint64_t(1) << (k % 64);
        mark_row(row);
        return;
    }
    m_outside[row][col] = value;
    if (row < m_block_rows)
        mark_row(row);
}

template <typename Scalar>
void Matrix<Scalar>::resize(std::uint64_t rows, std::uint64_t cols)
{
    reset_storage(rows, cols);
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
    // Each part separately; a difference of exactly the tolerance is unequal.
    const auto close = [](const Scalar& a, const Scalar& b) {
        return std::abs(a.real() - b.real()) < kEqualityTolerance && std::abs(a.imag() - b.imag()) < kEqualityTolerance;
    };
    const bool dense_a = m_block_rows == m_row_total && m_block_cols == m_col_total && !m_values.empty();
    const bool dense_b = other.m_block_rows == m_row_total && other.m_block_cols == m_col_total &&
                         !other.m_values.empty();
    if (dense_a && dense_b) {
        // Entries outside the sizes are not compared; inside, absent entries hold 0.
        const std::uint64_t n = m_row_total * m_col_total;
        for (std::uint64_t k = 0; k < n; ++k)
            if (!close(m_values[k], other.m_values[k]))
                return false;
        return true;
    }
    if (dense_a != dense_b) {
        // A block against entries elsewhere (as |0..0><0..0| by qubit count keeps them): where
        // the other stores nothing it reads 0, so a block value near 0 needs no look-up there;
        // the other's stored entries are compared one by one.
        const Matrix& block = dense_a ? *this : other;
        const Matrix& rest = dense_a ? other : *this;
        for (std::uint64_t c = 0; c < m_col_total; ++c)
            for (std::uint64_t r = 0; r < m_row_total; ++r) {
                const Scalar& v = block.m_values[c * m_row_total + r];
                if (!close(v, Scalar(0)) && !close(v, rest.at(r, c)))
                    return false;
            }
        bool equal = true;
        rest.walk([](std::uint64_t) {},
                  [&](std::uint64_t r, std::uint64_t c, const Scalar& v) {
                      if (equal && r < m_row_total && c < m_col_total && !close(block.at(r, c), v))
                          equal = false;
                  });
        return equal;
    }
    // Where neither matrix stores an entry both read 0, which compares equal: only the
    // entries either one stores inside the sizes need a look.
    bool equal = true;
    const auto compare_stored = [&](const Matrix& a) {
        a.walk([](std::uint64_t) {},
               [&](std::uint64_t r, std::uint64_t c, const Scalar&) {
                   if (equal && r < m_row_total && c < m_col_total && !close(at(r, c), other.at(r, c)))
                       equal = false;
               });
    };
    compare_stored(*this);
    if (equal)
        compare_stored(other);
    return equal;
}

template <typename Scalar>
Eigen::MatrixXcd Matrix<Scalar>::to_dense() const
{
    require_dense(m_row_total, m_col_total);
    const auto rows = static_cast<Eigen::Index>(m_row_total);
    const auto cols = static_cast<Eigen::Index>(m_col_total);
    if (m_block_rows == m_row_total && m_block_cols == m_col_total) {
        if (m_values.empty())
            return Eigen::MatrixXcd::Zero(rows, cols);
        return Eigen::Map<const Eigen::MatrixXcd>(m_values.data(), rows, cols);
    }
    // Absent entries read 0: zeros, then the stored entries inside the sizes.
    Eigen::MatrixXcd dense = Eigen::MatrixXcd::Zero(rows, cols);
    walk([](std::uint64_t) {},
         [&](std::uint64_t r, std::uint64_t c, const Scalar& v) {
             if (r < m_row_total && c < m_col_total)
                 dense(Eigen::Index(r), Eigen::Index(c)) = v;
         });
    return dense;
}

template <typename Scalar>
std::vector<Scalar> Matrix<Scalar>::dense_values() const
{
    if (block_is_matrix())
        return std::vector<Scalar>(m_values.begin(), m_values.end());
    require_dense(m_row_total, m_col_total);
    // Zeros, then the stored entries inside the sizes: one pass, no dense copy in between.
    std::vector<Scalar> values(m_row_total * m_col_total, Scalar(0));
    walk([](std::uint64_t) {},
         [&](std::uint64_t r, std::uint64_t c, const Scalar& v) {
             if (r < m_row_total && c < m_col_total)
                 values[c * m_row_total + r] = v;
         });
    return values;
}

// ---------------------------------------------------------------------------------------
// Arithmetic. Most operations read by index over the full ranges (absent = 0) and store
// every result entry, zeros included; they run on dense copies.

namespace {

template <typename Scalar>
std::vector<Scalar> column_major(const Eigen::MatrixXcd& dense)
{
    return std::vector<Scalar>(dense.data(), dense.data() + dense.size());
}

} // namespace

template <typename Scalar>
Matrix<Scalar> Matrix<Scalar>::matrix_multply_on_left(const Matrix& other) const
{
    if (other.m_row_total != m_col_total)
        throw std::runtime_error(Messages::kMatrixProductSizeMismatch);
    Matrix result;
    if (m_row_total == 0 || other.m_col_total == 0) {
        // No entry to compute; every row of the result is present all the same.
        result.reset_storage(m_row_total, other.m_col_total);
        for (std::uint64_t r = 0; r < m_row_total; ++r)
            result.mark_row(r);
        return result;
    }
    require_dense(m_row_total, other.m_col_total);
    const Eigen::MatrixXcd product = dense_product(to_dense(), other.to_dense());
    result = all_stored(m_row_total, other.m_col_total, column_major<Scalar>(product), MatrixType::GENERAL);
    return result;
}

template <typename Scalar>
Matrix<Scalar> Matrix<Scalar>::scaled(const Scalar& z) const
{
    Matrix result(*this);
    // z times every entry inside the sizes, absent ones read as 0.
    if (!result.cover_sizes()) {
        result.require_map_entries(m_row_total, m_col_total);
        for (std::uint64_t i = 0; i < m_row_total; ++i)
            for (std::uint64_t j = 0; j < m_col_total; ++j)
                result.set(i, j, z * at(i, j));
        return result;
    }
    for (Scalar& v : result.m_values)
        v = z * v;
    result.mark_all_stored();
    return result;
}

template <typename Scalar>
void Matrix<Scalar>::set_block(std::uint64_t block_row, std::uint64_t block_col, const Matrix& block)
{
    const std::uint64_t r0 = checked_size(block_row, block.m_row_total);
    const std::uint64_t c0 = checked_size(block_col, block.m_col_total);
    // The last index written must not wrap either.
    if (block.m_row_total > 0 && block.m_col_total > 0) {
        checked_index_sum(r0, block.m_row_total - 1);
        checked_index_sum(c0, block.m_col_total - 1);
    }
    for (std::uint64_t i = 0; i < block.m_row_total; ++i)
        for (std::uint64_t j = 0; j < block.m_col_total; ++j)
            set(r0 + i, c0 + j, block.at(i, j));
}

template <typename Scalar>
Matrix<Scalar> Matrix<Scalar>::tensor(const Matrix& other) const
{
    const std::uint64_t rows = checked_size(m_row_total, other.m_row_total);
    const std::uint64_t cols = checked_size(m_col_total, other.m_col_total);
    if (rows == 0 || cols == 0) {
        // No entry is written, so no row is created either.
        Matrix result;
        result.reset_storage(rows, cols);
        return result;
    }
    require_dense(rows, cols);
    const Eigen::MatrixXcd a = to_dense();
    const Eigen::MatrixXcd b = other.to_dense();
    std::vector<Scalar> values(rows * cols);
    const auto br = b.rows();
    const auto bc = b.cols();
    for (Eigen::Index j = 0; j < a.cols(); ++j)
        for (Eigen::Index l = 0; l < bc; ++l) {
            Scalar* column = values.data() + static_cast<std::uint64_t>(j * bc + l) * rows;
            for (Eigen::Index i = 0; i < a.rows(); ++i) {
                const Scalar x = a(i, j);
                for (Eigen::Index k = 0; k < br; ++k)
                    column[i * br + k] = x * b(k, l);
            }
        }
    return all_stored(rows, cols, std::move(values), MatrixType::GENERAL);
}

template <typename Scalar>
Matrix<Scalar> Matrix<Scalar>::transpose() const
{
    Matrix result;
    if (m_row_total == 0 || m_col_total == 0) {
        result.reset_storage(m_col_total, m_row_total);
        for (std::uint64_t r = 0; r < m_col_total; ++r)
            result.mark_row(r);
        return result;
    }
    const Eigen::MatrixXcd t = to_dense().transpose();
    return all_stored(m_col_total, m_row_total, column_major<Scalar>(t), MatrixType::GENERAL);
}

template <typename Scalar>
Matrix<Scalar> Matrix<Scalar>::hermitian_conjugate() const
{
    MatrixType type = m_type;
    if (m_type == MatrixType::COL_VECTOR)
        type = MatrixType::ROW_VECTOR;
    else if (m_type == MatrixType::ROW_VECTOR)
        type = MatrixType::COL_VECTOR;
    if (is_fully_stored() && m_row_total > 0 && m_col_total > 0) {
        const Eigen::MatrixXcd a = Eigen::Map<const Eigen::MatrixXcd>(
                                       m_values.data(), Eigen::Index(m_row_total), Eigen::Index(m_col_total))
                                       .adjoint();
        return all_stored(m_col_total, m_row_total, column_major<Scalar>(a), type);
    }
    Matrix result;
    result.reset_storage(m_col_total, m_row_total);
    result.m_type = type;
    // Only stored rows contribute; a row that is not stored leaves its result column absent.
    std::vector<std::uint64_t> rows;
    walk([&](std::uint64_t r) { rows.push_back(r); }, [](std::uint64_t, std::uint64_t, const Scalar&) {});
    if (entry_count(m_col_total, m_row_total) > dense_block_limit())
        require_map_entries(rows.size(), m_col_total);
    for (const std::uint64_t i : rows) {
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
    // Same stored entries and present rows, each value conjugated; absent ones stay +0.
    Matrix result(*this);
    result.m_type = MatrixType::GENERAL;
    const std::uint64_t n = result.m_values.size();
    for (std::uint64_t w = 0; w < result.m_stored.size(); ++w) {
        std::uint64_t bits = result.m_stored[w];
        if (bits == ~std::uint64_t(0) && (w + 1) * 64 <= n) {
            for (std::uint64_t k = w * 64; k < (w + 1) * 64; ++k)
                result.m_values[k] = std::conj(result.m_values[k]);
            continue;
        }
        while (bits != 0) {
            const std::uint64_t k = w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits));
            result.m_values[k] = std::conj(result.m_values[k]);
            bits &= bits - 1;
        }
    }
    for (auto& row : result.m_outside)
        for (auto& entry : row.second)
            entry.second = std::conj(entry.second);
    return result;
}

template <typename Scalar>
Scalar Matrix<Scalar>::L2() const
{
    if (m_type == MatrixType::ROW_VECTOR || m_type == MatrixType::COL_VECTOR) {
        const bool row = m_type == MatrixType::ROW_VECTOR;
        // Scaled: amplitudes of 1e200 or 1e-200 have a norm too.
        return Scalar(scaled_norm([&](auto&& f) {
                          for (std::uint64_t i = 0; i < dim(); ++i)
                              f(row ? at(0, i) : at(i, 0));
                      }),
                      0.0);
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
    const std::uint64_t length = checked_size(m_row_total, m_col_total);
    if (is_fully_stored() && length > 0)
        return all_stored(length, 1, m_values, MatrixType::COL_VECTOR);
    Matrix result;
    result.reset_storage(length, 1);
    result.m_type = MatrixType::COL_VECTOR;
    walk([](std::uint64_t) {},
         [&](std::uint64_t r, std::uint64_t c, const Scalar& v) { result.set(c * m_row_total + r, 0, v); });
    return result;
}

template <typename Scalar>
Matrix<Scalar> Matrix<Scalar>::to_row_vector() const
{
    const std::uint64_t length = checked_size(m_row_total, m_col_total);
    if (is_fully_stored() && length > 0)
        return all_stored(1, length, m_values, MatrixType::ROW_VECTOR);
    Matrix result;
    result.reset_storage(1, length);
    result.m_type = MatrixType::ROW_VECTOR;
    result.mark_row(0); // the one row is present even without entries
    walk([](std::uint64_t) {},
         [&](std::uint64_t r, std::uint64_t c, const Scalar& v) { result.set(0, c * m_row_total + r, v); });
    return result;
}

template <typename Scalar>
Scalar Matrix<Scalar>::trace() const
{
    Scalar sum(0);
    const std::uint64_t d = dim();
    if (m_block_rows == m_row_total && m_block_cols == m_col_total) {
        for (std::uint64_t i = 0; i < d; ++i)
            sum += at(i, i);
        return sum;
    }
    // Entries in the maps: the stored diagonal entries, in ascending order (absent ones add 0).
    walk([](std::uint64_t) {},
         [&](std::uint64_t r, std::uint64_t c, const Scalar& v) {
             if (r == c && r < d)
                 sum += v;
         });
    return sum;
}

template <typename Scalar>
Matrix<Scalar>& Matrix<Scalar>::add(const Matrix& other)
{
    if (m_row_total == 0 || m_col_total == 0)
        return *this;
    if (!cover_sizes()) {
        require_map_entries(m_row_total, m_col_total);
        for (std::uint64_t i = 0; i < m_row_total; ++i)
            for (std::uint64_t j = 0; j < m_col_total; ++j)
                set(i, j, at(i, j) + other.at(i, j));
        return *this;
    }
    const bool same_block = other.m_block_rows == m_row_total && other.m_block_cols == m_col_total;
    if (same_block && !other.m_values.empty()) {
        for (std::uint64_t k = 0; k < m_values.size(); ++k)
            m_values[k] += other.m_values[k];
    } else if (!(same_block && other.m_values.empty())) {
        for (std::uint64_t j = 0; j < m_col_total; ++j)
            for (std::uint64_t i = 0; i < m_row_total; ++i)
                m_values[j * m_row_total + i] += other.at(i, j);
    } else {
        // other holds no entry inside the sizes: x + 0 for every entry (turns -0 into +0).
        for (Scalar& v : m_values)
            v += Scalar(0);
    }
    mark_all_stored();
    return *this;
}

template <typename Scalar>
Matrix<Scalar>& Matrix<Scalar>::scale(const Scalar& z)
{
    if (m_row_total == 0 || m_col_total == 0)
        return *this;
    if (!cover_sizes()) {
        require_map_entries(m_row_total, m_col_total);
        for (std::uint64_t i = 0; i < m_row_total; ++i)
            for (std::uint64_t j = 0; j < m_col_total; ++j)
                set(i, j, z * at(i, j));
        return *this;
    }
    for (Scalar& v : m_values)
        v = z * v;
    mark_all_stored();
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

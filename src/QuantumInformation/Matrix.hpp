#pragma once
// The complex matrix of the quantum-information library. An entry is either stored or
// absent, and an absent entry reads as zero. Which entries are stored only shows in cost and
// in the operations that walk stored entries (conjugate, to_col_vector, to_row_vector), which
// visit rows ascending and, within a row, columns ascending. A shape tag (MatrixType) decides
// how a few operations treat it (vector or matrix). States and channels derive from it.
//
// Storage: a dense column-major block (the layout of Eigen::MatrixXcd, so dense linear
// algebra maps it without copying) with one bit per entry that says whether it is stored and
// one bit per row that says whether the row is present (a row can be present with no entry).
// The block normally has the matrix's sizes; the rare entries stored outside it (set accepts
// any index) live in ordered maps beside it. About 16 bytes per entry in all.
// The block is allocated on the first write into it (a matrix of a few entries may keep them
// in the maps until an operation needs the block), and only where it fits: a matrix of more
// than kDenseBlockMaxEntries entries, or whose block the process could not allocate at that
// moment, keeps every entry in the maps, so a huge matrix that stores a few entries costs a
// few map nodes. Operations that store every entry inside the sizes refuse, before working,
// sizes they cannot hold (MemoryLimitError) or count (std::overflow_error).
#include <algorithm>
#include <complex>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>

namespace Zorvath {
namespace QuantumInformation {

// Shape tag. The values are stable: they are part of how matrices compare.
enum class MatrixType : std::int32_t {
    ROW_VECTOR = 0, // one row
    COL_VECTOR = 1, // one column
    SQUARE = 2,     // square matrix
    NON_SQUARE = 3, // rows differ from columns
    IDENTITY = 4,   // identity within 1e-12 (dense construction only)
    GENERAL = 5     // no shape known
};

// Entries above which a matrix built by resize and set keeps its entries in the maps (2^31
// entries, 32 GiB of values; rows * cols is computed without wrapping). Dense results of the
// library's operations, whose values exist already, are kept as blocks of any size.
inline constexpr std::uint64_t kDenseBlockMaxEntries = std::uint64_t(1) << 31;
// Bytes an entry takes in a dense block: its value and its stored bit, rounded up.
inline constexpr std::uint64_t kDenseBlockBytesPerEntry = 17;

template <typename Scalar>
class Matrix {
public:
    // Test switch: the entry count above which blocks are not used (kDenseBlockMaxEntries
    // unless changed), so that small matrices can exercise the map storage.
    static void set_dense_block_limit(std::uint64_t entries);
    static std::uint64_t dense_block_limit();

    // Nested ordered maps of stored entries, the form `data()` returns.
    using Row = std::map<std::uint64_t, Scalar>;
    using Data = std::map<std::uint64_t, Row>;

    // Empty: 0 x 0, tag GENERAL.
    Matrix() = default;
    // Every entry of `dense` is stored, zeros included; the tag comes from the identity test.
    explicit Matrix(Eigen::MatrixXcd dense);

    Matrix(const Matrix&) = default;
    Matrix(Matrix&&) = default;
    Matrix& operator=(const Matrix&) = default;
    Matrix& operator=(Matrix&&) = default;

    // --- element access and sizes ---
    // Stored value, or 0 when absent; indices outside the sizes are not an error.
    Scalar at(std::uint64_t row, std::uint64_t col) const;
    // Inserts or overwrites; any index is accepted.
    void set(std::uint64_t row, std::uint64_t col, const Scalar& value);
    // Drops every stored entry and sets the sizes; the tag is kept.
    void resize(std::uint64_t rows, std::uint64_t cols);
    std::uint64_t row_total() const { return m_row_total; }
    std::uint64_t col_total() const { return m_col_total; }
    // Length of a vector / side of a square: col_total for a ROW_VECTOR, row_total otherwise.
    std::uint64_t dim() const;
    MatrixType matrix_type() const { return m_type; }
    void set_matrix_type(MatrixType type)
    {
        m_type = type;
        changed();
    }
    // Snapshot of the stored entries as nested maps (present rows, with their stored
    // columns), for inspection; a copy, not a view.
    Data data() const;
    bool is_stored(std::uint64_t row, std::uint64_t col) const;
    std::uint64_t stored_count() const;

    // A rows x cols matrix with every entry stored: `values` column-major (rows * cols).
    static Matrix all_stored(std::uint64_t rows, std::uint64_t cols, std::vector<Scalar> values, MatrixType type);
    // Whether every entry inside the sizes lives in the dense block and is stored (and no
    // entry lies outside the sizes); then `block_data()` is the column-major matrix.
    bool is_fully_stored() const;
    // Whether the allocated dense block has exactly the matrix's sizes: then `block_data()`
    // is the column-major matrix (absent entries read 0 there too).
    bool block_is_matrix() const
    {
        return m_block_rows == m_row_total && m_block_cols == m_col_total && !m_values.empty();
    }
    const Scalar* block_data() const { return m_values.data(); }

    // Bytes a rows x cols matrix with every entry stored takes: the object and its blocks as
    // the allocator takes them. Sizes a list of matrices before it is built.
    static std::uint64_t dense_bytes(std::uint64_t rows, std::uint64_t cols);
    // Bytes this matrix holds besides the object itself (blocks and map nodes), as the
    // allocator takes them: what a copy of it allocates.
    std::uint64_t heap_bytes() const;

    // Same tag, same sizes, and every entry within 1e-4 in its real and in its imaginary part.
    bool operator==(const Matrix& other) const;
    bool operator!=(const Matrix& other) const { return !(*this == other); }

    // --- operations (new matrices unless noted) ---
    // receiver * other; throws when other.row_total() != col_total().
    Matrix matrix_multply_on_left(const Matrix& other) const;
    // Kronecker product receiver (x) other; the receiver is the more significant factor.
    Matrix tensor(const Matrix& other) const;
    // Copy (tag kept) with every entry inside the sizes multiplied by z.
    Matrix scaled(const Scalar& z) const;
    // Writes `block` at block coordinates (block_row, block_col), in place.
    void set_block(std::uint64_t block_row, std::uint64_t block_col, const Matrix& block);
    Matrix transpose() const;
    Matrix T() const { return transpose(); }
    // Conjugate transpose; swaps ROW_VECTOR and COL_VECTOR, keeps other tags.
    Matrix hermitian_conjugate() const;
    Matrix adjoint() const { return hermitian_conjugate(); }
    bool is_hermitian() const;
    // Element-wise conjugate of the stored entries.
    Matrix conjugate() const;
    // Euclidean norm for vectors, spectral norm otherwise; returned as (value, 0).
    Scalar L2() const;
    // Column-stacking vectorisation: entry (r, c) goes to position c * rows + r.
    Matrix to_col_vector() const;
    Matrix to_row_vector() const;
    Scalar trace() const;
    // In place; entries of `other` outside the receiver's sizes are ignored.
    Matrix& add(const Matrix& other);
    Matrix& scale(const Scalar& z);
    // Eigen-decomposition of a dense copy; throws when the solver does not succeed.
    Eigen::ComplexEigenSolver<Eigen::MatrixXcd> get_eigen_solver() const;
    // "[ [a+bj c+dj] ... ] " with 15 significant digits; rows end in '\n' when newline_rows.
    std::string print(bool newline_rows) const;

    // Dense row_total x col_total copy (absent entries 0).
    Eigen::MatrixXcd to_dense() const;
    // The same entries column-major in a vector.
    std::vector<Scalar> dense_values() const;

    // Changes whenever the matrix may have changed (any write, resize, tag change or
    // assignment); a copy keeps the number of its source. Lets derived classes keep results
    // computed from the entries while the number stays the same.
    std::uint64_t version() const { return m_version.number; }

protected:
    // Sizes of the matrix and of its (empty) block; drops every stored entry, keeps the tag.
    // The block gets the sizes where the limit allows it (always with `force_block`, for
    // values that exist already), else none.
    void reset_storage(std::uint64_t rows, std::uint64_t cols, bool force_block = false);
    // The same sizes with no block: entries stored next go to the maps, for a matrix of a few
    // entries that need not allocate its whole block; cover_sizes moves them into one.
    void reset_storage_in_maps(std::uint64_t rows, std::uint64_t cols);
    // Makes the block cover exactly the sizes, moving stored entries in or out of it, and
    // allocates it; false (nothing changed) when such a block is not allowed or does not fit.
    bool cover_sizes();
    // Marks every entry inside the sizes stored (block == sizes, values allocated).
    void mark_all_stored();
    // Calls f(row) for every present row, ascending, and f(row, col, value) for every stored
    // entry in walk order.
    template <class RowFn, class EntryFn>
    void walk(RowFn&& on_row, EntryFn&& on_entry) const;

    // Marks a row present (in the block's row bits, or as an empty row of the maps).
    void mark_row(std::uint64_t row);
    // To be called by every write to the entries, sizes or tag.
    void changed() { ++m_version.number; }

    std::uint64_t m_row_total = 0;
    std::uint64_t m_col_total = 0;
    MatrixType m_type = MatrixType::GENERAL;

private:
    // Allocates the block on first use; when it does not fit, drops it (the block's present
    // rows move to the maps) and returns false.
    bool allocate_block();
    // Refuses (MemoryLimitError) storing rows x cols entries one by one in the maps.
    void require_map_entries(std::uint64_t rows, std::uint64_t cols) const;
    bool row_bit(std::uint64_t row) const;
    bool stored_bit(std::uint64_t index) const;

    // Dense block m_block_rows x m_block_cols, column-major; an absent entry holds +0.
    // m_values and m_stored stay empty until an entry of the block is stored.
    std::uint64_t m_block_rows = 0;
    std::uint64_t m_block_cols = 0;
    std::vector<Scalar> m_values;
    std::vector<std::uint64_t> m_stored;  // bit per block entry, index col * m_block_rows + row
    std::vector<std::uint64_t> m_present; // bit per block row
    // Entries outside the block, and the rows at or beyond m_block_rows that are present.
    Data m_outside;

    // Copied by copy construction; an assignment gives the target a number above both its
    // own and the source's, so it never matches a number the target had before. A matrix
    // moved from has lost its entries: its number changes too.
    struct Version {
        std::uint64_t number = 0;
        Version() = default;
        Version(const Version&) = default;
        Version(Version&& other) noexcept : number(other.number) { ++other.number; }
        Version& operator=(const Version& other)
        {
            number = std::max(number, other.number) + 1;
            return *this;
        }
        Version& operator=(Version&& other) noexcept
        {
            number = std::max(number, other.number) + 1;
            ++other.number;
            return *this;
        }
    };
    Version m_version;
};

// A matrix meant to be square; adds nothing. DensityMatrix and Unitary derive from it.
template <typename Scalar>
class SquareMatrix : public Matrix<Scalar> {
public:
    using Matrix<Scalar>::Matrix;
    SquareMatrix() = default;
};

extern template class Matrix<std::complex<double>>;

} // namespace QuantumInformation
} // namespace Zorvath

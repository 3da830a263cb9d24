/*
 * Rearranges dense gate matrices between qubit orders and builds controlled ones. Bit 0 of a basis
 * index is the least significant, and in index order it belongs to the lowest-numbered qubit. The
 * reordering functions compute where each basis index moves and leave the actual move to
 * permute_basis. get_multi_controlled_unitary instead writes its matrix straight into index order.
 */
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrixUtils.hpp"
#include "Core/Platform/ErrorLog.hpp"
#include "Core/QuantumCircuit/GateUnitaryMatrix.hpp"

#include <algorithm>
#include <functional>

namespace Zorvath {

// Copies entry by entry because Eigen stores matrices column by column unless told otherwise. In a
// 2x2 matrix m(1, 0) lands at position 2.
std::vector<std::complex<double>> to_row_major_vector(const Eigen::MatrixXcd& m)
{
    std::vector<std::complex<double>> v(static_cast<size_t>(m.rows() * m.cols()));
    for (Eigen::Index r = 0; r < m.rows(); ++r)
        for (Eigen::Index c = 0; c < m.cols(); ++c)
            v[static_cast<size_t>(r * m.cols() + c)] = m(r, c);
    return v;
}

namespace GateUnitaryMatrixUtils {

// The control is bit 1, set in indices 2 and 3, so u fills the lower right block and the identity
// remains where the control is 0.
Eigen::MatrixXcd controlled_matrix_high(const Eigen::Matrix2cd& u)
{
    Eigen::MatrixXcd m = Eigen::MatrixXcd::Identity(4, 4);
    m.block<2, 2>(2, 2) = u;
    return m;
}

// The control is bit 0, set in indices 1 and 3. These differ in bit 1, the target, so u is spread
// over rows and columns 1 and 3.
Eigen::MatrixXcd controlled_matrix_low(const Eigen::Matrix2cd& u)
{
    Eigen::MatrixXcd m = Eigen::MatrixXcd::Identity(4, 4);
    m(1, 1) = u(0, 0);
    m(1, 3) = u(0, 1);
    m(3, 1) = u(1, 0);
    m(3, 3) = u(1, 1);
    return m;
}

// Exchanges the two bits of a two-qubit index: 01 and 10 trade places, 00 and 11 stay. It is its
// own inverse, so it serves both directions.
const std::array<int, 4>& qubit_order_permutations()
{
    static const std::array<int, 4> perm{0, 2, 1, 3};
    return perm;
}

// Entry (i, j) moves to (perm[i], perm[j]); with {0, 2, 1, 3}, m(2, 3) goes to r(1, 3). m must be
// square and perm a true permutation of its indices, because r starts uninitialised and is filled
// only by these writes.
Eigen::MatrixXcd permute_basis(const Eigen::MatrixXcd& m, const std::vector<int>& perm)
{
    Eigen::MatrixXcd r(m.rows(), m.cols());
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        for (Eigen::Index j = 0; j < m.cols(); ++j)
            r(perm[static_cast<size_t>(i)], perm[static_cast<size_t>(j)]) = m(i, j);
    return r;
}

// For {7, 2, 4} the ranks are {2, 0, 1}, so listed index 1 becomes 4, 2 becomes 1 and 3 becomes 5.
// The qubits must be distinct, or different indices would map to the same place.
std::vector<size_t> listed_to_index_order(const std::vector<size_t>& qubits)
{
    const size_t k = qubits.size();
    std::vector<size_t> sorted(qubits);
    std::sort(sorted.begin(), sorted.end());
    // Bit j of the listed index belongs to qubits[j]; it moves to that qubit's rank.
    std::vector<size_t> rank(k);
    // In a sorted list without repeats, the lower bound's offset is the number of smaller qubits,
    // which is the bit position wanted.
    for (size_t j = 0; j < k; ++j)
        rank[j] = static_cast<size_t>(std::lower_bound(sorted.begin(), sorted.end(), qubits[j]) - sorted.begin());
    std::vector<size_t> perm(size_t(1) << k);
    for (size_t s = 0; s < perm.size(); ++s) {
        size_t idx = 0;
        for (size_t j = 0; j < k; ++j)
            if ((s >> j) & 1U)
                idx |= size_t(1) << rank[j];
        perm[s] = idx;
    }
    return perm;
}

namespace {

Eigen::MatrixXcd listed_to_index_basis(const Eigen::MatrixXcd& m, const std::vector<size_t>& qubits)
{
    const std::vector<size_t> perm = listed_to_index_order(qubits);
    return permute_basis(m, std::vector<int>(perm.begin(), perm.end()));
}

} // namespace

Eigen::MatrixXcd listed_order_to_index_order(const Eigen::MatrixXcd& m, const std::vector<size_t>& qubits)
{
    // Strictly ascending lists keep the matrix as it is, bit for bit.
    if (std::adjacent_find(qubits.begin(), qubits.end(), std::greater_equal<size_t>()) == qubits.end())
        return m;
    // A repeated qubit has no rank of its own, so such a list also returns the matrix unchanged.
    std::vector<size_t> sorted(qubits);
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        return m;
    return listed_to_index_basis(m, qubits);
}

Eigen::MatrixXcd msb_first_to_index_order(const Eigen::MatrixXcd& m, const std::vector<size_t>& qubits)
{
    // The most significant bit first is the reversed list read least significant bit first.
    return listed_to_index_basis(m, std::vector<size_t>(qubits.rbegin(), qubits.rend()));
}

// Applies u where all controls are 1 and the identity elsewhere, over controls and targets
// together in ascending order. Control 0 with target 2 gives l = {1, 3}; control 3 with target 1
// gives l = {2, 3}. The order in which targets are listed has no effect.
Eigen::MatrixXcd get_multi_controlled_unitary(const Eigen::MatrixXcd& u, const std::vector<size_t>& controls,
                                              const std::vector<size_t>& targets)
{
    constexpr const char* kFunction = "Zorvath::GateUnitaryMatrixUtils::get_multi_controlled_unitary";
    std::vector<size_t> all(controls);
    all.insert(all.end(), targets.begin(), targets.end());

    if (u.rows() != u.cols())
        ZV_LOG_THROW_AT("GateUnitaryMatrixUtils.cpp", 71, kFunction, "matrix U not square");
    // A size other than 2^targets or a qubit listed twice would address past the result.
    if (targets.size() >= 31 || u.rows() != (Eigen::Index(1) << targets.size()))
        ZV_LOG_THROW(kFunction, "matrix U size does not match the number of target qubits");
    // The sorted list serves twice: repeats become neighbours for the check below, and `position`
    // searches it.
    std::sort(all.begin(), all.end());
    if (std::adjacent_find(all.begin(), all.end()) != all.end())
        ZV_LOG_THROW(kFunction, "control and target qubits must be distinct");
    if (all.size() >= 31)
        ZV_LOG_THROW(kFunction, "too many qubits for a dense controlled matrix");

    // Placed after the checks, so a matrix of the wrong size is rejected even when there is no
    // control.
    if (controls.empty())
        return u;

    auto position = [&all](size_t q) {
        return static_cast<size_t>(std::lower_bound(all.begin(), all.end(), q) - all.begin());
    };
    // These bits are set in every index that u touches.
    size_t control_bits = 0;
    for (size_t c : controls)
        control_bits |= size_t(1) << position(c);
    std::vector<size_t> sorted_targets(targets);
    std::sort(sorted_targets.begin(), sorted_targets.end());
    // Bit j of u's index is the j-th smallest target.
    std::vector<size_t> l(static_cast<size_t>(u.rows()));
    for (size_t i = 0; i < l.size(); ++i) {
        size_t idx = control_bits;
        for (size_t j = 0; j < sorted_targets.size(); ++j)
            if ((i >> j) & 1U)
                idx |= size_t(1) << position(sorted_targets[j]);
        l[i] = idx;
    }

    const Eigen::Index dim = Eigen::Index(1) << all.size();
    Eigen::MatrixXcd result = Eigen::MatrixXcd::Identity(dim, dim);
    // The rows and columns in l hold only their diagonal ones before this, and u overwrites them
    // completely. Indices with some control at 0 are not in l and keep the identity.
    for (size_t i = 0; i < l.size(); ++i)
        for (size_t j = 0; j < l.size(); ++j)
            result(static_cast<Eigen::Index>(l[i]), static_cast<Eigen::Index>(l[j])) =
                u(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    return result;
}

} // namespace GateUnitaryMatrixUtils
} // namespace Zorvath

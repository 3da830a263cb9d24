// Channel equality and the index helpers of the conversions (Reshape, Reshuffle).
#include "QuantumInformation/QuantumChannel.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include <omp.h>

#include "Core/Platform/KernelThreads.hpp"
#include "QuantumInformation/ChannelConversions.hpp"
#include "QuantumInformation/DenseWork.hpp"
#include "QuantumInformation/DensityMatrix.hpp"
#include "QuantumInformation/Messages.hpp"
#include "QuantumInformation/PauliTransform.hpp"
#include "QuantumInformation/State.hpp"

namespace Zorvath {
namespace QuantumInformation {

namespace {

std::uint64_t product(const std::vector<std::uint64_t>& sizes)
{
    std::uint64_t p = 1;
    for (const std::uint64_t s : sizes)
        p *= s;
    return p;
}

std::vector<std::uint64_t> row_major_strides(const std::vector<std::uint64_t>& sizes)
{
    std::vector<std::uint64_t> strides(sizes.size(), 1);
    for (std::size_t k = sizes.size(); k-- > 1;)
        strides[k - 1] = strides[k] * sizes[k];
    return strides;
}

} // namespace

bool QuantumChannel::is_equal_with(const QuantumChannel& other) const
{
    if (other.m_output_dim != m_output_dim || other.m_input_dim != m_input_dim)
        return false;
    if (other.m_representation != m_representation) {
        std::cerr << Messages::kChannelCompareDifferentKinds;
        return false;
    }
    if (m_representation != ChannelRepresentation::KRAUS)
        return representation_matrix() == other.representation_matrix();
    if (m_left.size() != other.m_left.size() || m_right.size() != other.m_right.size())
        return false;
    for (std::size_t i = 0; i < m_left.size(); ++i)
        if (!(m_left[i] == other.m_left[i]))
            return false;
    for (std::size_t i = 0; i < m_right.size(); ++i)
        if (!(m_right[i] == other.m_right[i]))
            return false;
    return true;
}

namespace {

using cd = std::complex<double>;
using Dense = Eigen::MatrixXcd;
using DenseMap = Eigen::Map<const Eigen::MatrixXcd>;

// The matrix's entries in place when its block is the whole matrix, else in `copy`.
DenseMap dense_view(const Matrix<cd>& m, Dense& copy)
{
    if (m.block_is_matrix())
        return DenseMap(m.block_data(), Eigen::Index(m.row_total()), Eigen::Index(m.col_total()));
    copy = m.to_dense();
    return DenseMap(copy.data(), copy.rows(), copy.cols());
}

// out(r, r') = sum over c, c' of C(c*o + r, c'*o + r') rho(c, c'): the map a Choi matrix C
// describes, applied to rho without the reshuffle to a superoperator.
Dense apply_choi(const DenseMap& choi, const DenseMap& rho, std::uint64_t o, std::uint64_t n)
{
    const auto od = Eigen::Index(o);
    Dense out = Dense::Zero(od, od);
    for (Eigen::Index c2 = 0; c2 < Eigen::Index(n); ++c2)
        for (Eigen::Index c1 = 0; c1 < Eigen::Index(n); ++c1) {
            const cd w = rho(c1, c2);
            if (w != 0.0)
                out += w * choi.block(c1 * od, c2 * od, od, od);
        }
    return out;
}

// Eigen multiplies a product whose inner size plus result rows and columns stays under 20
// coefficient by coefficient, and one with a single result row or column as matrix times
// vector: both add in another order than the general product. The row slabs give the tiles'
// bits only where every product of both forms is a general one, or where they are the same
// products (one slab, one operator a product, one column slab, one tile).
bool general_product(Eigen::Index rows, Eigen::Index inner, Eigen::Index cols)
{
    return rows >= 2 && cols >= 2 && rows + inner + cols >= 20;
}

// The narrowest of the parts `size` is cut into, `part` at most each.
Eigen::Index narrowest_part(Eigen::Index size, Eigen::Index part)
{
    return std::min(std::min(part, size), size - (size - 1) / part * part);
}

Dense kraus_sum_tiles(const std::vector<DenseMap>& left, const std::vector<DenseMap>& right, const DenseMap& rho,
                      std::uint64_t o, std::uint64_t n);

// The most threads that take one slab of output rows each (kraus_sum_slabs).
constexpr int kMostSlabThreads = 4;

// sum_i R_i rho L_i^dagger for outputs of fewer than 256 rows, the same to the last bit whatever
// the team: every slab of `rows` output rows is a task that adds (R_i rho) L_i^dagger into them
// in the operators' order. The slab's rows of R_i rho come first, for several operators in one
// product (their rows of R_i stacked, times rho: rho is repacked once for them, not once an
// operator), into scratch of the task's thread. The tasks share nothing but the inputs: no
// barrier, no products R_i rho held whole. The slabs follow from the sizes alone: one where
// the work is too small for threads, else eight (of 8 rows at least), as many as a team of 8
// takes: thinner ones would repack L_i and rho once more each (on one thread 4-6 % more for a
// 512-row output in 16 slabs than in 8); but no slab over 4 MiB. A thread's scratch is then at
// most 8 MiB, and the team holds at most 64 MiB of it.
// The slabs of kraus_sum_rows for an output of od rows, operators of nd columns, `count` of
// them: `rows` output rows a slab, `stack` operators a product with rho, the scratch of a
// thread (bytes), and whether the form gives the tiles' bits (every product of both forms a
// general one, or the same products).
struct RowsPlan {
    Eigen::Index rows = 0, slabs = 0, stack = 1;
    double scratch = 0.0;
    bool tiles_bits = false;
};

RowsPlan rows_plan(Eigen::Index od, Eigen::Index nd, Eigen::Index count)
{
    constexpr double kStackBytes = 1024.0 * 1024;
    constexpr double kSlabBytes = 4.0 * 1024 * 1024;
    RowsPlan p;
    const double work = double(count) * double(od) * double(nd) * double(od + nd);
    const double row_bytes = double(nd) * double(sizeof(cd));
    p.rows = work < kThreadedDenseWork
                 ? od
                 : std::max<Eigen::Index>(8, std::min((od + 7) / 8, Eigen::Index(kSlabBytes / row_bytes)));
    p.slabs = (od + p.rows - 1) / p.rows;
    // (Operators of fewer than 16 columns go one at a time: Eigen takes another road for the
    // smallest products, which stacking would change, and repacking them costs nothing.)
    p.stack = nd < 16 ? 1
                      : std::clamp<Eigen::Index>(Eigen::Index(kStackBytes / (double(p.rows) * row_bytes)), 1, count);
    p.scratch = 2.0 * double(p.stack * p.rows) * row_bytes;
    const Eigen::Index tile_slab = nd >= 128 ? 64 : 32; // the tiles' column slab and tile (o < 256)
    const Eigen::Index lowest = narrowest_part(od, p.rows);
    const bool general = general_product(od, nd, narrowest_part(nd, tile_slab)) &&
                         general_product(narrowest_part(od, 32), nd, narrowest_part(od, 32)) &&
                         general_product(narrowest_part(count, p.stack) * lowest, nd, nd) &&
                         general_product(lowest, nd, od);
    const bool same = p.slabs == 1 && p.stack == 1 && nd <= tile_slab && od <= 32;
    p.tiles_bits = general || same;
    return p;
}

Dense kraus_sum_rows(const std::vector<DenseMap>& left, const std::vector<DenseMap>& right, const DenseMap& rho,
                     std::uint64_t o, std::uint64_t n)
{
    constexpr double kScratchBytes = 64.0 * 1024 * 1024;
    const auto od = Eigen::Index(o);
    const auto nd = Eigen::Index(n);
    Dense out = Dense::Zero(od, od);
    const auto count = Eigen::Index(left.size());
    if (count == 0)
        return out;
    const double work = double(count) * double(o) * double(n) * double(o + n);
    const RowsPlan plan = rows_plan(od, nd, count);
    const Eigen::Index rows = plan.rows, slabs = plan.slabs, stack = plan.stack;
    const double scratch = plan.scratch;
    if (!plan.tiles_bits)
        return kraus_sum_tiles(left, right, rho, o, n);
    const int threads = narrowed_team(product_threads(work, slabs), int(kScratchBytes / scratch));
    const EigenOnOneThread one;
    const auto add_slab = [&](Eigen::Index s, Dense& stacked, Dense& first) {
        const Eigen::Index r = s * rows;
        const Eigen::Index h = std::min(rows, od - r);
        auto block = out.middleRows(r, h);
        for (Eigen::Index g = 0; g < count; g += stack) {
            const Eigen::Index size = std::min(stack, count - g);
            stacked.resize(size * h, nd);
            for (Eigen::Index i = 0; i < size; ++i)
                stacked.middleRows(i * h, h) = right[std::size_t(g + i)].middleRows(r, h);
            first.resize(size * h, nd);
            first.noalias() = stacked * rho;
            for (Eigen::Index i = 0; i < size; ++i)
                block.noalias() += first.middleRows(i * h, h) * left[std::size_t(g + i)].adjoint();
        }
    };
    if (threads <= 1) {
        // In order on the calling thread (a region, even of one thread, would give Eigen the
        // count a list in OMP_NUM_THREADS names for the next level).
        Dense stacked, first;
        for (Eigen::Index s = 0; s < slabs; ++s)
            add_slab(s, stacked, first);
        return out;
    }
    std::vector<std::exception_ptr> failed(static_cast<std::size_t>(slabs));
#pragma omp parallel num_threads(threads)
    {
        eigen_on_one_thread_in_region();
        Dense stacked, first;
#pragma omp for schedule(dynamic)
        for (Eigen::Index s = 0; s < slabs; ++s) {
            try {
                add_slab(s, stacked, first);
            } catch (...) {
                failed[static_cast<std::size_t>(s)] = std::current_exception();
            }
        }
    }
    for (const std::exception_ptr& e : failed)
        if (e)
            std::rethrow_exception(e);
    return out;
}

// sum_i R_i rho L_i^dagger for outputs of 256 rows and more, the same to the last bit whatever
// the team: the products R_i rho in column slabs, every (operator, slab) a task; then every tile of the
// output a task that adds (R_i rho) L_i^dagger into it in the operators' order. The slab and
// tile sizes follow from o and n alone, and one parallel region with a barrier between the two
// steps runs a group; operators go in groups of at most 16, fewer where their products R_i rho
// would take more than 64 MiB (never more than one product at a time beyond that), which
// bounds the scratch memory and changes no sum.
Dense kraus_sum_tiles(const std::vector<DenseMap>& left, const std::vector<DenseMap>& right, const DenseMap& rho,
                      std::uint64_t o, std::uint64_t n)
{
    constexpr std::size_t kGroup = 16;
    constexpr double kGroupBytes = 64.0 * 1024 * 1024;
    const auto od = Eigen::Index(o);
    const auto nd = Eigen::Index(n);
    Dense out = Dense::Zero(od, od);
    const std::size_t count = left.size();
    if (count == 0)
        return out;
    // Wider slabs and tiles for larger matrices: fewer repacked operands, still enough tasks.
    const Eigen::Index slab = nd >= 128 ? 64 : 32;
    const Eigen::Index tile = od >= 256 ? 64 : 32;
    const Eigen::Index in_slabs = (nd + slab - 1) / slab;
    const Eigen::Index tiles_1d = (od + tile - 1) / tile;
    const Eigen::Index tiles = tiles_1d * tiles_1d;
    const double product_bytes = double(o) * double(n) * double(sizeof(cd));
    const std::size_t group =
        std::min({count, kGroup, std::max<std::size_t>(1, std::size_t(kGroupBytes / product_bytes))});
    const double work = double(count) * double(o) * double(n) * double(o + n);
    const int threads = product_threads(work, std::max<std::int64_t>(std::int64_t(group) * in_slabs, tiles));
    std::vector<Dense> first(group, Dense(od, nd));
    const EigenOnOneThread one;
    std::vector<std::exception_ptr> failed(std::size_t(std::int64_t(group) * in_slabs + tiles));
    for (std::size_t g = 0; g < count; g += group) {
        const std::size_t size = std::min(group, count - g);
        const std::int64_t products = std::int64_t(size) * in_slabs;
        const auto product = [&](std::int64_t t) {
            const std::size_t i = std::size_t(t / in_slabs);
            const Eigen::Index j = (t % in_slabs) * slab;
            const Eigen::Index w = std::min(slab, nd - j);
            first[i].middleCols(j, w).noalias() = right[g + i] * rho.middleCols(j, w);
        };
        const auto add_tile = [&](std::int64_t t) {
            const Eigen::Index r = (t % tiles_1d) * tile;
            const Eigen::Index c = (t / tiles_1d) * tile;
            const Eigen::Index h = std::min(tile, od - r);
            const Eigen::Index w = std::min(tile, od - c);
            for (std::size_t i = 0; i < size; ++i)
                out.block(r, c, h, w).noalias() += first[i].middleRows(r, h) * left[g + i].middleRows(c, w).adjoint();
        };
        if (threads <= 1) {
            // In order on the calling thread: inside a region, even of one thread, Eigen would
            // take the count OMP_NUM_THREADS lists for the next level, and block differently.
            for (std::int64_t t = 0; t < products; ++t)
                product(t);
            for (std::int64_t t = 0; t < tiles; ++t)
                add_tile(t);
            continue;
        }
#pragma omp parallel num_threads(threads)
        {
            eigen_on_one_thread_in_region();
#pragma omp for schedule(dynamic)
            for (std::int64_t t = 0; t < products; ++t) {
                try {
                    product(t);
                } catch (...) {
                    failed[std::size_t(t)] = std::current_exception();
                }
            }
            // (the loop's barrier: every R_i rho is whole before any tile reads it)
#pragma omp for schedule(dynamic)
            for (std::int64_t t = 0; t < tiles; ++t) {
                try {
                    add_tile(t);
                } catch (...) {
                    failed[std::size_t(std::int64_t(group) * in_slabs + t)] = std::current_exception();
                }
            }
        }
        for (const std::exception_ptr& e : failed)
            if (e)
                std::rethrow_exception(e);
    }
    return out;
}

// Output rows of one slab when a team of `team` threads (1-4) takes one slab a thread.
Eigen::Index kraus_slab_rows(Eigen::Index o, int team) { return (o + team - 1) / team; }

// Whether every product of the slab forms of kraus_sum_slabs (teams of 1 to 4) and of the form
// for larger teams is a general one, so that all give the same bits.
bool kraus_slabs_agree(Eigen::Index od, Eigen::Index nd, std::size_t count)
{
    for (int team = 1; team <= kMostSlabThreads; ++team) {
        const Eigen::Index h = narrowest_part(od, kraus_slab_rows(od, team));
        if (!general_product(h, nd, nd) || !general_product(h, nd, od))
            return false;
    }
    if (od < 256)
        return rows_plan(od, nd, Eigen::Index(count)).tiles_bits;
    const Eigen::Index slab = nd >= 128 ? 64 : 32, tile = 64;
    return general_product(od, nd, narrowest_part(nd, slab)) &&
           general_product(narrowest_part(od, tile), nd, narrowest_part(od, tile));
}

// sum_i R_i rho L_i^dagger on a team of `team` threads (1 to 4), each thread one slab of
// output rows (kraus_slab_rows), the operators one at a time: R_i rho for the slab's rows,
// then times L_i^dagger into them. Wide slabs repack rho and L_i once an operator a thread,
// and a small team needs no finer tasks (a team of 8 takes the stacked slabs or the tiles).
Dense kraus_sum_slabs(const std::vector<DenseMap>& left, const std::vector<DenseMap>& right, const DenseMap& rho,
                      std::uint64_t o, int team)
{
    const auto od = Eigen::Index(o);
    Dense out = Dense::Zero(od, od);
    const Eigen::Index rows = kraus_slab_rows(od, team);
    const Eigen::Index slabs = (od + rows - 1) / rows;
    // One task a slab (dense_tasks: in order on one thread, else a region, Eigen on one thread
    // in each, the lowest-numbered failure rethrown).
    dense_tasks(slabs, narrowed_team(team, int(slabs)), [&](std::int64_t s) {
        const Eigen::Index r = Eigen::Index(s) * rows;
        const Eigen::Index h = std::min(rows, od - r);
        auto block = out.middleRows(r, h);
        Dense first;
        for (std::size_t i = 0; i < left.size(); ++i) {
            first.noalias() = right[i].middleRows(r, h) * rho;
            block.noalias() += first * left[i].adjoint();
        }
    });
    return out;
}

// sum_i R_i rho L_i^dagger (each operator o x n), the same to the last bit whatever the team.
// A team of up to 4 threads takes one slab of output rows a thread (one slab on one thread),
// where every product of that form and of the others is a general one and the slabs' scratch
// is no more than the other forms hold. Otherwise, and for larger teams, the form
// follows from o alone, and both add R_i rho times L_i^dagger in the operators' order (they
// gave the same bits at 2-9 qubits). Below 256 rows a call is a few milliseconds, and eight
// slabs without a barrier keep a team of 8 busy; from 256 rows on, eight slabs are too coarse
// for a smaller team or a descheduled thread, and the tiles' finer tasks gain more than their
// barrier costs.
Dense kraus_sum(const std::vector<DenseMap>& left, const std::vector<DenseMap>& right, const DenseMap& rho,
                std::uint64_t o, std::uint64_t n)
{
    if (left.empty())
        return Dense::Zero(Eigen::Index(o), Eigen::Index(o));
    const double work = double(left.size()) * double(o) * double(n) * double(o + n);
    // (At most 8 rows: one slab in every form, on the calling thread.)
    const int team = product_threads(work, o > 8 ? 2 : 1);
    // No more scratch than the other forms hold: below 256 rows no more a thread than the
    // rows' slabs, from 256 rows on a product R_i rho of at most 64 MiB in all (the tiles hold
    // one or more).
    const double slab_bytes =
        double(kraus_slab_rows(Eigen::Index(o), std::max(1, team))) * double(n) * double(sizeof(cd));
    const bool slabs_fit =
        o < 256 ? slab_bytes <= rows_plan(Eigen::Index(o), Eigen::Index(n), Eigen::Index(left.size())).scratch
                : double(o) * double(n) * double(sizeof(cd)) <= 64.0 * 1024 * 1024;
    if (team <= kMostSlabThreads && slabs_fit && kraus_slabs_agree(Eigen::Index(o), Eigen::Index(n), left.size()))
        return kraus_sum_slabs(left, right, rho, o, team);
    return o < 256 ? kraus_sum_rows(left, right, rho, o, n) : kraus_sum_tiles(left, right, rho, o, n);
}

} // namespace

DensityMatrix QuantumChannel::evolve_through_superop(const State& state, const char* dim_error,
                                                     const char* unknown_source) const
{
    const double state_dim = std::pow(2.0, static_cast<double>(state.qubits().size()));
    if (state_dim != static_cast<double>(m_input_dim))
        throw std::runtime_error(dim_error);
    const std::uint64_t o = m_output_dim;
    const std::uint64_t n = m_input_dim;
    const CMatrix rho_matrix = state.get_density_matrix();
    const CMatrix& m = representation_matrix();
    // The channel's own form, applied to rho directly: sum K rho K^dagger for Kraus operators,
    // the Choi contraction, the superoperator (or the Pauli transfer matrix between two basis
    // changes of vec(rho)) times vec(rho). No superoperator is formed. A state or a
    // representation matrix whose sizes do not fit takes the general route below, with its
    // errors.
    bool fits = rho_matrix.row_total() == n && rho_matrix.col_total() == n;
    switch (m_representation) {
    case ChannelRepresentation::KRAUS:
        break;
    case ChannelRepresentation::CHOI:
        fits = fits && m.row_total() == n * o && m.col_total() == n * o;
        break;
    case ChannelRepresentation::SUPEROP:
        fits = fits && m.row_total() == o * o && m.col_total() == n * n;
        break;
    case ChannelRepresentation::CHI:
    case ChannelRepresentation::PTM:
        fits = fits && o == n && n >= 2 && (n & (n - 1)) == 0 && m.row_total() == n * n && m.col_total() == n * n;
        break;
    default:
        fits = false;
    }
    if (!fits)
        return evolve_general(state, unknown_source);

    Dense rho_copy;
    const DenseMap rho = dense_view(rho_matrix, rho_copy);
    // Multiply-adds, for the choice of threads (DenseWork.hpp).
    const double work = m_representation == ChannelRepresentation::KRAUS
                            ? double(m_left.size()) * double(o) * double(n) * double(o + n)
                            : double(o) * double(o) * double(n) * double(n);
    const Dense out = dense_work(work, [&] { return evolved_dense(rho, o, n); });
    return density_result(o, out.data());
}

Eigen::MatrixXcd QuantumChannel::evolved_dense(const Eigen::Map<const Eigen::MatrixXcd>& rho, std::uint64_t o,
                                               std::uint64_t n) const
{
    const CMatrix& m = representation_matrix();
    Dense out;
    switch (m_representation) {
    case ChannelRepresentation::KRAUS: {
        // The superoperator sum conj(L_i) (x) R_i acts as rho -> sum R_i rho L_i^dagger.
        const std::vector<CMatrix>& right = right_list_usable() ? m_right : m_left;
        std::vector<Dense> copies(2 * m_left.size());
        std::vector<DenseMap> l, r;
        l.reserve(m_left.size());
        r.reserve(m_left.size());
        for (std::size_t i = 0; i < m_left.size(); ++i) {
            l.push_back(dense_view(m_left[i], copies[2 * i]));
            r.push_back(dense_view(right[i], copies[2 * i + 1]));
        }
        out = kraus_sum(l, r, rho, o, n);
        break;
    }
    case ChannelRepresentation::CHOI: {
        Dense copy;
        out = apply_choi(dense_view(m, copy), rho, o, n);
        break;
    }
    case ChannelRepresentation::SUPEROP: {
        Dense copy;
        const DenseMap s = dense_view(m, copy);
        const Eigen::VectorXcd w = s * Eigen::Map<const Eigen::VectorXcd>(rho.data(), rho.size());
        out = Eigen::Map<const Dense>(w.data(), Eigen::Index(o), Eigen::Index(o)); // unvec: (i, j) is w(i + j*o)
        break;
    }
    case ChannelRepresentation::PTM: {
        // S = B^dagger PTM B / 2^q, so S vec(rho) = B^dagger (PTM (B vec(rho))) / 2^q.
        const std::uint64_t q = channel_qubit_count(*this);
        Eigen::VectorXcd v = Eigen::Map<const Eigen::VectorXcd>(rho.data(), rho.size());
        pauli_transform::on_columns(v.data(), n * n, 1, q, pauli_transform::Kind::B);
        Dense copy;
        Eigen::VectorXcd w = dense_view(m, copy) * v;
        pauli_transform::on_columns(w.data(), n * n, 1, q, pauli_transform::Kind::B_ADJOINT);
        w *= 1.0 / std::pow(2.0, static_cast<double>(q));
        out = Eigen::Map<const Dense>(w.data(), Eigen::Index(o), Eigen::Index(o));
        break;
    }
    default: { // CHI: back to the Choi matrix (the size of the channel's own), then contracted
        const CMatrix choi = from_pauli(channel_qubit_count(*this), m);
        Dense copy;
        out = apply_choi(dense_view(choi, copy), rho, o, n);
        break;
    }
    }
    return out;
}

DensityMatrix QuantumChannel::density_result(std::uint64_t o, const std::complex<double>* w) const
{
    // The output as a state of m qubits, 2^m the smallest power of two of at least
    // max(o, 2); a dimension that is not a power of two is padded with zeros, as density
    // matrices built from data are. Entry (i, j) is w[i + j*o].
    std::uint64_t qubits = 1;
    while ((std::uint64_t(1) << qubits) < o)
        ++qubits;
    const std::uint64_t side = std::uint64_t(1) << qubits;
    DensityMatrix result(qubits);
    if (side == o) {
        static_cast<CMatrix&>(result) = CMatrix::all_stored(o, o, std::vector<cd>(w, w + o * o), MatrixType::SQUARE);
        return result;
    }
    CMatrix rho;
    rho.resize(side, side);
    rho.set_matrix_type(MatrixType::SQUARE);
    for (std::uint64_t i = 0; i < o; ++i)
        for (std::uint64_t j = 0; j < o; ++j)
            rho.set(i, j, w[i + j * o]);
    static_cast<CMatrix&>(result) = std::move(rho);
    return result;
}

DensityMatrix QuantumChannel::evolve_general(const State& state, const char* unknown_source) const
{
    const CMatrix superop = superop_matrix_of(*this, unknown_source);
    const CMatrix w = superop.matrix_multply_on_left(state.get_density_matrix().to_col_vector());
    const std::uint64_t o = m_output_dim;
    const Reshape unvec({w.row_total()}, {o, o});
    std::vector<cd> values(o * o);
    for (std::uint64_t i = 0; i < o; ++i)
        for (std::uint64_t j = 0; j < o; ++j) {
            const std::vector<std::uint64_t> k = unvec.get_src_idxs({i, j}, true);
            values[i + j * o] = w.at(k[0], 0);
        }
    return density_result(o, values.data());
}

// ---------------------------------------------------------------------------------------

Reshape::Reshape(const std::vector<std::uint64_t>& src_sizes, const std::vector<std::uint64_t>& dst_sizes)
{
    init(src_sizes, dst_sizes);
}

void Reshape::init(const std::vector<std::uint64_t>& src_sizes, const std::vector<std::uint64_t>& dst_sizes)
{
    if (product(src_sizes) != product(dst_sizes))
        throw std::runtime_error(Messages::kReshapeTotalMismatch);
    m_src_sizes = src_sizes;
    m_dst_sizes = dst_sizes;
    m_src_strides = row_major_strides(src_sizes);
    m_dst_strides = row_major_strides(dst_sizes);
}

std::vector<std::uint64_t> Reshape::get_src_idxs(const std::vector<std::uint64_t>& dst_idxs, bool col_major) const
{
    if (dst_idxs.size() != m_dst_sizes.size())
        throw std::runtime_error(Messages::kReshapeIndexLength);
    std::uint64_t flat = 0;
    if (col_major) {
        std::uint64_t stride = 1;
        for (std::size_t k = 0; k < dst_idxs.size(); ++k) {
            flat += dst_idxs[k] * stride;
            stride *= m_dst_sizes[k];
        }
    } else {
        for (std::size_t k = 0; k < dst_idxs.size(); ++k)
            flat += dst_idxs[k] * m_dst_strides[k];
    }
    std::vector<std::uint64_t> src(m_src_sizes.size());
    for (std::size_t k = 0; k < src.size(); ++k) {
        src[k] = flat / m_src_strides[k];
        flat %= m_src_strides[k];
    }
    return src;
}

// ---------------------------------------------------------------------------------------

Reshuffle::Reshuffle(std::uint64_t V, std::uint64_t W, std::uint64_t x, std::uint64_t a, std::uint64_t b,
                     std::uint64_t c)
    : m_src({V, W}, {x, a, b, c}),
      // Its own inverse, so storing the inverse stores the same list.
      m_permutation{3, 1, 2, 0},
      m_target({c, a, b, x}, {a * c, b * x}),
      m_rows(a * c),
      m_cols(b * x),
      m_W(W), m_x(x), m_a(a), m_b(b), m_c(c)
{
}

std::vector<std::complex<double>> Reshuffle::apply_values(const Matrix<std::complex<double>>& m) const
{
    // The index arithmetic of the two reshapes, written out: the target reshape splits the
    // row-major flat index of (i, j) over the shape {c, a, b, x}, the permutation swaps the
    // first and last components, and the source reshape folds them over {x, a, b, c} into
    // (r, s) of the input. The input's own column-major block is read where it has one.
    require_channel_matrix(m_rows, m_cols);
    std::vector<std::complex<double>> values = fresh_values(m_rows * m_cols);
    if (values.empty())
        return values;
    const std::uint64_t x = m_x, a = m_a, b = m_b, c = m_c, W = m_W;
    Eigen::MatrixXcd copy;
    if (!m.block_is_matrix())
        copy = m.to_dense();
    const std::complex<double>* in = m.block_is_matrix() ? m.block_data() : copy.data();
    const std::uint64_t in_rows = m.row_total();
    const std::uint64_t in_cols = m.col_total();
    const int threads = pauli_transform::channel_threads(m_rows * m_cols);
#pragma omp parallel for num_threads(threads) if (threads > 1) schedule(dynamic, 16)
    for (std::int64_t jj = 0; jj < static_cast<std::int64_t>(m_cols); ++jj) {
        const auto j = static_cast<std::uint64_t>(jj);
        for (std::uint64_t i = 0; i < m_rows; ++i) {
            const std::uint64_t flat = i * m_cols + j;
            const std::uint64_t t0 = flat / (a * b * x);
            const std::uint64_t t1 = flat / (b * x) % a;
            const std::uint64_t t2 = flat / x % b;
            const std::uint64_t t3 = flat % x;
            const std::uint64_t f = t3 * (a * b * c) + t1 * (b * c) + t2 * c + t0;
            const std::uint64_t r = f / W;
            const std::uint64_t s = f % W;
            values[j * m_rows + i] = r < in_rows && s < in_cols ? in[s * in_rows + r] : m.at(r, s);
        }
    }
    return values;
}

Matrix<std::complex<double>> Reshuffle::apply(const Matrix<std::complex<double>>& m) const
{
    // Every result entry is stored.
    if (m_rows == 0 || m_cols == 0) {
        Matrix<std::complex<double>> result;
        result.resize(m_rows, m_cols);
        result.set_matrix_type(MatrixType::GENERAL);
        return result;
    }
    return Matrix<std::complex<double>>::all_stored(m_rows, m_cols, apply_values(m), MatrixType::GENERAL);
}

Reshuffle Reshuffle::superop_to_choi(std::uint64_t o, std::uint64_t n)
{
    return Reshuffle(o * o, n * n, o, o, n, n);
}

Reshuffle Reshuffle::choi_to_superop(std::uint64_t o, std::uint64_t n)
{
    return Reshuffle(n * o, n * o, n, o, n, o);
}

} // namespace QuantumInformation
} // namespace Zorvath

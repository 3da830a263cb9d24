/*
 * Rewrites a gate program as fused gates on small groups of qubits. partition_nq_blocks walks the
 * gates layer by layer, gives each one to a block and records which block must run before which,
 * then emits the blocks in an order that keeps those dependencies. fuse_block multiplies a block
 * out by running its gates on each basis state, one matrix column per state. That run and
 * get_circuit_state share one path: prepare_local_gates checks the gates and turns qubits into bit
 * positions, and apply_local_gates then updates the amplitudes in place with no checks of its own.
 */
#include "Core/QuantumCircuit/BlockFusion.hpp"
#include "Core/QuantumCircuit/QCircuit.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumCircuit/QProg.hpp"
#include "Core/Platform/KernelThreads.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <deque>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>

namespace Zorvath {
namespace {

using cd = std::complex<double>;

constexpr const char* kTooWide = "QProg::collect_nq_blocks not support circuits with more than two qubits";

// A gate ready for the local update: bit positions of its qubits and, unless it is a
// plain CNOT (a swap of amplitude pairs), its expanded matrix.
struct LocalGate {
    size_t lo_pos = 0; // one qubit: its position; two: position of the lower qubit index
    size_t hi_pos = 0; // two qubits: position of the higher qubit index
    size_t control_pos = 0, target_pos = 0; // CNOT only
    // These two flags choose the loop in apply_local_gates, and with it which positions above are
    // meaningful: a CNOT sets only control_pos and target_pos, other gates only lo_pos and, for
    // two qubits, hi_pos.
    bool two = false;
    bool cnot = false;
    // 2x2 or 4x4, and left empty for a CNOT, so cnot has to be tested before an element is read.
    Eigen::MatrixXcd m;
};

// Turns program gates into local ones in the same order. All checks happen here: each position
// ends up below local_qubits, so for a state of 2^local_qubits amplitudes no index built from it
// can leave the vector.
std::vector<LocalGate> prepare_local_gates(const std::vector<QGate>& gates, size_t local_qubits,
                                           const std::unordered_map<int, int>& position_of)
{
    auto position = [&](size_t q) {
        const auto it = position_of.find(static_cast<int>(q));
        if (it == position_of.end() || it->second < 0 || static_cast<size_t>(it->second) >= local_qubits)
            throw std::runtime_error("get_circuit_state: qubit " + std::to_string(q) + " has no local position");
        return static_cast<size_t>(it->second);
    };
    std::vector<LocalGate> out;
    out.reserve(gates.size());
    for (const QGate& g : gates) {
        const std::vector<size_t> qs = g.qubits();
        LocalGate lg;
        if (qs.size() == 1) {
            lg.lo_pos = position(qs[0]);
            lg.m = g.matrix(true);
        } else if (qs.size() == 2) {
            const size_t a = position(qs[0]), b = position(qs[1]);
            // Compares positions, not qubit numbers, so two different qubits mapped to one bit are
            // refused as well.
            if (a == b)
                throw std::runtime_error("get_circuit_state: gate acts twice on qubit " + std::to_string(qs[0]));
            lg.two = true;
            if (g.gate_type() == GateType::CNOT) {
                lg.cnot = true;
                lg.control_pos = a;
                lg.target_pos = b;
            } else {
                // The expanded matrix has the lower qubit index as its least significant bit.
                lg.lo_pos = qs[0] < qs[1] ? a : b;
                // The qubit numbers decide which is low, not the positions, because the map need
                // not keep their order. For qubits 5 and 2 at positions 0 and 1, qubit 2 is the
                // lower one, so lo_pos is 1 and hi_pos is 0.
                lg.hi_pos = qs[0] < qs[1] ? b : a;
                lg.m = g.matrix(true);
            }
        } else {
            throw std::runtime_error("get_circuit_state not support circuits with more than two qubits");
        }
        out.push_back(std::move(lg));
    }
    return out;
}

// Applies the gates in list order, in place. Each loop visits just the indices whose gate bits are
// clear and reaches the partners by setting those bits, so each group of amplitudes is updated
// once per gate. With lo_pos 1 and 8 amplitudes, bit is 2 and the pairs are (0,2), (1,3), (4,6)
// and (5,7).
void apply_local_gates(std::vector<cd>& s, const std::vector<LocalGate>& gates)
{
    const size_t d = s.size();
    for (const LocalGate& g : gates) {
        if (!g.two) {
            const size_t bit = size_t(1) << g.lo_pos;
            const cd m00 = g.m(0, 0), m01 = g.m(0, 1), m10 = g.m(1, 0), m11 = g.m(1, 1);
            for (size_t i = 0; i < d; ++i) {
                if (i & bit)
                    continue;
                // Both old values are copied first, since the second row still needs x0 after s[i]
                // has been overwritten.
                const cd x0 = s[i], x1 = s[i | bit];
                s[i] = m00 * x0 + m01 * x1;
                s[i | bit] = m10 * x0 + m11 * x1;
            }
        } else if (g.cnot) {
            // Requiring a clear target bit makes each swap happen once; taking both halves would
            // swap the pair back. With control 0 and target 1 on 4 amplitudes, only i = 1
            // qualifies and trades places with 3.
            const size_t cb = size_t(1) << g.control_pos, tb = size_t(1) << g.target_pos;
            for (size_t i = 0; i < d; ++i)
                if ((i & cb) && !(i & tb))
                    std::swap(s[i], s[i | tb]);
        } else {
            const size_t lb = size_t(1) << g.lo_pos, hb = size_t(1) << g.hi_pos;
            for (size_t i = 0; i < d; ++i) {
                if (i & (lb | hb))
                    continue;
                // Listed in the matrix's row order: lo_pos supplies bit 0 of the row and hi_pos
                // bit 1, wherever they lie in the state index. For lo_pos 2, hi_pos 0 and i = 0
                // this gives 0, 4, 1, 5.
                const size_t idx[4] = {i, i | lb, i | hb, i | lb | hb};
                const cd v[4] = {s[idx[0]], s[idx[1]], s[idx[2]], s[idx[3]]};
                for (int r = 0; r < 4; ++r)
                    s[idx[r]] = g.m(r, 0) * v[0] + g.m(r, 1) * v[1] + g.m(r, 2) * v[2] + g.m(r, 3) * v[3];
            }
        }
    }
}

} // namespace

// Runs the gates on `state` in place. `qubits` only tells how many there are; which bit a qubit
// owns comes from position_of. The gates are prepared before the first amplitude changes, so a
// gate refused there leaves the state as it was.
void get_circuit_state(std::vector<cd>& state, const std::vector<QGate>& gates, const std::vector<size_t>& qubits,
                       const std::unordered_map<int, int>& position_of)
{
    if (static_cast<double>(state.size()) != std::pow(2.0, static_cast<double>(qubits.size())))
        throw std::runtime_error("init_state.size() != std::pow(2, qubits.size())");
    apply_local_gates(state, prepare_local_gates(gates, qubits.size(), position_of));
}

// Block entries are indices into out.gates, the filtered list, not into program_gates. `n` limits
// merging, not a block's first gate: with n = 1 a two-qubit gate still opens a block of two
// qubits.
FusionBlocks partition_nq_blocks(const std::vector<QGate>& program_gates, int n)
{
    FusionBlocks out;
    // Barriers, ECHO, IDLE and anything above are no-ops here; the rest must be narrow.
    for (const QGate& g : program_gates) {
        const int t = static_cast<int>(g.gate_type());
        if (t >= 55 && t != 56)
            continue;
        const size_t k = g.qubits_num();
        if (k != 1 && k != 2)
            throw std::runtime_error(kTooWide);
        out.gates.push_back(g);
    }
    const size_t count = out.gates.size();
    std::vector<std::vector<size_t>> gate_qubits(count);
    for (size_t g = 0; g < count; ++g) {
        gate_qubits[g] = out.gates[g].qubits();
        if (gate_qubits[g].size() == 2 && gate_qubits[g][0] == gate_qubits[g][1])
            throw std::runtime_error("QProg::collect_nq_blocks: a gate lists qubit " +
                                     std::to_string(gate_qubits[g][0]) + " twice");
    }
    const std::vector<std::vector<size_t>> layers = gate_layers(gate_qubits);

    // Per-qubit gate lists and each gate's place in them.
    std::unordered_map<size_t, std::vector<size_t>> on_qubit;
    // place[g][k] is where gate g stands in the list of its k-th qubit. The lists are filled in
    // program order, so the entry just before it is the gate that must run first on that qubit.
    std::vector<std::array<size_t, 2>> place(count);
    for (size_t g = 0; g < count; ++g)
        for (size_t k = 0; k < gate_qubits[g].size(); ++k) {
            std::vector<size_t>& list = on_qubit[gate_qubits[g][k]];
            place[g][k] = list.size();
            list.push_back(g);
        }
    // Index of the previous gate on g's k-th qubit, or -1 where g is the first there or has no
    // k-th qubit. The latter lets callers ask for k = 1 on a one-qubit gate.
    auto predecessor = [&](size_t g, size_t k) -> std::ptrdiff_t {
        if (k >= gate_qubits[g].size() || place[g][k] == 0)
            return -1;
        return static_cast<std::ptrdiff_t>(on_qubit[gate_qubits[g][k]][place[g][k] - 1]);
    };

    struct Block {
        std::vector<size_t> gates;
        std::vector<size_t> qubits;
        // Blocks that must come after this one. A set, so several gates linking the same two
        // blocks make a single edge.
        std::set<int> successors;
    };
    std::vector<Block> blocks;
    std::vector<int> block_of(count, -1);
    std::vector<size_t> layer_of(count, 0);
    // One entry per block, grown together with `blocks` in open. A block counts as visited when
    // its mark equals the current epoch, which spares clearing the marks for each search.
    std::vector<size_t> visit_mark;
    size_t epoch = 0;

    auto holds = [](const Block& b, size_t q) {
        return std::find(b.qubits.begin(), b.qubits.end(), q) != b.qubits.end();
    };
    auto new_qubits = [&](const Block& b, size_t g) {
        long added = 0;
        for (size_t q : gate_qubits[g])
            added += holds(b, q) ? 0 : 1;
        return added;
    };
    auto size_of = [&](int b) { return static_cast<long>(blocks[static_cast<size_t>(b)].qubits.size()); };
    // Joining b makes every other block of g's predecessors come before b; when b already
    // comes before one of them the block graph would close a cycle and lose gates.
    auto closes_cycle = [&](int b, size_t g) {
        std::vector<int> earlier;
        for (size_t k = 0; k < gate_qubits[g].size(); ++k) {
            const std::ptrdiff_t p = predecessor(g, k);
            if (p >= 0 && block_of[static_cast<size_t>(p)] != b)
                earlier.push_back(block_of[static_cast<size_t>(p)]);
        }
        if (earlier.empty())
            return false;
        // Searches forward from b along the successor edges; reaching one of the earlier blocks
        // means b already precedes it. The epoch is raised before use, so the initial mark 0 never
        // looks visited.
        ++epoch;
        std::vector<int> stack{b};
        visit_mark[static_cast<size_t>(b)] = epoch;
        while (!stack.empty()) {
            const int x = stack.back();
            stack.pop_back();
            if (std::find(earlier.begin(), earlier.end(), x) != earlier.end())
                return true;
            for (int s : blocks[static_cast<size_t>(x)].successors)
                if (visit_mark[static_cast<size_t>(s)] != epoch) {
                    visit_mark[static_cast<size_t>(s)] = epoch;
                    stack.push_back(s);
                }
        }
        return false;
    };
    // Records an edge into b from each other block that holds a predecessor of g. It reads
    // block_of for the predecessors, so they must have been assigned already.
    auto link = [&](size_t g, int b) {
        for (size_t k = 0; k < gate_qubits[g].size(); ++k) {
            const std::ptrdiff_t p = predecessor(g, k);
            if (p >= 0 && block_of[static_cast<size_t>(p)] != b)
                blocks[static_cast<size_t>(block_of[static_cast<size_t>(p)])].successors.insert(b);
        }
    };
    auto join = [&](size_t g, int b) {
        Block& blk = blocks[static_cast<size_t>(b)];
        blk.gates.push_back(g);
        for (size_t q : gate_qubits[g])
            if (!holds(blk, q))
                blk.qubits.push_back(q);
        block_of[g] = b;
        link(g, b);
    };
    auto open = [&](size_t g) {
        blocks.push_back(Block{{g}, gate_qubits[g], {}});
        visit_mark.push_back(0);
        const int b = static_cast<int>(blocks.size() - 1);
        block_of[g] = b;
        link(g, b);
    };

    // The walk needs each predecessor in an earlier layer, so that its block is known. For n = 2
    // and gates on qubits (0), (0,1), (1,2): the first opens a block, the second joins it as 1 + 1
    // <= 2, and the third would make 3 qubits, so it opens a second block with an edge from the
    // first.
    for (size_t layer = 0; layer < layers.size(); ++layer) {
        for (size_t j = 0; j < layers[layer].size(); ++j) {
            const size_t g = layers[layer][j];
            layer_of[g] = layer;
            const std::ptrdiff_t pa = predecessor(g, 0), pb = predecessor(g, 1);
            size_t c = 0;
            if (pa >= 0 && pb >= 0) {
                const int a = block_of[static_cast<size_t>(pa)], b = block_of[static_cast<size_t>(pb)];
                // Both qubits are already in this block and no other block precedes g, so neither
                // the size nor a cycle needs checking.
                if (a == b) {
                    join(g, a);
                    continue;
                }
                const size_t fa = blocks[static_cast<size_t>(a)].gates.front();
                const size_t fb = blocks[static_cast<size_t>(b)].gates.front();
                c = std::max(fa, fb);
                if (layer_of[fa] != layer_of[fb]) {
                    const int cand = layer_of[fa] > layer_of[fb] ? a : b;
                    // At most one qubit can be new, as the candidate holds the other, so a size
                    // below n is enough. With none new, the candidate has an earlier gate on the
                    // other block's qubit and hence already precedes that block; joining would
                    // close a cycle.
                    if (size_of(cand) < n && new_qubits(blocks[static_cast<size_t>(cand)], g) >= 1 &&
                        !closes_cycle(cand, g)) {
                        join(g, cand);
                        continue;
                    }
                }
            } else if (pa >= 0 || pb >= 0) {
                // g's only predecessor block: joining it cannot close a cycle.
                const int x = block_of[static_cast<size_t>(pa >= 0 ? pa : pb)];
                const long added = new_qubits(blocks[static_cast<size_t>(x)], g);
                // A gate that adds no qubit joins whatever the block's size, which also covers a
                // block that opened wider than n.
                if (added == 0 || size_of(x) + added <= n) {
                    join(g, x);
                    continue;
                }
            }
            // Layer rule: share the block of the previous gate of this layer when it fits.
            if (j == 0) {
                open(g);
                continue;
            }
            const int p = block_of[layers[layer][j - 1]];
            const Block& pblk = blocks[static_cast<size_t>(p)];
            // Only a gate sharing no qubit with the block is taken here. With n = 4, gates on
            // (0,1) and (2,3) in the first layer end up in one block of four qubits; with n = 3
            // the second opens its own.
            const bool fits = layer_of[pblk.gates.front()] >= c &&
                              new_qubits(pblk, g) == static_cast<long>(gate_qubits[g].size()) &&
                              size_of(p) + static_cast<long>(gate_qubits[g].size()) <= n;
            if (fits && !closes_cycle(p, g))
                join(g, p);
            else
                open(g);
        }
    }

    // Emission order: levels of the block graph (Kahn), lower block numbers first.
    std::vector<int> in_degree(blocks.size(), 0);
    for (const Block& b : blocks)
        for (int s : b.successors)
            ++in_degree[static_cast<size_t>(s)];
    std::deque<int> queue;
    for (size_t b = 0; b < blocks.size(); ++b)
        if (in_degree[b] == 0)
            queue.push_back(static_cast<int>(b));
    while (!queue.empty()) {
        // The queue's size is read once per level, so blocks released during this pass wait for
        // the next one.
        for (size_t step = queue.size(); step > 0; --step) {
            const int b = queue.front();
            queue.pop_front();
            out.blocks.push_back(blocks[static_cast<size_t>(b)].gates);
            out.block_qubits.push_back(blocks[static_cast<size_t>(b)].qubits);
            for (int s : blocks[static_cast<size_t>(b)].successors)
                if (--in_degree[static_cast<size_t>(s)] == 0)
                    queue.push_back(s);
        }
    }
    // Blocks on a cycle never reach in-degree 0 and would be missing from the output, taking their
    // gates with them; this stops such a result from being returned.
    if (out.blocks.size() != blocks.size())
        throw std::logic_error("QProg::collect_nq_blocks: block order is incomplete");
    return out;
}

QGate QProg::fuse_block(const std::vector<QGate>& gates, std::vector<size_t>& qubits) const
{
    // Sorts the caller's vector, and the sorted order defines the matrix's bits: {5, 2} becomes
    // {2, 5}, so qubit 2 is bit 0, qubit 5 is bit 1, and column 2 is the state with only qubit 5
    // set.
    std::sort(qubits.begin(), qubits.end());
    const size_t k = qubits.size();
    // Checked before the matrix is allocated, whose size grows fourfold per qubit: 10 qubits
    // already take 1024 * 1024 entries of 16 bytes, 16 MiB.
    if (k >= 20)
        throw std::runtime_error("QProg::fuse_block: block of " + std::to_string(k) + " qubits is too wide");
    const std::ptrdiff_t d = std::ptrdiff_t(1) << k;
    std::unordered_map<int, int> position_of;
    for (size_t i = 0; i < k; ++i)
        position_of[static_cast<int>(qubits[i])] = static_cast<int>(i);

    // Matrices are built once, on this thread, so their failures leave from here.
    const std::vector<LocalGate> local = prepare_local_gates(gates, k, position_of);
    Eigen::MatrixXcd u = Eigen::MatrixXcd::Zero(d, d);
    // An exception must not leave an OpenMP region, so each column keeps its own in a slot no
    // other iteration writes, and no lock is needed.
    std::vector<std::exception_ptr> errors(static_cast<size_t>(d));
    // A team only pays off for wide or long blocks: waking it costs more than the whole
    // 16-column unitary of a typical 4-qubit block.
    const double work = static_cast<double>(d) * static_cast<double>(d) * static_cast<double>(local.size() + 1);
    // The team is the simulator's: bounded by the processors other programs leave free.
    const int threads = work >= 65536.0 ? available_threads() : 1;
#pragma omp parallel for schedule(static) num_threads(threads)
    // Column i of the unitary is the result of the gates on basis state i. Iterations share only
    // `local`, which they read, and write separate columns of u. For six qubits the team starts at
    // 15 gates, where 64 * 64 * 16 reaches 65536.
    for (std::ptrdiff_t i = 0; i < d; ++i) {
        try {
            std::vector<cd> column(static_cast<size_t>(d));
            column[static_cast<size_t>(i)] = 1.0;
            apply_local_gates(column, local);
            for (std::ptrdiff_t r = 0; r < d; ++r)
                u(r, i) = column[static_cast<size_t>(r)];
        } catch (...) {
            errors[static_cast<size_t>(i)] = std::current_exception();
        }
    }
    // Rethrows on the calling thread; if several columns failed, the lowest one's exception is the
    // one reported.
    for (const std::exception_ptr& e : errors)
        if (e)
            std::rethrow_exception(e);

    if (k == 1) {
        // A U4 cannot carry a non-unitary block (P0, P1): refuse it as Oracle would.
        if (!u.isUnitary(1e-6))
            throw std::invalid_argument("Non-unitary matrix for QOracle-gate.");
        return unitary_to_U4(qubits[0], u);
    }
    return Oracle(qubits, u);
}

// Fuses each block in the order partition_nq_blocks emitted it, which is what keeps dependent
// gates in sequence.
QProg QProg::collect_nq_blocks(int n) const
{
    const FusionBlocks parts = partition_nq_blocks(gate_operations(false), n);
    QProg out;
    for (size_t b = 0; b < parts.blocks.size(); ++b) {
        std::vector<QGate> gates;
        gates.reserve(parts.blocks[b].size());
        for (size_t g : parts.blocks[b])
            gates.push_back(parts.gates[g]);
        // A copy, because fuse_block sorts the list it is given and `parts` is const.
        std::vector<size_t> qubits = parts.block_qubits[b];
        out << fuse_block(gates, qubits);
    }
    // Measurements are appended after the last fused block, so their position relative to the
    // gates is not carried over.
    for (const QProgNode& node : measure_operations())
        out << node;
    return out;
}

} // namespace Zorvath
